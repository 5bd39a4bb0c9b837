// Where a kernel run as lanes splits into loops over the group's threads: whether anything outside
// the kernel bodies or a loop that waits on other threads keeps the fibers, which values the group
// has alike, which statements are barriers, work-group calls or leave memory alone, and which
// loops of a region may take their passes interleaved. Takes the tokens; gives answers (and the
// fault text of a divergent condition), no edits but for the interchange retry.
#include "compiler/rewriter.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace softmetal::compiler::rewriting {

bool rewriter::lanes_blocked_outside() const {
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

bool rewriter::lanes_call_blocked(std::string_view x) {
  return x == "threadgroup_barrier" || x.rfind("work_group_", 0) == 0 || x.rfind("simd_", 0) == 0 ||
         x.rfind("quad_", 0) == 0 || x == "thread_ids";
}

bool rewriter::loop_waits(size_t i) const {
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

bool rewriter::group_value(size_t first, size_t last, const std::set<std::string_view>& uniform,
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

bool rewriter::own_statement(const lanes_item& s, const std::set<std::string_view>& names) const {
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

bool rewriter::plain_barrier(const lanes_item& s) const {
  const size_t c = closing(s.first + 1);
  if (c + 2 != s.last) return false;
  for (size_t j = s.first + 2; j < c; ++j)
    if (t_[j].kind != tk::ident && !is(j, "::") && !is(j, "|")) return false;
  return true;
}

bool rewriter::plain_statement(const lanes_item& s) const {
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

bool rewriter::loop_exits(size_t first, size_t last, bool in_switch) const {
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

std::string rewriter::work_group_function(std::string_view x) {
  static const std::pair<std::string_view, char> forms[] = {
      {"work_group_reduce_", '0'}, {"work_group_scan_exclusive_", '1'}, {"work_group_scan_inclusive_", '2'}};
  for (const auto& [prefix, form] : forms) {
    if (x.substr(0, prefix.size()) != prefix) continue;
    const std::string_view op = x.substr(prefix.size());
    if (op == "add" || op == "min" || op == "max") return "::metal::__sm::wg_" + std::string(op) + ", " + form;
  }
  return {};
}

bool rewriter::mentions_work_group(size_t first, size_t last) const {
  for (size_t j = first; j < last; ++j)
    if (t_[j].kind == tk::ident && !work_group_function(t_[j].text).empty()) return true;
  return false;
}

size_t rewriter::work_group_statement(size_t first, size_t last) const {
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

std::string rewriter::divergent_text(size_t i) const {
  return "divergent barrier: the threads of a work-group disagree on the condition at line " +
         std::to_string(line_of(i)) + ", which holds a barrier or work-group function";
}

bool rewriter::lanes_plan_interchanging(size_t popen, size_t pclose, size_t open, size_t close, size_t first_group_declaration) {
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

bool rewriter::interleaving_passes(const lanes_item& it, const std::set<std::string_view>& values) const {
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

}  // namespace softmetal::compiler::rewriting
