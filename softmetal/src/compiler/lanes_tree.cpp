// The statement tree of a kernel planned as lanes, the plan's first pass. Takes the tokens of the
// kernel's parameters and body; gives the plan's state its items (barriers, loops and ifs holding
// barriers, loops of rounds, work-group statements and other statements, in the order of the
// text), its variables of one name, private arrays, other declarations, the constants every
// region may keep a copy of, and the returns; or false when the kernel keeps its fibers. No edits.
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include <cstddef>
#include <string_view>

namespace softmetal::compiler::rewriting {

namespace {

// Whether the token x is a word every region knows: a type or builtin word, or true and false.
bool known_word(std::string_view x) {
  return scalar_type_names().count(x) || is_vector_type_name(x) || is_builtin_word(x) || x == "true" || x == "false";
}

}  // namespace

bool rewriter::named_elsewhere(size_t popen, size_t close, size_t first, size_t last, std::string_view x,
                               bool declared) const {
  for (size_t k = popen; k < close; ++k) {
    if (k >= first && k < last) continue;
    if (t_[k].kind != tk::ident || t_[k].text != x) continue;
    if (!declared || k < first) return true;
    if (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::")) continue;
    if (t_[k - 1].kind == tk::ident || ((is(k - 1, "*") || is(k - 1, "&")) && !value_before(k - 1)) || is(k - 1, ",") ||
        is(k - 1, ">"))
      return true;
  }
  return false;
}

bool rewriter::constant_declaration(size_t first, size_t last, size_t popen, size_t close,
                                    const std::set<std::string_view>& known) const {
  if (!(is(first, "constexpr") || (is(first, "const") && (scalar_type_names().count(t_[first + 1].text) ||
                                                          is_vector_type_name(t_[first + 1].text)))) ||
      !is(last - 1, ";"))
    return false;
  size_t name = 0;
  for (size_t j = first + 1; j + 1 < last && name == 0; ++j) {
    if (is(j, "(") || is(j, "{") || is(j, "=")) name = j - 1;
    else if (is(j, "[") || is(j, ",") || is(j, "<") || is(j, "*") || is(j, "&")) return false;
  }
  if (name <= first + 1 || t_[name].kind != tk::ident || not_a_type_word(t_[name].text)) return false;
  const size_t value_end = is(name + 1, "=") ? last - 1 : closing(name + 1);
  if (value_end + 2 != last && !(is(name + 1, "=") && value_end + 1 == last)) return false;
  if (named_elsewhere(popen, close, first, last, t_[name].text, true)) return false;
  for (size_t j = name + 1; j < last; ++j) {
    if (t_[j].kind != tk::ident || is(j - 1, "::") || is(j + 1, "::")) continue;  // a scoped name
    const auto x = t_[j].text;
    if (known_word(x) || known.count(x)) continue;
    if (x == "constexpr" || named_elsewhere(popen, close, first, last, x, false)) return false;
  }
  return true;
}

bool rewriter::alias_declaration(size_t first, size_t last, size_t popen, size_t close,
                                 const std::set<std::string_view>& known) const {
  if (last < first + 4 || !is(last - 1, ";")) return false;
  size_t name = 0, type_first = 0, type_last = last - 1;
  if (is(first, "typedef")) {
    name = last - 2;
    type_first = first + 1, type_last = name;
  } else if (is(first, "using") && is(first + 2, "=")) {
    name = first + 1;
    type_first = first + 3;
  } else {
    return false;
  }
  if (t_[name].kind != tk::ident || not_a_type_word(t_[name].text) || type_first >= type_last) return false;
  if (named_elsewhere(popen, close, first, last, t_[name].text, true)) return false;
  for (size_t j = type_first; j < type_last; ++j)
    if (is(j, "(") || is(j, "[") || is(j, "{") || is(j, ",")) return false;  // a function, an array, a value
  return type_names_known(type_first, type_last, popen, close, first, last, known, false);
}

bool rewriter::type_names_known(size_t from, size_t to, size_t popen, size_t close, size_t first, size_t last,
                                const std::set<std::string_view>& known, bool members) const {
  for (size_t j = from; j < to; ++j) {
    if (t_[j].kind != tk::ident || is(j - 1, "::") || is(j + 1, "::")) continue;  // a scoped name
    const auto x = t_[j].text;
    if (known_word(x) || known.count(x) || cv_word(x) || address_space_word(x)) continue;
    if (members && declared_in(first + 2, last - 2, x)) continue;  // a member: the class's scope holds it
    if (named_elsewhere(popen, close, first, last, x, false)) return false;
  }
  return true;
}

bool rewriter::class_declaration(size_t first, size_t last, size_t popen, size_t close,
                                 const std::set<std::string_view>& known) const {
  if (!(is(first, "struct") || is(first, "class")) || t_[first + 1].kind != tk::ident || !is(first + 2, "{") ||
      closing(first + 2) + 2 != last || !is(last - 1, ";"))
    return false;
  return !not_a_type_word(t_[first + 1].text) && !named_elsewhere(popen, close, first, last, t_[first + 1].text, true) &&
         type_names_known(first + 3, last - 2, popen, close, first, last, known, true);
}

bool rewriter::lanes_tree(lanes_state& s) {
  size_t barrier_words = 0, group_words = 0;
  // A thread that returns leaves its group: it takes no part in the regions after it (see
  // returns below).
  for (size_t i = s.open + 1; i < s.close; ++i) {
    if (t_[i].kind != tk::ident) continue;
    const auto x = t_[i].text;
    if (x == "return") {
      if (!is(i + 1, ";")) return false;
      s.returns.push_back(i);
      continue;
    }
    if (x == "goto" || x == "volatile" || x == "asm") return false;
    if (x == "threadgroup_barrier") {
      ++barrier_words;
      continue;
    }
    if (!work_group_function(x).empty()) {
      // Its value is copied into generated code as a placeholder (see piece).
      if (placeholder_in_source_) return false;
      ++group_words;
      continue;
    }
    if (lanes_call_blocked(x)) return false;
    if (is_loop_word(x) && loop_waits(i)) return false;
  }
  // A work-group function combines the values of every thread of the group.
  if (!s.returns.empty() && group_words != 0) return false;
  // Loops of a region run for the group (interchanged, below) only in kernels whose threads all
  // take every pass: none returns early, and no loop holding a barrier is left by break or
  // continue (its flag, from the statement forms, is each thread's).
  bool interchange_allowed = s.returns.empty();
  for (size_t i = s.open + 1; i < s.close && interchange_allowed; ++i)
    interchange_allowed = !(t_[i].kind == tk::ident && t_[i].text.substr(0, 7) == "__sm_ex");

  // The statements of the body, plain blocks and the bodies of loops holding barriers opened.
  std::set<std::string_view> constant_names;
  std::vector<size_t> group_firsts;
  for (size_t g = s.first_group_declaration; g < group_declarations_.size(); ++g)
    group_firsts.push_back(group_declarations_[g].first);
  size_t group_found = 0;

  struct frame {
    size_t at, end;
    char kind;  // 'k' the body, 'p' a plain block, 'l' the body of a loop holding barriers,
                // 'i' and 'e' the branches of an if holding barriers
    size_t loop;  // its 'L' or 'I' item
  };
  std::vector<frame> stack = {{s.open + 1, s.close, 'k', 0}};
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.at >= f.end) {
      const char kind = f.kind;
      if (kind == 'k' || kind == 'p') {
        stack.pop_back();
        continue;
      }
      lanes_item end = s.items[f.loop];
      stack.pop_back();
      if (kind == 'l') {
        end.kind = 'E';
        s.items.push_back(end);
      } else if (kind == 'i' && end.else_open != 0) {
        end.kind = 'K';
        s.items.push_back(end);
        stack.push_back({end.else_open + 1, end.else_close, 'e', s.items.size() - 1});
      } else if (kind == 'i' || kind == 'e') {
        end.kind = 'J';
        if (kind == 'e') end.body_close = end.else_close;
        s.items.push_back(end);
      }
      continue;
    }
    const size_t i = f.at;
    size_t depth = 0;
    for (size_t b = stack.size(); b-- > 0 && stack[b].kind == 'p';) ++depth;
    const bool in_loop = std::any_of(stack.begin(), stack.end(), [](const frame& x) { return x.kind != 'k' && x.kind != 'p'; });
    if (is(i, "{")) {
      f.at = closing(i) + 1;
      stack.push_back({i + 1, closing(i), 'p', 0});
      continue;
    }
    const size_t e = statement_end(i, f.end);
    const size_t block_end = f.end;
    f.at = e;
    if (e <= i) return false;
    if (std::find(group_firsts.begin(), group_firsts.end(), i) != group_firsts.end()) {
      ++group_found;
      continue;
    }
    if (constant_declaration(i, e, s.popen, s.close, constant_names)) {
      // Every region sees a copy declared before the first one; the statement itself stays and
      // declares the same constant again in its own block.
      s.constants += " " + piece(t_[i].begin, t_[e - 1].end, true);
      size_t name = i + 1;
      while (!is(name + 1, "(") && !is(name + 1, "{") && !is(name + 1, "=")) ++name;
      constant_names.insert(t_[name].text);
      continue;
    }
    if (alias_declaration(i, e, s.popen, s.close, constant_names)) {
      // The same for a type alias: the threads' storage before the first region may hold values of
      // it, and declaring an alias of the same type again in a block is no conflict.
      s.constants += " " + piece(t_[i].begin, t_[e - 1].end, true);
      constant_names.insert(t_[is(i, "typedef") ? e - 2 : i + 1].text);
      continue;
    }
    if (class_declaration(i, e, s.popen, s.close, constant_names)) {
      s.constants += " " + piece(t_[i].begin, t_[e - 1].end, true);
      s.moved_types.push_back({i, e});
      constant_names.insert(t_[i + 1].text);
      continue;
    }
    if (is(i, "threadgroup_barrier") && is(i + 1, "(") && closing(i + 1) + 2 == e && is(e - 1, ";")) {
      s.items.push_back({'b', i, e, depth});
      continue;
    }
    // `if (c) {...}` or `if (c) {...} else {...}` holding barriers: the group takes one branch.
    if (is(i, "if") && is(i + 1, "(") && is(closing(i + 1) + 1, "{") &&
        (mentions(i, e, "threadgroup_barrier") || mentions_work_group(i, e))) {
      const size_t c = closing(i + 1), then_close = closing(c + 1);
      lanes_item it{'I', i, e, depth, c + 1, then_close};
      if (then_close + 1 != e && is(then_close + 1, "else") && is(then_close + 2, "{") &&
          closing(then_close + 2) + 1 == e) {
        it.else_open = then_close + 2;
        it.else_close = closing(then_close + 2);
      }
      if (then_close + 1 == e || it.else_open != 0) {
        s.items.push_back(it);
        stack.push_back({c + 2, then_close, 'i', s.items.size() - 1});
        continue;
      }
    }
    if ((is(i, "while") && is(i + 1, "(")) || (is(i, "for") && is(i + 1, "(") && is(i + 2, ";"))) {
      const size_t c = closing(i + 1);
      bool header_ok = true;
      if (is(i, "for")) {  // for (; cond;) with no step
        size_t semi = i + 3;
        while (semi < c && !is(semi, ";")) {
          if ((is(semi, "(") || is(semi, "[") || is(semi, "{")) && match_[semi] > 0) semi = static_cast<size_t>(match_[semi]);
          ++semi;
        }
        header_ok = semi + 1 == c && semi > i + 3;
      }
      if (header_ok && is(c + 1, "{") && closing(c + 1) + 1 == e) {
        const size_t body_close = closing(c + 1);
        if (mentions(c + 2, body_close, "threadgroup_barrier") || mentions_work_group(c + 2, body_close)) {
          s.items.push_back({'L', i, e, depth, c + 1, body_close});
          stack.push_back({c + 2, body_close, 'l', s.items.size() - 1});
          continue;
        }
        // Inside a region, a loop that may take the group's passes runs for the group with the
        // thread loop inside (checked below; see interchange.hpp).
        if (in_loop && interchange_allowed && !interchange_off_ && !interchange_refused_.count(i)) {
          s.items.push_back({'L', i, e, depth, c + 1, body_close});
          s.items.back().interchanged = true;
          interchange_tried_ = true;
          stack.push_back({c + 2, body_close, 'l', s.items.size() - 1});
          continue;
        }
        if (!in_loop && s.returns.empty() && rounds_) {
          s.items.push_back({'m', i, e, depth});
          continue;
        }
      }
    }
    const size_t call = work_group_statement(i, e);
    if (call != 0)
      s.items.push_back({'w', i, e, depth, call, closing(call + 1)});
    else
      s.items.push_back({'s', i, e, depth});
    // A declaration of one variable of a scalar, vector or other type of one name (a class the
    // kernel text declares: a value the threads may copy).
    size_t k = i;
    if (is(k, "const")) ++k;
    if (t_[k].kind == tk::ident && !not_a_type_word(t_[k].text) && !cv_word(t_[k].text) &&
        !address_space_word(t_[k].text) && !is(k, "static") && !is(k, "constexpr") && !is(k, "inline") &&
        !is(k - 1, "::") && t_[k + 1].kind == tk::ident && !not_a_type_word(t_[k + 1].text) &&
        (is(k + 2, "=") || is(k + 2, ";"))) {
      bool one = true;
      for (size_t j = k + 2; j + 1 < e; ++j) {
        if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
        else if (is(j, ",")) one = false;
      }
      if (one) {
        s.variables.push_back({i, k + 1, e, std::string(t_[k].text), is(k + 2, "="), k != i});
        continue;
      }
    }
    // Anything else that may declare a name.
    // A type the kernel declares is seen only in its own region, as is a namespace it uses.
    const bool declares = is(i, "const") || is(i, "static") || is(i, "thread") || is(i, "constant") ||
                          is(i, "threadgroup") || is(i, "device") || is(i, "typedef") || is(i, "using") ||
                          is(i, "struct") || is(i, "class") || is(i, "union") || is(i, "enum") ||
                          (t_[i].kind == tk::ident && !not_a_type_word(t_[i].text) &&
                           (t_[i + 1].kind == tk::ident || is(i + 1, "::") || is(i + 1, "<") ||
                            is(i + 1, "*") || is(i + 1, "&")));
    if (declares) s.opaque.push_back({i, block_end});
    if (declares && t_[i].kind == tk::ident && !not_a_type_word(t_[i].text) && !cv_word(t_[i].text) &&
        !address_space_word(t_[i].text) && !is(i, "static") && !is(i, "constexpr") && t_[i + 1].kind == tk::ident &&
        is(i + 2, "[")) {
      size_t d = i + 2;
      while (is(d, "[") && match_[d] > 0) d = static_cast<size_t>(match_[d]) + 1;
      // Only a declaration the bounded rewriting makes a private_array (see find_arrays).
      const bool bounded_form = (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}")) && !protected_[i] &&
                                type_words_end(i, t_.size(), false) == i + 2 && !is_builtin_word(t_[i + 1].text) &&
                                dimensions_end(i + 1) == d;
      // Its storage is declared before the body: the dimensions may name only what is seen there.
      bool seen_before = true;
      for (size_t j = i + 2; j < d && seen_before; ++j)
        seen_before = t_[j].kind != tk::ident || is(j - 1, "::") || constant_names.count(t_[j].text) ||
                      !declared_in(s.open, s.close, t_[j].text);
      if (is(d, ";") && d + 1 == e && (bounded_form || !bounded_) && seen_before) s.arrays[i] = {i, i + 1, d};
    }
  }
  size_t barrier_statements = 0, group_statements = 0;
  for (const auto& it : s.items) barrier_statements += it.kind == 'b', group_statements += it.kind == 'w';
  if (barrier_statements != barrier_words) return false;  // a barrier inside another statement
  if (group_statements != group_words) return false;      // a work-group function inside one
  if (group_found != group_firsts.size()) return false;    // group storage declared in a statement
  return true;
}

}  // namespace softmetal::compiler::rewriting
