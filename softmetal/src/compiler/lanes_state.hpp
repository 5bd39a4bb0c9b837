#pragma once
// What the lanes planner finds of one kernel while it plans it (see rewriter::lanes_plan): made
// fresh by each plan, so that a plan made again (loops taken out of the thread loop refused, or
// loops of rounds refused) starts from nothing, and handed by reference from pass to pass.
// Pointers into items, variables and threads stay valid as the passes add nothing to them once
// they are made; the state is not copied.
#include "compiler/rewriter.hpp"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace softmetal::compiler::rewriting {

struct rewriter::lanes_state {
  lanes_state(size_t popen_, size_t pclose_, size_t open_, size_t close_, size_t first_group_declaration_)
      : popen(popen_), pclose(pclose_), open(open_), close(close_), first_group_declaration(first_group_declaration_) {}
  lanes_state(const lanes_state&) = delete;
  lanes_state& operator=(const lanes_state&) = delete;

  // The kernel: its parameters' '(' and ')', its body's braces, and its first group declaration
  // (an index in group_declarations_).
  const size_t popen, pclose, open, close, first_group_declaration;

  // --- the statement tree ---
  // Private arrays `T name[N]...;` (no initialiser): first token, name token, end of dimensions.
  struct array_declaration {
    size_t first, name, dims_end;
  };
  std::vector<size_t> returns;  // the `return` tokens
  // The statements of the body, plain blocks and the bodies of loops holding barriers opened.
  std::vector<lanes_item> items;
  std::vector<lanes_variable> variables;
  std::vector<std::pair<size_t, size_t>> opaque;  // a declaration's first token, its block's end
  std::map<size_t, array_declaration> arrays;     // by first token
  std::string constants;                          // declarations of constants every region sees
  std::vector<std::pair<size_t, size_t>> moved_types;  // class declarations moved among them

  // --- values of the group and of the threads ---
  std::vector<param> params;
  std::set<std::string_view> names, param_names, uniform_params, read_only, buffer_params;
  std::vector<size_t> statement_at;                  // the 's' item starting at a token
  std::vector<const lanes_variable*> variable_at;  // the variable a token names in its declaration
  std::set<std::string_view> uniform, group_values;
  std::set<std::string_view> taken, changed;
  std::set<std::string_view> own_names, value_params;
  std::set<std::string_view> recomputed;
  std::set<std::string_view> recomputed_alike;  // those alike in every thread of the group
  std::set<size_t> each_thread_regions;  // first tokens of the regions of each_threads() loops
  std::map<size_t, const lanes_variable*> declared_by;  // the first variable a statement declares

  // --- regions ---
  // The token ranges that run as one loop over the threads ('t') or as rounds ('m').
  struct region {
    size_t first, last;
    char kind;
  };
  std::vector<region> regions;
  bool regions_in_order = true;
  std::vector<size_t> variable_region;
  std::unordered_map<std::string_view, size_t> variable_named;  // each variable's index by its name
  std::vector<array_declaration> kept_arrays;
  std::vector<kept_pointer> kept_pointers, stored_pointers;
  // The pointers of earlier regions that region r reads, with those they are set from, in the
  // order of their declarations.
  std::map<size_t, std::vector<const kept_pointer*>> pointers_in;
  // Of each kept pointer: its region, the earlier ones its value reads, and the regions naming it.
  std::vector<size_t> pointer_region;
  std::vector<std::vector<size_t>> pointer_reads, pointer_named;
  // Variables of the threads. One whose value a later region reads lives in per-thread storage:
  // copied in at the top of each region that uses it and out at the end of each that sets it (by
  // reference if its address is taken). A region that sets it before any use has its own copy.
  struct thread_variable {
    const lanes_variable* v;
    size_t region;
    bool kept = false, by_reference = false;
    std::vector<size_t> own;     // regions that set it first
    std::vector<size_t> passes;  // loops of rounds each of whose passes sets it first
  };
  std::vector<thread_variable> threads;

  // --- thread loops ---
  std::string positions;  // the built-in positions that differ between the threads of a group
  bool position_in_group = false, position_in_grid = false;
  std::vector<std::string> before_loop, after_loop;
  std::set<size_t> moved;
  std::vector<bool> parallel;
  std::map<size_t, const lanes_variable*> declares;  // the last variable a statement declares
  std::set<std::string_view> shared_memory;
  size_t hoisted_count = 0;
  std::vector<std::pair<size_t, std::string>> hoisted_edits;
  std::set<std::string_view> private_arrays;
  std::map<const lanes_variable*, size_t> thread_of;  // each variable's entry in threads
  std::string tile_id;
  std::map<size_t, const char*> parts;
  unsigned long tile = 0;
  std::string tile_text;
  std::vector<std::string> probes;
  std::vector<bool> scattered;
  struct load_edit {
    size_t pos, erase;
    std::string text;
  };
  std::vector<load_edit> region_loads;  // made with the plan's last edits
  std::vector<std::vector<std::string>> views;
  std::map<size_t, size_t> statements;  // a declaration's first token -> its statement's last, or 0
  std::unordered_map<std::string_view, std::vector<size_t>> past;
  std::vector<std::vector<size_t>> in_region;  // each region's statements
  bool in_region_known = false;  // every region's, found at once (regions in order)
  std::vector<std::vector<std::pair<size_t, std::string>>> ahead;
  std::vector<bool> ahead_found;
  using region_names = lanes_region_names;
  std::vector<region_names> named;
  std::unordered_map<std::string_view, size_t> thread_named, array_named;
  std::string skip_returned;
};

}  // namespace softmetal::compiler::rewriting
