/*
 * Turns kernel text into a flat token list and answers structural questions about it by index.
 * tokenize makes one left-to-right pass over the text, match_brackets pairs the brackets in its
 * result, and statement_end uses both to step over a whole statement without building a syntax
 * tree. The three share no state, so the match table has to come from the same token vector it is
 * used with. Token texts are views into the source string, which must outlive the tokens
 * unchanged.
 */
#include "compiler/tokens.hpp"

#include <algorithm>
#include <cctype>

namespace softmetal::compiler {

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits the text into tokens; comments, preprocessor lines and white space are skipped.
std::vector<token> tokenize(const std::string& s) {
  // The first match wins, so longer operators stand before their prefixes: with "<<" ahead of
  // "<<=", the text "<<=" would split into "<<" and "=".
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
      // A comment that is never closed runs to the end of the text. line_start stays as it was, so
      // a '#' after a leading block comment still opens a preprocessor line.
      i = e == std::string::npos ? n : e + 2;
      continue;
    }
    if (c == '#' && line_start) {  // preprocessor line, with continuations
      while (i < n && s[i] != '\n') {
        // Steps over the escaped newline too; the newline that ends the directive is left for the
        // main loop, which sets line_start again.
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
          // A sign belongs to the number only right after an exponent letter: "1e-3f" is one
          // token, "1-3" is three.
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
      // An escape at the very end moves i to n + 1, hence the clamp.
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


std::vector<long> match_brackets(const std::vector<token>& t) {
  std::vector<long> match(t.size(), -1);
  std::vector<size_t> stack;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != tk::punct) continue;
    const auto x = t[i].text;
    if (x == "(" || x == "[" || x == "{") {
      stack.push_back(i);
    } else if (x == ")" || x == "]" || x == "}") {
      const char open = x == ")" ? '(' : x == "]" ? '[' : '{';
      while (!stack.empty() && t[stack.back()].text[0] != open) stack.pop_back();
      if (!stack.empty()) {
        match[i] = static_cast<long>(stack.back());
        match[stack.back()] = static_cast<long>(i);
        stack.pop_back();
      }
    }
  }
  return match;
}

// Requires limit <= t.size(), since t[i] is read after checking i against limit only.
size_t statement_end(const std::vector<token>& t, const std::vector<long>& match, size_t i, size_t limit) {
  auto is = [&](size_t k, std::string_view x) { return k < t.size() && t[k].text == x; };
  // An unmatched opener counts as closing at t.size(), so results built on it are clamped to
  // limit.
  auto closing = [&](size_t open) { return match[open] < 0 ? t.size() : static_cast<size_t>(match[open]); };
  if (i >= limit) return limit;
  if (is(i, "{")) return std::min(limit, closing(i) + 1);
  if (is(i, ";")) return i + 1;
  if (t[i].kind == tk::ident) {
    const auto x = t[i].text;
    if ((x == "if" || x == "for" || x == "while" || x == "switch") && is(i + 1, "(")) {
      const size_t c = closing(i + 1);
      if (c >= limit) return limit;
      size_t e = statement_end(t, match, c + 1, limit);
      if (x == "if" && is(e, "else")) e = statement_end(t, match, e + 1, limit);
      return e;
    }
    if (x == "do") {
      const size_t e = statement_end(t, match, i + 1, limit);
      // The 2 covers ")" and ";": in "do ; while ( x ) ;" the bracket closes at 5 and the result
      // is 7.
      if (is(e, "while") && is(e + 1, "(")) return std::min(limit, closing(e + 1) + 2);
      return e;
    }
    if (x == "else") return statement_end(t, match, i + 1, limit);
  }
  size_t e = i;
  while (e < limit && !is(e, ";")) {
    // Jumps to the closing bracket, so a ';' inside a lambda or initializer does not end the
    // statement. An opener's partner has a higher index, so > 0 excludes just the unmatched -1.
    if ((is(e, "(") || is(e, "[") || is(e, "{")) && match[e] > 0) e = static_cast<size_t>(match[e]);
    ++e;
  }
  return std::min(limit, e + 1);
}

}  // namespace softmetal::compiler
