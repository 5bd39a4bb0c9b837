// Where a kernel run as lanes splits into loops over the group's threads: whether anything outside
// the kernel bodies or a loop that waits on other threads keeps the fibers, which values the group
// has alike, which statements are barriers, work-group calls or leave memory alone, and which
// loops of a region may take their passes interleaved. Takes the tokens; gives answers (and the
// fault text of a divergent condition), no edits but for the interchange retry.
// Two passes of the plan: the group's values (from the statement tree: the parameters, the
// variables of the group, which loops holding barriers the threads check and the values their
// conditions need; false when the plan gives up) and the split points (after the threads'
// values: the statements run before a barrier, and the place of each statement of the group).
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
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
  const auto known = loop_waits_.find(i);
  if (known != loop_waits_.end()) return known->second;
  const bool waits = !retry_loop(i) && loop_exit_reads_atomics(i);
  loop_waits_[i] = waits;
  return waits;
}

namespace {

// What an expression reads: its variables, memory, the value of an atomic.
struct reads {
  std::set<std::string_view> names;
  bool memory = false, atomic = false;
  void add(const reads& o) {
    names.insert(o.names.begin(), o.names.end());
    memory |= o.memory;
    atomic |= o.atomic;
  }
};

bool atomic_read_call(std::string_view x) {
  return x.rfind("atomic_", 0) == 0 && x != "atomic_store_explicit" && x != "atomic_thread_fence";
}

}  // namespace

bool rewriter::loop_exit_reads_atomics(size_t i) const {
  const size_t e = statement_end(i, t_.size());
  bool reads_any = false;
  for (size_t k = i; k < e && !reads_any; ++k)
    reads_any = t_[k].kind == tk::ident && (t_[k].text == "volatile" || (atomic_read_call(t_[k].text) && is(k + 1, "(")));
  if (!reads_any) return false;
  std::vector<std::pair<size_t, size_t>> conditions;  // token ranges of the loop's own condition
  size_t from = i + 1;                                // the tokens that run on every pass
  std::set<size_t> trailing_whiles;                   // of do loops: no loops of their own
  if (is(i, "do")) {
    const size_t w = statement_end(i + 1, e);
    if (!is(w, "while") || !is(w + 1, "(")) return true;
    conditions.push_back({w + 2, closing(w + 1)});
    trailing_whiles.insert(w);
  } else if (is(i + 1, "(")) {
    const size_t c = closing(i + 1);
    if (c >= e) return true;
    if (is(i, "for")) {
      std::vector<size_t> semis;
      for (size_t k = i + 2; k < c; ++k) {
        if ((is(k, "(") || is(k, "[") || is(k, "{")) && match_[k] > 0) k = static_cast<size_t>(match_[k]);
        else if (is(k, ";")) semis.push_back(k);
      }
      if (semis.size() != 2) return true;
      conditions.push_back({semis[0] + 1, semis[1]});
      from = semis[0] + 1;
    } else {
      conditions.push_back({i + 2, c});
    }
  } else {
    return true;
  }
  const auto is_value = [&](size_t k) {
    return k < t_.size() && (t_[k].kind == tk::number || (t_[k].kind == tk::ident && !keyword_before_expression(t_[k].text)) ||
                             is(k, ")") || is(k, "]"));
  };
  if (!aliased_) {
    aliased_ = std::make_unique<std::set<std::string_view>>();
    std::set<size_t> atomic_arguments;  // the '&' of an atomic call's arguments: it keeps no pointer
    for (size_t k = 0; k + 1 < t_.size(); ++k)
      if (t_[k].kind == tk::ident && t_[k].text.rfind("atomic_", 0) == 0 && is(k + 1, "(") && match_[k + 1] > 0) {
        const size_t c = static_cast<size_t>(match_[k + 1]);
        for (size_t j = k + 2; j < c; ++j) {
          if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
          else if (is(j, "&") && (is(j - 1, ",") || is(j - 1, "("))) atomic_arguments.insert(j);
        }
      }
    for (size_t k = 1; k + 1 < t_.size(); ++k) {
      if (!is(k, "&") || t_[k + 1].kind != tk::ident || atomic_arguments.count(k)) continue;
      if (!is_value(k - 1) || is(k - 1, ")")) {  // after ')': a cast's operand, or taken as one
        aliased_->insert(t_[k + 1].text);
      } else if (t_[k - 1].kind == tk::ident && is(k + 2, "=")) {
        // `T& r = x`: both names reach the same variable.
        aliased_->insert(t_[k + 1].text);
        for (size_t j = k + 3; j < t_.size() && !is(j, ";"); ++j)
          if (t_[j].kind == tk::ident) aliased_->insert(t_[j].text);
      }
    }
  }
  const std::set<std::string_view>& aliased = *aliased_;
  std::set<size_t> consumed;  // atomic calls whose value an assignment or a condition takes
  std::set<std::string_view> seeds;
  // What the expression [first, last) reads; its atomic calls are taken, and a variable whose
  // address an atomic call gets (an exchange's expected value) is set by it.
  const auto read = [&](size_t first, size_t last) {
    reads r;
    for (size_t k = first; k < last; ++k) {
      const token& x = t_[k];
      if (x.kind == tk::ident) {
        if (is(k + 1, "(")) {
          if (atomic_read_call(x.text)) {
            r.atomic = true;
            consumed.insert(k);
            for (size_t j = k + 2; j + 1 < closing(k + 1); ++j)
              if (is(j, "&") && t_[j + 1].kind == tk::ident && !is_value(j - 1)) seeds.insert(t_[j + 1].text);
          }
          continue;
        }
        if (k > first && (is(k - 1, ".") || is(k - 1, "->"))) continue;  // a member
        r.names.insert(x.text);
        if (aliased.count(x.text)) r.memory = true;
      } else if ((x.text == "[" && is_value(k - 1)) || x.text == "->" || (x.text == "*" && !is_value(k - 1))) {
        r.memory = true;
      }
    }
    return r;
  };
  // Where an expression that starts at k ends: at the ';', ',' or closing bracket around it.
  const auto expression_end = [&](size_t k) {
    while (k < e && !is(k, ";") && !is(k, ",") && !is(k, ")") && !is(k, "]") && !is(k, "}")) {
      if ((is(k, "(") || is(k, "[") || is(k, "{")) && match_[k] > 0) k = static_cast<size_t>(match_[k]);
      ++k;
    }
    return k;
  };

  struct control {
    size_t end;
    reads cond;
    bool breaks;  // a loop or switch: break leaves it, not the loop asked about
  };
  std::vector<control> controls;
  const auto controlling = [&] {
    reads r;
    for (const control& c : controls) r.add(c.cond);
    return r;
  };
  std::map<std::string_view, reads> variables;  // what each variable assigned in the loop takes
  reads memory;                                  // what the loop stores to memory takes
  std::vector<reads> exits;                      // what decides each break, return or goto

  for (size_t k = from; k < e; ++k) {
    while (!controls.empty() && k >= controls.back().end) controls.pop_back();
    const token& x = t_[k];
    if (x.kind == tk::ident) {
      const auto w = x.text;
      if (w == "volatile") return true;
      if (k > i && is_loop_word(w) && !trailing_whiles.count(k) && loop_waits(k)) return true;
      if (k > i && w == "do") trailing_whiles.insert(statement_end(k + 1, e));
      if ((w == "if" || w == "switch" || ((w == "while" || w == "for") && !trailing_whiles.count(k))) && is(k + 1, "(")) {
        controls.push_back({statement_end(k, e), read(k + 2, closing(k + 1)), w != "if"});
        continue;
      }
      if (w == "do") {
        const size_t end = statement_end(k, e);
        const size_t t = statement_end(k + 1, e);
        controls.push_back({end, is(t + 1, "(") ? read(t + 2, closing(t + 1)) : reads{}, true});
        continue;
      }
      if (w == "return" || w == "goto") {
        exits.push_back(controlling());
        continue;
      }
      if (w == "break") {
        bool inner = false;
        for (const control& c : controls) inner |= c.breaks;
        if (!inner) exits.push_back(controlling());
        continue;
      }
      // An update whose value goes nowhere.
      if (atomic_read_call(w) && is(k + 1, "(") && is(closing(k + 1) + 1, ";") &&
          (is(k - 1, ";") || is(k - 1, "{") || is(k - 1, "}") || is(k - 1, ")")))
        read(k, closing(k + 1) + 1);  // takes the call, and sets an exchange's expected value
      continue;
    }
    if (x.kind != tk::punct || !assignment_operator(x.text)) continue;
    // The target: a variable (its members included), or memory.
    std::string_view target;
    size_t rhs = k + 1;
    if (x.text == "++" || x.text == "--") {
      if (is_value(k - 1)) {
        size_t p = k - 1;
        if (t_[p].kind == tk::ident && !(p > 0 && (is(p - 1, ".") || is(p - 1, "->") || is(p - 1, "*")))) target = t_[p].text;
      } else if (t_[k + 1].kind == tk::ident && !is(k + 2, "[") && !is(k + 2, "->") && !is(k + 2, ".")) {
        target = t_[k + 1].text;
      }
      rhs = k;  // reads only its target
    } else {
      size_t p = k - 1;
      bool memory_target = false;
      for (;;) {
        if (is(p, "]") && match_[p] >= 0) {
          p = static_cast<size_t>(match_[p]) - 1;
          memory_target = true;
        } else if (t_[p].kind == tk::ident && p >= 2 && is(p - 1, ".")) {
          p -= 2;
        } else if (t_[p].kind == tk::ident && p >= 2 && is(p - 1, "->")) {
          p -= 2;
          memory_target = true;
        } else {
          break;
        }
      }
      if (t_[p].kind == tk::ident && !memory_target && !(is(p - 1, "*") && !is_value(p - 2))) target = t_[p].text;
    }
    reads r = read(rhs, expression_end(rhs));
    r.add(controlling());
    if (r.atomic && !target.empty()) seeds.insert(target);
    if (target.empty() || aliased.count(target)) memory.add(r);
    if (!target.empty()) variables[target].add(r);
  }

  // Each atomic call's value is taken where the loop can follow it.
  for (size_t k = from; k < e; ++k)
    if (t_[k].kind == tk::ident && atomic_read_call(t_[k].text) && is(k + 1, "(") && !consumed.count(k)) {
      bool in_condition = false;
      for (const auto& [a, b] : conditions) in_condition |= k >= a && k < b;
      if (!in_condition) return true;
    }

  // The variables and memory an atomic's value reaches, to a fixed point.
  std::set<std::string_view> tainted = seeds;
  bool memory_tainted = memory.atomic;
  const auto decided = [&](const reads& r) {
    if (r.atomic || (r.memory && memory_tainted)) return true;
    for (const auto n : r.names)
      if (tainted.count(n)) return true;
    return false;
  };
  for (bool changed = true; changed;) {
    changed = false;
    if (!memory_tainted && decided(memory)) memory_tainted = changed = true;
    for (const auto& [name, r] : variables)
      if (!tainted.count(name) && decided(r)) tainted.insert(name), changed = true;
  }
  for (const auto& [a, b] : conditions)
    if (decided(read(a, b))) return true;
  for (const reads& r : exits)
    if (decided(r)) return true;
  return false;
}

bool rewriter::retry_loop(size_t i) const {
  if (!is(i, "while") || !is(i + 1, "(")) return false;
  const size_t c = closing(i + 1);
  if (!is(c + 1, "{")) return false;
  const size_t e = closing(c + 1);
  // One exchange and nothing else that could touch memory the loop's exit may depend on; then the
  // values (short: a retry has a few statements).
  size_t exchanges = 0, exchange = 0;
  for (size_t k = c + 2; k < e; ++k)
    if (t_[k].text == "atomic_compare_exchange_weak_explicit" || t_[k].text == "atomic_compare_exchange_strong_explicit")
      ++exchanges, exchange = k;
  if (exchanges != 1 || e - c > 400) return false;
  std::string expected;
  // Once the exchange succeeds, the condition is false whatever the values before the pass.
  std::map<std::string_view, std::string> after_success;
  if (!retry_pass(c + 2, e, after_success, true, expected)) return false;
  if (retry_value(i + 2, c, after_success) != "false") return false;
  // The same word on every pass: its address names nothing the loop sets.
  size_t address_end = exchange + 2;
  while (address_end < e && !is(address_end, ",")) {
    if ((is(address_end, "(") || is(address_end, "[") || is(address_end, "{")) && match_[address_end] > 0)
      address_end = static_cast<size_t>(match_[address_end]);
    ++address_end;
  }
  for (size_t j = exchange + 2; j < address_end; ++j)
    if (t_[j].kind == tk::ident && after_success.count(t_[j].text)) return false;
  // Once it fails, the next pass expects the value it found.
  std::map<std::string_view, std::string> after_failure;
  if (!retry_pass(c + 2, e, after_failure, false, expected)) return false;
  if (!retry_pass(c + 2, e, after_failure, false, expected)) return false;
  return expected == "#found";
}

bool rewriter::retry_pass(size_t first, size_t last, std::map<std::string_view, std::string>& env, bool success,
                          std::string& expected) const {
  int exchanges = 0;
  for (size_t k = first; k < last;) {
    if (is(k, ";")) {
      ++k;
      continue;
    }
    if (is(k, "const")) ++k;
    if (t_[k].kind == tk::ident && (scalar_type_names().count(t_[k].text) || is_vector_type_name(t_[k].text))) ++k;
    // `name = <value>;`, or the exchange alone (its flag unused)
    const bool alone = t_[k].text.rfind("atomic_compare_exchange_", 0) == 0 && is(k + 1, "(");
    if (t_[k].kind != tk::ident || (!alone && !is(k + 1, "="))) return false;
    const std::string_view name = alone ? std::string_view() : t_[k].text;
    size_t semi = alone ? k : k + 2;
    while (semi < last && !is(semi, ";")) {
      if ((is(semi, "(") || is(semi, "[") || is(semi, "{")) && match_[semi] > 0) semi = static_cast<size_t>(match_[semi]);
      ++semi;
    }
    if (semi >= last) return false;
    const size_t v = alone ? k : k + 2;
    const auto x = t_[v].text;
    if ((x == "atomic_compare_exchange_weak_explicit" || x == "atomic_compare_exchange_strong_explicit") &&
        is(v + 1, "(") && closing(v + 1) + 1 == semi) {
      if (++exchanges > 1) return false;
      std::vector<size_t> commas;
      for (size_t j = v + 2; j < semi - 1; ++j) {
        if ((is(j, "(") || is(j, "[") || is(j, "{")) && match_[j] > 0) j = static_cast<size_t>(match_[j]);
        else if (is(j, ",")) commas.push_back(j);
        else if (t_[j].kind == tk::punct && (assignment_operator(t_[j].text) || is(j, "++") || is(j, "--")))
          return false;
      }
      // The expected value: the address of a variable of the thread.
      if (commas.size() < 2 || commas[0] + 3 != commas[1] || !is(commas[0] + 1, "&") ||
          t_[commas[0] + 2].kind != tk::ident)
        return false;
      const std::string_view held = t_[commas[0] + 2].text;
      if (held == name) return false;
      const auto found = env.find(held);
      expected = found == env.end() ? "$" + std::string(held) : found->second;
      if (!alone) env[name] = success ? "true" : "false";
      if (!success) env[held] = "#found";
    } else {
      std::string value = retry_value(v, semi, env);
      if (value.empty() || value.size() > 2000) return false;
      env[name] = std::move(value);
    }
    k = semi + 1;
  }
  return exchanges == 1;
}

// The value of the expression [first, last) as text over env; "" when it may read memory, call
// something other than a value function or change a variable. A condition the exchange's success
// settles, and a comparison of a value with itself, are worked out.
std::string rewriter::retry_value(size_t first, size_t last,
                                  const std::map<std::string_view, std::string>& env) const {
  if (first >= last) return "";
  const auto of = [&](size_t j) -> std::string {
    if (t_[j].kind != tk::ident) return std::string(t_[j].text);
    const auto found = env.find(t_[j].text);
    return found == env.end() ? "$" + std::string(t_[j].text) : found->second;
  };
  const bool word1 = t_[first].kind != tk::punct;
  if (last - first == 1 && word1) return t_[first].kind == tk::literal ? "" : of(first);
  if (last - first == 2 && is(first, "!") && t_[first + 1].kind != tk::punct) {
    const std::string a = of(first + 1);
    return a == "true" ? "false" : a == "false" ? "true" : "!{" + a + "}";
  }
  if (last - first == 3 && word1 && t_[first + 2].kind != tk::punct && (is(first + 1, "!=") || is(first + 1, "=="))) {
    const std::string a = of(first), b = of(first + 2);
    if (a == b) return is(first + 1, "==") ? "true" : "false";
    return "{" + a + "}" + std::string(t_[first + 1].text) + "{" + b + "}";
  }
  if (word1 && is(first + 1, "?")) {
    const std::string a = of(first);
    size_t colon = first + 2;
    for (int open = 0; colon < last; ++colon) {
      if ((is(colon, "(") || is(colon, "[") || is(colon, "{")) && match_[colon] > 0) colon = static_cast<size_t>(match_[colon]);
      else if (is(colon, "?")) ++open;
      else if (is(colon, ":") && open-- == 0) break;
    }
    if (colon < last && a == "true") return retry_value(first + 2, colon, env);
    if (colon < last && a == "false") return retry_value(colon + 1, last, env);
  }
  std::string out;
  for (size_t j = first; j < last; ++j) {
    const token& x = t_[j];
    if (x.kind == tk::literal) return "";
    if (x.kind == tk::punct) {
      if (x.text == "[" || x.text == "->" || x.text == "{" || x.text == "++" || x.text == "--" ||
          assignment_operator(x.text))
        return "";
      out.append(x.text).push_back(' ');
      continue;
    }
    const auto w = x.text;
    const bool type = scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w);
    if (x.kind == tk::ident && is(j + 1, "(") && !type && !value_function(w) && w != "fmin" && w != "fmax")
      return "";
    // A template's call: only the library's reinterpreting casts.
    if (x.kind == tk::ident && is(j + 1, "<") && is(j + 3, ">") && w != "reinterpret" && w != "as_type") return "";
    if (x.kind == tk::ident && !type && w != "true" && w != "false" && w != "reinterpret" && w != "as_type" &&
        !is(j + 1, "(") && !(j > first && is(j - 1, ".")))
      out.append("{").append(of(j)).append("} ");
    else
      out.append(w).push_back(' ');
  }
  return out;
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
    if (w == "true" || w == "false" || bit_cast_call(j)) continue;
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

bool rewriter::interleaving_passes(size_t first, size_t last, const std::set<std::string_view>& values) const {
  if (loop_tokens_.size() != t_.size()) {  // made once: every loop taken out and every plan asks
    loop_tokens_.reserve(t_.size());
    for (const auto& x : t_) loop_tokens_.push_back({x.text, x.kind == tk::ident});
  }
  return passes_interleave(loop_tokens_, match_, first, last, [&](std::string_view w) {
    return values.count(w) || scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) ||
           not_a_type_word(w) || cv_word(w) || address_space_word(w) || w == "true" || w == "false" ||
           declared_functions().count(w);
  });
}

bool rewriter::masked_passes(const lanes_state& s, size_t n, size_t cond_first,
                             const std::set<std::string_view>& values) const {
  const lanes_item& it = s.items[n];
  // Plain statements only, up to the loop's end: nothing of the group runs in its passes.
  for (size_t m = n + 1; m < s.items.size(); ++m) {
    if (s.items[m].kind == 'E' && s.items[m].first == it.first) break;
    if (s.items[m].kind != 's') return false;
  }
  // No value of the group is set in the body: a thread's passes set it as often as it takes them.
  for (size_t k = it.body_open + 1; k < it.body_close; ++k)
    if (t_[k].kind == tk::ident && s.uniform.count(t_[k].text) && !is(k - 1, ".") && !is(k - 1, "->") &&
        ((k < s.variable_at.size() && s.variable_at[k]) || written_at(k) || set_by_reference(k, s.open)))
      return false;
  return interleaving_passes(cond_first, it.body_close, values);
}

bool rewriter::lanes_group_values(lanes_state& s) {
  s.params = parameters(s.popen, s.pclose);
  for (const auto& p : s.params) {
    const auto [a, last] = attribute_of(p);
    if (last <= p.first || t_[last - 1].kind != tk::ident) continue;
    const auto id = t_[last - 1].text;
    s.param_names.insert(id);
    bool pointer = false, reference = false, constant = false;
    for (size_t k = p.first; k + 1 < last; ++k) {
      pointer = pointer || is(k, "*");
      reference = reference || is(k, "&");
      constant = constant || ((is(k, "const") || is(k, "constant")) && !pointer);
    }
    // Positions of the group and sizes, values of buffers and what read-only references hold.
    if (a == "threadgroup_position_in_grid" || a == "threads_per_threadgroup" || a == "threadgroups_per_grid" ||
        a == "threads_per_grid" || a == "threads_per_simdgroup" || a == "thread_execution_width" ||
        ((a.empty() || a.compare(0, 7, "buffer(") == 0) && !pointer && (!reference || constant)))
      s.uniform_params.insert(id);
    if ((a.empty() || a.compare(0, 7, "buffer(") == 0) && pointer && constant) s.read_only.insert(id);
    if ((a.empty() || a.compare(0, 7, "buffer(") == 0) && pointer) s.buffer_params.insert(id);
  }
  for (const auto& v : s.variables)
    if (!s.names.insert(t_[v.name].text).second) return false;  // one name, two variables

  // The values of the group: variables set only by statements of the body or of loops holding
  // barriers, from values of the group; the largest such set.
  index_statements(s);
  s.variable_at.assign(s.close + 1, nullptr);
  for (const auto& v : s.variables)
    if (v.name < s.variable_at.size() && !s.variable_at[v.name]) s.variable_at[v.name] = &v;
  s.group_values = s.uniform_params;
  for (const auto& v : s.variables)
    if (v.init && !v.is_const && !s.param_names.count(t_[v.name].text)) s.uniform.insert(t_[v.name].text);
  s.group_values.insert(s.uniform.begin(), s.uniform.end());
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = s.open + 1; k < s.close; ++k) {
      if (t_[k].kind != tk::ident || !s.uniform.count(t_[k].text) || (k > 0 && (is(k - 1, ".") || is(k - 1, "->"))))
        continue;
      const bool declaration = s.variable_at[k] != nullptr;
      const bool by_reference = !declaration && set_by_reference(k, s.open);
      if (!declaration && !written_at(k) && !by_reference) continue;
      size_t first = 0, last = 0;
      bool loads = false;
      if (by_reference || !write_value(s, k, first, last) || !group_value(first, last, s.group_values, s.read_only, loads)) {
        s.group_values.erase(t_[k].text);
        s.uniform.erase(t_[k].text);
        changed = true;
      }
    }
  }

  // A loop holding barriers runs for the group and must end only by its condition. A condition
  // that is provably the group's runs once for the group; any other runs in every thread, which
  // must agree (checked).
  // With returns, no value is set for the group by one thread: that thread may have left.
  if (!s.returns.empty()) {
    s.uniform.clear();
    s.group_values = s.uniform_params;
  }
  // Names of values (one each thread or the group's), for the loops taken out of thread loops;
  // made when the first such loop asks.
  std::set<std::string_view> thread_values;
  bool thread_values_made = false;
  auto values_of_threads = [&]() -> const std::set<std::string_view>& {
    if (thread_values_made) return thread_values;
    thread_values_made = true;
    std::set<std::string_view>& values = thread_values;
    for (const auto& v : s.variables) values.insert(t_[v.name].text);
    for (const auto& a : s.arrays) values.insert(t_[a.second.name].text);
    for (const auto& p : s.params) {
      const auto [a, last] = attribute_of(p);
      if (last <= p.first || t_[last - 1].kind != tk::ident) continue;
      if (plain_value_words(p.first, last - 1)) values.insert(t_[last - 1].text);
    }
    return values;
  };
  bool refused = false;
  for (size_t n = 0; n < s.items.size(); ++n) {
    lanes_item& it = s.items[n];
    if (it.kind != 'L') continue;
    const auto [cond_first, cond_last] = condition_of(it);
    bool loads = false;
    it.checked = !group_value(cond_first, cond_last, s.group_values, s.read_only, loads) || loads;
    // A loop taken out of the thread loop needs passes that may interleave; otherwise it is
    // planned again inside the thread loop. With a condition of each thread (see
    // masked_passes), the condition's reads interleave with the passes too.
    if (it.interchanged && (loop_exits(it.body_open + 1, it.body_close, false) ||
                            !interleaving_passes(it.body_open + 1, it.body_close, values_of_threads()) ||
                            (it.checked && !masked_passes(s, n, cond_first, values_of_threads())))) {
      refused = interchange_refused_.insert(it.first).second || refused;
      continue;
    }
    if (loop_exits(it.body_open + 1, it.body_close, false)) return false;
  }
  if (refused) return false;

  // Only the values such a condition reads, directly or through the values they are set from,
  // are kept for the group; the others stay the threads' own. Keeping every value the group
  // shares would declare each constant of a long kernel at the group's level and set it in one
  // thread, which clang compiles far more slowly and no loop needs.
  // A pass of such a loop also reads the group's values it needs once (see group_pass_reads)
  // instead of every thread loading or dividing them again.
  {
    std::set<std::string_view> needed;
    std::set<size_t> declared_names;  // the name tokens of the variables' declarations
    for (const auto& v : s.variables) declared_names.insert(v.name);
    std::vector<std::pair<size_t, size_t>> reads;
    for (const auto& it : s.items)
      if (it.kind == 'L' && !it.checked) {
        reads.push_back(condition_of(it));
        group_pass_reads(it.body_open, it.body_close, s.uniform, declared_names,
                         [&](size_t k, size_t& first, size_t& last) { return write_value(s, k, first, last); }, reads);
      } else if (it.kind == 'm') {
        // A loop of rounds steps its variable by a value of the group (`u = v + step;`): the rounds
        // run the group's lanes together only with the step known to the group.
        const size_t body = closing(it.first + 1) + 1;
        if (!is(body, "{")) continue;
        const size_t body_end = closing(body);
        for (size_t st = body + 1; st < body_end; st = statement_end(st, body_end)) {
          const size_t e = statement_end(st, body_end);
          if (e <= st) break;
          const size_t n = is(st, "const") ? st + 1 : st;
          const size_t v = (is(n, "uint") || is(n, "int")) ? n + 1 : n;
          if (t_[v].kind == tk::ident && is(v + 1, "=") && t_[v + 2].kind == tk::ident && is(v + 3, "+") && v + 4 < e - 1 &&
              is(e - 1, ";"))
            reads.emplace_back(v + 4, e - 1);
        }
      }
    while (!reads.empty()) {
      const auto [from, to] = reads.back();
      reads.pop_back();
      for (size_t k = from; k < to; ++k) {
        if (t_[k].kind != tk::ident || !s.uniform.count(t_[k].text) || (k > 0 && (is(k - 1, ".") || is(k - 1, "->"))))
          continue;
        const std::string_view x = t_[k].text;
        if (!needed.insert(x).second) continue;
        each_occurrence(s.open + 1, s.close, x, [&](size_t j) {
          if (j > 0 && (is(j - 1, ".") || is(j - 1, "->"))) return false;
          size_t first = 0, last = 0;
          if ((declared_names.count(j) || written_at(j)) && write_value(s, j, first, last)) reads.emplace_back(first, last);
          return false;
        });
      }
    }
    for (auto u = s.uniform.begin(); u != s.uniform.end();) u = needed.count(*u) ? std::next(u) : s.uniform.erase(u);
  }
  return true;
}

void rewriter::index_statements(lanes_state& s) const {
  s.statement_at.assign(s.close + 1, s.items.size());
  for (size_t n = 0; n < s.items.size(); ++n)
    if (s.items[n].kind == 's') s.statement_at[s.items[n].first] = n;
}

bool rewriter::write_value(const lanes_state& s, size_t k, size_t& first, size_t& last) const {
  if (k < s.variable_at.size() && s.variable_at[k]) {
    first = k + 2, last = s.variable_at[k]->end - 1;
    return true;
  }
  const bool assigns = t_[k + 1].kind == tk::punct && assignment_operator(t_[k + 1].text) &&
                       !is(k + 1, "++") && !is(k + 1, "--");
  if (s.statement_at[k] == s.items.size() || !assigns) return false;
  const lanes_item& st = s.items[s.statement_at[k]];
  if (!is(st.last - 1, ";")) return false;
  first = k + 2, last = st.last - 1;
  return true;
}

std::pair<size_t, size_t> rewriter::condition_of(const lanes_item& it) const {
  const size_t c = closing(it.first + 1);
  return is(it.first, "for") ? std::make_pair(it.first + 3, c - 1) : std::make_pair(it.first + 2, c);
}

std::string_view rewriter::group_target(const lanes_state& s, const lanes_item& st) const {
  if (st.kind != 's') return {};
  const auto declared = s.declared_by.find(st.first);
  if (declared != s.declared_by.end()) {
    const auto id = t_[declared->second->name].text;
    return s.uniform.count(id) ? id : std::string_view();
  }
  return t_[st.first].kind == tk::ident && s.uniform.count(t_[st.first].text) && written_at(st.first)
             ? t_[st.first].text
             : std::string_view();
}

void rewriter::lanes_split_points(lanes_state& s) {
  // Statements right after a barrier that only compute values of their thread from values of
  // their thread run before it: the barrier orders memory, which they do not touch, and the
  // values they compute then need no storage across it.
  bool rotated = false;
  for (size_t n = 0; n < s.items.size(); ++n) {
    if (s.items[n].kind != 'b' || !plain_barrier(s.items[n])) continue;
    size_t m = n + 1;
    while (m < s.items.size() && s.items[m].kind == 's' && s.items[m].depth == s.items[n].depth &&
           own_statement(s.items[m], s.own_names)) {
      bool block = false;  // a block begins or ends in between
      for (size_t j = s.items[m - 1].last; j < s.items[m].first && !block; ++j) block = is(j, "{") || is(j, "}");
      if (block) break;
      ++m;
    }
    if (m == n + 1) continue;
    s.items[n].moved_to = s.items[m - 1].last;
    std::rotate(s.items.begin() + static_cast<long>(n), s.items.begin() + static_cast<long>(n) + 1,
                s.items.begin() + static_cast<long>(m));
    n = m - 1;
    rotated = true;
  }
  // The statements moved: each write's value is looked up at its new place.
  if (rotated) index_statements(s);

  // Where each statement setting a value of the group runs: in the first thread of its loop over
  // the threads if nothing before it there reads the value, else in the last one if nothing after
  // it does, else between two thread loops. A load runs where it stands among statements that
  // may store.
  for (const auto& v : s.variables) s.declared_by.emplace(v.type_first, &v);
  for (size_t n = 0; n < s.items.size();) {
    size_t run_end = n;
    while (run_end < s.items.size() && s.items[run_end].kind == 's') ++run_end;
    size_t start = n;
    bool sunk = false;
    for (size_t p = n; p < run_end; ++p) {
      const std::string_view x = group_target(s, s.items[p]);
      if (x.empty()) continue;
      bool loads = false;
      size_t first = 0, last = 0;
      const size_t name = is(s.items[p].first, "const") || !written_at(s.items[p].first) ? s.items[p].first + 1 : s.items[p].first;
      if (write_value(s, name, first, last)) group_value(first, last, s.group_values, s.read_only, loads);
      auto clear = [&](size_t from, size_t to) {
        for (size_t q = from; q < to; ++q) {
          if (!group_target(s, s.items[q]).empty()) continue;
          if (mentions(s.items[q].first, s.items[q].last, x) || (loads && !plain_statement(s.items[q]))) return false;
        }
        return true;
      };
      if (!sunk && clear(start, p)) {
        s.items[p].place = 'h';
      } else if (clear(p + 1, run_end)) {
        s.items[p].place = 'k';
        sunk = true;
      } else {
        s.items[p].place = 'x';
        start = p + 1;
        sunk = false;
      }
    }
    n = run_end == n ? n + 1 : run_end;
  }
}

}  // namespace softmetal::compiler::rewriting
