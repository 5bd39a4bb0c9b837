#include "compiler/interchange.hpp"

#include <map>

namespace softmetal::compiler {

namespace {

bool is_assignment(std::string_view t) {
  return t == "=" || t == "+=" || t == "-=" || t == "*=" || t == "/=" || t == "%=" || t == "&=" || t == "|=" ||
         t == "^=" || t == "<<=" || t == ">>=" || t == "++" || t == "--";
}

bool starts_with(std::string_view t, std::string_view prefix) { return t.substr(0, prefix.size()) == prefix; }

}  // namespace

bool passes_interleave(const std::vector<loop_token>& t, const std::vector<long>& match, size_t first, size_t last,
                       const std::function<bool(std::string_view)>& plain) {
  const auto at = [&](size_t k, std::string_view s) { return k < t.size() && t[k].text == s; };
  // Whether the token before k ends an operand (so '&' or '*' at k is a binary operator).
  const auto operand_before = [&](size_t k) {
    if (k == 0) return false;
    const loop_token& p = t[k - 1];
    return p.name || p.text == ")" || p.text == "]" || (!p.text.empty() && (p.text[0] >= '0' && p.text[0] <= '9'));
  };
  std::map<std::string_view, int> uses;  // 1: stored, 2: read
  for (size_t j = first; j < last; ++j) {
    const std::string_view x = t[j].text;
    if (!t[j].name) {
      if (x == "->") return false;
      // A unary '&' takes an address; a unary '*' reads through a pointer.
      if ((x == "&" || x == "*") && !operand_before(j)) return false;
      continue;
    }
    if (starts_with(x, "atomic_") || starts_with(x, "simd_") || starts_with(x, "quad_") ||
        starts_with(x, "work_group_") || x == "threadgroup_barrier" || x == "volatile" || x == "asm" || x == "return" ||
        x == "goto")
      return false;
    const bool member = j > 0 && (at(j - 1, ".") || at(j - 1, "->"));
    if (member) {
      if (at(j + 1, "(")) return false;  // a member function: an image's read or write
      continue;
    }
    if ((j > 0 && at(j - 1, "::")) || at(j + 1, "::") || at(j + 1, "(") || plain(x)) continue;
    // Memory: reached only as an element, `m[i]` or `((T*)m)[i]`; the expression starts at the
    // outer parenthesis of the casts around m.
    size_t k = j + 1, start = j;
    while (at(k, ")") && match[k] >= 0 && static_cast<size_t>(match[k]) < j) {
      start = std::min(start, static_cast<size_t>(match[k]));
      ++k;
    }
    if (!at(k, "[") || match[k] < 0) return false;
    const size_t close = static_cast<size_t>(match[k]);
    const bool stored = (close + 1 < t.size() && is_assignment(t[close + 1].text)) ||
                        (start > 0 && (at(start - 1, "++") || at(start - 1, "--")));
    uses[x] |= stored ? 1 : 2;
  }
  for (const auto& [name, use] : uses)
    if (use == 3) return false;
  return true;
}

}  // namespace softmetal::compiler
