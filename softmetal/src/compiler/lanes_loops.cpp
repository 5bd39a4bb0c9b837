// The thread loops of a kernel run as lanes: tiles of the group's threads (a thread's place given
// by `ID % C` and `ID / C`) and the breaks of a loop that end one thread's pass. Takes the tokens
// of a kernel body; gives the tile's statements, or edits for the breaks.
#include "compiler/rewriter.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace softmetal::compiler::rewriting {

unsigned long rewriter::integer_divisor(size_t first, size_t last) const {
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

unsigned long rewriter::thread_tile(size_t open, size_t close, std::string_view id, std::map<size_t, const char*>& parts) const {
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

void rewriter::rewrite_breaks(size_t first, size_t last) {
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

}  // namespace softmetal::compiler::rewriting
