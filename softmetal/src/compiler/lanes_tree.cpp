// The statement tree of a kernel planned as lanes: which declarations of the body are constants
// every region may keep a copy of. Takes the tokens of the kernel's parameters and body; gives
// answers only, no edits.
#include "compiler/rewriter.hpp"

#include <cstddef>
#include <string_view>

namespace softmetal::compiler::rewriting {

bool rewriter::constant_declaration(size_t first, size_t last, size_t popen, size_t close) const {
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

}  // namespace softmetal::compiler::rewriting
