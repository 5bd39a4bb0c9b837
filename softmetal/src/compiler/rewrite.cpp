#include "compiler/rewrite.hpp"

#include "compiler/group_statements.hpp"
#include "compiler/interchange.hpp"
#include "compiler/tokens.hpp"

#include "softmetal_abi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string_view>
#include <unordered_map>

namespace softmetal::compiler {
namespace rewriting {

const std::set<std::string_view>& scalar_type_names() {
  static const std::set<std::string_view> names = {"bool", "char",   "uchar", "short", "ushort",
                                                   "int",  "uint",   "long",  "ulong", "half",
                                                   "float", "double", "size_t"};
  return names;
}

bool is_vector_type_name(std::string_view t) {
  static const char* const bases[] = {"char", "uchar", "short", "ushort", "int", "uint",
                                      "long", "ulong", "half",  "float",  "double"};
  for (const char* base : bases) {
    const std::string_view b(base);
    if (t.size() > b.size() && t.substr(0, b.size()) == b) {
      const std::string_view rest = t.substr(b.size());
      if (rest == "2" || rest == "3" || rest == "4" || rest == "8" || rest == "16") return true;
    }
  }
  return false;
}

bool is_builtin_word(std::string_view t) {
  return t == "unsigned" || t == "signed" || t == "char" || t == "short" || t == "int" ||
         t == "long";
}

// Keywords after which a parenthesised type starts a cast (an identifier there makes a call).
bool keyword_before_expression(std::string_view t) {
  return t == "return" || t == "case" || t == "else" || t == "do" || t == "throw";
}

// Thread `thread`'s kept value `id` in a kernel run as lanes: the kept values lie a variable at a
// time, each an array over the group's threads (see lanes_plan), so this is the element of id's
// own array.
std::string lane_slot(std::string_view thread, std::string_view id) {
  std::string s = "__sm_lv.";
  s.append(id).append("[").append(thread).append("]");
  return s;
}

struct edit {
  size_t pos, erase;
  std::string insert;
  size_t seq;
};

class rewriter {
 public:
  rewriter(const std::string& src, bool bounded, bool lanes)
      : src_(src), t_(tokenize(src)), placeholder_in_source_(src.find('\x01') != std::string::npos), bounded_(bounded),
        lanes_allowed_(lanes) {
    match_brackets();
  }

  rewritten_source run() {
    rewritten_source out;
    std::string launchers;
    find_kernels(out, launchers);
    if (bounded_) {
      find_arrays();
      rewrite_pointer_types();
      rewrite_element_accesses();
    }
    rewrite_casts();
    // Division statements call the checked division of the kernel header, which also checks the
    // lanes of vectors; shift statements call its shifts, which take the count modulo the width.
    rewrite_calls(divisions_, "/", "::metal::__sm::divide(", "::metal::__sm::remainder(");
    rewrite_calls(shifts_, "<<", "::metal::__sm::shift_left(", "::metal::__sm::shift_right(");
    for (const auto& k : kernels_) launchers += info_symbol(k);
    fill_pieces();
    out.text = "#line 1 \"program_source\"\n" + apply_copies(apply(), copies_) +
               "\n#line 1 \"softmetal_launchers\"\n" + launchers;
    return out;
  }

 private:
  const std::string& src_;
  std::vector<token> t_;
  const bool placeholder_in_source_;  // the text holds the byte that opens piece()'s placeholders
  std::vector<long> match_;            // index of the matching bracket, -1 if none
  std::vector<bool> protected_;        // tokens whose text is replaced as a whole
  std::vector<edit> edits_;
  size_t seq_ = 0;
  bool any_barrier_ = false;
  struct statement {
    size_t first, op, semicolon;  // tokens of `dst = a OP b;`
  };
  std::vector<statement> divisions_;  // `dst = a / b;` and `dst = a % b;`
  std::vector<statement> shifts_;     // `dst = a << b;` and `dst = a >> b;`

  // Bounded accesses.
  const bool bounded_;
  // Whether a kernel may run a group as lanes; without, every kernel gives each thread a fiber.
  const bool lanes_allowed_;
  std::set<std::string_view> bounded_names_;  // declared with a pointer or array type
  std::vector<bool> pointer_cast_;             // '(' and ')' of a cast to a pointer type
  unsigned next_name_ = 0;
  struct kernel_span {
    std::string name;
    size_t body_open, body_close;
    std::vector<std::string> threadgroup_sizes;  // sizeof(...) texts
  };
  std::vector<kernel_span> kernels_;
  struct private_array_decl {
    size_t at;
    std::string size;  // sizeof(...) text
    size_t type_first = 0, dims_end = 0;  // the tokens of its type and dimensions
  };
  std::vector<private_array_decl> private_arrays_;
  struct group_declaration {
    size_t first;  // its first token
    size_t edit;   // the edit that gives it group storage
  };
  std::vector<group_declaration> group_declarations_;

  bool is(size_t i, std::string_view s) const { return i < t_.size() && t_[i].text == s; }

  void add_edit(size_t pos, size_t erase, std::string insert) {
    edits_.push_back({pos, erase, std::move(insert), seq_++});
  }

  void match_brackets() {
    match_ = compiler::match_brackets(t_);
    protected_.assign(t_.size(), false);
    pointer_cast_.assign(t_.size(), false);
    // The work-group functions meet at barriers inside.
    for (const token& x : t_)
      if (x.kind == tk::ident && (x.text == "threadgroup_barrier" || x.text.rfind("work_group_", 0) == 0))
        any_barrier_ = true;
  }

  size_t closing(size_t open) const {
    return match_[open] < 0 ? t_.size() : static_cast<size_t>(match_[open]);
  }

  std::string text_between(size_t first, size_t last_excl) const {
    if (first >= last_excl) return {};
    std::string r = src_.substr(t_[first].begin, t_[last_excl - 1].end - t_[first].begin);
    for (char& c : r)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return r;
  }

  // --- conversion casts -----------------------------------------------------------------------

  // If tokens (open, close) hold a type we convert with the shading language's rules, its text.
  bool cast_type(size_t open, size_t close, std::string& type, bool& vector) const {
    if (close <= open + 1) return false;
    if (close == open + 2 && t_[open + 1].kind == tk::ident) {
      const auto x = t_[open + 1].text;
      if (scalar_type_names().count(x) || is_vector_type_name(x)) {
        type = std::string(x);
        vector = is_vector_type_name(x);
        return true;
      }
    }
    if (close - open - 1 > 3) return false;
    for (size_t k = open + 1; k < close; ++k)
      if (t_[k].kind != tk::ident || !is_builtin_word(t_[k].text)) return false;
    type = text_between(open + 1, close);
    vector = false;
    return true;
  }

  // End (exclusive token index) of the operand of a cast that starts at i, or 0 if none.
  size_t cast_operand_end(size_t i) const {
    const size_t n = t_.size();
    while (i < n && t_[i].kind == tk::punct &&
           (is(i, "-") || is(i, "+") || is(i, "!") || is(i, "~") || is(i, "*") || is(i, "&") ||
            is(i, "++") || is(i, "--")))
      ++i;
    if (i >= n) return 0;
    if (is(i, "(")) {
      const size_t c = closing(i);
      if (c >= n) return 0;
      std::string type;
      bool vec = false;
      if (cast_type(i, c, type, vec)) return cast_operand_end(c + 1);
      i = c + 1;
    } else if (t_[i].kind == tk::ident) {
      ++i;
      for (;;) {
        if (is(i, "::") && i + 1 < n && t_[i + 1].kind == tk::ident) {
          i += 2;
        } else if (is(i, "<")) {
          const size_t e = template_args_end(i);
          if (e == 0) break;
          i = e;
        } else {
          break;
        }
      }
    } else if (t_[i].kind == tk::number || t_[i].kind == tk::literal) {
      ++i;
    } else {
      return 0;
    }
    for (;;) {  // postfix operators
      if (is(i, "(") || is(i, "[")) {
        const size_t c = closing(i);
        if (c >= n) return 0;
        i = c + 1;
      } else if ((is(i, ".") || is(i, "->")) && i + 1 < n && t_[i + 1].kind == tk::ident) {
        i += 2;
      } else if (is(i, "++") || is(i, "--")) {
        ++i;
      } else {
        return i;
      }
    }
  }

  // A template argument list starting at '<' (i): index after its '>' if a call or '::' follows.
  size_t template_args_end(size_t i) const {
    int depth = 0;
    const size_t n = t_.size();
    for (size_t k = i; k < n; ++k) {
      const auto x = t_[k].text;
      if (x == "<") {
        ++depth;
      } else if (x == ">" || x == ">>") {
        depth -= x == ">" ? 1 : 2;
        if (depth <= 0) {
          if (depth < 0) return 0;
          return (is(k + 1, "(") || is(k + 1, "::")) ? k + 1 : 0;
        }
      } else if (x == "(" || x == "[") {
        if (match_[k] < 0) return 0;
        k = static_cast<size_t>(match_[k]);
      } else if (x == ";" || x == "{" || x == "}" || x == ")" || x == "]") {
        return 0;
      }
    }
    return 0;
  }

  bool has_top_level_comma(size_t open, size_t close) const {
    for (size_t k = open + 1; k < close; ++k) {
      if (is(k, ",")) return true;
      if ((is(k, "(") || is(k, "[") || is(k, "{")) && match_[k] > 0) k = static_cast<size_t>(match_[k]);
    }
    return false;
  }

  void rewrite_casts() {
    const size_t n = t_.size();
    std::vector<bool> cast_close(n, false);  // ')' ending a cast's type: an operand follows
    for (size_t i = 0; i < n; ++i) {
      if (protected_[i]) continue;
      const token& tok = t_[i];
      const bool after_value =
          i > 0 && ((t_[i - 1].kind == tk::ident && !keyword_before_expression(t_[i - 1].text)) ||
                    (is(i - 1, ")") && !cast_close[i - 1]) || is(i - 1, "]") || t_[i - 1].kind == tk::number ||
                    t_[i - 1].kind == tk::literal);
      if (tok.text == "(" && !after_value) {
        const size_t c = closing(i);
        std::string type;
        bool vec = false;
        if (c >= n || !cast_type(i, c, type, vec)) continue;
        const size_t end = cast_operand_end(c + 1);
        if (end == 0) continue;
        cast_close[c] = true;
        if (vec && is(c + 1, "(") && closing(c + 1) + 1 == end && has_top_level_comma(c + 1, end - 1)) {
          // A vector literal: (float4)(a, b, c, d).
          add_edit(tok.begin, t_[c].end - tok.begin, "::metal::__sm::make<" + type + ">");
        } else {
          add_edit(tok.begin, t_[c].end - tok.begin, "::metal::__sm::convert<" + type + ">(");
          add_edit(t_[end - 1].end, 0, ")");
        }
      } else if (tok.kind == tk::ident && is(i + 1, "(") &&
                 (scalar_type_names().count(tok.text) || is_vector_type_name(tok.text))) {
        // Functional casts and vector constructors: float(x), uint2(a, b), float4(v.xy, z, w).
        if (i > 0) {
          const token& p = t_[i - 1];
          if (p.kind == tk::ident && !keyword_before_expression(p.text)) continue;
          if (p.kind != tk::ident &&
              (p.text == "." || p.text == "->" || p.text == "::" || p.text == "~" ||
               p.kind != tk::punct))
            continue;
        }
        if (is(i + 2, "*") || is(i + 2, "&") || is(i + 2, ")")) continue;
        const std::string type(tok.text);
        add_edit(tok.begin, tok.end - tok.begin,
                 std::string(is_vector_type_name(type) ? "::metal::__sm::make<" : "::metal::__sm::convert<") +
                     type + ">");
      }
    }
  }

  // --- kernel functions -----------------------------------------------------------------------

  void find_kernels(rewritten_source& out, std::string& launchers) {
    const size_t n = t_.size();
    int depth = 0;
    for (size_t i = 0; i < n; ++i) {
      if (is(i, "{")) ++depth;
      if (is(i, "}")) --depth;
      if (depth != 0 || t_[i].text != "kernel" || t_[i].kind != tk::ident) continue;
      // kernel void NAME ( params ) ... { body }
      size_t k = i + 1;
      while (k < n && t_[k].kind == tk::ident && !is(k + 1, "(")) ++k;
      if (k >= n || t_[k].kind != tk::ident || !is(k + 1, "(")) continue;
      const std::string name(t_[k].text);
      const size_t popen = k + 1, pclose = closing(popen);
      if (pclose >= n) continue;
      size_t b = pclose + 1;
      while (b < n && !is(b, "{") && !is(b, ";")) ++b;
      if (!is(b, "{")) continue;  // a declaration only
      const size_t bclose = closing(b);
      if (bclose >= n) continue;
      kernel_info info;
      info.name = name;
      kernels_.push_back({name, b, bclose, {}});
      const size_t first_group_declaration = group_declarations_.size();
      const bool loops = rewrite_body(b, bclose);
      info.needs_fibers = loops || any_barrier_ || !lanes_allowed_;
      info.lanes = lanes_allowed_ && lanes_plan_interchanging(popen, pclose, b, bclose, first_group_declaration);
      if (lanes_allowed_ && !info.lanes && rounds_refused_) {
        // Each thread runs its loops in turn instead, beside the storage they read.
        rounds_ = false;
        info.lanes = lanes_plan_interchanging(popen, pclose, b, bclose, first_group_declaration);
        rounds_ = true;
      }
      rounds_refused_ = false;
      launchers += launcher(name, popen, pclose, info.lanes);
      for (size_t p = popen; p <= pclose; ++p) protected_[p] = true;
      out.kernels.push_back(std::move(info));
      i = bclose;
    }
  }

  // --- lanes ----------------------------------------------------------------------------------
  //
  // A kernel whose barriers are all statements of its body, of plain blocks in it or of loops of the
  // group runs a group as lanes: the launcher calls the kernel once per group, and the code between
  // two barriers becomes a loop over the group's threads (z, y, x nests), so a barrier is the end of
  // one loop and the start of the next. A loop of the group (`while (c) {...}` or `for (; c;) {...}`
  // holding barriers, whose condition is provably the same in every thread and which ends only by
  // it) runs once for the group with the thread loops inside it. The values of the group (variables
  // set only from constants, the group's positions and sizes, values of buffers, read-only buffers
  // and other such variables, by statements of the body or of such loops) are variables of the
  // group, set by one thread. A loop statement of the body of the form `while (c) {...}` or
  // `for (; c;) {...}` without barriers becomes a loop of rounds with the thread loop inside: each
  // round runs one pass for every thread whose loop goes on, so neighbouring threads touch
  // neighbouring memory together. A variable of the threads whose value a later region reads lives
  // in per-thread storage of the worker, held in a local of each thread loop; threadgroup
  // declarations move to the top of the kernel. A statement calling a work-group function (a
  // reduction or scan of the kernel headers) stands where a barrier could: the call's value is
  // taken in a loop of its own, combined for the group in thread order, and the statement starts
  // the next loop with the result. A thread that returns skips the later loops over the threads.
  // The text comes here with every statement holding a barrier in one of these forms (see
  // group_statements.hpp). Kernels that need more (a barrier or work-group function inside other
  // statements, SIMD-group functions, a loop on atomics or volatile memory that may wait for
  // another thread) keep their fibers.

  // Index after the statement that starts at token i (within limit).
  size_t statement_end(size_t i, size_t limit) const { return compiler::statement_end(t_, match_, i, limit); }

  static bool is_loop_word(std::string_view x) { return x == "for" || x == "while" || x == "do"; }

  // Whether the kernel text outside its kernel bodies has something a group run as lanes cannot
  // call: a barrier or work-group function, a SIMD-group function, or a loop on atomics or
  // volatile memory.
  bool lanes_blocked_outside() const {
    std::vector<bool> in_kernel(t_.size(), false);
    int depth = 0;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (is(i, "{")) ++depth;
      if (is(i, "}")) --depth;
      if (depth != 0 || !is(i, "kernel") || t_[i].kind != tk::ident) continue;
      size_t b = i + 1;
      while (b < t_.size() && !is(b, "{") && !is(b, ";")) ++b;
      if (!is(b, "{")) continue;
      const size_t c = closing(b);
      for (size_t k = i; k < c && k < t_.size(); ++k) in_kernel[k] = true;  // its name and parameters too
      i = std::min(c, t_.size() - 1);  // the body's braces are not counted
    }
    for (size_t i = 0; i < t_.size(); ++i) {
      if (in_kernel[i]) continue;
      if (t_[i].kind != tk::ident) continue;
      const auto x = t_[i].text;
      if (lanes_call_blocked(x)) return true;
      if (is_loop_word(x) && loop_waits(i)) return true;
    }
    return false;
  }

  static bool lanes_call_blocked(std::string_view x) {
    return x == "threadgroup_barrier" || x.rfind("work_group_", 0) == 0 || x.rfind("simd_", 0) == 0 ||
           x.rfind("quad_", 0) == 0 || x == "thread_ids";
  }

  // Whether the loop at token i (for, while or do) may wait for a value another thread writes: it
  // touches volatile memory, or reads atomics (a load, an exchange, a compare-and-exchange, an
  // update whose old value the loop reads). Updates whose old value goes nowhere the loop reads
  // (a histogram's counts) and stores do not make it wait.
  bool loop_waits(size_t i) const {
    const size_t e = statement_end(i, t_.size());
    for (size_t k = i; k < e; ++k) {
      if (t_[k].kind != tk::ident) continue;
      const auto x = t_[k].text;
      if (x == "volatile") return true;
      if (x.rfind("atomic_", 0) != 0 || !is(k + 1, "(")) continue;  // a type: atomic_uint*
      if (x == "atomic_store_explicit") continue;
      if (x.rfind("atomic_fetch_", 0) == 0 && !update_read(k, i, e)) continue;
      return true;
    }
    return false;
  }

  // Whether the old value of the atomic update called at token k may be read within the loop
  // [first, last): false only for an expression statement of the call alone, or one that assigns
  // it to a variable the loop reads nowhere else.
  bool update_read(size_t k, size_t first, size_t last) const {
    const size_t c = closing(k + 1);
    if (c >= last || !is(c + 1, ";")) return true;
    if (k > 0 && (is(k - 1, ";") || is(k - 1, "{") || is(k - 1, "}"))) return false;
    if (k < 2 || !is(k - 1, "=") || t_[k - 2].kind != tk::ident) return true;
    const size_t name = k - 2;
    for (size_t j = first; j < last; ++j) {
      if (j == name || t_[j].kind != tk::ident || t_[j].text != t_[name].text || is(j - 1, ".") || is(j - 1, "->"))
        continue;
      // `T x;` declares it
      if (is(j + 1, ";") && (scalar_type_names().count(t_[j - 1].text) || is_vector_type_name(t_[j - 1].text))) continue;
      return true;
    }
    return false;
  }

  struct lanes_variable {
    size_t type_first, name, end;  // tokens; end is after the ';'
    std::string type;              // without const
    bool init, is_const;
  };

  // Something of a kernel body the lanes planner places: a barrier ('b'), a loop of rounds ('m'), a
  // loop that holds barriers ('L') and the end of its body ('E'), an if that holds barriers ('I'),
  // the end of its first branch when an else follows ('K') and the end of its last branch ('J'), a
  // statement that calls a work-group function ('w'), or another statement ('s').
  struct lanes_item {
    char kind;
    size_t first, last;  // tokens [first, last)
    size_t depth;        // plain blocks between it and the body or loop body around it
    size_t body_open = 0, body_close = 0;  // of an 'L' or 'E'; of a 'w': the call's name and ')'
    char place = 't';    // of a statement that sets a value of the group: 'h' in the group's first
                         // thread, 'k' in its last one, 'x' between two thread loops
    size_t moved_to = 0;  // of a barrier: where it ends the region when statements after it ran
                          // before it (0: where it stands)
    bool checked = false;  // of an 'L': its condition is each thread's, checked to agree
    bool interchanged = false;  // of an 'L': a loop without barriers taken out of the thread loop
    size_t else_open = 0, else_close = 0;  // of an 'I': the braces of its else branch (0: none)
  };

  // Where each name stands in the text (its identifier tokens, in order); made once, as planning
  // asks for the names of every variable in every region, which scanning the tokens each time made
  // quadratic in the kernel's length.
  mutable std::unique_ptr<std::unordered_map<std::string_view, std::vector<size_t>>> occurrences_;
  const std::vector<size_t>& occurrences(std::string_view name) const {
    if (!occurrences_) {
      occurrences_ = std::make_unique<std::unordered_map<std::string_view, std::vector<size_t>>>();
      for (size_t j = 0; j < t_.size(); ++j)
        if (t_[j].kind == tk::ident) (*occurrences_)[t_[j].text].push_back(j);
    }
    static const std::vector<size_t> none;
    const auto found = occurrences_->find(name);
    return found == occurrences_->end() ? none : found->second;
  }
  // Calls f(j) on the tokens j in [first, last) that are the name, in order, until f returns true
  // (then true).
  template <class F> bool each_occurrence(size_t first, size_t last, std::string_view name, F&& f) const {
    return each_occurrence(first, last, occurrences(name), f);
  }
  template <class F> bool each_occurrence(size_t first, size_t last, const std::vector<size_t>& at, F&& f) const {
    for (auto j = std::lower_bound(at.begin(), at.end(), first); j != at.end() && *j < last; ++j)
      if (f(*j)) return true;
    return false;
  }

  // Whether the name occurs among tokens [first, last).
  bool mentions(size_t first, size_t last, std::string_view name) const {
    return each_occurrence(first, last, name, [&](size_t j) { return !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))); });
  }

  // Whether the occurrence of a name at token k may change it or let it escape: an assignment to it
  // or to a part of it, an increment, or its address taken.
  bool written_at(size_t k) const {
    if (k > 0 && (is(k - 1, "++") || is(k - 1, "--") || (is(k - 1, "&") && !value_before(k - 1)))) return true;
    size_t j = k + 1;
    for (;;) {
      if (is(j, ".") && j + 1 < t_.size() && t_[j + 1].kind == tk::ident) {
        j += 2;
      } else if (is(j, "[") && match_[j] > 0) {
        j = static_cast<size_t>(match_[j]) + 1;
      } else {
        break;
      }
    }
    return j < t_.size() && t_[j].kind == tk::punct && assignment_operator(t_[j].text);
  }

  // Whether a call of the function named x gives a value of its arguments alone: min, max, clamp,
  // abs, fmin, fmax, select and mulhi of the kernel headers, and any overload the text declares of
  // them takes its parameters by value (no pointer or reference through which it could read
  // memory).
  mutable std::map<std::string_view, bool> value_functions_;
  bool value_function(std::string_view x) const {
    static const std::set<std::string_view> names = {"min", "max", "clamp", "abs", "fmin", "fmax", "select", "mulhi"};
    if (!names.count(x)) return false;
    const auto known = value_functions_.find(x);
    if (known != value_functions_.end()) return known->second;
    bool by_value = true;
    for (size_t k = 1; k + 1 < t_.size() && by_value; ++k) {
      // A declaration: the name after a type word (a call follows an operator, `(`, `,` or return).
      if (t_[k].text != x || t_[k].kind != tk::ident || !is(k + 1, "(") || t_[k - 1].kind != tk::ident ||
          t_[k - 1].text == "return" || match_[k + 1] <= 0)
        continue;
      for (size_t j = k + 2; j < static_cast<size_t>(match_[k + 1]); ++j)
        if (is(j, "*") || is(j, "&") || is(j, "&&") || is(j, "[")) by_value = false;
    }
    value_functions_.emplace(x, by_value);
    return by_value;
  }

  // Whether tokens [first, last) compute the same value in every thread of a group: numbers, casts
  // and operators over the group's values (`uniform`), calls of value functions (above) of them,
  // loads at such an index from read-only
  // buffers (`loads` set then), and nothing that calls, assigns or reads other memory.
  bool group_value(size_t first, size_t last, const std::set<std::string_view>& uniform,
                   const std::set<std::string_view>& read_only, bool& loads) const {
    for (size_t j = first; j < last; ++j) {
      const token& x = t_[j];
      if (x.kind == tk::number) continue;
      if (x.kind == tk::literal) return false;
      if (x.kind == tk::punct) {
        if (assignment_operator(x.text) || x.text == "->" || x.text == "{" || x.text == "::") return false;
        if (x.text == "[" && !(j > first && t_[j - 1].kind == tk::ident)) return false;
        if (x.text == "." && j + 1 < last && t_[j + 1].kind == tk::ident) {
          ++j;
          if (is(j + 1, "(")) return false;  // a member function: it may read memory
        }
        continue;
      }
      const auto w = x.text;
      if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
      if (w == "true" || w == "false") continue;
      if (is(j + 1, "(")) {
        if (!value_function(w)) return false;
        continue;
      }
      if (read_only.count(w) && is(j + 1, "[")) {
        loads = true;
        continue;
      }
      if (!uniform.count(w)) return false;
    }
    return true;
  }

  // Whether tokens [first, last) compute a value from `names`, numbers and operators only: no
  // call (casts and vector constructors aside), no memory, no assignment.
  bool pure_value(size_t first, size_t last, const std::set<std::string_view>& names) const {
    for (size_t j = first; j < last; ++j) {
      const token& x = t_[j];
      if (x.kind == tk::number) continue;
      if (x.kind == tk::literal) return false;
      if (x.kind == tk::punct) {
        if (assignment_operator(x.text) || x.text == "[" || x.text == "{" || x.text == "}" || x.text == "->" ||
            x.text == "::" || x.text == ";")
          return false;
        if (x.text == ".") {  // a lane of a vector
          if (j + 1 >= last || t_[j + 1].kind != tk::ident || is(j + 2, "(")) return false;
          ++j;
        }
        continue;
      }
      const auto w = x.text;
      if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
      if (w == "true" || w == "false") continue;
      if (is(j + 1, "(") || !names.count(w)) return false;
    }
    return true;
  }

  // Whether token k stands inside the arguments of a call (of a name other than a scalar or vector
  // type, or of an expression), within the statement around it; the body opens at token open.
  bool call_argument(size_t k, size_t open) const { return call_opening(k, open) != 0; }
  // The '(' of that call, or 0.
  size_t call_opening(size_t k, size_t open) const {
    for (size_t j = k; j-- > open + 1;) {
      if ((is(j, ")") || is(j, "]")) && match_[j] >= 0 && static_cast<size_t>(match_[j]) < j) {
        j = static_cast<size_t>(match_[j]);
        continue;
      }
      if (is(j, ";") || is(j, "{") || is(j, "}")) return 0;
      if (!is(j, "(") || j == 0) continue;
      const token& p = t_[j - 1];
      if (p.kind == tk::ident) {
        const auto w = p.text;
        if (!(scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || w == "if" ||
              w == "while" || w == "for" || w == "switch" || w == "return" || w == "case"))
          return j;
      } else if (is(j - 1, ")") && match_[j - 1] >= 0) {
        std::string type;
        bool vector = false;
        if (!cast_type(static_cast<size_t>(match_[j - 1]), j - 1, type, vector)) return j;  // not (T)(...)
      } else if (is(j - 1, "]") || is(j - 1, ">")) {
        return j;
      }
    }
    return 0;
  }

  // Whether the call whose arguments open at token j may set what they name: a function of the
  // text (it may take a reference) or a member function, a call through an expression or a
  // template; the functions of the kernel headers take values and pointers.
  bool call_may_set(size_t j) const {
    if (t_[j - 1].kind != tk::ident || (j >= 2 && (is(j - 2, ".") || is(j - 2, "->")))) return true;
    const auto declared = declared_functions().find(t_[j - 1].text);
    if (declared == declared_functions().end()) return false;
    // Overloads the text declares of a value function take their parameters by value.
    if (value_function(t_[j - 1].text)) return false;
    // The call itself may stand as a declaration does (`T f(...)`): another one is needed.
    return declared->second > (declares_function(j - 1) ? 1u : 0u);
  }

  // Whether token m names a function as a declaration does: a name after a type word, before `(`.
  bool declares_function(size_t m) const {
    return m >= 1 && m + 1 < t_.size() && is(m + 1, "(") && t_[m - 1].kind == tk::ident &&
           !keyword_before_expression(t_[m - 1].text);
  }

  // How often each name stands as a function's declaration (declares_function) in the text; made
  // once, as every call of a kernel asks for it.
  mutable std::unique_ptr<std::map<std::string_view, size_t>> declared_functions_;
  const std::map<std::string_view, size_t>& declared_functions() const {
    if (!declared_functions_) {
      declared_functions_ = std::make_unique<std::map<std::string_view, size_t>>();
      for (size_t m = 1; m + 1 < t_.size(); ++m)
        if (declares_function(m)) ++(*declared_functions_)[t_[m].text];
    }
    return *declared_functions_;
  }

  // Whether the occurrence of a name at token k may change it through a reference: handed to a
  // call that may set it (see call_may_set), bound to a reference or in a braced initialiser (see
  // bound_at).
  bool set_by_reference(size_t k, size_t open) const {
    const size_t call = call_opening(k, open);
    return call != 0 ? call_may_set(call) : bound_at(k, open);
  }

  // Whether statement s only sets a variable of `names` from `names`: `T x = e;`, `const T x = e;`
  // or `x OP= e;` with e a pure value.
  bool own_statement(const lanes_item& s, const std::set<std::string_view>& names) const {
    if (s.kind != 's' || s.place != 't' || !is(s.last - 1, ";")) return false;
    size_t k = s.first;
    const bool declaration = is(k, "const") || scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text);
    if (is(k, "const")) ++k;
    if (declaration) {
      if (!(scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text))) return false;
      ++k;
    }
    if (k + 2 >= s.last || t_[k].kind != tk::ident || !names.count(t_[k].text)) return false;
    if (declaration ? !is(k + 1, "=") : !(assignment_operator(t_[k + 1].text) && !is(k + 1, "++") && !is(k + 1, "--")))
      return false;
    return pure_value(k + 2, s.last - 1, names);
  }

  // The group's values (`uniform`) a pass of a loop of the group with body (open, close) reads
  // once for the group, as ranges of tokens for `reads`: those set before the body (every thread
  // would load its copy from per-thread storage each pass) and those the body sets by a division
  // or a remainder (every thread would compute them again). Cheaper values set in the body stay
  // the threads' own, and so do values it loads: a load stays among the thread's stores.
  template <class W>
  void group_pass_reads(size_t open, size_t close, const std::set<std::string_view>& uniform,
                        const std::set<size_t>& declared_names, W&& write_value,
                        std::vector<std::pair<size_t, size_t>>& reads) const {
    std::set<std::string_view> seen;  // each name once: its occurrences are looked at together
    for (size_t k = open + 1; k < close; ++k) {
      if (t_[k].kind != tk::ident || !uniform.count(t_[k].text) || is(k - 1, ".") || is(k - 1, "->")) continue;
      if (!seen.insert(t_[k].text).second) continue;
      const auto sets = [&](size_t j) {
        return !is(j - 1, ".") && !is(j - 1, "->") && (declared_names.count(j) || written_at(j));
      };
      if (!each_occurrence(open + 1, close, t_[k].text, sets)) {
        reads.emplace_back(k, k + 1);
        continue;
      }
      const bool divided = each_occurrence(open + 1, close, t_[k].text, [&](size_t j) {
        size_t first = 0, last = 0;
        if (!sets(j) || !write_value(j, first, last)) return false;
        bool divides = false, loads = false;
        for (size_t i = first; i < last; ++i) divides = divides || is(i, "/") || is(i, "%"), loads = loads || is(i, "[");
        return divides && !loads;
      });
      if (divided) reads.emplace_back(k, k + 1);
    }
  }

  // Whether statement s (a barrier) reads as `threadgroup_barrier(FLAGS);` with FLAGS names, `::`
  // and `|` only.
  bool plain_barrier(const lanes_item& s) const {
    const size_t c = closing(s.first + 1);
    if (c + 2 != s.last) return false;
    for (size_t j = s.first + 2; j < c; ++j)
      if (t_[j].kind != tk::ident && !is(j, "::") && !is(j, "|")) return false;
    return true;
  }

  // Placeholders for the rewritten text of ranges of the source, filled in once every edit is
  // known (see fill_pieces).
  // A piece of a statement taken whole ("inner") leaves out insertions at its ends, which belong to
  // what stands before and after it.
  // A statement taken again elsewhere ("own") keeps the replacements of its own tokens at its ends
  // and leaves out only the insertions there.
  struct piece_range {
    size_t begin, end;
    bool inner, own = false;
  };
  std::vector<piece_range> pieces_;
  std::string piece(size_t begin, size_t end, bool inner = false, bool own = false) {
    pieces_.push_back({begin, end, inner, own});
    return "\x01" + std::to_string(pieces_.size() - 1) + "\x02";
  }

  // Whether a statement leaves memory alone: a declaration or an assignment of a variable whose
  // value calls nothing.
  bool plain_statement(const lanes_item& s) const {
    size_t k = s.first;
    if (is(k, "const")) ++k;
    if (t_[k].kind == tk::ident && (scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text))) ++k;
    if (t_[k].kind != tk::ident || !(is(k + 1, "=") || is(k + 1, ";"))) return false;
    for (size_t j = k + 2; j < s.last; ++j) {
      if (t_[j].kind == tk::punct && assignment_operator(t_[j].text)) return false;
      if (t_[j].kind == tk::ident && is(j + 1, "(") && !scalar_type_names().count(t_[j].text) &&
          !is_vector_type_name(t_[j].text))
        return false;
    }
    return true;
  }

  // Whether the body (first, last) of a loop leaves it other than by its condition: a break or
  // continue of its own, outside the loops inside it (a break of a switch is the switch's).
  bool loop_exits(size_t first, size_t last, bool in_switch) const {
    for (size_t i = first; i < last; ++i) {
      if (t_[i].kind != tk::ident) continue;
      const auto x = t_[i].text;
      if (is_loop_word(x)) {
        i = statement_end(i, last) - 1;
      } else if (x == "switch" && is(i + 1, "(")) {
        const size_t e = statement_end(i, last);
        if (loop_exits(closing(i + 1) + 1, e, true)) return true;
        i = e - 1;
      } else if (x == "continue" || (x == "break" && !in_switch)) {
        return true;
      }
    }
    return false;
  }

  // The operation and form of a work-group function of the kernel headers as template arguments
  // of wg_lanes_put ("::metal::__sm::wg_add, 0"), or nothing for another name.
  static std::string work_group_function(std::string_view x) {
    static const std::pair<std::string_view, char> forms[] = {
        {"work_group_reduce_", '0'}, {"work_group_scan_exclusive_", '1'}, {"work_group_scan_inclusive_", '2'}};
    for (const auto& [prefix, form] : forms) {
      if (x.substr(0, prefix.size()) != prefix) continue;
      const std::string_view op = x.substr(prefix.size());
      if (op == "add" || op == "min" || op == "max") return "::metal::__sm::wg_" + std::string(op) + ", " + form;
    }
    return {};
  }

  bool mentions_work_group(size_t first, size_t last) const {
    for (size_t j = first; j < last; ++j)
      if (t_[j].kind == tk::ident && !work_group_function(t_[j].text).empty()) return true;
    return false;
  }

  // The name token of the one work-group function call of statement [first, last) if the group
  // can run it as lanes, else 0: an expression statement or a declaration (no block, no control
  // statement) holding one call of one argument, by its plain name.
  size_t work_group_statement(size_t first, size_t last) const {
    if (!is(last - 1, ";") || t_[first].kind != tk::ident) return 0;
    static const std::set<std::string_view> control = {"if",     "else",  "for",   "while",   "do",
                                                       "switch", "case",  "default", "break", "continue"};
    if (control.count(t_[first].text)) return 0;
    size_t call = 0;
    for (size_t j = first; j < last; ++j) {
      if (is(j, "{") || is(j, "}")) return 0;
      if (t_[j].kind != tk::ident || work_group_function(t_[j].text).empty()) continue;
      if (call != 0 || !is(j + 1, "(") || closing(j + 1) >= last || closing(j + 1) == j + 2 ||
          has_top_level_comma(j + 1, closing(j + 1)) || (j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::"))))
        return 0;
      call = j;
    }
    return call;
  }
  size_t work_group_stores_ = 0;
  struct kept_pointer {
    size_t first, name, end;  // its declaration's tokens [first, end) and name
  };
  // Whether loops without barriers may run as rounds, and whether a plan failed for want of it.
  bool rounds_ = true, rounds_refused_ = false;
  size_t group_conditions_ = 0;  // flags of conditions the group's threads evaluate

  // The text of the fault of threads of a group that disagree on the condition at token i, which
  // holds a barrier or work-group function.
  std::string divergent_text(size_t i) const {
    return "divergent barrier: the threads of a work-group disagree on the condition at line " +
           std::to_string(line_of(i)) + ", which holds a barrier or work-group function";
  }
  // The counters of the take service that the kernel's loops handed out to the whole grid use.
  uint32_t share_slots_ = 0;

  // Whether statement [first, last) of the kernel whose parameters open at token popen and whose
  // body closes at token close declares one constant that every region may see a copy of: `constexpr
  // T NAME(...);`, `constexpr T NAME{...};` or `constexpr T NAME = ...;` (a sampler of the kernel),
  // whose name the kernel declares nowhere else and whose value names only types, scoped names
  // (`coord::pixel`) and names that no parameter and no other statement of the kernel mentions
  // (so none of the kernel's own values).
  bool constant_declaration(size_t first, size_t last, size_t popen, size_t close) const {
    if (!is(first, "constexpr") || !is(last - 1, ";")) return false;
    size_t name = 0;
    for (size_t j = first + 1; j + 1 < last && name == 0; ++j) {
      if (is(j, "(") || is(j, "{") || is(j, "=")) name = j - 1;
      else if (is(j, "[") || is(j, ",") || is(j, "<") || is(j, "*") || is(j, "&")) return false;
    }
    if (name <= first + 1 || t_[name].kind != tk::ident || not_a_type_word(t_[name].text)) return false;
    const size_t value_end = is(name + 1, "=") ? last - 1 : closing(name + 1);
    if (value_end + 2 != last && !(is(name + 1, "=") && value_end + 1 == last)) return false;
    auto elsewhere = [&](std::string_view x, bool declared) {
      for (size_t k = popen; k < close; ++k) {
        if (k >= first && k < last) continue;
        if (t_[k].kind != tk::ident || t_[k].text != x) continue;
        if (!declared) return true;
        if (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::")) continue;
        if (t_[k - 1].kind == tk::ident || ((is(k - 1, "*") || is(k - 1, "&")) && !value_before(k - 1)) || is(k - 1, ",") ||
            is(k - 1, ">"))
          return true;
      }
      return false;
    };
    if (elsewhere(t_[name].text, true)) return false;
    for (size_t j = name + 1; j < last; ++j) {
      if (t_[j].kind != tk::ident || is(j - 1, "::") || is(j + 1, "::")) continue;  // a scoped name
      const auto x = t_[j].text;
      if (scalar_type_names().count(x) || is_vector_type_name(x) || is_builtin_word(x) || x == "true" || x == "false")
        continue;
      if (x == "constexpr" || elsewhere(x, false)) return false;
    }
    return true;
  }

  // Whether tokens (first, last) may declare the name x: as a variable, constant or type (after a
  // type word or `typedef`, `using`, `struct` and the like, or after a ',' of a declaration), or
  // as an enumerator.
  bool declared_in(size_t first, size_t last, std::string_view x) const { return declarations(first, last, x) != 0; }
  // How many times: an enumeration counts as two.
  size_t declarations(size_t first, size_t last, std::string_view x) const {
    if (scalar_type_names().count(x) || is_vector_type_name(x) || is_builtin_word(x)) return 0;
    size_t n = 0;
    for (size_t k = first + 1; k < last; ++k) {
      if (is(k, "enum")) return 2;
      if (t_[k].kind != tk::ident || t_[k].text != x || is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::")) continue;
      const std::string_view p = t_[k - 1].text;
      const bool type_word = cv_word(p) || address_space_word(p) || p == "constexpr" || p == "static" || p == "typedef";
      if ((t_[k - 1].kind == tk::ident && !keyword_before_expression(p) && p != "goto" && !type_word) ||
          (is(k - 1, ",") && (is(k + 1, "=") || is(k + 1, ";") || is(k + 1, "{") || is(k + 1, "["))))
        ++n;
    }
    return n;
  }
  // Whether the occurrence of a name at token k may change it where written_at does not see: handed
  // to a function (which may take a reference), bound to a reference (`T& r = x;`, `T& r(x)`), or
  // in a braced initialiser (of a class that may hold a reference).
  bool bound_at(size_t k, size_t open) const {
    if (call_argument(k, open)) return true;
    for (size_t j = k; j-- > open + 1;) {
      if (is(j, ";") || is(j, "}")) return false;
      if (is(j, "{")) {
        const bool block = is(j - 1, ")") || is(j - 1, ";") || is(j - 1, "{") || is(j - 1, "}") || is(j - 1, "else") ||
                           is(j - 1, "do") || is(j - 1, ":");
        if (!block) return true;
        return false;
      }
      if ((is(j, "&") || is(j, "&&")) && t_[j + 1].kind == tk::ident && (is(j + 2, "=") || is(j + 2, "(") || is(j + 2, "{")))
        return true;
    }
    return false;
  }

  // Whether values of the type named x are numbers only, so that a copy kept across a barrier
  // carries no pointer or reference to what a thread held in the region before: scalars, vectors,
  // and classes the text declares (directly, by an alias, or as an instance of a class template
  // with such arguments) whose data members are such values or arrays of them.
  bool value_type(std::string_view x, int depth = 0) const {
    if (scalar_type_names().count(x) || is_vector_type_name(x) || is_builtin_word(x)) return true;
    if (depth > 4) return false;
    for (size_t k = 0; k + 2 < t_.size(); ++k) {
      if ((is(k, "struct") || is(k, "class")) && is(k + 1, x) && is(k + 2, "{")) return value_members(k + 2, {}, depth);
      size_t a = 0, end = 0;  // the aliased type [a, end)
      if (is(k, "typedef")) {
        for (end = k + 1; end < t_.size() && !is(end, ";") && !is(end, "{");) ++end;
        if (end > k + 2 && is(end, ";") && is(end - 1, x)) a = k + 1, --end;
      } else if (is(k, "using") && is(k + 1, x) && is(k + 2, "=")) {
        for (end = k + 3; end < t_.size() && !is(end, ";") && !is(end, "{");) ++end;
        a = k + 3;
      }
      if (a == 0) continue;
      if (a + 1 == end && t_[a].kind == tk::ident) return value_type(t_[a].text, depth + 1);
      if (t_[a].kind != tk::ident || !is(a + 1, "<") || !is(end - 1, ">") || end < a + 4) return false;
      for (size_t j = a + 2; j + 1 < end; ++j)
        if (!(is(j, ",") || t_[j].kind == tk::number || is(j, "true") || is(j, "false") ||
              (t_[j].kind == tk::ident && value_type(t_[j].text, depth + 1))))
          return false;
      // `template <...> class A {`: members of a type parameter take one of the arguments above.
      for (size_t c = 2; c + 1 < t_.size(); ++c) {
        if (!((is(c, "class") || is(c, "struct")) && is(c + 1, t_[a].text) && is(c + 2, "{") && is(c - 1, ">"))) continue;
        size_t t = c - 1;
        while (t > 0 && !(is(t, "template") && is(t + 1, "<"))) --t;
        std::set<std::string_view> parameters;
        for (size_t j = t + 2; j + 1 < c; ++j)
          if ((is(j, "class") || is(j, "typename")) && t_[j + 1].kind == tk::ident) parameters.insert(t_[j + 1].text);
        return t > 0 && value_members(c + 2, parameters, depth);
      }
      return false;
    }
    return false;
  }
  // Whether the data members of the class body opening at token open are of value types (see
  // value_type) or of `parameters`, or arrays of them; functions, static members and access
  // labels aside.
  bool value_members(size_t open, const std::set<std::string_view>& parameters, int depth) const {
    const size_t close = closing(open);
    for (size_t s = open + 1; s < close;) {
      if ((is(s, "public") || is(s, "private") || is(s, "protected")) && is(s + 1, ":")) {
        s += 2;
        continue;
      }
      size_t e = s, value_end = 0;
      bool function = false;
      for (; e < close; ++e) {
        if (is(e, "(") && match_[e] > 0) {
          if (!function && value_end == 0 && (is(e + 1, "*") || is(e + 1, "&") || is(e + 1, "^"))) return false;
          function = function || value_end == 0;
          e = static_cast<size_t>(match_[e]);
        } else if ((is(e, "{") || is(e, "[")) && match_[e] > 0) {
          if (is(e, "{") && value_end == 0 && !function) value_end = e;
          e = static_cast<size_t>(match_[e]);
          if (is(e, "}") && function) {
            e += is(e + 1, ";") ? 2 : 1;
            break;
          }
        } else if (is(e, "=") && value_end == 0) {
          value_end = e;
        } else if (is(e, ";")) {
          ++e;
          break;
        }
      }
      const size_t head = s;
      s = e;
      if (function || is(head, "static") || is(head, "friend") || is(head, "typedef") || is(head, "using") ||
          is(head, "template") || is(head, ";"))
        continue;
      if (value_end == 0) value_end = e;
      size_t k = head;
      while (is(k, "const") || is(k, "mutable")) ++k;
      if (t_[k].kind != tk::ident || not_a_type_word(t_[k].text) ||
          !(parameters.count(t_[k].text) || value_type(t_[k].text, depth + 1)))
        return false;
      for (size_t j = k + 1; j < value_end; ++j)
        if (is(j, "*") || is(j, "&") || is(j, "&&") || is(j, "::") || is(j, "<") || is(j, "(")) return false;
    }
    return true;
  }

  // Whether the type words [first, last) of a declaration make a plain value: a scalar or vector
  // type, const or volatile.
  bool plain_value_words(size_t first, size_t last) const {
    for (size_t k = first; k < last; ++k)
      if (t_[k].kind != tk::ident || !(cv_word(t_[k].text) || scalar_type_names().count(t_[k].text) ||
                                       is_vector_type_name(t_[k].text) || is_builtin_word(t_[k].text)))
        return false;
    return true;
  }

  // Loops without barriers that the last plan of a kernel tried to take out of the thread loop,
  // and those whose checks failed (their first tokens); with interchange_off_, none is.
  std::set<size_t> interchange_refused_;
  bool interchange_off_ = false, interchange_tried_ = false;

  // Plans the kernel as lanes, first taking the loops of its regions that the checks allow out
  // of the thread loop; a loop that fails its checks is planned again inside, and a plan that
  // fails with such loops is made again without any.
  bool lanes_plan_interchanging(size_t popen, size_t pclose, size_t open, size_t close, size_t first_group_declaration) {
    interchange_refused_.clear();
    interchange_off_ = false;
    for (;;) {
      const size_t refused = interchange_refused_.size();
      interchange_tried_ = false;
      if (lanes_plan(popen, pclose, open, close, first_group_declaration)) return true;
      if (interchange_refused_.size() > refused) continue;
      if (!interchange_tried_ || interchange_off_) return false;
      interchange_off_ = true;
    }
  }

  // Whether the body of the loop `it` may take its passes interleaved with the other threads'
  // (see passes_interleave): words that name no shared memory are types, keywords, the kernel's
  // variables of one value, parameters that are plain values and private arrays.
  bool interleaving_passes(const lanes_item& it, const std::set<std::string_view>& values) const {
    if (loop_tokens_.size() != t_.size()) {  // made once: every loop taken out and every plan asks
      loop_tokens_.reserve(t_.size());
      for (const auto& x : t_) loop_tokens_.push_back({x.text, x.kind == tk::ident});
    }
    return passes_interleave(loop_tokens_, match_, it.body_open + 1, it.body_close, [&](std::string_view w) {
      return values.count(w) || scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) ||
             not_a_type_word(w) || cv_word(w) || address_space_word(w) || w == "true" || w == "false" ||
             declared_functions().count(w);
    });
  }

  mutable std::vector<loop_token> loop_tokens_;  // the tokens as interleaving_passes reads them

  // --- tiles of the thread loop ------------------------------------------------------------------

  // The statements `x = ID % C;` and `x = ID / C;` of a kernel whose thread index in the group is
  // the parameter ID (never set), with C one positive integer number for all of them, give a
  // thread's place in a tile of C threads. Such a kernel's thread loops run the group's threads
  // tile by tile (__sm_q over ID / C, __sm_r over ID % C), and those statements take the loop
  // indices as their values: clang then sees a tile's threads read consecutive elements where the
  // thread's part is ID % C, and share one value where it is ID / C, instead of gathers.
  // Lane parts that the division rewriting gives the loop's index instead: the statements' first
  // operand tokens, with "__sm_r" or "__sm_q".
  std::map<size_t, const char*> lane_parts_;

  // The positive integer a divisor [first, last) holds (casts to integer types and parentheses
  // around one integer number), else 0.
  unsigned long integer_divisor(size_t first, size_t last) const {
    unsigned long value = 0;
    for (size_t k = first; k < last; ++k) {
      const token& x = t_[k];
      if (is(k, "(") || is(k, ")")) continue;
      if (x.kind == tk::ident && (x.text == "uint" || x.text == "int" || x.text == "ushort" || x.text == "short" ||
                                  x.text == "unsigned" || x.text == "ulong" || x.text == "long"))
        continue;
      if (x.kind != tk::number || value != 0) return 0;
      size_t e = 0;
      while (e < x.text.size() && x.text[e] >= '0' && x.text[e] <= '9') ++e;
      for (size_t s = e; s < x.text.size(); ++s)
        if (std::string("uUlL").find(x.text[s]) == std::string::npos) return 0;
      if (e == 0 || e > 9 || (e > 1 && x.text[0] == '0')) return 0;
      value = std::stoul(std::string(x.text.substr(0, e)));
      if (value == 0) return 0;
    }
    return value;
  }

  // The tile of the kernel body (open, close) whose thread index in the group is `id` (see
  // lane_parts_): C, with the statements in `parts`; 0 when there is none.
  unsigned long thread_tile(size_t open, size_t close, std::string_view id, std::map<size_t, const char*>& parts) const {
    if (id.empty()) return 0;
    if (each_occurrence(open + 1, close, id,
                        [&](size_t k) { return !(k > 0 && (is(k - 1, ".") || is(k - 1, "->"))) && written_at(k); }))
      return 0;
    unsigned long tile = 0;
    for (const auto& d : divisions_) {
      if (d.first <= open || d.first >= close || d.op != d.first + 1 || t_[d.first].text != id) continue;
      const unsigned long c = integer_divisor(d.op + 1, d.semicolon);
      if (c == 0 || c > 65536 || (tile != 0 && c != tile)) {
        parts.clear();
        return 0;
      }
      tile = c;
      parts[d.first] = is(d.op, "%") ? "__sm_r" : "__sm_q";
    }
    if (tile < 2) parts.clear();
    return tile < 2 ? 0 : tile;
  }

  // How region [first, last) of a tiled kernel reaches buffers and threadgroup arrays (`memory`):
  // the element accesses (the expression that is indexed, its index) when every occurrence of such
  // a name is `m[i]` or `((T*)m)[i]` (not of an array of arrays, not an address taken); false
  // when another one stands there or there is no access.
  bool region_accesses(size_t first, size_t last, const std::set<std::string_view>& memory,
                       std::vector<std::pair<size_t, size_t>>& bases, std::vector<std::pair<size_t, size_t>>& indices) const {
    for (size_t k = first; k < last; ++k) {
      if (t_[k].kind != tk::ident || !memory.count(t_[k].text)) continue;
      if (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) continue;
      if (k > 0 && t_[k - 1].kind == tk::ident && !is(k - 1, "return")) {
        // Its declaration; after another word (else, case...) an access this does not follow.
        const auto w = t_[k - 1].text;
        if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
        return false;
      }
      size_t base_first = k, base_last = k + 1, subscript = k + 1;
      if (is(k - 1, ")") && match_[k - 1] >= 0 && is(k - 2, "*")) {
        // ((T*)m)[i]
        const size_t cast_open = static_cast<size_t>(match_[k - 1]);
        if (cast_open == 0 || !is(cast_open - 1, "(") || !is(k + 1, ")") || match_[k + 1] != static_cast<long>(cast_open - 1))
          return false;
        base_first = cast_open - 1, base_last = k + 2, subscript = k + 2;
      }
      if (!is(subscript, "[") || match_[subscript] < 0 || base_first == 0) return false;
      const size_t cl = static_cast<size_t>(match_[subscript]);
      if (cl >= last || cl == subscript + 1 || is(cl + 1, "[") || is(base_first - 1, "&")) return false;
      bases.emplace_back(base_first, base_last);
      indices.emplace_back(subscript + 1, cl);
      k = base_last - 1;
    }
    return !bases.empty();
  }

  // Plans the kernel with body (open, close) as lanes and writes the edits; false (and no edits)
  // when it keeps its fibers.
  size_t plan_first_ = 0, plan_last_ = 0;  // the parameters' '(' and the body's '}' of the kernel planned
  bool lanes_plan(size_t popen, size_t pclose, size_t open, size_t close, size_t first_group_declaration) {
    if (lanes_blocked_outside()) return false;
    plan_first_ = popen, plan_last_ = close;
    share_slots_ = 0;
    size_t barrier_words = 0, group_words = 0;
    // A thread that returns leaves its group: it takes no part in the regions after it (see
    // returns below).
    std::vector<size_t> returns;
    for (size_t i = open + 1; i < close; ++i) {
      if (t_[i].kind != tk::ident) continue;
      const auto x = t_[i].text;
      if (x == "return") {
        if (!is(i + 1, ";")) return false;
        returns.push_back(i);
        continue;
      }
      if (x == "goto" || x == "volatile" || x == "asm") return false;
      if (x == "threadgroup_barrier") {
        ++barrier_words;
        continue;
      }
      if (!work_group_function(x).empty()) {
        // Its value is copied into generated code as a placeholder (see piece).
        if (placeholder_in_source_) return false;
        ++group_words;
        continue;
      }
      if (lanes_call_blocked(x)) return false;
      if (is_loop_word(x) && loop_waits(i)) return false;
    }
    // A work-group function combines the values of every thread of the group.
    if (!returns.empty() && group_words != 0) return false;
    // Loops of a region run for the group (interchanged, below) only in kernels whose threads all
    // take every pass: none returns early, and no loop holding a barrier is left by break or
    // continue (its flag, from the statement forms, is each thread's).
    bool interchange_allowed = returns.empty();
    for (size_t i = open + 1; i < close && interchange_allowed; ++i)
      interchange_allowed = !(t_[i].kind == tk::ident && t_[i].text.substr(0, 7) == "__sm_ex");

    // The statements of the body, plain blocks and the bodies of loops holding barriers opened.
    std::vector<lanes_item> items;
    std::vector<lanes_variable> variables;
    std::vector<std::pair<size_t, size_t>> opaque;  // a declaration's first token, its block's end
    // Private arrays `T name[N]...;` (no initialiser): first token, name token, end of dimensions.
    struct array_declaration {
      size_t first, name, dims_end;
    };
    std::map<size_t, array_declaration> arrays;  // by first token
    std::string constants;  // declarations of constants every region sees
    std::set<std::string_view> constant_names;
    std::vector<size_t> group_firsts;
    for (size_t g = first_group_declaration; g < group_declarations_.size(); ++g)
      group_firsts.push_back(group_declarations_[g].first);
    size_t group_found = 0;

    struct frame {
      size_t at, end;
      char kind;  // 'k' the body, 'p' a plain block, 'l' the body of a loop holding barriers,
                  // 'i' and 'e' the branches of an if holding barriers
      size_t loop;  // its 'L' or 'I' item
    };
    std::vector<frame> stack = {{open + 1, close, 'k', 0}};
    while (!stack.empty()) {
      frame& f = stack.back();
      if (f.at >= f.end) {
        const char kind = f.kind;
        if (kind == 'k' || kind == 'p') {
          stack.pop_back();
          continue;
        }
        lanes_item end = items[f.loop];
        stack.pop_back();
        if (kind == 'l') {
          end.kind = 'E';
          items.push_back(end);
        } else if (kind == 'i' && end.else_open != 0) {
          end.kind = 'K';
          items.push_back(end);
          stack.push_back({end.else_open + 1, end.else_close, 'e', items.size() - 1});
        } else if (kind == 'i' || kind == 'e') {
          end.kind = 'J';
          if (kind == 'e') end.body_close = end.else_close;
          items.push_back(end);
        }
        continue;
      }
      const size_t i = f.at;
      size_t depth = 0;
      for (size_t s = stack.size(); s-- > 0 && stack[s].kind == 'p';) ++depth;
      const bool in_loop = std::any_of(stack.begin(), stack.end(), [](const frame& x) { return x.kind != 'k' && x.kind != 'p'; });
      if (is(i, "{")) {
        f.at = closing(i) + 1;
        stack.push_back({i + 1, closing(i), 'p', 0});
        continue;
      }
      const size_t e = statement_end(i, f.end);
      const size_t block_end = f.end;
      f.at = e;
      if (e <= i) return false;
      if (std::find(group_firsts.begin(), group_firsts.end(), i) != group_firsts.end()) {
        ++group_found;
        continue;
      }
      if (constant_declaration(i, e, popen, close)) {
        // Every region sees a copy declared before the first one; the statement itself stays and
        // declares the same constant again in its own block.
        constants += " " + piece(t_[i].begin, t_[e - 1].end, true);
        size_t name = i + 1;
        while (!is(name + 1, "(") && !is(name + 1, "{") && !is(name + 1, "=")) ++name;
        constant_names.insert(t_[name].text);
        continue;
      }
      if (is(i, "threadgroup_barrier") && is(i + 1, "(") && closing(i + 1) + 2 == e && is(e - 1, ";")) {
        items.push_back({'b', i, e, depth});
        continue;
      }
      // `if (c) {...}` or `if (c) {...} else {...}` holding barriers: the group takes one branch.
      if (is(i, "if") && is(i + 1, "(") && is(closing(i + 1) + 1, "{") &&
          (mentions(i, e, "threadgroup_barrier") || mentions_work_group(i, e))) {
        const size_t c = closing(i + 1), then_close = closing(c + 1);
        lanes_item it{'I', i, e, depth, c + 1, then_close};
        if (then_close + 1 != e && is(then_close + 1, "else") && is(then_close + 2, "{") &&
            closing(then_close + 2) + 1 == e) {
          it.else_open = then_close + 2;
          it.else_close = closing(then_close + 2);
        }
        if (then_close + 1 == e || it.else_open != 0) {
          items.push_back(it);
          stack.push_back({c + 2, then_close, 'i', items.size() - 1});
          continue;
        }
      }
      if ((is(i, "while") && is(i + 1, "(")) || (is(i, "for") && is(i + 1, "(") && is(i + 2, ";"))) {
        const size_t c = closing(i + 1);
        bool header_ok = true;
        if (is(i, "for")) {  // for (; cond;) with no step
          size_t semi = i + 3;
          while (semi < c && !is(semi, ";")) {
            if ((is(semi, "(") || is(semi, "[") || is(semi, "{")) && match_[semi] > 0) semi = static_cast<size_t>(match_[semi]);
            ++semi;
          }
          header_ok = semi + 1 == c && semi > i + 3;
        }
        if (header_ok && is(c + 1, "{") && closing(c + 1) + 1 == e) {
          const size_t body_close = closing(c + 1);
          if (mentions(c + 2, body_close, "threadgroup_barrier") || mentions_work_group(c + 2, body_close)) {
            items.push_back({'L', i, e, depth, c + 1, body_close});
            stack.push_back({c + 2, body_close, 'l', items.size() - 1});
            continue;
          }
          // Inside a region, a loop that may take the group's passes runs for the group with the
          // thread loop inside (checked below; see interchange.hpp).
          if (in_loop && interchange_allowed && !interchange_off_ && !interchange_refused_.count(i)) {
            items.push_back({'L', i, e, depth, c + 1, body_close});
            items.back().interchanged = true;
            interchange_tried_ = true;
            stack.push_back({c + 2, body_close, 'l', items.size() - 1});
            continue;
          }
          if (!in_loop && returns.empty() && rounds_) {
            items.push_back({'m', i, e, depth});
            continue;
          }
        }
      }
      const size_t call = work_group_statement(i, e);
      if (call != 0)
        items.push_back({'w', i, e, depth, call, closing(call + 1)});
      else
        items.push_back({'s', i, e, depth});
      // A declaration of one variable of a scalar, vector or other type of one name (a class the
      // kernel text declares: a value the threads may copy).
      size_t k = i;
      if (is(k, "const")) ++k;
      if (t_[k].kind == tk::ident && !not_a_type_word(t_[k].text) && !cv_word(t_[k].text) &&
          !address_space_word(t_[k].text) && !is(k, "static") && !is(k, "constexpr") && !is(k, "inline") &&
          !is(k - 1, "::") && t_[k + 1].kind == tk::ident && !not_a_type_word(t_[k + 1].text) &&
          (is(k + 2, "=") || is(k + 2, ";"))) {
        bool one = true;
        for (size_t j = k + 2; j + 1 < e; ++j) {
          if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
          else if (is(j, ",")) one = false;
        }
        if (one) {
          variables.push_back({i, k + 1, e, std::string(t_[k].text), is(k + 2, "="), k != i});
          continue;
        }
      }
      // Anything else that may declare a name.
      // A type the kernel declares is seen only in its own region, as is a namespace it uses.
      const bool declares = is(i, "const") || is(i, "static") || is(i, "thread") || is(i, "constant") ||
                            is(i, "threadgroup") || is(i, "device") || is(i, "typedef") || is(i, "using") ||
                            is(i, "struct") || is(i, "class") || is(i, "union") || is(i, "enum") ||
                            (t_[i].kind == tk::ident && !not_a_type_word(t_[i].text) &&
                             (t_[i + 1].kind == tk::ident || is(i + 1, "::") || is(i + 1, "<") ||
                              is(i + 1, "*") || is(i + 1, "&")));
      if (declares) opaque.push_back({i, block_end});
      if (declares && t_[i].kind == tk::ident && !not_a_type_word(t_[i].text) && !cv_word(t_[i].text) &&
          !address_space_word(t_[i].text) && !is(i, "static") && !is(i, "constexpr") && t_[i + 1].kind == tk::ident &&
          is(i + 2, "[")) {
        size_t d = i + 2;
        while (is(d, "[") && match_[d] > 0) d = static_cast<size_t>(match_[d]) + 1;
        // Only a declaration the bounded rewriting makes a private_array (see find_arrays).
        const bool bounded_form = (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}")) && !protected_[i] &&
                                  type_words_end(i, t_.size(), false) == i + 2 && !is_builtin_word(t_[i + 1].text) &&
                                  dimensions_end(i + 1) == d;
        // Its storage is declared before the body: the dimensions may name only what is seen there.
        bool seen_before = true;
        for (size_t j = i + 2; j < d && seen_before; ++j)
          seen_before = t_[j].kind != tk::ident || is(j - 1, "::") || constant_names.count(t_[j].text) ||
                        !declared_in(open, close, t_[j].text);
        if (is(d, ";") && d + 1 == e && (bounded_form || !bounded_) && seen_before) arrays[i] = {i, i + 1, d};
      }
    }
    size_t barrier_statements = 0, group_statements = 0;
    for (const auto& it : items) barrier_statements += it.kind == 'b', group_statements += it.kind == 'w';
    if (barrier_statements != barrier_words) return false;  // a barrier inside another statement
    if (group_statements != group_words) return false;      // a work-group function inside one
    if (group_found != group_firsts.size()) return false;    // group storage declared in a statement

    std::vector<param> params = parameters(popen, pclose);
    std::set<std::string_view> names, param_names, uniform_params, read_only, buffer_params;
    for (const auto& p : params) {
      const auto [a, last] = attribute_of(p);
      if (last <= p.first || t_[last - 1].kind != tk::ident) continue;
      const auto id = t_[last - 1].text;
      param_names.insert(id);
      bool pointer = false, reference = false, constant = false;
      for (size_t k = p.first; k + 1 < last; ++k) {
        pointer = pointer || is(k, "*");
        reference = reference || is(k, "&");
        constant = constant || ((is(k, "const") || is(k, "constant")) && !pointer);
      }
      // Positions of the group and sizes, values of buffers and what read-only references hold.
      if (a == "threadgroup_position_in_grid" || a == "threads_per_threadgroup" || a == "threadgroups_per_grid" ||
          a == "threads_per_grid" || a == "threads_per_simdgroup" || a == "thread_execution_width" ||
          ((a.empty() || a.compare(0, 7, "buffer(") == 0) && !pointer && (!reference || constant)))
        uniform_params.insert(id);
      if ((a.empty() || a.compare(0, 7, "buffer(") == 0) && pointer && constant) read_only.insert(id);
      if ((a.empty() || a.compare(0, 7, "buffer(") == 0) && pointer) buffer_params.insert(id);
    }
    for (const auto& v : variables)
      if (!names.insert(t_[v.name].text).second) return false;  // one name, two variables

    // The values of the group: variables set only by statements of the body or of loops holding
    // barriers, from values of the group; the largest such set.
    std::vector<size_t> statement_at;  // the 's' item starting at a token
    auto index_statements = [&] {
      statement_at.assign(close + 1, items.size());
      for (size_t n = 0; n < items.size(); ++n)
        if (items[n].kind == 's') statement_at[items[n].first] = n;
    };
    index_statements();
    std::vector<const lanes_variable*> variable_at(close + 1, nullptr);  // the variable a token names in its declaration
    for (const auto& v : variables)
      if (v.name < variable_at.size() && !variable_at[v.name]) variable_at[v.name] = &v;
    std::set<std::string_view> uniform, group_values = uniform_params;
    for (const auto& v : variables)
      if (v.init && !v.is_const && !param_names.count(t_[v.name].text)) uniform.insert(t_[v.name].text);
    group_values.insert(uniform.begin(), uniform.end());
    // The value a write at token k gives, [first, last), or false if it is not a statement's whole.
    auto write_value = [&](size_t k, size_t& first, size_t& last) {
      if (k < variable_at.size() && variable_at[k]) {
        first = k + 2, last = variable_at[k]->end - 1;
        return true;
      }
      const bool assigns = t_[k + 1].kind == tk::punct && assignment_operator(t_[k + 1].text) &&
                           !is(k + 1, "++") && !is(k + 1, "--");
      if (statement_at[k] == items.size() || !assigns) return false;
      const lanes_item& s = items[statement_at[k]];
      if (!is(s.last - 1, ";")) return false;
      first = k + 2, last = s.last - 1;
      return true;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t k = open + 1; k < close; ++k) {
        if (t_[k].kind != tk::ident || !uniform.count(t_[k].text) || (k > 0 && (is(k - 1, ".") || is(k - 1, "->"))))
          continue;
        const bool declaration = variable_at[k] != nullptr;
        const bool by_reference = !declaration && set_by_reference(k, open);
        if (!declaration && !written_at(k) && !by_reference) continue;
        size_t first = 0, last = 0;
        bool loads = false;
        if (by_reference || !write_value(k, first, last) || !group_value(first, last, group_values, read_only, loads)) {
          group_values.erase(t_[k].text);
          uniform.erase(t_[k].text);
          changed = true;
        }
      }
    }

    // A loop holding barriers runs for the group and must end only by its condition. A condition
    // that is provably the group's runs once for the group; any other runs in every thread, which
    // must agree (checked).
    // With returns, no value is set for the group by one thread: that thread may have left.
    if (!returns.empty()) {
      uniform.clear();
      group_values = uniform_params;
    }
    auto condition_of = [&](const lanes_item& it) -> std::pair<size_t, size_t> {
      const size_t c = closing(it.first + 1);
      return is(it.first, "for") ? std::make_pair(it.first + 3, c - 1) : std::make_pair(it.first + 2, c);
    };
    // Names of values (one each thread or the group's), for the loops taken out of thread loops;
    // made when the first such loop asks.
    std::set<std::string_view> thread_values;
    bool thread_values_made = false;
    auto values_of_threads = [&]() -> const std::set<std::string_view>& {
      if (thread_values_made) return thread_values;
      thread_values_made = true;
      std::set<std::string_view>& values = thread_values;
      for (const auto& v : variables) values.insert(t_[v.name].text);
      for (const auto& a : arrays) values.insert(t_[a.second.name].text);
      for (const auto& p : params) {
        const auto [a, last] = attribute_of(p);
        if (last <= p.first || t_[last - 1].kind != tk::ident) continue;
        if (plain_value_words(p.first, last - 1)) values.insert(t_[last - 1].text);
      }
      return values;
    };
    bool refused = false;
    for (auto& it : items) {
      if (it.kind != 'L') continue;
      const auto [cond_first, cond_last] = condition_of(it);
      bool loads = false;
      it.checked = !group_value(cond_first, cond_last, group_values, read_only, loads) || loads;
      // A loop taken out of the thread loop needs the group's condition and passes that may
      // interleave; otherwise it is planned again inside the thread loop.
      if (it.interchanged && (it.checked || loop_exits(it.body_open + 1, it.body_close, false) ||
                              !interleaving_passes(it, values_of_threads()))) {
        refused = interchange_refused_.insert(it.first).second || refused;
        continue;
      }
      if (loop_exits(it.body_open + 1, it.body_close, false)) return false;
    }
    if (refused) return false;

    // Only the values such a condition reads, directly or through the values they are set from,
    // are kept for the group; the others stay the threads' own. Keeping every value the group
    // shares would declare each constant of a long kernel at the group's level and set it in one
    // thread, which clang compiles far more slowly and no loop needs.
    // A pass of such a loop also reads the group's values it needs once (see group_pass_reads)
    // instead of every thread loading or dividing them again.
    {
      std::set<std::string_view> needed;
      std::set<size_t> declared_names;  // the name tokens of the variables' declarations
      for (const auto& v : variables) declared_names.insert(v.name);
      std::vector<std::pair<size_t, size_t>> reads;
      for (const auto& it : items)
        if (it.kind == 'L' && !it.checked) {
          reads.push_back(condition_of(it));
          group_pass_reads(it.body_open, it.body_close, uniform, declared_names, write_value, reads);
        }
      while (!reads.empty()) {
        const auto [from, to] = reads.back();
        reads.pop_back();
        for (size_t k = from; k < to; ++k) {
          if (t_[k].kind != tk::ident || !uniform.count(t_[k].text) || (k > 0 && (is(k - 1, ".") || is(k - 1, "->"))))
            continue;
          const std::string_view x = t_[k].text;
          if (!needed.insert(x).second) continue;
          each_occurrence(open + 1, close, x, [&](size_t j) {
            if (j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) return false;
            size_t first = 0, last = 0;
            if ((declared_names.count(j) || written_at(j)) && write_value(j, first, last)) reads.emplace_back(first, last);
            return false;
          });
        }
      }
      for (auto u = uniform.begin(); u != uniform.end();) u = needed.count(*u) ? std::next(u) : uniform.erase(u);
    }

    // What the occurrences of the variables do, in one pass over the body: take the address, or
    // set the variable again (or hand it to a function, which may set it through a reference).
    std::set<std::string_view> taken, changed;
    {
      std::set<std::string_view> variable_names;
      std::set<size_t> declared_at;
      for (const auto& v : variables) variable_names.insert(t_[v.name].text), declared_at.insert(v.name);
      for (size_t k = open + 1; k < close; ++k) {
        if (t_[k].kind != tk::ident || is(k - 1, ".") || is(k - 1, "->") || !variable_names.count(t_[k].text)) continue;
        if (is(k - 1, "&") && !value_before(k - 1)) taken.insert(t_[k].text);
        if (!declared_at.count(k) && (written_at(k) || call_argument(k, open))) changed.insert(t_[k].text);
      }
    }

    // Names a statement of a thread may read and set without touching anything another thread
    // sees: its variables (not the group's, their address never taken) and the parameters that
    // are plain values, never set.
    std::set<std::string_view> own_names, value_params;
    {
      for (const auto& v : variables) {
        const auto id = t_[v.name].text;
        if (!uniform.count(id) && !taken.count(id)) own_names.insert(id);
      }
      for (const auto& p : params) {
        const auto [a, last] = attribute_of(p);
        if (last <= p.first + 1 || t_[last - 1].kind != tk::ident) continue;
        // A group runs the kernel once: a parameter is the whole group's, and the loops over the
        // threads give each its positions afresh. A kernel that sets one (not what a reference
        // parameter refers to) keeps its fibers.
        bool reference = false;
        for (size_t k = p.first; k + 1 < last; ++k) reference = reference || is(k, "&");
        for (size_t k = open + 1; k < close && !reference; ++k) {
          if (t_[k].kind != tk::ident || t_[k].text != t_[last - 1].text || is(k - 1, ".") || is(k - 1, "->")) continue;
          size_t after = k + 1;
          if (is(after, ".") && after + 1 < close && t_[after + 1].kind == tk::ident) after += 2;
          if (is(k - 1, "++") || is(k - 1, "--") || (is(k - 1, "&") && !value_before(k - 1) && !is(k + 1, "[")) ||
              (t_[after].kind == tk::punct && assignment_operator(t_[after].text)))
            return false;
        }
        if (plain_value_words(p.first, last - 1)) value_params.insert(t_[last - 1].text);
      }
      own_names.insert(value_params.begin(), value_params.end());
    }

    // Variables of the threads computed again wherever a later region reads them, instead of
    // being kept in per-thread storage: set once, by their declaration, from numbers, parameters
    // that are plain values, values of the group set only by their declaration and other such
    // variables, in a few operations. Positions in the group and what follows from them (a tile's
    // row and column from the group's tile) become cheap arithmetic of the loop over the threads,
    // which clang also sees the range of (a check of a tile's bounds it can then prove). A value
    // of the group read there is the one the thread read: it is declared before the variable, in
    // a block around it, and nothing sets it again. A value is computed only from variables
    // declared before it, so one pass in the order of declaration decides.
    std::set<std::string_view> recomputed;
    {
      constexpr size_t most_tokens = 96;  // of a value with what it is computed from
      std::set<std::string_view> names = value_params;
      std::set<size_t> declared_at;
      for (const auto& v : variables) declared_at.insert(v.name);
      for (const auto& u : uniform)
        if (!taken.count(u) && !each_occurrence(open + 1, close, u, [&](size_t k) {
              return !declared_at.count(k) && !is(k - 1, ".") && !is(k - 1, "->") &&
                     (written_at(k) || set_by_reference(k, open));
            }))
          names.insert(u);
      std::map<std::string_view, const lanes_variable*> by_name;
      // A loop of rounds whose lanes run together reads the values it needs from storage.
      std::set<std::string_view> in_rounds;
      for (const auto& it : items)
        if (it.kind == 'm')
          for (size_t k = it.first; k < it.last; ++k)
            if (t_[k].kind == tk::ident) in_rounds.insert(t_[k].text);
      for (const auto& v : variables) {
        const auto id = t_[v.name].text;
        if (!v.init || !own_names.count(id) || changed.count(id) || param_names.count(id) || in_rounds.count(id) ||
            placeholder_in_source_ || !pure_value(v.name + 2, v.end - 1, names))
          continue;
        // The tokens of its value and of the values it is computed from, each counted once.
        size_t tokens = 0;
        std::set<std::string_view> seen = {id};
        std::vector<const lanes_variable*> todo = {&v};
        while (!todo.empty() && tokens <= most_tokens) {
          const lanes_variable* u = todo.back();
          todo.pop_back();
          tokens += u->end - 1 - (u->name + 2);
          for (size_t k = u->name + 2; k + 1 < u->end; ++k) {
            const auto w = by_name.find(t_[k].text);
            if (t_[k].kind == tk::ident && w != by_name.end() && seen.insert(w->first).second) todo.push_back(w->second);
          }
        }
        if (tokens > most_tokens) continue;
        recomputed.insert(id);
        names.insert(id);
        by_name[id] = &v;
      }
    }

    // Statements right after a barrier that only compute values of their thread from values of
    // their thread run before it: the barrier orders memory, which they do not touch, and the
    // values they compute then need no storage across it.
    bool rotated = false;
    for (size_t n = 0; n < items.size(); ++n) {
      if (items[n].kind != 'b' || !plain_barrier(items[n])) continue;
      size_t m = n + 1;
      while (m < items.size() && items[m].kind == 's' && items[m].depth == items[n].depth &&
             own_statement(items[m], own_names)) {
        bool block = false;  // a block begins or ends in between
        for (size_t j = items[m - 1].last; j < items[m].first && !block; ++j) block = is(j, "{") || is(j, "}");
        if (block) break;
        ++m;
      }
      if (m == n + 1) continue;
      items[n].moved_to = items[m - 1].last;
      std::rotate(items.begin() + static_cast<long>(n), items.begin() + static_cast<long>(n) + 1,
                  items.begin() + static_cast<long>(m));
      n = m - 1;
      rotated = true;
    }
    // The statements moved: each write's value is looked up at its new place.
    if (rotated) index_statements();

    // Where each statement setting a value of the group runs: in the first thread of its loop over
    // the threads if nothing before it there reads the value, else in the last one if nothing after
    // it does, else between two thread loops. A load runs where it stands among statements that
    // may store.
    std::map<size_t, const lanes_variable*> declared_by;  // the first variable a statement declares
    for (const auto& v : variables) declared_by.emplace(v.type_first, &v);
    auto group_target = [&](const lanes_item& s) -> std::string_view {
      if (s.kind != 's') return {};
      const auto declared = declared_by.find(s.first);
      if (declared != declared_by.end()) {
        const auto id = t_[declared->second->name].text;
        return uniform.count(id) ? id : std::string_view();
      }
      return t_[s.first].kind == tk::ident && uniform.count(t_[s.first].text) && written_at(s.first)
                 ? t_[s.first].text
                 : std::string_view();
    };
    for (size_t n = 0; n < items.size();) {
      size_t run_end = n;
      while (run_end < items.size() && items[run_end].kind == 's') ++run_end;
      size_t start = n;
      bool sunk = false;
      for (size_t p = n; p < run_end; ++p) {
        const std::string_view x = group_target(items[p]);
        if (x.empty()) continue;
        bool loads = false;
        size_t first = 0, last = 0;
        const size_t name = is(items[p].first, "const") || !written_at(items[p].first) ? items[p].first + 1 : items[p].first;
        if (write_value(name, first, last)) group_value(first, last, group_values, read_only, loads);
        auto clear = [&](size_t from, size_t to) {
          for (size_t q = from; q < to; ++q) {
            if (!group_target(items[q]).empty()) continue;
            if (mentions(items[q].first, items[q].last, x) || (loads && !plain_statement(items[q]))) return false;
          }
          return true;
        };
        if (!sunk && clear(start, p)) {
          items[p].place = 'h';
        } else if (clear(p + 1, run_end)) {
          items[p].place = 'k';
          sunk = true;
        } else {
          items[p].place = 'x';
          start = p + 1;
          sunk = false;
        }
      }
      n = run_end == n ? n + 1 : run_end;
    }

    // The regions: the token ranges that run as one loop over the threads ('t') or as rounds ('m').
    struct region {
      size_t first, last;
      char kind;
    };
    std::vector<region> regions;
    size_t at = open + 1;
    for (const auto& it : items) {
      if (it.kind == 'b') {
        regions.push_back({at, it.moved_to ? it.moved_to : it.first, 't'});
        at = it.moved_to ? it.moved_to : it.last;
      } else if (it.kind == 'm') {
        regions.push_back({at, it.first, 't'});
        regions.push_back({it.first, it.last, 'm'});
        at = it.last;
      } else if (it.kind == 'w') {  // the statement opens the region that takes the result
        regions.push_back({at, it.first, 't'});
        at = it.first;
      } else if (it.kind == 'L' || it.kind == 'I') {
        regions.push_back({at, it.first, 't'});
        if (it.kind == 'I' || it.checked) {  // the threads' condition: a loop of its own
          const auto [cond_first, cond_last] = condition_of(it);
          regions.push_back({cond_first, cond_last, 't'});
        }
        at = it.body_open + 1;
      } else if (it.kind == 'K') {
        regions.push_back({at, it.body_close, 't'});
        at = it.else_open + 1;
      } else if (it.kind == 'E' || it.kind == 'J') {
        regions.push_back({at, it.body_close, 't'});
        at = it.last;
      } else if (it.place == 'x') {
        regions.push_back({at, it.first, 't'});
        at = it.last;
      }
    }
    regions.push_back({at, close, 't'});
    // The regions follow each other in the text, so the one holding a token is the last that starts
    // at or before it (looked up by halves; one at a time should they not, which is not expected).
    bool regions_in_order = true;
    for (size_t r = 0; r < regions.size(); ++r)
      regions_in_order = regions_in_order && regions[r].first <= regions[r].last &&
                         (r + 1 == regions.size() || regions[r].last <= regions[r + 1].first);
    // The first region that starts after token `token`, in the order of the text.
    auto region_after = [&](size_t token) {
      return static_cast<size_t>(std::upper_bound(regions.begin(), regions.end(), token,
                                                  [](size_t k, const region& x) { return k < x.first; }) -
                                 regions.begin());
    };
    auto region_of = [&](size_t token) {
      if (regions_in_order) {
        const size_t r = region_after(token);
        return r > 0 && token < regions[r - 1].last ? r - 1 : regions.size();
      }
      for (size_t r = 0; r < regions.size(); ++r)
        if (token >= regions[r].first && token < regions[r].last) return r;
      return regions.size();
    };
    std::vector<size_t> variable_region;
    for (const auto& v : variables) variable_region.push_back(region_of(v.name));
    std::unordered_map<std::string_view, size_t> variable_named;  // each variable's index by its name
    for (size_t n = 0; n < variables.size(); ++n) variable_named.emplace(t_[variables[n].name].text, n);
    for (const size_t k : returns)
      if (region_of(k) >= regions.size()) return false;
    // A declaration other than a variable's stays inside its region; a private array that a later
    // region reaches lives in per-thread storage instead, bound by reference in each region.
    std::vector<array_declaration> kept_arrays;
    std::vector<std::pair<size_t, size_t>> pending;  // other declarations later regions reach
    // Whether the name at token `name` declares nothing else in the kernel (each region binds it
    // by that name) and no loop of rounds, whose lanes run together, reads it.
    auto declared_once = [&](size_t name) {
      const auto id = t_[name].text;
      const bool again = each_occurrence(open + 1, close, id, [&](size_t k) {
        return k != name && !is(k - 1, ".") && !is(k - 1, "->") &&
               (t_[k - 1].kind == tk::ident || ((is(k - 1, "*") || is(k - 1, "&")) && t_[k - 2].kind == tk::ident) ||
                is(k - 1, ",") || is(k - 1, ">"));
      });
      return !again && !names.count(id) && !param_names.count(id);
    };
    std::vector<const lanes_item*> round_loops;
    for (const auto& it : items)
      if (it.kind == 'm') round_loops.push_back(&it);
    auto bound_by_name = [&](size_t name) {
      if (!declared_once(name)) return false;
      for (const lanes_item* it : round_loops)
        if (mentions(it->first, it->last, t_[name].text)) {
          rounds_refused_ = true;
          return false;
        }
      return true;
    };
    // Whether a region starts inside the declaration's block (first, end): a later region reaches it.
    auto region_inside = [&](size_t first, size_t end) {
      if (regions_in_order) {
        const size_t r = region_after(first);
        return r < regions.size() && regions[r].first < end;
      }
      return std::any_of(regions.begin(), regions.end(), [&](const region& r) { return r.first > first && r.first < end; });
    };
    for (const auto& o : opaque) {
      if (!region_inside(o.first, o.second)) continue;
      const auto a = arrays.find(o.first);
      if (a == arrays.end()) {
        pending.push_back(o);
        continue;
      }
      if (!bound_by_name(a->second.name)) return false;
      if (!value_type(t_[a->second.first].text)) return false;  // see the kept variables below
      kept_arrays.push_back(a->second);
    }
    // A pointer a later region reaches is declared again there, the same way: one of its own name,
    // `[Q] T* p = e;`, never set again, whose value names only group storage, kept private
    // arrays, plain parameters, other such pointers, types and numbers. A store through it
    // (`*p = v`, `p[i] = v`) or a value computed from it (`f(p + 1)`) does not set it.
    // Any other pointer of one name, `[Q] T* p [= e];`, that a later region reads lives in
    // per-thread storage (stored_pointers), bound by reference in each region that uses it, when
    // every value the kernel gives it points into memory that outlives the regions: buffers, group
    // storage, kept private arrays and other such pointers, moved by numbers.
    std::vector<kept_pointer> kept_pointers, stored_pointers;
    {
      std::set<std::string_view> from = param_names;
      for (const auto& v : variables)
        if (v.init && !changed.count(t_[v.name].text) && !taken.count(t_[v.name].text)) from.insert(t_[v.name].text);
      // What a pointer kept in storage may point into (not a position of the thread: each loop
      // over the threads declares those again), and the numbers it may move by.
      std::set<std::string_view> places = buffer_params;
      // Names the kernel declares only as scalars or vectors (in any block) or as variables of
      // value types.
      std::map<std::string_view, bool> numbers;
      for (const auto& v : variables)
        if (value_type(v.type)) numbers[t_[v.name].text] = true;
      auto number = [&](std::string_view w) {
        const auto known = numbers.find(w);
        if (known != numbers.end()) return known->second;
        bool declared = false, other = false;
        each_occurrence(popen + 1, close, w, [&](size_t k) {
          if (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::")) return false;
          const bool scalar = scalar_type_names().count(t_[k - 1].text) || is_vector_type_name(t_[k - 1].text);
          declared = declared || scalar;
          other = !scalar && (declared_in(k - 2, k + 1, w) ||
                              ((is(k - 1, "*") || is(k - 1, "&")) && t_[k - 2].kind == tk::ident));
          return other;
        });
        return numbers[w] = declared && !other;
      };
      for (size_t g = first_group_declaration; g < group_declarations_.size(); ++g)
        for (size_t k = group_declarations_[g].first; k < close && !is(k, ";"); ++k)
          if (t_[k].kind == tk::ident && (is(k + 1, "[") || is(k + 1, ";") || is(k + 1, "="))) {
            from.insert(t_[k].text);
            places.insert(t_[k].text);
          }
      for (const auto& a : kept_arrays) from.insert(t_[a.name].text), places.insert(t_[a.name].text);
      // Whether the occurrence of a pointer at token k hands it whole to a call (a function may
      // take it by reference); an argument computed from it (`p + 1`, `p - q`) does not.
      auto handed_whole = [&](size_t k) {
        return call_argument(k, open) && (is(k - 1, "(") || is(k - 1, ",")) && (is(k + 1, ")") || is(k + 1, ","));
      };
      // Whether the occurrence of a pointer at token k sets it: an assignment to the name itself
      // (not `*p = v` or `p[i] = v`), an increment, its address taken, or handed whole to a call.
      auto sets_pointer = [&](size_t k) {
        if (is(k - 1, "++") || is(k - 1, "--") || (is(k - 1, "&") && !value_before(k - 1)) || handed_whole(k) ||
            is(k + 1, "++") || is(k + 1, "--"))
          return true;
        return t_[k + 1].kind == tk::punct && assignment_operator(t_[k + 1].text) && !(is(k - 1, "*") && !value_before(k - 1));
      };
      std::vector<kept_pointer> candidates;
      for (const auto& [first, block_end] : pending) {
        const size_t end = statement_end(first, block_end);
        size_t eq = first;
        while (eq < end && !is(eq, "=") && !is(eq, ";")) ++eq;
        const size_t name = eq - 1;
        if (!is(end - 1, ";") || !is(name - 1, "*") || t_[name].kind != tk::ident) return false;
        auto again = [&] {
          if (!is(eq, "=") || !bound_by_name(name)) return false;
          for (size_t k = first; k + 1 < name; ++k)
            if (t_[k].kind != tk::ident) return false;
          for (size_t k = eq + 1; k + 1 < end; ++k) {
            if (t_[k].kind == tk::literal || is(k, "{") || (t_[k].kind == tk::punct && assignment_operator(t_[k].text)))
              return false;
            // Names the value reads, and the type of a cast to a pointer: (Q T*)
            if (t_[k].kind != tk::ident || is(k - 1, ".") || from.count(t_[k].text) || (is(k + 1, "*") && is(k + 2, ")")))
              continue;
            const auto w = t_[k].text;
            if (!(scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || cv_word(w) ||
                  address_space_word(w)))
              return false;
          }
          return !each_occurrence(open + 1, close, t_[name].text, [&](size_t k) {
            return k != name && !is(k - 1, ".") && !is(k - 1, "->") && sets_pointer(k);
          });
        };
        if (again()) {
          kept_pointers.push_back({first, name, end});
          from.insert(t_[name].text);
          continue;
        }
        candidates.push_back({first, name, end});
      }
      // Pointers of one region (`[Q] T* p [= e];` in a block between two barriers) may carry a
      // place from one kept pointer to another (q = p + i; r = q;).
      const size_t reaching = candidates.size();
      std::set<size_t> pending_first;
      for (const auto& o : pending) pending_first.insert(o.first);
      for (size_t k = open + 2; k < close; ++k) {
        if (t_[k].kind != tk::ident || !is(k - 1, "*") || !(is(k + 1, "=") || is(k + 1, ";"))) continue;
        size_t first = k - 1;
        while (t_[first - 1].kind == tk::ident && (address_space_word(t_[first - 1].text) || !not_a_type_word(t_[first - 1].text)))
          --first;
        if (first == k - 1 || !(is(first - 1, ";") || is(first - 1, "{") || is(first - 1, "}"))) continue;
        if (pending_first.count(first)) continue;
        candidates.push_back({first, k, statement_end(first, close)});
      }
      for (const auto& c : candidates) places.insert(t_[c.name].text);
      for (const auto& p : kept_pointers) places.insert(t_[p.name].text);
      // Whether the value [first, last) given to a pointer kept in storage points into `places`:
      // no call but of a type's constructor, no address but of such memory, no other assignment.
      // The names of `places` it relies on go to `relies`.
      auto into_places = [&](size_t first, size_t last, std::vector<std::string_view>& relies) {
        for (size_t k = first; k < last; ++k) {
          if (t_[k].kind == tk::literal || is(k, "{") || (t_[k].kind == tk::punct && assignment_operator(t_[k].text)))
            return false;
          if (is(k, "&") && !value_before(k)) {
            if (!(t_[k + 1].kind == tk::ident && places.count(t_[k + 1].text))) return false;
            relies.push_back(t_[k + 1].text);
          }
          if (t_[k].kind == tk::ident && !is(k - 1, ".") && !is(k - 1, "->") && places.count(t_[k].text))
            relies.push_back(t_[k].text);
          if (t_[k].kind != tk::ident || is(k - 1, ".") || is(k - 1, "->") || places.count(t_[k].text) ||
              (is(k + 1, "*") && is(k + 2, ")")))
            continue;
          const auto w = t_[k].text;
          if (!is(k + 1, "(") && number(w)) continue;
          if (!(scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || cv_word(w) ||
                address_space_word(w) || (is(k + 1, "(") && value_type(w))))
            return false;
        }
        return true;
      };
      // Whether every value the kernel gives the pointer c points into `places`, and nothing else
      // may set it (its address taken, a reference to it, handed whole to a call). The names of
      // `places` the values rely on go to `relies`.
      auto stays_in_places = [&](const kept_pointer& c, std::vector<std::string_view>& relies) {
        if (!declared_once(c.name)) return false;
        for (size_t k = c.first; k + 1 < c.name; ++k)
          if (t_[k].kind != tk::ident) return false;
        if (is(c.name + 1, "=") && !into_places(c.name + 2, c.end - 1, relies)) return false;
        return !each_occurrence(open + 1, close, t_[c.name].text, [&](size_t k) {
          if (k == c.name || is(k - 1, ".") || is(k - 1, "->")) return false;
          if ((is(k - 1, "&") && !value_before(k - 1)) || handed_whole(k)) return true;
          if (!call_argument(k, open) && bound_at(k, open)) return true;  // a reference to it
          if (!(t_[k + 1].kind == tk::punct && assignment_operator(t_[k + 1].text)) || is(k + 1, "++") ||
              is(k + 1, "--") || (is(k - 1, "*") && !value_before(k - 1)))
            return false;
          // The value runs to the end of its expression: `;`, `,` or the bracket around it.
          size_t e = k + 2;
          while (e < close && !is(e, ";") && !is(e, ",") && !is(e, ")") && !is(e, "]") && !is(e, "}")) {
            if ((is(e, "(") || is(e, "[") || is(e, "{")) && match_[e] > 0) e = static_cast<size_t>(match_[e]);
            ++e;
          }
          return !into_places(k + 2, e, relies);
        });
      };
      // The pointers that may point elsewhere leave `places` until none is left (values name each
      // other: p = q; q = p + 1;). A name that leaves can only make those that relied on it leave
      // too, so only they are asked again.
      std::vector<bool> in_places(candidates.size(), true);
      std::unordered_map<std::string_view, std::vector<size_t>> relying;  // name -> candidates
      std::vector<std::string_view> left, relies;
      for (size_t n = 0; n < candidates.size(); ++n) {
        relies.clear();
        if (stays_in_places(candidates[n], relies)) {
          for (const auto w : relies) relying[w].push_back(n);
        } else {
          in_places[n] = false;
          places.erase(t_[candidates[n].name].text);
          left.push_back(t_[candidates[n].name].text);
        }
      }
      while (!left.empty()) {
        const auto found = relying.find(left.back());
        left.pop_back();
        if (found == relying.end()) continue;
        for (const size_t n : found->second) {
          relies.clear();
          if (!in_places[n] || stays_in_places(candidates[n], relies)) continue;
          in_places[n] = false;
          places.erase(t_[candidates[n].name].text);
          left.push_back(t_[candidates[n].name].text);
        }
      }
      for (size_t n = 0; n < reaching; ++n) {
        const kept_pointer& c = candidates[n];
        bool read_later = false;
        for (size_t r = region_of(c.name) + 1; r < regions.size() && !read_later; ++r)
          read_later = mentions(regions[r].first, regions[r].last, t_[c.name].text);
        if (!read_later) continue;  // one that no later region reads needs nothing
        if (!in_places[n] || !bound_by_name(c.name)) return false;
        stored_pointers.push_back(c);
      }
    }

    // The pointers of earlier regions that region r reads, with those they are set from, in the
    // order of their declarations.
    std::map<size_t, std::vector<const kept_pointer*>> pointers_in;
    // Of each kept pointer: its region, the earlier ones its value reads, and the regions naming it.
    std::vector<size_t> pointer_region;
    std::vector<std::vector<size_t>> pointer_reads, pointer_named(regions.size());
    if (!kept_pointers.empty()) {
      std::unordered_map<std::string_view, std::vector<size_t>> pointer_of_name;
      for (size_t n = 0; n < kept_pointers.size(); ++n) {
        const kept_pointer& p = kept_pointers[n];
        pointer_region.push_back(region_of(p.name));
        pointer_of_name[t_[p.name].text].push_back(n);
        if (regions_in_order) {
          each_occurrence(open + 1, close, t_[p.name].text, [&](size_t k) {
            const size_t r = region_of(k);
            if (r < regions.size() && !(is(k - 1, ".") || is(k - 1, "->")) &&
                (pointer_named[r].empty() || pointer_named[r].back() != n))
              pointer_named[r].push_back(n);
            return false;
          });
        } else {
          for (size_t r = 0; r < regions.size(); ++r)
            if (mentions(regions[r].first, regions[r].last, t_[p.name].text)) pointer_named[r].push_back(n);
        }
      }
      for (const kept_pointer& p : kept_pointers) {
        pointer_reads.emplace_back();
        const size_t n = pointer_reads.size() - 1;
        for (size_t k = p.name + 2; k < p.end; ++k) {
          if (t_[k].kind != tk::ident || is(k - 1, ".") || is(k - 1, "->")) continue;
          const auto found = pointer_of_name.find(t_[k].text);
          if (found == pointer_of_name.end()) continue;
          for (const size_t m : found->second)
            if (m < n) pointer_reads[n].push_back(m);
        }
      }
    }
    auto pointers_of = [&](size_t r) {
      if (kept_pointers.empty()) return std::vector<const kept_pointer*>();
      if (const auto known = pointers_in.find(r); known != pointers_in.end()) return known->second;
      std::vector<const kept_pointer*>& wanted = pointers_in[r];
      std::vector<bool> want(kept_pointers.size(), false);
      for (const size_t n : pointer_named[r]) want[n] = pointer_region[n] < r;
      for (size_t n = kept_pointers.size(); n-- > 0;) {
        if (pointer_region[n] >= r || !want[n]) continue;
        for (const size_t m : pointer_reads[n]) want[m] = true;
      }
      for (size_t n = 0; n < kept_pointers.size(); ++n)
        if (want[n]) wanted.push_back(&kept_pointers[n]);
      return wanted;
    };
    // Whether a pointer region r declares again reads the variable.
    auto pointers_read = [&](size_t r, std::string_view id) {
      for (const kept_pointer* p : pointers_of(r))
        if (mentions(p->name + 2, p->end, id)) return true;
      return false;
    };
    // The regions whose pointers declared again read each name, in order.
    std::unordered_map<std::string_view, std::vector<size_t>> read_by_pointers;
    for (size_t r = 0; r < regions.size() && !kept_pointers.empty(); ++r)
      for (const kept_pointer* p : pointers_of(r))
        for (size_t k = p->name + 2; k < p->end; ++k)
          if (t_[k].kind == tk::ident && !is(k - 1, ".") && !is(k - 1, "->")) {
            std::vector<size_t>& at = read_by_pointers[t_[k].text];
            if (at.empty() || at.back() != r) at.push_back(r);
          }

    // Variables of the threads. One whose value a later region reads lives in per-thread storage:
    // copied in at the top of each region that uses it and out at the end of each that sets it (by
    // reference if its address is taken). A region that sets it before any use has its own copy.
    struct thread_variable {
      const lanes_variable* v;
      size_t region;
      bool kept = false, by_reference = false;
      std::vector<size_t> own;  // regions that set it first
      std::vector<size_t> passes;  // loops of rounds each of whose passes sets it first
    };
    std::vector<thread_variable> threads;
    for (const auto& v : variables) {
      const auto id = t_[v.name].text;
      if (uniform.count(id) || recomputed.count(id)) continue;
      thread_variable tv{&v, region_of(v.name), false, false, {}, {}};
      const std::vector<size_t>& at = occurrences(id);
      // The first use of the variable in region r, at token j.
      auto used = [&](size_t r, size_t j) {
        size_t first = 0, last = 0;
        if (regions[r].kind == 't' && statement_at[j] < items.size() && is(j + 1, "=") &&
            write_value(j, first, last) && !mentions(first, last, id)) {
          tv.own.push_back(r);
        } else if (regions[r].kind == 'm' && !taken.count(id) && set_first_in_each_pass(regions[r].first, j, id, v.type)) {
          tv.passes.push_back(r);
        } else {
          tv.kept = true;
        }
      };
      if (regions_in_order) {
        // Only the later regions that name it or whose pointers read it count, found from where
        // the name stands.
        std::vector<size_t> seen;
        if (tv.region + 1 < regions.size())
          each_occurrence(regions[tv.region + 1].first, close, at, [&](size_t k) {
            if (k > 0 && is(k - 1, ".")) return false;
            const size_t r = region_of(k);
            if (r >= regions.size() || (!seen.empty() && seen.back() == r)) return false;
            seen.push_back(r);
            used(r, k);
            return false;
          });
        if (const auto read = read_by_pointers.find(id); read != read_by_pointers.end())
          for (const size_t r : read->second)
            if (r > tv.region && !std::binary_search(seen.begin(), seen.end(), r)) tv.kept = true;
      } else {
        for (size_t r = tv.region + 1; r < regions.size(); ++r) {
          size_t j = regions[r].last;
          each_occurrence(regions[r].first, regions[r].last, at, [&](size_t k) {
            if (k > 0 && is(k - 1, ".")) return false;
            j = k;
            return true;
          });
          if (j >= regions[r].last) {
            tv.kept = tv.kept || pointers_read(r, id);
            continue;
          }
          used(r, j);
        }
      }
      if (!tv.kept) {
        if (!tv.own.empty() && v.is_const) return false;
        threads.push_back(tv);
        continue;
      }
      // A constant may be used where only a constant expression goes.
      if (param_names.count(id) || v.is_const) return false;
      // A class value may point at what the thread held in the region before, gone in this one.
      if (!value_type(v.type)) return false;
      each_occurrence(open + 1, close, id, [&](size_t k) {
        if (k > 0 && is(k - 1, "&") && !value_before(k - 1)) tv.by_reference = true;
        return false;
      });
      tv.own.clear();
      tv.passes.clear();
      threads.push_back(tv);
    }

    // The built-in positions that differ between the threads of a group.
    std::string positions;
    bool position_in_group = false, position_in_grid = false;
    for (const auto& p : params) {
      const auto [a, last] = attribute_of(p);
      if (last <= p.first + 1) continue;
      const std::string type = text_between(p.first, last - 1), id(t_[last - 1].text);
      std::string value;
      if (a == "thread_position_in_threadgroup") {
        value = "__sm_tp";
        position_in_group = true;
      } else if (a == "thread_position_in_grid") {
        value = "__sm_gp";
        position_in_grid = true;
      } else if (a == "thread_index_in_threadgroup") {
        value = "__sm_i";
      } else if (a == "thread_index_in_simdgroup") {
        value = "__sm_i % 32u";
      } else if (a == "simdgroup_index_in_threadgroup") {
        value = "__sm_i / 32u";
      } else {
        continue;
      }
      positions += type + " " + id + " = ::metal::__sm::builtin<" + type + ">(" + value + "); ";
    }
    if (position_in_group) positions = "const uint32_t __sm_tp[3] = {__sm_x, __sm_y, __sm_z}; " + positions;
    if (position_in_grid)
      positions = "const uint32_t __sm_gp[3] = {__sm_g[0] * __sm_w + __sm_x, __sm_g[1] * __sm_h + __sm_y, "
                  "__sm_g[2] * __sm_d + __sm_z}; " + positions;

    // In the regions of loops taken out of the thread loop, the statements of the group that run in
    // the first thread run before the thread loop and those in the last thread after it, so that
    // the thread loop holds the threads' work alone. A statement moves only when no statement of
    // the threads it passes may change what it reads (sets it or hands it to a function), and only
    // as long as the statements of the group before it (after it, for the last thread) moved too.
    // Where it stood it is left in a block that never runs.
    std::vector<std::string> before_loop(regions.size()), after_loop(regions.size());
    std::set<size_t> moved;
    // Thread loops whose passes clang may run together: the threads' work of such a region is
    // what the threads of a group do unordered between barriers (no atomics, checked for the
    // loop's body, and no statement of the group left inside), each thread's own in its order.
    std::vector<bool> parallel(regions.size(), false);
    std::map<size_t, const lanes_variable*> declares;  // the last variable a statement declares
    for (const auto& v : variables) declares[v.type_first] = &v;
    std::vector<const lanes_item*> interchanged;
    for (const auto& x : items)
      if (x.kind == 'L' && x.interchanged) interchanged.push_back(&x);
    // Memory a value of the group may be loaded from: buffers and threadgroup arrays (a thread's
    // private array holds each thread's own).
    std::set<std::string_view> shared_memory(buffer_params.begin(), buffer_params.end());
    for (size_t g = first_group_declaration; g < group_declarations_.size(); ++g)
      for (size_t k = group_declarations_[g].first; k < close && !is(k, ";"); ++k)
        if (t_[k].kind == tk::ident && is(k + 1, "[")) shared_memory.insert(t_[k].text);
    // In the region r of a loop taken out of the thread loop, a statement of the threads that
    // loads an element at an index of the group from memory reads the same value in every thread:
    // no statement of the loop's body stores to memory it reads (see passes_interleave), and all
    // threads take the pass. The load then runs once, before the thread loop, and each thread takes
    // its value; with no test of bounds left inside, clang may vectorise the thread loop. A
    // statement qualifies when it stands in the loop's body itself (no block around it), is
    // `T x = e;` or `x = e;`, and e reads only numbers, the group's values that no statement of
    // the threads left in the region sets, parameters of the group, variables declared by such
    // statements before it and never set again, elements of threadgroup arrays and of buffers (when
    // the region stores to no buffer, as two may be the same memory, and through no pointer or
    // reference), and calls of value functions.
    // Declarations that compute an index of the group that way are computed before the thread loop
    // too (and again inside, where clang shares the work).
    size_t hoisted_count = 0;
    // The openings of their blocks that never run, made after the plan's other edits: where a
    // thread loop opens at the statement, the statement's own text comes after the opening.
    std::vector<std::pair<size_t, std::string>> hoisted_edits;
    std::set<std::string_view> private_arrays;
    for (const auto& a : arrays) private_arrays.insert(t_[a.second.name].text);
    std::map<const lanes_variable*, size_t> thread_of;  // each variable's entry in threads
    for (size_t n = 0; n < threads.size(); ++n) thread_of.emplace(threads[n].v, n);
    // Whether the occurrence of a name at token j may set it or what it points at: an assignment
    // to it or to an element (through casts of it too), an increment, its address taken, or the
    // name handed to a call.
    auto may_set = [&](size_t j) {
      if (is(j - 1, ".") || is(j - 1, "->")) return false;
      if (written_at(j) || call_argument(j, open)) return true;
      size_t k = j + 1, start = j;
      while (is(k, ")") && match_[k] >= 0 && static_cast<size_t>(match_[k]) < j) {
        start = std::min(start, static_cast<size_t>(match_[k]));
        ++k;
      }
      if (!is(k, "[") || match_[k] <= 0) return false;
      const size_t c = static_cast<size_t>(match_[k]);
      return (c + 1 < t_.size() && t_[c + 1].kind == tk::punct && assignment_operator(t_[c + 1].text)) ||
             (start > 0 && (is(start - 1, "++") || is(start - 1, "--")));
    };
    auto hoist_group_loads = [&](size_t r, const std::vector<size_t>& in) {
      // What the region's statements set: the names set by those that stay in the thread loop, the
      // last place of a statement of the group moved before it that sets a name, and whether one
      // stores to a buffer (another buffer may be the same memory) or through anything but a
      // buffer, a threadgroup array, a private array or a variable of one value (a pointer or a
      // reference may reach any memory).
      std::set<std::string_view> staying;
      std::map<std::string_view, size_t> moved_last;
      bool buffer_stored = false, elsewhere_stored = false;
      for (size_t o = 0; o < in.size(); ++o) {
        const lanes_item& it = items[in[o]];
        const bool was_moved = moved.count(in[o]) != 0;
        if (was_moved && it.place == 'k') continue;
        for (size_t j = it.first; j < it.last; ++j) {
          if (t_[j].kind != tk::ident || !may_set(j)) continue;
          const auto w = t_[j].text;
          if (buffer_params.count(w)) {
            buffer_stored = true;
          } else if (!shared_memory.count(w) && !private_arrays.count(w)) {
            const auto named = variable_named.find(w);
            size_t k = j + 1;  // past the members
            while (is(k, ".") && k + 1 < t_.size() && t_[k + 1].kind == tk::ident) k += 2;
            elsewhere_stored = elsewhere_stored || named == variable_named.end() || is(k, "[") ||
                               variables[named->second].type.find_first_of("*&") != std::string::npos ||
                               variables[named->second].type.find("auto") != std::string::npos;
          }
          if (was_moved)
            moved_last[t_[j].text] = o;
          else
            staying.insert(t_[j].text);
        }
      }
      auto set_in_region = [&](std::string_view x, size_t q) {
        const auto last = moved_last.find(x);
        return staying.count(x) || (last != moved_last.end() && last->second >= q);
      };
      auto set_after_declaration = [&](const lanes_variable& v) {
        return each_occurrence(open + 1, close, t_[v.name].text, [&](size_t j) { return j != v.name && may_set(j); });
      };
      std::set<std::string_view> hoisted;  // variables of the threads declared before the loop
      for (size_t q = 0; q < in.size(); ++q) {
        const lanes_item& st = items[in[q]];
        if (st.kind != 's' || st.place != 't' || st.depth != 0 || moved.count(in[q]) || !is(st.last - 1, ";")) continue;
        const auto declared = declared_by.find(st.first);
        const lanes_variable* v = declared != declared_by.end() ? declared->second : nullptr;
        size_t name = st.first;
        if (v != nullptr) {
          if (v->end != st.last || !v->init) continue;
          name = v->name;
        } else {
          const auto named = variable_named.find(t_[name].text);
          if (t_[name].kind != tk::ident || named == variable_named.end()) continue;
          v = &variables[named->second];
        }
        const auto id = t_[name].text;
        if (!is(name + 1, "=") || name + 2 >= st.last - 1 || uniform.count(id) || recomputed.count(id)) continue;
        const auto tv = thread_of.find(v);
        if (tv == thread_of.end() || threads[tv->second].by_reference ||
            (declared != declared_by.end() && threads[tv->second].kept))
          continue;
        bool loads = false, same = true;
        for (size_t j = name + 2; j + 1 < st.last && same; ++j) {
          const token& x = t_[j];
          if (x.kind == tk::number) continue;
          if (x.kind == tk::literal) {
            same = false;
          } else if (x.kind == tk::punct) {
            same = !assignment_operator(x.text) && x.text != "->" && x.text != "{" && x.text != "}" && x.text != "::";
            if (same && x.text == "." && j + 1 < st.last && t_[j + 1].kind == tk::ident) {
              ++j;
              same = !is(j + 1, "(");  // a member function
            }
          } else if (scalar_type_names().count(x.text) || is_vector_type_name(x.text) || is_builtin_word(x.text) ||
                     cv_word(x.text) || address_space_word(x.text) || x.text == "true" || x.text == "false") {
          } else if (is(j + 1, "(")) {
            same = value_function(x.text);
          } else if (shared_memory.count(x.text)) {
            same = !elsewhere_stored && !(buffer_stored && buffer_params.count(x.text));
            loads = true;
          } else if (!hoisted.count(x.text) && !uniform_params.count(x.text)) {
            same = uniform.count(x.text) && !set_in_region(x.text, q);
          }
        }
        if (!same) continue;
        const std::string value = "__sm_h" + std::to_string(hoisted_count++);
        before_loop[r] += "const " + v->type + " " + value + " = " + piece(t_[name + 2].begin, t_[st.last - 1].begin) + "; ";
        if (declared != declared_by.end() && !set_after_declaration(*v)) {
          before_loop[r] += "const " + v->type + "& " + std::string(id) + " = " + value + "; ";
          hoisted.insert(id);
        }
        if (!loads) continue;
        // The block that never runs closes before what the plan puts after the statement (the end
        // of the thread loop may stand right after its ';'), and opens after what it puts before.
        add_edit(t_[st.last - 1].end, 0, " }");
        hoisted_edits.push_back({t_[st.first].begin, (declared != declared_by.end() ? v->type + " " : std::string()) +
                                                         std::string(id) + " = " + value + "; if (false) { "});
      }
    };
    // Tiles of the thread loop (see lane_parts_), for kernels whose thread loops all take the plain
    // form (no returns, rounds or work-group functions). A thread's position in the group and grid
    // follows from its index there.
    std::string tile_id;
    for (const auto& p : params) {
      const auto [a, last] = attribute_of(p);
      if (a == "thread_index_in_threadgroup" && last > p.first + 1) tile_id = std::string(t_[last - 1].text);
    }
    std::map<size_t, const char*> parts;
    const bool plain_loops = returns.empty() &&
                             std::none_of(items.begin(), items.end(), [](const lanes_item& x) { return x.kind == 'm' || x.kind == 'w'; });
    const unsigned long tile = plain_loops ? thread_tile(open, close, tile_id, parts) : 0;
    const std::string tile_text = std::to_string(tile) + "u";
    // Each region of a tiled kernel whose threads reach buffers and threadgroup arrays only as
    // elements at indices computed from values (see region_probe) runs in two forms: a probe loop
    // first tests every index of every thread against its object; when all lie inside, the threads
    // run with those names bounded by nothing (the tests fold away and clang may make the loop a
    // vector loop), else with the tests as always, so that a fault is met and reported where it
    // stands. The probe text of each region, and the names it views so.
    std::vector<std::string> probes(regions.size());
    std::vector<bool> scattered(regions.size(), false);  // see region_probe
    struct load_edit {
      size_t pos, erase;
      std::string text;
    };
    std::vector<load_edit> region_loads;  // made with the plan's last edits
    std::vector<std::vector<std::string>> views(regions.size());
    std::map<size_t, size_t> statements;  // a declaration's first token -> its statement's last, or 0
    if (tile != 0)
      for (const auto& x : items)
        if (x.kind == 's') statements.emplace(x.first, x.depth == 0 && x.place == 't' ? x.last : 0);
    auto region_probe = [&](size_t r) {
      if (regions[r].kind != 't' || !pointers_of(r).empty()) return;
      const size_t first = regions[r].first, last = regions[r].last;
      std::vector<std::pair<size_t, size_t>> bases, indices;
      if (!region_accesses(first, last, shared_memory, bases, indices)) return;
      bool ok = true;
      std::set<size_t> needed;  // the region's declarations (variables) the indices read
      std::vector<size_t> work;
      auto need = [&](size_t a, size_t b) {
        for (size_t k = a; k < b && ok; ++k) {
          const auto w = t_[k].text;
          if (t_[k].kind != tk::ident || (k > 0 && (is(k - 1, ".") || is(k - 1, "->")))) continue;
          if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || cv_word(w) || w == "true" ||
              w == "false")
            continue;
          if (is(k + 1, "(")) {
            ok = value_function(w);
            continue;
          }
          if (w == tile_id) continue;
          const auto named = variable_named.find(w);
          const bool here = named != variable_named.end() && variable_region[named->second] == r;
          each_occurrence(first, last, w, [&](size_t j) {
            if (!is(j - 1, ".") && may_set(j) && !(here && j == variables[named->second].name)) ok = false;
            return !ok;
          });
          if (named == variable_named.end()) {
            ok = ok && (uniform.count(w) || uniform_params.count(w) || value_params.count(w));
          } else if (here && needed.insert(named->second).second) {
            work.push_back(named->second);
          }
        }
      };
      for (const auto& [a, b] : indices) need(a, b);
      while (ok && !work.empty()) {
        const lanes_variable& v = variables[work.back()];
        work.pop_back();
        const auto st = statements.find(v.type_first);
        const auto tv = thread_of.find(&v);
        if (st == statements.end() || st->second != v.end || !v.init || v.name + 2 >= v.end || !is(v.name + 1, "=") ||
            (tv == thread_of.end() ? !recomputed.count(t_[v.name].text) : threads[tv->second].by_reference)) {
          ok = false;
          break;
        }
        for (size_t k = v.name + 2; k + 1 < v.end && ok; ++k) {
          if (t_[k].kind != tk::punct) continue;
          const auto x = t_[k].text;
          if (assignment_operator(x) || x == "[" || x == "{" || x == "}" || x == "->" || x == "::" || x == "?" || x == ",") {
            ok = false;
          } else if (x == "/" || x == "%") {
            // Only a division by a positive number (or a thread's part of its tile): the probe must
            // not divide by zero where the threads' own statements would report it.
            const auto d = std::find_if(divisions_.begin(), divisions_.end(), [&](const statement& s) { return s.op == k; });
            ok = d != divisions_.end() && (parts.count(d->first) || integer_divisor(d->op + 1, d->semicolon) != 0);
          }
        }
        need(v.name + 2, v.end - 1);
      }
      if (!ok) return;
      std::string body;
      for (const size_t n : needed)
        body += piece(t_[variables[n].type_first].begin, t_[variables[n].end - 1].end, false, true) + " ";
      std::set<std::string> names;
      for (size_t x = 0; x < bases.size(); ++x) {
        const auto [a, b] = bases[x];
        const std::string base = b == a + 1 ? std::string(t_[a].text) : piece(t_[a].begin, t_[b - 1].end, true);
        body += "__sm_in &= ::metal::__sm::element_inside(" + base + ", " +
                piece(t_[indices[x].first].begin, t_[indices[x].second - 1].end) + "); ";
        for (size_t k = a; k < b; ++k)
          if (t_[k].kind == tk::ident && shared_memory.count(t_[k].text)) names.emplace(t_[k].text);
      }
      probes[r] = body;
      views[r].assign(names.begin(), names.end());
      // A store at an index read from a thread's storage (kept from a region before) reaches its
      // elements in no order clang can follow: made a vector loop, it becomes a scatter, slower
      // than one thread after another. Clang then decides on the loop alone.
      // Each declaration of the region is looked at once, however many indices and values read it.
      std::set<size_t> looked;
      auto reads_kept = [&](size_t a, size_t b) {
        std::vector<std::pair<size_t, size_t>> spans{{a, b}};
        while (!spans.empty()) {
          const auto [f, l] = spans.back();
          spans.pop_back();
          for (size_t k = f; k < l; ++k) {
            if (t_[k].kind != tk::ident || (k > 0 && (is(k - 1, ".") || is(k - 1, "->")))) continue;
            const auto named = variable_named.find(t_[k].text);
            if (named == variable_named.end()) continue;
            const lanes_variable& v = variables[named->second];
            if (variable_region[named->second] != r) {
              const auto tv = thread_of.find(&v);
              if (tv != thread_of.end() && threads[tv->second].kept) return true;
            } else if (looked.insert(named->second).second) {
              spans.emplace_back(v.name + 2, v.end - 1);
            }
          }
        }
        return false;
      };
      for (size_t x = 0; x < bases.size() && !scattered[r]; ++x) {
        const size_t cl = indices[x].second;
        if (t_[cl + 1].kind == tk::punct && assignment_operator(t_[cl + 1].text))
          scattered[r] = reads_kept(indices[x].first, cl);
      }
      // Loads take the form's own access (a vector element a lane at a time when unbounded, as the
      // loop must hold no vector values for clang to make it a vector loop across the threads).
      for (size_t x = 0; x < bases.size(); ++x) {
        const size_t a = bases[x].first, subscript = indices[x].first - 1, cl = indices[x].second;
        if (is(a - 1, "++") || is(a - 1, "--") || (t_[cl + 1].kind == tk::punct && assignment_operator(t_[cl + 1].text)) ||
            is(cl + 1, ".") || is(cl + 1, "->"))
          continue;
        region_loads.push_back({t_[a].begin, 0, "::metal::__sm::region_load(__sm_fast, "});
        region_loads.push_back({t_[subscript].begin, 1, ", "});
        region_loads.push_back({t_[cl].begin, 1, ")"});
      }
    };
    if (tile != 0)
      for (size_t r = 0; r < regions.size(); ++r) region_probe(r);

    // A region in a loop taken out of the thread loop, or one that runs in two forms, moves the
    // statements of the group it may before and after its thread loop.
    for (size_t r = 0; r < regions.size(); ++r) {
      const bool taken_out = std::any_of(interchanged.begin(), interchanged.end(), [&](const lanes_item* x) {
        return x->body_open < regions[r].first && regions[r].last <= x->body_close;
      });
      if (regions[r].kind != 't' || (!taken_out && probes[r].empty())) continue;
      std::vector<size_t> in;  // the region's statements
      for (size_t n = 0; n < items.size(); ++n)
        if (items[n].kind == 's' && items[n].first >= regions[r].first && items[n].first < regions[r].last) in.push_back(n);
      // `T x = e;`, `x = e;` or `x OP= e;`: the text that sets x, empty if none.
      auto setting = [&](const lanes_item& st) -> std::string {
        const auto declared = declares.find(st.first);
        const size_t name = declared != declares.end() ? declared->second->name : st.first;
        if (t_[name].kind != tk::ident || !uniform.count(t_[name].text) || !is(st.last - 1, ";") || name + 2 >= st.last ||
            !assignment_operator(t_[name + 1].text) || is(name + 1, "++") || is(name + 1, "--"))
          return {};
        return std::string(t_[name].text) + " " + std::string(t_[name + 1].text) + " " +
               piece(t_[name + 2].begin, t_[st.last - 1].begin) + "; ";
      };
      // The names of the threads' statements a statement moves past, each with its tokens.
      std::unordered_map<std::string_view, std::vector<size_t>> past;
      auto move_past = [&](const lanes_item& o) {
        if (!group_target(o).empty()) return;
        for (size_t j = o.first; j < o.last; ++j)
          if (t_[j].kind == tk::ident && !is(j - 1, ".") && !is(j - 1, "->")) past[t_[j].text].push_back(j);
      };
      // Whether statement st may move past them: none sets a name st reads or hands it to a call.
      auto passes = [&](const lanes_item& st) {
        for (size_t k = st.first; k < st.last; ++k) {
          const auto w = t_[k].text;
          if (t_[k].kind != tk::ident || is(k - 1, ".") || scalar_type_names().count(w) || is_vector_type_name(w) ||
              is_builtin_word(w) || cv_word(w))
            continue;
          const auto found = past.find(w);
          if (found != past.end())
            for (const size_t j : found->second)
              if (written_at(j) || call_argument(j, open)) return false;
        }
        return true;
      };
      for (size_t q = 0; q < in.size(); move_past(items[in[q++]])) {
        const lanes_item& st = items[in[q]];
        if (st.place != 'h') continue;
        const std::string text = setting(st);
        if (text.empty() || !passes(st)) break;
        before_loop[r] += text;
        moved.insert(in[q]);
      }
      past.clear();
      for (size_t q = in.size(); q-- > 0; move_past(items[in[q]])) {
        const lanes_item& st = items[in[q]];
        if (st.place != 'k') continue;
        const std::string text = setting(st);
        if (text.empty() || !passes(st)) break;
        after_loop[r] = text + after_loop[r];
        moved.insert(in[q]);
      }
      if (taken_out) hoist_group_loads(r, in);
      parallel[r] = (taken_out || !scattered[r]) && std::all_of(in.begin(), in.end(), [&](size_t n) {
        return moved.count(n) || (items[n].place != 'h' && items[n].place != 'k');
      });
    }

    auto id_of = [&](const thread_variable& tv) { return std::string(t_[tv.v->name].text); };
    // With returns, a thread that returned (its __sm_act byte set) skips every later loop over the
    // threads, and a return jumps to the end of its own: `{ __sm_act[__sm_i] = 1; goto __sm_rN; }`
    // with the region's code in a block of its own, so that the jump passes no declaration.
    const std::string skip_returned = returns.empty() ? "" : "if (__sm_act[__sm_i]) continue; ";
    // The thread's kept value x (each kept variable lies in an array of its own, so a loop taken
    // out of the thread loop that carries it reads consecutive elements).
    auto slot = [](std::string_view id) { return lane_slot("__sm_i", id); };
    // The kept variables, kept arrays and stored pointers (their indices) that region r's thread
    // loop may bind or store back: those of its own and those it names, directly or through the
    // pointers it declares again. Found from where their names stand, as asking each region for
    // each of them grows with the product of barriers and variables.
    struct region_names {
      std::vector<size_t> threads, arrays, stored;
      bool made = false;
    };
    std::vector<region_names> named(regions.size());
    std::unordered_map<std::string_view, size_t> thread_named, array_named;
    if (regions_in_order) {
      auto note = [&](std::vector<size_t> region_names::*list, size_t r, size_t n) {
        if (r >= regions.size()) return;
        std::vector<size_t>& at = named[r].*list;
        if (at.empty() || at.back() != n) at.push_back(n);
      };
      auto note_uses = [&](std::vector<size_t> region_names::*list, std::string_view id, size_t n) {
        each_occurrence(open + 1, close, id, [&](size_t k) {
          note(list, region_of(k), n);
          return false;
        });
      };
      for (size_t n = 0; n < threads.size(); ++n) {
        const thread_variable& tv = threads[n];
        for (const size_t r : tv.own) note(&region_names::threads, r, n);
        if (!tv.kept) continue;
        note(&region_names::threads, tv.region, n);
        note_uses(&region_names::threads, t_[tv.v->name].text, n);
        thread_named.emplace(t_[tv.v->name].text, n);
      }
      for (size_t n = 0; n < kept_arrays.size(); ++n) {
        note_uses(&region_names::arrays, t_[kept_arrays[n].name].text, n);
        array_named.emplace(t_[kept_arrays[n].name].text, n);
      }
      for (size_t n = 0; n < stored_pointers.size(); ++n) note_uses(&region_names::stored, t_[stored_pointers[n].name].text, n);
    }
    auto named_in = [&](size_t r) -> const region_names& {
      region_names& at = named[r];
      if (at.made) return at;
      at.made = true;
      if (!regions_in_order) {
        at.threads.resize(threads.size());
        at.arrays.resize(kept_arrays.size());
        at.stored.resize(stored_pointers.size());
        for (auto* list : {&at.threads, &at.arrays, &at.stored})
          for (size_t n = 0; n < list->size(); ++n) (*list)[n] = n;
        return at;
      }
      if (kept_pointers.empty()) return at;
      for (const kept_pointer* p : pointers_of(r))
        for (size_t k = p->name + 2; k < p->end; ++k) {
          if (t_[k].kind != tk::ident) continue;
          if (const auto tv = thread_named.find(t_[k].text); tv != thread_named.end()) at.threads.push_back(tv->second);
          if (const auto a = array_named.find(t_[k].text); a != array_named.end()) at.arrays.push_back(a->second);
        }
      for (auto* list : {&at.threads, &at.arrays}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
      return at;
    };
    // The thread loop that opens region r, with the variables it shares with other regions.
    auto loop_open_shared = [&](size_t r, bool probe = false) {
      std::string o = probe ? std::string() : before_loop[r];
      if (tile != 0)
        o += " for (uint32_t __sm_q = 0; __sm_q < (__sm_n + " + tile_text + " - 1u) / " + tile_text +
             "; ++__sm_q) { const uint32_t __sm_re = __sm_n - __sm_q * " + tile_text + " < " + tile_text + " ? __sm_n - __sm_q * " +
             tile_text + " : " + tile_text + "; " + (parallel[r] && !probe ? "_Pragma(\"clang loop vectorize(assume_safety)\") " : "") +
             "for (uint32_t __sm_r = 0; __sm_r < __sm_re; ++__sm_r) { const uint32_t __sm_i = __sm_q * " + tile_text +
             " + __sm_r; (void)__sm_i; " +
             (position_in_group || position_in_grid
                  ? "const uint32_t __sm_x = __sm_i % __sm_w, __sm_y = __sm_i / __sm_w % __sm_h, __sm_z = __sm_i / __sm_w / __sm_h; "
                  : "") +
             positions;
      else
        o += " for (uint32_t __sm_z = 0; __sm_z < __sm_d; ++__sm_z) for (uint32_t __sm_y = 0; __sm_y < __sm_h; ++__sm_y) " +
             std::string(parallel[r] ? "{ _Pragma(\"clang loop vectorize(assume_safety)\") " : "") +
             "for (uint32_t __sm_x = 0; __sm_x < __sm_w; ++__sm_x) { const uint32_t __sm_i = (__sm_z * __sm_h + __sm_y) * "
             "__sm_w + __sm_x; (void)__sm_i; " + skip_returned + positions;
      const region_names& names_here = named_in(r);
      for (const size_t n : names_here.threads) {
        const thread_variable& tv = threads[n];
        const std::string id = id_of(tv);
        if (std::find(tv.own.begin(), tv.own.end(), r) != tv.own.end()) {
          o += tv.v->type + " " + id + "; ";
        } else if (tv.kept && tv.region == r && !tv.by_reference) {
          o += tv.v->type + " " + id + "; ";
        } else if (tv.kept && tv.region < r && (mentions(regions[r].first, regions[r].last, id) || pointers_read(r, id))) {
          o += tv.v->type + (tv.by_reference ? "& " : " ") + id + " = " + slot(id) + "; ";
        }
      }
      const std::vector<const kept_pointer*> pointers = pointers_of(r);
      for (const size_t n : names_here.arrays)
        if (const auto& a = kept_arrays[n]; region_of(a.first) < r &&
            (mentions(regions[r].first, regions[r].last, t_[a.name].text) ||
             std::any_of(pointers.begin(), pointers.end(),
                         [&](const kept_pointer* p) { return mentions(p->name + 2, p->end, t_[a.name].text); })))
          o += "auto& " + std::string(t_[a.name].text) + " = " + slot(t_[a.name].text) + "; ";
      for (const size_t n : names_here.stored)
        if (const auto& sp = stored_pointers[n]; region_of(sp.name) < r && mentions(regions[r].first, regions[r].last, t_[sp.name].text))
          o += "auto& " + std::string(t_[sp.name].text) + " = " + slot(t_[sp.name].text) + "; ";
      // Recomputed variables of earlier regions that this one reads, with those they are computed
      // from, in the order of their declarations.
      if (recomputed.empty()) return o;
      std::set<std::string_view> wanted;
      for (size_t k = regions[r].first; k < regions[r].last; ++k)
        if (t_[k].kind == tk::ident && !is(k - 1, ".") && !is(k - 1, "->") && recomputed.count(t_[k].text))
          wanted.insert(t_[k].text);
      for (const kept_pointer* p : pointers)
        for (size_t k = p->name + 2; k + 1 < p->end; ++k)
          if (t_[k].kind == tk::ident && recomputed.count(t_[k].text)) wanted.insert(t_[k].text);
      // Each wanted variable's value adds the names it reads, from the last declaration back; a
      // name only an earlier declaration's value adds is wanted, not followed further.
      std::priority_queue<size_t> follow;
      for (const auto w : wanted)
        if (const auto v = variable_named.find(w); v != variable_named.end()) follow.push(v->second);
      while (!follow.empty()) {
        const size_t n = follow.top();
        follow.pop();
        while (!follow.empty() && follow.top() == n) follow.pop();
        const lanes_variable& v = variables[n];
        for (size_t k = v.name + 2; k + 1 < v.end; ++k)
          if (t_[k].kind == tk::ident && recomputed.count(t_[k].text) && wanted.insert(t_[k].text).second)
            if (const auto m = variable_named.find(t_[k].text); m != variable_named.end() && m->second < n) follow.push(m->second);
      }
      std::vector<size_t> declared;
      for (const auto w : wanted)
        if (const auto v = variable_named.find(w); v != variable_named.end()) declared.push_back(v->second);
      std::sort(declared.begin(), declared.end());
      for (const size_t n : declared)
        if (variable_region[n] != r)
          o += "const " + variables[n].type + " " + std::string(t_[variables[n].name].text) + " = " +
               piece(t_[variables[n].name + 2].begin, t_[variables[n].end - 1].begin) + "; ";
      return o;
    };
    auto loop_open = [&](size_t r) {
      std::string o;
      if (!probes[r].empty()) {
        // The probe, then the region's threads as a function of the form they run in.
        o = before_loop[r] + " { const bool __sm_ok = [&]() __attribute__((no_sanitize(\"signed-integer-overflow\"))) { bool __sm_in = true;" +
            loop_open_shared(r, true) + " " + probes[r] + "}} return __sm_in; }();";
        for (const auto& v : views[r]) o += " auto& __sm_o_" + v + " = " + v + ";";
        o += " auto __sm_run = [&](auto __sm_fast) __attribute__((always_inline)) {";
        for (const auto& v : views[r]) o += " const auto " + v + " = ::metal::__sm::region_view(__sm_fast, __sm_o_" + v + "); (void)" + v + ";";
        std::string loops = loop_open_shared(r);
        o += loops.substr(before_loop[r].size());
      } else {
        o = loop_open_shared(r);
      }
      for (const kept_pointer* p : pointers_of(r)) o += " " + piece(t_[p->first].begin, t_[p->end - 1].end, false, true);
      return o + (returns.empty() ? "" : " {");
    };
    // The end of region r's thread loop: the variables it set go back to their storage.
    auto loop_close = [&](size_t depth, size_t r) {
      std::string c;
      for (size_t d = 0; d < depth; ++d) c += "}";
      if (!returns.empty()) c += "} __sm_r" + std::to_string(r) + ": ;";
      for (const size_t n : named_in(r).threads) {
        const thread_variable& tv = threads[n];
        if (!tv.kept || tv.by_reference || tv.region > r) continue;
        const std::string id = id_of(tv);
        const bool set = tv.region == r || each_occurrence(regions[r].first, regions[r].last, id, [&](size_t k) {
                           return !(k > 0 && is(k - 1, ".")) && (written_at(k) || set_by_reference(k, open));
                         });
        if (set) c += " " + slot(id) + " = " + id + ";";
      }
      c += tile != 0 || parallel[r] ? "}}" : "}";
      if (!probes[r].empty())
        c += " }; if (__sm_ok) __sm_run(::metal::__sm::unbounded_tag{}); else __sm_run(::metal::__sm::bounded_tag{}); }";
      return c + after_loop[r];
    };
    auto blocks = [](size_t depth) { return std::string(depth, '{'); };

    // Group storage first, then the group's values and the threads' storage, then the first region.
    std::string prologue =
        " const uint32_t __sm_w = __sm_group->threads_per_threadgroup[0], __sm_h = __sm_group->threads_per_threadgroup[1], "
        "__sm_d = __sm_group->threads_per_threadgroup[2], __sm_n = __sm_w * __sm_h * __sm_d; "
        "const uint32_t* const __sm_g = __sm_group->threadgroup_position_in_grid; (void)__sm_g; (void)__sm_n;" +
        constants;
    // Statements moved out of a region of two forms load as the bounded one.
    if (!region_loads.empty()) prologue += " const ::metal::__sm::bounded_tag __sm_fast{}; (void)__sm_fast;";
    for (size_t g = first_group_declaration; g < group_declarations_.size(); ++g) {
      edit& d = edits_[group_declarations_[g].edit];
      prologue += " " + d.insert;
      d.insert.clear();
    }
    for (const auto& v : variables)
      if (uniform.count(t_[v.name].text)) prologue += " " + v.type + " " + std::string(t_[v.name].text) + ";";
    bool rounds = false, any_kept = false;
    for (const auto& it : items) rounds = rounds || it.kind == 'm';
    std::string fields;
    for (const auto& tv : threads)
      if (tv.kept) {
        fields += tv.v->type + " " + id_of(tv) + "; ";
        any_kept = true;
      }
    for (const auto& a : kept_arrays) {
      // The type the bounded rewriting gives the declaration (private_array_declaration).
      const std::string type = text_between(a.first, a.name), dims = text_between(a.name + 1, a.dims_end);
      const std::string id(t_[a.name].text);
      fields += bounded_ ? "::metal::__sm::private_array<" + type + dims + "> " + id + "; " : type + " " + id + dims + "; ";
      any_kept = true;
      // The declaration binds the thread's storage; the bounded rewriting's edit of the same tokens
      // comes later and gives way (it still names the array's object after the statement).
      add_edit(t_[a.first].begin, t_[a.dims_end - 1].end - t_[a.first].begin, "auto& " + id + " = " + slot(id));
    }
    for (const auto& sp : stored_pointers) {
      // The type as the bounded rewriting gives it; the declaration binds the thread's storage and
      // sets it, its own edit wins over that of the type's tokens (see above).
      const std::string id(t_[sp.name].text);
      fields += piece(t_[sp.first].begin, t_[sp.name - 1].end, false, true) + " " + id + "; ";
      any_kept = true;
      add_edit(t_[sp.first].begin, t_[sp.name].end - t_[sp.first].begin,
               "auto& " + id + " = " + slot(id) + (is(sp.name + 1, "=") ? "; " + id : std::string()));
    }
    if (any_kept || rounds || !returns.empty()) {
      // The threads' values lie a variable at a time (each variable an array over the group's
      // threads, 64-byte aligned), so that a loop over the threads reads and writes them
      // contiguously and vectorises; __sm_lv.x[i] is thread i's x (lane_slot).
      std::vector<std::string> names;
      for (const auto& tv : threads)
        if (tv.kept) names.push_back(id_of(tv));
      for (const auto& a : kept_arrays) names.emplace_back(t_[a.name].text);
      for (const auto& sp : stored_pointers) names.emplace_back(t_[sp.name].text);
      if (names.empty()) names.emplace_back("__sm_none");
      std::string rows, places;
      for (const auto& id : names) {
        const std::string type = "decltype(__sm_lanes::" + id + ")";
        rows += type + "* " + id + "; ";
        places += std::string(places.empty() ? "" : ", ") + "(" + type + "*)(__sm_lb + __builtin_offsetof(__sm_lanes, " + id +
                  ") * __sm_ns)";
      }
      prologue += " struct __sm_lanes { " + (fields.empty() ? std::string("char __sm_none; ") : fields) +
                  "}; const uint32_t __sm_ns = (__sm_n + 63u) & ~63u; unsigned char* const __sm_lb = (unsigned "
                  "char*)__softmetal_services->lane_storage(sizeof(__sm_lanes) * __sm_ns + __sm_n); struct __sm_lane_rows { " +
                  rows + "}; const __sm_lane_rows __sm_lv = {" + places +
                  "}; unsigned char* const __sm_act = __sm_lb + sizeof(__sm_lanes) * __sm_ns; (void)__sm_act;";
    }
    if (!returns.empty()) prologue += " for (uint32_t __sm_k = 0; __sm_k < __sm_n; ++__sm_k) __sm_act[__sm_k] = 0;";
    add_edit(t_[open].end, 0, prologue + loop_open(0));
    for (const size_t k : returns) {
      const size_t r = region_of(k);
      add_edit(t_[k].begin, t_[k + 1].end - t_[k].begin, "{ __sm_act[__sm_i] = 1; goto __sm_r" + std::to_string(r) + "; }");
    }

    // Declarations of the group's values and of kept variables become assignments.
    for (const auto& v : variables) {
      const std::string id(t_[v.name].text);
      const auto found = thread_of.find(&v);
      const auto tv = found == thread_of.end() ? threads.end() : threads.begin() + static_cast<long>(found->second);
      if (uniform.count(id) || (tv != threads.end() && tv->kept && !tv->by_reference)) {
        if (v.init)
          add_edit(t_[v.type_first].begin, t_[v.name - 1].end - t_[v.type_first].begin, "");
        else
          add_edit(t_[v.type_first].begin, t_[v.end - 1].end - t_[v.type_first].begin, ";");
      } else if (tv != threads.end() && tv->by_reference) {
        // `T x = e;` -> `T& x = <storage>; x = e;`
        add_edit(t_[v.type_first].begin, t_[v.name - 1].end - t_[v.type_first].begin, v.type + "&");
        add_edit(t_[v.name].end, 0, " = " + slot(id) + "; " + (v.init ? id : std::string()));
      }
    }

    std::set<size_t> checked_loops;  // the first tokens of loops whose condition the threads evaluate
    for (const auto& x : items)
      if (x.kind == 'L' && x.checked) checked_loops.insert(x.first);
    size_t cur = 0;
    for (const auto& it : items) {
      if (it.kind == 's') {
        if (it.place == 'h' || it.place == 'k') {
          const bool gone = moved.count(static_cast<size_t>(&it - items.data())) != 0;
          add_edit(t_[it.first].begin, 0,
                   gone ? "if (false) { " : it.place == 'h' ? "if (__sm_i == 0u) { " : "if (__sm_i + 1u == __sm_n) { ");
          add_edit(t_[it.last - 1].end, 0, " }");
        } else if (it.place == 'x') {
          add_edit(t_[it.first].begin, 0, loop_close(it.depth, cur) + " ");
          ++cur;
          add_edit(t_[it.last - 1].end, 0, loop_open(cur) + blocks(it.depth));
        }
        continue;
      }
      if (it.kind == 'b' && it.moved_to) {
        add_edit(t_[it.first].begin, t_[it.last - 1].end - t_[it.first].begin, "");
        add_edit(t_[it.moved_to - 1].end, 0,
                 loop_close(it.depth, cur) + " ::metal::__sm::lanes_barrier(" +
                     text_between(it.first + 2, closing(it.first + 1)) + ");");
        ++cur;
        add_edit(t_[it.moved_to - 1].end, 0, loop_open(cur) + blocks(it.depth));
        continue;
      }
      if (it.kind == 'b') {
        add_edit(t_[it.first].begin, t_[it.first].end - t_[it.first].begin, loop_close(it.depth, cur) + " ::metal::__sm::lanes_barrier");
        ++cur;
        add_edit(t_[it.last - 1].end, 0, loop_open(cur) + blocks(it.depth));
        continue;
      }
      if (it.kind == 'w') {
        // Each thread puts its value in a loop of its own that ends with the last thread combining
        // them; the group meets, and the statement takes the result in the next region's loop.
        const std::string function = work_group_function(t_[it.body_open].text);
        const std::string store = "__sm_wg" + std::to_string(work_group_stores_++);
        const std::string value = piece(t_[it.body_open + 2].begin, t_[it.body_close - 1].end);
        std::string put = loop_close(it.depth, cur) + " void* const " + store + " = ::metal::__sm::wg_lanes_store(__sm_n); void (*" +
                          store + "c)(void*, uint) = nullptr;";
        ++cur;
        put += loop_open(cur) + " ::metal::__sm::wg_lanes_put<" + function + ">(" + store + ", " + store +
               "c, __sm_i, __sm_n, (" + value + ")); } if (" + store + "c) " + store + "c(" + store + ", __sm_n); ::metal::__sm::lanes_barrier(::metal::mem_flags::mem_threadgroup);" +
               loop_open(cur) + blocks(it.depth) + " ";
        add_edit(t_[it.first].begin, 0, put);
        add_edit(t_[it.body_open].begin, t_[it.body_close].end - t_[it.body_open].begin,
                 "::metal::__sm::wg_lanes_get<" + function + ", decltype(::metal::__sm::wg_lanes_type(" + value + "))>(" +
                     store + ", __sm_i)");
        continue;
      }
      if ((it.kind == 'L' && it.checked) || it.kind == 'I') {
        // Every thread evaluates the condition in a loop of its own; the group goes on as they
        // agree: `for (;;) { <threads> if (!c) break; {body} }`, or `if (c) {...} else {...}`.
        const auto [cond_first, cond_last] = condition_of(it);
        const std::string flag = "__sm_c" + std::to_string(group_conditions_++);
        // With returns, the first thread that has not returned gives the group's value; if every
        // thread has returned, the group leaves the loop or skips the branches.
        const std::string first = returns.empty() ? "__sm_i == 0u" : "!" + flag + "s && (" + flag + "s = true)";
        std::string head = loop_close(it.depth, cur) + (it.kind == 'L' ? " for (;;) {" : "") + " bool " + flag + " = false" +
                           (returns.empty() ? "" : ", " + flag + "s = false") + ";";
        ++cur;
        add_edit(t_[it.first].begin, t_[cond_first - 1].end - t_[it.first].begin,
                 head + loop_open(cur) + " const bool __sm_t = (bool)(");
        std::string check = "); if (" + first + ") " + flag + " = __sm_t; else if (__sm_t != " + flag +
                            ") ::metal::__sm::divergent(\"" + divergent_text(it.first) + "\");" + loop_close(0, cur);
        ++cur;
        check += it.kind == 'L' ? " if (!" + flag + ") break; " : " if (" + flag + ") ";
        add_edit(t_[cond_last].begin, t_[closing(it.first + 1)].end - t_[cond_last].begin, check);
        add_edit(t_[it.body_open].end, 0, loop_open(cur));
        continue;
      }
      if (it.kind == 'L') {
        add_edit(t_[it.first].begin, 0, loop_close(it.depth, cur) + " ");
        ++cur;
        add_edit(t_[it.body_open].end, 0, loop_open(cur));
        continue;
      }
      if (it.kind == 'K') {
        add_edit(t_[it.body_close].begin, 0, loop_close(0, cur) + " ");
        ++cur;
        add_edit(t_[it.else_open].end, 0, loop_open(cur));
        continue;
      }
      if (it.kind == 'E' || it.kind == 'J') {
        // The end of a loop whose condition the threads evaluate closes its `for (;;)` too.
        const bool checked = it.kind == 'E' && checked_loops.count(it.first);
        add_edit(t_[it.body_close].begin, 0, loop_close(0, cur) + " ");
        ++cur;
        add_edit(t_[it.last - 1].end, 0, std::string(checked ? " }" : "") + loop_open(cur) + blocks(it.depth));
        continue;
      }
      // A loop of rounds: every round runs one pass of every thread whose loop goes on.
      const std::string leave = loop_close(it.depth, cur);
      ++cur;
      const size_t c = closing(it.first + 1), body = c + 1, body_end = closing(body);
      const size_t cond_first = is(it.first, "for") ? it.first + 3 : it.first + 2;
      const size_t cond_last = is(it.first, "for") ? c - 1 : c;  // the ';' or the ')'
      std::vector<kept_variable> kept, of_pass;
      for (const auto& tv : threads)
        if (tv.kept && tv.region < cur && mentions(it.first, it.last, t_[tv.v->name].text))
          kept.push_back({std::string(t_[tv.v->name].text), tv.v->type, tv.by_reference});
        else if (std::find(tv.passes.begin(), tv.passes.end(), cur) != tv.passes.end())
          of_pass.push_back({std::string(t_[tv.v->name].text), tv.v->type, false});
      // A variable each pass sets before reading it is declared at the top of the body, in every
      // form that runs the body.
      std::string pass_declarations;
      for (const auto& p : of_pass) pass_declarations += " " + p.type + " " + p.id + ";";
      if (!pass_declarations.empty()) add_edit(t_[body].end, 0, pass_declarations);
      std::set<std::string_view> step_names;  // 32-bit integer values of the group
      for (const auto& p : params) {
        const auto [a, last] = attribute_of(p);
        if (last <= p.first || !uniform_params.count(t_[last - 1].text)) continue;
        const std::string type = text_between(is(p.first, "const") ? p.first + 1 : p.first, last - 1);
        if (type == "uint" || type == "int") step_names.insert(t_[last - 1].text);
      }
      for (const auto& v : variables)
        if (uniform.count(t_[v.name].text) && (v.type == "uint" || v.type == "int")) step_names.insert(t_[v.name].text);
      const whole_grid grid = whole_grid_of(it, items, variables, params, value_params, changed, taken, open, close);
      const std::string together = rounds_together(it.first, kept, of_pass, step_names, params, positions, grid);
      add_edit(t_[it.first].begin, t_[cond_first - 1].end - t_[it.first].begin,
               leave + " for (uint32_t __sm_k = 0; __sm_k < __sm_n; ++__sm_k) __sm_act[__sm_k] = 1; " + together +
                       "for (bool __sm_any = true; __sm_any;) { __sm_any = false;" + loop_open(cur) +
                       blocks(it.depth) + " if (__sm_act[__sm_i]) { if (!(");
      add_edit(t_[cond_last].begin, t_[c].end - t_[cond_last].begin,
               ")) { __sm_act[__sm_i] = 0; } else { bool __sm_brk = false; do");
      rewrite_breaks(body + 1, body_end);
      add_edit(t_[body_end].end, 0,
               " while (0); if (__sm_brk) __sm_act[__sm_i] = 0; else __sm_any = true; } } " + loop_close(it.depth, cur) +
                   " }" + loop_open(cur + 1) + blocks(it.depth));
      ++cur;
    }
    add_edit(t_[close].begin, 0, loop_close(0, cur) + " ");
    for (auto& [at, text] : hoisted_edits) add_edit(at, 0, std::move(text));
    // The group's first thread's positions come as an extra parameter.
    add_edit(t_[pclose].begin, 0, std::string(pclose == popen + 1 ? "" : ", ") + "const struct sm_thread_ids* __sm_group");
    lane_parts_.insert(parts.begin(), parts.end());
    for (auto& e : region_loads) add_edit(e.pos, e.erase, std::move(e.text));
    return true;
  }

  // `break;` of the loop whose body is (first, last) ends the pass of the thread and its loop.
  void rewrite_breaks(size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      if (t_[i].kind != tk::ident) continue;
      const auto x = t_[i].text;
      if (is_loop_word(x) || (x == "switch" && is(i + 1, "("))) {
        i = statement_end(i, last) - 1;
      } else if (x == "break" && is(i + 1, ";")) {
        add_edit(t_[i].begin, t_[i + 1].end - t_[i].begin, "{ __sm_brk = true; break; }");
      }
    }
  }

  // Loops and threadgroup declarations inside a kernel body; true if the body has a loop. A body
  // with loops counts their passes in a variable of its own, so that the executor is called only
  // when a yield point is due.
  bool rewrite_body(size_t open, size_t close) {
    static const std::string yield = " __softmetal_loop_top(__softmetal_due);";
    bool loops = false;
    std::set<size_t> do_ends;
    for (size_t i = open + 1; i < close; ++i) {
      const auto x = t_[i].text;
      if (t_[i].kind == tk::punct && x == "=") {
        find_statement(i + 1, close, "/", "%", divisions_);
        find_statement(i + 1, close, "<<", ">>", shifts_);
      }
      if (t_[i].kind != tk::ident) continue;
      if (x == "do" && is(i + 1, "{")) {
        loops = true;
        do_ends.insert(closing(i + 1));
        add_edit(t_[i + 1].end, 0, yield);
      } else if ((x == "for" || x == "while") && is(i + 1, "(")) {
        if (x == "while" && i > 0 && do_ends.count(i - 1)) continue;  // tail of a do loop
        const size_t c = closing(i + 1);
        if (c >= close) continue;
        loops = true;
        const size_t s = c + 1;
        if (is(s, "{")) {
          add_edit(t_[s].end, 0, yield);
        } else if (is(s, ";")) {
          add_edit(t_[s].begin, 1, "{" + yield + " }");
        } else if (t_[s].kind == tk::ident &&
                   (t_[s].text == "if" || t_[s].text == "for" || t_[s].text == "while" ||
                    t_[s].text == "do" || t_[s].text == "switch")) {
          // A nested statement without braces: its own loops get yield points.
        } else {
          size_t e = s;
          while (e < close && !is(e, ";")) {
            if ((is(e, "(") || is(e, "[") || is(e, "{")) && match_[e] > 0) e = static_cast<size_t>(match_[e]);
            ++e;
          }
          if (e < close) {
            add_edit(t_[s].begin, 0, "{" + yield + " ");
            add_edit(t_[e].end, 0, " }");
          }
        }
      } else if (x == "if" && is(i + 1, "(") && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}"))) {
        // The SIMD group meets again after an if (with its else branches) that may spin.
        const size_t e = statement_end(i, close);
        bool waits = false;
        for (size_t k = i; k < e && !waits; ++k)
          waits = t_[k].kind == tk::ident && is_loop_word(t_[k].text) && loop_waits(k);
        if (waits && e > i && is(e - 1, "}")) add_edit(t_[e - 1].end, 0, " __softmetal_converge();");
      } else if (x == "threadgroup" && i > open && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}"))) {
        threadgroup_declaration(i, close);
      }
    }
    if (loops) add_edit(t_[open].end, 0, " unsigned __softmetal_due = 1;");
    return loops;
  }

  // A statement `dst = a OP b;` with OP one of the two operators (the form of the kernels'
  // division and shift statements).
  void find_statement(size_t first, size_t limit, std::string_view op1, std::string_view op2,
                      std::vector<statement>& into) {
    const size_t a_end = cast_operand_end(first);
    if (a_end == 0 || a_end >= limit || !(is(a_end, op1) || is(a_end, op2))) return;
    const size_t b_end = cast_operand_end(a_end + 1);
    if (b_end == 0 || b_end >= limit || !is(b_end, ";")) return;
    into.push_back({first, a_end, b_end});
  }

  // The statements become `dst = call(a, b);`, with the first call for op1 and the second for the
  // other operator. Runs after the cast rewriting so that its closing parenthesis comes last.
  void rewrite_calls(const std::vector<statement>& list, std::string_view op1, const char* call1,
                     const char* call2) {
    for (const auto& d : list) {
      const auto part = lane_parts_.find(d.first);
      if (part != lane_parts_.end())
        add_edit(t_[d.first].begin, 0, std::string("::metal::__sm::lane_part(") + part->second + ", ");
      else
        add_edit(t_[d.first].begin, 0, is(d.op, op1) ? call1 : call2);
      add_edit(t_[d.op].begin, t_[d.op].text.size(), ",");
      add_edit(t_[d.semicolon].begin, 0, ")");
    }
  }

  // threadgroup T name[N]...;  ->  a reference to storage shared by the group's threads.
  void threadgroup_declaration(size_t first, size_t limit) {
    size_t semi = first + 1;
    while (semi < limit && !is(semi, ";")) {
      if (is(semi, "*") || is(semi, "&") || is(semi, "=") || is(semi, "(") || is(semi, ",") ||
          is(semi, "{"))
        return;  // a pointer, an initialised or a multiple declaration: not group storage
      ++semi;
    }
    if (semi >= limit) return;
    size_t dims = semi;
    while (dims > first && is(dims - 1, "]") && match_[dims - 1] > 0)
      dims = static_cast<size_t>(match_[dims - 1]);
    const size_t name = dims - 1;
    if (name <= first + 1 || t_[name].kind != tk::ident) return;
    const std::string type = text_between(first + 1, name);
    const std::string id(t_[name].text);
    const std::string d = text_between(dims, semi);
    std::string r;
    if (!kernels_.empty()) kernels_.back().threadgroup_sizes.push_back("sizeof(" + type + d + ")");
    if (bounded_ && !d.empty()) {
      // A pointer over the group storage with the array's bounds.
      const auto o = object_declaration(1, id);
      r = o.second + "const auto " + id + " = ::metal::__sm::group_array<threadgroup " + type + d +
          ">(__softmetal_services->threadgroup_alloc(sizeof(" + type + d + "), alignof(" + type + d + ")), &" +
          o.first + ");";
      bounded_names_.insert(t_[name].text);
      add_edit(t_[first].begin, t_[semi].end - t_[first].begin, r);
      for (size_t k = first; k <= semi; ++k) protected_[k] = true;
      group_declarations_.push_back({first, edits_.size() - 1});
      return;
    }
    if (d.empty()) {
      r = "threadgroup " + type + " &" + id + " = *(threadgroup " + type + "*)";
    } else {
      r = "threadgroup " + type + " (&" + id + ")" + d + " = *(threadgroup " + type + " (*)" + d + ")";
    }
    r += "__softmetal_services->threadgroup_alloc(sizeof(" + type + d + "), alignof(" + type + d + "));";
    add_edit(t_[first].begin, t_[semi].end - t_[first].begin, r);
    for (size_t k = first; k <= semi; ++k) protected_[k] = true;
    group_declarations_.push_back({first, edits_.size() - 1});
  }

  // --- bounded accesses -----------------------------------------------------------------------

  // The object that names an array in faults: its variable and declaration.
  std::pair<std::string, std::string> object_declaration(unsigned kind, const std::string& array) {
    const std::string n = "__softmetal_object_" + std::to_string(next_name_++);
    return {n, "static constexpr ::sm_object " + n + " = {" + std::to_string(kind) + "u, 0u, \"" + array + "\"}; "};
  }

  static bool address_space_word(std::string_view t) {
    return t == "device" || t == "constant" || t == "threadgroup" || t == "thread";
  }

  static bool cv_word(std::string_view t) { return t == "const" || t == "volatile"; }

  // Words that cannot be part of the type of a declaration at the start of a statement.
  static bool not_a_type_word(std::string_view t) {
    static const std::set<std::string_view> words = {
        "return", "case", "default", "goto", "break", "continue", "else", "do", "if", "for", "while",
        "switch", "delete", "new", "throw", "typedef", "using", "sizeof", "alignof", "operator",
        "template", "friend", "static_assert", "namespace", "struct", "class", "union", "enum",
        "typename", "decltype", "true", "false", "nullptr", "this", "asm", "extern", "threadgroup",
        "device", "constant", "kernel", "auto"};
    return words.count(t) != 0;
  }

  // End (exclusive) of the type words of a declaration starting at i: identifiers, '::' and
  // template arguments; i itself when there are none.
  size_t type_words_end(size_t i, size_t limit, bool address_spaces) const {
    while (i < limit) {
      if (t_[i].kind == tk::ident && (!not_a_type_word(t_[i].text) || (address_spaces && address_space_word(t_[i].text)))) {
        ++i;
      } else if (is(i, "::")) {
        ++i;
      } else if (is(i, "<") && i > 0 && t_[i - 1].kind == tk::ident) {
        int depth = 0;
        size_t k = i;
        for (; k < limit; ++k) {
          if (is(k, "<")) ++depth;
          if (is(k, ">")) --depth;
          if (is(k, ">>")) depth -= 2;
          if (is(k, ";") || is(k, "{") || is(k, "}")) return i;
          if (depth <= 0) break;
        }
        if (k >= limit || depth != 0) return i;
        i = k + 1;
      } else {
        break;
      }
    }
    return i;
  }

  // What a '{' opens: 'b' a block of statements, 'c' a class body, 'n' a namespace or linkage
  // block, 'i' anything else (initialisers, enumerations).
  char brace_kind(size_t i, char outer) const {
    if (i == 0) return 'i';
    const std::string_view p = t_[i - 1].text;
    if (p == ")" || p == "else" || p == "do" || p == "try" || p == "const" || p == "noexcept" ||
        p == "override" || p == "mutable")
      return 'b';
    if (outer == 'b' && (p == ";" || p == "{" || p == "}" || p == ":")) return 'b';
    for (size_t k = i; k-- > 0;) {
      const std::string_view x = t_[k].text;
      if (x == ";" || x == "{" || x == "}") break;
      if (x == "(" || x == ")" || x == "=" || x == "enum") return 'i';
      if (x == "struct" || x == "class" || x == "union") return 'c';
      if (x == "namespace" || x == "extern") return 'n';
    }
    return 'i';
  }

  // Private arrays of function bodies become private_array, array parameters pointers.
  void find_arrays() {
    std::vector<char> braces = {'n'};
    const size_t n = t_.size();
    for (size_t i = 0; i < n; ++i) {
      if (is(i, "{")) {
        braces.push_back(brace_kind(i, braces.back()));
        continue;
      }
      if (is(i, "}")) {
        if (braces.size() > 1) braces.pop_back();
        continue;
      }
      if (protected_[i] || t_[i].kind != tk::ident || i == 0) continue;
      const std::string_view p = t_[i - 1].text;
      if (braces.back() == 'b' && (p == ";" || p == "{" || p == "}")) {
        private_array_declaration(i);
      } else if (p == "(" || p == ",") {
        array_parameter(i);
      }
    }
  }

  // NAME [D1][D2]... at name: the index after the last ']', or 0.
  size_t dimensions_end(size_t name) const {
    size_t k = name + 1;
    while (is(k, "[") && !is(k + 1, "[") && match_[k] > static_cast<long>(k + 1)) k = static_cast<size_t>(match_[k]) + 1;
    return k > name + 1 ? k : 0;
  }

  void private_array_declaration(size_t first) {
    const size_t n = t_.size();
    size_t type_first = first;
    while (type_first < n && (is(type_first, "static") || is(type_first, "thread"))) ++type_first;
    const size_t name = type_words_end(type_first, n, false);
    if (name == type_first || name >= n || t_[name - 1].kind != tk::ident || is_builtin_word(t_[name - 1].text))
      return;
    // The last type word is the declared name, after a whole type.
    const size_t decl = name - 1;
    if (decl == type_first || !is(decl + 1, "[") || is(decl - 1, "::")) return;
    const size_t end = dimensions_end(decl);
    if (end == 0 || !(is(end, ";") || is(end, "="))) return;
    for (size_t k = first; k < end; ++k)
      if (protected_[k]) return;
    // The statement's end: the object is named right after it.
    size_t semi = end;
    while (semi < n && !is(semi, ";") && !is(semi, "}")) {
      if ((is(semi, "(") || is(semi, "[") || is(semi, "{")) && match_[semi] > 0) semi = static_cast<size_t>(match_[semi]);
      ++semi;
    }
    if (!is(semi, ";")) return;
    const std::string type = text_between(type_first, decl);
    const std::string dims = text_between(decl + 1, end);
    const std::string id(t_[decl].text);
    const auto o = object_declaration(2, id);
    add_edit(t_[first].begin, 0, o.second);
    add_edit(t_[type_first].begin, t_[end - 1].end - t_[type_first].begin,
             "::metal::__sm::private_array<" + type + dims + "> " + id);
    add_edit(t_[semi].end, 0, " " + id + ".__object = &" + o.first + ";");
    for (size_t k = first; k < end; ++k) protected_[k] = true;
    bounded_names_.insert(t_[decl].text);
    private_arrays_.push_back({first, "sizeof(" + type + dims + ")", type_first, end});
  }

  // T NAME[N] as a parameter: a pointer with the bounds of what the caller passes.
  void array_parameter(size_t first) {
    const size_t n = t_.size();
    const size_t name = type_words_end(first, n, true);
    if (name <= first + 1 || name >= n) return;
    const size_t decl = name - 1;
    if (t_[decl].kind != tk::ident || is_builtin_word(t_[decl].text) || address_space_word(t_[decl].text) ||
        !is(decl + 1, "[") || is(decl - 1, "::"))
      return;
    const size_t end = dimensions_end(decl);
    if (end == 0 || !(is(end, ",") || is(end, ")"))) return;
    for (size_t k = first; k < end; ++k)
      if (protected_[k]) return;
    const size_t inner = static_cast<size_t>(match_[decl + 1]) + 1;
    add_edit(t_[first].begin, t_[end - 1].end - t_[first].begin,
             "::metal::__sm::ptr<" + text_between(first, decl) + text_between(inner, end) + "> " +
                 std::string(t_[decl].text));
    for (size_t k = first; k < end; ++k) protected_[k] = true;
    bounded_names_.insert(t_[decl].text);
  }

  // Scalar and vector element types that make a pointer type without an address space.
  static bool element_type_word(std::string_view t) {
    return scalar_type_names().count(t) || is_vector_type_name(t) || t.rfind("atomic_", 0) == 0 ||
           t == "void" || t == "unsigned" || t == "signed";
  }

  // `device float*`, `const threadgroup uint *`, `thread T*`, `uint*` ... -> ptr<...>.
  void rewrite_pointer_types() {
    const size_t n = t_.size();
    for (size_t i = 0; i < n; ++i) {
      if (protected_[i] || t_[i].kind != tk::ident) continue;
      const bool space = address_space_word(t_[i].text);
      if (!space) {
        if (!element_type_word(t_[i].text)) continue;
        if (i > 0 && (is(i - 1, ".") || is(i - 1, "->") || is(i - 1, "::") || is(i - 1, "operator"))) continue;
      }
      size_t start = i;
      while (start > 0 && !protected_[start - 1] && t_[start - 1].kind == tk::ident &&
             (cv_word(t_[start - 1].text) || t_[start - 1].text == "unsigned" || t_[start - 1].text == "signed"))
        --start;
      const size_t star = type_words_end(i + 1, n, true);
      if (!is(star, "*") || (space && star == i + 1)) {  // no pointer, or no type after the space
        i = std::max(i, star) - 1;
        continue;
      }
      size_t after = star + 1;
      bool const_pointer = false;
      while (after < n && t_[after].kind == tk::ident &&
             (cv_word(t_[after].text) || t_[after].text == "restrict" || t_[after].text == "__restrict")) {
        if (t_[after].text == "const") const_pointer = true;
        ++after;
      }
      if (is(after, "*") || is(after, "&")) {  // pointers to pointers stay as they are
        i = after;
        continue;
      }
      bool blocked = false;
      for (size_t k = start; k < after; ++k) blocked = blocked || protected_[k];
      if (blocked) continue;
      add_edit(t_[start].begin, t_[after - 1].end - t_[start].begin,
               std::string(const_pointer ? "const " : "") + "::metal::__sm::ptr<" + text_between(start, star) + ">");
      if (start > 0 && is(start - 1, "(") && is(after, ")")) {
        pointer_cast_[start - 1] = true;
        pointer_cast_[after] = true;
      }
      if (after < n && t_[after].kind == tk::ident &&
          (is(after + 1, "=") || is(after + 1, ";") || is(after + 1, ",") || is(after + 1, ")")))
        bounded_names_.insert(t_[after].text);
      i = after - 1;
    }
  }

  static bool assignment_operator(std::string_view t) {
    return t == "=" || t == "+=" || t == "-=" || t == "*=" || t == "/=" || t == "%=" || t == "&=" ||
           t == "|=" || t == "^=" || t == "<<=" || t == ">>=" || t == "++" || t == "--";
  }

  // Whether the postfix expression that ends at token last is a bounded pointer or array: a name
  // declared so, an element of one (a row of an array of arrays), or a cast to a pointer type.
  bool bounded_operand(size_t last) const {
    for (;;) {
      if (t_[last].kind == tk::ident) return bounded_names_.count(t_[last].text) != 0;
      if (is(last, "]") && match_[last] > 0) {
        last = static_cast<size_t>(match_[last]) - 1;
        continue;
      }
      if (is(last, ")") && match_[last] >= 0) {
        const size_t open = static_cast<size_t>(match_[last]);
        return is(open + 1, "(") && pointer_cast_[open + 1];
      }
      return false;
    }
  }

  // First token of the postfix expression that ends at token last (names, members, calls,
  // subscripts, parentheses), or npos.
  size_t postfix_start(size_t last) const {
    size_t k = last;
    for (;;) {
      if (is(k, "]") || is(k, ")")) {
        if (match_[k] < 0) return std::string::npos;
        const size_t open = static_cast<size_t>(match_[k]);
        if (open > 0 && (t_[open - 1].kind == tk::ident || is(open - 1, "]") || is(open - 1, ")")) &&
            !(t_[open - 1].kind == tk::ident && keyword_before_expression(t_[open - 1].text)) &&
            !(is(k, ")") && open > 0 && t_[open - 1].kind == tk::ident && not_a_type_word(t_[open - 1].text))) {
          if (is(k, ")") && is(open - 1, ")")) return open;  // (a)(b): a cast, not a call
          k = open - 1;
          continue;
        }
        return open;
      }
      if (t_[k].kind != tk::ident) return std::string::npos;
      if (k >= 2 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) {
        k -= 2;
        continue;
      }
      return k;
    }
  }

  // Whether the token before i ends an operand (so an '&' or '*' at i is a binary operator).
  bool value_before(size_t i) const {
    if (i == 0) return false;
    const token& p = t_[i - 1];
    if (p.kind == tk::number || p.kind == tk::literal) return true;
    if (p.kind == tk::ident) return !keyword_before_expression(p.text);
    if (p.text == ")") return !pointer_cast_[i - 1];
    return p.text == "]";
  }

  // x[i] = ..., *p = ... and &x[i] of bounded pointers and arrays; reinterpret_cast of them.
  void rewrite_element_accesses() {
    const size_t n = t_.size();
    for (size_t i = 0; i + 1 < n; ++i) {
      if (protected_[i]) continue;
      if (t_[i].text == "reinterpret_cast" && is(i + 1, "<")) {
        add_edit(t_[i].begin, t_[i].end - t_[i].begin, "::metal::__sm::reinterpret_value");
        continue;
      }
      if (is(i, "[") && !is(i + 1, "[") && i > 0 && match_[i] > 0 && !is(i - 1, "[")) {
        const size_t close = static_cast<size_t>(match_[i]);
        if (close + 1 >= n || !assignment_operator(t_[close + 1].text) || !bounded_operand(i - 1)) continue;
        const size_t start = postfix_start(i - 1);
        if (start == std::string::npos || protected_[start] || protected_[close]) continue;
        add_edit(t_[start].begin, 0, "::metal::__sm::store_at(");
        add_edit(t_[i].begin, 1, ", ");
        add_edit(t_[close].begin, 1, ")");
      } else if (is(i, "*") && i > 0 && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}") || is(i - 1, "else"))) {
        const size_t end = cast_operand_end(i + 1);
        if (end == 0 || end >= n || !assignment_operator(t_[end].text) || !bounded_operand(end - 1)) continue;
        add_edit(t_[i].begin, 1, "::metal::__sm::store_ref(");
        add_edit(t_[end - 1].end, 0, ")");
      } else if (is(i, "&") && !value_before(i)) {
        const size_t end = cast_operand_end(i + 1);
        if (end == 0 || !is(end - 1, "]") || match_[end - 1] <= static_cast<long>(i + 1)) continue;
        const size_t open = static_cast<size_t>(match_[end - 1]);
        if (postfix_start(open - 1) != i + 1 || protected_[open] || protected_[end - 1]) continue;
        add_edit(t_[i].begin, 1, "::metal::__sm::address_of(");
        add_edit(t_[open].begin, 1, ", ");
        add_edit(t_[end - 1].begin, 1, ")");
      }
    }
  }

  // What pipeline creation checks of a kernel: its private and threadgroup arrays.
  std::string info_symbol(const kernel_span& k) const {
    std::string priv = "0ul", group = "0ul";
    for (const auto& a : private_arrays_) {
      if (!(a.at > k.body_open && a.at < k.body_close)) continue;
      // A size that names a constant or type of the body is not known here: the run's guard of
      // the stack still holds the array.
      bool here = true;
      for (size_t j = a.type_first; j < a.dims_end && here; ++j)
        here = t_[j].kind != tk::ident || is(j + 1, "[") || is(j - 1, "::") || !declared_in(k.body_open, k.body_close, t_[j].text);
      if (here) priv += " + " + a.size;
    }
    for (const auto& g : k.threadgroup_sizes) group += " + " + g;
    return "extern \"C\" __attribute__((visibility(\"default\"))) const struct sm_kernel_info __softmetal_info_" +
           k.name + " = {" + priv + ", " + group + "};\n";
  }

  struct param {
    size_t first, last;  // tokens, excluding the attribute
    std::string attribute;
  };

  // The parameters of the list between tokens open and close.
  std::vector<param> parameters(size_t open, size_t close) const {
    std::vector<param> params;
    size_t start = open + 1;
    int angle = 0;
    for (size_t k = open + 1; k <= close; ++k) {
      if (k < close && (is(k, "(") || is(k, "[")) && match_[k] > 0 && static_cast<size_t>(match_[k]) < close) {
        k = static_cast<size_t>(match_[k]);
        continue;
      }
      if (is(k, "<")) ++angle;
      if (is(k, ">")) --angle;
      if (is(k, ">>")) angle -= 2;
      if (k == close || (is(k, ",") && angle <= 0)) {
        if (k > start) params.push_back({start, k, {}});
        start = k + 1;
      }
    }
    return params;
  }

  // The [[...]] attribute of a parameter without blanks, and the index of its '[' (p.last if none).
  std::pair<std::string, size_t> attribute_of(const param& p) const {
    for (size_t k = p.first; k + 1 < p.last; ++k) {
      if (is(k, "[") && is(k + 1, "[") && match_[k] > 0) {
        const size_t c = static_cast<size_t>(match_[k]);
        std::string a = text_between(k + 2, c > k + 2 ? c - 1 : k + 2);
        a.erase(std::remove(a.begin(), a.end(), ' '), a.end());
        return {a, k};
      }
    }
    return {std::string(), p.last};
  }

  struct kept_variable {
    std::string id, type;
    bool by_reference;
  };

  // What the planner proved of a loop of rounds for handing out the whole grid's iterations in
  // contiguous shares (see rounds_together).
  struct whole_grid {
    bool alone = false;  // the kernel's other statements compute values only: no memory, no calls
    std::set<std::string_view> names;   // values alike in every thread of the grid
    std::set<std::string_view> loaded;  // read-only buffers the other statements load from
    // Variables the loop folds its passes' values into, with their operation ('+', '^', '|' or
    // '&'), and the buffers whose atomics take what they hold (see accumulated).
    std::map<std::string_view, char> accumulators;
    std::set<std::string_view> targets;
    // Variables whose first value is kg * group + kl * index in the group + kp * position in the
    // grid (of a one-dimensional grid), with kl + kp = 1: the position in the grid when
    // kg + kp * width = width.
    std::map<std::string_view, std::pair<uint64_t, uint64_t>> starts;  // kg, kp
    size_t open = 0, close = 0;  // the kernel body
  };

  // Whether tokens [first, last) compute a value from `names`, numbers, operators and elements of
  // the read-only buffers `read_only` (noted in `loaded`) only.
  bool loaded_value(size_t first, size_t last, const std::set<std::string_view>& names,
                    const std::set<std::string_view>& read_only, std::set<std::string_view>& loaded) const {
    size_t from = first;
    for (size_t j = first; j < last; ++j) {
      if (t_[j].kind != tk::ident || !read_only.count(t_[j].text) || !is(j + 1, "[") || match_[j + 1] < 0 ||
          static_cast<size_t>(match_[j + 1]) >= last || (j > first && (is(j - 1, ".") || is(j - 1, "->"))))
        continue;
      const size_t c = static_cast<size_t>(match_[j + 1]);
      if ((j > from && !pure_value(from, j, names)) || !loaded_value(j + 2, c, names, read_only, loaded)) return false;
      loaded.insert(t_[j].text);
      from = c + 1;
      j = c;
    }
    return from >= last || pure_value(from, last, names);
  }

  // The linear form of tokens [first, last) in the positions of a one-dimensional grid: numbers,
  // uint casts, +, * and << by numbers, positions and variables of `forms`. Sets ok false for
  // anything else.
  struct linear {
    uint64_t kg = 0, kl = 0, kp = 0, c = 0;
  };
  linear linear_form(size_t first, size_t last, const std::map<std::string_view, linear>& forms, bool& ok) const {
    // Terms separated by top-level '+'; a term is factors joined by '*' or one '<<'.
    linear sum;
    auto add = [&](linear& a, const linear& b) {
      a.kg += b.kg, a.kl += b.kl, a.kp += b.kp, a.c += b.c;
      if ((a.kg | a.kl | a.kp | a.c) >> 32) ok = false;
    };
    auto constant = [](const linear& a) { return a.kg == 0 && a.kl == 0 && a.kp == 0; };
    auto scale = [&](const linear& a, uint64_t k) {
      linear r{a.kg * k, a.kl * k, a.kp * k, a.c * k};
      if (k >> 32 || (r.kg | r.kl | r.kp | r.c) >> 32) ok = false;
      return r;
    };
    auto factor = [&](size_t f, size_t l) -> linear {
      if (!ok || f >= l) {
        ok = false;
        return {};
      }
      // (uint)(...), (uint)x, (...)
      if (is(f, "(") && is(f + 1, "uint") && is(f + 2, ")")) return linear_form(f + 3, l, forms, ok);
      if (is(f, "(") && static_cast<size_t>(match_[f]) + 1 == l) return linear_form(f + 1, l - 1, forms, ok);
      if (l != f + 1) {
        ok = false;
        return {};
      }
      if (t_[f].kind == tk::number) {
        const std::string text(t_[f].text);
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (end == text.c_str() || std::string_view(end).find_first_not_of("uU") != std::string_view::npos || v >> 32)
          ok = false;
        return {0, 0, 0, v};
      }
      const auto x = forms.find(t_[f].text);
      if (t_[f].kind != tk::ident || x == forms.end()) {
        ok = false;
        return {};
      }
      return x->second;
    };
    // `a << b` alone: a shift binds less tightly than + and * and mixed with them is not taken.
    size_t plus = 0, times = 0, shifts = 0;
    for (size_t j = first; j < last; ++j) {
      if ((is(j, "(") || is(j, "[")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
      else plus += is(j, "+"), times += is(j, "*"), shifts += is(j, "<<");
    }
    if (shifts > 1 || (shifts == 1 && plus + times > 0)) ok = false;
    size_t term = first;
    for (size_t j = first; j <= last && ok; ++j) {
      if (j < last && (is(j, "(") || is(j, "[")) && match_[j] > 0) {
        j = static_cast<size_t>(match_[j]);
        continue;
      }
      if (j < last && !is(j, "+")) continue;
      // [term, j): factors
      linear product;
      bool first_factor = true;
      size_t f = term;
      for (size_t k = term; k <= j && ok; ++k) {
        if (k < j && is(k, "(") && match_[k] > 0) {
          k = static_cast<size_t>(match_[k]);
          continue;
        }
        if (k < j && !is(k, "*") && !is(k, "<<")) continue;
        const linear a = factor(f, k);
        if (first_factor) {
          product = a;
        } else if (is(f - 1, "<<")) {
          if (!constant(a) || a.c >= 32) ok = false;
          else product = scale(product, uint64_t(1) << a.c);
        } else if (constant(a)) {
          product = scale(product, a.c);
        } else if (constant(product)) {
          product = scale(a, product.c);
        } else {
          ok = false;
        }
        first_factor = false;
        f = k + 1;
      }
      add(sum, product);
      term = j + 1;
    }
    return sum;
  }

  // Whether statement s computes a value of its thread and nothing else: `T x;`, `T x = e;`,
  // `const T x = e;` or `x OP= e;` with e a pure value of `names`.
  bool value_statement(const lanes_item& s, const std::set<std::string_view>& names) const {
    if (s.kind != 's' || !is(s.last - 1, ";")) return false;
    size_t k = s.first;
    if (is(k, "const")) ++k;
    const bool declaration = scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text);
    if (declaration) ++k;
    if (k + 1 >= s.last || t_[k].kind != tk::ident || !names.count(t_[k].text)) return false;
    if (declaration && is(k + 1, ";") && k + 2 == s.last) return true;
    if (declaration ? !is(k + 1, "=") : !(assignment_operator(t_[k + 1].text) && !is(k + 1, "++") && !is(k + 1, "--")))
      return false;
    return k + 2 < s.last - 1 && pure_value(k + 2, s.last - 1, names);
  }

  // --- accumulators of a loop handed out in shares ----------------------------------------------
  //
  // A variable that a loop only folds its passes' values into with one associative and commutative
  // integer operation (+, ^, | or & of a uint or int; wrap-around makes + exact in any order) ends
  // the loop as its first value combined with a value of each of the thread's passes. When all the
  // kernel does with it afterwards is to combine it in the same way again, by an atomic of every
  // thread or by a work-group reduction whose result the group's first thread adds by an atomic,
  // and the atomics go to memory the loop does not reach, only the combination over the whole grid
  // can be seen: which thread took which pass is not.

  // The operation of an operator that accumulates: '+', '^', '|' or '&', else 0.
  static char fold_operation(std::string_view x) {
    return x == "+" ? '+' : x == "^" ? '^' : x == "|" ? '|' : x == "&" ? '&' : '\0';
  }

  // Whether token j names x (not a member).
  bool names_at(size_t j, std::string_view x) const {
    return t_[j].kind == tk::ident && t_[j].text == x && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")));
  }

  // The ';' ending the expression statement or declaration that starts at i, before last; 0 when
  // there is none or a block comes first.
  size_t simple_statement_end(size_t i, size_t last) const {
    for (size_t j = i; j < last; ++j) {
      if ((is(j, "(") || is(j, "[")) && match_[j] > 0) {
        j = static_cast<size_t>(match_[j]);
        continue;
      }
      if (is(j, "{") || is(j, "}")) return 0;
      if (is(j, ";")) return j;
    }
    return 0;
  }

  // The operation that the statements of the loop body (first, last) fold into the variable `a` of
  // type `type`, or 0 unless that is all they do with it: each occurrence of a stands in
  // `a = a OP e;`, `a = e OP a;`, `a OP= e;` or `T t = a OP e;` (`T t = e OP a;`) followed by
  // `a = t;`, one OP for all, where e names none of `avoid` (values the threads keep across the
  // passes) nor a nor such a t, and is one name, number, bracketed or indexed expression (so that
  // OP is the last operation). Each t must occur in those statements only, in the kernel body
  // (open, close) too; they go to `temps`.
  char folded_by(std::string_view a, const std::string& type, size_t first, size_t last, size_t open, size_t close,
                 const std::set<std::string_view>& avoid, std::set<std::string_view>& temps) const {
    char op = 0;
    std::set<std::string_view> mine;
    std::vector<std::pair<size_t, size_t>> covered;
    auto clean = [&](size_t f, size_t l) {
      for (size_t j = f; j < l; ++j)
        if (t_[j].kind == tk::ident && (t_[j].text == a || avoid.count(t_[j].text) || mine.count(t_[j].text)))
          return false;
      return f < l;
    };
    auto operand = [&](size_t f, size_t l) {
      if (!clean(f, l)) return false;
      if (l == f + 1) return t_[f].kind == tk::ident || t_[f].kind == tk::number;
      if (is(f, "(") && match_[f] > 0 && static_cast<size_t>(match_[f]) + 1 == l) return true;
      return t_[f].kind == tk::ident && is(f + 1, "[") && match_[f + 1] > 0 && static_cast<size_t>(match_[f + 1]) + 1 == l;
    };
    auto same = [&](char o) {
      if (o == 0 || (op != 0 && o != op)) return false;
      op = o;
      return true;
    };
    auto fold = [&](size_t f, size_t l) {  // a OP e or e OP a over [f, l)
      if (l >= f + 3 && names_at(f, a) && operand(f + 2, l)) return same(fold_operation(t_[f + 1].text));
      if (l >= f + 3 && names_at(l - 1, a) && operand(f, l - 2)) return same(fold_operation(t_[l - 2].text));
      return false;
    };
    // Statements of blocks only: an occurrence inside brackets (a loop's header) is none of them.
    for (size_t j = first + 1; j < last; ++j) {
      if ((is(j, "(") || is(j, "[")) && match_[j] > 0) {
        j = static_cast<size_t>(match_[j]);
        continue;
      }
      if (!is(j - 1, ";") && !is(j - 1, "{") && !is(j - 1, "}")) continue;
      const size_t e = simple_statement_end(j, last);
      if (e == 0) continue;
      const size_t k = is(j, "const") ? j + 1 : j;
      if (t_[k].text == type && t_[k + 1].kind == tk::ident && is(k + 2, "=") && mentions(k + 3, e, a)) {
        if (!fold(k + 3, e)) return 0;
        mine.insert(t_[k + 1].text);
        covered.push_back({j, e});
      } else if (names_at(j, a) && is(j + 1, "=")) {
        if (!fold(j + 2, e) && !(e == j + 3 && mine.count(t_[j + 2].text))) return 0;
        covered.push_back({j, e});
      } else if (names_at(j, a) && t_[j + 1].text.size() == 2 && t_[j + 1].text[1] == '=') {
        if (!same(fold_operation(t_[j + 1].text.substr(0, 1))) || !clean(j + 2, e)) return 0;
        for (size_t x = j + 2; x < e; ++x)
          if (t_[x].kind == tk::punct && assignment_operator(t_[x].text)) return 0;
        covered.push_back({j, e});
      }
    }
    auto inside = [&](size_t j) {
      return std::any_of(covered.begin(), covered.end(), [&](const auto& c) { return j >= c.first && j <= c.second; });
    };
    for (size_t j = first; j < last; ++j)
      if (names_at(j, a) && !inside(j)) return 0;
    for (const auto t : mine)
      for (size_t j = open + 1; j < close; ++j)
        if (names_at(j, t) && !inside(j)) return 0;
    temps.insert(mine.begin(), mine.end());
    return op;
  }

  // Whether the condition [first, last) holds in the first thread of a group only: `L == 0` (or
  // `0 == L`) for L the thread's index or uint position in its group, directly or through a bool
  // variable set once so.
  bool first_thread(size_t first, size_t last, const std::vector<lanes_variable>& variables,
                    const std::vector<param>& params, const std::set<std::string_view>& changed,
                    const std::set<std::string_view>& taken) const {
    if (last == first + 1 && t_[first].kind == tk::ident) {
      const auto id = t_[first].text;
      if (changed.count(id) || taken.count(id)) return false;
      // The declaration must end before the name is read: a variable read in its own initialiser
      // would send this search round in a circle.
      for (const auto& v : variables)
        if (t_[v.name].text == id)
          return v.end <= first && v.init && v.type == "bool" &&
                 first_thread(v.name + 2, v.end - 1, variables, params, changed, taken);
      return false;
    }
    size_t eq = 0;
    for (size_t j = first; j < last; ++j) {
      if ((is(j, "(") || is(j, "[")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
      else if (is(j, "==")) eq = eq ? last : j;
    }
    if (eq == 0 || eq == last) return false;
    auto zero = [&](size_t f, size_t l) {
      bool ok = true;
      const linear z = linear_form(f, l, {}, ok);
      return ok && z.kg == 0 && z.kl == 0 && z.kp == 0 && z.c == 0;
    };
    auto index = [&](size_t f, size_t l) {
      if (l != f + 1) return false;
      for (const auto& p : params) {
        const auto [a, pl] = attribute_of(p);
        if (pl <= p.first + 1 || t_[pl - 1].text != t_[f].text) continue;
        const std::string type = text_between(is(p.first, "const") ? p.first + 1 : p.first, pl - 1);
        return type == "uint" && (a == "thread_index_in_threadgroup" || a == "thread_position_in_threadgroup");
      }
      return false;
    };
    return (index(first, eq) && zero(eq + 1, last)) || (zero(first, eq) && index(eq + 1, last));
  }

  // Whether statement [first, last) is `[T u =] atomic_fetch_OP_explicit((device atomic_T*)&B[i], p,
  // memory_order_relaxed);` for p a value of `parts` of the kind given, with its type and OP, B a
  // buffer the loop [loop_first, loop_last) does not name, i alike in every thread of the grid and u
  // used nowhere else in (open, close). Notes p's token in `used` and B in the grid's targets.
  bool atomic_of(size_t first, size_t last, char kind,
                 const std::map<std::string_view, std::pair<char, char>>& parts,
                 const std::map<std::string_view, std::string>& types, const std::vector<param>& params,
                 size_t loop_first, size_t loop_last, size_t open, size_t close, std::set<size_t>& used,
                 whole_grid& g) const {
    size_t k = is(first, "const") ? first + 1 : first, result = 0;
    if ((is(k, "uint") || is(k, "int")) && t_[k + 1].kind == tk::ident && is(k + 2, "=")) result = k + 1, k += 3;
    else k = first;
    static const std::map<std::string_view, char> calls = {{"atomic_fetch_add_explicit", '+'},
                                                           {"atomic_fetch_xor_explicit", '^'},
                                                           {"atomic_fetch_or_explicit", '|'},
                                                           {"atomic_fetch_and_explicit", '&'}};
    const auto call = calls.find(t_[k].text);
    if (call == calls.end() || !is(k + 1, "(") || match_[k + 1] < 0) return false;
    const size_t call_close = static_cast<size_t>(match_[k + 1]);
    if (!is(call_close + 1, ";") || call_close + 2 != last) return false;
    size_t j = k + 2;
    if (!(is(j, "(") && is(j + 1, "device") && (is(j + 2, "atomic_uint") || is(j + 2, "atomic_int")) && is(j + 3, "*") &&
          is(j + 4, ")") && is(j + 5, "&")))
      return false;
    const std::string type = is(j + 2, "atomic_uint") ? "uint" : "int";
    j += 6;
    size_t buffer = 0;
    if (t_[j].kind == tk::ident && is(j + 1, "[")) {
      buffer = j, j += 1;
    } else if (is(j, "(") && is(j + 1, "(") && is(j + 2, "device") && t_[j + 3].kind == tk::ident && is(j + 4, "*") &&
               is(j + 5, ")") && t_[j + 6].kind == tk::ident && is(j + 7, ")") && is(j + 8, "[")) {
      buffer = j + 6, j += 8;
    } else {
      return false;
    }
    if (match_[j] < 0) return false;
    const size_t index_close = static_cast<size_t>(match_[j]);
    if (!pure_value(j + 1, index_close, g.names) || !is(index_close + 1, ",") || !is(index_close + 3, ",") ||
        !is(index_close + 4, "memory_order_relaxed") || index_close + 5 != call_close)
      return false;
    const auto p = parts.find(t_[index_close + 2].text);
    if (t_[index_close + 2].kind != tk::ident || p == parts.end() || p->second.first != call->second ||
        p->second.second != kind || types.at(p->first) != type)
      return false;
    const auto b = t_[buffer].text;
    if (mentions(loop_first, loop_last, b)) return false;
    bool device_buffer = false;
    for (const auto& q : params) {
      const auto [a, pl] = attribute_of(q);
      if (pl <= q.first + 1 || t_[pl - 1].text != b || !(a.empty() || a.compare(0, 7, "buffer(") == 0)) continue;
      for (size_t x = q.first; x + 1 < pl; ++x) device_buffer = device_buffer || is(x, "*");
    }
    if (!device_buffer) return false;
    if (result != 0)
      for (size_t x = open + 1; x < close; ++x)
        if (x != result && names_at(x, t_[result].text)) return false;
    used.insert(index_close + 2);
    g.targets.insert(b);
    return true;
  }

  // Finds the loop's accumulators (see above) and whether every statement after the loop that is
  // not in `others` (statements that only compute values) hands them on only as allowed: copies
  // `T c = p;`, `T r = work_group_reduce_add(p);` of a + accumulator, atomics of every thread of
  // the same operation, and `if (first thread) { copies; atomic; }` for a reduction's result.
  // False when a statement of `others` is anything else.
  bool accumulated(const lanes_item& loop, const std::vector<lanes_item>& items, const std::set<const lanes_item*>& others,
                   const std::vector<lanes_variable>& variables, const std::vector<param>& params,
                   const std::set<std::string_view>& changed, const std::set<std::string_view>& taken, whole_grid& g) const {
    const size_t c = closing(loop.first + 1), body = c + 1, body_end = closing(body);
    if (body_end - body > 600) return others.empty();  // too long for its lanes to run together
    // Values the threads keep that the loop sets: the candidates.
    std::set<std::string_view> written;  // but the variables of the condition (the loop's own)
    std::map<std::string_view, std::string> types;
    for (const auto& v : variables) {
      const auto id = t_[v.name].text;
      if (v.name > loop.first) continue;
      bool set = false;
      for (size_t j = loop.first; j < loop.last && !set; ++j) set = names_at(j, id) && written_at(j);
      if (!set) continue;
      if (mentions(loop.first, body, id)) continue;
      written.insert(id);
      if ((v.type == "uint" || v.type == "int") && !taken.count(id)) types[id] = v.type;
    }
    std::set<std::string_view> temps;
    for (int pass = 0; pass < 2; ++pass) {  // the second with every temporary known
      g.accumulators.clear();
      std::set<std::string_view> found;
      for (const auto& [id, type] : types) {
        std::set<std::string_view> avoid = written;
        avoid.insert(temps.begin(), temps.end());
        avoid.erase(id);
        const char op = folded_by(id, type, body, body_end, g.open, g.close, avoid, found);
        if (op != 0) g.accumulators[id] = op;
      }
      temps = found;
    }
    // What the statements after the loop do with them.
    std::map<std::string_view, std::pair<char, char>> parts;  // op, 't' a thread's or 'g' the group's
    for (const auto& [id, op] : g.accumulators) parts[id] = {op, 't'};
    std::set<size_t> used, declared;
    // `[const] T c = p;` at k: a copy of a value of `parts`, of the kind given.
    auto copy = [&](size_t f, size_t l, char kind) {
      const size_t k = is(f, "const") ? f + 1 : f;
      if (!(is(k, "uint") || is(k, "int")) || t_[k + 1].kind != tk::ident || !is(k + 2, "=") || k + 5 != l ||
          !is(l - 1, ";"))
        return false;
      const auto p = parts.find(t_[k + 3].text);
      if (t_[k + 3].kind != tk::ident || p == parts.end() || p->second.second != kind || types[p->first] != t_[k].text ||
          taken.count(t_[k + 1].text))
        return false;
      parts[t_[k + 1].text] = p->second;
      types[t_[k + 1].text] = std::string(t_[k].text);
      used.insert(k + 3), declared.insert(k + 1);
      return true;
    };
    auto mentions_part = [&](size_t f, size_t l) {
      for (size_t j = f; j < l; ++j)
        if (t_[j].kind == tk::ident && parts.count(t_[j].text)) return true;
      return false;
    };
    for (const auto& it : items) {
      if (&it == &loop) continue;
      const bool value = !others.count(&it);
      if (it.first < loop.first) {
        if (!value) return false;
        continue;
      }
      if (value) {
        if (mentions_part(it.first, it.last) && !copy(it.first, it.last, 't')) return false;
        continue;
      }
      if (it.kind == 'w') {
        const size_t k = is(it.first, "const") ? it.first + 1 : it.first;
        const auto p = parts.find(t_[k + 5].text);
        if (!(is(k, "uint") || is(k, "int")) || t_[k + 1].kind != tk::ident || !is(k + 2, "=") ||
            !is(k + 3, "work_group_reduce_add") || !is(k + 4, "(") || !is(k + 6, ")") || !is(k + 7, ";") ||
            k + 8 != it.last || p == parts.end() || p->second != std::make_pair('+', 't') ||
            types[p->first] != t_[k].text || taken.count(t_[k + 1].text) || changed.count(t_[k + 1].text))
          return false;
        parts[t_[k + 1].text] = {'+', 'g'};
        types[t_[k + 1].text] = std::string(t_[k].text);
        used.insert(k + 5), declared.insert(k + 1);
        continue;
      }
      if (it.kind != 's') return false;
      if (atomic_of(it.first, it.last, 't', parts, types, params, loop.first, loop.last, g.open, g.close, used, g)) continue;
      // if (first thread) { copies; atomics; } with no else
      if (!is(it.first, "if") || !is(it.first + 1, "(") || match_[it.first + 1] < 0) return false;
      const size_t cond_close = static_cast<size_t>(match_[it.first + 1]), open = cond_close + 1;
      if (!is(open, "{") || closing(open) + 1 != it.last ||
          !first_thread(it.first + 2, cond_close, variables, params, changed, taken))
        return false;
      for (size_t st = open + 1; st < it.last - 1;) {
        const size_t e = simple_statement_end(st, it.last - 1);
        if (e == 0) return false;
        if (!copy(st, e + 1, 'g') &&
            !atomic_of(st, e + 1, 'g', parts, types, params, loop.first, loop.last, g.open, g.close, used, g))
          return false;
        st = e + 1;
      }
    }
    // Every other occurrence after the loop is a declaration of one of them; copies and results
    // occur nowhere before.
    for (const auto& [id, kind] : parts) {
      const bool accumulator = g.accumulators.count(id) != 0;
      for (size_t j = accumulator ? loop.last : g.open + 1; j < g.close; ++j)
        if (names_at(j, id) && (j < loop.last || (!used.count(j) && !declared.count(j)))) return false;
    }
    return true;
  }

  // For the loop of rounds `loop`: whether every other statement of the kernel only computes
  // values (so that which thread runs which pass of the loop is seen nowhere but in the loop), the
  // values alike in every thread of the grid (parameters that are plain values and not positions
  // of a thread or group; variables set once, by their declaration, from such values) and the
  // variables that start at the thread's one-dimensional position in the grid.
  whole_grid whole_grid_of(const lanes_item& loop, const std::vector<lanes_item>& items,
                           const std::vector<lanes_variable>& variables, const std::vector<param>& params,
                           const std::set<std::string_view>& value_params, const std::set<std::string_view>& changed,
                           const std::set<std::string_view>& taken, size_t open, size_t close) const {
    whole_grid g;
    g.open = open, g.close = close;
    std::set<std::string_view> values = value_params;
    for (const auto& v : variables) values.insert(t_[v.name].text);
    std::set<std::string_view> read_only;
    std::map<std::string_view, linear> forms;  // of the positions, then of variables
    for (const auto& p : params) {
      const auto [a, last] = attribute_of(p);
      if (last <= p.first + 1 || t_[last - 1].kind != tk::ident) continue;
      const auto id = t_[last - 1].text;
      bool pointer = false, constant = false;
      for (size_t k = p.first; k + 1 < last; ++k) {
        pointer = pointer || is(k, "*");
        constant = constant || ((is(k, "const") || is(k, "constant")) && !pointer);
      }
      if ((a.empty() || a.compare(0, 7, "buffer(") == 0) && pointer && constant) read_only.insert(id);
      if (!value_params.count(id)) continue;
      const std::string type = text_between(is(p.first, "const") ? p.first + 1 : p.first, last - 1);
      if (type == "uint" && a == "thread_position_in_grid") forms[id] = {0, 0, 1, 0};
      if (type == "uint" && (a == "thread_position_in_threadgroup" || a == "thread_index_in_threadgroup")) forms[id] = {0, 1, 0, 0};
      if (type == "uint" && a == "threadgroup_position_in_grid") forms[id] = {1, 0, 0, 0};
      if (a.empty() || a.compare(0, 7, "buffer(") == 0 || a == "threads_per_grid" || a == "threadgroups_per_grid" ||
          a == "threads_per_threadgroup")
        g.names.insert(id);
    }
    g.alone = bounded_;
    std::set<const lanes_item*> others;  // statements that do more than compute values
    for (const auto& it : items) {
      if (&it == &loop) continue;
      // Loads from read-only buffers count as values; the run checks that the loop stores to none.
      const size_t k = it.kind == 's' && is(it.first, "const") ? it.first + 1 : it.first;
      const bool declaration = it.kind == 's' && (scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text));
      const size_t name = declaration ? k + 1 : k;
      if (it.kind == 's' && declaration && is(name + 1, "=") && is(it.last - 1, ";") && t_[name].kind == tk::ident &&
          values.count(t_[name].text) && name + 2 < it.last - 1 &&
          loaded_value(name + 2, it.last - 1, values, read_only, g.loaded))
        continue;
      if (!value_statement(it, values)) others.insert(&it);
    }
    if (!g.alone) return g;
    for (const auto& v : variables) {
      const auto id = t_[v.name].text;
      if (!v.init || changed.count(id) || taken.count(id)) continue;
      std::set<std::string_view> loads;
      if (loaded_value(v.name + 2, v.end - 1, g.names, read_only, loads)) g.names.insert(id);
    }
    for (const auto& v : variables) {
      const auto id = t_[v.name].text;
      if (!v.init || taken.count(id) || v.type != "uint") continue;
      bool ok = true;
      const linear f = linear_form(v.name + 2, v.end - 1, forms, ok);
      if (!ok) continue;
      if (!changed.count(id)) forms[id] = f;
      if (f.c == 0 && f.kl + f.kp == 1) g.starts[id] = {f.kg, f.kp};
    }
    if (!accumulated(loop, items, others, variables, params, changed, taken, g)) g.alone = false;
    return g;
  }

  // Marks in the rewritten text: the rewritten condition, body and step of a loop of rounds are
  // copied from between them into the code that runs the loop's lanes together (see apply_copies).
  size_t copies_ = 0;
  std::string marker(const std::string& what) const {
    return "/*@sm" + std::to_string(copies_) + ":" + what + "*/";
  }
  // An insertion that stands before (first) or after (last) every other one at its position.
  void add_marker(size_t pos, const std::string& what, bool first) {
    edits_.push_back({pos, 0, marker(what), first ? 0 : static_cast<size_t>(-1)});
  }
  // The line of the kernel text that holds token i.
  size_t line_of(size_t i) const {
    return 1 + static_cast<size_t>(std::count(src_.begin(), src_.begin() + static_cast<long>(t_[i].begin), '\n'));
  }

  // Whether [first, last) is an integer expression of 32-bit values every thread of the group
  // has alike: integer numbers, the names given, int and uint casts and operators that do not
  // divide.
  bool group_step(size_t first, size_t last, const std::set<std::string_view>& names) const {
    if (first >= last) return false;
    for (size_t j = first; j < last; ++j) {
      const token& x = t_[j];
      if (x.kind == tk::number) {  // decimal or hexadecimal, with u and l suffixes
        const bool hex = x.text.size() > 2 && x.text[0] == '0' && (x.text[1] == 'x' || x.text[1] == 'X');
        size_t d = hex ? 2 : 0;
        while (d < x.text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(x.text[d])) != 0
                                         : std::isdigit(static_cast<unsigned char>(x.text[d])) != 0))
          ++d;
        if (d == (hex ? 2u : 0u)) return false;
        for (; d < x.text.size(); ++d)
          if (std::string_view("uUlL").find(x.text[d]) == std::string_view::npos) return false;
        continue;
      }
      if (x.kind == tk::ident) {
        if (x.text == "uint" || x.text == "int" || names.count(x.text)) continue;
        return false;
      }
      if (x.kind != tk::punct) return false;
      static const std::set<std::string_view> ops = {"(", ")", "+", "-", "*", "<<", ">>", "&", "|", "^", "~"};
      if (!ops.count(x.text)) return false;
    }
    return true;
  }

  // Whether the passes of the loop of rounds at token `first` may go to the grid's groups in
  // contiguous shares of the whole iteration space instead of each thread taking its own strided
  // passes; the first token of the loop's bound if so, else 0. They may when no result depends on
  // which thread runs which pass: the kernel's other statements only compute values; v starts at
  // the thread's position in the grid and is set only by the loop's step; the condition is
  // `v < E` and the step is alike in every thread of the grid; the body reads no value a thread
  // keeps but v and values alike in the grid, sets none, calls nothing, and reaches memory only
  // through the views it indexes by v (before it moves on) or copies of v, so that each pass
  // touches elements of its own. What the text cannot show (a one-dimensional grid, a step of the
  // grid's thread count, a bound the passes reach without wrapping, views that do not partly
  // overlap) the run checks. `unchecked` says that the body indexes each view by v or a copy of
  // it, or at an offset from v a view it never stores to (which the run checks apart from those
  // it stores to). `loops`: the body may hold loops of its own (for its passes' accesses are
  // all tested, see rounds_together).
  size_t shares_bound(size_t first, const std::string& iv, size_t iv_set, size_t step_first, size_t step_last,
                      bool unchecked, const std::vector<std::string>& views, const std::vector<kept_variable>& kept, const std::set<std::string_view>& step_names,
                      const whole_grid& grid, bool loops = false) const {
    if (!grid.alone || !unchecked || !grid.starts.count(iv) || views.empty()) return 0;
    const size_t c = closing(first + 1), body = c + 1, body_end = closing(body);
    const size_t cond_first = is(first, "for") ? first + 3 : first + 2;
    const size_t cond_last = is(first, "for") ? c - 1 : c;
    if (!is(cond_first, iv) || !is(cond_first + 1, "<") || cond_first + 2 >= cond_last ||
        !pure_value(cond_first + 2, cond_last, grid.names))
      return 0;
    std::set<std::string_view> grid_steps;
    for (const auto x : step_names)
      if (grid.names.count(x)) grid_steps.insert(x);
    if (!group_step(step_first, step_last, grid_steps)) return 0;
    for (const auto& k : kept)
      if (k.id != iv && !grid.names.count(k.id) && !grid.accumulators.count(k.id)) return 0;
    auto named = [&](size_t j, std::string_view x) {
      return t_[j].kind == tk::ident && t_[j].text == x && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")));
    };
    // v is set by its declaration and by the step only.
    size_t writes = 0;
    for (size_t j = grid.open + 1; j < grid.close; ++j)
      if (named(j, iv) && written_at(j)) ++writes;
    if (writes != 2 || !written_at(iv_set)) return 0;
    // The body's own variables: scalars and vectors declared by statements of it.
    std::set<std::string_view> locals;
    for (size_t k = body + 1; k + 2 < body_end; ++k) {
      const size_t before = is(k - 1, "const") ? k - 2 : k - 1;
      if ((scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text)) && t_[k].kind == tk::ident &&
          t_[k + 1].kind == tk::ident && (is(k + 2, "=") || is(k + 2, ";")) &&
          (is(before, "{") || is(before, ";") || is(before, "}")))
        locals.insert(t_[k + 1].text);
    }
    std::set<std::string_view> view_names(views.begin(), views.end());
    for (const auto x : locals)
      if (x == iv || grid.names.count(x) || view_names.count(x)) return 0;
    for (size_t k = body + 1; k < body_end; ++k) {
      const token& x = t_[k];
      if (x.kind == tk::number) continue;
      if (x.kind == tk::literal) return 0;
      if (x.kind == tk::punct) {
        if (x.text == "->" || x.text == "::" || (x.text == "&" && !value_before(k)) || (x.text == "*" && !value_before(k)))
          return 0;
        if (x.text == "[" && !(k > 0 && view_names.count(t_[k - 1].text))) return 0;
        if (x.text == ".") {  // a lane of a vector
          if (t_[k + 1].kind != tk::ident || is(k + 2, "(")) return 0;
          ++k;
        }
        continue;
      }
      const auto w = x.text;
      if (w == "if" || w == "else" || w == "const" || w == "true" || w == "false") continue;
      if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
      if (loops && (w == "for" || w == "while") && is(k + 1, "(")) continue;
      if (is(k + 1, "(")) return 0;
      if (view_names.count(w) || w == iv || locals.count(w) || grid.accumulators.count(w)) continue;
      if (grid.names.count(w) && !written_at(k)) continue;
      return 0;
    }
    return cond_first + 2;
  }

  // Whether every pass of the loop at token `loop` (`while (c) {...}` or `for (; c;) {...}`) sets
  // the variable `id` of type `type` before anything reads it, `at` being its first occurrence in
  // the loop: from `at` on, statements of the body itself (under no if or inner loop) assign the
  // whole variable, or a vector's lanes until each is set, from values that do not name it, with
  // only statements that do not name it in between. The variable is then one of the pass: what a
  // pass leaves in it no later pass reads. A goto could pass those statements.
  bool set_first_in_each_pass(size_t loop, size_t at, std::string_view id, std::string_view type) const {
    const size_t body = closing(loop + 1) + 1, body_end = closing(body);
    if (!is(body, "{") || at <= body || at >= body_end) return false;
    for (size_t k = body + 1; k < body_end; ++k)
      if (t_[k].kind == tk::ident && t_[k].text == "goto") return false;
    size_t st = body + 1;
    while (st < at) {
      const size_t e = statement_end(st, body_end);
      if (e <= st) return false;
      st = e;
    }
    if (st != at) return false;  // inside a statement of the body
    // The lanes of a vector of 2, 3 or 4, each of which may be set on its own.
    const size_t lanes = is_vector_type_name(type) && std::string_view("234").find(type.back()) != std::string_view::npos
                             ? static_cast<size_t>(type.back() - '0')
                             : 0;
    unsigned set = 0;
    for (; st < body_end; st = statement_end(st, body_end)) {
      const size_t e = statement_end(st, body_end);
      if (e <= st || !is(e - 1, ";")) return false;
      if (!mentions(st, e, id)) continue;
      size_t value = st + 2;
      if (!is(st, id) || t_[st].kind != tk::ident) return false;
      if (!is(st + 1, "=")) {
        if (lanes == 0 || !is(st + 1, ".") || t_[st + 2].kind != tk::ident || !is(st + 3, "=")) return false;
        const std::string_view names = t_[st + 2].text;
        for (const std::string_view letters : {std::string_view("xyzw"), std::string_view("rgba")}) {
          if (names.find_first_not_of(letters.substr(0, lanes)) != std::string_view::npos) continue;
          for (const char l : names) set |= 1u << letters.find(l);
          value = st + 4;
        }
        if (value != st + 4) return false;
      }
      if (mentions(value, e - 1, id)) return false;
      if (value == st + 2 || set == (1u << lanes) - 1u) return true;
    }
    return false;
  }

  // An inner loop whose passes the lanes of a chunk take together: the one loop of the body
  // (first, last) of a loop of rounds, a `while (c) {...}` or `for (; c;) {...}` statement of
  // the body itself with no loop, jump or return in it, and before it only statements whose
  // declarations are of scalars or vectors of one variable each (the values the loop and what
  // follows it read from the lane's arrays). Each lane runs the statements before the loop, then
  // the loop's passes go round the lanes in step (a lane whose loop ended waits), then each runs
  // what follows. A lane walking a column of a matrix and its neighbour walking the next one
  // then touch each row's elements together.
  struct inner_loop {
    size_t first = 0;  // 0: none
    size_t cond_first = 0, cond_last = 0, body = 0, body_end = 0;
    std::vector<std::pair<std::string, std::string>> declared;  // (name, type) before the loop
  };
  inner_loop lockstep_inner_loop(size_t first, size_t last, const std::vector<kept_variable>& kept) const {
    inner_loop none, in;
    for (size_t k = first; k < last; ++k) {
      if (t_[k].kind != tk::ident) continue;
      const auto x = t_[k].text;
      if (x == "goto" || x == "return" || x == "switch" || x == "break" || x == "continue") return none;
    }
    for (size_t st = first; st < last; st = statement_end(st, last)) {
      const size_t e = statement_end(st, last);
      if (e <= st) return none;
      if (t_[st].kind == tk::ident && (t_[st].text == "for" || t_[st].text == "while") && is(st + 1, "(")) {
        if (in.first != 0) return none;
        const size_t c = closing(st + 1);
        if (is(st, "for")) {
          if (!is(st + 2, ";") || !is(c - 1, ";") || c - 1 <= st + 3) return none;
          in.cond_first = st + 3, in.cond_last = c - 1;
        } else {
          if (c <= st + 2) return none;
          in.cond_first = st + 2, in.cond_last = c;
        }
        if (!is(c + 1, "{") || closing(c + 1) + 1 != e) return none;
        in.first = st, in.body = c + 1, in.body_end = e - 1;
        for (size_t k = in.cond_first; k < in.body_end; ++k)
          if (t_[k].kind == tk::ident && is_loop_word(t_[k].text)) return none;
        continue;
      }
      for (size_t k = st; k < e; ++k)
        if (t_[k].kind == tk::ident && is_loop_word(t_[k].text)) return none;
      if (in.first != 0 || is(st, "{") || is(st, ";") || (is(st, "if") && is(st + 1, "("))) continue;
      // Before the loop: `[const] T x = e;` or an expression statement that starts with a name
      // being assigned, indexed, called or a member of; anything else may declare what the lanes
      // cannot keep.
      size_t k = is(st, "const") ? st + 1 : st;
      if (t_[k].kind != tk::ident) return none;
      const bool type = scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text);
      if (type) {
        if (t_[k + 1].kind != tk::ident || !is(k + 2, "=") || !is(e - 1, ";")) return none;
        for (size_t j = k + 3; j < e - 1; ++j) {
          if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
          else if (is(j, ",")) return none;
        }
        const std::string name(t_[k + 1].text);
        for (const auto& v : kept)
          if (v.id == name) return none;
        for (const auto& d : in.declared)
          if (d.first == name) return none;
        in.declared.emplace_back(name, std::string(t_[k].text));
        continue;
      }
      if (k != st || t_[k].text == "const" || t_[k].text == "unsigned" || t_[k].text == "signed") return none;
      const auto next = t_[k + 1].text;
      if (!(is(k + 1, "[") || is(k + 1, "(") || is(k + 1, ".") || is(k + 1, "->") ||
            (t_[k + 1].kind == tk::punct && assignment_operator(next))))
        return none;
    }
    if (in.first == 0 || in.declared.size() > 32) return none;
    return in;
  }

  // Whether a loop inside the body (body, body_end) of a loop of rounds indexes one of `views` by
  // a value that follows the lane: one computed from the pass's v and the threads' own values by
  // arithmetic rather than loaded from memory. Neighbouring lanes then touch neighbouring
  // elements in each pass of the inner loop, and the form that runs those passes in step keeps
  // them together. A value counts as loaded when every statement that sets it (`[const] T x =
  // e;` or `x = e;`, nothing else) computes it from numbers, values alike in the grid (`grid`),
  // elements of the views and other loaded values; what a view's index reads does not count. The
  // values the threads keep (`kept`: v among them) come from before the pass: loaded only when
  // alike in the grid.
  bool inner_loop_follows_lanes(size_t body, size_t body_end, const std::vector<std::string>& views,
                                const std::vector<kept_variable>& kept, const std::set<std::string_view>& grid) const {
    const std::set<std::string_view> view_names(views.begin(), views.end());
    auto named = [&](size_t j) {
      return t_[j].kind == tk::ident && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")));
    };
    // The statements that set each value: (the value's token, the end of its expression).
    std::map<std::string_view, std::vector<std::pair<size_t, size_t>>> sets;
    std::set<std::string_view> loaded;
    for (size_t j = body + 1; j < body_end; ++j)
      if (named(j) && !view_names.count(t_[j].text) && written_at(j)) sets[t_[j].text];
    for (auto& set : sets) {
      const std::string_view name = set.first;
      auto& at = set.second;
      bool plain = true;
      each_occurrence(body + 1, body_end, name, [&](size_t j) {
        if (!named(j) || !written_at(j)) return false;
        // The statement starts with the value's name, or with its type (and a const before it).
        size_t start = j > 0 && t_[j - 1].kind == tk::ident ? j - 1 : j;
        if (start > 0 && is(start - 1, "const")) --start;
        plain = is(j + 1, "=") && start > 0 && (is(start - 1, ";") || is(start - 1, "{") || is(start - 1, "}"));
        size_t e = j + 2;
        while (plain && e < body_end && !is(e, ";")) {
          if ((is(e, "(") || is(e, "[") || is(e, "{")) && match_[e] > 0) e = static_cast<size_t>(match_[e]);
          else if (is(e, ",")) plain = false;
          ++e;
        }
        if (plain && e < body_end) at.emplace_back(j + 2, e);
        else plain = false;
        return !plain;
      });
      if (plain && std::none_of(kept.begin(), kept.end(), [&](const kept_variable& v) { return v.id == name; }))
        loaded.insert(name);
    }
    // Whether the tokens [from, to) compute a loaded value.
    auto of_loads = [&](size_t from, size_t to) {
      for (size_t j = from; j < to; ++j) {
        if (named(j) && view_names.count(t_[j].text) && is(j + 1, "[") && match_[j + 1] > 0) {
          j = static_cast<size_t>(match_[j + 1]);
          continue;
        }
        if (t_[j].kind != tk::ident) continue;
        const auto w = t_[j].text;
        if (loaded.count(w) || grid.count(w) || scalar_type_names().count(w) || is_vector_type_name(w)) continue;
        return false;
      }
      return true;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = loaded.begin(); it != loaded.end();) {
        const auto& at = sets.at(*it);
        if (std::all_of(at.begin(), at.end(), [&](const std::pair<size_t, size_t>& x) { return of_loads(x.first, x.second); })) {
          ++it;
        } else {
          it = loaded.erase(it);
          changed = true;
        }
      }
    }
    for (size_t k = body + 1; k < body_end; ++k) {
      if (!(is(k, "for") || is(k, "while")) || !is(k + 1, "(")) continue;
      const size_t c = closing(k + 1), end = is(c + 1, "{") ? closing(c + 1) : statement_end(c + 1, body_end);
      for (size_t j = k; j < end; ++j)
        if (named(j) && view_names.count(t_[j].text) && is(j + 1, "[") && match_[j + 1] > 0 &&
            !of_loads(j + 2, static_cast<size_t>(match_[j + 1])))
          return true;
    }
    return false;
  }

  // How often the body (body, body_end) of a loop sets the variable `name` (its declaration included).
  size_t writes_in(std::string_view name, size_t body, size_t body_end) const {
    size_t n = 0;
    for (size_t j = body + 1; j < body_end; ++j)
      if (t_[j].kind == tk::ident && t_[j].text == name && !is(j - 1, ".") && !is(j - 1, "->") && written_at(j)) ++n;
    return n;
  }

  // Whether tokens [first, last) are a 32-bit integer value of whole numbers (no suffix but u),
  // int and uint casts, parentheses, the operators `ops` and names, each of which `name(j, depth)`
  // accepts (depth: of the parentheses around it).
  template <class F>
  bool integer_value(size_t first, size_t last, const std::set<std::string_view>& ops, F&& name) const {
    int depth = 0;
    for (size_t j = first; j < last; ++j) {
      const token& t = t_[j];
      if (is(j, "(")) {
        ++depth;
      } else if (is(j, ")")) {
        if (--depth < 0) return false;
      } else if (t.kind == tk::punct) {
        if (!ops.count(t.text)) return false;
      } else if (t.kind == tk::number) {
        for (char c : t.text)
          if (c == '.' || c == 'l' || c == 'L' || c == 'e' || c == 'E' || c == 'x' || c == 'X' || c == '\'') return false;
      } else if (t.kind != tk::ident) {
        return false;
      } else if (!(is(j - 1, "(") && is(j + 1, ")") && (t.text == "uint" || t.text == "int")) && !name(j, depth)) {
        return false;
      }
    }
    return depth == 0;
  }

  // An index of a view in a loop of rounds whose value is a start value of the pass plus an offset
  // alike in the lanes of a round.
  struct offset_access {
    std::string view;
    size_t declaration = 0;  // the index's name in its declaration (0: none)
    size_t start = 0;        // the start value's token in the index's value
    size_t value_end = 0;    // the ';' after the value
  };
  // The index name at token k: declared once in the body (body, body_end) as `uint X = A;` before k,
  // with A a sum in which one start value s of `at_start` (v before it moves on, at iv_set, or a
  // copy of it) stands as a term added at the top level, and the other terms integer numbers,
  // casts, +, - and * of 32-bit values of the group (`step_names`) or of values the threads keep
  // and the loop never sets (noted in `invariant`; the run checks them alike in the lanes). Then
  // X = s + c in 32-bit arithmetic, c alike in the lanes.
  offset_access offset_index(size_t k, const std::string& view, size_t body, size_t body_end, size_t iv_set,
                             const std::set<std::string_view>& at_start, const std::vector<kept_variable>& kept,
                             const std::set<std::string_view>& step_names, std::set<std::string>& invariant) const {
    offset_access none, o;
    o.view = view;
    const std::string_view x = t_[k].text;
    auto writes = [&](std::string_view name) { return writes_in(name, body, body_end); };
    if (t_[k].kind != tk::ident || writes(x) != 1) return none;
    size_t d = 0;
    for (size_t j = body + 1; j < k && d == 0; ++j)
      if (is(j, "uint") && is(j + 1, x) && is(j + 2, "=") && (is(j - 1, ";") || is(j - 1, "{") || is(j - 1, "}"))) d = j + 1;
    if (d == 0) return none;
    size_t end = d + 2;
    while (end < k && !is(end, ";")) ++end;
    if (end >= k || end == d + 2) return none;
    std::vector<std::string> reads;
    const bool value = integer_value(d + 2, end, {"+", "-", "*"}, [&](size_t j, int depth) {
      const std::string_view t = t_[j].text;
      if (at_start.count(t)) {
        // Added, not a unary plus: an operand (not a cast) stands before the '+'.
        const bool added = is(j - 1, "+") && j >= d + 4 &&
                           (t_[j - 2].kind == tk::ident || t_[j - 2].kind == tk::number ||
                            (is(j - 2, ")") && !(is(j - 4, "(") && (is(j - 3, "uint") || is(j - 3, "int")))));
        if (o.start != 0 || depth != 0 || !(j == d + 2 || added) || !(j + 1 == end || is(j + 1, "+") || is(j + 1, "-")))
          return false;
        if (t == t_[iv_set].text && d >= iv_set) return false;
        o.start = j;
        return true;
      }
      if (step_names.count(t)) return true;  // alike in the group
      const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == t; });
      if (v == kept.end() || v->by_reference || (v->type != "uint" && v->type != "int") || writes(t) != 0) return false;
      reads.push_back(v->id);
      return true;
    });
    if (!value || o.start == 0) return none;
    if (!in_scope(d, body, k) || !fixed_names(d, end)) return none;
    invariant.insert(reads.begin(), reads.end());
    o.declaration = d;
    o.value_end = end;
    return o;
  }

  // Whether the declaration whose name is token d, in the loop body that opens at token body, is
  // in scope at token k (no block closes between them).
  bool in_scope(size_t d, size_t body, size_t k) const {
    for (size_t b = d; b-- > body;)
      if (is(b, "}") && match_[b] >= 0) {
        b = static_cast<size_t>(match_[b]);
      } else if (is(b, "{")) {
        return closing(b) >= k;
      }
    return true;
  }

  // Whether the names of tokens [first, last) (casts aside) mean the same everywhere in the kernel
  // being planned: each declared once, never bound to a reference or handed to a function, which
  // could set it unseen.
  bool fixed_names(size_t first, size_t last) const {
    for (size_t j = first; j < last; ++j) {
      if (t_[j].kind != tk::ident || (is(j - 1, "(") && is(j + 1, ")") && (is(j, "uint") || is(j, "int")))) continue;
      if (declarations(plan_first_, plan_last_, t_[j].text) != 1) return false;
      for (size_t u = plan_first_ + 1; u < plan_last_; ++u)
        if (t_[u].kind == tk::ident && t_[u].text == t_[j].text && !is(u - 1, ".") && !is(u - 1, "->") &&
            bound_at(u, plan_first_))
          return false;
    }
    return true;
  }

  // An index of a view in a loop of rounds computed from the pass alone: a name declared once in
  // the body as `uint X = A;` with A made of integer numbers, casts, parentheses, + - * ^ & | ~
  // << >> (total in 32-bit arithmetic: shifts count modulo the width), v before it moves on,
  // 32-bit values of the group the loop never sets, uint and int values the thread keeps and the
  // loop never sets, and other such names. Each lane's index can then be computed before the
  // round, whichever branch its access stands in: the round's least and greatest index are
  // checked once (see rounds_together).
  struct computed_access {
    std::string view;
    size_t name = 0;                 // the index's token at the access (0: none)
    std::vector<size_t> chain;       // the declarations (name tokens) it is computed by, in order
    std::set<std::string> kept_reads;  // values the threads keep that it reads
  };
  computed_access computed_index(size_t k, const std::string& view, size_t body, size_t body_end, size_t iv_set,
                                 const std::vector<kept_variable>& kept,
                                 const std::set<std::string_view>& step_names) const {
    computed_access none, c;
    c.view = view;
    auto writes = [&](std::string_view name) { return writes_in(name, body, body_end); };
    // The declaration of `name` before token `before`: its name token, 0 if none.
    auto declaration = [&](std::string_view name, size_t before) -> size_t {
      for (size_t j = body + 1; j + 2 < before; ++j)
        if (is(j, "uint") && is(j + 1, name) && is(j + 2, "=") && (is(j - 1, ";") || is(j - 1, "{") || is(j - 1, "}")))
          return j + 1;
      return 0;
    };
    if (t_[k].kind != tk::ident) return none;
    std::vector<std::pair<size_t, size_t>> todo = {{k, k}};  // (name token, where it is read)
    std::set<size_t> chain;
    while (!todo.empty()) {
      const auto [at, read_at] = todo.back();
      todo.pop_back();
      const std::string_view x = t_[at].text;
      if (x == t_[iv_set].text && read_at < iv_set) continue;  // v before it moves on
      if (step_names.count(x) && writes(x) == 0) continue;
      const auto kv = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == x; });
      if (kv != kept.end()) {
        if (kv->by_reference || (kv->type != "uint" && kv->type != "int") || writes(x) != 0 || kv->id == t_[iv_set].text ||
            !fixed_names(at, at + 1))
          return none;
        c.kept_reads.insert(kv->id);
        continue;
      }
      const size_t d = declaration(x, read_at);
      if (d == 0 || writes(x) != 1) return none;
      if (!chain.insert(d).second) continue;
      if (chain.size() > 16) return none;
      size_t end = d + 2;
      while (end < body_end && !is(end, ";")) ++end;
      if (end >= body_end || end == d + 2) return none;
      const bool value = integer_value(d + 2, end, {"+", "-", "*", "^", "&", "|", "~", "<<", ">>"}, [&](size_t j, int) {
        todo.push_back({j, d});
        return true;
      });
      if (!value || !in_scope(d, body, k) || !fixed_names(d, end)) return none;
    }
    c.name = k;
    c.chain.assign(chain.begin(), chain.end());
    return c;
  }

  // A loop of rounds at token `first` whose passes all threads of a group take together while
  // every one goes on: a `while (c)` or `for (; c;)` loop without break or continue whose
  // induction variable v (a uint or int the threads keep) is set only by `v = u;` after
  // `T u = v + step;`, or by `v = v + step;`, at the top of the body, with a step the group has
  // alike. If the threads of a one-dimensional group start with consecutive values of v, the
  // lanes run together in chunks of 64: v is the chunk's base plus the lane, the other values the
  // threads keep stay in arrays of the chunk, and the buffers the loop indexes are seen through
  // lane views (no call on an access), so that clang makes the loop over the lanes a vector loop.
  // The chunk leaves when a lane's loop ends and the rounds go on one thread after another.
  // Returns the code that runs it, or nothing.
  std::string rounds_together(size_t first, const std::vector<kept_variable>& kept,
                              const std::vector<kept_variable>& of_pass, const std::set<std::string_view>& step_names, const std::vector<param>& params,
                              const std::string& positions, const whole_grid& grid) {
    const size_t c = closing(first + 1), body = c + 1, body_end = closing(body);
    const size_t cond_first = is(first, "for") ? first + 3 : first + 2;
    const size_t cond_last = is(first, "for") ? c - 1 : c;
    // Each body is compiled twice more: only small ones.
    if (loop_exits(body + 1, body_end, false) || body_end - body > 600) return {};
    bool inner_loops = false;
    for (size_t k = body + 1; k < body_end; ++k) {
      if (t_[k].kind == tk::ident && (is_loop_word(t_[k].text) || t_[k].text == "goto")) inner_loops = true;
      if (src_[t_[k].begin] == '#') return {};
    }
    // The induction variable.
    std::string iv, iv_type;
    size_t step_first = 0, step_last = 0, iv_set = 0;
    for (size_t st = body + 1; st < body_end && iv.empty(); st = statement_end(st, body_end)) {
      const size_t e = statement_end(st, body_end);
      if (e <= st) return {};
      if (t_[st].kind != tk::ident || !is(st + 1, "=") || !is(e - 1, ";")) continue;
      const std::string_view v = t_[st].text;
      const auto k = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& x) { return x.id == v; });
      if (k == kept.end() || k->by_reference || (k->type != "uint" && k->type != "int")) continue;
      size_t sf = 0, sl = 0;
      if (is(st + 2, v) && is(st + 3, "+")) {  // v = v + step;
        sf = st + 4, sl = e - 1;
      } else if (e == st + 4 && t_[st + 2].kind == tk::ident) {  // v = u; after T u = v + step;
        const std::string_view u = t_[st + 2].text;
        for (size_t d = body + 1; d < st; d = statement_end(d, body_end)) {
          const size_t de = statement_end(d, body_end);
          const size_t n = is(d, "const") ? d + 1 : d;
          if ((is(n, "uint") || is(n, "int")) && is(n + 1, u) && is(n + 2, "=") && is(n + 3, v) && is(n + 4, "+") &&
              is(de - 1, ";")) {
            sf = n + 5, sl = de - 1;
            break;
          }
        }
        // u is set only where it is declared.
        size_t writes = 0;
        for (size_t j = body + 1; j < body_end; ++j)
          if (t_[j].kind == tk::ident && t_[j].text == u && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) && written_at(j))
            ++writes;
        if (writes != 1) sf = sl = 0;
      }
      if (sf == 0 || !group_step(sf, sl, step_names)) continue;
      // v is set nowhere else, in the body or the condition.
      size_t writes = 0;
      for (size_t j = cond_first; j < body_end; ++j)
        if (t_[j].kind == tk::ident && t_[j].text == v && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) && written_at(j))
          ++writes;
      if (writes != 1) continue;
      iv = std::string(v), iv_type = k->type, step_first = sf, step_last = sl, iv_set = st;
    }
    // Each value the threads keep takes an array of the chunk on the stack.
    if (iv.empty() || kept.size() > 16) return {};
    for (const auto& k : kept)
      if (k.by_reference) return {};

    // Buffers the lanes see through views: pointer parameters that the loop only indexes, to
    // load an element or to store one by a statement of its own.
    std::vector<std::string> views;
    std::set<std::string> stored;  // views the loop stores to
    for (const auto& p : params) {
      if (!bounded_) break;
      const auto [a, last] = attribute_of(p);
      if (last <= p.first || (!a.empty() && a.compare(0, 7, "buffer(") != 0)) continue;
      bool pointer = false;
      for (size_t k = p.first; k + 1 < last; ++k) pointer = pointer || is(k, "*");
      if (!pointer) continue;
      const std::string_view name = t_[last - 1].text;
      bool used = false, plain_use = true;
      for (size_t k = cond_first; k < body_end && plain_use; ++k) {
        if (t_[k].kind != tk::ident || t_[k].text != name || (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))))
          continue;
        used = true;
        if (!is(k + 1, "[") || match_[k + 1] < 0) {
          plain_use = false;
          break;
        }
        const size_t cl = static_cast<size_t>(match_[k + 1]);
        if (is(cl + 1, ".") || is(cl + 1, "[") || is(cl + 1, "->")) plain_use = false;
        if (t_[cl + 1].kind == tk::punct && assignment_operator(t_[cl + 1].text) &&
            !(is(cl + 1, "=") && (is(k - 1, ";") || is(k - 1, "{") || is(k - 1, "}"))))
          plain_use = false;
        if (is(k - 1, "&") || is(k - 1, "*") || is(k - 1, "++") || is(k - 1, "--")) plain_use = false;
        if (is(cl + 1, "=")) stored.emplace(name);
      }
      if (used && plain_use) views.emplace_back(name);
    }

    // Rounds in which every lane goes on and every access lies inside need no test per lane: when
    // the condition reads no memory and calls nothing, and the loop indexes each view only by v
    // before it moves on or by a copy of that value, a round whose lanes all go on and whose
    // indices [b, b + lanes) lie inside every view runs the lanes without masks.
    bool unchecked = iv_type == "uint";
    for (size_t k = cond_first; k < cond_last && unchecked; ++k) {
      const token& x = t_[k];
      if (x.kind == tk::literal || (x.kind == tk::punct && (assignment_operator(x.text) || x.text == "[" || x.text == "{" ||
                                                              x.text == "->")))
        unchecked = false;
      if (x.kind == tk::ident && is(k + 1, "(") && !scalar_type_names().count(x.text)) unchecked = false;
    }
    std::set<std::string_view> at_start = {t_[iv_set].text};  // v and copies of its value before it moves on
    for (size_t st = body + 1; st < iv_set; st = statement_end(st, body_end)) {
      const size_t e = statement_end(st, body_end);
      if (is(st, "uint") && t_[st + 1].kind == tk::ident && is(st + 2, "=") && is(st + 3, t_[iv_set].text) && e == st + 5) {
        size_t writes = 0;
        for (size_t j = body + 1; j < body_end; ++j)
          if (t_[j].kind == tk::ident && t_[j].text == t_[st + 1].text && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) &&
              written_at(j))
            ++writes;
        if (writes == 1) at_start.insert(t_[st + 1].text);
      }
    }
    // Indices v + c of a view, with c alike in the lanes of a round: each round's lanes then touch
    // the elements [b + c, b + c + lanes), checked once for the round. A round whose range does
    // not lie inside runs its lanes with a test per access.
    std::vector<offset_access> offsets;
    std::set<std::string> invariant;  // values the threads keep that the offsets read
    // Indices computed from the pass alone: each round computes every lane's before it runs and
    // checks the least and the greatest, and runs as one with offsets.
    std::vector<computed_access> computed;
    for (const auto& view : views)
      for (size_t k = cond_first; k < body_end && unchecked; ++k) {
        if (t_[k].kind != tk::ident || t_[k].text != view || (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))))
          continue;
        const size_t cl = closing(k + 1);
        unchecked = cl == k + 3 && at_start.count(t_[k + 2].text) && (t_[k + 2].text != t_[iv_set].text || k < iv_set);
        if (unchecked || cl != k + 3) continue;
        const offset_access o = offset_index(k + 2, view, body, body_end, iv_set, at_start, kept, step_names, invariant);
        unchecked = o.declaration != 0;
        if (unchecked) {
          offsets.push_back(o);
          continue;
        }
        // A body with a loop of its own keeps the form that runs the inner loop's passes in step.
        const computed_access a = inner_loops ? computed_access{} : computed_index(k + 2, view, body, body_end, iv_set, kept, step_names);
        unchecked = a.name != 0;
        if (unchecked && std::none_of(computed.begin(), computed.end(), [&](const computed_access& b) {
              return b.view == view && t_[b.name].text == t_[a.name].text;
            }))
          computed.push_back(a);
      }

    // Divisors `/ X;` or `% X;` that the threads keep and the loop never sets.
    std::set<std::string> divisors;
    for (size_t k = body + 1; k + 2 < body_end; ++k) {
      if (!(is(k, "/") || is(k, "%")) || t_[k + 1].kind != tk::ident || !is(k + 2, ";")) continue;
      const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == t_[k + 1].text; });
      if (v == kept.end() || v->id == iv || v->by_reference || v->type != "uint") continue;
      bool set = false;
      for (size_t j = cond_first; j < body_end && !set; ++j)
        set = t_[j].kind == tk::ident && t_[j].text == v->id && !is(j - 1, ".") && !is(j - 1, "->") && written_at(j);
      if (!set) divisors.insert(v->id);
    }

    // Shares of the grid may read a view at offsets from v when the loop stores to it nowhere: the
    // passes then still store only to elements of their own.
    bool loaded_offsets = computed.empty();
    for (const auto& o : offsets) loaded_offsets = loaded_offsets && !stored.count(o.view);
    size_t bound_first = shares_bound(first, iv, iv_set, step_first, step_last, unchecked && loaded_offsets, views,
                                      kept, step_names, grid);
    // Shares of the grid may also read views at any index (an element another pass's loads
    // reached, an index loaded from memory, an inner loop's own) when the loop stores to them
    // nowhere and the run finds them apart from every view it stores to: each pass still stores
    // only to elements of its own and reads nothing another pass writes. Those views are tested
    // at every access, in pieces too; the loop's other views are indexed by v (or a copy) only.
    std::set<std::string> free_views;
    if (bound_first == 0 && !unchecked && bounded_ && iv_type == "uint") {
      bool own = true;
      for (const auto& view : views)
        each_occurrence(cond_first, body_end, view, [&](size_t k) {
          if (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) return false;
          const size_t cl = closing(k + 1);
          if (cl == k + 3 && at_start.count(t_[k + 2].text) && (t_[k + 2].text != t_[iv_set].text || k < iv_set)) return false;
          if (stored.count(view)) own = false;
          free_views.insert(view);
          return !own;
        });
      if (own && !(inner_loops && inner_loop_follows_lanes(body, body_end, views, kept, grid.names))) {
        bound_first = shares_bound(first, iv, iv_set, step_first, step_last, true, views, kept, step_names, grid, true);
        if (bound_first != 0) offsets.clear();  // tested as free views
      }
      if (bound_first == 0) free_views.clear();
    }

    const std::string n = std::to_string(copies_);
    auto line = [&](size_t l) { return "\n#line " + std::to_string(l) + " \"program_source\"\n"; };
    const std::string here = line(line_of(first));
    add_marker(t_[cond_first].begin, "c{", true);
    add_marker(t_[cond_last - 1].end, "c}", false);
    add_marker(t_[body].begin, "b{", true);
    add_edit(t_[body_end].end, 0, marker("b}"));  // before what the rounds put there
    add_marker(t_[step_first].begin, "e{", true);
    add_marker(t_[step_last - 1].end, "e}", false);
    auto lv = [](std::string_view id) { return lane_slot("__sm_c0 + __sm_l", id); };
    std::string load, lane, store, back;
    for (const auto& k : kept) {
      if (k.id == iv) continue;
      bool set = false;
      for (size_t j = cond_first; j < body_end && !set; ++j)
        set = t_[j].kind == tk::ident && t_[j].text == k.id && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) && written_at(j);
      load += k.type + " __sm_s_" + k.id + "[64]; for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) __sm_s_" + k.id +
              "[__sm_l] = " + lv(k.id) + "; ";
      lane += k.type + " " + k.id + " = __sm_s_" + k.id + "[__sm_l]; ";
      if (set) {
        store += "__sm_s_" + k.id + "[__sm_l] = " + k.id + "; ";
        back += "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) " + lv(k.id) + " = __sm_s_" + k.id + "[__sm_l]; ";
      }
    }
    // inner: every view tested through the lane's fault record; raw: none; free_tested: the free views only.
    std::string outer, inner, raw, free_tested, covers, prefetch;
    for (const auto& v : views) {
      outer += "auto& __sm_o_" + v + " = " + v + "; ";
      const std::string tested = "const auto " + v + " = ::metal::__sm::lane_view(__sm_o_" + v + ", __sm_f); (void)" + v + "; ";
      const std::string open = "const auto " + v + " = __sm_o_" + v + ".__p; (void)" + v + "; ";
      inner += tested;
      raw += open;
      free_tested += free_views.count(v) ? tested : open;
      covers += " && ::metal::__sm::lane_covers(__sm_o_" + v + ", __sm_b, __sm_m)";
      prefetch += "::metal::__sm::lane_prefetch<" + std::string(stored.count(v) ? "true" : "false") + ">(__sm_o_" + v +
                  ", __sm_b, __sm_e, __sm_m); ";
    }
    const std::string lane_head =
        "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { const uint32_t __sm_x = __sm_c0 + __sm_l, __sm_y = 0, "
        "__sm_z = 0, __sm_i = __sm_x; (void)__sm_x; (void)__sm_y; (void)__sm_z; (void)__sm_i; " + positions;
    // A lane's fault record: cleared before its pass, kept after it, the span's reported at its end.
    const std::string fresh_fault = "::metal::__sm::lane_fault __sm_f = {0ul, 0l}; ";
    const std::string keep_fault = "__sm_lf[__sm_l] = __sm_f; __sm_bad |= __sm_f.what; ";
    const std::string report_faults = "if (__sm_bad) ::metal::__sm::report_lane_faults(__sm_lf, __sm_m); ";
    const std::string yield_once =
        inner_loops ? std::string() : "::metal::__sm::no_yield __softmetal_due; (void)__softmetal_due; ";
    const std::string lane_iv = iv_type + " " + iv + " = (" + iv_type + ")(__sm_b + __sm_l); ";
    const std::string step = "(uint32_t)(/*@sm" + n + ":E*/)";
    // The end of a round of lanes that test their accesses: when a lane's loop ended, each lane's
    // v as its pass left it and the chunk leaves, the rest going on one thread after another.
    const std::string round_end = "if (__sm_on != __sm_m) { const uint32_t __sm_e = " + step + "; "
                                  "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lv(iv) + " = (" + iv_type +
                                  ")(__sm_b + __sm_l + (__sm_cs[__sm_l] ? __sm_e : 0u)); __sm_act[__sm_c0 + __sm_l] = "
                                  "__sm_cs[__sm_l]; } break; } __sm_b += " + step + "; } ";
    std::string rounds;
    if (unchecked && (!offsets.empty() || !computed.empty())) {
      // As below, with each view's range [b + c, b + c + lanes) checked for every index v + c of it
      // (c as the chunk's first lane has it, the values c reads alike in all lanes); a round whose
      // ranges do not all lie inside runs its lanes with a test per access and the rounds go on.
      // A divisor `/ X;` or `% X;` that the threads keep and the loop never sets is read as the
      // chunk's too, tested nonzero before the round: the division's test for zero then folds away.
      for (const auto& name : divisors) invariant.insert(name);
      std::string alike = "bool __sm_alike = true; ", ranges;
      for (const auto& name : invariant)
        alike += "for (uint32_t __sm_l = 1; __sm_l < __sm_m; ++__sm_l) __sm_alike &= __sm_s_" + name + "[__sm_l] == __sm_s_" +
                 name + "[0]; ";
      for (const auto& name : divisors) alike += "__sm_alike = __sm_alike && __sm_s_" + name + "[0] != 0u; ";
      std::string within;  // the rounds' test of v's own range
      for (const auto& v : views) {
        alike += "const ::metal::__sm::lane_window __sm_w_" + v + " = ::metal::__sm::lane_window_of(__sm_o_" + v + "); ";
        within += " && ::metal::__sm::lane_within(__sm_w_" + v + ", __sm_b, __sm_m)";
      }
      if (!computed.empty()) {
        // One pass over the round's lanes computes every computed index of each and its least
        // and greatest value.
        std::set<size_t> chain;
        std::set<std::string> reads;
        for (const auto& a : computed) {
          chain.insert(a.chain.begin(), a.chain.end());
          reads.insert(a.kept_reads.begin(), a.kept_reads.end());
        }
        std::string lanes = "const uint " + iv + " = (uint)(__sm_b + __sm_l); (void)" + iv + "; ";
        for (const auto& name : reads) {
          const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == name; });
          lanes += "const " + v->type + " " + name + " = __sm_s_" + name + "[__sm_l]; (void)" + name + "; ";
        }
        for (const size_t d : chain) {
          size_t end = d + 2;
          while (!is(end, ";")) ++end;
          lanes += "const uint " + std::string(t_[d].text) + " = " + piece(t_[d + 2].begin, t_[end].begin) + "; (void)" +
                   std::string(t_[d].text) + "; ";
        }
        std::string extremes, fold, test;
        for (size_t x = 0; x < computed.size(); ++x) {
          const std::string lo = "__sm_lo" + std::to_string(x), hi = "__sm_hi" + std::to_string(x);
          const std::string index(t_[computed[x].name].text);
          extremes += "uint32_t " + lo + " = 4294967295u, " + hi + " = 0u; ";
          fold += lo + " = " + index + " < " + lo + " ? " + index + " : " + lo + "; " + hi + " = " + index + " > " + hi +
                  " ? " + index + " : " + hi + "; ";
          test += " && ::metal::__sm::lane_within(__sm_w_" + computed[x].view + ", " + lo + ", (unsigned long)" + hi + " - " +
                  lo + " + 1ul)";
        }
        ranges += "if (__sm_all) { " + extremes + "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lanes + fold +
                  "} __sm_all = true" + test + "; } ";
      }
      for (const auto& o : offsets) {
        std::string binds = "const uint " + std::string(t_[o.start].text) + " = (uint)__sm_b; ";
        for (const auto& name : invariant) {
          const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == name; });
          binds += "const " + v->type + " " + name + " = __sm_s_" + name + "[0]; (void)" + name + "; ";
        }
        ranges += "if (__sm_all) { " + binds + "const uint32_t __sm_lo = (uint32_t)(" +
                  piece(t_[o.declaration + 2].begin, t_[o.value_end].begin) + "); __sm_all = (uint64_t)__sm_lo + __sm_m <= "
                  "4294967296ull && ::metal::__sm::lane_within(__sm_w_" + o.view + ", __sm_lo, __sm_m); } ";
      }
      // Inside, the lanes read the values they have alike as the chunk's: clang then sees them
      // fixed in the loop over the lanes (a divisor's test for zero would leave the loop). The
      // lanes are threads that nothing orders against each other: clang may make the loop over
      // them a vector loop without proving their accesses apart.
      std::string lane_alike;
      for (const auto& k : kept)
        if (k.id != iv) {
          lane_alike += k.type + " " + k.id + " = __sm_s_" + k.id + (invariant.count(k.id) ? "[0]; " : "[__sm_l]; ");
          if (divisors.count(k.id)) lane_alike += "__builtin_assume(" + k.id + " != 0u); ";
        }
      rounds = alike + "::metal::__sm::lane_fault __sm_lf[64]; for (;;) { __softmetal_loop_top(__softmetal_due); "
               "bool __sm_all = __sm_alike" + within + "; " + ranges + "bool __sm_go = true; "
               "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lane_iv + lane + "__sm_go &= (bool)(" +
               line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here + "); } if (!__sm_go) { for (uint32_t __sm_l = 0; "
               "__sm_l < __sm_m; ++__sm_l) " + lv(iv) + " = (" + iv_type + ")(__sm_b + __sm_l); break; } "
               "const uint32_t __sm_e = " + step + "; if (__sm_all) { " + prefetch +
               "_Pragma(\"clang loop vectorize(assume_safety)\") " + lane_head + raw + yield_once + lane_iv +
               lane_alike + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); " + store + "} } else { "
               "unsigned long __sm_bad = 0; " + lane_head + fresh_fault + inner +
               yield_once + lane_iv + lane + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); " +
               store + keep_fault + "} " + report_faults + "} __sm_b += __sm_e; } ";
    } else if (unchecked) {
      // Rounds whose lanes all go on inside every view, with what a later round reads asked for
      // ahead; the first round that is not such leaves the rest to the rounds one thread after
      // another.
      rounds = "for (;;) { __softmetal_loop_top(__softmetal_due); bool __sm_all = true" + covers +
               "; if (__sm_all) for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lane_iv + lane +
               "__sm_all &= (bool)(" + line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here +
               "); } if (!__sm_all) { for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) " + lv(iv) + " = (" +
               iv_type + ")(__sm_b + __sm_l); break; } const uint32_t __sm_e = " + step + "; " + prefetch +
               lane_head + raw + yield_once + lane_iv + lane + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" +
               here + " while (0); " + store + "} __sm_b += __sm_e; } ";
    } else if (const inner_loop il = lockstep_inner_loop(body + 1, body_end, kept); il.first != 0) {
      // As below, with the inner loop's passes in step: each lane runs what comes before the
      // loop and keeps what it declared (and v) in arrays of the chunk; then the inner loop's
      // rounds go over the lanes whose inner loop goes on; then each lane runs what follows.
      add_marker(t_[body].end, "p{", true);
      add_marker(t_[il.first].begin, "p}", true);
      add_marker(t_[il.cond_first].begin, "i{", true);
      add_marker(t_[il.cond_last - 1].end, "i}", false);
      add_marker(t_[il.body].begin, "j{", true);
      add_marker(t_[il.body_end].end, "j}", false);
      add_marker(t_[il.body_end].end, "q{", false);
      add_marker(t_[body_end].begin, "q}", true);
      std::string arrays, save, reload;
      auto keep = [&](const std::string& id, const std::string& type) {
        arrays += type + " __sm_p_" + id + "[64]; ";
        save += "__sm_p_" + id + "[__sm_l] = " + id + "; ";
        reload += type + " " + id + " = __sm_p_" + id + "[__sm_l]; ";
      };
      keep(iv, iv_type);
      for (const auto& [id, type] : il.declared) keep(id, type);
      // The variables of the pass are declared in the part before the inner loop.
      for (const auto& p : of_pass) keep(p.id, p.type);
      const std::string no_yield = "::metal::__sm::no_yield __softmetal_due; (void)__softmetal_due; ";
      // The lanes' fault records go from part to part in two arrays of words. The lanes of a
      // round are threads that nothing orders against each other, and each keeps to its own
      // element of the arrays: clang may make the inner rounds' loop over them a vector loop
      // without proving their accesses apart.
      const std::string lane_again = "::metal::__sm::lane_fault __sm_f = {__sm_fw[__sm_l], __sm_fo[__sm_l]}; " + inner +
                                     no_yield + lane + reload;
      const std::string fault_kept = "__sm_fw[__sm_l] = __sm_f.what; __sm_fo[__sm_l] = __sm_f.offset; ";
      rounds = "unsigned char __sm_cs[64], __sm_in[64]; unsigned long __sm_fw[64]; long __sm_fo[64]; " + arrays +
               "for (;;) { __softmetal_loop_top(__softmetal_due); uint32_t __sm_on = 0; unsigned long __sm_bad = 0; " +
               lane_head + fresh_fault + inner + no_yield + lane_iv + lane +
               "bool __sm_c = (" + line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here +
               "); __sm_cs[__sm_l] = __sm_c; __sm_in[__sm_l] = __sm_c; __sm_on += __sm_c; if (__sm_c) { " +
               line(line_of(body)) + "/*@sm" + n + ":P*/" + here + save + "} " + store + fault_kept + "} "
               // Lanes whose inner loop ended store back what they loaded: whole vectors, which
               // the next round's loads take from the store buffer.
               "for (;;) { __softmetal_loop_top(__softmetal_due); uint32_t __sm_more = 0; "
               "_Pragma(\"clang loop vectorize(assume_safety)\") " + lane_head + lane_again +
               "bool __sm_ic = false; if (__sm_in[__sm_l]) { __sm_ic = (" + line(line_of(il.cond_first)) + "/*@sm" + n +
               ":I*/" + here + "); if (__sm_ic) { do " + line(line_of(il.body)) + "/*@sm" + n + ":J*/" + here +
               " while (0); } } __sm_in[__sm_l] = __sm_ic; __sm_more += __sm_ic; " + save + store + fault_kept +
               "} if (__sm_more == 0) break; } " + lane_head + "if (__sm_cs[__sm_l]) { " + lane_again + "{ " +
               line(line_of(il.body_end)) + "/*@sm" + n + ":Q*/" + here + " } " + store + fault_kept +
               "} __sm_bad |= __sm_fw[__sm_l]; } "
               "if (__sm_bad) { ::metal::__sm::lane_fault __sm_lf[64]; for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) "
               "__sm_lf[__sm_l] = {__sm_fw[__sm_l], __sm_fo[__sm_l]}; ::metal::__sm::report_lane_faults(__sm_lf, __sm_m); } " +
               round_end;
    } else {
      // Every lane through views that test its accesses; the chunk leaves when a lane's loop ends.
      rounds = "unsigned char __sm_cs[64]; ::metal::__sm::lane_fault __sm_lf[64]; for (;;) { "
               "__softmetal_loop_top(__softmetal_due); uint32_t __sm_on = 0; unsigned long __sm_bad = 0; " +
               lane_head + fresh_fault + inner + yield_once + lane_iv + lane +
               "bool __sm_c = (" + line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here + "); if (__sm_c) { do " +
               line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); } __sm_cs[__sm_l] = __sm_c; "
               "__sm_on += __sm_c; " + store + keep_fault + "} " + report_faults + round_end;
    }
    std::string shares;
    if (bound_first != 0 && share_slots_ < SM_TAKE_SLOTS) {
      // The whole grid's passes [0, E): every thread starts at its position in the grid and the
      // step is the grid's thread count, so the threads together take each value of [0, E) once.
      // The groups take them in contiguous pieces from a counter of the loop's own (see
      // lane_piece), in chunks of 64 lanes. The passes [A, C) whose elements (at every offset)
      // lie inside every view run without tests. The group that takes the last piece, [.., C),
      // runs the passes [0, A) and then [C, E) after it, in order and with a test per access (or
      // without, in a chunk inside every view after all), so that the fault a run reports is that
      // of the first pass outside, whichever group got there first. Each thread's v then ends as its own loop would have left
      // it, and the rounds below find every loop ended. The loop stands outside every other loop
      // of the kernel (a loop of rounds inside one is no item of its own), so that each group
      // runs this once and the counter serves one instance of the loop.
      add_marker(t_[bound_first].begin, "r{", true);
      add_marker(t_[cond_last - 1].end, "r}", false);
      std::string grid_values, lane_values, apart, nonzero;
      for (const auto& k : kept) {
        if (k.id == iv) continue;
        grid_values += k.type + " " + k.id + " = " + lane_slot("0", k.id) + "; (void)" + k.id + "; ";
        if (!grid.accumulators.count(k.id)) lane_values += "const " + k.type + " " + k.id + " = __sm_v_" + k.id + "; ";
        // A divisor of the grid is tested nonzero once (else the threads' own passes meet it):
        // the divisions' tests then fold away and the passes vectorise.
        if (divisors.count(k.id)) {
          nonzero += " && " + k.id + " != 0u";
          lane_values += "__builtin_assume(" + k.id + " != 0u); ";
        }
      }
      std::string grid_copies;
      for (const auto& k : kept)
        if (k.id != iv && !grid.accumulators.count(k.id))
          grid_copies += "const " + k.type + " __sm_v_" + k.id + " = " + lane_slot("0", k.id) + "; ";
      // Each lane of a chunk folds its passes into an accumulator of its own, from the operation's
      // identity; the share's total goes to the group's first thread.
      std::string lane_back, fold;
      for (const auto& k : kept) {
        const auto a = grid.accumulators.find(k.id);
        if (a == grid.accumulators.end()) continue;
        const std::string op(1, a->second), acc = "__sm_a_" + k.id;
        grid_copies += k.type + " " + acc + "[64]; for (uint32_t __sm_l = 0; __sm_l < 64u; ++__sm_l) " + acc + "[__sm_l] = (" +
                       k.type + ")" + (op == "&" ? "~(" + k.type + ")0" : "0") + "; ";
        lane_values += k.type + " " + k.id + " = " + acc + "[__sm_l]; ";
        lane_back += acc + "[__sm_l] = " + k.id + "; ";
        fold += "{ " + k.type + " __sm_t = " + acc + "[0]; for (uint32_t __sm_l = 1; __sm_l < 64u; ++__sm_l) __sm_t = (" +
                k.type + ")(__sm_t " + op + " " + acc + "[__sm_l]); " + lane_slot("0", k.id) + " = (" + k.type + ")(" + lane_slot("0", k.id) +
                " " + op + " __sm_t); } ";
      }
      // The atomics that take the accumulated values go to memory the loop does not reach.
      for (const auto& t : grid.targets) {
        for (const auto& v : views) apart += " && ::metal::__sm::lane_disjoint(" + std::string(t) + ", " + v + ")";
        for (const auto& from : grid.loaded)
          apart += " && ::metal::__sm::lane_disjoint(" + std::string(t) + ", " + std::string(from) + ")";
      }
      const auto start = grid.starts.at(iv);
      for (const auto& a : views)
        if (stored.count(a))
          for (const auto& from : grid.loaded) apart += " && ::metal::__sm::lane_disjoint(" + a + ", " + std::string(from) + ")";
      for (const auto& a : views)
        for (const auto& v : views)
          if (a < v && (stored.count(a) || stored.count(v)))
            apart += " && ::metal::__sm::lane_" + std::string(free_views.count(a) || free_views.count(v) ? "disjoint" : "apart") +
                     "(__sm_o_" + a + ", __sm_o_" + v + ")";
      // A view read at offsets shares no byte with one the loop stores to: another pass's store
      // would be seen otherwise. The passes whose every offset access lies inside its view,
      // [__sm_ca, __sm_ci), run without tests; those before and after run in order with tests.
      std::set<std::string> offset_views;
      std::string narrow;
      for (const auto& o : offsets) {
        if (offset_views.insert(o.view).second)
          for (const auto& a : views)
            if (stored.count(a)) apart += " && ::metal::__sm::lane_disjoint(__sm_o_" + o.view + ", __sm_o_" + a + ")";
        std::string binds = "const uint " + std::string(t_[o.start].text) + " = 0u; ";
        for (const auto& name : invariant) binds += "const auto " + name + " = __sm_v_" + name + "; (void)" + name + "; ";
        narrow += "{ " + binds + "::metal::__sm::lane_offset_inside(__sm_ca, __sm_ci, ::metal::__sm::lane_window_of(__sm_o_" +
                  o.view + "), (uint32_t)(" + piece(t_[o.declaration + 2].begin, t_[o.value_end].begin) + ")); } ";
      }
      const std::string share_head = "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + yield_once + lane_iv + lane_values;
      // The passes of a piece inside every view run in spans of 1024 lanes, a loop top for each:
      // clang's vector loop over a span (and its test that the views' elements do not overlap)
      // then costs little beside the passes. Lanes that fold into accumulators keep spans of 64,
      // one element of the accumulators' arrays each.
      // Free views test each access: a span keeps a fault record a lane, reported when it ends.
      const std::string span = fold.empty() && free_views.empty() ? "1024u" : "64u";
      const std::string fault_records = "::metal::__sm::lane_fault __sm_lf[64]; unsigned long __sm_bad = 0; ";
      const bool tests = !free_views.empty();
      std::string inside;
      for (const auto& v : views)
        if (!free_views.count(v)) inside += ", __sm_o_" + v;
      shares =
          "{ const uint64_t __sm_gn = __sm_group->threadgroups_per_grid[0], __sm_gt = __sm_gn * __sm_w, "
          "__sm_gi = __sm_g[0]; uint64_t __sm_ge = 0; bool __sm_whole = __sm_group->threadgroups_per_grid[1] == 1u && "
          "__sm_group->threadgroups_per_grid[2] == 1u && (uint64_t)" + step + " == __sm_gt; { " + grid_values +
          "const auto __sm_ev = (/*@sm" + n + ":R*/); __sm_whole = __sm_whole && (__is_same(decltype(+__sm_ev), int) || "
          "__is_same(decltype(+__sm_ev), unsigned int))" + nonzero + "; __sm_ge = (uint32_t)__sm_ev; } "
          "__sm_whole = __sm_whole && __sm_ge + __sm_gt <= 4294967296ull && " + std::to_string(start.second) +
          "ull * __sm_w + " + std::to_string(start.first) + "ull == __sm_w; "
          "for (uint32_t __sm_x = 0; __sm_x < __sm_n; ++__sm_x) __sm_whole &= (uint64_t)(uint32_t)" + lane_slot("__sm_x", iv) +
          " == __sm_gi * __sm_w + __sm_x; " + outer + "__sm_whole = __sm_whole" + apart + "; "
          "if (__sm_whole) { " + grid_copies + "uint64_t __sm_ca = 0u, __sm_ci = ::metal::__sm::lane_inside(__sm_ge" +
          inside + "); " + narrow + "if (__sm_ci < __sm_ca) __sm_ca = __sm_ci = 0u; "
          "const uint64_t __sm_ps = ::metal::__sm::lane_piece(__sm_ge, __sm_gn), __sm_pl = (__sm_ci - __sm_ca) / __sm_ps; "
          "for (;;) { const uint64_t __sm_pk = __softmetal_services->take(" + std::to_string(share_slots_) +
          "u, 1u); if (__sm_pk > __sm_pl) break; const uint64_t __sm_p1 = __sm_pk == __sm_pl ? __sm_ci : __sm_ca + __sm_pk * __sm_ps + __sm_ps; "
          "for (uint64_t __sm_q = __sm_ca + __sm_pk * __sm_ps; __sm_q < __sm_p1; __sm_q += " + span + ") { __softmetal_loop_top(__softmetal_due); "
          "const uint32_t __sm_b = (uint32_t)__sm_q, __sm_m = __sm_p1 - __sm_q < " + span + " ? (uint32_t)(__sm_p1 - __sm_q) : " + span + "; " +
          (tests ? fault_records : "") + share_head + (tests ? fresh_fault + free_tested : raw) + "do " + line(line_of(body)) +
          "/*@sm" + n + ":B*/" + here + " while (0); " + lane_back + (tests ? keep_fault : "") + "} " +
          (tests ? report_faults : "") + "} "
          "if (__sm_pk == __sm_pl) for (int __sm_part = 0; __sm_part < 2; ++__sm_part) "
          "for (uint64_t __sm_q = __sm_part ? __sm_ci : 0u, __sm_qe = __sm_part ? __sm_ge : __sm_ca; __sm_q < __sm_qe; __sm_q += 64u) { "
          "__softmetal_loop_top(__softmetal_due); "
          "const uint32_t __sm_b = (uint32_t)__sm_q, __sm_m = __sm_qe - __sm_q < 64u ? (uint32_t)(__sm_qe - __sm_q) : 64u; "
          "if (" + std::string(offsets.empty() && !tests ? "true" + covers : "false") + ") { " + share_head + raw + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here +
          " while (0); " + lane_back + "} } else { " + fault_records + share_head + fresh_fault + inner + "do " +
          line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); " + lane_back + keep_fault + "} " + report_faults +
          "} } } " + fold +
          "for (uint32_t __sm_x = 0; __sm_x < __sm_n; ++__sm_x) { const uint64_t __sm_s = __sm_gi * __sm_w + __sm_x; " +
          lane_slot("__sm_x", iv) + " = (" + iv_type + ")(__sm_s >= __sm_ge ? __sm_s : __sm_s + (__sm_ge - __sm_s + "
          "__sm_gt - 1u) / __sm_gt * __sm_gt); } } } ";
      ++share_slots_;
    }
    std::string code =
        marker("f{") + " if (__sm_h == 1u && __sm_d == 1u) { " + shares + "bool __sm_fast = true; const uint32_t __sm_b0 = (uint32_t)" +
        lane_slot("0", iv) + "; for (uint32_t __sm_x = 0; __sm_x < __sm_n; ++__sm_x) __sm_fast &= (uint32_t)" +
        lane_slot("__sm_x", iv) + " == __sm_b0 + __sm_x; if (__sm_fast) { " + outer +
        "for (uint32_t __sm_c0 = 0; __sm_c0 < __sm_n; __sm_c0 += 64u) { const uint32_t __sm_m = __sm_n - __sm_c0 < 64u ? "
        "__sm_n - __sm_c0 : 64u; uint32_t __sm_b = __sm_b0 + __sm_c0; " + load + rounds + back + "} } } " + marker("f}") + " ";
    ++copies_;
    return code;
  }

  // Copies the marked condition, body and step of each loop of rounds whose lanes run together
  // into the code that runs them; drops that code where a mark is missing.
  static std::string apply_copies(std::string text, size_t copies) {
    for (size_t n = 0; n < copies; ++n) {
      const std::string tag = "/*@sm" + std::to_string(n) + ":";
      auto span = [&](const std::string& what, std::string& out) {
        const std::string open = tag + what + "{*/", close = tag + what + "}*/";
        const size_t a = text.find(open);
        const size_t z = a == std::string::npos ? a : text.find(close, a);
        if (z == std::string::npos) return false;
        out = text.substr(a + open.size(), z - a - open.size());
        return true;
      };
      std::string cond, body, step, fast, bound;
      bool ok = span("c", cond) && span("b", body) && span("e", step) && span("f", fast);
      if (ok && fast.find(tag + "R*/") != std::string::npos) ok = span("r", bound);
      std::string before, inner_cond, inner_body, after;
      if (ok && fast.find(tag + "P*/") != std::string::npos)
        ok = span("p", before) && span("i", inner_cond) && span("j", inner_body) && span("q", after);
      const size_t f = text.find(tag + "f{*/");
      if (f == std::string::npos) continue;
      const std::string end = tag + "f}*/";
      const size_t fe = text.find(end, f);
      if (fe == std::string::npos) continue;
      if (!ok) {
        text.erase(f, fe + end.size() - f);
        continue;
      }
      // The step and the bound go on one line: a line comment in them ends there.
      auto one_line = [](const std::string& from) {
        std::string flat;
        for (size_t i = 0; i < from.size(); ++i) {
          if (from.compare(i, 2, "//") == 0) {
            while (i < from.size() && from[i] != '\n') ++i;
            flat += ' ';
          } else {
            flat += from[i] == '\n' ? ' ' : from[i];
          }
        }
        return flat;
      };
      auto put = [&](const std::string& what, const std::string& by) {
        for (size_t at = fast.find(tag + what + "*/"); at != std::string::npos; at = fast.find(tag + what + "*/", at + by.size()))
          fast.replace(at, tag.size() + what.size() + 2, by);
      };
      put("C", cond);
      put("B", body);
      put("E", one_line(step));
      put("R", one_line(bound));
      put("P", before);
      put("I", inner_cond);
      put("J", inner_body);
      put("Q", after);
      text.replace(f, fe + end.size() - f, fast);
    }
    return text;
  }

  std::string launcher(const std::string& name, size_t open, size_t close, bool lanes) {
    std::vector<param> params = parameters(open, close);
    std::string args, checks;
    unsigned next_buffer = 0, next_texture = 0;
    for (auto& p : params) {
      // Take the [[...]] attribute out of the declaration.
      size_t last = p.last;
      for (size_t k = p.first; k + 1 < p.last; ++k) {
        if (is(k, "[") && is(k + 1, "[") && match_[k] > 0) {
          const size_t c = static_cast<size_t>(match_[k]);
          p.attribute = text_between(k + 2, c > k + 2 ? c - 1 : k + 2);
          p.attribute.erase(std::remove(p.attribute.begin(), p.attribute.end(), ' '), p.attribute.end());
          std::string blank = src_.substr(t_[k].begin, t_[c].end - t_[k].begin);
          for (char& ch : blank)
            if (ch != '\n') ch = ' ';
          add_edit(t_[k].begin, blank.size(), blank);
          last = std::min(last, k);
          break;
        }
      }
      if (last <= p.first) continue;
      const size_t name_tok = last - 1;
      const std::string type = text_between(p.first, name_tok);
      bool is_texture = false, is_pointer = false, is_reference = false;
      size_t declarator = name_tok;  // the first '*' or '&'
      for (size_t k = p.first; k < name_tok; ++k) {
        if (t_[k].text.substr(0, 7) == "texture") is_texture = true;
        if (is(k, "*")) is_pointer = true;
        if (is(k, "&")) is_reference = true;
        if ((is(k, "*") || is(k, "&")) && declarator == name_tok) declarator = k;
      }
      // The element type of a buffer parameter.
      const std::string pointee = text_between(p.first, declarator);
      std::string arg;
      const std::string& a = p.attribute;
      auto index_of = [&](const char* kind, unsigned& next) -> unsigned {
        const std::string prefix = std::string(kind) + "(";
        unsigned idx = next;
        if (a.compare(0, prefix.size(), prefix) == 0) idx = static_cast<unsigned>(std::strtoul(a.c_str() + prefix.size(), nullptr, 0));
        next = next + 1;
        return idx;
      };
      static const char* const arrays[] = {"thread_position_in_threadgroup", "threadgroup_position_in_grid",
                                           "thread_position_in_grid", "threads_per_threadgroup",
                                           "threadgroups_per_grid"};
      static const char* const scalars[] = {"thread_index_in_threadgroup", "thread_index_in_simdgroup",
                                            "simdgroup_index_in_threadgroup"};
      bool done = false;
      for (const char* f : arrays)
        if (a == f) {
          arg = "::metal::__sm::builtin<" + type + ">(__sm_args->ids->" + f + ")";
          done = true;
        }
      for (const char* f : scalars)
        if (a == f) {
          arg = "::metal::__sm::builtin<" + type + ">(__sm_args->ids->" + f + ")";
          done = true;
        }
      if (!done && (a == "threads_per_simdgroup" || a == "thread_execution_width")) {
        arg = "::metal::__sm::builtin<" + type + ">(32u)";
        done = true;
      }
      if (!done && a == "threads_per_grid") {
        arg = "::metal::__sm::builtin<" + type + ">(__sm_grid)";
        checks +=
            "  const uint32_t __sm_grid[3] = {"
            "__sm_args->ids->threads_per_threadgroup[0] * __sm_args->ids->threadgroups_per_grid[0], "
            "__sm_args->ids->threads_per_threadgroup[1] * __sm_args->ids->threadgroups_per_grid[1], "
            "__sm_args->ids->threads_per_threadgroup[2] * __sm_args->ids->threadgroups_per_grid[2]};\n";
        done = true;
      }
      if (!done && !a.empty() && a.compare(0, 7, "buffer(") != 0 && a.compare(0, 8, "texture(") != 0) {
        checks += "  static_assert(sizeof(int) == 0, \"unsupported kernel parameter attribute [[" + a + "]]\");\n";
        arg = "{}";
        done = true;
      }
      if (!done) {
        if (is_texture) {
          const unsigned idx = index_of("texture", next_texture);
          arg = "::metal::__softmetal_bind_texture<" + type + ">(__sm_args->textures[" + std::to_string(idx) + "])";
          if (idx >= 31) checks += "  static_assert(sizeof(int) == 0, \"texture index out of range\");\n";
        } else {
          const unsigned idx = index_of("buffer", next_buffer);
          const std::string slot = "__sm_args->buffers[" + std::to_string(idx) + "]";
          if (idx >= 31) checks += "  static_assert(sizeof(int) == 0, \"buffer index out of range\");\n";
          const std::string number = std::to_string(idx);
          if (bounded_) {
            if (is_pointer) {
              add_edit(t_[p.first].begin, t_[name_tok - 1].end - t_[p.first].begin,
                       "::metal::__sm::ptr<" + pointee + ">");
              arg = "::metal::__sm::bind_buffer<" + pointee + ">(__sm_args, " + number + ")";
              bounded_names_.insert(t_[name_tok].text);
            } else if (is_reference) {
              arg = "::metal::__sm::bind_reference<" + pointee + ">(__sm_args, " + number + ")";
            } else {
              arg = "::metal::__sm::bit_copy<" + type + ">(&::metal::__sm::bind_reference<" + type +
                    ">(__sm_args, " + number + "))";
            }
          } else if (is_pointer) {
            arg = "(" + type + ")(" + slot + ")";
          } else if (is_reference) {
            std::string base = type;
            base[base.rfind('&')] = '*';
            arg = "*(" + base + ")(" + slot + ")";
          } else {
            arg = "::metal::__sm::bit_copy<" + type + ">(" + slot + ")";
          }
        }
      }
      if (!args.empty()) args += ", ";
      args += arg;
    }
    if (lanes) args += std::string(args.empty() ? "" : ", ") + "__sm_args->ids";
    return "extern \"C\" __attribute__((visibility(\"default\"))) void __softmetal_launch_" + name +
           "(const struct sm_launch_args* __sm_args) {\n" + checks + "  " + name + "(" + args +
           ");\n  (void)__sm_args;\n}\n";
  }

  // The source bytes [begin, end) with the edits that lie inside them (insertions at either end
  // too), in the order apply keeps.
  std::string apply(size_t begin, size_t end, std::vector<edit> edits) const {
    // At one position, insertions go before a replacement; otherwise edits keep their order.
    std::stable_sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) {
      if (a.pos != b.pos) return a.pos < b.pos;
      if ((a.erase == 0) != (b.erase == 0)) return a.erase == 0;
      return a.seq < b.seq;
    });
    std::string out;
    out.reserve(end - begin + (end - begin) / 4);
    size_t at = begin;
    for (const auto& e : edits) {
      if (e.pos < at || e.pos + e.erase > end) continue;  // overlapping edits cannot happen; keep the first
      out.append(src_, at, e.pos - at);
      out += e.insert;
      at = e.pos + e.erase;
    }
    out.append(src_, at, end - at);
    return out;
  }

  std::string apply() { return apply(0, src_.size(), edits_); }

  // Puts the rewritten text of each piece in the place of its placeholder.
  void fill_pieces() {
    if (pieces_.empty()) return;
    std::vector<std::string> texts;
    for (const auto& [begin, end, inner, own] : pieces_) {
      std::vector<edit> inside;
      for (const auto& e : edits_)
        if (own     ? e.pos >= begin && e.pos + e.erase <= end && e.pos < end && (e.erase > 0 || e.pos > begin)
            : inner ? e.pos > begin && e.pos + e.erase < end
                    : e.pos >= begin && e.pos <= end && (e.pos < end || e.erase == 0))
          inside.push_back(e);
      texts.push_back(apply(begin, end, std::move(inside)));
    }
    for (auto& e : edits_) {
      for (size_t at = e.insert.find('\x01'); at != std::string::npos; at = e.insert.find('\x01', at)) {
        const size_t stop = e.insert.find('\x02', at);
        const std::string& text = texts[std::stoul(e.insert.substr(at + 1, stop - at - 1))];
        e.insert.replace(at, stop + 1 - at, text);
        at += text.size();
      }
    }
  }
};

}  // namespace rewriting

rewritten_source rewrite_source(const std::string& source, bool bounded, bool lanes) {
  if (!lanes) return rewriting::rewriter(source, bounded, lanes).run();
  const std::string normalised = normalise_group_statements(source);
  return rewriting::rewriter(normalised, bounded, lanes).run();
}

}  // namespace softmetal::compiler
