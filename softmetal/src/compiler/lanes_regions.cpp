// The regions of a kernel run as lanes: the code between two split points that runs as one loop
// over the group's threads, or as a loop of rounds. Two passes of the plan. The threads' values
// (from the statement tree and the group's values): what the variables' occurrences do (address
// taken, set again), the names a thread's statement may read and set on its own, the plain
// parameters, and the variables computed again wherever a later region reads them; false when a
// kernel sets a parameter. The regions (after the split points): their token ranges, the private
// arrays and pointers later regions reach (declared again, or kept in per-thread storage), and
// the thread variables kept between regions or set first in a region or a pass; false when a
// kernel needs more than that keeps. Gives the plan's state; no edits.
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace softmetal::compiler::rewriting {

bool rewriter::lanes_thread_values(lanes_state& s) {
  // What the occurrences of the variables do, in one pass over the body: take the address, or
  // set the variable again (or hand it to a function, which may set it through a reference; a
  // function of values such as min or select sets nothing).
  {
    std::set<std::string_view> variable_names;
    std::set<size_t> declared_at;
    for (const auto& v : s.variables) variable_names.insert(t_[v.name].text), declared_at.insert(v.name);
    for (size_t k = s.open + 1; k < s.close; ++k) {
      if (t_[k].kind != tk::ident || is(k - 1, ".") || is(k - 1, "->") || !variable_names.count(t_[k].text)) continue;
      if (is(k - 1, "&") && !value_before(k - 1)) s.taken.insert(t_[k].text);
      if (declared_at.count(k)) continue;
      const size_t call = call_opening(k, s.open);
      const bool of_values =
          call != 0 && ((plain_call(call) && value_function(t_[call - 1].text)) || bit_cast_opening(call));
      if (written_at(k) || (call != 0 && !of_values)) s.changed.insert(t_[k].text);
    }
  }

  // Names a statement of a thread may read and set without touching anything another thread
  // sees: its variables (not the group's, their address never taken) and the parameters that
  // are plain values, never set.
  {
    for (const auto& v : s.variables) {
      const auto id = t_[v.name].text;
      if (!s.uniform.count(id) && !s.taken.count(id)) s.own_names.insert(id);
    }
    for (const auto& p : s.params) {
      const auto [a, last] = attribute_of(p);
      if (last <= p.first + 1 || t_[last - 1].kind != tk::ident) continue;
      // A group runs the kernel once: a parameter is the whole group's, and the loops over the
      // threads give each its positions afresh. A kernel that sets one (not what a reference
      // parameter refers to) keeps its fibers.
      bool reference = false;
      for (size_t k = p.first; k + 1 < last; ++k) reference = reference || is(k, "&");
      for (size_t k = s.open + 1; k < s.close && !reference; ++k) {
        if (t_[k].kind != tk::ident || t_[k].text != t_[last - 1].text || is(k - 1, ".") || is(k - 1, "->")) continue;
        size_t after = k + 1;
        if (is(after, ".") && after + 1 < s.close && t_[after + 1].kind == tk::ident) after += 2;
        if (is(k - 1, "++") || is(k - 1, "--") || (is(k - 1, "&") && !value_before(k - 1) && !is(k + 1, "[")) ||
            (t_[after].kind == tk::punct && assignment_operator(t_[after].text)))
          return false;
      }
      if (plain_value_words(p.first, last - 1)) s.value_params.insert(t_[last - 1].text);
    }
    s.own_names.insert(s.value_params.begin(), s.value_params.end());
  }

  // Variables of the threads computed again wherever a later region reads them, instead of
  // being kept in per-thread storage: set once, by their declaration, from numbers, parameters
  // that are plain values, values of the group set only by their declaration and other such
  // variables, in a few operations. Positions in the group and what follows from them (a tile's
  // row and column from the group's tile) become cheap arithmetic of the loop over the threads,
  // which clang also sees the range of (a check of a tile's bounds it can then prove). A value
  // of the group read there is the one the thread read: it is declared before the variable, in
  // a block around it, and nothing sets it again. A value is computed only from variables
  // declared before it, so one pass in the order of declaration decides. Those computed from the
  // group's values alone are alike in every thread of the group (s.recomputed_alike).
  {
    constexpr size_t most_tokens = 96;  // of a value with what it is computed from
    std::set<std::string_view> names = s.value_params;
    std::set<std::string_view> alike;  // the names among them every thread of the group has alike
    for (const auto& p : s.value_params)
      if (s.uniform_params.count(p)) alike.insert(p);
    std::set<size_t> declared_at;
    for (const auto& v : s.variables) declared_at.insert(v.name);
    for (const auto& u : s.uniform)
      if (!s.taken.count(u) && !each_occurrence(s.open + 1, s.close, u, [&](size_t k) {
            return !declared_at.count(k) && !is(k - 1, ".") && !is(k - 1, "->") &&
                   (written_at(k) || set_by_reference(k, s.open));
          }))
        names.insert(u), alike.insert(u);
    std::map<std::string_view, const lanes_variable*> by_name;
    // A loop of rounds whose lanes run together reads the values it needs from storage.
    std::set<std::string_view> in_rounds;
    for (const auto& it : s.items)
      if (it.kind == 'm')
        for (size_t k = it.first; k < it.last; ++k)
          if (t_[k].kind == tk::ident) in_rounds.insert(t_[k].text);
    for (const auto& v : s.variables) {
      const auto id = t_[v.name].text;
      if (!v.init || !s.own_names.count(id) || s.changed.count(id) || s.param_names.count(id) || in_rounds.count(id) ||
          placeholder_in_source_ || !pure_value(v.name + 2, v.end - 1, names))
        continue;
      // The tokens of its value and of the values it is computed from, each counted once.
      size_t tokens = 0;
      std::set<std::string_view> seen = {id};
      std::vector<const lanes_variable*> todo = {&v};
      while (!todo.empty() && tokens <= most_tokens) {
        const lanes_variable* u = todo.back();
        todo.pop_back();
        tokens += u->end - 1 - (u->name + 2);
        for (size_t k = u->name + 2; k + 1 < u->end; ++k) {
          const auto w = by_name.find(t_[k].text);
          if (t_[k].kind == tk::ident && w != by_name.end() && seen.insert(w->first).second) todo.push_back(w->second);
        }
      }
      if (tokens > most_tokens) continue;
      s.recomputed.insert(id);
      bool of_group = true;
      for (size_t k = v.name + 2; k + 1 < v.end && of_group; ++k)
        of_group = t_[k].kind != tk::ident || !names.count(t_[k].text) || alike.count(t_[k].text);
      if (of_group) s.recomputed_alike.insert(id), alike.insert(id);
      names.insert(id);
      by_name[id] = &v;
    }
  }
  return true;
}

bool rewriter::lanes_regions(lanes_state& s) {
  using region = lanes_state::region;
  using thread_variable = lanes_state::thread_variable;
  // The regions: the token ranges that run as one loop over the threads ('t') or as rounds ('m').
  auto& regions = s.regions;
  size_t at = s.open + 1;
  for (const auto& it : s.items) {
    if (it.kind == 'b') {
      regions.push_back({at, it.moved_to ? it.moved_to : it.first, 't'});
      at = it.moved_to ? it.moved_to : it.last;
    } else if (it.kind == 'm') {
      regions.push_back({at, it.first, 't'});
      regions.push_back({it.first, it.last, 'm'});
      at = it.last;
    } else if (it.kind == 'w') {  // the statement opens the region that takes the result
      regions.push_back({at, it.first, 't'});
      at = it.first;
    } else if (it.kind == 'L' || it.kind == 'I') {
      regions.push_back({at, it.first, 't'});
      const auto [cond_first, cond_last] = condition_of(it);
      if (it.each_threads()) {
        // Each thread's condition and pass in one loop over the threads (see lanes_edits).
        at = cond_first;
        s.each_thread_regions.insert(cond_first);
        continue;
      }
      if (it.kind == 'I' || it.checked)  // the threads' condition: a loop of its own
        regions.push_back({cond_first, cond_last, 't'});
      at = it.body_open + 1;
    } else if (it.kind == 'K') {
      regions.push_back({at, it.body_close, 't'});
      at = it.else_open + 1;
    } else if (it.kind == 'E' || it.kind == 'J') {
      regions.push_back({at, it.body_close, 't'});
      at = it.last;
    } else if (it.place == 'x') {
      regions.push_back({at, it.first, 't'});
      at = it.last;
    }
  }
  regions.push_back({at, s.close, 't'});
  // The regions follow each other in the text, so the one holding a token is the last that starts
  // at or before it (looked up by halves; one at a time should they not, which is not expected).
  for (size_t r = 0; r < regions.size(); ++r)
    s.regions_in_order = s.regions_in_order && regions[r].first <= regions[r].last &&
                       (r + 1 == regions.size() || regions[r].last <= regions[r + 1].first);
  for (const auto& v : s.variables) s.variable_region.push_back(region_of(s, v.name));
  for (size_t n = 0; n < s.variables.size(); ++n) s.variable_named.emplace(t_[s.variables[n].name].text, n);
  for (const size_t k : s.returns)
    if (region_of(s, k) >= regions.size()) return false;
  // A declaration other than a variable's stays inside its region; a private array that a later
  // region reaches lives in per-thread storage instead, bound by reference in each region.
  std::vector<std::pair<size_t, size_t>> pending;  // other declarations later regions reach
  // Whether the name at token `name` declares nothing else in the kernel (each region binds it
  // by that name) and no loop of rounds, whose lanes run together, reads it.
  auto declared_once = [&](size_t name) {
    const auto id = t_[name].text;
    const bool again = each_occurrence(s.open + 1, s.close, id, [&](size_t k) {
      return k != name && !is(k - 1, ".") && !is(k - 1, "->") &&
             (t_[k - 1].kind == tk::ident || ((is(k - 1, "*") || is(k - 1, "&")) && t_[k - 2].kind == tk::ident) ||
              is(k - 1, ",") || is(k - 1, ">"));
    });
    return !again && !s.names.count(id) && !s.param_names.count(id);
  };
  std::vector<const lanes_item*> round_loops;
  for (const auto& it : s.items)
    if (it.kind == 'm') round_loops.push_back(&it);
  auto bound_by_name = [&](size_t name) {
    if (!declared_once(name)) return false;
    for (const lanes_item* it : round_loops)
      if (mentions(it->first, it->last, t_[name].text)) {
        rounds_refused_ = true;
        return false;
      }
    return true;
  };
  // Whether a region starts inside the declaration's block (first, end): a later region reaches it.
  auto region_inside = [&](size_t first, size_t end) {
    if (s.regions_in_order) {
      const size_t r = region_after(s, first);
      return r < regions.size() && regions[r].first < end;
    }
    return std::any_of(regions.begin(), regions.end(), [&](const region& r) { return r.first > first && r.first < end; });
  };
  for (const auto& o : s.opaque) {
    if (!region_inside(o.first, o.second)) continue;
    const auto a = s.arrays.find(o.first);
    if (a == s.arrays.end()) {
      pending.push_back(o);
      continue;
    }
    if (!bound_by_name(a->second.name)) return false;
    if (!value_type(t_[a->second.first].text)) return false;  // see the kept variables below
    s.kept_arrays.push_back(a->second);
  }
  // A pointer a later region reaches is declared again there, the same way: one of its own name,
  // `[Q] T* p = e;`, never set again, whose value names only group storage, kept private
  // arrays, plain parameters, other such pointers, types and numbers. A store through it
  // (`*p = v`, `p[i] = v`) or a value computed from it (`f(p + 1)`) does not set it.
  // Any other pointer of one name, `[Q] T* p [= e];`, that a later region reads lives in
  // per-thread storage (stored_pointers), bound by reference in each region that uses it, when
  // every value the kernel gives it points into memory that outlives the regions: buffers, group
  // storage, kept private arrays and other such pointers, moved by numbers.
  {
    std::set<std::string_view> from = s.param_names;
    for (const auto& v : s.variables)
      if (v.init && !s.changed.count(t_[v.name].text) && !s.taken.count(t_[v.name].text)) from.insert(t_[v.name].text);
    // What a pointer kept in storage may point into (not a position of the thread: each loop
    // over the threads declares those again), and the numbers it may move by.
    std::set<std::string_view> places = s.buffer_params;
    // Names the kernel declares only as scalars or vectors (in any block) or as variables of
    // value types.
    std::map<std::string_view, bool> numbers;
    for (const auto& v : s.variables)
      if (value_type(v.type)) numbers[t_[v.name].text] = true;
    auto number = [&](std::string_view w) {
      const auto known = numbers.find(w);
      if (known != numbers.end()) return known->second;
      bool declared = false, other = false;
      each_occurrence(s.popen + 1, s.close, w, [&](size_t k) {
        if (is(k - 1, ".") || is(k - 1, "->") || is(k - 1, "::")) return false;
        const bool scalar = scalar_type_names().count(t_[k - 1].text) || is_vector_type_name(t_[k - 1].text);
        declared = declared || scalar;
        other = !scalar && (declared_in(k - 2, k + 1, w) ||
                            ((is(k - 1, "*") || is(k - 1, "&")) && t_[k - 2].kind == tk::ident));
        return other;
      });
      return numbers[w] = declared && !other;
    };
    for (size_t g = s.first_group_declaration; g < group_declarations_.size(); ++g)
      for (size_t k = group_declarations_[g].first; k < s.close && !is(k, ";"); ++k)
        if (t_[k].kind == tk::ident && (is(k + 1, "[") || is(k + 1, ";") || is(k + 1, "="))) {
          from.insert(t_[k].text);
          places.insert(t_[k].text);
        }
    for (const auto& a : s.kept_arrays) from.insert(t_[a.name].text), places.insert(t_[a.name].text);
    // Whether the occurrence of a pointer at token k hands it whole to a call (a function may
    // take it by reference); an argument computed from it (`p + 1`, `p - q`) does not.
    auto handed_whole = [&](size_t k) {
      return call_argument(k, s.open) && (is(k - 1, "(") || is(k - 1, ",")) && (is(k + 1, ")") || is(k + 1, ","));
    };
    // Whether the occurrence of a pointer at token k sets it: an assignment to the name itself
    // (not `*p = v` or `p[i] = v`), an increment, its address taken, or handed whole to a call.
    auto sets_pointer = [&](size_t k) {
      if (is(k - 1, "++") || is(k - 1, "--") || (is(k - 1, "&") && !value_before(k - 1)) || handed_whole(k) ||
          is(k + 1, "++") || is(k + 1, "--"))
        return true;
      return t_[k + 1].kind == tk::punct && assignment_operator(t_[k + 1].text) && !(is(k - 1, "*") && !value_before(k - 1));
    };
    std::vector<kept_pointer> candidates;
    for (const auto& [first, block_end] : pending) {
      const size_t end = statement_end(first, block_end);
      size_t eq = first;
      while (eq < end && !is(eq, "=") && !is(eq, ";")) ++eq;
      const size_t name = eq - 1;
      if (!is(end - 1, ";") || !is(name - 1, "*") || t_[name].kind != tk::ident) return false;
      auto again = [&] {
        if (!is(eq, "=") || !bound_by_name(name)) return false;
        for (size_t k = first; k + 1 < name; ++k)
          if (t_[k].kind != tk::ident) return false;
        for (size_t k = eq + 1; k + 1 < end; ++k) {
          if (t_[k].kind == tk::literal || is(k, "{") || (t_[k].kind == tk::punct && assignment_operator(t_[k].text)))
            return false;
          // Names the value reads, and the type of a cast to a pointer: (Q T*)
          if (t_[k].kind != tk::ident || is(k - 1, ".") || from.count(t_[k].text) || (is(k + 1, "*") && is(k + 2, ")")))
            continue;
          const auto w = t_[k].text;
          if (!(scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || cv_word(w) ||
                address_space_word(w)))
            return false;
        }
        return !each_occurrence(s.open + 1, s.close, t_[name].text, [&](size_t k) {
          return k != name && !is(k - 1, ".") && !is(k - 1, "->") && sets_pointer(k);
        });
      };
      if (again()) {
        s.kept_pointers.push_back({first, name, end});
        from.insert(t_[name].text);
        continue;
      }
      candidates.push_back({first, name, end});
    }
    // Pointers of one region (`[Q] T* p [= e];` in a block between two barriers) may carry a
    // place from one kept pointer to another (q = p + i; r = q;).
    const size_t reaching = candidates.size();
    std::set<size_t> pending_first;
    for (const auto& o : pending) pending_first.insert(o.first);
    for (size_t k = s.open + 2; k < s.close; ++k) {
      if (t_[k].kind != tk::ident || !is(k - 1, "*") || !(is(k + 1, "=") || is(k + 1, ";"))) continue;
      size_t first = k - 1;
      while (t_[first - 1].kind == tk::ident && (address_space_word(t_[first - 1].text) || !not_a_type_word(t_[first - 1].text)))
        --first;
      if (first == k - 1 || !(is(first - 1, ";") || is(first - 1, "{") || is(first - 1, "}"))) continue;
      if (pending_first.count(first)) continue;
      candidates.push_back({first, k, statement_end(first, s.close)});
    }
    for (const auto& c : candidates) places.insert(t_[c.name].text);
    for (const auto& p : s.kept_pointers) places.insert(t_[p.name].text);
    // Whether the value [first, last) given to a pointer kept in storage points into `places`:
    // no call but of a type's constructor, no address but of such memory, no other assignment.
    // The names of `places` it relies on go to `relies`.
    auto into_places = [&](size_t first, size_t last, std::vector<std::string_view>& relies) {
      for (size_t k = first; k < last; ++k) {
        if (t_[k].kind == tk::literal || is(k, "{") || (t_[k].kind == tk::punct && assignment_operator(t_[k].text)))
          return false;
        if (is(k, "&") && !value_before(k)) {
          if (!(t_[k + 1].kind == tk::ident && places.count(t_[k + 1].text))) return false;
          relies.push_back(t_[k + 1].text);
        }
        if (t_[k].kind == tk::ident && !is(k - 1, ".") && !is(k - 1, "->") && places.count(t_[k].text))
          relies.push_back(t_[k].text);
        if (t_[k].kind != tk::ident || is(k - 1, ".") || is(k - 1, "->") || places.count(t_[k].text) ||
            (is(k + 1, "*") && is(k + 2, ")")))
          continue;
        const auto w = t_[k].text;
        if (!is(k + 1, "(") && number(w)) continue;
        if (!(scalar_type_names().count(w) || is_vector_type_name(w) || is_builtin_word(w) || cv_word(w) ||
              address_space_word(w) || (is(k + 1, "(") && value_type(w))))
          return false;
      }
      return true;
    };
    // Whether every value the kernel gives the pointer c points into `places`, and nothing else
    // may set it (its address taken, a reference to it, handed whole to a call). The names of
    // `places` the values rely on go to `relies`.
    auto stays_in_places = [&](const kept_pointer& c, std::vector<std::string_view>& relies) {
      if (!declared_once(c.name)) return false;
      for (size_t k = c.first; k + 1 < c.name; ++k)
        if (t_[k].kind != tk::ident) return false;
      if (is(c.name + 1, "=") && !into_places(c.name + 2, c.end - 1, relies)) return false;
      return !each_occurrence(s.open + 1, s.close, t_[c.name].text, [&](size_t k) {
        if (k == c.name || is(k - 1, ".") || is(k - 1, "->")) return false;
        if ((is(k - 1, "&") && !value_before(k - 1)) || handed_whole(k)) return true;
        if (!call_argument(k, s.open) && bound_at(k, s.open)) return true;  // a reference to it
        if (!(t_[k + 1].kind == tk::punct && assignment_operator(t_[k + 1].text)) || is(k + 1, "++") ||
            is(k + 1, "--") || (is(k - 1, "*") && !value_before(k - 1)))
          return false;
        // The value runs to the end of its expression: `;`, `,` or the bracket around it.
        size_t e = k + 2;
        while (e < s.close && !is(e, ";") && !is(e, ",") && !is(e, ")") && !is(e, "]") && !is(e, "}")) {
          if ((is(e, "(") || is(e, "[") || is(e, "{")) && match_[e] > 0) e = static_cast<size_t>(match_[e]);
          ++e;
        }
        return !into_places(k + 2, e, relies);
      });
    };
    // The pointers that may point elsewhere leave `places` until none is left (values name each
    // other: p = q; q = p + 1;). A name that leaves can only make those that relied on it leave
    // too, so only they are asked again.
    std::vector<bool> in_places(candidates.size(), true);
    std::unordered_map<std::string_view, std::vector<size_t>> relying;  // name -> candidates
    std::vector<std::string_view> left, relies;
    for (size_t n = 0; n < candidates.size(); ++n) {
      relies.clear();
      if (stays_in_places(candidates[n], relies)) {
        for (const auto w : relies) relying[w].push_back(n);
      } else {
        in_places[n] = false;
        places.erase(t_[candidates[n].name].text);
        left.push_back(t_[candidates[n].name].text);
      }
    }
    while (!left.empty()) {
      const auto found = relying.find(left.back());
      left.pop_back();
      if (found == relying.end()) continue;
      for (const size_t n : found->second) {
        relies.clear();
        if (!in_places[n] || stays_in_places(candidates[n], relies)) continue;
        in_places[n] = false;
        places.erase(t_[candidates[n].name].text);
        left.push_back(t_[candidates[n].name].text);
      }
    }
    for (size_t n = 0; n < reaching; ++n) {
      const kept_pointer& c = candidates[n];
      bool read_later = false;
      for (size_t r = region_of(s, c.name) + 1; r < regions.size() && !read_later; ++r)
        read_later = mentions(regions[r].first, regions[r].last, t_[c.name].text);
      if (!read_later) continue;  // one that no later region reads needs nothing
      if (!in_places[n] || !bound_by_name(c.name)) return false;
      s.stored_pointers.push_back(c);
    }
  }

  s.pointer_named.resize(regions.size());
  if (!s.kept_pointers.empty()) {
    std::unordered_map<std::string_view, std::vector<size_t>> pointer_of_name;
    for (size_t n = 0; n < s.kept_pointers.size(); ++n) {
      const kept_pointer& p = s.kept_pointers[n];
      s.pointer_region.push_back(region_of(s, p.name));
      pointer_of_name[t_[p.name].text].push_back(n);
      if (s.regions_in_order) {
        each_occurrence(s.open + 1, s.close, t_[p.name].text, [&](size_t k) {
          const size_t r = region_of(s, k);
          if (r < regions.size() && !(is(k - 1, ".") || is(k - 1, "->")) &&
              (s.pointer_named[r].empty() || s.pointer_named[r].back() != n))
            s.pointer_named[r].push_back(n);
          return false;
        });
      } else {
        for (size_t r = 0; r < regions.size(); ++r)
          if (mentions(regions[r].first, regions[r].last, t_[p.name].text)) s.pointer_named[r].push_back(n);
      }
    }
    for (const kept_pointer& p : s.kept_pointers) {
      s.pointer_reads.emplace_back();
      const size_t n = s.pointer_reads.size() - 1;
      for (size_t k = p.name + 2; k < p.end; ++k) {
        if (t_[k].kind != tk::ident || is(k - 1, ".") || is(k - 1, "->")) continue;
        const auto found = pointer_of_name.find(t_[k].text);
        if (found == pointer_of_name.end()) continue;
        for (const size_t m : found->second)
          if (m < n) s.pointer_reads[n].push_back(m);
      }
    }
  }
  // The regions whose pointers declared again read each name, in order.
  std::unordered_map<std::string_view, std::vector<size_t>> read_by_pointers;
  for (size_t r = 0; r < regions.size() && !s.kept_pointers.empty(); ++r)
    for (const kept_pointer* p : pointers_of(s, r))
      for (size_t k = p->name + 2; k < p->end; ++k)
        if (t_[k].kind == tk::ident && !is(k - 1, ".") && !is(k - 1, "->")) {
          std::vector<size_t>& at = read_by_pointers[t_[k].text];
          if (at.empty() || at.back() != r) at.push_back(r);
        }

  // Variables of the threads. One whose value a later region reads lives in per-thread storage:
  // copied in at the top of each region that uses it and out at the end of each that sets it (by
  // reference if its address is taken). A region that sets it before any use has its own copy.
  for (const auto& v : s.variables) {
    const auto id = t_[v.name].text;
    if (s.uniform.count(id) || s.recomputed.count(id)) continue;
    thread_variable tv{&v, region_of(s, v.name), false, false, {}, {}};
    const std::vector<size_t>& at = occurrences(id);
    // The first use of the variable in region r, at token j.
    auto used = [&](size_t r, size_t j) {
      size_t first = 0, last = 0;
      if (regions[r].kind == 't' && s.statement_at[j] < s.items.size() && is(j + 1, "=") &&
          write_value(s, j, first, last) && !mentions(first, last, id)) {
        tv.own.push_back(r);
      } else if (regions[r].kind == 'm' && !s.taken.count(id) && set_first_in_each_pass(regions[r].first, j, id, v.type)) {
        tv.passes.push_back(r);
      } else {
        tv.kept = true;
      }
    };
    if (s.regions_in_order) {
      // Only the later regions that name it or whose pointers read it count, found from where
      // the name stands.
      std::vector<size_t> seen;
      if (tv.region + 1 < regions.size())
        each_occurrence(regions[tv.region + 1].first, s.close, at, [&](size_t k) {
          if (k > 0 && is(k - 1, ".")) return false;
          const size_t r = region_of(s, k);
          if (r >= regions.size() || (!seen.empty() && seen.back() == r)) return false;
          seen.push_back(r);
          used(r, k);
          return false;
        });
      if (const auto read = read_by_pointers.find(id); read != read_by_pointers.end())
        for (const size_t r : read->second)
          if (r > tv.region && !std::binary_search(seen.begin(), seen.end(), r)) tv.kept = true;
    } else {
      for (size_t r = tv.region + 1; r < regions.size(); ++r) {
        size_t j = regions[r].last;
        each_occurrence(regions[r].first, regions[r].last, at, [&](size_t k) {
          if (k > 0 && is(k - 1, ".")) return false;
          j = k;
          return true;
        });
        if (j >= regions[r].last) {
          tv.kept = tv.kept || pointers_read(s, r, id);
          continue;
        }
        used(r, j);
      }
    }
    if (!tv.kept) {
      if (!tv.own.empty() && v.is_const) return false;
      s.threads.push_back(tv);
      continue;
    }
    // A constant may be used where only a constant expression goes.
    if (s.param_names.count(id) || v.is_const) return false;
    // A class value may point at what the thread held in the region before, gone in this one.
    if (!value_type(v.type)) return false;
    each_occurrence(s.open + 1, s.close, id, [&](size_t k) {
      if (k > 0 && is(k - 1, "&") && !value_before(k - 1)) tv.by_reference = true;
      return false;
    });
    tv.own.clear();
    tv.passes.clear();
    s.threads.push_back(tv);
  }
  return true;
}

size_t rewriter::region_after(const lanes_state& s, size_t token) const {
  return static_cast<size_t>(std::upper_bound(s.regions.begin(), s.regions.end(), token,
                                              [](size_t k, const lanes_state::region& x) { return k < x.first; }) -
                             s.regions.begin());
}

size_t rewriter::region_of(const lanes_state& s, size_t token) const {
  if (s.regions_in_order) {
    const size_t r = region_after(s, token);
    return r > 0 && token < s.regions[r - 1].last ? r - 1 : s.regions.size();
  }
  for (size_t r = 0; r < s.regions.size(); ++r)
    if (token >= s.regions[r].first && token < s.regions[r].last) return r;
  return s.regions.size();
}

std::vector<const rewriter::kept_pointer*> rewriter::pointers_of(lanes_state& s, size_t r) const {
  if (s.kept_pointers.empty()) return std::vector<const kept_pointer*>();
  if (const auto known = s.pointers_in.find(r); known != s.pointers_in.end()) return known->second;
  std::vector<const kept_pointer*>& wanted = s.pointers_in[r];
  std::vector<bool> want(s.kept_pointers.size(), false);
  for (const size_t n : s.pointer_named[r]) want[n] = s.pointer_region[n] < r;
  for (size_t n = s.kept_pointers.size(); n-- > 0;) {
    if (s.pointer_region[n] >= r || !want[n]) continue;
    for (const size_t m : s.pointer_reads[n]) want[m] = true;
  }
  for (size_t n = 0; n < s.kept_pointers.size(); ++n)
    if (want[n]) wanted.push_back(&s.kept_pointers[n]);
  return wanted;
}

bool rewriter::pointers_read(lanes_state& s, size_t r, std::string_view id) const {
  for (const kept_pointer* p : pointers_of(s, r))
    if (mentions(p->name + 2, p->end, id)) return true;
  return false;
}

}  // namespace softmetal::compiler::rewriting
