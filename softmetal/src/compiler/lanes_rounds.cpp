// Loops of rounds of a kernel run as lanes: which threads' values a loop keeps, whether its
// passes may run in chunks of lanes together or in contiguous shares of the grid (accumulators
// handed on by copies, reductions and atomics), and the code that runs them. Takes the tokens of a
// kernel and the values its plan found; gives the code of the loop, or nothing.
// In the edits pass of the plan, each loop of rounds gives its edits here: the loop over the
// rounds around the thread loop, and the code that runs its lanes together when it may.
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include "softmetal_abi.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace softmetal::compiler::rewriting {

bool rewriter::loaded_value(size_t first, size_t last, const std::set<std::string_view>& names,
                            const std::set<std::string_view>& read_only, std::set<std::string_view>& loaded) const {
  size_t from = first;
  for (size_t j = first; j < last; ++j) {
    if (t_[j].kind != tk::ident || !read_only.count(t_[j].text) || !is(j + 1, "[") || match_[j + 1] < 0 ||
        static_cast<size_t>(match_[j + 1]) >= last || (j > first && (is(j - 1, ".") || is(j - 1, "->"))))
      continue;
    const size_t c = static_cast<size_t>(match_[j + 1]);
    if ((j > from && !pure_value(from, j, names)) || !loaded_value(j + 2, c, names, read_only, loaded)) return false;
    loaded.insert(t_[j].text);
    from = c + 1;
    j = c;
  }
  return from >= last || pure_value(from, last, names);
}

bool rewriter::value_statement(const lanes_item& s, const std::set<std::string_view>& names) const {
  if (s.kind != 's' || !is(s.last - 1, ";")) return false;
  size_t k = s.first;
  if (is(k, "const")) ++k;
  const bool declaration = scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text);
  if (declaration) ++k;
  if (k + 1 >= s.last || t_[k].kind != tk::ident || !names.count(t_[k].text)) return false;
  if (declaration && is(k + 1, ";") && k + 2 == s.last) return true;
  if (declaration ? !is(k + 1, "=") : !(assignment_operator(t_[k + 1].text) && !is(k + 1, "++") && !is(k + 1, "--")))
    return false;
  return k + 2 < s.last - 1 && pure_value(k + 2, s.last - 1, names);
}

size_t rewriter::simple_statement_end(size_t i, size_t last) const {
  for (size_t j = i; j < last; ++j) {
    if ((is(j, "(") || is(j, "[")) && match_[j] > 0) {
      j = static_cast<size_t>(match_[j]);
      continue;
    }
    if (is(j, "{") || is(j, "}")) return 0;
    if (is(j, ";")) return j;
  }
  return 0;
}

char rewriter::folded_by(std::string_view a, const std::string& type, size_t first, size_t last, size_t open, size_t close,
                         const std::set<std::string_view>& avoid, std::set<std::string_view>& temps) const {
  char op = 0;
  std::set<std::string_view> mine;
  std::vector<std::pair<size_t, size_t>> covered;
  auto clean = [&](size_t f, size_t l) {
    for (size_t j = f; j < l; ++j)
      if (t_[j].kind == tk::ident && (t_[j].text == a || avoid.count(t_[j].text) || mine.count(t_[j].text)))
        return false;
    return f < l;
  };
  auto operand = [&](size_t f, size_t l) {
    if (!clean(f, l)) return false;
    if (l == f + 1) return t_[f].kind == tk::ident || t_[f].kind == tk::number;
    if (is(f, "(") && match_[f] > 0 && static_cast<size_t>(match_[f]) + 1 == l) return true;
    return t_[f].kind == tk::ident && is(f + 1, "[") && match_[f + 1] > 0 && static_cast<size_t>(match_[f + 1]) + 1 == l;
  };
  auto same = [&](char o) {
    if (o == 0 || (op != 0 && o != op)) return false;
    op = o;
    return true;
  };
  auto fold = [&](size_t f, size_t l) {  // a OP e or e OP a over [f, l)
    if (l >= f + 3 && names_at(f, a) && operand(f + 2, l)) return same(fold_operation(t_[f + 1].text));
    if (l >= f + 3 && names_at(l - 1, a) && operand(f, l - 2)) return same(fold_operation(t_[l - 2].text));
    return false;
  };
  // Statements of blocks only: an occurrence inside brackets (a loop's header) is none of them.
  for (size_t j = first + 1; j < last; ++j) {
    if ((is(j, "(") || is(j, "[")) && match_[j] > 0) {
      j = static_cast<size_t>(match_[j]);
      continue;
    }
    if (!is(j - 1, ";") && !is(j - 1, "{") && !is(j - 1, "}")) continue;
    const size_t e = simple_statement_end(j, last);
    if (e == 0) continue;
    const size_t k = is(j, "const") ? j + 1 : j;
    if (t_[k].text == type && t_[k + 1].kind == tk::ident && is(k + 2, "=") && mentions(k + 3, e, a)) {
      if (!fold(k + 3, e)) return 0;
      mine.insert(t_[k + 1].text);
      covered.push_back({j, e});
    } else if (names_at(j, a) && is(j + 1, "=")) {
      if (!fold(j + 2, e) && !(e == j + 3 && mine.count(t_[j + 2].text))) return 0;
      covered.push_back({j, e});
    } else if (names_at(j, a) && t_[j + 1].text.size() == 2 && t_[j + 1].text[1] == '=') {
      if (!same(fold_operation(t_[j + 1].text.substr(0, 1))) || !clean(j + 2, e)) return 0;
      for (size_t x = j + 2; x < e; ++x)
        if (t_[x].kind == tk::punct && assignment_operator(t_[x].text)) return 0;
      covered.push_back({j, e});
    }
  }
  auto inside = [&](size_t j) {
    return std::any_of(covered.begin(), covered.end(), [&](const auto& c) { return j >= c.first && j <= c.second; });
  };
  for (size_t j = first; j < last; ++j)
    if (names_at(j, a) && !inside(j)) return 0;
  for (const auto t : mine)
    for (size_t j = open + 1; j < close; ++j)
      if (names_at(j, t) && !inside(j)) return 0;
  temps.insert(mine.begin(), mine.end());
  return op;
}

bool rewriter::first_thread(size_t first, size_t last, const std::vector<lanes_variable>& variables,
                            const std::vector<param>& params, const std::set<std::string_view>& changed,
                            const std::set<std::string_view>& taken) const {
  if (last == first + 1 && t_[first].kind == tk::ident) {
    const auto id = t_[first].text;
    if (changed.count(id) || taken.count(id)) return false;
    // The declaration must end before the name is read: a variable read in its own initialiser
    // would send this search round in a circle.
    for (const auto& v : variables)
      if (t_[v.name].text == id)
        return v.end <= first && v.init && v.type == "bool" &&
               first_thread(v.name + 2, v.end - 1, variables, params, changed, taken);
    return false;
  }
  size_t eq = 0;
  for (size_t j = first; j < last; ++j) {
    if ((is(j, "(") || is(j, "[")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
    else if (is(j, "==")) eq = eq ? last : j;
  }
  if (eq == 0 || eq == last) return false;
  auto zero = [&](size_t f, size_t l) {
    bool ok = true;
    const linear z = linear_form(f, l, {}, ok);
    return ok && z.kg == 0 && z.kl == 0 && z.kp == 0 && z.c == 0;
  };
  auto index = [&](size_t f, size_t l) {
    if (l != f + 1) return false;
    for (const auto& p : params) {
      const auto [a, pl] = attribute_of(p);
      if (pl <= p.first + 1 || t_[pl - 1].text != t_[f].text) continue;
      const std::string type = text_between(is(p.first, "const") ? p.first + 1 : p.first, pl - 1);
      return type == "uint" && (a == "thread_index_in_threadgroup" || a == "thread_position_in_threadgroup");
    }
    return false;
  };
  return (index(first, eq) && zero(eq + 1, last)) || (zero(first, eq) && index(eq + 1, last));
}

bool rewriter::atomic_of(size_t first, size_t last, char kind,
                         const std::map<std::string_view, std::pair<char, char>>& parts,
                         const std::map<std::string_view, std::string>& types, const std::vector<param>& params,
                         size_t loop_first, size_t loop_last, size_t open, size_t close, std::set<size_t>& used,
                         whole_grid& g) const {
  size_t k = is(first, "const") ? first + 1 : first, result = 0;
  if ((is(k, "uint") || is(k, "int")) && t_[k + 1].kind == tk::ident && is(k + 2, "=")) result = k + 1, k += 3;
  else k = first;
  static const std::map<std::string_view, char> calls = {{"atomic_fetch_add_explicit", '+'},
                                                         {"atomic_fetch_xor_explicit", '^'},
                                                         {"atomic_fetch_or_explicit", '|'},
                                                         {"atomic_fetch_and_explicit", '&'}};
  const auto call = calls.find(t_[k].text);
  if (call == calls.end() || !is(k + 1, "(") || match_[k + 1] < 0) return false;
  const size_t call_close = static_cast<size_t>(match_[k + 1]);
  if (!is(call_close + 1, ";") || call_close + 2 != last) return false;
  size_t j = k + 2;
  if (!(is(j, "(") && is(j + 1, "device") && (is(j + 2, "atomic_uint") || is(j + 2, "atomic_int")) && is(j + 3, "*") &&
        is(j + 4, ")") && is(j + 5, "&")))
    return false;
  const std::string type = is(j + 2, "atomic_uint") ? "uint" : "int";
  j += 6;
  size_t buffer = 0;
  if (t_[j].kind == tk::ident && is(j + 1, "[")) {
    buffer = j, j += 1;
  } else if (is(j, "(") && is(j + 1, "(") && is(j + 2, "device") && t_[j + 3].kind == tk::ident && is(j + 4, "*") &&
             is(j + 5, ")") && t_[j + 6].kind == tk::ident && is(j + 7, ")") && is(j + 8, "[")) {
    buffer = j + 6, j += 8;
  } else {
    return false;
  }
  if (match_[j] < 0) return false;
  const size_t index_close = static_cast<size_t>(match_[j]);
  if (!pure_value(j + 1, index_close, g.names) || !is(index_close + 1, ",") || !is(index_close + 3, ",") ||
      !is(index_close + 4, "memory_order_relaxed") || index_close + 5 != call_close)
    return false;
  const auto p = parts.find(t_[index_close + 2].text);
  if (t_[index_close + 2].kind != tk::ident || p == parts.end() || p->second.first != call->second ||
      p->second.second != kind || types.at(p->first) != type)
    return false;
  const auto b = t_[buffer].text;
  if (mentions(loop_first, loop_last, b)) return false;
  bool device_buffer = false;
  for (const auto& q : params) {
    const auto [a, pl] = attribute_of(q);
    if (pl <= q.first + 1 || t_[pl - 1].text != b || !(a.empty() || a.compare(0, 7, "buffer(") == 0)) continue;
    for (size_t x = q.first; x + 1 < pl; ++x) device_buffer = device_buffer || is(x, "*");
  }
  if (!device_buffer) return false;
  if (result != 0)
    for (size_t x = open + 1; x < close; ++x)
      if (x != result && names_at(x, t_[result].text)) return false;
  used.insert(index_close + 2);
  g.targets.insert(b);
  return true;
}

bool rewriter::accumulated(const lanes_item& loop, const std::vector<lanes_item>& items, const std::set<const lanes_item*>& others,
                           const std::vector<lanes_variable>& variables, const std::vector<param>& params,
                           const std::set<std::string_view>& changed, const std::set<std::string_view>& taken, whole_grid& g) const {
  const size_t c = closing(loop.first + 1), body = c + 1, body_end = closing(body);
  if (body_end - body > 600) return others.empty();  // too long for its lanes to run together
  // Values the threads keep that the loop sets: the candidates.
  std::set<std::string_view> written;  // but the variables of the condition (the loop's own)
  std::map<std::string_view, std::string> types;
  for (const auto& v : variables) {
    const auto id = t_[v.name].text;
    if (v.name > loop.first) continue;
    bool set = false;
    for (size_t j = loop.first; j < loop.last && !set; ++j) set = names_at(j, id) && written_at(j);
    if (!set) continue;
    if (mentions(loop.first, body, id)) continue;
    written.insert(id);
    if ((v.type == "uint" || v.type == "int") && !taken.count(id)) types[id] = v.type;
  }
  std::set<std::string_view> temps;
  for (int pass = 0; pass < 2; ++pass) {  // the second with every temporary known
    g.accumulators.clear();
    std::set<std::string_view> found;
    for (const auto& [id, type] : types) {
      std::set<std::string_view> avoid = written;
      avoid.insert(temps.begin(), temps.end());
      avoid.erase(id);
      const char op = folded_by(id, type, body, body_end, g.open, g.close, avoid, found);
      if (op != 0) g.accumulators[id] = op;
    }
    temps = found;
  }
  // What the statements after the loop do with them.
  std::map<std::string_view, std::pair<char, char>> parts;  // op, 't' a thread's or 'g' the group's
  for (const auto& [id, op] : g.accumulators) parts[id] = {op, 't'};
  std::set<size_t> used, declared;
  // `[const] T c = p;` at k: a copy of a value of `parts`, of the kind given.
  auto copy = [&](size_t f, size_t l, char kind) {
    const size_t k = is(f, "const") ? f + 1 : f;
    if (!(is(k, "uint") || is(k, "int")) || t_[k + 1].kind != tk::ident || !is(k + 2, "=") || k + 5 != l ||
        !is(l - 1, ";"))
      return false;
    const auto p = parts.find(t_[k + 3].text);
    if (t_[k + 3].kind != tk::ident || p == parts.end() || p->second.second != kind || types[p->first] != t_[k].text ||
        taken.count(t_[k + 1].text))
      return false;
    parts[t_[k + 1].text] = p->second;
    types[t_[k + 1].text] = std::string(t_[k].text);
    used.insert(k + 3), declared.insert(k + 1);
    return true;
  };
  auto mentions_part = [&](size_t f, size_t l) {
    for (size_t j = f; j < l; ++j)
      if (t_[j].kind == tk::ident && parts.count(t_[j].text)) return true;
    return false;
  };
  for (const auto& it : items) {
    if (&it == &loop) continue;
    const bool value = !others.count(&it);
    if (it.first < loop.first) {
      if (!value) return false;
      continue;
    }
    if (value) {
      if (mentions_part(it.first, it.last) && !copy(it.first, it.last, 't')) return false;
      continue;
    }
    if (it.kind == 'w') {
      const size_t k = is(it.first, "const") ? it.first + 1 : it.first;
      const auto p = parts.find(t_[k + 5].text);
      if (!(is(k, "uint") || is(k, "int")) || t_[k + 1].kind != tk::ident || !is(k + 2, "=") ||
          !is(k + 3, "work_group_reduce_add") || !is(k + 4, "(") || !is(k + 6, ")") || !is(k + 7, ";") ||
          k + 8 != it.last || p == parts.end() || p->second != std::make_pair('+', 't') ||
          types[p->first] != t_[k].text || taken.count(t_[k + 1].text) || changed.count(t_[k + 1].text))
        return false;
      parts[t_[k + 1].text] = {'+', 'g'};
      types[t_[k + 1].text] = std::string(t_[k].text);
      used.insert(k + 5), declared.insert(k + 1);
      continue;
    }
    if (it.kind != 's') return false;
    if (atomic_of(it.first, it.last, 't', parts, types, params, loop.first, loop.last, g.open, g.close, used, g)) continue;
    // if (first thread) { copies; atomics; } with no else
    if (!is(it.first, "if") || !is(it.first + 1, "(") || match_[it.first + 1] < 0) return false;
    const size_t cond_close = static_cast<size_t>(match_[it.first + 1]), open = cond_close + 1;
    if (!is(open, "{") || closing(open) + 1 != it.last ||
        !first_thread(it.first + 2, cond_close, variables, params, changed, taken))
      return false;
    for (size_t st = open + 1; st < it.last - 1;) {
      const size_t e = simple_statement_end(st, it.last - 1);
      if (e == 0) return false;
      if (!copy(st, e + 1, 'g') &&
          !atomic_of(st, e + 1, 'g', parts, types, params, loop.first, loop.last, g.open, g.close, used, g))
        return false;
      st = e + 1;
    }
  }
  // Every other occurrence after the loop is a declaration of one of them; copies and results
  // occur nowhere before.
  for (const auto& [id, kind] : parts) {
    const bool accumulator = g.accumulators.count(id) != 0;
    for (size_t j = accumulator ? loop.last : g.open + 1; j < g.close; ++j)
      if (names_at(j, id) && (j < loop.last || (!used.count(j) && !declared.count(j)))) return false;
  }
  return true;
}

rewriter::whole_grid rewriter::whole_grid_of(const lanes_item& loop, const std::vector<lanes_item>& items,
                                             const std::vector<lanes_variable>& variables, const std::vector<param>& params,
                                             const std::set<std::string_view>& value_params, const std::set<std::string_view>& changed,
                                             const std::set<std::string_view>& taken, size_t open, size_t close) const {
  whole_grid g;
  g.open = open, g.close = close;
  std::set<std::string_view> values = value_params;
  for (const auto& v : variables) values.insert(t_[v.name].text);
  std::set<std::string_view> read_only;
  std::map<std::string_view, linear> forms;  // of the positions, then of variables
  for (const auto& p : params) {
    const auto [a, last] = attribute_of(p);
    if (last <= p.first + 1 || t_[last - 1].kind != tk::ident) continue;
    const auto id = t_[last - 1].text;
    bool pointer = false, constant = false;
    for (size_t k = p.first; k + 1 < last; ++k) {
      pointer = pointer || is(k, "*");
      constant = constant || ((is(k, "const") || is(k, "constant")) && !pointer);
    }
    if ((a.empty() || a.compare(0, 7, "buffer(") == 0) && pointer && constant) read_only.insert(id);
    if (!value_params.count(id)) continue;
    const std::string type = text_between(is(p.first, "const") ? p.first + 1 : p.first, last - 1);
    if (type == "uint" && a == "thread_position_in_grid") forms[id] = {0, 0, 1, 0};
    if (type == "uint" && (a == "thread_position_in_threadgroup" || a == "thread_index_in_threadgroup")) forms[id] = {0, 1, 0, 0};
    if (type == "uint" && a == "threadgroup_position_in_grid") forms[id] = {1, 0, 0, 0};
    if (a.empty() || a.compare(0, 7, "buffer(") == 0 || a == "threads_per_grid" || a == "threadgroups_per_grid" ||
        a == "threads_per_threadgroup")
      g.names.insert(id);
  }
  g.alone = bounded_;
  std::set<const lanes_item*> others;  // statements that do more than compute values
  for (const auto& it : items) {
    if (&it == &loop) continue;
    // Loads from read-only buffers count as values; the run checks that the loop stores to none.
    const size_t k = it.kind == 's' && is(it.first, "const") ? it.first + 1 : it.first;
    const bool declaration = it.kind == 's' && (scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text));
    const size_t name = declaration ? k + 1 : k;
    if (it.kind == 's' && declaration && is(name + 1, "=") && is(it.last - 1, ";") && t_[name].kind == tk::ident &&
        values.count(t_[name].text) && name + 2 < it.last - 1 &&
        loaded_value(name + 2, it.last - 1, values, read_only, g.loaded))
      continue;
    if (!value_statement(it, values)) others.insert(&it);
  }
  if (!g.alone) return g;
  for (const auto& v : variables) {
    const auto id = t_[v.name].text;
    if (!v.init || changed.count(id) || taken.count(id)) continue;
    std::set<std::string_view> loads;
    if (loaded_value(v.name + 2, v.end - 1, g.names, read_only, loads)) g.names.insert(id);
  }
  for (const auto& v : variables) {
    const auto id = t_[v.name].text;
    if (!v.init || taken.count(id) || v.type != "uint") continue;
    bool ok = true;
    const linear f = linear_form(v.name + 2, v.end - 1, forms, ok);
    if (!ok) continue;
    if (!changed.count(id)) forms[id] = f;
    if (f.c == 0 && f.kl + f.kp == 1) g.starts[id] = {f.kg, f.kp};
  }
  if (!accumulated(loop, items, others, variables, params, changed, taken, g)) g.alone = false;
  return g;
}

bool rewriter::group_step(size_t first, size_t last, const std::set<std::string_view>& names) const {
  if (first >= last) return false;
  for (size_t j = first; j < last; ++j) {
    const token& x = t_[j];
    if (x.kind == tk::number) {  // decimal or hexadecimal, with u and l suffixes
      const bool hex = x.text.size() > 2 && x.text[0] == '0' && (x.text[1] == 'x' || x.text[1] == 'X');
      size_t d = hex ? 2 : 0;
      while (d < x.text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(x.text[d])) != 0
                                       : std::isdigit(static_cast<unsigned char>(x.text[d])) != 0))
        ++d;
      if (d == (hex ? 2u : 0u)) return false;
      for (; d < x.text.size(); ++d)
        if (std::string_view("uUlL").find(x.text[d]) == std::string_view::npos) return false;
      continue;
    }
    if (x.kind == tk::ident) {
      if (x.text == "uint" || x.text == "int" || names.count(x.text)) continue;
      return false;
    }
    if (x.kind != tk::punct) return false;
    static const std::set<std::string_view> ops = {"(", ")", "+", "-", "*", "<<", ">>", "&", "|", "^", "~"};
    if (!ops.count(x.text)) return false;
  }
  return true;
}

size_t rewriter::shares_bound(size_t first, const std::string& iv, size_t iv_set, size_t step_first, size_t step_last,
                              bool unchecked, const std::vector<std::string>& views, const std::vector<kept_variable>& kept, const std::set<std::string_view>& step_names,
                              const whole_grid& grid, bool loops) const {
  if (!grid.alone || !unchecked || !grid.starts.count(iv) || views.empty()) return 0;
  const size_t c = closing(first + 1), body = c + 1, body_end = closing(body);
  const size_t cond_first = is(first, "for") ? first + 3 : first + 2;
  const size_t cond_last = is(first, "for") ? c - 1 : c;
  if (!is(cond_first, iv) || !is(cond_first + 1, "<") || cond_first + 2 >= cond_last ||
      !pure_value(cond_first + 2, cond_last, grid.names))
    return 0;
  std::set<std::string_view> grid_steps;
  for (const auto x : step_names)
    if (grid.names.count(x)) grid_steps.insert(x);
  if (!group_step(step_first, step_last, grid_steps)) return 0;
  for (const auto& k : kept)
    if (k.id != iv && !grid.names.count(k.id) && !grid.accumulators.count(k.id)) return 0;
  auto named = [&](size_t j, std::string_view x) {
    return t_[j].kind == tk::ident && t_[j].text == x && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")));
  };
  // v is set by its declaration and by the step only.
  size_t writes = 0;
  for (size_t j = grid.open + 1; j < grid.close; ++j)
    if (named(j, iv) && written_at(j)) ++writes;
  if (writes != 2 || !written_at(iv_set)) return 0;
  // The body's own variables: scalars and vectors declared by statements of it.
  std::set<std::string_view> locals;
  for (size_t k = body + 1; k + 2 < body_end; ++k) {
    const size_t before = is(k - 1, "const") ? k - 2 : k - 1;
    if ((scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text)) && t_[k].kind == tk::ident &&
        t_[k + 1].kind == tk::ident && (is(k + 2, "=") || is(k + 2, ";")) &&
        (is(before, "{") || is(before, ";") || is(before, "}")))
      locals.insert(t_[k + 1].text);
  }
  std::set<std::string_view> view_names(views.begin(), views.end());
  for (const auto x : locals)
    if (x == iv || grid.names.count(x) || view_names.count(x)) return 0;
  for (size_t k = body + 1; k < body_end; ++k) {
    const token& x = t_[k];
    if (x.kind == tk::number) continue;
    if (x.kind == tk::literal) return 0;
    if (x.kind == tk::punct) {
      if (x.text == "->" || x.text == "::" || (x.text == "&" && !value_before(k)) || (x.text == "*" && !value_before(k)))
        return 0;
      if (x.text == "[" && !(k > 0 && view_names.count(t_[k - 1].text))) return 0;
      if (x.text == ".") {  // a lane of a vector
        if (t_[k + 1].kind != tk::ident || is(k + 2, "(")) return 0;
        ++k;
      }
      continue;
    }
    const auto w = x.text;
    if (w == "if" || w == "else" || w == "const" || w == "true" || w == "false") continue;
    if (scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w)) continue;
    if (loops && (w == "for" || w == "while") && is(k + 1, "(")) continue;
    // A function of values only (min, clamp, select, ...): its arguments are looked at as the body.
    if (bit_cast_call(k)) continue;
    if (is(k + 1, "(")) {
      if (value_function(w)) continue;
      return 0;
    }
    if (view_names.count(w) || w == iv || locals.count(w) || grid.accumulators.count(w)) continue;
    if (grid.names.count(w) && !written_at(k)) continue;
    return 0;
  }
  return cond_first + 2;
}

bool rewriter::set_first_in_each_pass(size_t loop, size_t at, std::string_view id, std::string_view type) const {
  const size_t body = closing(loop + 1) + 1, body_end = closing(body);
  if (!is(body, "{") || at <= body || at >= body_end) return false;
  for (size_t k = body + 1; k < body_end; ++k)
    if (t_[k].kind == tk::ident && t_[k].text == "goto") return false;
  size_t st = body + 1;
  while (st < at) {
    const size_t e = statement_end(st, body_end);
    if (e <= st) return false;
    st = e;
  }
  if (st != at) return false;  // inside a statement of the body
  // The lanes of a vector of 2, 3 or 4, each of which may be set on its own.
  const size_t lanes = is_vector_type_name(type) && std::string_view("234").find(type.back()) != std::string_view::npos
                           ? static_cast<size_t>(type.back() - '0')
                           : 0;
  unsigned set = 0;
  for (; st < body_end; st = statement_end(st, body_end)) {
    const size_t e = statement_end(st, body_end);
    if (e <= st || !is(e - 1, ";")) return false;
    if (!mentions(st, e, id)) continue;
    size_t value = st + 2;
    if (!is(st, id) || t_[st].kind != tk::ident) return false;
    if (!is(st + 1, "=")) {
      if (lanes == 0 || !is(st + 1, ".") || t_[st + 2].kind != tk::ident || !is(st + 3, "=")) return false;
      const std::string_view names = t_[st + 2].text;
      for (const std::string_view letters : {std::string_view("xyzw"), std::string_view("rgba")}) {
        if (names.find_first_not_of(letters.substr(0, lanes)) != std::string_view::npos) continue;
        for (const char l : names) set |= 1u << letters.find(l);
        value = st + 4;
      }
      if (value != st + 4) return false;
    }
    if (mentions(value, e - 1, id)) return false;
    if (value == st + 2 || set == (1u << lanes) - 1u) return true;
  }
  return false;
}

rewriter::inner_loop rewriter::lockstep_inner_loop(size_t first, size_t last, const std::vector<kept_variable>& kept) const {
  inner_loop none, in;
  for (size_t k = first; k < last; ++k) {
    if (t_[k].kind != tk::ident) continue;
    const auto x = t_[k].text;
    if (x == "goto" || x == "return" || x == "switch" || x == "break" || x == "continue") return none;
  }
  for (size_t st = first; st < last; st = statement_end(st, last)) {
    const size_t e = statement_end(st, last);
    if (e <= st) return none;
    if (t_[st].kind == tk::ident && (t_[st].text == "for" || t_[st].text == "while") && is(st + 1, "(")) {
      if (in.first != 0) return none;
      const size_t c = closing(st + 1);
      if (is(st, "for")) {
        if (!is(st + 2, ";") || !is(c - 1, ";") || c - 1 <= st + 3) return none;
        in.cond_first = st + 3, in.cond_last = c - 1;
      } else {
        if (c <= st + 2) return none;
        in.cond_first = st + 2, in.cond_last = c;
      }
      if (!is(c + 1, "{") || closing(c + 1) + 1 != e) return none;
      in.first = st, in.body = c + 1, in.body_end = e - 1;
      for (size_t k = in.cond_first; k < in.body_end; ++k)
        if (t_[k].kind == tk::ident && is_loop_word(t_[k].text)) return none;
      continue;
    }
    for (size_t k = st; k < e; ++k)
      if (t_[k].kind == tk::ident && is_loop_word(t_[k].text)) return none;
    if (in.first != 0 || is(st, "{") || is(st, ";") || (is(st, "if") && is(st + 1, "("))) continue;
    // Before the loop: `[const] T x = e;` or an expression statement that starts with a name
    // being assigned, indexed, called or a member of; anything else may declare what the lanes
    // cannot keep.
    size_t k = is(st, "const") ? st + 1 : st;
    if (t_[k].kind != tk::ident) return none;
    const bool type = scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text);
    if (type) {
      if (t_[k + 1].kind != tk::ident || !is(k + 2, "=") || !is(e - 1, ";")) return none;
      for (size_t j = k + 3; j < e - 1; ++j) {
        if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
        else if (is(j, ",")) return none;
      }
      const std::string name(t_[k + 1].text);
      for (const auto& v : kept)
        if (v.id == name) return none;
      for (const auto& d : in.declared)
        if (d.first == name) return none;
      in.declared.emplace_back(name, std::string(t_[k].text));
      continue;
    }
    if (k != st || t_[k].text == "const" || t_[k].text == "unsigned" || t_[k].text == "signed") return none;
    const auto next = t_[k + 1].text;
    if (!(is(k + 1, "[") || is(k + 1, "(") || is(k + 1, ".") || is(k + 1, "->") ||
          (t_[k + 1].kind == tk::punct && assignment_operator(next))))
      return none;
  }
  if (in.first == 0 || in.declared.size() > 32) return none;
  return in;
}

rewriter::counted_loop rewriter::counted_inner_loop(const inner_loop& il, size_t body, size_t body_end,
                                                    const std::set<std::string>& views) const {
  counted_loop none, c;
  if (il.first == 0 || il.cond_last != il.cond_first + 3 || !is(il.cond_first + 1, "<") ||
      t_[il.cond_first].kind != tk::ident || t_[il.cond_first + 2].kind != tk::ident)
    return none;
  const std::string_view a = t_[il.cond_first].text, b = t_[il.cond_first + 2].text;
  auto declared_uint = [&](std::string_view v) {
    return std::any_of(il.declared.begin(), il.declared.end(), [&](const auto& d) { return d.first == v && d.second == "uint"; });
  };
  // From the condition to the end of the loop's body.
  if (a == b || !declared_uint(a) || !declared_uint(b) || writes_in(b, il.cond_first - 1, il.body_end) != 0 ||
      writes_in(a, il.cond_first - 1, il.body_end) != 1)
    return none;
  // Nothing sets them unseen: no address taken, no reference bound, no call handed them.
  for (const auto x : {a, b})
    if (each_occurrence(body + 1, body_end, x, [&](size_t u) { return is(u - 1, "&") || bound_at(u, body); })) return none;
  // Whether tokens [from, to) are the number one (casts and parentheses around it).
  auto one = [&](size_t from, size_t to) {
    size_t numbers = 0;
    for (size_t j = from; j < to; ++j)
      if (t_[j].kind == tk::number) {
        const auto x = t_[j].text;
        if (++numbers > 1 || !(x == "1" || x == "1u" || x == "1U")) return false;
      }
    return numbers == 1 && integer_value(from, to, {}, [](size_t, int) { return false; });
  };
  // The statements of the loop's body: a's step, and the copies of a taken before it.
  std::set<std::string_view> ones;  // c of `uint c = a + 1u;`
  std::set<std::string_view> at_start = {a};
  size_t step = 0;
  for (size_t st = il.body + 1; st < il.body_end && step == 0; st = statement_end(st, il.body_end)) {
    const size_t e = statement_end(st, il.body_end);
    if (e <= st) return none;
    const size_t d = is(st, "const") ? st + 1 : st;
    if (is(d, "uint") && t_[d + 1].kind == tk::ident && is(d + 2, "=") && is(d + 3, a) && is(e - 1, ";") &&
        writes_in(t_[d + 1].text, il.body, il.body_end) == 1) {
      if (e == d + 5) at_start.insert(t_[d + 1].text);
      else if (is(d + 4, "+") && one(d + 5, e - 1)) ones.insert(t_[d + 1].text);
    }
    if (is(st, a) && is(st + 1, "=") && is(e - 1, ";") &&
        ((e == st + 4 && ones.count(t_[st + 2].text)) || (is(st + 2, a) && is(st + 3, "+") && one(st + 4, e - 1))))
      step = st;
  }
  if (step == 0) return none;
  c.var = std::string(a), c.end = std::string(b);
  for (const auto& v : views) {
    bool any = false;
    const bool only_a = !each_occurrence(il.cond_first, il.body_end, v, [&](size_t k) {
      if (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) return false;
      any = true;
      return !(is(k + 1, "[") && match_[k + 1] == static_cast<long>(k + 3) && at_start.count(t_[k + 2].text) &&
               (t_[k + 2].text != a || k < step));
    });
    if (any && only_a) c.views.push_back(v);
  }
  return c;
}

bool rewriter::inner_loop_follows_lanes(size_t body, size_t body_end, const std::vector<std::string>& views,
                                        const std::vector<kept_variable>& kept, const std::set<std::string_view>& grid) const {
  const std::set<std::string_view> view_names(views.begin(), views.end());
  auto named = [&](size_t j) {
    return t_[j].kind == tk::ident && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")));
  };
  // The statements that set each value: (the value's token, the end of its expression).
  std::map<std::string_view, std::vector<std::pair<size_t, size_t>>> sets;
  std::set<std::string_view> loaded;
  for (size_t j = body + 1; j < body_end; ++j)
    if (named(j) && !view_names.count(t_[j].text) && written_at(j)) sets[t_[j].text];
  for (auto& set : sets) {
    const std::string_view name = set.first;
    auto& at = set.second;
    bool plain = true;
    each_occurrence(body + 1, body_end, name, [&](size_t j) {
      if (!named(j) || !written_at(j)) return false;
      // The statement starts with the value's name, or with its type (and a const before it).
      size_t start = j > 0 && t_[j - 1].kind == tk::ident ? j - 1 : j;
      if (start > 0 && is(start - 1, "const")) --start;
      plain = is(j + 1, "=") && start > 0 && (is(start - 1, ";") || is(start - 1, "{") || is(start - 1, "}"));
      size_t e = j + 2;
      while (plain && e < body_end && !is(e, ";")) {
        if ((is(e, "(") || is(e, "[") || is(e, "{")) && match_[e] > 0) e = static_cast<size_t>(match_[e]);
        else if (is(e, ",")) plain = false;
        ++e;
      }
      if (plain && e < body_end) at.emplace_back(j + 2, e);
      else plain = false;
      return !plain;
    });
    if (plain && std::none_of(kept.begin(), kept.end(), [&](const kept_variable& v) { return v.id == name; }))
      loaded.insert(name);
  }
  // Whether the tokens [from, to) compute a loaded value.
  auto of_loads = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) {
      if (named(j) && view_names.count(t_[j].text) && is(j + 1, "[") && match_[j + 1] > 0) {
        j = static_cast<size_t>(match_[j + 1]);
        continue;
      }
      if (t_[j].kind != tk::ident) continue;
      const auto w = t_[j].text;
      if (loaded.count(w) || grid.count(w) || scalar_type_names().count(w) || is_vector_type_name(w)) continue;
      if (bit_cast_call(j)) continue;  // an int row bound counted in uint is still loaded
      return false;
    }
    return true;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = loaded.begin(); it != loaded.end();) {
      const auto& at = sets.at(*it);
      if (std::all_of(at.begin(), at.end(), [&](const std::pair<size_t, size_t>& x) { return of_loads(x.first, x.second); })) {
        ++it;
      } else {
        it = loaded.erase(it);
        changed = true;
      }
    }
  }
  for (size_t k = body + 1; k < body_end; ++k) {
    if (!(is(k, "for") || is(k, "while")) || !is(k + 1, "(")) continue;
    const size_t c = closing(k + 1), end = is(c + 1, "{") ? closing(c + 1) : statement_end(c + 1, body_end);
    for (size_t j = k; j < end; ++j)
      if (named(j) && view_names.count(t_[j].text) && is(j + 1, "[") && match_[j + 1] > 0 &&
          !of_loads(j + 2, static_cast<size_t>(match_[j + 1])))
        return true;
  }
  return false;
}

std::string rewriter::rounds_together(size_t first, const std::vector<kept_variable>& kept,
                                      const std::vector<kept_variable>& of_pass, const std::set<std::string_view>& step_names, const std::vector<param>& params,
                                      const std::string& positions, const whole_grid& grid) {
  const size_t c = closing(first + 1), body = c + 1, body_end = closing(body);
  const size_t cond_first = is(first, "for") ? first + 3 : first + 2;
  const size_t cond_last = is(first, "for") ? c - 1 : c;
  // Each body is compiled twice more: only small ones.
  if (loop_exits(body + 1, body_end, false) || body_end - body > 600) return {};
  bool inner_loops = false;
  for (size_t k = body + 1; k < body_end; ++k) {
    if (t_[k].kind == tk::ident && (is_loop_word(t_[k].text) || t_[k].text == "goto")) inner_loops = true;
    if (src_[t_[k].begin] == '#') return {};
  }
  // The induction variable.
  std::string iv, iv_type;
  size_t step_first = 0, step_last = 0, iv_set = 0;
  for (size_t st = body + 1; st < body_end && iv.empty(); st = statement_end(st, body_end)) {
    const size_t e = statement_end(st, body_end);
    if (e <= st) return {};
    if (t_[st].kind != tk::ident || !is(st + 1, "=") || !is(e - 1, ";")) continue;
    const std::string_view v = t_[st].text;
    const auto k = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& x) { return x.id == v; });
    if (k == kept.end() || k->by_reference || (k->type != "uint" && k->type != "int")) continue;
    size_t sf = 0, sl = 0;
    if (is(st + 2, v) && is(st + 3, "+")) {  // v = v + step;
      sf = st + 4, sl = e - 1;
    } else if (e == st + 4 && t_[st + 2].kind == tk::ident) {  // v = u; after T u = v + step;
      const std::string_view u = t_[st + 2].text;
      for (size_t d = body + 1; d < st; d = statement_end(d, body_end)) {
        const size_t de = statement_end(d, body_end);
        const size_t n = is(d, "const") ? d + 1 : d;
        if ((is(n, "uint") || is(n, "int")) && is(n + 1, u) && is(n + 2, "=") && is(n + 3, v) && is(n + 4, "+") &&
            is(de - 1, ";")) {
          sf = n + 5, sl = de - 1;
          break;
        }
      }
      // u is set only where it is declared.
      size_t writes = 0;
      for (size_t j = body + 1; j < body_end; ++j)
        if (t_[j].kind == tk::ident && t_[j].text == u && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) && written_at(j))
          ++writes;
      if (writes != 1) sf = sl = 0;
    }
    if (sf == 0 || !group_step(sf, sl, step_names)) continue;
    // v is set nowhere else, in the body or the condition.
    size_t writes = 0;
    for (size_t j = cond_first; j < body_end; ++j)
      if (t_[j].kind == tk::ident && t_[j].text == v && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) && written_at(j))
        ++writes;
    if (writes != 1) continue;
    iv = std::string(v), iv_type = k->type, step_first = sf, step_last = sl, iv_set = st;
  }
  // Each value the threads keep takes an array of the chunk on the stack.
  if (iv.empty() || kept.size() > 16) return {};
  for (const auto& k : kept)
    if (k.by_reference) return {};

  // Buffers the lanes see through views: pointer parameters that the loop only indexes, to
  // load an element or to store one by a statement of its own.
  std::vector<std::string> views;
  std::set<std::string> stored;  // views the loop stores to
  for (const auto& p : params) {
    if (!bounded_) break;
    const auto [a, last] = attribute_of(p);
    if (last <= p.first || (!a.empty() && a.compare(0, 7, "buffer(") != 0)) continue;
    bool pointer = false;
    for (size_t k = p.first; k + 1 < last; ++k) pointer = pointer || is(k, "*");
    if (!pointer) continue;
    const std::string_view name = t_[last - 1].text;
    bool used = false, plain_use = true;
    for (size_t k = cond_first; k < body_end && plain_use; ++k) {
      if (t_[k].kind != tk::ident || t_[k].text != name || (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))))
        continue;
      used = true;
      if (!is(k + 1, "[") || match_[k + 1] < 0) {
        plain_use = false;
        break;
      }
      const size_t cl = static_cast<size_t>(match_[k + 1]);
      if (is(cl + 1, ".") || is(cl + 1, "[") || is(cl + 1, "->")) plain_use = false;
      if (t_[cl + 1].kind == tk::punct && assignment_operator(t_[cl + 1].text) &&
          !(is(cl + 1, "=") && (is(k - 1, ";") || is(k - 1, "{") || is(k - 1, "}"))))
        plain_use = false;
      if (is(k - 1, "&") || is(k - 1, "*") || is(k - 1, "++") || is(k - 1, "--")) plain_use = false;
      if (is(cl + 1, "=")) stored.emplace(name);
    }
    if (used && plain_use) views.emplace_back(name);
  }

  // Rounds in which every lane goes on and every access lies inside need no test per lane: when
  // the condition reads no memory and calls nothing, and the loop indexes each view only by v
  // before it moves on or by a copy of that value, a round whose lanes all go on and whose
  // indices [b, b + lanes) lie inside every view runs the lanes without masks.
  bool unchecked = iv_type == "uint";
  for (size_t k = cond_first; k < cond_last && unchecked; ++k) {
    const token& x = t_[k];
    if (x.kind == tk::literal || (x.kind == tk::punct && (assignment_operator(x.text) || x.text == "[" || x.text == "{" ||
                                                            x.text == "->")))
      unchecked = false;
    if (x.kind == tk::ident && is(k + 1, "(") && !scalar_type_names().count(x.text)) unchecked = false;
  }
  std::set<std::string_view> at_start = {t_[iv_set].text};  // v and copies of its value before it moves on
  for (size_t st = body + 1; st < iv_set; st = statement_end(st, body_end)) {
    const size_t e = statement_end(st, body_end);
    if (is(st, "uint") && t_[st + 1].kind == tk::ident && is(st + 2, "=") && is(st + 3, t_[iv_set].text) && e == st + 5) {
      size_t writes = 0;
      for (size_t j = body + 1; j < body_end; ++j)
        if (t_[j].kind == tk::ident && t_[j].text == t_[st + 1].text && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) &&
            written_at(j))
          ++writes;
      if (writes == 1) at_start.insert(t_[st + 1].text);
    }
  }
  // Indices v + c of a view, with c alike in the lanes of a round: each round's lanes then touch
  // the elements [b + c, b + c + lanes), checked once for the round. A round whose range does
  // not lie inside runs its lanes with a test per access.
  std::vector<offset_access> offsets;
  std::set<std::string> invariant;  // values the threads keep that the offsets read
  // Indices computed from the pass alone: each round computes every lane's before it runs and
  // checks the least and the greatest, and runs as one with offsets.
  std::vector<computed_access> computed;
  for (const auto& view : views)
    for (size_t k = cond_first; k < body_end && unchecked; ++k) {
      if (t_[k].kind != tk::ident || t_[k].text != view || (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))))
        continue;
      const size_t cl = closing(k + 1);
      unchecked = cl == k + 3 && at_start.count(t_[k + 2].text) && (t_[k + 2].text != t_[iv_set].text || k < iv_set);
      if (unchecked || cl != k + 3) continue;
      const offset_access o = offset_index(k + 2, view, body, body_end, iv_set, at_start, kept, step_names, invariant);
      unchecked = o.declaration != 0;
      if (unchecked) {
        offsets.push_back(o);
        continue;
      }
      // A body with a loop of its own keeps the form that runs the inner loop's passes in step.
      const computed_access a = inner_loops ? computed_access{} : computed_index(k + 2, view, body, body_end, iv_set, kept, step_names);
      unchecked = a.name != 0;
      if (unchecked && std::none_of(computed.begin(), computed.end(), [&](const computed_access& b) {
            return b.view == view && t_[b.name].text == t_[a.name].text;
          }))
        computed.push_back(a);
    }

  // Divisors `/ X;` or `% X;` that the threads keep and the loop never sets.
  std::set<std::string> divisors;
  for (size_t k = body + 1; k + 2 < body_end; ++k) {
    if (!(is(k, "/") || is(k, "%")) || t_[k + 1].kind != tk::ident || !is(k + 2, ";")) continue;
    const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == t_[k + 1].text; });
    if (v == kept.end() || v->id == iv || v->by_reference || v->type != "uint") continue;
    bool set = false;
    for (size_t j = cond_first; j < body_end && !set; ++j)
      set = t_[j].kind == tk::ident && t_[j].text == v->id && !is(j - 1, ".") && !is(j - 1, "->") && written_at(j);
    if (!set) divisors.insert(v->id);
  }

  // Shares of the grid may read a view at offsets from v when the loop stores to it nowhere: the
  // passes then still store only to elements of their own.
  bool loaded_offsets = computed.empty();
  for (const auto& o : offsets) loaded_offsets = loaded_offsets && !stored.count(o.view);
  size_t bound_first = shares_bound(first, iv, iv_set, step_first, step_last, unchecked && loaded_offsets, views,
                                    kept, step_names, grid);
  // Shares of the grid may also read views at any index (an element another pass's loads
  // reached, an index loaded from memory, an inner loop's own) when the loop stores to them
  // nowhere and the run finds them apart from every view it stores to: each pass still stores
  // only to elements of its own and reads nothing another pass writes. Those views are tested
  // at every access, in pieces too; the loop's other views are indexed by v (or a copy) only.
  std::set<std::string> free_views;
  if (bound_first == 0 && !unchecked && bounded_ && iv_type == "uint") {
    bool own = true;
    for (const auto& view : views)
      each_occurrence(cond_first, body_end, view, [&](size_t k) {
        if (k > 0 && (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::"))) return false;
        const size_t cl = closing(k + 1);
        if (cl == k + 3 && at_start.count(t_[k + 2].text) && (t_[k + 2].text != t_[iv_set].text || k < iv_set)) return false;
        if (stored.count(view)) own = false;
        free_views.insert(view);
        return !own;
      });
    if (own && !(inner_loops && inner_loop_follows_lanes(body, body_end, views, kept, grid.names))) {
      bound_first = shares_bound(first, iv, iv_set, step_first, step_last, true, views, kept, step_names, grid, true);
      if (bound_first != 0) offsets.clear();  // tested as free views
    }
    if (bound_first == 0) free_views.clear();
  }

  const std::string n = std::to_string(copies_);
  auto line = [&](size_t l) { return "\n#line " + std::to_string(l) + " \"program_source\"\n"; };
  const std::string here = line(line_of(first));
  add_marker(t_[cond_first].begin, "c{", true);
  add_marker(t_[cond_last - 1].end, "c}", false);
  add_marker(t_[body].begin, "b{", true);
  add_edit(t_[body_end].end, 0, marker("b}"));  // before what the rounds put there
  add_marker(t_[step_first].begin, "e{", true);
  add_marker(t_[step_last - 1].end, "e}", false);
  auto lv = [](std::string_view id) { return lane_slot("__sm_c0 + __sm_l", id); };
  std::string load, lane, store, back;
  for (const auto& k : kept) {
    if (k.id == iv) continue;
    bool set = false;
    for (size_t j = cond_first; j < body_end && !set; ++j)
      set = t_[j].kind == tk::ident && t_[j].text == k.id && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) && written_at(j);
    load += k.type + " __sm_s_" + k.id + "[64]; for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) __sm_s_" + k.id +
            "[__sm_l] = " + lv(k.id) + "; ";
    lane += k.type + " " + k.id + " = __sm_s_" + k.id + "[__sm_l]; ";
    if (set) {
      store += "__sm_s_" + k.id + "[__sm_l] = " + k.id + "; ";
      back += "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) " + lv(k.id) + " = __sm_s_" + k.id + "[__sm_l]; ";
    }
  }
  // inner: every view tested through the lane's fault record; raw: none; free_tested: the free views only.
  std::string outer, inner, raw, free_tested, covers, prefetch;
  for (const auto& v : views) {
    outer += "auto& __sm_o_" + v + " = " + v + "; ";
    const std::string tested = "const auto " + v + " = ::metal::__sm::lane_view(__sm_o_" + v + ", __sm_f); (void)" + v + "; ";
    const std::string open = "const auto " + v + " = __sm_o_" + v + ".__p; (void)" + v + "; ";
    inner += tested;
    raw += open;
    free_tested += free_views.count(v) ? tested : open;
    covers += " && ::metal::__sm::lane_covers(__sm_o_" + v + ", __sm_b, __sm_m)";
    prefetch += "::metal::__sm::lane_prefetch<" + std::string(stored.count(v) ? "true" : "false") + ">(__sm_o_" + v +
                ", __sm_b, __sm_e, __sm_m); ";
  }
  const std::string lane_head =
      "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { const uint32_t __sm_x = __sm_c0 + __sm_l, __sm_y = 0, "
      "__sm_z = 0, __sm_i = __sm_x; (void)__sm_x; (void)__sm_y; (void)__sm_z; (void)__sm_i; " + positions;
  // A lane's fault record: cleared before its pass, kept after it, the span's reported at its end.
  const std::string fresh_fault = "::metal::__sm::lane_fault __sm_f = {0ul, 0l}; ";
  const std::string keep_fault = "__sm_lf[__sm_l] = __sm_f; __sm_bad |= __sm_f.what; ";
  const std::string report_faults = "if (__sm_bad) ::metal::__sm::report_lane_faults(__sm_lf, __sm_m); ";
  const std::string yield_once =
      inner_loops ? std::string() : "::metal::__sm::no_yield __softmetal_due; (void)__softmetal_due; ";
  const std::string lane_iv = iv_type + " " + iv + " = (" + iv_type + ")(__sm_b + __sm_l); ";
  const std::string step = "(uint32_t)(/*@sm" + n + ":E*/)";
  // The end of a round of lanes that test their accesses: when a lane's loop ended, each lane's
  // v as its pass left it and the chunk leaves, the rest going on one thread after another.
  const std::string round_end = "if (__sm_on != __sm_m) { const uint32_t __sm_e = " + step + "; "
                                "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lv(iv) + " = (" + iv_type +
                                ")(__sm_b + __sm_l + (__sm_cs[__sm_l] ? __sm_e : 0u)); __sm_act[__sm_c0 + __sm_l] = "
                                "__sm_cs[__sm_l]; } break; } __sm_b += " + step + "; } ";
  std::string rounds;
  // The inner loop whose passes the lanes take in step, when they cannot all run together.
  const inner_loop il = unchecked ? inner_loop{} : lockstep_inner_loop(body + 1, body_end, kept);
  if (unchecked && (!offsets.empty() || !computed.empty())) {
    // As below, with each view's range [b + c, b + c + lanes) checked for every index v + c of it
    // (c as the chunk's first lane has it, the values c reads alike in all lanes); a round whose
    // ranges do not all lie inside runs its lanes with a test per access and the rounds go on.
    // A divisor `/ X;` or `% X;` that the threads keep and the loop never sets is read as the
    // chunk's too, tested nonzero before the round: the division's test for zero then folds away.
    for (const auto& name : divisors) invariant.insert(name);
    std::string alike = "bool __sm_alike = true; ", ranges, computed_prefetch;
    for (const auto& name : invariant)
      alike += "for (uint32_t __sm_l = 1; __sm_l < __sm_m; ++__sm_l) __sm_alike &= __sm_s_" + name + "[__sm_l] == __sm_s_" +
               name + "[0]; ";
    for (const auto& name : divisors) alike += "__sm_alike = __sm_alike && __sm_s_" + name + "[0] != 0u; ";
    std::string within;  // the rounds' test of v's own range
    for (const auto& v : views) {
      alike += "const ::metal::__sm::lane_window __sm_w_" + v + " = ::metal::__sm::lane_window_of(__sm_o_" + v + "); ";
      within += " && ::metal::__sm::lane_within(__sm_w_" + v + ", __sm_b, __sm_m)";
    }
    if (!computed.empty()) {
      // One pass over the round's lanes computes every computed index of each and its least
      // and greatest value.
      std::set<size_t> chain;
      std::set<std::string> reads;
      for (const auto& a : computed) {
        chain.insert(a.chain.begin(), a.chain.end());
        reads.insert(a.kept_reads.begin(), a.kept_reads.end());
      }
      // The lane's values are not const: a division by one divides as the threads' own would (the
      // kernel header takes a const divisor's reciprocal, which pays for divisors of the group).
      // A lane's indices where v is `pass`.
      const auto lanes_at = [&](const std::string& pass) {
        std::string lanes = "uint " + iv + " = (uint)(" + pass + "); (void)" + iv + "; ";
        for (const auto& name : reads) {
          const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == name; });
          lanes += v->type + " " + name + " = __sm_s_" + name + "[__sm_l]; (void)" + name + "; ";
        }
        for (const size_t d : chain) {
          size_t end = d + 2;
          while (!is(end, ";")) ++end;
          lanes += "uint " + std::string(t_[d].text) + " = " + piece(t_[d + 2].begin, t_[end].begin) + "; (void)" +
                   std::string(t_[d].text) + "; ";
        }
        return lanes;
      };
      std::string extremes, fold, test;
      for (size_t x = 0; x < computed.size(); ++x) {
        const std::string lo = "__sm_lo" + std::to_string(x), hi = "__sm_hi" + std::to_string(x);
        const std::string index(t_[computed[x].name].text);
        extremes += "uint32_t " + lo + " = 4294967295u, " + hi + " = 0u; ";
        fold += lo + " = " + index + " < " + lo + " ? " + index + " : " + lo + "; " + hi + " = " + index + " > " + hi +
                " ? " + index + " : " + hi + "; ";
        test += " && ::metal::__sm::lane_within(__sm_w_" + computed[x].view + ", " + lo + ", (unsigned long)" + hi + " - " +
                lo + " + 1ul)";
      }
      ranges += "if (__sm_all) { " + extremes + "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " +
                lanes_at("__sm_b + __sm_l") + fold +
                "} __sm_all = true" + test + "; } ";
      // The same indices some rounds ahead, asked for from memory as lane_prefetch asks for v's: an
      // index into another group's piece (i ^ j, a column of a transpose) or far from v is in no
      // stream the processor sees. The values steer nothing but the prefetch (the chain has no
      // division, and signed arithmetic wraps in these kernels).
      std::string ahead = "uint32_t __sm_ahead = 16u; ", asks;
      for (const auto& a : computed)
        ahead += "__sm_ahead = ::metal::__sm::lane_rounds_ahead(__sm_o_" + a.view + ", __sm_m, __sm_ahead); ";
      for (size_t x = 0; x < computed.size(); ++x)
        asks += "::metal::__sm::lane_prefetch_span<" + std::string(stored.count(computed[x].view) ? "true" : "false") +
                ">(__sm_o_" + computed[x].view + ", __sm_lo" + std::to_string(x) + ", __sm_hi" + std::to_string(x) + "); ";
      computed_prefetch = "{ " + ahead + extremes + "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " +
                          lanes_at("__sm_b + __sm_ahead * __sm_e + __sm_l") + fold + "} " + asks + "} ";
    }
    for (const auto& o : offsets) {
      std::string binds = "const uint " + std::string(t_[o.start].text) + " = (uint)__sm_b; ";
      for (const auto& name : invariant) {
        const auto v = std::find_if(kept.begin(), kept.end(), [&](const kept_variable& u) { return u.id == name; });
        binds += "const " + v->type + " " + name + " = __sm_s_" + name + "[0]; (void)" + name + "; ";
      }
      ranges += "if (__sm_all) { " + binds + "const uint32_t __sm_lo = (uint32_t)(" +
                piece(t_[o.declaration + 2].begin, t_[o.value_end].begin) + "); __sm_all = (uint64_t)__sm_lo + __sm_m <= "
                "4294967296ull && ::metal::__sm::lane_within(__sm_w_" + o.view + ", __sm_lo, __sm_m); } ";
    }
    // Inside, the lanes read the values they have alike as the chunk's: clang then sees them
    // fixed in the loop over the lanes (a divisor's test for zero would leave the loop). The
    // lanes are threads that nothing orders against each other: clang may make the loop over
    // them a vector loop without proving their accesses apart.
    std::string lane_alike;
    for (const auto& k : kept)
      if (k.id != iv) {
        lane_alike += k.type + " " + k.id + " = __sm_s_" + k.id + (invariant.count(k.id) ? "[0]; " : "[__sm_l]; ");
        if (divisors.count(k.id)) lane_alike += "__builtin_assume(" + k.id + " != 0u); ";
      }
    rounds = alike + "::metal::__sm::lane_fault __sm_lf[64]; for (;;) { __softmetal_loop_top(__softmetal_due); "
             "bool __sm_all = __sm_alike" + within + "; " + ranges + "bool __sm_go = true; "
             "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lane_iv + lane + "__sm_go &= (bool)(" +
             line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here + "); } if (!__sm_go) { for (uint32_t __sm_l = 0; "
             "__sm_l < __sm_m; ++__sm_l) " + lv(iv) + " = (" + iv_type + ")(__sm_b + __sm_l); break; } "
             "const uint32_t __sm_e = " + step + "; if (__sm_all) { " + prefetch + computed_prefetch +
             "_Pragma(\"clang loop vectorize(assume_safety)\") " + lane_head + raw + yield_once + lane_iv +
             lane_alike + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); " + store + "} } else { "
             "unsigned long __sm_bad = 0; " + lane_head + fresh_fault + inner +
             yield_once + lane_iv + lane + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); " +
             store + keep_fault + "} " + report_faults + "} __sm_b += __sm_e; } ";
  } else if (unchecked) {
    // Rounds whose lanes all go on inside every view, with what a later round reads asked for
    // ahead; the first round that is not such leaves the rest to the rounds one thread after
    // another.
    rounds = "for (;;) { __softmetal_loop_top(__softmetal_due); bool __sm_all = true" + covers +
             "; if (__sm_all) for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + lane_iv + lane +
             "__sm_all &= (bool)(" + line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here +
             "); } if (!__sm_all) { for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) " + lv(iv) + " = (" +
             iv_type + ")(__sm_b + __sm_l); break; } const uint32_t __sm_e = " + step + "; " + prefetch +
             lane_head + raw + yield_once + lane_iv + lane + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" +
             here + " while (0); " + store + "} __sm_b += __sm_e; } ";
  } else if (il.first != 0) {
    // As below, with the inner loop's passes in step: each lane runs what comes before the
    // loop and keeps what it declared (and v) in arrays of the chunk; then the inner loop's
    // rounds go over the lanes whose inner loop goes on; then each lane runs what follows.
    add_marker(t_[body].end, "p{", true);
    add_marker(t_[il.first].begin, "p}", true);
    add_marker(t_[il.cond_first].begin, "i{", true);
    add_marker(t_[il.cond_last - 1].end, "i}", false);
    add_marker(t_[il.body].begin, "j{", true);
    add_marker(t_[il.body_end].end, "j}", false);
    add_marker(t_[il.body_end].end, "q{", false);
    add_marker(t_[body_end].begin, "q}", true);
    std::string arrays, save, reload;
    auto keep = [&](const std::string& id, const std::string& type) {
      arrays += type + " __sm_p_" + id + "[64]; ";
      save += "__sm_p_" + id + "[__sm_l] = " + id + "; ";
      reload += type + " " + id + " = __sm_p_" + id + "[__sm_l]; ";
    };
    keep(iv, iv_type);
    for (const auto& [id, type] : il.declared) keep(id, type);
    // The variables of the pass are declared in the part before the inner loop.
    for (const auto& p : of_pass) keep(p.id, p.type);
    const std::string no_yield = "::metal::__sm::no_yield __softmetal_due; (void)__softmetal_due; ";
    // The lanes' fault records go from part to part in two arrays of words. The lanes of a
    // round are threads that nothing orders against each other, and each keeps to its own
    // element of the arrays: clang may make the inner rounds' loop over them a vector loop
    // without proving their accesses apart.
    const std::string lane_again = "::metal::__sm::lane_fault __sm_f = {__sm_fw[__sm_l], __sm_fo[__sm_l]}; " + inner +
                                   no_yield + lane + reload;
    const std::string fault_kept = "__sm_fw[__sm_l] = __sm_f.what; __sm_fo[__sm_l] = __sm_f.offset; ";
    rounds = "unsigned char __sm_cs[64], __sm_in[64]; unsigned long __sm_fw[64]; long __sm_fo[64]; " + arrays +
             "for (;;) { __softmetal_loop_top(__softmetal_due); uint32_t __sm_on = 0; unsigned long __sm_bad = 0; " +
             lane_head + fresh_fault + inner + no_yield + lane_iv + lane +
             "bool __sm_c = (" + line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here +
             "); __sm_cs[__sm_l] = __sm_c; __sm_in[__sm_l] = __sm_c; __sm_on += __sm_c; if (__sm_c) { " +
             line(line_of(body)) + "/*@sm" + n + ":P*/" + here + save + "} " + store + fault_kept + "} "
             // Lanes whose inner loop ended store back what they loaded: whole vectors, which
             // the next round's loads take from the store buffer.
             "for (;;) { __softmetal_loop_top(__softmetal_due); uint32_t __sm_more = 0; "
             "_Pragma(\"clang loop vectorize(assume_safety)\") " + lane_head + lane_again +
             "bool __sm_ic = false; if (__sm_in[__sm_l]) { __sm_ic = (" + line(line_of(il.cond_first)) + "/*@sm" + n +
             ":I*/" + here + "); if (__sm_ic) { do " + line(line_of(il.body)) + "/*@sm" + n + ":J*/" + here +
             " while (0); } } __sm_in[__sm_l] = __sm_ic; __sm_more += __sm_ic; " + save + store + fault_kept +
             "} if (__sm_more == 0) break; } " + lane_head + "if (__sm_cs[__sm_l]) { " + lane_again + "{ " +
             line(line_of(il.body_end)) + "/*@sm" + n + ":Q*/" + here + " } " + store + fault_kept +
             "} __sm_bad |= __sm_fw[__sm_l]; } "
             "if (__sm_bad) { ::metal::__sm::lane_fault __sm_lf[64]; for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) "
             "__sm_lf[__sm_l] = {__sm_fw[__sm_l], __sm_fo[__sm_l]}; ::metal::__sm::report_lane_faults(__sm_lf, __sm_m); } " +
             round_end;
  } else {
    // Every lane through views that test its accesses; the chunk leaves when a lane's loop ends.
    rounds = "unsigned char __sm_cs[64]; ::metal::__sm::lane_fault __sm_lf[64]; for (;;) { "
             "__softmetal_loop_top(__softmetal_due); uint32_t __sm_on = 0; unsigned long __sm_bad = 0; " +
             lane_head + fresh_fault + inner + yield_once + lane_iv + lane +
             "bool __sm_c = (" + line(line_of(cond_first)) + "/*@sm" + n + ":C*/" + here + "); if (__sm_c) { do " +
             line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); } __sm_cs[__sm_l] = __sm_c; "
             "__sm_on += __sm_c; " + store + keep_fault + "} " + report_faults + round_end;
  }
  std::string shares;
  if (bound_first != 0 && share_slots_ < SM_TAKE_SLOTS) {
    // The whole grid's passes [0, E): every thread starts at its position in the grid and the
    // step is the grid's thread count, so the threads together take each value of [0, E) once.
    // The groups take them in contiguous pieces from a counter of the loop's own (see
    // lane_piece), in chunks of 64 lanes. The passes [A, C) whose elements (at every offset)
    // lie inside every view run without tests. The group that takes the last piece, [.., C),
    // runs the passes [0, A) and then [C, E) after it, in order and with a test per access (or
    // without, in a chunk inside every view after all), so that the fault a run reports is that
    // of the first pass outside, whichever group got there first. Each thread's v then ends as its own loop would have left
    // it, and the rounds below find every loop ended. The loop stands outside every other loop
    // of the kernel (a loop of rounds inside one is no item of its own), so that each group
    // runs this once and the counter serves one instance of the loop.
    add_marker(t_[bound_first].begin, "r{", true);
    add_marker(t_[cond_last - 1].end, "r}", false);
    std::string grid_values, lane_values, apart, nonzero;
    for (const auto& k : kept) {
      if (k.id == iv) continue;
      grid_values += k.type + " " + k.id + " = " + lane_slot("0", k.id) + "; (void)" + k.id + "; ";
      if (!grid.accumulators.count(k.id)) lane_values += "const " + k.type + " " + k.id + " = __sm_v_" + k.id + "; ";
      // A divisor of the grid is tested nonzero once (else the threads' own passes meet it):
      // the divisions' tests then fold away and the passes vectorise.
      if (divisors.count(k.id)) {
        nonzero += " && " + k.id + " != 0u";
        lane_values += "__builtin_assume(" + k.id + " != 0u); ";
      }
    }
    std::string grid_copies;
    for (const auto& k : kept)
      if (k.id != iv && !grid.accumulators.count(k.id))
        grid_copies += "const " + k.type + " __sm_v_" + k.id + " = " + lane_slot("0", k.id) + "; ";
    // Each lane of a chunk folds its passes into an accumulator of its own, from the operation's
    // identity; the share's total goes to the group's first thread.
    std::string lane_back, fold;
    for (const auto& k : kept) {
      const auto a = grid.accumulators.find(k.id);
      if (a == grid.accumulators.end()) continue;
      const std::string op(1, a->second), acc = "__sm_a_" + k.id;
      grid_copies += k.type + " " + acc + "[64]; for (uint32_t __sm_l = 0; __sm_l < 64u; ++__sm_l) " + acc + "[__sm_l] = (" +
                     k.type + ")" + (op == "&" ? "~(" + k.type + ")0" : "0") + "; ";
      lane_values += k.type + " " + k.id + " = " + acc + "[__sm_l]; ";
      lane_back += acc + "[__sm_l] = " + k.id + "; ";
      fold += "{ " + k.type + " __sm_t = " + acc + "[0]; for (uint32_t __sm_l = 1; __sm_l < 64u; ++__sm_l) __sm_t = (" +
              k.type + ")(__sm_t " + op + " " + acc + "[__sm_l]); " + lane_slot("0", k.id) + " = (" + k.type + ")(" + lane_slot("0", k.id) +
              " " + op + " __sm_t); } ";
    }
    // The atomics that take the accumulated values go to memory the loop does not reach.
    for (const auto& t : grid.targets) {
      for (const auto& v : views) apart += " && ::metal::__sm::lane_disjoint(" + std::string(t) + ", " + v + ")";
      for (const auto& from : grid.loaded)
        apart += " && ::metal::__sm::lane_disjoint(" + std::string(t) + ", " + std::string(from) + ")";
    }
    const auto start = grid.starts.at(iv);
    for (const auto& a : views)
      if (stored.count(a))
        for (const auto& from : grid.loaded) apart += " && ::metal::__sm::lane_disjoint(" + a + ", " + std::string(from) + ")";
    for (const auto& a : views)
      for (const auto& v : views)
        if (a < v && (stored.count(a) || stored.count(v)))
          apart += " && ::metal::__sm::lane_" + std::string(free_views.count(a) || free_views.count(v) ? "disjoint" : "apart") +
                   "(__sm_o_" + a + ", __sm_o_" + v + ")";
    // A view read at offsets shares no byte with one the loop stores to: another pass's store
    // would be seen otherwise. The passes whose every offset access lies inside its view,
    // [__sm_ca, __sm_ci), run without tests; those before and after run in order with tests.
    std::set<std::string> offset_views;
    std::string narrow;
    for (const auto& o : offsets) {
      if (offset_views.insert(o.view).second)
        for (const auto& a : views)
          if (stored.count(a)) apart += " && ::metal::__sm::lane_disjoint(__sm_o_" + o.view + ", __sm_o_" + a + ")";
      std::string binds = "const uint " + std::string(t_[o.start].text) + " = 0u; ";
      for (const auto& name : invariant) binds += "const auto " + name + " = __sm_v_" + name + "; (void)" + name + "; ";
      narrow += "{ " + binds + "::metal::__sm::lane_offset_inside(__sm_ca, __sm_ci, ::metal::__sm::lane_window_of(__sm_o_" +
                o.view + "), (uint32_t)(" + piece(t_[o.declaration + 2].begin, t_[o.value_end].begin) + ")); } ";
    }
    const std::string share_head = "for (uint32_t __sm_l = 0; __sm_l < __sm_m; ++__sm_l) { " + yield_once + lane_iv + lane_values;
    // The passes of a piece inside every view run in spans of 1024 lanes, a loop top for each:
    // clang's vector loop over a span (and its test that the views' elements do not overlap)
    // then costs little beside the passes. Lanes that fold into accumulators keep spans of 64,
    // one element of the accumulators' arrays each.
    // Free views test each access: a span keeps a fault record a lane, reported when it ends.
    const std::string span = fold.empty() && free_views.empty() ? "1024u" : "64u";
    const std::string fault_records = "::metal::__sm::lane_fault __sm_lf[64]; unsigned long __sm_bad = 0; ";
    const bool tests = !free_views.empty();
    // A lane's pass runs a counted inner loop (see counted_inner_loop) of at most 1024 passes
    // whose views indexed by its variable hold the loop's range without a yield point or a test
    // of those views in its passes: the due yield point is counted down by the loop's passes at
    // once (to the next pass's loop top when they reach it), and the range is tested before it
    // starts. Otherwise the loop runs as written.
    std::string pass = "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); ", windows;
    if (const counted_loop cl = counted_inner_loop(il, body, body_end, tests ? free_views : std::set<std::string>{}); !cl.var.empty()) {
      std::string within, open_views;
      for (const auto& v : cl.views) {
        windows += "const ::metal::__sm::lane_window __sm_kw_" + v + " = ::metal::__sm::lane_window_of(__sm_o_" + v + "); ";
        within += " && ::metal::__sm::lane_within(__sm_kw_" + v + ", " + cl.var + ", __sm_kt)";
        open_views += "const auto " + v + " = __sm_o_" + v + ".__p; (void)" + v + "; ";
      }
      const std::string loop = "for (; " + line(line_of(il.cond_first)) + "/*@sm" + n + ":I*/" + here + ";) " +
                               line(line_of(il.body)) + "/*@sm" + n + ":J*/" + here;
      pass = "do { __softmetal_loop_top(__softmetal_due); " + line(line_of(body)) + "/*@sm" + n + ":P*/" + here +
             "{ const uint32_t __sm_kt = " + cl.var + " < " + cl.end + " ? " + cl.end + " - " + cl.var + " : 0u; "
             "if (__sm_kt <= 1024u" + within + ") { __softmetal_due = __sm_kt < __softmetal_due ? __softmetal_due - "
             "__sm_kt : 1u; ::metal::__sm::no_yield __softmetal_due; (void)__softmetal_due; " + open_views + loop +
             " } else " + loop + " } " + line(line_of(il.body_end)) + "/*@sm" + n + ":Q*/" + here + " } while (0); ";
    }
    std::string inside;
    for (const auto& v : views)
      if (!free_views.count(v)) inside += ", __sm_o_" + v;
    shares =
        "{ const uint64_t __sm_gn = __sm_group->threadgroups_per_grid[0], __sm_gt = __sm_gn * __sm_w, "
        "__sm_gi = __sm_g[0]; uint64_t __sm_ge = 0; bool __sm_whole = __sm_group->threadgroups_per_grid[1] == 1u && "
        "__sm_group->threadgroups_per_grid[2] == 1u && (uint64_t)" + step + " == __sm_gt; { " + grid_values +
        "const auto __sm_ev = (/*@sm" + n + ":R*/); __sm_whole = __sm_whole && (__is_same(decltype(+__sm_ev), int) || "
        "__is_same(decltype(+__sm_ev), unsigned int))" + nonzero + "; __sm_ge = (uint32_t)__sm_ev; } "
        "__sm_whole = __sm_whole && __sm_ge + __sm_gt <= 4294967296ull && " + std::to_string(start.second) +
        "ull * __sm_w + " + std::to_string(start.first) + "ull == __sm_w; "
        "for (uint32_t __sm_x = 0; __sm_x < __sm_n; ++__sm_x) __sm_whole &= (uint64_t)(uint32_t)" + lane_slot("__sm_x", iv) +
        " == __sm_gi * __sm_w + __sm_x; " + outer + "__sm_whole = __sm_whole" + apart + "; "
        "if (__sm_whole) { " + grid_copies + windows + "uint64_t __sm_ca = 0u, __sm_ci = ::metal::__sm::lane_inside(__sm_ge" +
        inside + "); " + narrow + "if (__sm_ci < __sm_ca) __sm_ca = __sm_ci = 0u; "
        "const uint64_t __sm_ps = ::metal::__sm::lane_piece(__sm_ge, __sm_gn), __sm_pl = (__sm_ci - __sm_ca) / __sm_ps; "
        "for (;;) { const uint64_t __sm_pk = __softmetal_services->take(" + std::to_string(share_slots_) +
        "u, 1u); if (__sm_pk > __sm_pl) break; const uint64_t __sm_p1 = __sm_pk == __sm_pl ? __sm_ci : __sm_ca + __sm_pk * __sm_ps + __sm_ps; "
        "for (uint64_t __sm_q = __sm_ca + __sm_pk * __sm_ps; __sm_q < __sm_p1; __sm_q += " + span + ") { __softmetal_loop_top(__softmetal_due); "
        "const uint32_t __sm_b = (uint32_t)__sm_q, __sm_m = __sm_p1 - __sm_q < " + span + " ? (uint32_t)(__sm_p1 - __sm_q) : " + span + "; " +
        (tests ? fault_records : "") + share_head + (tests ? fresh_fault + free_tested : raw) + pass + lane_back +
        (tests ? keep_fault : "") + "} " +
        (tests ? report_faults : "") + "} "
        "if (__sm_pk == __sm_pl) for (int __sm_part = 0; __sm_part < 2; ++__sm_part) "
        "for (uint64_t __sm_q = __sm_part ? __sm_ci : 0u, __sm_qe = __sm_part ? __sm_ge : __sm_ca; __sm_q < __sm_qe; __sm_q += 64u) { "
        "__softmetal_loop_top(__softmetal_due); "
        "const uint32_t __sm_b = (uint32_t)__sm_q, __sm_m = __sm_qe - __sm_q < 64u ? (uint32_t)(__sm_qe - __sm_q) : 64u; "
        "if (" + std::string(offsets.empty() && !tests ? "true" + covers : "false") + ") { " + share_head + raw + "do " + line(line_of(body)) + "/*@sm" + n + ":B*/" + here +
        " while (0); " + lane_back + "} } else { " + fault_records + share_head + fresh_fault + inner + "do " +
        line(line_of(body)) + "/*@sm" + n + ":B*/" + here + " while (0); " + lane_back + keep_fault + "} " + report_faults +
        "} } } " + fold +
        "for (uint32_t __sm_x = 0; __sm_x < __sm_n; ++__sm_x) { const uint64_t __sm_s = __sm_gi * __sm_w + __sm_x; " +
        lane_slot("__sm_x", iv) + " = (" + iv_type + ")(__sm_s >= __sm_ge ? __sm_s : __sm_s + (__sm_ge - __sm_s + "
        "__sm_gt - 1u) / __sm_gt * __sm_gt); } } } ";
    ++share_slots_;
  }
  std::string code =
      marker("f{") + " if (__sm_h == 1u && __sm_d == 1u) { " + shares + "bool __sm_fast = true; const uint32_t __sm_b0 = (uint32_t)" +
      lane_slot("0", iv) + "; for (uint32_t __sm_x = 0; __sm_x < __sm_n; ++__sm_x) __sm_fast &= (uint32_t)" +
      lane_slot("__sm_x", iv) + " == __sm_b0 + __sm_x; if (__sm_fast) { " + outer +
      "for (uint32_t __sm_c0 = 0; __sm_c0 < __sm_n; __sm_c0 += 64u) { const uint32_t __sm_m = __sm_n - __sm_c0 < 64u ? "
      "__sm_n - __sm_c0 : 64u; uint32_t __sm_b = __sm_b0 + __sm_c0; " + load + rounds + back + "} } } " + marker("f}") + " ";
  ++copies_;
  return code;
}

// The edits of the loop of rounds `it`, which opens region cur of the thread loops (cur then
// counts the loop and the region after it).
void rewriter::round_loop_edits(lanes_state& s, const lanes_item& it, size_t& cur) {
  const std::string leave = loop_close(s, it.depth, cur);
  ++cur;
  const size_t c = closing(it.first + 1), body = c + 1, body_end = closing(body);
  const size_t cond_first = is(it.first, "for") ? it.first + 3 : it.first + 2;
  const size_t cond_last = is(it.first, "for") ? c - 1 : c;  // the ';' or the ')'
  std::vector<kept_variable> kept, of_pass;
  for (const auto& tv : s.threads)
    if (tv.kept && tv.region < cur && mentions(it.first, it.last, t_[tv.v->name].text))
      kept.push_back({std::string(t_[tv.v->name].text), tv.v->type, tv.by_reference});
    else if (std::find(tv.passes.begin(), tv.passes.end(), cur) != tv.passes.end())
      of_pass.push_back({std::string(t_[tv.v->name].text), tv.v->type, false});
  // A variable each pass sets before reading it is declared at the top of the body, in every
  // form that runs the body.
  std::string pass_declarations;
  for (const auto& p : of_pass) pass_declarations += " " + p.type + " " + p.id + ";";
  if (!pass_declarations.empty()) add_edit(t_[body].end, 0, pass_declarations);
  std::set<std::string_view> step_names;  // 32-bit integer values of the group
  for (const auto& p : s.params) {
    const auto [a, last] = attribute_of(p);
    if (last <= p.first || !s.uniform_params.count(t_[last - 1].text)) continue;
    const std::string type = text_between(is(p.first, "const") ? p.first + 1 : p.first, last - 1);
    if (type == "uint" || type == "int") step_names.insert(t_[last - 1].text);
  }
  for (const auto& v : s.variables)
    if (s.uniform.count(t_[v.name].text) && (v.type == "uint" || v.type == "int")) step_names.insert(t_[v.name].text);
  const whole_grid grid = whole_grid_of(it, s.items, s.variables, s.params, s.value_params, s.changed, s.taken, s.open, s.close);
  const std::string together = rounds_together(it.first, kept, of_pass, step_names, s.params, s.positions, grid);
  add_edit(t_[it.first].begin, t_[cond_first - 1].end - t_[it.first].begin,
           leave + " for (uint32_t __sm_k = 0; __sm_k < __sm_n; ++__sm_k) __sm_act[__sm_k] = 1; " + together +
                   "for (bool __sm_any = true; __sm_any;) { __sm_any = false;" + loop_open(s, cur) +
                   open_blocks(it.depth) + " if (__sm_act[__sm_i]) { if (!(");
  add_edit(t_[cond_last].begin, t_[c].end - t_[cond_last].begin,
           ")) { __sm_act[__sm_i] = 0; } else { bool __sm_brk = false; do");
  rewrite_breaks(body + 1, body_end);
  add_edit(t_[body_end].end, 0,
           " while (0); if (__sm_brk) __sm_act[__sm_i] = 0; else __sm_any = true; } } " + loop_close(s, it.depth, cur) +
               " }" + loop_open(s, cur + 1) + open_blocks(it.depth));
  ++cur;
}

}  // namespace softmetal::compiler::rewriting
