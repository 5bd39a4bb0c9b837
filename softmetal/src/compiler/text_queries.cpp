// Questions about the kernel text that every pass asks: where a name occurs and whether it is
// written, what a call may set, whether tokens only compute a value, which functions the text
// declares, which words and brackets make a type. Takes the tokens and their matched brackets;
// gives answers only, no edits.
#include "compiler/rewriter.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace softmetal::compiler::rewriting {

// The index is built on the first call and kept. Its keys are views of the token texts, so it
// holds only while the tokens stay as they are. Positions come in ascending order, and an unknown
// name gives a shared empty list, so the reference returned is always valid.
const std::vector<size_t>& rewriter::occurrences(std::string_view name) const {
  if (!occurrences_) {
    occurrences_ = std::make_unique<std::unordered_map<std::string_view, std::vector<size_t>>>();
    for (size_t j = 0; j < t_.size(); ++j)
      if (t_[j].kind == tk::ident) (*occurrences_)[t_[j].text].push_back(j);
  }
  static const std::vector<size_t> none;
  const auto found = occurrences_->find(name);
  return found == occurrences_->end() ? none : found->second;
}

// Counts as written: a prefix ++ or --, a unary & (its address may be written through later), or
// an assignment to the name or a part of it. For `v.xy[i] = 1` the loop steps from v over `.xy`
// and `[i]` and finds `=`. It stops at `->`, so `p->x = 1` does not write p.
bool rewriter::written_at(size_t k) const {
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

// The listed name alone is not enough: the kernel text may declare an overload of its own that
// takes a pointer, reference or array, and one such declaration makes the answer false for every
// call of that name. The scan covers the whole text, so its result is cached by name.
bool rewriter::value_function(std::string_view x) const {
  // The headers' functions of values: the integer and the floating ones, every overload by value.
  static const std::set<std::string_view> names = {
      "abs", "absdiff", "acos", "acosh", "as_type", "asin", "asinh", "atan", "atan2", "atanh",
      "cbrt", "ceil", "clamp", "clz", "copysign", "cos", "cosh", "ctz", "exp", "exp10", "exp2",
      "fabs", "fdim", "floor", "fma", "fmax", "fmin", "fmod", "log", "log10", "log2", "max", "min",
      "mix", "mulhi", "popcount", "pow", "powr", "rcbrt", "reinterpret", "rint", "rotate", "round",
      "rsqrt", "select", "sin", "sinh", "sqrt", "step", "tan", "tanh", "trunc"};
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

// Looks only at the name and the `<` after it. Going through value_function means that a text
// declaring its own by-reference version loses this treatment.
bool rewriter::bit_cast_call(size_t k) const {
  return t_[k].kind == tk::ident && (t_[k].text == "as_type" || t_[k].text == "reinterpret") && is(k + 1, "<") &&
         value_function(t_[k].text);
}

// Recognises a target type of one word only: in `as_type<uint>(x)` the bracket is token 4 and the
// name token 0. The test j >= 4 comes first because the unsigned subtractions would otherwise
// wrap.
bool rewriter::bit_cast_opening(size_t j) const {
  return j >= 4 && is(j, "(") && is(j - 1, ">") && t_[j - 2].kind == tk::ident && is(j - 3, "<") && bit_cast_call(j - 4);
}

// Works as a list of what is allowed: a word that is neither a known type, a built-in word, a bit
// cast nor in `names` fails the whole range. Calls of other functions fail too, even ones
// value_function accepts. An empty range passes.
bool rewriter::pure_value(size_t first, size_t last, const std::set<std::string_view>& names) const {
  for (size_t j = first; j < last; ++j) {
    const token& x = t_[j];
    if (x.kind == tk::number) continue;
    if (x.kind == tk::literal) return false;
    if (x.kind == tk::punct) {
      if (assignment_operator(x.text) || x.text == "[" || x.text == "{" || x.text == "}" || x.text == "->" ||
          x.text == "::" || x.text == ";")
        return false;
      // The lane name is skipped so that it is not looked up in `names`. A `(` after it would make
      // it a member call, which is refused.
      if (x.text == ".") {  // a lane of a vector
        if (j + 1 >= last || t_[j + 1].kind != tk::ident || is(j + 2, "(")) return false;
        ++j;
      }
      continue;
    }
    const auto w = x.text;
    if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
    if (w == "true" || w == "false" || bit_cast_call(j)) continue;
    if (is(j + 1, "(") || !names.count(w)) return false;
  }
  return true;
}

// Finds the innermost call whose argument list holds token k, looking no further back than just
// after `open`. Returns the index of its `(`, or 0 for none, which is unambiguous because a call's
// bracket has a token before it. In `f(g(a), x)`, from x, the group `(a)` is jumped over and the
// bracket after f is returned.
size_t rewriter::call_opening(size_t k, size_t open) const {
  for (size_t j = k; j-- > open + 1;) {
    // Jumps over a bracket group that closed before k, since k is not inside it. The loop's own
    // decrement then steps past the opening bracket.
    if ((is(j, ")") || is(j, "]")) && match_[j] >= 0 && static_cast<size_t>(match_[j]) < j) {
      j = static_cast<size_t>(match_[j]);
      continue;
    }
    if (is(j, ";") || is(j, "{") || is(j, "}")) return 0;
    if (!is(j, "(") || j == 0) continue;
    const token& p = t_[j - 1];
    if (p.kind == tk::ident) {
      const auto w = p.text;
      // `float3(x)` or `if (x)` is no call that could change x, so the search goes on outwards: in
      // `f(float3(x))` it reaches the bracket of f.
      if (!(scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || w == "if" ||
            w == "while" || w == "for" || w == "switch" || w == "return" || w == "case"))
        return j;
    } else if (is(j - 1, ")") && match_[j - 1] >= 0) {
      // Only the yes or no of cast_type matters here: `(float)(x)` is a cast and the search
      // continues, while `(fp)(x)` calls through a value.
      std::string type;
      bool vector = false;
      if (!cast_type(static_cast<size_t>(match_[j - 1]), j - 1, type, vector)) return j;  // not (T)(...)
    } else if (is(j - 1, "]") || is(j - 1, ">")) {
      // Covers `table[i](x)` and `f<T>(x)`. Bit casts such as `as_type<uint>(x)` land here as
      // well, and call_may_set sorts them out.
      return j;
    }
  }
  return 0;
}

// Needs j >= 1, which a nonzero result of call_opening guarantees.
bool rewriter::plain_call(size_t j) const {
  return t_[j - 1].kind == tk::ident && !(j >= 2 && (is(j - 2, ".") || is(j - 2, "->")));
}

// Bit casts must be tested first, because the `>` before their bracket makes them fail plain_call.
// Member calls, template calls and calls through an expression are then assumed to set their
// argument, as their target is not looked up. A plain name can set it only if the text declares
// that name.
bool rewriter::call_may_set(size_t j) const {
  if (bit_cast_opening(j)) return false;  // its argument is taken by value
  if (!plain_call(j)) return true;
  const auto declared = declared_functions().find(t_[j - 1].text);
  if (declared == declared_functions().end()) return false;
  // Overloads the text declares of a value function take their parameters by value.
  if (value_function(t_[j - 1].text)) return false;
  // The call itself may stand as a declaration does (`T f(...)`): another one is needed.
  return declared->second > (declares_function(j - 1) ? 1u : 0u);
}

// Goes by shape alone: a word, the name, then `(`. Prototypes, definitions and variables such as
// `float y(x)` all fit, while `return f(x)` is kept out by the keyword test.
bool rewriter::declares_function(size_t m) const {
  return m >= 1 && m + 1 < t_.size() && is(m + 1, "(") && t_[m - 1].kind == tk::ident &&
         !keyword_before_expression(t_[m - 1].text);
}

// Built once and kept. A prototype and its definition, or two overloads, add up under one name,
// and call_may_set compares that count with 1 or 0.
const std::map<std::string_view, size_t>& rewriter::declared_functions() const {
  if (!declared_functions_) {
    declared_functions_ = std::make_unique<std::map<std::string_view, size_t>>();
    for (size_t m = 1; m + 1 < t_.size(); ++m)
      if (declares_function(m)) ++(*declared_functions_)[t_[m].text];
  }
  return *declared_functions_;
}

bool rewriter::set_by_reference(size_t k, size_t open) const {
  const size_t call = call_opening(k, open);
  return call != 0 ? call_may_set(call) : bound_at(k, open);
}

// Counts declarations of x after token `first`, which serves only as the token before the next
// one. Names of built-in types give 0.
size_t rewriter::declarations(size_t first, size_t last, std::string_view x) const {
  if (scalar_type_names().count(x) || is_vector_type_name(x) || is_builtin_word(x)) return 0;
  size_t n = 0;
  for (size_t k = first + 1; k < last; ++k) {
    // Enumerators are declared with no type word before them, which the test below would miss, so
    // any enum met gives "more than one" at once.
    if (is(k, "enum")) return 2;
    if (t_[k].kind != tk::ident || t_[k].text != x || is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::")) continue;
    const std::string_view p = t_[k - 1].text;
    // After `const`, `static` and the like x is itself the type, as in `const x y`, not the name
    // being declared.
    const bool type_word = cv_word(p) || address_space_word(p) || p == "constexpr" || p == "static" || p == "typedef";
    // Either a type name stands right before x, as in `float x`, or x is a later name in a list,
    // as in `int a, x = 1;`.
    if ((t_[k - 1].kind == tk::ident && !keyword_before_expression(p) && p != "goto" && !type_word) ||
        (is(k - 1, ",") && (is(k + 1, "=") || is(k + 1, ";") || is(k + 1, "{") || is(k + 1, "["))))
      ++n;
  }
  return n;
}

// Besides call arguments, looks back through the current statement for a reference being
// initialised, as in `float& r = x`, or a braced initialiser, whose members might be references.
// Either may give x a second name through which it is changed.
bool rewriter::bound_at(size_t k, size_t open) const {
  if (call_argument(k, open)) return true;
  for (size_t j = k; j-- > open + 1;) {
    if (is(j, ";") || is(j, "}")) return false;
    if (is(j, "{")) {
      // The token before the brace tells a block, where the statement starts, from an initialiser
      // list, which holds k as an element.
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

// Tells whether a value of type x is made of plain values all the way down, with no pointer or
// reference inside. Structs are checked member by member through value_members, which calls back
// here one level deeper, and aliases are followed the same way. Beyond depth 4 the answer is
// false, which also ends names that refer to themselves. A name with no definition in the text is
// false too.
bool rewriter::value_type(std::string_view x, int depth) const {
  if (scalar_type_names().count(x) || is_vector_type_name(x) || is_builtin_word(x)) return true;
  if (depth > 4) return false;
  for (size_t k = 0; k + 2 < t_.size(); ++k) {
    if ((is(k, "struct") || is(k, "class")) && is(k + 1, x) && is(k + 2, "{")) return value_members(k + 2, {}, depth);
    size_t a = 0, end = 0;  // the aliased type [a, end)
    if (is(k, "typedef")) {
      for (end = k + 1; end < t_.size() && !is(end, ";") && !is(end, "{");) ++end;
      // Leaves the new name out of the range. For `typedef float T;` at tokens 0 to 3, end moves
      // from 3 to 2 and the range [1, 2) holds just `float`.
      if (end > k + 2 && is(end, ";") && is(end - 1, x)) a = k + 1, --end;
    } else if (is(k, "using") && is(k + 1, x) && is(k + 2, "=")) {
      for (end = k + 3; end < t_.size() && !is(end, ";") && !is(end, "{");) ++end;
      a = k + 3;
    }
    // An aliased type begins at token 1 or later, so 0 means that no alias of x starts at k.
    if (a == 0) continue;
    if (a + 1 == end && t_[a].kind == tk::ident) return value_type(t_[a].text, depth + 1);
    // Besides a single word only `A<...>` with at least one argument is followed, which takes four
    // tokens or more. `const float` or `float*` gives false.
    if (t_[a].kind != tk::ident || !is(a + 1, "<") || !is(end - 1, ">") || end < a + 4) return false;
    for (size_t j = a + 2; j + 1 < end; ++j)
      if (!(is(j, ",") || t_[j].kind == tk::number || is(j, "true") || is(j, "false") ||
            (t_[j].kind == tk::ident && value_type(t_[j].text, depth + 1))))
        return false;
    // `template <...> class A {`: members of a type parameter take one of the arguments above.
    for (size_t c = 2; c + 1 < t_.size(); ++c) {
      // Finds the primary template: a specialisation has `<` after its name, not `{`.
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

// Walks the body one member at a time. s is the member's first token, e ends up just past its
// last, and value_end marks where its initialiser starts. Member functions are skipped, and every
// data member must have a value type.
bool rewriter::value_members(size_t open, const std::set<std::string_view>& parameters, int depth) const {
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
        // A member such as `void (*f)(int)` holds a pointer although it looks like a function, so
        // it must be caught before the next line marks it as one.
        if (!function && value_end == 0 && (is(e + 1, "*") || is(e + 1, "&") || is(e + 1, "^"))) return false;
        // A bracket after the initialiser has begun, as in `int a = g(1)`, belongs to an
        // expression and does not make the member a function.
        function = function || value_end == 0;
        e = static_cast<size_t>(match_[e]);
      } else if ((is(e, "{") || is(e, "[")) && match_[e] > 0) {
        if (is(e, "{") && value_end == 0 && !function) value_end = e;
        e = static_cast<size_t>(match_[e]);
        // A function body ends its member without a semicolon. One that follows anyway is taken
        // along, so it does not start a member of its own.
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
    // None of these adds a data member to the object, so their types do not matter.
    if (function || is(head, "static") || is(head, "friend") || is(head, "typedef") || is(head, "using") ||
        is(head, "template") || is(head, ";"))
      continue;
    if (value_end == 0) value_end = e;
    size_t k = head;
    while (is(k, "const") || is(k, "mutable")) ++k;
    if (t_[k].kind != tk::ident || not_a_type_word(t_[k].text) ||
        !(parameters.count(t_[k].text) || value_type(t_[k].text, depth + 1)))
      return false;
    // The type word was fine, but a declarator can still add a pointer or reference, as in `float
    // a, *b;`. Square brackets pass, since an array of values is copied with its struct.
    for (size_t j = k + 1; j < value_end; ++j)
      if (is(j, "*") || is(j, "&") || is(j, "&&") || is(j, "::") || is(j, "<") || is(j, "(")) return false;
  }
  return true;
}

// Unlike value_type, resolves no names from the text: `const float` passes, a struct or alias
// declared there fails. An empty range passes.
bool rewriter::plain_value_words(size_t first, size_t last) const {
  for (size_t k = first; k < last; ++k)
    if (t_[k].kind != tk::ident || !(cv_word(t_[k].text) || scalar_type_names().count(t_[k].text) ||
                                     is_vector_type_name(t_[k].text) || is_builtin_word(t_[k].text)))
      return false;
  return true;
}

// Address space words are in the list because they name no type alone. type_words_end lets them
// through on request.
bool rewriter::not_a_type_word(std::string_view t) {
  static const std::set<std::string_view> words = {
      "return", "case", "default", "goto", "break", "continue", "else", "do", "if", "for", "while",
      "switch", "delete", "new", "throw", "typedef", "using", "sizeof", "alignof", "operator",
      "template", "friend", "static_assert", "namespace", "struct", "class", "union", "enum",
      "typename", "decltype", "true", "false", "nullptr", "this", "asm", "extern", "threadgroup",
      "device", "constant", "kernel", "auto"};
  return words.count(t) != 0;
}

// Returns the index after the run of type words, or i itself if there is none. A declared name
// counts as such a word too, so for `const float x = 1` the run ends at `=`.
size_t rewriter::type_words_end(size_t i, size_t limit, bool address_spaces) const {
  while (i < limit) {
    if (t_[i].kind == tk::ident && (!not_a_type_word(t_[i].text) || (address_spaces && address_space_word(t_[i].text)))) {
      ++i;
    } else if (is(i, "::")) {
      ++i;
    } else if (is(i, "<") && i > 0 && t_[i - 1].kind == tk::ident) {
      // Decides whether `<` opens template arguments or compares. `>>` closes two levels:
      // `A<B<int>>` goes 1, 2, 0. If the statement ends first or the depth falls below 0, the run
      // stops before the `<`.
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

// Classifies the brace at i as block 'b', class body 'c', namespace or linkage body 'n', or
// initialiser or enum list 'i'. `outer` is the kind of the enclosing brace: after `;` or `}` only
// a brace within a block is taken at once for a nested block.
char rewriter::brace_kind(size_t i, char outer) const {
  if (i == 0) return 'i';
  const std::string_view p = t_[i - 1].text;
  if (p == ")" || p == "else" || p == "do" || p == "try" || p == "const" || p == "noexcept" ||
      p == "override" || p == "mutable")
    return 'b';
  if (outer == 'b' && (p == ";" || p == "{" || p == "}" || p == ":")) return 'b';
  // The nearest telling word wins. In `struct A a = {1}` the `=` is met before `struct`, so the
  // answer is 'i', not 'c'.
  for (size_t k = i; k-- > 0;) {
    const std::string_view x = t_[k].text;
    if (x == ";" || x == "{" || x == "}") break;
    if (x == "(" || x == ")" || x == "=" || x == "enum") return 'i';
    if (x == "struct" || x == "class" || x == "union") return 'c';
    if (x == "namespace" || x == "extern") return 'n';
  }
  return 'i';
}

}  // namespace softmetal::compiler::rewriting
