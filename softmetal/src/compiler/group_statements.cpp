#include "compiler/group_statements.hpp"

#include "compiler/tokens.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace softmetal::compiler {
namespace {

class normaliser {
 public:
  explicit normaliser(const std::string& s)
      : src_(s), t_(tokenize(s)), match_(match_brackets(t_)), rename_(t_.size()), erased_(t_.size(), false) {}

  std::string run() {
    int depth = 0;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (is(i, "{")) ++depth;
      if (is(i, "}")) --depth;
      if (depth != 0 || !is(i, "kernel") || t_[i].kind != tk::ident) continue;
      size_t k = i + 1;
      while (k < t_.size() && t_[k].kind == tk::ident && !is(k + 1, "(")) ++k;
      if (k >= t_.size() || t_[k].kind != tk::ident || !is(k + 1, "(")) continue;
      size_t b = closing(k + 1);
      while (b < t_.size() && !is(b, "{") && !is(b, ";")) ++b;
      if (!is(b, "{") || closing(b) >= t_.size()) continue;
      kernel_first_ = k + 1;
      kernel_last_ = closing(b);
      set_parameters(k + 1, closing(k + 1), b);
      walk(b + 1, kernel_last_);
      i = kernel_last_;
    }
    return apply();
  }

 private:
  // An insertion or replacement of source bytes [pos, pos + erase). At one position, text that
  // closes what ends there goes first (inner before outer), then text that opens what starts there
  // (outer before inner), then replacements.
  enum kind_of_edit { closes = 0, opens = 1, replaces = 2 };
  struct edit {
    size_t pos, erase;
    std::string text;
    kind_of_edit kind;
    size_t seq;
  };

  const std::string& src_;
  std::vector<token> t_;
  std::vector<long> match_;
  std::vector<std::string> rename_;  // the new name of an identifier token, if renamed
  std::vector<bool> erased_;         // tokens whose text a replacement gives anew
  std::vector<edit> edits_;
  size_t kernel_first_ = 0, kernel_last_ = 0;  // the kernel's parameters' '(' and body's '}'
  unsigned names_ = 0;

  bool is(size_t i, std::string_view s) const { return i < t_.size() && t_[i].text == s; }
  size_t closing(size_t open) const { return match_[open] < 0 ? t_.size() : static_cast<size_t>(match_[open]); }

  static bool is_loop_word(std::string_view x) { return x == "for" || x == "while" || x == "do"; }

  size_t statement_end(size_t i, size_t limit) const { return compiler::statement_end(t_, match_, i, limit); }

  // Whether tokens [first, last) call a barrier or a work-group function.
  bool holds(size_t first, size_t last) const {
    for (size_t k = first; k < last; ++k)
      if (t_[k].kind == tk::ident && (t_[k].text == "threadgroup_barrier" || t_[k].text.rfind("work_group_", 0) == 0))
        return true;
    return false;
  }

  // Tokens [first, last) on one line, with renamed identifiers.
  std::string text_of(size_t first, size_t last) const {
    std::string r;
    for (size_t k = first; k < last; ++k) {
      if (k > first) r += ' ';
      r += rename_[k].empty() ? std::string(t_[k].text) : rename_[k];
    }
    return r;
  }

  void add(size_t pos, size_t erase, std::string text, kind_of_edit kind) {
    edits_.push_back({pos, erase, std::move(text), kind, edits_.size()});
  }
  void open_at(size_t token, std::string text) { add(t_[token].begin, 0, std::move(text), opens); }
  void close_after(size_t token, std::string text) { add(t_[token].end, 0, std::move(text), closes); }
  // Tokens [first, last] give way to text; the line breaks among them stay, so that what follows
  // keeps its line.
  void replace(size_t first, size_t last, std::string text) {
    const size_t from = t_[first].begin, to = t_[last].end;
    text += std::string(static_cast<size_t>(std::count(src_.begin() + long(from), src_.begin() + long(to), '\n')), '\n');
    add(from, to - from, std::move(text), replaces);
    for (size_t k = first; k <= last; ++k) erased_[k] = true;
  }

  // Whether the name at token k is set at token j: assigned, incremented or decremented.
  bool set_at(size_t j) const {
    if (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")) return false;
    if (is(j - 1, "++") || is(j - 1, "--") || is(j + 1, "++") || is(j + 1, "--")) return true;
    static const std::string_view ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
    return std::find(std::begin(ops), std::end(ops), j + 1 < t_.size() ? t_[j + 1].text : "") != std::end(ops);
  }

  // Parameters (popen, pclose) that are values (no pointer, reference or array) which the body
  // (body, its '}') sets: the parameter takes another name and the body starts with a variable of
  // its own name, `T x = <parameter>;`. Each thread then sets its own copy.
  void set_parameters(size_t popen, size_t pclose, size_t body) {
    for (size_t first = popen + 1; first < pclose;) {
      size_t last = first;
      while (last < pclose && !is(last, ",")) {
        if ((is(last, "(") || is(last, "[") || is(last, "{")) && match_[last] > 0) last = static_cast<size_t>(match_[last]);
        ++last;
      }
      const size_t next = last + 1;
      if (is(last - 1, "]") && match_[last - 1] >= 0 && is(static_cast<size_t>(match_[last - 1]) + 1, "["))
        last = static_cast<size_t>(match_[last - 1]);  // the attribute [[...]]
      const size_t name = last - 1;
      bool value = name > first && t_[name].kind == tk::ident;
      for (size_t k = first; k < name && value; ++k) value = t_[k].kind == tk::ident && t_[k].text != "const";
      bool set = false;
      for (size_t j = body + 1; j < kernel_last_ && value && !set; ++j)
        set = t_[j].kind == tk::ident && t_[j].text == t_[name].text && set_at(j);
      if (set) {
        const std::string id(t_[name].text), fresh = "__sm_arg_" + id;
        add(t_[name].begin, t_[name].end - t_[name].begin, fresh, replaces);
        erased_[name] = true;
        close_after(body, " " + text_of(first, name) + " " + id + " = " + fresh + ";");
      }
      first = next;
    }
  }

  // The statements of the kernel body (first, last) and, inside those holding a barrier, of their
  // blocks, branches and loop bodies.
  void walk(size_t first, size_t last) {
    std::vector<std::pair<size_t, size_t>> todo = {{first, last}};
    while (!todo.empty()) {
      auto [i, end] = todo.back();
      todo.pop_back();
      while (i < end) {
        const size_t s = i, e = statement_end(i, end);
        if (e <= i) break;
        i = e;
        if (!holds(s, e)) continue;
        if (is(s, "{")) {
          todo.push_back({s + 1, closing(s)});
          continue;
        }
        if (t_[s].kind != tk::ident) continue;
        const auto x = t_[s].text;
        if (x == "if" && is(s + 1, "(")) {
          const size_t c = closing(s + 1), then_end = statement_end(c + 1, e);
          braced(c + 1, then_end, todo);
          if (then_end < e && is(then_end, "else")) braced(then_end + 1, e, todo);
        } else if (x == "while" && is(s + 1, "(")) {
          while_loop(s, e, todo);
        } else if (x == "for" && is(s + 1, "(")) {
          for_loop(s, e, todo);
        } else if (x == "do") {
          do_loop(s, e, todo);
        }
      }
    }
  }

  // The branch or loop body [first, last) gets braces if it has none; its statements are walked.
  void braced(size_t first, size_t last, std::vector<std::pair<size_t, size_t>>& todo) {
    if (first >= last) return;
    if (is(first, "{") && closing(first) + 1 == last) {
      todo.push_back({first + 1, last - 1});
      return;
    }
    open_at(first, "{ ");
    close_after(last - 1, " }");
    todo.push_back({first, last});
  }

  // Whether the name at token k occurs in the kernel outside tokens [first, last).
  bool used_elsewhere(size_t k, size_t first, size_t last) const {
    if (!occurrences_) {  // where each name stands, made once: loops of long kernels ask for it
      occurrences_ = std::make_unique<std::unordered_map<std::string_view, std::vector<size_t>>>();
      for (size_t j = 0; j < t_.size(); ++j)
        if (t_[j].kind == tk::ident) (*occurrences_)[t_[j].text].push_back(j);
    }
    const std::vector<size_t>& at = occurrences_->at(t_[k].text);
    for (auto j = std::lower_bound(at.begin(), at.end(), kernel_first_); j != at.end() && *j < kernel_last_; ++j) {
      if (*j < first || *j >= last) return true;
      if (*j < last) j = std::lower_bound(j, at.end(), last) - 1;  // past the tokens left out
    }
    return false;
  }
  mutable std::unique_ptr<std::unordered_map<std::string_view, std::vector<size_t>>> occurrences_;

  // The `continue;` statements of the loop body [first, last) (not those of loops inside it).
  std::vector<size_t> continues(size_t first, size_t last) const {
    std::vector<size_t> r;
    for (size_t k = first; k < last; ++k) {
      if (t_[k].kind != tk::ident) continue;
      if (is_loop_word(t_[k].text)) k = statement_end(k, last) - 1;
      else if (is(k, "continue") && is(k + 1, ";")) r.push_back(k);
    }
    return r;
  }

  // Whether the body [first, last) declares a name the step [sf, sl) reads: `T name`.
  bool shadows(size_t first, size_t last, size_t sf, size_t sl) const {
    for (size_t k = first + 1; k < last; ++k) {
      if (t_[k].kind != tk::ident || t_[k - 1].kind != tk::ident) continue;
      const auto p = t_[k - 1].text;
      if (p == "return" || p == "case" || p == "else" || p == "do" || p == "sizeof") continue;
      for (size_t j = sf; j < sl; ++j)
        if (t_[j].text == t_[k].text) return true;
    }
    return false;
  }

  // Whether statement [first, last) of a loop body leaves the loop or its pass: a break or
  // continue of the loop's own (not of a loop inside; a break inside a switch is the switch's).
  bool own_exit(size_t first, size_t last) const {
    for (size_t k = first; k < last; ++k) {
      if (t_[k].kind != tk::ident) continue;
      if (is_loop_word(t_[k].text)) {
        k = statement_end(k, last) - 1;
      } else if (is(k, "switch") && is(k + 1, "(")) {
        const size_t e = statement_end(k, last);
        if (!continues(k, e).empty()) return true;
        k = e - 1;
      } else if ((is(k, "break") || is(k, "continue")) && is(k + 1, ";")) {
        return true;
      }
    }
    return false;
  }

  // A loop holding a barrier that its body leaves by break or continue: each thread notes how it
  // left in `flag` (1 the pass, 2 the loop), the rest of the pass runs under `if (flag == 0u)`,
  // and the loop's condition reads the flag. The group then leaves the loop together, by its
  // condition, which the planner checks the threads agree on. Statements [first, last) of the
  // body; false when it cannot (a continue inside a switch), and then nothing is changed.
  bool exits_list(size_t first, size_t last, const std::string& flag) {
    const size_t before = edits_.size();
    for (size_t i = first; i < last;) {
      const size_t e = statement_end(i, last);
      if (e <= i) break;
      if (own_exit(i, e)) {
        if (!exit_statement(i, e, flag)) {
          undo(before);
          return false;
        }
        if (e < last) {
          open_at(e, "if (" + flag + " == 0u) { ");
          close_after(last - 1, " }");
        }
      }
      i = e;
    }
    return true;
  }
  bool exit_statement(size_t i, size_t e, const std::string& flag) {
    if (is(i, "break") || is(i, "continue")) {
      replace(i, i + 1, flag + (is(i, "break") ? " = 2u;" : " = 1u;"));
      return true;
    }
    if (is(i, "{")) return exits_list(i + 1, closing(i), flag);
    if (!is(i, "if") || !is(i + 1, "(")) return false;
    const size_t c = closing(i + 1), then_end = statement_end(c + 1, e);
    if (!branch_exits(c + 1, then_end, flag)) return false;
    return then_end >= e || !is(then_end, "else") || branch_exits(then_end + 1, e, flag);
  }
  bool branch_exits(size_t first, size_t last, const std::string& flag) {
    if (!own_exit(first, last)) return true;
    return is(first, "{") && closing(first) + 1 == last ? exits_list(first + 1, last - 1, flag)
                                                        : exit_statement(first, last, flag);
  }
  void undo(size_t before) {
    for (size_t d = before; d < edits_.size(); ++d)
      if (edits_[d].kind == replaces)
        for (size_t k = 0; k < t_.size(); ++k)
          if (t_[k].begin >= edits_[d].pos && t_[k].end <= edits_[d].pos + edits_[d].erase) erased_[k] = false;
    edits_.resize(before);
  }

  // The flag of a loop whose body [first, last) leaves it by break or continue (see exits_list),
  // with that body's edits made; empty if none or if it cannot.
  std::string exit_flag(size_t first, size_t last) {
    const bool braces = is(first, "{") && closing(first) + 1 == last;
    const size_t f = braces ? first + 1 : first, l = braces ? last - 1 : last;
    bool any = false;
    for (size_t i = f; i < l && !any; i = statement_end(i, l)) any = own_exit(i, statement_end(i, l));
    if (!any) return {};
    const std::string flag = "__sm_ex" + std::to_string(names_++);
    return exits_list(f, l, flag) ? flag : std::string();
  }

  // while (c) body -> { uint f = 0u; while (f != 2u && (c)) { f = 0u; body } } when the body leaves
  // by break or continue; else the body braced.
  void while_loop(size_t s, size_t e, std::vector<std::pair<size_t, size_t>>& todo) {
    const size_t c = closing(s + 1), body = c + 1;
    const std::string flag = exit_flag(body, e);
    if (flag.empty()) {
      braced(body, e, todo);
      return;
    }
    replace(s, c, "{ uint " + flag + " = 0u; while (" + flag + " != 2u && (" + text_of(s + 2, c) + ")) ");
    open_at(body, "{ " + flag + " = 0u; ");
    close_after(e - 1, " } }");
    todo.push_back({body, e});
  }

  // for (init; c; step) body -> { init; for (; c;) { body step; } }
  void for_loop(size_t s, size_t e, std::vector<std::pair<size_t, size_t>>& todo) {
    const size_t open = s + 1, c = closing(open), body = c + 1;
    size_t semi[2] = {0, 0}, found = 0;
    for (size_t k = open + 1; k < c; ++k) {
      if ((is(k, "(") || is(k, "[") || is(k, "{")) && match_[k] > 0) k = static_cast<size_t>(match_[k]);
      else if (is(k, ";") && found++ < 2) semi[found - 1] = k;
    }
    if (found != 2 || body >= e) return;  // not a loop of three clauses
    const bool init = semi[0] > open + 1, condition = semi[1] > semi[0] + 1, step = semi[1] + 1 < c;
    if (!init && !step && !own_exit(body, e)) {
      if (!condition) add(t_[semi[1]].begin, 0, "true", replaces);
      braced(body, e, todo);
      return;
    }
    const std::string flag = exit_flag(body, e);
    const std::vector<size_t> own_continues = flag.empty() ? continues(body, e) : std::vector<size_t>();
    if (step && !own_continues.empty() && shadows(body, e, semi[1] + 1, c)) return;
    // `T x = e` or `T x` declares x: it takes a name of its own if the kernel uses x elsewhere.
    if (init) {
      size_t name = semi[0] - 1;
      for (size_t k = open + 1; k < semi[0]; ++k)
        if (is(k, "=")) {
          name = k - 1;
          break;
        }
      // A macro may name the variable where no token of the loop shows it: no renaming then.
      if (name > open + 1 && t_[name].kind == tk::ident && t_[name - 1].kind == tk::ident &&
          used_elsewhere(name, s, e) && src_.find("#define") == std::string::npos) {
        const std::string fresh = "__sm_for" + std::to_string(names_++) + "_" + std::string(t_[name].text);
        for (size_t k = s; k < e; ++k)
          if (t_[k].kind == tk::ident && t_[k].text == t_[name].text && !is(k - 1, ".") && !is(k - 1, "->") &&
              !is(k - 1, "::"))
            rename_[k] = fresh;
      }
    }
    std::string step_text;
    if (step) {
      const size_t f = semi[1] + 1;
      if (c == f + 2 && (is(f + 1, "++") || is(f + 1, "--")) && t_[f].kind == tk::ident)
        step_text = text_of(f, f + 1) + (is(f + 1, "++") ? " += 1" : " -= 1");
      else if (c == f + 2 && (is(f, "++") || is(f, "--")) && t_[f + 1].kind == tk::ident)
        step_text = text_of(f + 1, f + 2) + (is(f, "++") ? " += 1" : " -= 1");
      else
        step_text = text_of(f, c);
      step_text += ";";
      // After a break the loop's variable keeps the value the pass left.
      if (!flag.empty()) step_text = "if (" + flag + " != 2u) { " + step_text + " }";
    }
    const std::string cond = condition ? text_of(semi[0] + 1, semi[1]) : std::string("true");
    replace(s, c,
            "{ " + (init ? text_of(open + 1, semi[0]) + "; " : std::string()) +
                (flag.empty() ? "for (; " + cond : "uint " + flag + " = 0u; for (; " + flag + " != 2u && (" + cond + ")") +
                ";) ");
    if (step)
      for (const size_t k : own_continues) replace(k, k + 1, "{ " + step_text + " continue; }");
    open_at(body, flag.empty() ? "{ " : "{ " + flag + " = 0u; ");
    close_after(e - 1, " " + step_text + " } }");
    todo.push_back({body, e});
  }

  // do body while (c); -> { bool f = true; for (; f || (c);) { f = false; body } }
  void do_loop(size_t s, size_t e, std::vector<std::pair<size_t, size_t>>& todo) {
    const size_t body = s + 1, body_end = statement_end(body, e);
    if (!is(body_end, "while") || !is(body_end + 1, "(")) return;
    const size_t c = closing(body_end + 1);
    if (c + 2 != e || !is(c + 1, ";")) return;
    const std::string flag = "__sm_do" + std::to_string(names_++), leave = exit_flag(body, body_end);
    const std::string cond = flag + " || (" + text_of(body_end + 2, c) + ")";
    replace(s, s,
            "{ bool " + flag + " = true; " +
                (leave.empty() ? "for (; " + cond : "uint " + leave + " = 0u; for (; " + leave + " != 2u && (" + cond + ")") +
                ";) { " + flag + " = false;" + (leave.empty() ? "" : " " + leave + " = 0u;"));
    replace(body_end, c + 1, "} }");
    todo.push_back({body, body_end});
  }

  std::string apply() {
    for (size_t k = 0; k < t_.size(); ++k)
      if (!rename_[k].empty() && !erased_[k]) add(t_[k].begin, t_[k].end - t_[k].begin, rename_[k], replaces);
    if (edits_.empty()) return src_;
    std::sort(edits_.begin(), edits_.end(), [](const edit& a, const edit& b) {
      if (a.pos != b.pos) return a.pos < b.pos;
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.kind == closes ? a.seq > b.seq : a.seq < b.seq;
    });
    std::string out;
    size_t at = 0;
    for (const edit& d : edits_) {
      if (d.pos < at) return src_;  // overlapping edits: the text stays as it was
      out.append(src_, at, d.pos - at);
      out += d.text;
      at = d.pos + d.erase;
    }
    out.append(src_, at, std::string::npos);
    return out;
  }
};

}  // namespace

std::string normalise_group_statements(const std::string& source) { return normaliser(source).run(); }

}  // namespace softmetal::compiler
