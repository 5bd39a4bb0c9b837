#include "compiler/rewrite.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstddef>
#include <set>
#include <string_view>

namespace softmetal::compiler {
namespace {

enum class tk { ident, number, literal, punct };

struct token {
  tk kind;
  size_t begin, end;
  std::string_view text;
};

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits the text into tokens; comments, preprocessor lines and white space are skipped.
std::vector<token> tokenize(const std::string& s) {
  static const char* const multi[] = {"<<=", ">>=", "...", "::", "->", "++", "--", "<<", ">>", "<=",
                                      ">=", "==", "!=", "&&", "||", "+=", "-=", "*=", "/=", "%=",
                                      "&=", "|=", "^="};
  std::vector<token> out;
  const size_t n = s.size();
  size_t i = 0;
  bool line_start = true;
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t e = s.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
      continue;
    }
    if (c == '#' && line_start) {  // preprocessor line, with continuations
      while (i < n && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    const size_t b = i;
    if (is_ident_start(c)) {
      while (i < n && is_ident_char(s[i])) ++i;
      out.push_back({tk::ident, b, i, {}});
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      ++i;
      while (i < n) {
        const char d = s[i];
        if (is_ident_char(d) || d == '.' || d == '\'') {
          ++i;
        } else if ((d == '+' || d == '-') &&
                   (s[i - 1] == 'e' || s[i - 1] == 'E' || s[i - 1] == 'p' || s[i - 1] == 'P')) {
          ++i;
        } else {
          break;
        }
      }
      out.push_back({tk::number, b, i, {}});
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < n && s[i] != c && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
      i = std::min(n, i + 1);
      out.push_back({tk::literal, b, i, {}});
    } else {
      size_t len = 1;
      for (const char* m : multi) {
        const size_t l = std::char_traits<char>::length(m);
        if (s.compare(i, l, m) == 0) {
          len = l;
          break;
        }
      }
      i += len;
      out.push_back({tk::punct, b, i, {}});
    }
  }
  for (auto& t : out) t.text = std::string_view(s).substr(t.begin, t.end - t.begin);
  return out;
}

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

struct edit {
  size_t pos, erase;
  std::string insert;
  size_t seq;
};

class rewriter {
 public:
  explicit rewriter(const std::string& src) : src_(src), t_(tokenize(src)) { match_brackets(); }

  rewritten_source run() {
    rewritten_source out;
    std::string launchers;
    find_kernels(out, launchers);
    rewrite_casts();
    // Division statements call the checked division of the kernel header, which also checks the
    // lanes of vectors; shift statements call its shifts, which take the count modulo the width.
    rewrite_calls(divisions_, "/", "::metal::__sm::divide(", "::metal::__sm::remainder(");
    rewrite_calls(shifts_, "<<", "::metal::__sm::shift_left(", "::metal::__sm::shift_right(");
    out.text = "#line 1 \"program_source\"\n" + apply() + "\n#line 1 \"softmetal_launchers\"\n" +
               launchers;
    return out;
  }

 private:
  const std::string& src_;
  std::vector<token> t_;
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

  bool is(size_t i, std::string_view s) const { return i < t_.size() && t_[i].text == s; }

  void add_edit(size_t pos, size_t erase, std::string insert) {
    edits_.push_back({pos, erase, std::move(insert), seq_++});
  }

  void match_brackets() {
    match_.assign(t_.size(), -1);
    protected_.assign(t_.size(), false);
    std::vector<size_t> stack;
    for (size_t i = 0; i < t_.size(); ++i) {
      const auto& x = t_[i].text;
      if (t_[i].kind != tk::punct) {
        // The work-group functions meet at barriers inside.
        if (x == "threadgroup_barrier" || x.rfind("work_group_", 0) == 0) any_barrier_ = true;
        continue;
      }
      if (x == "(" || x == "[" || x == "{") {
        stack.push_back(i);
      } else if (x == ")" || x == "]" || x == "}") {
        const char open = x == ")" ? '(' : x == "]" ? '[' : '{';
        // Unbalanced text is left for clang to report.
        while (!stack.empty() && t_[stack.back()].text[0] != open) stack.pop_back();
        if (!stack.empty()) {
          match_[i] = static_cast<long>(stack.back());
          match_[stack.back()] = static_cast<long>(i);
          stack.pop_back();
        }
      }
    }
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
      const bool loops = rewrite_body(b, bclose);
      info.needs_fibers = loops || any_barrier_;
      launchers += launcher(name, popen, pclose);
      for (size_t p = popen; p <= pclose; ++p) protected_[p] = true;
      out.kernels.push_back(std::move(info));
      i = bclose;
    }
  }

  // Loops and threadgroup declarations inside a kernel body; true if the body has a loop.
  bool rewrite_body(size_t open, size_t close) {
    static const std::string yield = " __softmetal_services->yield();";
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
      } else if (x == "threadgroup" && i > open && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}"))) {
        threadgroup_declaration(i, close);
      }
    }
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
    if (d.empty()) {
      r = "threadgroup " + type + " &" + id + " = *(threadgroup " + type + "*)";
    } else {
      r = "threadgroup " + type + " (&" + id + ")" + d + " = *(threadgroup " + type + " (*)" + d + ")";
    }
    r += "__softmetal_services->threadgroup_alloc(sizeof(" + type + d + "), alignof(" + type + d + "));";
    add_edit(t_[first].begin, t_[semi].end - t_[first].begin, r);
    for (size_t k = first; k <= semi; ++k) protected_[k] = true;
  }

  std::string launcher(const std::string& name, size_t open, size_t close) {
    struct param {
      size_t first, last;  // tokens, excluding the attribute
      std::string attribute;
    };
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
      for (size_t k = p.first; k < name_tok; ++k) {
        if (t_[k].text.substr(0, 7) == "texture") is_texture = true;
        if (is(k, "*")) is_pointer = true;
        if (is(k, "&")) is_reference = true;
      }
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
          if (is_pointer) {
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
    return "extern \"C\" __attribute__((visibility(\"default\"))) void __softmetal_launch_" + name +
           "(const struct sm_launch_args* __sm_args) {\n" + checks + "  " + name + "(" + args +
           ");\n  (void)__sm_args;\n}\n";
  }

  std::string apply() {
    // At one position, insertions go before a replacement; otherwise edits keep their order.
    std::stable_sort(edits_.begin(), edits_.end(), [](const edit& a, const edit& b) {
      if (a.pos != b.pos) return a.pos < b.pos;
      if ((a.erase == 0) != (b.erase == 0)) return a.erase == 0;
      return a.seq < b.seq;
    });
    std::string out;
    out.reserve(src_.size() + src_.size() / 4);
    size_t at = 0;
    for (const auto& e : edits_) {
      if (e.pos < at) continue;  // overlapping edits cannot happen; keep the first
      out.append(src_, at, e.pos - at);
      out += e.insert;
      at = e.pos + e.erase;
    }
    out.append(src_, at, std::string::npos);
    return out;
  }
};

}  // namespace

rewritten_source rewrite_source(const std::string& source) { return rewriter(source).run(); }

}  // namespace softmetal::compiler
