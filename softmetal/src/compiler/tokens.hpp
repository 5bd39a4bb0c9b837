#pragma once
// Tokens of kernel text: takes the text, gives identifiers, numbers, literals and punctuation with
// their byte ranges. Comments, preprocessor lines and white space are skipped.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace softmetal::compiler {

enum class tk { ident, number, literal, punct };

struct token {
  tk kind;
  size_t begin, end;
  std::string_view text;  // a view of the text given to tokenize
};

bool is_ident_start(char c);
bool is_ident_char(char c);

std::vector<token> tokenize(const std::string& s);

// For each token, the index of its matching bracket ((), [] or {}), or -1 if none. Unbalanced
// text is left for clang to report.
std::vector<long> match_brackets(const std::vector<token>& t);

// Index after the statement that starts at token i (within limit): a block, a control statement
// with its body (and else branch), a do-while, or what ends at the next ';' outside brackets.
size_t statement_end(const std::vector<token>& t, const std::vector<long>& match, size_t i, size_t limit);

}  // namespace softmetal::compiler
