// Bounded accesses: pointer and array types become bounded types, element stores, stores through
// pointers and addresses taken become calls that check their object, and the index forms (linear
// in the thread's positions, at an offset from a loop's variable, computed from fixed names) that
// let a loop of rounds check a region's accesses once. Takes the tokens; gives edits and the
// faults' object declarations.
// The probes pass of a kernel run as lanes (after the loop values): the tile of its thread loops
// and, in a tiled kernel, the probe of each region whose threads reach memory only at indices
// computed from values, with the names it views and the loads that take the form's own access.
// Gives the plan's state; the loads become edits with the plan's last ones.
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace softmetal::compiler::rewriting {

bool rewriter::region_accesses(size_t first, size_t last, const std::set<std::string_view>& memory,
                               std::vector<std::pair<size_t, size_t>>& bases, std::vector<std::pair<size_t, size_t>>& indices) const {
  for (size_t k = first; k < last; ++k) {
    if (t_[k].kind != tk::ident || !memory.count(t_[k].text)) continue;
    if (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) continue;
    if (k > 0 && t_[k - 1].kind == tk::ident && !is(k - 1, "return")) {
      // Its declaration; after another word (else, case...) an access this does not follow.
      const auto w = t_[k - 1].text;
      if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
      return false;
    }
    size_t base_first = k, base_last = k + 1, subscript = k + 1;
    if (is(k - 1, ")") && match_[k - 1] >= 0 && is(k - 2, "*")) {
      // ((T*)m)[i]
      const size_t cast_open = static_cast<size_t>(match_[k - 1]);
      if (cast_open == 0 || !is(cast_open - 1, "(") || !is(k + 1, ")") || match_[k + 1] != static_cast<long>(cast_open - 1))
        return false;
      base_first = cast_open - 1, base_last = k + 2, subscript = k + 2;
    }
    if (!is(subscript, "[") || match_[subscript] < 0 || base_first == 0) return false;
    const size_t cl = static_cast<size_t>(match_[subscript]);
    if (cl >= last || cl == subscript + 1 || is(cl + 1, "[") || is(base_first - 1, "&")) return false;
    bases.emplace_back(base_first, base_last);
    indices.emplace_back(subscript + 1, cl);
    k = base_last - 1;
  }
  return !bases.empty();
}

std::pair<std::string, std::string> rewriter::object_declaration(unsigned kind, const std::string& array) {
  const std::string n = "__softmetal_object_" + std::to_string(next_name_++);
  return {n, "static constexpr ::sm_object " + n + " = {" + std::to_string(kind) + "u, 0u, \"" + array + "\"}; "};
}

void rewriter::find_arrays() {
  std::vector<char> braces = {'n'};
  const size_t n = t_.size();
  for (size_t i = 0; i < n; ++i) {
    if (is(i, "{")) {
      braces.push_back(brace_kind(i, braces.back()));
      continue;
    }
    if (is(i, "}")) {
      if (braces.size() > 1) braces.pop_back();
      continue;
    }
    if (protected_[i] || t_[i].kind != tk::ident || i == 0) continue;
    const std::string_view p = t_[i - 1].text;
    if (braces.back() == 'b' && (p == ";" || p == "{" || p == "}")) {
      private_array_declaration(i);
    } else if (p == "(" || p == ",") {
      array_parameter(i);
    }
  }
}

size_t rewriter::dimensions_end(size_t name) const {
  size_t k = name + 1;
  while (is(k, "[") && !is(k + 1, "[") && match_[k] > static_cast<long>(k + 1)) k = static_cast<size_t>(match_[k]) + 1;
  return k > name + 1 ? k : 0;
}

void rewriter::private_array_declaration(size_t first) {
  const size_t n = t_.size();
  size_t type_first = first;
  while (type_first < n && (is(type_first, "static") || is(type_first, "thread"))) ++type_first;
  const size_t name = type_words_end(type_first, n, false);
  if (name == type_first || name >= n || t_[name - 1].kind != tk::ident || is_builtin_word(t_[name - 1].text))
    return;
  // The last type word is the declared name, after a whole type.
  const size_t decl = name - 1;
  if (decl == type_first || !is(decl + 1, "[") || is(decl - 1, "::")) return;
  const size_t end = dimensions_end(decl);
  if (end == 0 || !(is(end, ";") || is(end, "="))) return;
  for (size_t k = first; k < end; ++k)
    if (protected_[k]) return;
  // The statement's end: the object is named right after it.
  size_t semi = end;
  while (semi < n && !is(semi, ";") && !is(semi, "}")) {
    if ((is(semi, "(") || is(semi, "[") || is(semi, "{")) && match_[semi] > 0) semi = static_cast<size_t>(match_[semi]);
    ++semi;
  }
  if (!is(semi, ";")) return;
  const std::string type = text_between(type_first, decl);
  const std::string dims = text_between(decl + 1, end);
  const std::string id(t_[decl].text);
  const auto o = object_declaration(2, id);
  add_edit(t_[first].begin, 0, o.second);
  add_edit(t_[type_first].begin, t_[end - 1].end - t_[type_first].begin,
           "::metal::__sm::private_array<" + type + dims + "> " + id);
  add_edit(t_[semi].end, 0, " " + id + ".__object = &" + o.first + ";");
  for (size_t k = first; k < end; ++k) protected_[k] = true;
  bounded_names_.insert(t_[decl].text);
  private_arrays_.push_back({first, "sizeof(" + type + dims + ")", type_first, end});
}

void rewriter::array_parameter(size_t first) {
  const size_t n = t_.size();
  const size_t name = type_words_end(first, n, true);
  if (name <= first + 1 || name >= n) return;
  const size_t decl = name - 1;
  if (t_[decl].kind != tk::ident || is_builtin_word(t_[decl].text) || address_space_word(t_[decl].text) ||
      !is(decl + 1, "[") || is(decl - 1, "::"))
    return;
  const size_t end = dimensions_end(decl);
  if (end == 0 || !(is(end, ",") || is(end, ")"))) return;
  for (size_t k = first; k < end; ++k)
    if (protected_[k]) return;
  const size_t inner = static_cast<size_t>(match_[decl + 1]) + 1;
  add_edit(t_[first].begin, t_[end - 1].end - t_[first].begin,
           "::metal::__sm::ptr<" + text_between(first, decl) + text_between(inner, end) + "> " +
               std::string(t_[decl].text));
  for (size_t k = first; k < end; ++k) protected_[k] = true;
  bounded_names_.insert(t_[decl].text);
}

bool rewriter::element_type_word(std::string_view t) {
  return scalar_type_names().count(t) || is_vector_type_name(t) || t.rfind("atomic_", 0) == 0 ||
         t == "void" || t == "unsigned" || t == "signed";
}

void rewriter::rewrite_pointer_types() {
  const size_t n = t_.size();
  for (size_t i = 0; i < n; ++i) {
    if (protected_[i] || t_[i].kind != tk::ident) continue;
    const bool space = address_space_word(t_[i].text);
    if (!space) {
      if (!element_type_word(t_[i].text)) continue;
      if (i > 0 && (is(i - 1, ".") || is(i - 1, "->") || is(i - 1, "::") || is(i - 1, "operator"))) continue;
    }
    size_t start = i;
    while (start > 0 && !protected_[start - 1] && t_[start - 1].kind == tk::ident &&
           (cv_word(t_[start - 1].text) || t_[start - 1].text == "unsigned" || t_[start - 1].text == "signed"))
      --start;
    const size_t star = type_words_end(i + 1, n, true);
    if (!is(star, "*") || (space && star == i + 1)) {  // no pointer, or no type after the space
      i = std::max(i, star) - 1;
      continue;
    }
    size_t after = star + 1;
    bool const_pointer = false;
    while (after < n && t_[after].kind == tk::ident &&
           (cv_word(t_[after].text) || t_[after].text == "restrict" || t_[after].text == "__restrict")) {
      if (t_[after].text == "const") const_pointer = true;
      ++after;
    }
    if (is(after, "*") || is(after, "&")) {  // pointers to pointers stay as they are
      i = after;
      continue;
    }
    bool blocked = false;
    for (size_t k = start; k < after; ++k) blocked = blocked || protected_[k];
    if (blocked) continue;
    add_edit(t_[start].begin, t_[after - 1].end - t_[start].begin,
             std::string(const_pointer ? "const " : "") + "::metal::__sm::ptr<" + text_between(start, star) + ">");
    if (start > 0 && is(start - 1, "(") && is(after, ")")) {
      pointer_cast_[start - 1] = true;
      pointer_cast_[after] = true;
    }
    if (after < n && t_[after].kind == tk::ident &&
        (is(after + 1, "=") || is(after + 1, ";") || is(after + 1, ",") || is(after + 1, ")")))
      bounded_names_.insert(t_[after].text);
    i = after - 1;
  }
}

bool rewriter::assignment_operator(std::string_view t) {
  return t == "=" || t == "+=" || t == "-=" || t == "*=" || t == "/=" || t == "%=" || t == "&=" ||
         t == "|=" || t == "^=" || t == "<<=" || t == ">>=" || t == "++" || t == "--";
}

bool rewriter::bounded_operand(size_t last) const {
  for (;;) {
    if (t_[last].kind == tk::ident) return bounded_names_.count(t_[last].text) != 0;
    if (is(last, "]") && match_[last] > 0) {
      last = static_cast<size_t>(match_[last]) - 1;
      continue;
    }
    if (is(last, ")") && match_[last] >= 0) {
      const size_t open = static_cast<size_t>(match_[last]);
      return is(open + 1, "(") && pointer_cast_[open + 1];
    }
    return false;
  }
}

size_t rewriter::postfix_start(size_t last) const {
  size_t k = last;
  for (;;) {
    if (is(k, "]") || is(k, ")")) {
      if (match_[k] < 0) return std::string::npos;
      const size_t open = static_cast<size_t>(match_[k]);
      if (open > 0 && (t_[open - 1].kind == tk::ident || is(open - 1, "]") || is(open - 1, ")")) &&
          !(t_[open - 1].kind == tk::ident && keyword_before_expression(t_[open - 1].text)) &&
          !(is(k, ")") && open > 0 && t_[open - 1].kind == tk::ident && not_a_type_word(t_[open - 1].text))) {
        if (is(k, ")") && is(open - 1, ")")) return open;  // (a)(b): a cast, not a call
        k = open - 1;
        continue;
      }
      return open;
    }
    if (t_[k].kind != tk::ident) return std::string::npos;
    if (k >= 2 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) {
      k -= 2;
      continue;
    }
    return k;
  }
}

bool rewriter::value_before(size_t i) const {
  if (i == 0) return false;
  const token& p = t_[i - 1];
  if (p.kind == tk::number || p.kind == tk::literal) return true;
  if (p.kind == tk::ident) return !keyword_before_expression(p.text);
  if (p.text == ")") return !pointer_cast_[i - 1];
  return p.text == "]";
}

void rewriter::rewrite_element_accesses() {
  const size_t n = t_.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (protected_[i]) continue;
    if (t_[i].text == "reinterpret_cast" && is(i + 1, "<")) {
      add_edit(t_[i].begin, t_[i].end - t_[i].begin, "::metal::__sm::reinterpret_value");
      continue;
    }
    if (is(i, "[") && !is(i + 1, "[") && i > 0 && match_[i] > 0 && !is(i - 1, "[")) {
      const size_t close = static_cast<size_t>(match_[i]);
      if (close + 1 >= n || !assignment_operator(t_[close + 1].text) || !bounded_operand(i - 1)) continue;
      const size_t start = postfix_start(i - 1);
      if (start == std::string::npos || protected_[start] || protected_[close]) continue;
      add_edit(t_[start].begin, 0, "::metal::__sm::store_at(");
      add_edit(t_[i].begin, 1, ", ");
      add_edit(t_[close].begin, 1, ")");
    } else if (is(i, "*") && i > 0 && (is(i - 1, ";") || is(i - 1, "{") || is(i - 1, "}") || is(i - 1, "else"))) {
      const size_t end = cast_operand_end(i + 1);
      if (end == 0 || end >= n || !assignment_operator(t_[end].text) || !bounded_operand(end - 1)) continue;
      add_edit(t_[i].begin, 1, "::metal::__sm::store_ref(");
      add_edit(t_[end - 1].end, 0, ")");
    } else if (is(i, "&") && !value_before(i)) {
      const size_t end = cast_operand_end(i + 1);
      if (end == 0 || !is(end - 1, "]") || match_[end - 1] <= static_cast<long>(i + 1)) continue;
      const size_t open = static_cast<size_t>(match_[end - 1]);
      if (postfix_start(open - 1) != i + 1 || protected_[open] || protected_[end - 1]) continue;
      add_edit(t_[i].begin, 1, "::metal::__sm::address_of(");
      add_edit(t_[open].begin, 1, ", ");
      add_edit(t_[end - 1].begin, 1, ")");
    }
  }
}

rewriter::linear rewriter::linear_form(size_t first, size_t last, const std::map<std::string_view, linear>& forms, bool& ok) const {
  // Terms separated by top-level '+'; a term is factors joined by '*' or one '<<'.
  linear sum;
  auto add = [&](linear& a, const linear& b) {
    a.kg += b.kg, a.kl += b.kl, a.kp += b.kp, a.c += b.c;
    if ((a.kg | a.kl | a.kp | a.c) >> 32) ok = false;
  };
  auto constant = [](const linear& a) { return a.kg == 0 && a.kl == 0 && a.kp == 0; };
  auto scale = [&](const linear& a, uint64_t k) {
    linear r{a.kg * k, a.kl * k, a.kp * k, a.c * k};
    if (k >> 32 || (r.kg | r.kl | r.kp | r.c) >> 32) ok = false;
    return r;
  };
  auto factor = [&](size_t f, size_t l) -> linear {
    if (!ok || f >= l) {
      ok = false;
      return {};
    }
    // (uint)(...), (uint)x, (...)
    if (is(f, "(") && is(f + 1, "uint") && is(f + 2, ")")) return linear_form(f + 3, l, forms, ok);
    if (is(f, "(") && static_cast<size_t>(match_[f]) + 1 == l) return linear_form(f + 1, l - 1, forms, ok);
    if (l != f + 1) {
      ok = false;
      return {};
    }
    if (t_[f].kind == tk::number) {
      const std::string text(t_[f].text);
      char* end = nullptr;
      const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      if (end == text.c_str() || std::string_view(end).find_first_not_of("uU") != std::string_view::npos || v >> 32)
        ok = false;
      return {0, 0, 0, v};
    }
    const auto x = forms.find(t_[f].text);
    if (t_[f].kind != tk::ident || x == forms.end()) {
      ok = false;
      return {};
    }
    return x->second;
  };
  // `a << b` alone: a shift binds less tightly than + and * and mixed with them is not taken.
  size_t plus = 0, times = 0, shifts = 0;
  for (size_t j = first; j < last; ++j) {
    if ((is(j, "(") || is(j, "[")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
    else plus += is(j, "+"), times += is(j, "*"), shifts += is(j, "<<");
  }
  if (shifts > 1 || (shifts == 1 && plus + times > 0)) ok = false;
  size_t term = first;
  for (size_t j = first; j <= last && ok; ++j) {
    if (j < last && (is(j, "(") || is(j, "[")) && match_[j] > 0) {
      j = static_cast<size_t>(match_[j]);
      continue;
    }
    if (j < last && !is(j, "+")) continue;
    // [term, j): factors
    linear product;
    bool first_factor = true;
    size_t f = term;
    for (size_t k = term; k <= j && ok; ++k) {
      if (k < j && is(k, "(") && match_[k] > 0) {
        k = static_cast<size_t>(match_[k]);
        continue;
      }
      if (k < j && !is(k, "*") && !is(k, "<<")) continue;
      const linear a = factor(f, k);
      if (first_factor) {
        product = a;
      } else if (is(f - 1, "<<")) {
        if (!constant(a) || a.c >= 32) ok = false;
        else product = scale(product, uint64_t(1) << a.c);
      } else if (constant(a)) {
        product = scale(product, a.c);
      } else if (constant(product)) {
        product = scale(a, product.c);
      } else {
        ok = false;
      }
      first_factor = false;
      f = k + 1;
    }
    add(sum, product);
    term = j + 1;
  }
  return sum;
}

size_t rewriter::writes_in(std::string_view name, size_t body, size_t body_end) const {
  size_t n = 0;
  for (size_t j = body + 1; j < body_end; ++j)
    if (t_[j].kind == tk::ident && t_[j].text == name && !is(j - 1, ".") && !is(j - 1, "->") && written_at(j)) ++n;
  return n;
}

rewriter::offset_access rewriter::offset_index(size_t k, const std::string& view, size_t body, size_t body_end, size_t iv_set,
                                               const std::set<std::string_view>& at_start, const std::vector<kept_variable>& kept,
                                               const std::set<std::string_view>& step_names, std::set<std::string>& invariant) const {
  offset_access none, o;
  o.view = view;
  const std::string_view x = t_[k].text;
  auto writes = [&](std::string_view name) { return writes_in(name, body, body_end); };
  if (t_[k].kind != tk::ident || writes(x) != 1) return none;
  size_t d = 0;
  for (size_t j = body + 1; j < k && d == 0; ++j)
    if (is(j, "uint") && is(j + 1, x) && is(j + 2, "=") && (is(j - 1, ";") || is(j - 1, "{") || is(j - 1, "}"))) d = j + 1;
  if (d == 0) return none;
  size_t end = d + 2;
  while (end < k && !is(end, ";")) ++end;
  if (end >= k || end == d + 2) return none;
  std::vector<std::string> reads;
  const bool value = integer_value(d + 2, end, {"+", "-", "*"}, [&](size_t j, int depth) {
    const std::string_view t = t_[j].text;
    if (at_start.count(t)) {
      // Added, not a unary plus: an operand (not a cast) stands before the '+'.
      const bool added = is(j - 1, "+") && j >= d + 4 &&
                         (t_[j - 2].kind == tk::ident || t_[j - 2].kind == tk::number ||
                          (is(j - 2, ")") && !(is(j - 4, "(") && (is(j - 3, "uint") || is(j - 3, "int")))));
      if (o.start != 0 || depth != 0 || !(j == d + 2 || added) || !(j + 1 == end || is(j + 1, "+") || is(j + 1, "-")))
        return false;
      if (t == t_[iv_set].text && d >= iv_set) return false;
      o.start = j;
      return true;
    }
    if (step_names.count(t)) return true;  // alike in the group
    const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == t; });
    if (v == kept.end() || v->by_reference || (v->type != "uint" && v->type != "int") || writes(t) != 0) return false;
    reads.push_back(v->id);
    return true;
  });
  if (!value || o.start == 0) return none;
  if (!in_scope(d, body, k) || !fixed_names(d, end)) return none;
  invariant.insert(reads.begin(), reads.end());
  o.declaration = d;
  o.value_end = end;
  return o;
}

bool rewriter::in_scope(size_t d, size_t body, size_t k) const {
  for (size_t b = d; b-- > body;)
    if (is(b, "}") && match_[b] >= 0) {
      b = static_cast<size_t>(match_[b]);
    } else if (is(b, "{")) {
      return closing(b) >= k;
    }
  return true;
}

bool rewriter::fixed_names(size_t first, size_t last) const {
  for (size_t j = first; j < last; ++j) {
    if (t_[j].kind != tk::ident || (is(j - 1, "(") && is(j + 1, ")") && (is(j, "uint") || is(j, "int")))) continue;
    if (declarations(plan_first_, plan_last_, t_[j].text) != 1) return false;
    for (size_t u = plan_first_ + 1; u < plan_last_; ++u)
      if (t_[u].kind == tk::ident && t_[u].text == t_[j].text && !is(u - 1, ".") && !is(u - 1, "->") &&
          bound_at(u, plan_first_))
        return false;
  }
  return true;
}

rewriter::computed_access rewriter::computed_index(size_t k, const std::string& view, size_t body, size_t body_end, size_t iv_set,
                                                   const std::vector<kept_variable>& kept,
                                                   const std::set<std::string_view>& step_names) const {
  computed_access none, c;
  c.view = view;
  auto writes = [&](std::string_view name) { return writes_in(name, body, body_end); };
  // The declaration of `name` before token `before`: its name token, 0 if none.
  auto declaration = [&](std::string_view name, size_t before) -> size_t {
    for (size_t j = body + 1; j + 2 < before; ++j)
      if (is(j, "uint") && is(j + 1, name) && is(j + 2, "=") && (is(j - 1, ";") || is(j - 1, "{") || is(j - 1, "}")))
        return j + 1;
    return 0;
  };
  if (t_[k].kind != tk::ident) return none;
  std::vector<std::pair<size_t, size_t>> todo = {{k, k}};  // (name token, where it is read)
  std::set<size_t> chain;
  while (!todo.empty()) {
    const auto [at, read_at] = todo.back();
    todo.pop_back();
    const std::string_view x = t_[at].text;
    if (x == t_[iv_set].text && read_at < iv_set) continue;  // v before it moves on
    if (step_names.count(x) && writes(x) == 0) continue;
    const auto kv = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == x; });
    if (kv != kept.end()) {
      if (kv->by_reference || (kv->type != "uint" && kv->type != "int") || writes(x) != 0 || kv->id == t_[iv_set].text ||
          !fixed_names(at, at + 1))
        return none;
      c.kept_reads.insert(kv->id);
      continue;
    }
    const size_t d = declaration(x, read_at);
    if (d == 0 || writes(x) != 1) return none;
    if (!chain.insert(d).second) continue;
    if (chain.size() > 16) return none;
    size_t end = d + 2;
    while (end < body_end && !is(end, ";")) ++end;
    if (end >= body_end || end == d + 2) return none;
    const bool value = integer_value(d + 2, end, {"+", "-", "*", "^", "&", "|", "~", "<<", ">>"}, [&](size_t j, int) {
      todo.push_back({j, d});
      return true;
    });
    if (!value || !in_scope(d, body, k) || !fixed_names(d, end)) return none;
  }
  c.name = k;
  c.chain.assign(chain.begin(), chain.end());
  return c;
}

void rewriter::lanes_probes(lanes_state& s) {
  // Tiles of the thread loop (see lane_parts_), for kernels whose thread loops all take the plain
  // form (no returns, rounds or work-group functions). A thread's position in the group and grid
  // follows from its index there.
  for (const auto& p : s.params) {
    const auto [a, last] = attribute_of(p);
    if (a == "thread_index_in_threadgroup" && last > p.first + 1) s.tile_id = std::string(t_[last - 1].text);
  }
  const bool plain_loops = s.returns.empty() &&
                           std::none_of(s.items.begin(), s.items.end(), [](const lanes_item& x) { return x.kind == 'm' || x.kind == 'w'; });
  s.tile = plain_loops ? thread_tile(s.open, s.close, s.tile_id, s.parts) : 0;
  s.tile_text = std::to_string(s.tile) + "u";
  // Each region of a tiled kernel whose threads reach buffers and threadgroup arrays only as
  // elements at indices computed from values (see region_probe) runs in two forms: a probe loop
  // first tests every index of every thread against its object; when all lie inside, the threads
  // run with those names bounded by nothing (the tests fold away and clang may make the loop a
  // vector loop), else with the tests as always, so that a fault is met and reported where it
  // stands. The probe text of each region, and the names it views so.
  s.probes.resize(s.regions.size());
  auto& scattered = s.scattered;  // see region_probe
  scattered.assign(s.regions.size(), false);
  s.views.resize(s.regions.size());
  if (s.tile != 0)
    for (const auto& x : s.items)
      if (x.kind == 's') s.statements.emplace(x.first, x.depth == 0 && x.place == 't' ? x.last : 0);
  // The names of the threads' statements a statement moves past, each with its tokens.
  // The statements of the group at the head of each region that may run before its thread loop
  // (up to the first that may not), with their texts, and the region's statements: found when a
  // probe or the moves first ask for them. A probe may read what they set.
  s.in_region.resize(s.regions.size());
  s.ahead.resize(s.regions.size());
  s.ahead_found.assign(s.regions.size(), false);
  if (s.tile != 0)
    for (size_t r = 0; r < s.regions.size(); ++r) region_probe(s, r);
}

void rewriter::region_probe(lanes_state& s, size_t r) {
  if (s.regions[r].kind != 't' || !pointers_of(s, r).empty()) return;
  // The region of a loop with each thread's condition: a probe would compute the indices of the
  // threads whose loop has ended too, from values their passes never take.
  if (s.each_thread_regions.count(s.regions[r].first)) return;
  const size_t first = s.regions[r].first, last = s.regions[r].last;
  std::vector<std::pair<size_t, size_t>> bases, indices;
  if (!region_accesses(first, last, s.shared_memory, bases, indices)) return;
  find_ahead(s, r);
  // A value of the group set by a statement that runs before the thread loop, as the probe does.
  auto set_ahead = [&](size_t j) {
    return std::any_of(s.ahead[r].begin(), s.ahead[r].end(), [&](const auto& a) {
      return j >= s.items[a.first].first && j < s.items[a.first].last;
    });
  };
  bool ok = true;
  std::set<size_t> needed;  // the region's declarations (variables) the indices read
  std::vector<size_t> work;
  auto need = [&](size_t a, size_t b) {
    for (size_t k = a; k < b && ok; ++k) {
      const auto w = t_[k].text;
      if (t_[k].kind != tk::ident || (k > 0 && (is(k - 1, ".") || is(k - 1, "->")))) continue;
      if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || cv_word(w) || w == "true" ||
          w == "false")
        continue;
      if (is(k + 1, "(")) {
        ok = value_function(w);
        continue;
      }
      if (w == s.tile_id) continue;
      const auto named = s.variable_named.find(w);
      const bool here = named != s.variable_named.end() && s.variable_region[named->second] == r;
      bool ahead_only = s.uniform.count(w) != 0;  // a value of the group the region sets only ahead
      each_occurrence(first, last, w, [&](size_t j) {
        if (is(j - 1, ".") || !may_set(s, j) || set_ahead(j)) return false;
        ahead_only = false;
        if (!(here && j == s.variables[named->second].name)) ok = false;
        return !ok;
      });
      if (named == s.variable_named.end()) {
        ok = ok && (s.uniform.count(w) || s.uniform_params.count(w) || s.value_params.count(w));
      } else if (here && !ahead_only && needed.insert(named->second).second) {
        work.push_back(named->second);
      }
    }
  };
  for (const auto& [a, b] : indices) need(a, b);
  while (ok && !work.empty()) {
    const lanes_variable& v = s.variables[work.back()];
    work.pop_back();
    const auto st = s.statements.find(v.type_first);
    const auto tv = s.thread_of.find(&v);
    if (st == s.statements.end() || st->second != v.end || !v.init || v.name + 2 >= v.end || !is(v.name + 1, "=") ||
        (tv == s.thread_of.end() ? !s.recomputed.count(t_[v.name].text) : s.threads[tv->second].by_reference)) {
      ok = false;
      break;
    }
    for (size_t k = v.name + 2; k + 1 < v.end && ok; ++k) {
      if (t_[k].kind != tk::punct) continue;
      const auto x = t_[k].text;
      if (assignment_operator(x) || x == "[" || x == "{" || x == "}" || x == "->" || x == "::" || x == "?" || x == ",") {
        ok = false;
      } else if (x == "/" || x == "%") {
        // Only a division by a positive number (or a thread's part of its tile): the probe must
        // not divide by zero where the threads' own statements would report it.
        const auto d = std::find_if(divisions_.begin(), divisions_.end(), [&](const statement& division) { return division.op == k; });
        ok = d != divisions_.end() && (s.parts.count(d->first) || integer_divisor(d->op + 1, d->semicolon) != 0);
      }
    }
    need(v.name + 2, v.end - 1);
  }
  if (!ok) return;
  std::string body;
  for (const size_t n : needed)
    body += piece(t_[s.variables[n].type_first].begin, t_[s.variables[n].end - 1].end, false, true) + " ";
  std::set<std::string> names;
  for (size_t x = 0; x < bases.size(); ++x) {
    const auto [a, b] = bases[x];
    const std::string base = b == a + 1 ? std::string(t_[a].text) : piece(t_[a].begin, t_[b - 1].end, true);
    body += "__sm_in &= ::metal::__sm::element_inside(" + base + ", " +
            piece(t_[indices[x].first].begin, t_[indices[x].second - 1].end) + "); ";
    for (size_t k = a; k < b; ++k)
      if (t_[k].kind == tk::ident && s.shared_memory.count(t_[k].text)) names.emplace(t_[k].text);
  }
  s.probes[r] = body;
  s.views[r].assign(names.begin(), names.end());
  // A store at an index read from a thread's storage (kept from a region before) reaches its
  // elements in no order clang can follow: made a vector loop, it becomes a scatter, slower
  // than one thread after another. Clang then decides on the loop alone.
  // Each declaration of the region is looked at once, however many indices and values read it.
  std::set<size_t> looked;
  auto reads_kept = [&](size_t a, size_t b) {
    std::vector<std::pair<size_t, size_t>> spans{{a, b}};
    while (!spans.empty()) {
      const auto [f, l] = spans.back();
      spans.pop_back();
      for (size_t k = f; k < l; ++k) {
        if (t_[k].kind != tk::ident || (k > 0 && (is(k - 1, ".") || is(k - 1, "->")))) continue;
        const auto named = s.variable_named.find(t_[k].text);
        if (named == s.variable_named.end()) continue;
        const lanes_variable& v = s.variables[named->second];
        if (s.variable_region[named->second] != r) {
          const auto tv = s.thread_of.find(&v);
          if (tv != s.thread_of.end() && s.threads[tv->second].kept) return true;
        } else if (looked.insert(named->second).second) {
          spans.emplace_back(v.name + 2, v.end - 1);
        }
      }
    }
    return false;
  };
  for (size_t x = 0; x < bases.size() && !s.scattered[r]; ++x) {
    const size_t cl = indices[x].second;
    if (t_[cl + 1].kind == tk::punct && assignment_operator(t_[cl + 1].text))
      s.scattered[r] = reads_kept(indices[x].first, cl);
  }
  // Loads take the form's own access (a vector element a lane at a time when unbounded, as the
  // loop must hold no vector values for clang to make it a vector loop across the threads).
  for (size_t x = 0; x < bases.size(); ++x) {
    const size_t a = bases[x].first, subscript = indices[x].first - 1, cl = indices[x].second;
    if (is(a - 1, "++") || is(a - 1, "--") || (t_[cl + 1].kind == tk::punct && assignment_operator(t_[cl + 1].text)) ||
        is(cl + 1, ".") || is(cl + 1, "->"))
      continue;
    s.region_loads.push_back({t_[a].begin, 0, "::metal::__sm::region_load(__sm_fast, "});
    s.region_loads.push_back({t_[subscript].begin, 1, ", "});
    s.region_loads.push_back({t_[cl].begin, 1, ")"});
  }
}

}  // namespace softmetal::compiler::rewriting
