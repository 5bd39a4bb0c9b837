/*
 * Translates kernel source by recording edits against its token list and applying them in one go,
 * then appends a launcher function and an info constant for each kernel recorded. The kernel
 * search comes first and fills the state that later passes read: edits, protected tokens,
 * divisions, shifts and group declarations. Token indexes and byte positions refer to the unedited
 * source until the edits are applied, so a pass that must keep clear of earlier changes has to
 * consult the edit list. Text that repeats an edited stretch takes one of two late routes:
 * numbered markers filled in before the edits are applied, or tagged spans copied afterwards.
 */
#include "compiler/rewriter.hpp"

#include "compiler/group_statements.hpp"

#include "softmetal_abi.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace softmetal::compiler {
namespace rewriting {

// The order of the passes is part of the contract: the kernel search collects the statements and
// protected tokens used below, and the text is put together once no pass has edits left to add.
rewritten_source rewriter::run() {
  rewritten_source out;
  std::string launchers;
  find_kernels(out, launchers);
  if (bounded_) {
    find_arrays();
    rewrite_pointer_types();
    rewrite_element_accesses();
  }
  // Tokens that the kernel search marked as protected are skipped here, which keeps casts in
  // parameter lists and group declarations from being edited a second time.
  rewrite_casts();
  // Division statements call the checked division of the kernel header, which also checks the
  // lanes of vectors; shift statements call its shifts, which take the count modulo the width.
  // A divisor that is one name passes its declared type along: the header divides by a name
  // declared const through its reciprocal.
  static const char* const by_name[] = {"::metal::__sm::divide_by", "::metal::__sm::remainder_by"};
  rewrite_calls(divisions_, "/", "::metal::__sm::divide(", "::metal::__sm::remainder(", by_name);
  rewrite_calls(shifts_, "<<", "::metal::__sm::shift_left(", "::metal::__sm::shift_right(");
  // Has to follow the other passes that add edits, because it reads edits_ to leave alone lanes
  // that another edit touches. An edit recorded after it would go unnoticed.
  rewrite_vector_lanes();
  for (const auto& k : kernels_) launchers += info_symbol(k);
  // Markers left by piece sit in the insert text of the edits, so they must be filled before apply
  // copies that text into the output.
  fill_pieces();
  // The directives number the edited source and the launchers separately from 1, so a diagnostic
  // in the kernel text is reported under program_source at its own line and not shifted by the
  // added text.
  out.text = "#line 1 \"program_source\"\n" + apply_copies(apply(), copies_) +
             "\n#line 1 \"softmetal_launchers\"\n" + launchers;
  return out;
}

namespace {

// The lane a single-lane member names, or -1.
int lane_index(std::string_view member) {
  // A swizzle of several lanes, such as xy, gives -1 as well, and the caller then counts it as a
  // use of the whole vector.
  if (member.size() != 1) return -1;
  switch (member[0]) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
  }
}

// The lane count of a vector type name (is_vector_type_name).
int vector_lanes(std::string_view type) {
  // Reads the trailing digits: float4 leaves "4" and gives 4. A name without trailing digits would
  // give 0, so callers check the name first.
  size_t digits = type.size();
  while (digits > 0 && type[digits - 1] >= '0' && type[digits - 1] <= '9') --digits;
  return std::atoi(std::string(type.substr(digits)).c_str());
}

// These words look like identifiers but do not name a type in front of a variable. Without the
// test, "return v;" would read as a declaration of v.
bool word_before_value(std::string_view t) {
  return keyword_before_expression(t) || t == "sizeof" || t == "alignof" || t == "decltype" || t == "typeof" ||
         t == "__typeof__";
}

}  // namespace

// Clang gives a lane written on a vector variable as a load of the whole vector, an insert and a
// store; on a variable named only by its lanes, an element of its storage becomes a scalar of its
// own instead. One walk: each variable's lanes are kept until its block closes; a second
// declaration of its name meanwhile (an inner one, a parameter of a local class, anything that
// reads as one) or a use other than a lane's leaves the variable as written. Lanes within
// sizeof/decltype keep their form (their type would become a reference).
void rewriter::rewrite_vector_lanes() {
  const size_t n = t_.size();
  if (n == 0) return;
  // Tokens another edit replaces, and gaps between tokens where it inserts (gap k: before token k).
  std::vector<int> covered(n + 1, 0);
  std::vector<bool> inserted(n + 1, false);
  // Binary search, relying on tokens in ascending source order. A position equal to a token's end
  // gives the next token, and one behind the last token gives n, which is why both arrays have n +
  // 1 entries.
  const auto token_at = [&](size_t pos) {  // first token that does not end before pos
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (t_[mid].end <= pos) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  // covered starts as a difference array: an edit over tokens 3 to 5 adds 1 at 3 and takes 1 off
  // at 6. The prefix sum after the loop turns this into the number of edits over each token.
  for (const edit& e : edits_) {
    const size_t k = token_at(e.pos);
    if (e.erase == 0) {
      // An insertion at a token's first byte, or in the space before it, marks the gap. One
      // strictly inside a token changes that token and so counts as covering it.
      if (k < n && t_[k].begin < e.pos) ++covered[k], --covered[k + 1];  // inside a token
      else inserted[k] = true;
    } else {
      const size_t last = token_at(e.pos + e.erase);  // the replacement ends in or before it
      // A token that starts where the replacement ends is not covered: replacing bytes 4 to 9
      // leaves a token beginning at byte 10 alone.
      const size_t stop = last < n && t_[last].begin < e.pos + e.erase ? last + 1 : last;
      if (k < stop) ++covered[k], --covered[stop];
    }
  }
  for (size_t k = 1; k <= n; ++k) covered[k] += covered[k - 1];

  // One entry per declared variable, kept after its block closes because the edits are made at the
  // very end. Other tables refer to it by index, since vars may move its elements as it grows.
  struct variable {
    std::string_view name;
    int lanes;
    bool whole = false;            // named otherwise than by a lane, or declared again
    std::vector<size_t> uses;      // its name's token in each lane use
  };
  std::vector<variable> vars;
  std::unordered_map<std::string_view, std::vector<size_t>> active;  // name -> variables, innermost last
  // Declarations are looked for in blocks of kind 'b'. The outermost entry is not popped, so
  // blocks.back() stays valid even when the source has a '}' too many.
  struct block {
    char kind;
    std::vector<size_t> declared;
  };
  std::vector<block> blocks = {{'n', {}}};
  // Judges by the neighbouring tokens alone and leans towards yes: "a * v;" also passes as a
  // pointer declaration, which merely leaves v as written. A lane use such as "a * v.x" does not
  // match, because '.' is not among the accepted followers.
  const auto declaration_like = [&](size_t i) {
    if (i == 0 || i + 1 >= n) return false;
    const std::string_view p = t_[i - 1].text, x = t_[i + 1].text;
    const bool after_type = (t_[i - 1].kind == tk::ident && !word_before_value(p)) || p == "*" || p == "&" ||
                            p == "&&" || p == ">";
    return after_type && (x == ";" || x == "=" || x == "," || x == ")" || x == "[" || x == "(" || x == "{" ||
                          x == ":");
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string_view x = t_[i].text;
    if (x == "{") {
      blocks.push_back({brace_kind(i, blocks.back().kind), {}});
      continue;
    }
    if (x == "}") {
      if (blocks.size() > 1) {
        // Inner blocks have closed by now, so for each name declared here the last index in active
        // belongs to this block.
        for (size_t v : blocks.back().declared) active[vars[v].name].pop_back();
        blocks.pop_back();
      }
      continue;
    }
    if (t_[i].kind != tk::ident) continue;
    // A plain declaration of vector variables at the start of a statement of a function body.
    if (blocks.back().kind == 'b' && i > 0 && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}")) &&
        is_vector_type_name(x) && i + 1 < n && t_[i + 1].kind == tk::ident) {
      // Collects the declared names and gives up on any other shape. For "float4 a = f(b, c),
      // d(e), g;" the names are a, d and g, because brackets are jumped over by their partners and
      // the comma inside f(b, c) does not split the list.
      std::vector<size_t> names;
      size_t k = i + 1;
      bool plain = true;
      while (plain) {
        if (k >= n || t_[k].kind != tk::ident) {
          plain = false;
          break;
        }
        names.push_back(k++);
        if (is(k, "=")) {  // the initialiser: up to the next top-level ',' or ';'
          while (k < n && !is(k, ",") && !is(k, ";") && !is(k, "}") && !is(k, ")") && !is(k, "]")) {
            if ((is(k, "(") || is(k, "[") || is(k, "{")) && match_[k] > static_cast<long>(k))
              k = static_cast<size_t>(match_[k]);
            ++k;
          }
        } else if ((is(k, "(") || is(k, "{")) && match_[k] > static_cast<long>(k)) {
          k = static_cast<size_t>(match_[k]) + 1;
        }
        if (is(k, ";")) break;
        if (!is(k, ",")) plain = false;
        ++k;
      }
      if (plain) {
        const int lanes = vector_lanes(x);
        for (size_t d : names) {
          // The new variable is marked together with those it hides, so none of the variables
          // sharing the name gets its lanes rewritten.
          auto& shadowed = active[t_[d].text];
          for (size_t v : shadowed) vars[v].whole = true;
          vars.push_back({t_[d].text, lanes, !shadowed.empty(), {}});
          shadowed.push_back(vars.size() - 1);
          blocks.back().declared.push_back(vars.size() - 1);
        }
        i = names.back();
        continue;
      }
    }
    const auto found = active.find(x);
    if (found == active.end() || found->second.empty()) continue;
    // The innermost variable of the name is the one meant, so its lane count decides below whether
    // a member is a lane.
    variable& v = vars[found->second.back()];
    if (i > 0 && (is(i - 1, ".") || is(i - 1, "->") || is(i - 1, "::"))) continue;  // a member's name
    if (declaration_like(i)) {
      for (size_t w : found->second) vars[w].whole = true;
      continue;
    }
    const int lane = is(i + 1, ".") && i + 2 < n ? lane_index(t_[i + 2].text) : -1;
    // On a float2, ".z" is lane 2 of 2 and so no lane. It counts as a use of the whole vector, as
    // does a member that is called.
    if (lane < 0 || lane >= v.lanes || is(i + 3, "(")) {
      v.whole = true;
      continue;
    }
    // The lane stays as written but does not disqualify the variable, so its other lanes can still
    // be rewritten.
    if (i >= 2 && is(i - 1, "(") && word_before_value(t_[i - 2].text) && !keyword_before_expression(t_[i - 2].text))
      continue;
    // The edit would span the name, the dot and the lane, so no other edit may touch these or the
    // gaps between them. An insertion in front of the name is fine, such as the opening of a
    // division call, because apply puts it before the replacement.
    if (covered[i] || covered[i + 1] || covered[i + 2] || inserted[i + 1] || inserted[i + 2]) continue;
    v.uses.push_back(i);
  }
  // Edits wait until the walk is over, since a later use of the whole vector also rules out the
  // lanes seen earlier. With v still eligible, "v.y" becomes "::metal::__sm::lane_of<1>(v)".
  for (const variable& v : vars) {
    if (v.whole) continue;
    for (size_t i : v.uses)
      add_edit(t_[i].begin, t_[i + 2].end - t_[i].begin,
               "::metal::__sm::lane_of<" + std::to_string(lane_index(t_[i + 2].text)) + ">(" +
                   std::string(t_[i].text) + ")");
  }
}

// Sizes the per-token tables that the other methods index without a check, so it must run before
// them. The barrier flag covers the whole source: one barrier in a helper function makes every
// kernel found count as needing fibers.
void rewriter::match_brackets() {
  match_ = compiler::match_brackets(t_);
  protected_.assign(t_.size(), false);
  pointer_cast_.assign(t_.size(), false);
  // The work-group functions meet at barriers inside.
  for (const token& x : t_)
    if (x.kind == tk::ident && (x.text == "threadgroup_barrier" || x.text.rfind("work_group_", 0) == 0))
      any_barrier_ = true;
}

// The slice runs from the first token's start to the end of the token before last_excl, including
// what stands between them. Line breaks become spaces because the result is pasted into one-line
// declarations and launcher code.
std::string rewriter::text_between(size_t first, size_t last_excl) const {
  if (first >= last_excl) return {};
  std::string r = src_.substr(t_[first].begin, t_[last_excl - 1].end - t_[first].begin);
  for (char& c : r)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return r;
}

// Accepts one scalar or vector name, or up to three built-in words such as "unsigned long long".
// Pointer types, structs and typedef names give false, so casts to them stay as written. The two
// outputs are set only when the result is true.
bool rewriter::cast_type(size_t open, size_t close, std::string& type, bool& vector) const {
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

// Returns the index just behind one unary expression: for "-a.b[2] * c" that is the index of the
// '*'. Prefix operators, a primary and its postfix operators are read in turn. 0 means the operand
// could not be read; a real end is at least 1, so the two cannot be confused.
size_t rewriter::cast_operand_end(size_t i) const {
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
    // In "(int)(float)x" the operand of the first cast is itself a cast, so the end is that of the
    // inner operand. Any other bracket is a grouping, after which postfix operators may follow.
    if (cast_type(i, c, type, vec)) return cast_operand_end(c + 1);
    i = c + 1;
  } else if (t_[i].kind == tk::ident) {
    ++i;
    for (;;) {
      if (is(i, "::") && i + 1 < n && t_[i + 1].kind == tk::ident) {
        i += 2;
      } else if (is(i, "<")) {
        // A '<' that does not open template arguments is a comparison, and the operand ends in
        // front of it.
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

// Returns the index behind the closing '>' when a '(' or '::' follows, otherwise 0, which is how
// "a < b" is told from "f<int>(b)".
size_t rewriter::template_args_end(size_t i) const {
  int depth = 0;
  const size_t n = t_.size();
  for (size_t k = i; k < n; ++k) {
    const auto x = t_[k].text;
    if (x == "<") {
      ++depth;
    } else if (x == ">" || x == ">>") {
      // A ">>" token closes two levels: "f<g<int>>(x)" goes from depth 2 to 0 and is accepted. In
      // "a < b >> c" the depth falls from 1 to -1, so the token is a shift and the '<' a
      // comparison.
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

// Commas in nested brackets do not count: "(a, b)" gives true and "(f(a, b))" gives false.
bool rewriter::has_top_level_comma(size_t open, size_t close) const {
  for (size_t k = open + 1; k < close; ++k) {
    if (is(k, ",")) return true;
    if ((is(k, "(") || is(k, "[") || is(k, "{")) && match_[k] > 0) k = static_cast<size_t>(match_[k]);
  }
  return false;
}

// A cast takes two separate edits, one over the bracketed type and one behind the operand, so
// casts inside the operand can be rewritten independently. "(int)x" becomes
// "::metal::__sm::convert<int>(x)".
void rewriter::rewrite_casts() {
  const size_t n = t_.size();
  std::vector<bool> cast_close(n, false);  // ')' ending a cast's type: an operand follows
  for (size_t i = 0; i < n; ++i) {
    if (protected_[i]) continue;
    const token& tok = t_[i];
    // A bracket behind a value is a call or part of a declarator, not a cast. The ')' of a cast
    // already recognised is no value, which lets the second bracket of "(int)(float)x" be seen as
    // a cast too.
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
      // When the operand's end cannot be found there is no place for the closing bracket, so the
      // cast stays as written.
      if (end == 0) continue;
      cast_close[c] = true;
      // Holds when the operand is exactly one bracket with a comma at its top level. Its own
      // brackets then serve as the call's, so no closing one is added. "(float4)(a)" has no comma
      // and goes to convert.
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
        // A type name behind another identifier belongs to a declaration or a longer type, unless
        // that word is one like return, after which an expression starts.
        if (p.kind == tk::ident && !keyword_before_expression(p.text)) continue;
        if (p.kind != tk::ident &&
            (p.text == "." || p.text == "->" || p.text == "::" || p.text == "~" ||
             p.kind != tk::punct))
          continue;
      }
      // "float (*f)(int)" declares a pointer to a function and "float()" has no argument to
      // convert, so these forms are left alone.
      if (is(i + 2, "*") || is(i + 2, "&") || is(i + 2, ")")) continue;
      const std::string type(tok.text);
      // Replacing the name alone reuses the source's brackets: "uint2(a, b)" becomes
      // "::metal::__sm::make<uint2>(a, b)".
      add_edit(tok.begin, tok.end - tok.begin,
               std::string(is_vector_type_name(type) ? "::metal::__sm::make<" : "::metal::__sm::convert<") +
                   type + ">");
    }
  }
}

// Takes the kernels one by one at brace depth 0. Each body is rewritten, then planned for lanes,
// and then gets its launcher; a kernel whose brackets have no partner is passed over.
void rewriter::find_kernels(rewritten_source& out, std::string& launchers) {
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
    // Must come before rewrite_body, which adds the sizes of threadgroup variables to the last
    // entry of kernels_.
    kernels_.push_back({name, b, bclose, {}});
    // Group declarations of all kernels share one list. This index marks where those of the
    // current kernel begin, so that the planning can tell them apart.
    const size_t first_group_declaration = group_declarations_.size();
    const bool loops = rewrite_body(b, bclose);
    info.needs_fibers = loops || any_barrier_ || !lanes_allowed_;
    info.lanes = lanes_allowed_ && lanes_plan_interchanging(popen, pclose, b, bclose, first_group_declaration);
    // A second attempt is made only when the first failed and flagged that rounds were refused.
    // rounds_ is then switched back on and the flag cleared, so the next kernel starts from the
    // same state.
    if (lanes_allowed_ && !info.lanes && rounds_refused_) {
      // Each thread runs its loops in turn instead, beside the storage they read.
      rounds_ = false;
      info.lanes = lanes_plan_interchanging(popen, pclose, b, bclose, first_group_declaration);
      rounds_ = true;
    }
    rounds_refused_ = false;
    launchers += launcher(name, popen, pclose, info.lanes);
    // Later passes must leave the parameter list alone, as the launcher has already recorded the
    // edits for it.
    for (size_t p = popen; p <= pclose; ++p) protected_[p] = true;
    out.kernels.push_back(std::move(info));
    // The loop's increment steps over the closing brace. Neither brace of the body is counted, so
    // depth remains 0.
    i = bclose;
  }
}

// Reserves a stretch of source whose edited text is not known yet. The number between the two
// control characters is the index into pieces_ that fill_pieces looks up.
std::string rewriter::piece(size_t begin, size_t end, bool inner, bool own) {
  pieces_.push_back({begin, end, inner, own});
  return "\x01" + std::to_string(pieces_.size() - 1) + "\x02";
}

// Gives loops a call at the top of each round and returns whether it found any. On the way it
// collects divisions and shifts and replaces threadgroup declarations.
bool rewriter::rewrite_body(size_t open, size_t close) {
  static const std::string yield = " __softmetal_loop_top(__softmetal_due);";
  bool loops = false;
  std::set<size_t> do_ends;
  for (size_t i = open + 1; i < close; ++i) {
    const auto x = t_[i].text;
    // Looks at the right side of plain assignments and initialisers; compound forms such as "+="
    // are different tokens.
    if (t_[i].kind == tk::punct && x == "=") {
      find_statement(i + 1, close, "/", "%", divisions_);
      find_statement(i + 1, close, "<<", ">>", shifts_);
    }
    if (t_[i].kind != tk::ident) continue;
    if (x == "do" && is(i + 1, "{")) {
      loops = true;
      // The closing braces of do bodies are kept so that the "while" right behind one is read as
      // the loop's tail. Taken for a loop of its own, its ';' would be replaced by a block.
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
        // The empty statement of "while (x);" becomes a block holding just the yield call.
        add_edit(t_[s].begin, 1, "{" + yield + " }");
      } else if (t_[s].kind == tk::ident &&
                 (t_[s].text == "if" || t_[s].text == "for" || t_[s].text == "while" ||
                  t_[s].text == "do" || t_[s].text == "switch")) {
        // A nested statement without braces: its own loops get yield points.
      } else {
        // A single statement needs braces so that the yield call and the statement both stay in
        // the loop. The scan jumps over brackets, so the ';' it finds is the statement's own.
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
      // The call goes behind the last branch, where all paths through the if come together. An
      // "else if" does not get one of its own, since the token before its "if" is "else".
      if (waits && e > i && is(e - 1, "}")) add_edit(t_[e - 1].end, 0, " __softmetal_converge();");
    } else if (x == "threadgroup" && i > open && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}"))) {
      threadgroup_declaration(i, close);
    }
  }
  // Declares the variable that the inserted yield calls name. It stands right behind the body's
  // opening brace so that it is in scope for every loop in the body.
  if (loops) add_edit(t_[open].end, 0, " unsigned __softmetal_due = 1;");
  return loops;
}

// Records a right side that is exactly one operation between two operands, as the tokens of the
// first operand, the operator and the semicolon. "a / b;" is taken; "a / b + c;" is not, because
// the second operand does not end at the ';'.
void rewriter::find_statement(size_t first, size_t limit, std::string_view op1, std::string_view op2,
                              std::vector<statement>& into) {
  const size_t a_end = cast_operand_end(first);
  if (a_end == 0 || a_end >= limit || !(is(a_end, op1) || is(a_end, op2))) return;
  const size_t b_end = cast_operand_end(a_end + 1);
  if (b_end == 0 || b_end >= limit || !is(b_end, ";")) return;
  into.push_back({first, a_end, b_end});
}

// Turns each operation into a call by three small edits, leaving casts inside the operands to
// their own: "x = a / b;" becomes a call of divide with a and b. An entry in lane_parts_ takes
// precedence over the other forms.
void rewriter::rewrite_calls(const std::vector<statement>& list, std::string_view op1, const char* call1,
                             const char* call2, const char* const* typed_calls) {
  for (const auto& d : list) {
    const auto part = lane_parts_.find(d.first);
    if (part != lane_parts_.end())
      add_edit(t_[d.first].begin, 0, std::string("::metal::__sm::lane_part(") + part->second + ", ");
    else if (typed_calls != nullptr && d.op + 2 == d.semicolon && t_[d.op + 1].kind == tk::ident)
      add_edit(t_[d.first].begin, 0,
               std::string(typed_calls[is(d.op, op1) ? 0 : 1]) + "<decltype((" + std::string(t_[d.op + 1].text) + "))>(");
    else
      add_edit(t_[d.first].begin, 0, is(d.op, op1) ? call1 : call2);
    add_edit(t_[d.op].begin, t_[d.op].text.size(), ",");
    add_edit(t_[d.semicolon].begin, 0, ")");
  }
}

// Replaces a declaration such as "threadgroup float a[4];" with one bound to memory from the
// group's allocator, as a C++ local would give each thread its own copy.
void rewriter::threadgroup_declaration(size_t first, size_t limit) {
  size_t semi = first + 1;
  while (semi < limit && !is(semi, ";")) {
    if (is(semi, "*") || is(semi, "&") || is(semi, "=") || is(semi, "(") || is(semi, ",") ||
        is(semi, "{"))
      return;  // a pointer, an initialised or a multiple declaration: not group storage
    ++semi;
  }
  if (semi >= limit) return;
  size_t dims = semi;
  // Steps back over the dimensions from the right: in "float a[4][8]" it passes [8], then [4], and
  // stops with the name just before dims.
  while (dims > first && is(dims - 1, "]") && match_[dims - 1] > 0)
    dims = static_cast<size_t>(match_[dims - 1]);
  const size_t name = dims - 1;
  // At least one token must remain between "threadgroup" and the name, or there would be no type.
  if (name <= first + 1 || t_[name].kind != tk::ident) return;
  const std::string type = text_between(first + 1, name);
  const std::string id(t_[name].text);
  const std::string d = text_between(dims, semi);
  std::string r;
  // The size is kept as source text, for example "sizeof(float[16])", and is left to the C++
  // compiler to work out in the info constant.
  if (!kernels_.empty()) kernels_.back().threadgroup_sizes.push_back("sizeof(" + type + d + ")");
  if (bounded_ && !d.empty()) {
    // A pointer over the group storage with the array's bounds.
    const auto o = object_declaration(1, id);
    r = o.second + "const auto " + id + " = ::metal::__sm::group_array<threadgroup " + type + d +
        ">(__softmetal_services->threadgroup_alloc(sizeof(" + type + d + "), alignof(" + type + d + ")), &" +
        o.first + ");";
    // Remembers the name as a bounded pointer, as the launcher does for buffer parameters, so
    // later passes can treat both alike.
    bounded_names_.insert(t_[name].text);
    add_edit(t_[first].begin, t_[semi].end - t_[first].begin, r);
    for (size_t k = first; k <= semi; ++k) protected_[k] = true;
    // The second value is the index of the edit just added, so no other edit may be recorded in
    // between.
    group_declarations_.push_back({first, edits_.size() - 1});
    return;
  }
  if (d.empty()) {
    r = "threadgroup " + type + " &" + id + " = *(threadgroup " + type + "*)";
  } else {
    // A reference keeps uses of the name unchanged: "float a[4]" becomes "threadgroup float
    // (&a)[4]", bound to the allocated block seen as an array of that type.
    r = "threadgroup " + type + " (&" + id + ")" + d + " = *(threadgroup " + type + " (*)" + d + ")";
  }
  r += "__softmetal_services->threadgroup_alloc(sizeof(" + type + d + "), alignof(" + type + d + "));";
  add_edit(t_[first].begin, t_[semi].end - t_[first].begin, r);
  for (size_t k = first; k <= semi; ++k) protected_[k] = true;
  group_declarations_.push_back({first, edits_.size() - 1});
}

std::string rewriter::info_symbol(const kernel_span& k) const {
  // Both sums are written as expressions starting from 0ul, so a kernel without arrays still gets
  // a valid initialiser.
  std::string priv = "0ul", group = "0ul";
  for (const auto& a : private_arrays_) {
    if (!(a.at > k.body_open && a.at < k.body_close)) continue;
    // A size that names a constant or type of the body is not known here: the run's guard of
    // the stack still holds the array.
    bool here = true;
    // The constant stands outside the kernel, where names from its body are out of scope: with
    // "const int n = 8; float a[n];" in the body, the array is left out. The array's own name,
    // before '[', and qualified names do not count against it.
    for (size_t j = a.type_first; j < a.dims_end && here; ++j)
      here = t_[j].kind != tk::ident || is(j + 1, "[") || is(j - 1, "::") || !declared_in(k.body_open, k.body_close, t_[j].text);
    if (here) priv += " + " + a.size;
  }
  for (const auto& g : k.threadgroup_sizes) group += " + " + g;
  return "extern \"C\" __attribute__((visibility(\"default\"))) const struct sm_kernel_info __softmetal_info_" +
         k.name + " = {" + priv + ", " + group + "};\n";
}

// Splits the list at top-level commas. The angle count keeps "texture2d<float, access::read> t" in
// one piece, and brackets are jumped over. Reaching the closing bracket ends the last parameter;
// an empty list gives no entries.
std::vector<rewriter::param> rewriter::parameters(size_t open, size_t close) const {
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

// For "[[buffer(0)]]" this gives "buffer(0)" and the index of the first '['. Without an attribute
// the text is empty and the index is p.last, so the index marks the end of the declaration in both
// cases.
std::pair<std::string, size_t> rewriter::attribute_of(const param& p) const {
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

// Works on the finished text so that the copies contain all edits. Lower-case tags enclose the
// source spans, and the upper-case placeholders inside the "f" span receive them; a span's number
// n ties the two together.
std::string rewriter::apply_copies(std::string text, size_t copies) {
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
    // The bound and the before, inner and after spans are required only when the "f" span has a
    // placeholder for them.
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
      // With a required span absent the "f" stretch cannot be completed, so it is taken out whole
      // and the rest of the text stays.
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
      // Searching resumes behind the inserted text, so a replacement is not scanned again and the
      // loop ends even if it contains the same placeholder.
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

// Builds a C function with a fixed signature that unpacks sm_launch_args and calls the kernel. It
// also edits the kernel's own parameter list, removing attributes and, in bounded mode, changing
// pointer types.
std::string rewriter::launcher(const std::string& name, size_t open, size_t close, bool lanes) {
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
        // Blanks of equal length with the line breaks kept leave the following text at its old
        // line and column in diagnostics.
        for (char& ch : blank)
          if (ch != '\n') ch = ' ';
        add_edit(t_[k].begin, blank.size(), blank);
        last = std::min(last, k);
        break;
      }
    }
    if (last <= p.first) continue;
    // With the attribute out of the way, the last token is taken as the parameter's name and
    // everything before it as its type.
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
      // Base 0 also accepts hexadecimal, so "buffer(0x2)" gives 2. A parameter without an index
      // takes the running count for its kind.
      if (a.compare(0, prefix.size(), prefix) == 0) idx = static_cast<unsigned>(std::strtoul(a.c_str() + prefix.size(), nullptr, 0));
      next = next + 1;
      return idx;
    };
    // The attribute text is pasted as a field name of ids, so an entry in these lists needs a
    // field of the same name there.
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
      // Threads per group times groups gives the grid on each axis: 8 threads and 4 groups make
      // 32.
      checks +=
          "  const uint32_t __sm_grid[3] = {"
          "__sm_args->ids->threads_per_threadgroup[0] * __sm_args->ids->threadgroups_per_grid[0], "
          "__sm_args->ids->threads_per_threadgroup[1] * __sm_args->ids->threadgroups_per_grid[1], "
          "__sm_args->ids->threads_per_threadgroup[2] * __sm_args->ids->threadgroups_per_grid[2]};\n";
      done = true;
    }
    if (!done && !a.empty() && a.compare(0, 7, "buffer(") != 0 && a.compare(0, 8, "texture(") != 0) {
      // The asserted condition is false, so compiling the launcher stops with a message naming the
      // attribute. The "{}" argument merely fills the place in the call.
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
        // Indexes 0 to 30 pass; a larger one becomes a compile error instead of a read beyond the
        // table.
        if (idx >= 31) checks += "  static_assert(sizeof(int) == 0, \"buffer index out of range\");\n";
        const std::string number = std::to_string(idx);
        if (bounded_) {
          if (is_pointer) {
            // The kernel's parameter type and the launcher's argument must change together, since
            // the kernel now takes a bounded pointer and not a raw one.
            add_edit(t_[p.first].begin, t_[name_tok - 1].end - t_[p.first].begin,
                     "::metal::__sm::ptr<" + pointee + ">");
            arg = "::metal::__sm::bind_buffer<" + pointee + ">(__sm_args, " + number + ")";
            bounded_names_.insert(t_[name_tok].text);
          } else if (is_reference) {
            arg = "::metal::__sm::bind_reference<" + pointee + ">(__sm_args, " + number + ")";
          } else {
            // A parameter taken by value also lives in a buffer: the buffer is bound as the
            // value's type, and the value is copied out of it.
            arg = "::metal::__sm::bit_copy<" + type + ">(&::metal::__sm::bind_reference<" + type +
                  ">(__sm_args, " + number + "))";
          }
        } else if (is_pointer) {
          arg = "(" + type + ")(" + slot + ")";
        } else if (is_reference) {
          std::string base = type;
          // The slot holds a pointer, so "constant P&" is turned into "constant P*", cast to and
          // dereferenced. The last '&' is the one that makes the type a reference.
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
  // A kernel planned for lanes receives the ids as an extra last argument; the flag must therefore
  // match the form its definition was given.
  if (lanes) args += std::string(args.empty() ? "" : ", ") + "__sm_args->ids";
  return "extern \"C\" __attribute__((visibility(\"default\"))) void __softmetal_launch_" + name +
         "(const struct sm_launch_args* __sm_args) {\n" + checks + "  " + name + "(" + args +
         ");\n  (void)__sm_args;\n}\n";
}

// Positions are offsets into src_ even when a part of it is asked for, so edits that do not fit
// within begin and end are skipped. The edits come by value because they are sorted here.
std::string rewriter::apply(size_t begin, size_t end, std::vector<edit> edits) const {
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

// Every piece's text is built first, from the recorded edits, and then put in place of its marker.
// An edit at the edge of a piece is the delicate case: "own" takes replacements there but no
// insertions, "inner" takes neither, and a plain piece takes both.
void rewriter::fill_pieces() {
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
      // Continues behind the text just inserted, whose length differs from the marker's.
      at += text.size();
    }
  }
}

}  // namespace rewriting

rewritten_source rewrite_source(const std::string& source, bool bounded, bool lanes) {
  if (!lanes) return rewriting::rewriter(source, bounded, lanes).run();
  // The normalised text is held in a local so that it outlives the rewriter working on it. Without
  // lanes the source is used as given.
  const std::string normalised = normalise_group_statements(source);
  return rewriting::rewriter(normalised, bounded, lanes).run();
}

}  // namespace softmetal::compiler
