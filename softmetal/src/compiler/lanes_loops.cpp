// The thread loops of a kernel run as lanes: tiles of the group's threads (a thread's place given
// by `ID % C` and `ID / C`) and the breaks of a loop that end one thread's pass. Takes the tokens
// of a kernel body; gives the tile's statements, or edits for the breaks.
// Three passes of the plan, which can no longer give up. The loop values (after the regions): the
// threads' positions, and what the moves and probes start from. The moves (after the probes):
// statements of the group that run before or after a thread loop, loads of the group hoisted out
// of a loop taken out of the thread loop, which thread loops clang may run in parallel, and the
// names each thread loop binds. The edits: the prologue (the group's storage and values and the
// threads' storage), the declarations of kept values, and the code that opens and closes the
// thread loops at each item.
#include "compiler/lanes_state.hpp"
#include "compiler/rewriter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

void rewriter::lanes_loop_values(lanes_state& s) {
  // The built-in positions that differ between the threads of a group.
  for (const auto& p : s.params) {
    const auto [a, last] = attribute_of(p);
    if (last <= p.first + 1) continue;
    const std::string type = text_between(p.first, last - 1), id(t_[last - 1].text);
    std::string value;
    if (a == "thread_position_in_threadgroup") {
      value = "__sm_tp";
      s.position_in_group = true;
    } else if (a == "thread_position_in_grid") {
      value = "__sm_gp";
      s.position_in_grid = true;
    } else if (a == "thread_index_in_threadgroup") {
      value = "__sm_i";
    } else if (a == "thread_index_in_simdgroup") {
      value = "__sm_i % 32u";
    } else if (a == "simdgroup_index_in_threadgroup") {
      value = "__sm_i / 32u";
    } else {
      continue;
    }
    s.positions += type + " " + id + " = ::metal::__sm::builtin<" + type + ">(" + value + "); ";
  }
  if (s.position_in_group) s.positions = "const uint32_t __sm_tp[3] = {__sm_x, __sm_y, __sm_z}; " + s.positions;
  if (s.position_in_grid)
    s.positions = "const uint32_t __sm_gp[3] = {__sm_g[0] * __sm_w + __sm_x, __sm_g[1] * __sm_h + __sm_y, "
                "__sm_g[2] * __sm_d + __sm_z}; " + s.positions;

  // In the regions of loops taken out of the thread loop, the statements of the group that run in
  // the first thread run before the thread loop and those in the last thread after it, so that
  // the thread loop holds the threads' work alone. A statement moves only when no statement of
  // the threads it passes may change what it reads (sets it or hands it to a function), and only
  // as long as the statements of the group before it (after it, for the last thread) moved too.
  // Where it stood it is left in a block that never runs.
  s.before_loop.resize(s.regions.size());
  s.after_loop.resize(s.regions.size());
  // Thread loops whose passes clang may run together: the threads' work of such a region is
  // what the threads of a group do unordered between barriers (no atomics, checked for the
  // loop's body, and no statement of the group left inside), each thread's own in its order.
  s.parallel.assign(s.regions.size(), false);
  for (const auto& v : s.variables) s.declares[v.type_first] = &v;
  // Memory a value of the group may be loaded from: buffers and threadgroup arrays (a thread's
  // private array holds each thread's own).
  s.shared_memory.insert(s.buffer_params.begin(), s.buffer_params.end());
  for (size_t g = s.first_group_declaration; g < group_declarations_.size(); ++g)
    for (size_t k = group_declarations_[g].first; k < s.close && !is(k, ";"); ++k)
      if (t_[k].kind == tk::ident && is(k + 1, "[")) s.shared_memory.insert(t_[k].text);
  // In the region r of a loop taken out of the thread loop, a statement of the threads that
  // loads an element at an index of the group from memory reads the same value in every thread:
  // no statement of the loop's body stores to memory it reads (see passes_interleave), and all
  // threads take the pass. The load then runs once, before the thread loop, and each thread takes
  // its value; with no test of bounds left inside, clang may vectorise the thread loop. A
  // statement qualifies when it stands in the loop's body itself (no block around it), is
  // `T x = e;` or `x = e;`, and e reads only numbers, the group's values that no statement of
  // the threads left in the region sets, parameters of the group, variables declared by such
  // statements before it and never set again, elements of threadgroup arrays and of buffers (when
  // the region stores to no buffer, as two may be the same memory, and through no pointer or
  // reference), and calls of value functions.
  // Declarations that compute an index of the group that way are computed before the thread loop
  // too (and again inside, where clang shares the work).
  // The openings of their blocks that never run, made after the plan's other edits: where a
  // thread loop opens at the statement, the statement's own text comes after the opening.
  for (const auto& a : s.arrays) s.private_arrays.insert(t_[a.second.name].text);
  for (size_t n = 0; n < s.threads.size(); ++n) s.thread_of.emplace(s.threads[n].v, n);
}

// Whether the occurrence of a name at token j may set it or what it points at: an assignment
// to it or to an element (through casts of it too), an increment, its address taken, or the
// name handed to a call.
bool rewriter::may_set(lanes_state& s, size_t j) const {
  if (is(j - 1, ".") || is(j - 1, "->")) return false;
  if (written_at(j) || call_argument(j, s.open)) return true;
  size_t k = j + 1, start = j;
  while (is(k, ")") && match_[k] >= 0 && static_cast<size_t>(match_[k]) < j) {
    start = std::min(start, static_cast<size_t>(match_[k]));
    ++k;
  }
  if (!is(k, "[") || match_[k] <= 0) return false;
  const size_t c = static_cast<size_t>(match_[k]);
  return (c + 1 < t_.size() && t_[c + 1].kind == tk::punct && assignment_operator(t_[c + 1].text)) ||
         (start > 0 && (is(start - 1, "++") || is(start - 1, "--")));
}

void rewriter::hoist_group_loads(lanes_state& s, size_t r, const std::vector<size_t>& in) {
  // What the region's statements set: the names set by those that stay in the thread loop, the
  // last place of a statement of the group moved before it that sets a name, and whether one
  // stores to a buffer (another buffer may be the same memory) or through anything but a
  // buffer, a threadgroup array, a private array or a variable of one value (a pointer or a
  // reference may reach any memory).
  std::set<std::string_view> staying;
  std::map<std::string_view, size_t> moved_last;
  bool buffer_stored = false, elsewhere_stored = false;
  for (size_t o = 0; o < in.size(); ++o) {
    const lanes_item& it = s.items[in[o]];
    const bool was_moved = s.moved.count(in[o]) != 0;
    if (was_moved && it.place == 'k') continue;
    for (size_t j = it.first; j < it.last; ++j) {
      if (t_[j].kind != tk::ident || !may_set(s, j)) continue;
      const auto w = t_[j].text;
      if (s.buffer_params.count(w)) {
        buffer_stored = true;
      } else if (!s.shared_memory.count(w) && !s.private_arrays.count(w)) {
        const auto named = s.variable_named.find(w);
        size_t k = j + 1;  // past the members
        while (is(k, ".") && k + 1 < t_.size() && t_[k + 1].kind == tk::ident) k += 2;
        elsewhere_stored = elsewhere_stored || named == s.variable_named.end() || is(k, "[") ||
                           s.variables[named->second].type.find_first_of("*&") != std::string::npos ||
                           s.variables[named->second].type.find("auto") != std::string::npos;
      }
      if (was_moved)
        moved_last[t_[j].text] = o;
      else
        staying.insert(t_[j].text);
    }
  }
  auto set_in_region = [&](std::string_view x, size_t q) {
    const auto last = moved_last.find(x);
    return staying.count(x) || (last != moved_last.end() && last->second >= q);
  };
  auto set_after_declaration = [&](const lanes_variable& v) {
    return each_occurrence(s.open + 1, s.close, t_[v.name].text, [&](size_t j) { return j != v.name && may_set(s, j); });
  };
  std::set<std::string_view> hoisted;  // variables of the threads declared before the loop
  for (size_t q = 0; q < in.size(); ++q) {
    const lanes_item& st = s.items[in[q]];
    if (st.kind != 's' || st.place != 't' || st.depth != 0 || s.moved.count(in[q]) || !is(st.last - 1, ";")) continue;
    const auto declared = s.declared_by.find(st.first);
    const lanes_variable* v = declared != s.declared_by.end() ? declared->second : nullptr;
    size_t name = st.first;
    if (v != nullptr) {
      if (v->end != st.last || !v->init) continue;
      name = v->name;
    } else {
      const auto named = s.variable_named.find(t_[name].text);
      if (t_[name].kind != tk::ident || named == s.variable_named.end()) continue;
      v = &s.variables[named->second];
    }
    const auto id = t_[name].text;
    if (!is(name + 1, "=") || name + 2 >= st.last - 1 || s.uniform.count(id) || s.recomputed.count(id)) continue;
    const auto tv = s.thread_of.find(v);
    if (tv == s.thread_of.end() || s.threads[tv->second].by_reference ||
        (declared != s.declared_by.end() && s.threads[tv->second].kept))
      continue;
    bool loads = false, same = true;
    for (size_t j = name + 2; j + 1 < st.last && same; ++j) {
      const token& x = t_[j];
      if (x.kind == tk::number) continue;
      if (x.kind == tk::literal) {
        same = false;
      } else if (x.kind == tk::punct) {
        same = !assignment_operator(x.text) && x.text != "->" && x.text != "{" && x.text != "}" && x.text != "::";
        if (same && x.text == "." && j + 1 < st.last && t_[j + 1].kind == tk::ident) {
          ++j;
          same = !is(j + 1, "(");  // a member function
        }
      } else if (scalar_type_names().count(x.text) || is_vector_type_name(x.text) || is_builtin_word(x.text) ||
                 cv_word(x.text) || address_space_word(x.text) || x.text == "true" || x.text == "false") {
      } else if (is(j + 1, "(")) {
        same = value_function(x.text);
      } else if (s.shared_memory.count(x.text)) {
        same = !elsewhere_stored && !(buffer_stored && s.buffer_params.count(x.text));
        loads = true;
      } else if (!hoisted.count(x.text) && !s.uniform_params.count(x.text)) {
        same = s.uniform.count(x.text) && !set_in_region(x.text, q);
      }
    }
    if (!same) continue;
    const std::string value = "__sm_h" + std::to_string(s.hoisted_count++);
    s.before_loop[r] += "const " + v->type + " " + value + " = " + piece(t_[name + 2].begin, t_[st.last - 1].begin) + "; ";
    if (declared != s.declared_by.end() && !set_after_declaration(*v)) {
      s.before_loop[r] += "const " + v->type + "& " + std::string(id) + " = " + value + "; ";
      hoisted.insert(id);
    }
    if (!loads) continue;
    // The block that never runs closes before what the plan puts after the statement (the end
    // of the thread loop may stand right after its ';'), and opens after what it puts before.
    add_edit(t_[st.last - 1].end, 0, " }");
    s.hoisted_edits.push_back({t_[st.first].begin, (declared != s.declared_by.end() ? v->type + " " : std::string()) +
                                                     std::string(id) + " = " + value + "; if (false) { "});
  }
}

// `T x = e;`, `x = e;` or `x OP= e;`: the text that sets x, empty if none.
std::string rewriter::group_setting(lanes_state& s, const lanes_item& st) {
  const auto declared = s.declares.find(st.first);
  const size_t name = declared != s.declares.end() ? declared->second->name : st.first;
  if (t_[name].kind != tk::ident || !s.uniform.count(t_[name].text) || !is(st.last - 1, ";") || name + 2 >= st.last ||
      !assignment_operator(t_[name + 1].text) || is(name + 1, "++") || is(name + 1, "--"))
    return {};
  return std::string(t_[name].text) + " " + std::string(t_[name + 1].text) + " " +
         piece(t_[name + 2].begin, t_[st.last - 1].begin) + "; ";
}

void rewriter::move_past(lanes_state& s, const lanes_item& o) const {
  if (!group_target(s, o).empty()) return;
  for (size_t j = o.first; j < o.last; ++j)
    if (t_[j].kind == tk::ident && !is(j - 1, ".") && !is(j - 1, "->")) s.past[t_[j].text].push_back(j);
}

// Whether statement st may move past them: none sets a name st reads or hands it to a call.
bool rewriter::may_move_past(lanes_state& s, const lanes_item& st) const {
  for (size_t k = st.first; k < st.last; ++k) {
    const auto w = t_[k].text;
    if (t_[k].kind != tk::ident || is(k - 1, ".") || scalar_type_names().count(w) || is_vector_type_name(w) ||
        is_builtin_word(w) || cv_word(w))
      continue;
    const auto found = s.past.find(w);
    if (found != s.past.end())
      for (const size_t j : found->second)
        if (written_at(j) || call_argument(j, s.open)) return false;
  }
  return true;
}

void rewriter::find_ahead(lanes_state& s, size_t r) {
  auto& items = s.items;
  if (s.ahead_found[r]) return;
  s.ahead_found[r] = true;
  auto& in = s.in_region[r];
  if (!s.regions_in_order) {
    for (size_t n = 0; n < items.size(); ++n)
      if (items[n].kind == 's' && items[n].first >= s.regions[r].first && items[n].first < s.regions[r].last) in.push_back(n);
  } else if (!s.in_region_known) {
    // Every region's statements in one pass: the moves ask for nearly every region's.
    s.in_region_known = true;
    for (size_t n = 0; n < items.size(); ++n)
      if (const size_t at = items[n].kind == 's' ? region_of(s, items[n].first) : s.regions.size(); at < s.regions.size())
        s.in_region[at].push_back(n);
  }
  s.past.clear();
  for (size_t q = 0; q < in.size(); move_past(s, items[in[q++]])) {
    const lanes_item& st = items[in[q]];
    if (st.place != 'h') continue;
    std::string text = group_setting(s, st);
    // A thread's statement before it in the region reads the value it sets.
    if (text.empty() || !may_move_past(s, st) || s.past.count(group_target(s, st))) break;
    s.ahead[r].emplace_back(in[q], std::move(text));
  }
}

void rewriter::lanes_moves(lanes_state& s) {
  using thread_variable = lanes_state::thread_variable;
  using region_names = lanes_region_names;
  auto& probes = s.probes;
  auto& regions = s.regions;
  std::vector<const lanes_item*> interchanged;
  for (const auto& x : s.items)
    if (x.kind == 'L' && x.interchanged) interchanged.push_back(&x);
  // A region in a loop taken out of the thread loop, or one that runs in two forms, moves the
  // statements of the group it may before and after its thread loop. Not the region of a loop
  // whose condition is each thread's: its last pass runs no thread's statements, and a load
  // moved before them would run there too.
  //
  // Any other region of the threads moves those right in its body too (not those of a block the
  // thread loop opens again), so that its thread loop sets no value of the group and vectorises:
  // the counter of a loop of the group that holds barriers, stepped by its first thread, would
  // otherwise keep the loop scalar. Not with returns (a thread that returned skips the loop, the
  // first one too) nor in the region of a loop whose condition is each thread's (see above).
  for (size_t r = 0; r < regions.size(); ++r) {
    const bool each_thread = s.each_thread_regions.count(regions[r].first) != 0;
    const bool taken_out = !each_thread && std::any_of(interchanged.begin(), interchanged.end(), [&](const lanes_item* x) {
                             return x->body_open < regions[r].first && regions[r].last <= x->body_close;
                           });
    const bool two_forms = taken_out || !probes[r].empty();
    if (regions[r].kind != 't' || (!two_forms && (each_thread || !s.returns.empty()))) continue;
    find_ahead(s, r);
    const auto& in = s.in_region[r];
    for (const auto& [n, text] : s.ahead[r]) {
      if (!two_forms && s.items[n].depth != 0) break;
      s.before_loop[r] += text;
      s.moved.insert(n);
    }
    s.past.clear();
    for (size_t q = in.size(); q-- > 0; move_past(s, s.items[in[q]])) {
      const lanes_item& st = s.items[in[q]];
      if (st.place != 'k') continue;
      const std::string text = group_setting(s, st);
      if (text.empty() || !may_move_past(s, st) || (!two_forms && st.depth != 0)) break;
      s.after_loop[r] = text + s.after_loop[r];
      s.moved.insert(in[q]);
    }
    if (!two_forms) continue;
    if (taken_out) hoist_group_loads(s, r, in);
    s.parallel[r] = (taken_out || !s.scattered[r]) && std::all_of(in.begin(), in.end(), [&](size_t n) {
      return s.moved.count(n) || (s.items[n].place != 'h' && s.items[n].place != 'k');
    });
  }

  // With returns, a thread that returned (its __sm_act byte set) skips every later loop over the
  // threads, and a return jumps to the end of its own: `{ __sm_act[__sm_i] = 1; goto __sm_rN; }`
  // with the region's code in a block of its own, so that the jump passes no declaration.
  s.skip_returned = s.returns.empty() ? "" : "if (__sm_act[__sm_i]) continue; ";
  // The kept variables, kept arrays and stored pointers (their indices) that region r's thread
  // loop may bind or store back: those of its own and those it names, directly or through the
  // pointers it declares again. Found from where their names stand, as asking each region for
  // each of them grows with the product of barriers and variables.
  s.named.resize(regions.size());
  if (s.regions_in_order) {
    auto note = [&](std::vector<size_t> region_names::*list, size_t r, size_t n) {
      if (r >= regions.size()) return;
      std::vector<size_t>& at = s.named[r].*list;
      if (at.empty() || at.back() != n) at.push_back(n);
    };
    auto note_uses = [&](std::vector<size_t> region_names::*list, std::string_view id, size_t n) {
      each_occurrence(s.open + 1, s.close, id, [&](size_t k) {
        note(list, region_of(s, k), n);
        return false;
      });
    };
    for (size_t n = 0; n < s.threads.size(); ++n) {
      const thread_variable& tv = s.threads[n];
      for (const size_t r : tv.own) note(&region_names::threads, r, n);
      if (!tv.kept) continue;
      note(&region_names::threads, tv.region, n);
      note_uses(&region_names::threads, t_[tv.v->name].text, n);
      s.thread_named.emplace(t_[tv.v->name].text, n);
    }
    for (size_t n = 0; n < s.kept_arrays.size(); ++n) {
      note_uses(&region_names::arrays, t_[s.kept_arrays[n].name].text, n);
      s.array_named.emplace(t_[s.kept_arrays[n].name].text, n);
    }
    for (size_t n = 0; n < s.stored_pointers.size(); ++n) note_uses(&region_names::stored, t_[s.stored_pointers[n].name].text, n);
  }
}

const rewriter::lanes_region_names& rewriter::named_in(lanes_state& s, size_t r) const {
  lanes_region_names& at = s.named[r];
  if (at.made) return at;
  at.made = true;
  if (!s.regions_in_order) {
    at.threads.resize(s.threads.size());
    at.arrays.resize(s.kept_arrays.size());
    at.stored.resize(s.stored_pointers.size());
    for (auto* list : {&at.threads, &at.arrays, &at.stored})
      for (size_t n = 0; n < list->size(); ++n) (*list)[n] = n;
    return at;
  }
  if (s.kept_pointers.empty()) return at;
  for (const kept_pointer* p : pointers_of(s, r))
    for (size_t k = p->name + 2; k < p->end; ++k) {
      if (t_[k].kind != tk::ident) continue;
      if (const auto tv = s.thread_named.find(t_[k].text); tv != s.thread_named.end()) at.threads.push_back(tv->second);
      if (const auto a = s.array_named.find(t_[k].text); a != s.array_named.end()) at.arrays.push_back(a->second);
    }
  for (auto* list : {&at.threads, &at.arrays}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return at;
}

// A loop over a row of the group's threads (a row of a tile, a row of the group) that may be a
// vector loop interleaves no vectors: its vector body would take two vectors' passes at a time,
// more than a row of 16 holds, and every row would run in its scalar remainder.
namespace {
const char* const thread_row_vectors = "_Pragma(\"clang loop vectorize(assume_safety) interleave_count(1)\") ";

// The vector width of a probe's pass over one tile row: the largest power of two up to the row,
// at most 16. Left to itself clang sizes the vectors for a long loop, wider than a row of 16, and
// then runs every row in its scalar remainder.
std::string probe_width(std::size_t tile) {
  std::size_t w = 1;
  while (w * 2 <= tile && w < 16) w *= 2;
  return w < 4 ? std::string()
               : "_Pragma(\"clang loop vectorize_width(" + std::to_string(w) + ") interleave_count(1)\") ";
}
}  // namespace

// The thread loop that opens region r, with the variables it shares with other regions.
std::string rewriter::loop_open_shared(lanes_state& s, size_t r, bool probe) {
  std::string o = probe ? std::string() : s.before_loop[r];
  const std::string& tile = s.tile_text;
  if (s.tile != 0)
    o += " for (uint32_t __sm_q = 0; __sm_q < (__sm_n + " + tile + " - 1u) / " + tile +
         "; ++__sm_q) { const uint32_t __sm_re = __sm_n - __sm_q * " + tile + " < " + tile + " ? __sm_n - __sm_q * " + tile +
         " : " + tile + "; " + (s.parallel[r] && !probe ? thread_row_vectors : "") +
         (probe ? probe_width(s.tile) : std::string()) +
         "for (uint32_t __sm_r = 0; __sm_r < __sm_re; ++__sm_r) { const uint32_t __sm_i = __sm_q * " + tile +
         " + __sm_r; (void)__sm_i; " +
         (s.position_in_group || s.position_in_grid
              ? "const uint32_t __sm_x = __sm_i % __sm_w, __sm_y = __sm_i / __sm_w % __sm_h, __sm_z = __sm_i / __sm_w / __sm_h; "
              : "") +
         s.positions;
  else
    o += " for (uint32_t __sm_z = 0; __sm_z < __sm_d; ++__sm_z) for (uint32_t __sm_y = 0; __sm_y < __sm_h; ++__sm_y) " +
         (s.parallel[r] ? "{ " + std::string(thread_row_vectors) : std::string()) +
         "for (uint32_t __sm_x = 0; __sm_x < __sm_w; ++__sm_x) { const uint32_t __sm_i = (__sm_z * __sm_h + __sm_y) * "
         "__sm_w + __sm_x; (void)__sm_i; " + s.skip_returned + s.positions;
  const lanes_region_names& names_here = named_in(s, r);
  for (const size_t n : names_here.threads) {
    const lanes_state::thread_variable& tv = s.threads[n];
    const std::string id = id_of(*tv.v);
    if (std::find(tv.own.begin(), tv.own.end(), r) != tv.own.end()) {
      o += tv.v->type + " " + id + "; ";
    } else if (tv.kept && tv.region == r && !tv.by_reference) {
      o += tv.v->type + " " + id + "; ";
    } else if (tv.kept && tv.region < r && (mentions(s.regions[r].first, s.regions[r].last, id) || pointers_read(s, r, id))) {
      o += tv.v->type + (tv.by_reference ? "& " : " ") + id + " = " + thread_slot(id) + "; ";
    }
  }
  const std::vector<const kept_pointer*> pointers = pointers_of(s, r);
  for (const size_t n : names_here.arrays)
    if (const auto& a = s.kept_arrays[n]; region_of(s, a.first) < r &&
        (mentions(s.regions[r].first, s.regions[r].last, t_[a.name].text) ||
         std::any_of(pointers.begin(), pointers.end(),
                     [&](const kept_pointer* p) { return mentions(p->name + 2, p->end, t_[a.name].text); })))
      o += "auto& " + std::string(t_[a.name].text) + " = " + thread_slot(t_[a.name].text) + "; ";
  for (const size_t n : names_here.stored)
    if (const auto& sp = s.stored_pointers[n]; region_of(s, sp.name) < r && mentions(s.regions[r].first, s.regions[r].last, t_[sp.name].text))
      o += "auto& " + std::string(t_[sp.name].text) + " = " + thread_slot(t_[sp.name].text) + "; ";
  // Recomputed variables of earlier regions that this one reads, with those they are computed
  // from, in the order of their declarations.
  if (s.recomputed.empty()) return o;
  std::set<std::string_view> wanted;
  for (size_t k = s.regions[r].first; k < s.regions[r].last; ++k)
    if (t_[k].kind == tk::ident && !is(k - 1, ".") && !is(k - 1, "->") && s.recomputed.count(t_[k].text))
      wanted.insert(t_[k].text);
  for (const kept_pointer* p : pointers)
    for (size_t k = p->name + 2; k + 1 < p->end; ++k)
      if (t_[k].kind == tk::ident && s.recomputed.count(t_[k].text)) wanted.insert(t_[k].text);
  // Each wanted variable's value adds the names it reads, from the last declaration back; a
  // name only an earlier declaration's value adds is wanted, not followed further.
  std::priority_queue<size_t> follow;
  for (const auto w : wanted)
    if (const auto v = s.variable_named.find(w); v != s.variable_named.end()) follow.push(v->second);
  while (!follow.empty()) {
    const size_t n = follow.top();
    follow.pop();
    while (!follow.empty() && follow.top() == n) follow.pop();
    const lanes_variable& v = s.variables[n];
    for (size_t k = v.name + 2; k + 1 < v.end; ++k)
      if (t_[k].kind == tk::ident && s.recomputed.count(t_[k].text) && wanted.insert(t_[k].text).second)
        if (const auto m = s.variable_named.find(t_[k].text); m != s.variable_named.end() && m->second < n) follow.push(m->second);
  }
  std::vector<size_t> declared;
  for (const auto w : wanted)
    if (const auto v = s.variable_named.find(w); v != s.variable_named.end()) declared.push_back(v->second);
  std::sort(declared.begin(), declared.end());
  // Const only for the group's values: the kernel header divides by a name declared const through
  // its reciprocal, which pays where the divisor stays the same over the thread loop and costs
  // twice a division where it changes from thread to thread.
  for (const size_t n : declared)
    if (s.variable_region[n] != r) {
      const std::string_view id = t_[s.variables[n].name].text;
      o += (s.recomputed_alike.count(id) ? "const " : "") + s.variables[n].type + " " + std::string(id) + " = " +
           piece(t_[s.variables[n].name + 2].begin, t_[s.variables[n].end - 1].begin) + "; ";
    }
  return o;
}

std::string rewriter::loop_open(lanes_state& s, size_t r, bool moved) {
  std::string o;
  if (!s.probes[r].empty()) {
    // The probe, then the region's threads as a function of the form they run in.
    o = (moved ? s.before_loop[r] : std::string()) + " { const bool __sm_ok = [&]() __attribute__((no_sanitize(\"signed-integer-overflow\"))) { bool __sm_in = true;" +
        loop_open_shared(s, r, true) + " " + s.probes[r] + "}} return __sm_in; }();";
    for (const auto& v : s.views[r]) o += " auto& __sm_o_" + v + " = " + v + ";";
    o += " auto __sm_run = [&](auto __sm_fast) __attribute__((always_inline)) {";
    for (const auto& v : s.views[r]) o += " const auto " + v + " = ::metal::__sm::region_view(__sm_fast, __sm_o_" + v + "); (void)" + v + ";";
    std::string loops = loop_open_shared(s, r);
    o += loops.substr(s.before_loop[r].size());
  } else {
    o = loop_open_shared(s, r);
    if (!moved) o.erase(0, s.before_loop[r].size());
  }
  for (const kept_pointer* p : pointers_of(s, r)) o += " " + piece(t_[p->first].begin, t_[p->end - 1].end, false, true);
  return o + (s.returns.empty() ? "" : " {");
}

// The end of region r's thread loop: the variables it set go back to their storage.
std::string rewriter::loop_close(lanes_state& s, size_t depth, size_t r) {
  std::string c;
  for (size_t d = 0; d < depth; ++d) c += "}";
  if (!s.returns.empty()) c += "} __sm_r" + std::to_string(r) + ": ;";
  for (const size_t n : named_in(s, r).threads) {
    const lanes_state::thread_variable& tv = s.threads[n];
    if (!tv.kept || tv.by_reference || tv.region > r) continue;
    const std::string id = id_of(*tv.v);
    const bool set = tv.region == r || each_occurrence(s.regions[r].first, s.regions[r].last, id, [&](size_t k) {
                       return !(k > 0 && is(k - 1, ".")) && (written_at(k) || set_by_reference(k, s.open));
                     });
    if (set) c += " " + thread_slot(id) + " = " + id + ";";
  }
  c += s.tile != 0 || s.parallel[r] ? "}}" : "}";
  if (!s.probes[r].empty())
    c += " }; if (__sm_ok) __sm_run(::metal::__sm::unbounded_tag{}); else __sm_run(::metal::__sm::bounded_tag{}); }";
  return c + s.after_loop[r];
}

void rewriter::lanes_edits(lanes_state& s) {
  // Group storage first, then the group's values and the threads' storage, then the first region.
  std::string prologue =
      " const uint32_t __sm_w = __sm_group->threads_per_threadgroup[0], __sm_h = __sm_group->threads_per_threadgroup[1], "
      "__sm_d = __sm_group->threads_per_threadgroup[2], __sm_n = __sm_w * __sm_h * __sm_d; "
      "const uint32_t* const __sm_g = __sm_group->threadgroup_position_in_grid; (void)__sm_g; (void)__sm_n;" +
      s.constants;
  for (const auto& [first, last] : s.moved_types) add_edit(t_[first].begin, t_[last - 1].end - t_[first].begin, "");
  // Statements moved out of a region of two forms load as the bounded one.
  if (!s.region_loads.empty()) prologue += " const ::metal::__sm::bounded_tag __sm_fast{}; (void)__sm_fast;";
  for (size_t g = s.first_group_declaration; g < group_declarations_.size(); ++g) {
    edit& d = edits_[group_declarations_[g].edit];
    prologue += " " + d.insert;
    d.insert.clear();
  }
  for (const auto& v : s.variables)
    if (s.uniform.count(t_[v.name].text)) prologue += " " + v.type + " " + std::string(t_[v.name].text) + ";";
  bool rounds = false, any_kept = false;
  for (const auto& it : s.items) rounds = rounds || it.kind == 'm';
  std::string fields;
  for (const auto& tv : s.threads)
    if (tv.kept) {
      fields += tv.v->type + " " + id_of(*tv.v) + "; ";
      any_kept = true;
    }
  for (const auto& a : s.kept_arrays) {
    // The type the bounded rewriting gives the declaration (private_array_declaration).
    const std::string type = text_between(a.first, a.name), dims = text_between(a.name + 1, a.dims_end);
    const std::string id(t_[a.name].text);
    fields += bounded_ ? "::metal::__sm::private_array<" + type + dims + "> " + id + "; " : type + " " + id + dims + "; ";
    any_kept = true;
    // The declaration binds the thread's storage; the bounded rewriting's edit of the same tokens
    // comes later and gives way (it still names the array's object after the statement).
    add_edit(t_[a.first].begin, t_[a.dims_end - 1].end - t_[a.first].begin, "auto& " + id + " = " + thread_slot(id));
  }
  for (const auto& sp : s.stored_pointers) {
    // The type as the bounded rewriting gives it; the declaration binds the thread's storage and
    // sets it, its own edit wins over that of the type's tokens (see above).
    const std::string id(t_[sp.name].text);
    fields += piece(t_[sp.first].begin, t_[sp.name - 1].end, false, true) + " " + id + "; ";
    any_kept = true;
    add_edit(t_[sp.first].begin, t_[sp.name].end - t_[sp.first].begin,
             "auto& " + id + " = " + thread_slot(id) + (is(sp.name + 1, "=") ? "; " + id : std::string()));
  }
  // Each loop whose passes the threads take while their own condition holds keeps a flag a thread
  // (its loop has ended) after the others' storage.
  const size_t masked_loops = s.each_thread_regions.size();
  if (any_kept || rounds || !s.returns.empty() || masked_loops != 0) {
    // The threads' values lie a variable at a time (each variable an array over the group's
    // threads, 64-byte aligned), so that a loop over the threads reads and writes them
    // contiguously and vectorises; __sm_lv.x[i] is thread i's x (lane_slot).
    std::vector<std::string> names;
    for (const auto& tv : s.threads)
      if (tv.kept) names.push_back(id_of(*tv.v));
    for (const auto& a : s.kept_arrays) names.emplace_back(t_[a.name].text);
    for (const auto& sp : s.stored_pointers) names.emplace_back(t_[sp.name].text);
    if (names.empty()) names.emplace_back("__sm_none");
    std::string rows, places;
    for (const auto& id : names) {
      const std::string type = "decltype(__sm_lanes::" + id + ")";
      rows += type + "* " + id + "; ";
      places += std::string(places.empty() ? "" : ", ") + "(" + type + "*)(__sm_lb + __builtin_offsetof(__sm_lanes, " + id +
                ") * __sm_ns)";
    }
    prologue += " struct __sm_lanes { " + (fields.empty() ? std::string("char __sm_none; ") : fields) +
                "}; const uint32_t __sm_ns = (__sm_n + 63u) & ~63u; unsigned char* const __sm_lb = (unsigned "
                "char*)__softmetal_services->lane_storage(sizeof(__sm_lanes) * __sm_ns + __sm_n * " +
                std::to_string(1 + masked_loops) + "ul); struct __sm_lane_rows { " +
                rows + "}; const __sm_lane_rows __sm_lv = {" + places +
                "}; unsigned char* const __sm_act = __sm_lb + sizeof(__sm_lanes) * __sm_ns; (void)__sm_act;";
  }
  if (!s.returns.empty()) prologue += " for (uint32_t __sm_k = 0; __sm_k < __sm_n; ++__sm_k) __sm_act[__sm_k] = 0;";
  add_edit(t_[s.open].end, 0, prologue + loop_open(s, 0));
  for (const size_t k : s.returns) {
    const size_t r = region_of(s, k);
    add_edit(t_[k].begin, t_[k + 1].end - t_[k].begin, "{ __sm_act[__sm_i] = 1; goto __sm_r" + std::to_string(r) + "; }");
  }

  // Declarations of the group's values and of kept variables become assignments.
  for (const auto& v : s.variables) {
    const std::string id(t_[v.name].text);
    const auto found = s.thread_of.find(&v);
    const auto tv = found == s.thread_of.end() ? s.threads.end() : s.threads.begin() + static_cast<long>(found->second);
    if (s.uniform.count(id) || (tv != s.threads.end() && tv->kept && !tv->by_reference)) {
      if (v.init)
        add_edit(t_[v.type_first].begin, t_[v.name - 1].end - t_[v.type_first].begin, "");
      else
        add_edit(t_[v.type_first].begin, t_[v.end - 1].end - t_[v.type_first].begin, ";");
    } else if (tv != s.threads.end() && tv->by_reference) {
      // `T x = e;` -> `T& x = <storage>; x = e;`
      add_edit(t_[v.type_first].begin, t_[v.name - 1].end - t_[v.type_first].begin, v.type + "&");
      add_edit(t_[v.name].end, 0, " = " + thread_slot(id) + "; " + (v.init ? id : std::string()));
    }
  }

  std::map<size_t, std::string> masked_flags;  // of loops whose passes the threads take while on
  size_t masked_index = 0;
  std::set<size_t> checked_loops;  // the first tokens of loops whose condition the threads evaluate
  for (const auto& x : s.items)
    if (x.kind == 'L' && x.checked) checked_loops.insert(x.first);
  size_t cur = 0;
  for (const auto& it : s.items) {
    if (it.kind == 's') {
      if (it.place == 'h' || it.place == 'k') {
        const bool gone = s.moved.count(static_cast<size_t>(&it - s.items.data())) != 0;
        add_edit(t_[it.first].begin, 0,
                 gone ? "if (false) { " : it.place == 'h' ? "if (__sm_i == 0u) { " : "if (__sm_i + 1u == __sm_n) { ");
        add_edit(t_[it.last - 1].end, 0, " }");
      } else if (it.place == 'x') {
        add_edit(t_[it.first].begin, 0, loop_close(s, it.depth, cur) + " ");
        ++cur;
        add_edit(t_[it.last - 1].end, 0, loop_open(s, cur) + open_blocks(it.depth));
      }
      continue;
    }
    if (it.kind == 'b' && it.moved_to) {
      add_edit(t_[it.first].begin, t_[it.last - 1].end - t_[it.first].begin, "");
      add_edit(t_[it.moved_to - 1].end, 0,
               loop_close(s, it.depth, cur) + " ::metal::__sm::lanes_barrier(" +
                   text_between(it.first + 2, closing(it.first + 1)) + ");");
      ++cur;
      add_edit(t_[it.moved_to - 1].end, 0, loop_open(s, cur) + open_blocks(it.depth));
      continue;
    }
    if (it.kind == 'b') {
      add_edit(t_[it.first].begin, t_[it.first].end - t_[it.first].begin, loop_close(s, it.depth, cur) + " ::metal::__sm::lanes_barrier");
      ++cur;
      add_edit(t_[it.last - 1].end, 0, loop_open(s, cur) + open_blocks(it.depth));
      continue;
    }
    if (it.kind == 'w') {
      // Each thread puts its value in a loop of its own that ends with the last thread combining
      // them; the group meets, and the statement takes the result in the next region's loop.
      const std::string function = work_group_function(t_[it.body_open].text);
      const std::string store = "__sm_wg" + std::to_string(work_group_stores_++);
      const std::string value = piece(t_[it.body_open + 2].begin, t_[it.body_close - 1].end);
      std::string put = loop_close(s, it.depth, cur) + " void* const " + store + " = ::metal::__sm::wg_lanes_store(__sm_n); void (*" +
                        store + "c)(void*, uint) = nullptr;";
      ++cur;
      put += loop_open(s, cur, false) + " ::metal::__sm::wg_lanes_put<" + function + ">(" + store + ", " + store +
             "c, __sm_i, __sm_n, (" + value + ")); } if (" + store + "c) " + store + "c(" + store + ", __sm_n); ::metal::__sm::lanes_barrier(::metal::mem_flags::mem_threadgroup);" +
             loop_open(s, cur) + open_blocks(it.depth) + " ";
      add_edit(t_[it.first].begin, 0, put);
      add_edit(t_[it.body_open].begin, t_[it.body_close].end - t_[it.body_open].begin,
               "::metal::__sm::wg_lanes_get<" + function + ", decltype(::metal::__sm::wg_lanes_type(" + value + "))>(" +
                   store + ", __sm_i)");
      continue;
    }
    if (it.each_threads()) {
      // A loop without barriers whose condition is each thread's: the group takes passes while
      // some thread's loop goes on, each thread its own while its condition holds (a flag a
      // thread: its loop has ended): `for (;;) { <threads on: if (!c) end, else {body}>
      // if (none on) break; }`.
      const auto [cond_first, cond_last] = condition_of(it);
      const std::string n = std::to_string(group_conditions_++);
      const std::string on = "__sm_c" + n, ended = "__sm_e" + n;
      masked_flags[it.first] = on;
      std::string head = loop_close(s, it.depth, cur) + " unsigned char* const " + ended + " = __sm_act + __sm_n * " +
                         std::to_string(1 + masked_index++) + "ul; for (uint32_t __sm_k = 0; __sm_k < __sm_n; ++__sm_k) " +
                         ended + "[__sm_k] = 0; for (;;) { bool " + on + " = false;";
      ++cur;
      add_edit(t_[it.first].begin, t_[cond_first - 1].end - t_[it.first].begin,
               head + loop_open(s, cur) + " if (" + ended + "[__sm_i]) continue; if (!(bool)(");
      add_edit(t_[cond_last].begin, t_[closing(it.first + 1)].end - t_[cond_last].begin,
               ")) { " + ended + "[__sm_i] = 1; continue; } " + on + " = true; ");
      continue;
    }
    if (it.kind == 'E' && masked_flags.count(it.first)) {
      std::string end = loop_close(s, 0, cur) + " if (!" + masked_flags[it.first] + ") break; }";
      ++cur;
      add_edit(t_[it.body_close].end, 0, end + loop_open(s, cur) + open_blocks(it.depth));
      continue;
    }
    if ((it.kind == 'L' && it.checked) || it.kind == 'I') {
      // Every thread evaluates the condition in a loop of its own; the group goes on as they
      // agree: `for (;;) { <threads> if (!c) break; {body} }`, or `if (c) {...} else {...}`.
      const auto [cond_first, cond_last] = condition_of(it);
      const std::string flag = "__sm_c" + std::to_string(group_conditions_++);
      // With returns, the first thread that has not returned gives the group's value; if every
      // thread has returned, the group leaves the loop or skips the branches.
      const std::string first = s.returns.empty() ? "__sm_i == 0u" : "!" + flag + "s && (" + flag + "s = true)";
      std::string head = loop_close(s, it.depth, cur) + (it.kind == 'L' ? " for (;;) {" : "") + " bool " + flag + " = false" +
                         (s.returns.empty() ? "" : ", " + flag + "s = false") + ";";
      ++cur;
      add_edit(t_[it.first].begin, t_[cond_first - 1].end - t_[it.first].begin,
               head + loop_open(s, cur) + " const bool __sm_t = (bool)(");
      std::string check = "); if (" + first + ") " + flag + " = __sm_t; else if (__sm_t != " + flag +
                          ") ::metal::__sm::divergent(\"" + divergent_text(it.first) + "\");" + loop_close(s, 0, cur);
      ++cur;
      check += it.kind == 'L' ? " if (!" + flag + ") break; " : " if (" + flag + ") ";
      add_edit(t_[cond_last].begin, t_[closing(it.first + 1)].end - t_[cond_last].begin, check);
      add_edit(t_[it.body_open].end, 0, loop_open(s, cur));
      continue;
    }
    if (it.kind == 'L') {
      add_edit(t_[it.first].begin, 0, loop_close(s, it.depth, cur) + " ");
      ++cur;
      add_edit(t_[it.body_open].end, 0, loop_open(s, cur));
      continue;
    }
    if (it.kind == 'K') {
      add_edit(t_[it.body_close].begin, 0, loop_close(s, 0, cur) + " ");
      ++cur;
      add_edit(t_[it.else_open].end, 0, loop_open(s, cur));
      continue;
    }
    if (it.kind == 'E' || it.kind == 'J') {
      // The end of a loop whose condition the threads evaluate closes its `for (;;)` too.
      const bool checked = it.kind == 'E' && checked_loops.count(it.first);
      add_edit(t_[it.body_close].begin, 0, loop_close(s, 0, cur) + " ");
      ++cur;
      add_edit(t_[it.last - 1].end, 0, std::string(checked ? " }" : "") + loop_open(s, cur) + open_blocks(it.depth));
      continue;
    }
    // A loop of rounds: every round runs one pass of every thread whose loop goes on.
    round_loop_edits(s, it, cur);
  }
  add_edit(t_[s.close].begin, 0, loop_close(s, 0, cur) + " ");
  for (auto& [at, text] : s.hoisted_edits) add_edit(at, 0, std::move(text));
  // The group's first thread's positions come as an extra parameter.
  add_edit(t_[s.pclose].begin, 0, std::string(s.pclose == s.popen + 1 ? "" : ", ") + "const struct sm_thread_ids* __sm_group");
  lane_parts_.insert(s.parts.begin(), s.parts.end());
  for (auto& e : s.region_loads) add_edit(e.pos, e.erase, std::move(e.text));
}

}  // namespace softmetal::compiler::rewriting
