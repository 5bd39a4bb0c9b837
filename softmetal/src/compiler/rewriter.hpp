#pragma once
// The rewriter behind rewrite_source: one object per text holds its tokens, the edits the passes
// make (a position, how much text to erase, what to insert; applied at the end, in the order they
// were added where positions are equal) and what the passes have found. Its members are defined in
// the files of the passes: text_queries.cpp (questions about names, calls and types every pass
// asks), lanes_plan.cpp, lanes_tree.cpp, lanes_splits.cpp, lanes_regions.cpp, lanes_loops.cpp and
// lanes_rounds.cpp (a group run as lanes, planned in passes over a lanes_state), bounds.cpp
// (bounded accesses); rewrite.cpp runs the passes and writes casts, calls and launchers.
#include "compiler/interchange.hpp"
#include "compiler/rewrite.hpp"
#include "compiler/tokens.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace softmetal::compiler::rewriting {

inline const std::set<std::string_view>& scalar_type_names() {
  static const std::set<std::string_view> names = {"bool", "char",   "uchar", "short", "ushort",
                                                   "int",  "uint",   "long",  "ulong", "half",
                                                   "float", "double", "size_t"};
  return names;
}

inline bool is_vector_type_name(std::string_view t) {
  static const char* const bases[] = {"char", "uchar", "short", "ushort", "int", "uint",
                                      "long", "ulong", "half",  "float",  "double"};
  for (const char* base : bases) {
    const std::string_view b(base);
    if (t.size() > b.size() && t.substr(0, b.size()) == b) {
      const std::string_view rest = t.substr(b.size());
      if (rest == "2" || rest == "3" || rest == "4" || rest == "8" || rest == "16") return true;
    }
  }
  return false;
}

inline bool is_builtin_word(std::string_view t) {
  return t == "unsigned" || t == "signed" || t == "char" || t == "short" || t == "int" ||
         t == "long";
}

// Keywords after which a parenthesised type starts a cast (an identifier there makes a call).
inline bool keyword_before_expression(std::string_view t) {
  return t == "return" || t == "case" || t == "else" || t == "do" || t == "throw";
}

// Thread `thread`'s kept value `id` in a kernel run as lanes: the kept values lie a variable at a
// time, each an array over the group's threads (see lanes_plan), so this is the element of id's
// own array.
inline std::string lane_slot(std::string_view thread, std::string_view id) {
  std::string s = "__sm_lv.";
  s.append(id).append("[").append(thread).append("]");
  return s;
}

struct edit {
  size_t pos, erase;
  std::string insert;
  size_t seq;
};

class rewriter {
 public:
  rewriter(const std::string& src, bool bounded, bool lanes)
      : src_(src), t_(tokenize(src)), placeholder_in_source_(src.find('\x01') != std::string::npos), bounded_(bounded),
        lanes_allowed_(lanes) {
    match_brackets();
  }

  rewritten_source run();

 private:
  const std::string& src_;
  std::vector<token> t_;
  const bool placeholder_in_source_;  // the text holds the byte that opens piece()'s placeholders
  std::vector<long> match_;            // index of the matching bracket, -1 if none
  std::vector<bool> protected_;        // tokens whose text is replaced as a whole
  std::vector<edit> edits_;
  size_t seq_ = 0;
  bool any_barrier_ = false;
  struct statement {
    size_t first, op, semicolon;  // tokens of `dst = a OP b;`
  };
  std::vector<statement> divisions_;  // `dst = a / b;` and `dst = a % b;`
  std::vector<statement> shifts_;     // `dst = a << b;` and `dst = a >> b;`

  // Bounded accesses.
  const bool bounded_;
  // Whether a kernel may run a group as lanes; without, every kernel gives each thread a fiber.
  const bool lanes_allowed_;
  std::set<std::string_view> bounded_names_;  // declared with a pointer or array type
  std::vector<bool> pointer_cast_;             // '(' and ')' of a cast to a pointer type
  unsigned next_name_ = 0;
  struct kernel_span {
    std::string name;
    size_t body_open, body_close;
    std::vector<std::string> threadgroup_sizes;  // sizeof(...) texts
  };
  std::vector<kernel_span> kernels_;
  struct private_array_decl {
    size_t at;
    std::string size;  // sizeof(...) text
    size_t type_first = 0, dims_end = 0;  // the tokens of its type and dimensions
  };
  std::vector<private_array_decl> private_arrays_;
  struct group_declaration {
    size_t first;  // its first token
    size_t edit;   // the edit that gives it group storage
  };
  std::vector<group_declaration> group_declarations_;

  bool is(size_t i, std::string_view s) const { return i < t_.size() && t_[i].text == s; }

  void add_edit(size_t pos, size_t erase, std::string insert) {
    edits_.push_back({pos, erase, std::move(insert), seq_++});
  }

  void match_brackets();

  size_t closing(size_t open) const {
    return match_[open] < 0 ? t_.size() : static_cast<size_t>(match_[open]);
  }

  std::string text_between(size_t first, size_t last_excl) const;

  // --- conversion casts -----------------------------------------------------------------------

  // If tokens (open, close) hold a type we convert with the shading language's rules, its text.
  bool cast_type(size_t open, size_t close, std::string& type, bool& vector) const;

  // End (exclusive token index) of the operand of a cast that starts at i, or 0 if none.
  size_t cast_operand_end(size_t i) const;

  // A template argument list starting at '<' (i): index after its '>' if a call or '::' follows.
  size_t template_args_end(size_t i) const;

  bool has_top_level_comma(size_t open, size_t close) const;

  void rewrite_casts();

  // --- lanes of vector variables ----------------------------------------------------------------

  // Names the single lanes (v.x ... v.w, v.r ... v.a) of a local vector variable of a function body
  // as elements of its storage (lane_of in the kernel header), where the variable is declared
  // plainly (`float4 v;`, `int2 a = ..., b;`) and no other declaration of its name stands in its
  // scope. Runs after every other pass and leaves alone a lane whose tokens another edit touches.
  void rewrite_vector_lanes();

  // --- kernel functions -----------------------------------------------------------------------

  void find_kernels(rewritten_source& out, std::string& launchers);

  // --- lanes ----------------------------------------------------------------------------------
  //
  // A kernel whose barriers are all statements of its body, of plain blocks in it or of loops of the
  // group runs a group as lanes: the launcher calls the kernel once per group, and the code between
  // two barriers becomes a loop over the group's threads (z, y, x nests), so a barrier is the end of
  // one loop and the start of the next. A loop of the group (`while (c) {...}` or `for (; c;) {...}`
  // holding barriers, whose condition is provably the same in every thread and which ends only by
  // it) runs once for the group with the thread loops inside it. The values of the group (variables
  // set only from constants, the group's positions and sizes, values of buffers, read-only buffers
  // and other such variables, by statements of the body or of such loops) are variables of the
  // group, set by one thread. A loop statement of the body of the form `while (c) {...}` or
  // `for (; c;) {...}` without barriers becomes a loop of rounds with the thread loop inside: each
  // round runs one pass for every thread whose loop goes on, so neighbouring threads touch
  // neighbouring memory together. A variable of the threads whose value a later region reads lives
  // in per-thread storage of the worker, held in a local of each thread loop; threadgroup
  // declarations move to the top of the kernel. A statement calling a work-group function (a
  // reduction or scan of the kernel headers) stands where a barrier could: the call's value is
  // taken in a loop of its own, combined for the group in thread order, and the statement starts
  // the next loop with the result. A thread that returns skips the later loops over the threads.
  // The text comes here with every statement holding a barrier in one of these forms (see
  // group_statements.hpp). Kernels that need more (a barrier or work-group function inside other
  // statements, SIMD-group functions, a loop on atomics or volatile memory that may wait for
  // another thread) keep their fibers.

  // Index after the statement that starts at token i (within limit).
  size_t statement_end(size_t i, size_t limit) const { return compiler::statement_end(t_, match_, i, limit); }

  static bool is_loop_word(std::string_view x) { return x == "for" || x == "while" || x == "do"; }

  // Whether the kernel text outside its kernel bodies has something a group run as lanes cannot
  // call: a barrier or work-group function, a SIMD-group function, or a loop on atomics or
  // volatile memory.
  bool lanes_blocked_outside() const;

  static bool lanes_call_blocked(std::string_view x);

  // Whether the loop at token i (for, while or do) may wait for a value another thread writes: it
  // touches volatile memory, a loop inside it waits, or whether it ends depends on a value an
  // atomic read inside it gave (a load, an exchange, a compare-and-exchange, an update's old
  // value): through its condition, or the condition of an if around a break, return or goto that
  // leaves it. The values follow the loop's assignments (to a variable, or to memory read back)
  // and the conditions around them. A loop that only counts (a histogram), or hands out places
  // (an index from an update), with a trip count of its own, waits for nothing. Results are kept
  // by token.
  bool loop_waits(size_t i) const;
  // The same question with no memo, for a loop that is no compare-and-exchange retry.
  bool loop_exit_reads_atomics(size_t i) const;

  // Whether the loop at token i is a compare-and-exchange retry: a while loop of plain
  // statements around one compare-and-exchange that, once it fails, tries again with the value it
  // found as the expected one, and that ends once it succeeds. Such a loop repeats only while
  // another thread changes the word between its read and its exchange, so it waits for no thread
  // of its own group (the form the library gives atomic updates the device lacks).
  bool retry_loop(size_t i) const;
  // One pass of such a loop's body [first, last) over symbolic values (env: a variable's value as
  // text, "$name" for one the pass found set before the loop), the exchange succeeding or not (on
  // failure its expected variable takes the value "#found"); expected gets the expected
  // variable's value at the exchange. False for a statement outside the plain forms or a second
  // exchange.
  bool retry_pass(size_t first, size_t last, std::map<std::string_view, std::string>& env, bool success,
                  std::string& expected) const;
  std::string retry_value(size_t first, size_t last, const std::map<std::string_view, std::string>& env) const;

  struct lanes_variable {
    size_t type_first, name, end;  // tokens; end is after the ';'
    std::string type;              // without const
    bool init, is_const;
  };

  // Something of a kernel body the lanes planner places: a barrier ('b'), a loop of rounds ('m'), a
  // loop that holds barriers ('L') and the end of its body ('E'), an if that holds barriers ('I'),
  // the end of its first branch when an else follows ('K') and the end of its last branch ('J'), a
  // statement that calls a work-group function ('w'), or another statement ('s').
  struct lanes_item {
    char kind;
    size_t first, last;  // tokens [first, last)
    size_t depth;        // plain blocks between it and the body or loop body around it
    size_t body_open = 0, body_close = 0;  // of an 'L' or 'E'; of a 'w': the call's name and ')'
    char place = 't';    // of a statement that sets a value of the group: 'h' in the group's first
                         // thread, 'k' in its last one, 'x' between two thread loops
    size_t moved_to = 0;  // of a barrier: where it ends the region when statements after it ran
                          // before it (0: where it stands)
    bool checked = false;  // of an 'L': its condition is each thread's, checked to agree
    bool interchanged = false;  // of an 'L': a loop without barriers taken out of the thread loop
    // Of an 'L' taken out with each thread's condition: its threads take passes while theirs holds.
    bool each_threads() const { return kind == 'L' && checked && interchanged; }
    size_t else_open = 0, else_close = 0;  // of an 'I': the braces of its else branch (0: none)
  };

  // Where each name stands in the text (its identifier tokens, in order); made once, as planning
  // asks for the names of every variable in every region, which scanning the tokens each time made
  // quadratic in the kernel's length.
  mutable std::unique_ptr<std::unordered_map<std::string_view, std::vector<size_t>>> occurrences_;
  mutable std::unordered_map<size_t, bool> loop_waits_;
  // Variables of the text a pointer or reference may reach (their address taken other than for
  // an atomic call, or bound to a reference); made when loop_waits first asks.
  mutable std::unique_ptr<std::set<std::string_view>> aliased_;
  const std::vector<size_t>& occurrences(std::string_view name) const;
  // Calls f(j) on the tokens j in [first, last) that are the name, in order, until f returns true
  // (then true).
  template <class F> bool each_occurrence(size_t first, size_t last, std::string_view name, F&& f) const {
    return each_occurrence(first, last, occurrences(name), f);
  }
  template <class F> bool each_occurrence(size_t first, size_t last, const std::vector<size_t>& at, F&& f) const {
    for (auto j = std::lower_bound(at.begin(), at.end(), first); j != at.end() && *j < last; ++j)
      if (f(*j)) return true;
    return false;
  }

  // Whether the name occurs among tokens [first, last).
  bool mentions(size_t first, size_t last, std::string_view name) const {
    return each_occurrence(first, last, name, [&](size_t j) { return !(j > 0 && (is(j - 1, ".") || is(j - 1, "->"))); });
  }

  // Whether the occurrence of a name at token k may change it or let it escape: an assignment to it
  // or to a part of it, an increment, or its address taken.
  bool written_at(size_t k) const;

  // Whether a call of the function named x gives a value of its arguments alone: the integer and
  // floating functions of the kernel headers that take values only (min, clamp, select, popcount,
  // sqrt, exp, fma, ...), as_type and reinterpret (a function the library's texts declare), and
  // any overload the text declares of them takes its parameters by value (no pointer or reference
  // through which it could read memory).
  mutable std::map<std::string_view, bool> value_functions_;
  bool value_function(std::string_view x) const;
  // Whether token k starts a value's bits read as another type, `as_type<T>(x)` or
  // `reinterpret<T>(x)`, a value function: the type and the argument that follow are looked at as
  // the rest of the expression.
  bool bit_cast_call(size_t k) const;
  // Whether the call whose arguments open at token j is such a reading, `as_type<T>(` or
  // `reinterpret<T>(` with T one word.
  bool bit_cast_opening(size_t j) const;

  // Whether tokens [first, last) compute the same value in every thread of a group: numbers, casts
  // and operators over the group's values (`uniform`), calls of value functions (above, bit casts
  // among them) of them, loads at such an index from read-only buffers (`loads` set then), and
  // nothing that calls, assigns or reads other memory.
  bool group_value(size_t first, size_t last, const std::set<std::string_view>& uniform,
                   const std::set<std::string_view>& read_only, bool& loads) const;

  // Whether tokens [first, last) compute a value from `names`, numbers and operators only: no
  // call (casts, as_type, reinterpret and vector constructors aside), no memory, no assignment.
  bool pure_value(size_t first, size_t last, const std::set<std::string_view>& names) const;

  // Whether token k stands inside the arguments of a call (of a name other than a scalar or vector
  // type, or of an expression), within the statement around it; the body opens at token open.
  bool call_argument(size_t k, size_t open) const { return call_opening(k, open) != 0; }
  // The '(' of that call, or 0.
  size_t call_opening(size_t k, size_t open) const;

  // Whether the call opening at `(` token j names a function (not a member, not through a
  // pointer or a cast).
  bool plain_call(size_t j) const;
  // Whether the call whose arguments open at token j may set what they name: a function of the
  // text (it may take a reference) or a member function, a call through an expression or a
  // template other than a bit cast; the functions of the kernel headers take values and pointers.
  bool call_may_set(size_t j) const;

  // Whether token m names a function as a declaration does: a name after a type word, before `(`.
  bool declares_function(size_t m) const;

  // How often each name stands as a function's declaration (declares_function) in the text; made
  // once, as every call of a kernel asks for it.
  mutable std::unique_ptr<std::map<std::string_view, size_t>> declared_functions_;
  const std::map<std::string_view, size_t>& declared_functions() const;

  // Whether the occurrence of a name at token k may change it through a reference: handed to a
  // call that may set it (see call_may_set), bound to a reference or in a braced initialiser (see
  // bound_at).
  bool set_by_reference(size_t k, size_t open) const;

  // Whether statement s only sets a variable of `names` from `names`: `T x = e;`, `const T x = e;`
  // or `x OP= e;` with e a pure value.
  bool own_statement(const lanes_item& s, const std::set<std::string_view>& names) const;

  // The group's values (`uniform`) a pass of a loop of the group with body (open, close) reads
  // once for the group, as ranges of tokens for `reads`: those set before the body (every thread
  // would load its copy from per-thread storage each pass) and those the body sets by a division
  // or a remainder (every thread would compute them again). Cheaper values set in the body stay
  // the threads' own, and so do values it loads: a load stays among the thread's stores.
  template <class W>
  void group_pass_reads(size_t open, size_t close, const std::set<std::string_view>& uniform,
                        const std::set<size_t>& declared_names, W&& write_value,
                        std::vector<std::pair<size_t, size_t>>& reads) const {
    std::set<std::string_view> seen;  // each name once: its occurrences are looked at together
    for (size_t k = open + 1; k < close; ++k) {
      if (t_[k].kind != tk::ident || !uniform.count(t_[k].text) || is(k - 1, ".") || is(k - 1, "->")) continue;
      if (!seen.insert(t_[k].text).second) continue;
      const auto sets = [&](size_t j) {
        return !is(j - 1, ".") && !is(j - 1, "->") && (declared_names.count(j) || written_at(j));
      };
      if (!each_occurrence(open + 1, close, t_[k].text, sets)) {
        reads.emplace_back(k, k + 1);
        continue;
      }
      const bool divided = each_occurrence(open + 1, close, t_[k].text, [&](size_t j) {
        size_t first = 0, last = 0;
        if (!sets(j) || !write_value(j, first, last)) return false;
        bool divides = false, loads = false;
        for (size_t i = first; i < last; ++i) divides = divides || is(i, "/") || is(i, "%"), loads = loads || is(i, "[");
        return divides && !loads;
      });
      if (divided) reads.emplace_back(k, k + 1);
    }
  }

  // Whether statement s (a barrier) reads as `threadgroup_barrier(FLAGS);` with FLAGS names, `::`
  // and `|` only.
  bool plain_barrier(const lanes_item& s) const;

  // Placeholders for the rewritten text of ranges of the source, filled in once every edit is
  // known (see fill_pieces).
  // A piece of a statement taken whole ("inner") leaves out insertions at its ends, which belong to
  // what stands before and after it.
  // A statement taken again elsewhere ("own") keeps the replacements of its own tokens at its ends
  // and leaves out only the insertions there.
  struct piece_range {
    size_t begin, end;
    bool inner, own = false;
  };
  std::vector<piece_range> pieces_;
  std::string piece(size_t begin, size_t end, bool inner = false, bool own = false);

  // Whether a statement leaves memory alone: a declaration or an assignment of a variable whose
  // value calls nothing.
  bool plain_statement(const lanes_item& s) const;

  // Whether the body (first, last) of a loop leaves it other than by its condition: a break or
  // continue of its own, outside the loops inside it (a break of a switch is the switch's).
  bool loop_exits(size_t first, size_t last, bool in_switch) const;

  // The operation and form of a work-group function of the kernel headers as template arguments
  // of wg_lanes_put ("::metal::__sm::wg_add, 0"), or nothing for another name.
  static std::string work_group_function(std::string_view x);

  bool mentions_work_group(size_t first, size_t last) const;

  // The name token of the one work-group function call of statement [first, last) if the group
  // can run it as lanes, else 0: an expression statement or a declaration (no block, no control
  // statement) holding one call of one argument, by its plain name.
  size_t work_group_statement(size_t first, size_t last) const;
  size_t work_group_stores_ = 0;
  struct kept_pointer {
    size_t first, name, end;  // its declaration's tokens [first, end) and name
  };
  // Whether loops without barriers may run as rounds, and whether a plan failed for want of it.
  bool rounds_ = true, rounds_refused_ = false;
  size_t group_conditions_ = 0;  // flags of conditions the group's threads evaluate

  // The text of the fault of threads of a group that disagree on the condition at token i, which
  // holds a barrier or work-group function.
  std::string divergent_text(size_t i) const;
  // The counters of the take service that the kernel's loops handed out to the whole grid use.
  uint32_t share_slots_ = 0;

  // Whether statement [first, last) of the kernel whose parameters open at token popen and whose
  // body closes at token close declares one constant that every region may see a copy of: `constexpr
  // T NAME(...);`, `constexpr T NAME{...};` or `constexpr T NAME = ...;` (a sampler of the kernel),
  // or the same with `const` (of a scalar or vector type), whose name the kernel declares nowhere
  // else and whose value names only types, scoped names (`coord::pixel`), the constants in `known`
  // (declared before it) and names that no parameter and no other statement of the kernel mentions
  // (so none of the kernel's own values).
  bool constant_declaration(size_t first, size_t last, size_t popen, size_t close,
                            const std::set<std::string_view>& known) const;
  // Whether the kernel text [popen, close), but for [first, last), names x; `declared`: only where
  // it may declare it (see declared_in), or anywhere before `first` (where x means another thing
  // than the declaration at first declares, which must not move before it).
  bool named_elsewhere(size_t popen, size_t close, size_t first, size_t last, std::string_view x, bool declared) const;
  // Whether statement [first, last) declares a type alias every region may see a copy of:
  // `typedef T NAME;` or `using NAME = T;`, of a name the kernel declares nowhere else, T naming
  // only types, scoped names and the constants in `known`.
  bool alias_declaration(size_t first, size_t last, size_t popen, size_t close,
                         const std::set<std::string_view>& known) const;
  // Whether statement [first, last) declares a class every region may see: `struct NAME {...};`
  // (or class), of a name the kernel declares nowhere else, whose members name only types, scoped
  // names, the constants in `known` and names no other statement of the kernel mentions. Its copy
  // must replace it: a class declared again in a block is another type.
  bool class_declaration(size_t first, size_t last, size_t popen, size_t close,
                         const std::set<std::string_view>& known) const;
  // Whether the names of tokens [from, to) of the alias or class declaration [first, last) are all
  // seen before the first region: types, scoped names, cv and address-space words, the constants in
  // `known`, names no other statement of the kernel mentions, and (`members`) the class's own members.
  bool type_names_known(size_t from, size_t to, size_t popen, size_t close, size_t first, size_t last,
                        const std::set<std::string_view>& known, bool members) const;

  // Whether tokens (first, last) may declare the name x: as a variable, constant or type (after a
  // type word or `typedef`, `using`, `struct` and the like, or after a ',' of a declaration), or
  // as an enumerator.
  bool declared_in(size_t first, size_t last, std::string_view x) const { return declarations(first, last, x) != 0; }
  // How many times: an enumeration counts as two.
  size_t declarations(size_t first, size_t last, std::string_view x) const;
  // Whether the occurrence of a name at token k may change it where written_at does not see: handed
  // to a function (which may take a reference), bound to a reference (`T& r = x;`, `T& r(x)`), or
  // in a braced initialiser (of a class that may hold a reference).
  bool bound_at(size_t k, size_t open) const;

  // Whether values of the type named x are numbers only, so that a copy kept across a barrier
  // carries no pointer or reference to what a thread held in the region before: scalars, vectors,
  // and classes the text declares (directly, by an alias, or as an instance of a class template
  // with such arguments) whose data members are such values or arrays of them.
  bool value_type(std::string_view x, int depth = 0) const;
  // Whether the data members of the class body opening at token open are of value types (see
  // value_type) or of `parameters`, or arrays of them; functions, static members and access
  // labels aside.
  bool value_members(size_t open, const std::set<std::string_view>& parameters, int depth) const;

  // Whether the type words [first, last) of a declaration make a plain value: a scalar or vector
  // type, const or volatile.
  bool plain_value_words(size_t first, size_t last) const;

  // Loops without barriers that the last plan of a kernel tried to take out of the thread loop,
  // and those whose checks failed (their first tokens); with interchange_off_, none is.
  std::set<size_t> interchange_refused_;
  bool interchange_off_ = false, interchange_tried_ = false;

  // Plans the kernel as lanes, first taking the loops of its regions that the checks allow out
  // of the thread loop; a loop that fails its checks is planned again inside, and a plan that
  // fails with such loops is made again without any.
  bool lanes_plan_interchanging(size_t popen, size_t pclose, size_t open, size_t close, size_t first_group_declaration);

  // Whether the tokens [first, last) of a loop (its body, or its condition and body) may take
  // their passes interleaved with the other threads' (see passes_interleave): words that name no
  // shared memory are types, keywords, the kernel's variables of one value, parameters that are
  // plain values and private arrays.
  bool interleaving_passes(size_t first, size_t last, const std::set<std::string_view>& values) const;

  mutable std::vector<loop_token> loop_tokens_;  // the tokens as interleaving_passes reads them

  // --- tiles of the thread loop ------------------------------------------------------------------

  // The statements `x = ID % C;` and `x = ID / C;` of a kernel whose thread index in the group is
  // the parameter ID (never set), with C one positive integer number for all of them, give a
  // thread's place in a tile of C threads. Such a kernel's thread loops run the group's threads
  // tile by tile (__sm_q over ID / C, __sm_r over ID % C), and those statements take the loop
  // indices as their values: clang then sees a tile's threads read consecutive elements where the
  // thread's part is ID % C, and share one value where it is ID / C, instead of gathers.
  // Lane parts that the division rewriting gives the loop's index instead: the statements' first
  // operand tokens, with "__sm_r" or "__sm_q".
  std::map<size_t, const char*> lane_parts_;

  // The positive integer a divisor [first, last) holds (casts to integer types and parentheses
  // around one integer number), else 0.
  unsigned long integer_divisor(size_t first, size_t last) const;

  // The tile of the kernel body (open, close) whose thread index in the group is `id` (see
  // lane_parts_): C, with the statements in `parts`; 0 when there is none.
  unsigned long thread_tile(size_t open, size_t close, std::string_view id, std::map<size_t, const char*>& parts) const;

  // How region [first, last) of a tiled kernel reaches buffers and threadgroup arrays (`memory`):
  // the element accesses (the expression that is indexed, its index) when every occurrence of such
  // a name is `m[i]` or `((T*)m)[i]` (not of an array of arrays, not an address taken); false
  // when another one stands there or there is no access.
  bool region_accesses(size_t first, size_t last, const std::set<std::string_view>& memory,
                       std::vector<std::pair<size_t, size_t>>& bases, std::vector<std::pair<size_t, size_t>>& indices) const;

  // What a plan finds of the kernel it plans (see lanes_state.hpp).
  struct lanes_state;
  // Whether the loop s.items[n], taken out of the thread loop with a condition of each thread, may
  // run its passes for the group with each thread taking them while its own condition holds: only
  // plain statements in it, no value of the group set there, and the condition's reads and the
  // passes may interleave (interleaving_passes, from the condition's first token on).
  bool masked_passes(const lanes_state& s, size_t n, size_t cond_first, const std::set<std::string_view>& values) const;
  // The kept variables, kept arrays and stored pointers (their indices) that a region's thread
  // loop may bind or store back (see named_in).
  struct lanes_region_names {
    std::vector<size_t> threads, arrays, stored;
    bool made = false;
  };

  // Questions of the plan's passes about what it found.
  // Notes each 's' item in statement_at by its first token (items.size() at other tokens).
  void index_statements(lanes_state& s) const;
  // The value a write at token k gives, [first, last), or false if it is not a statement's whole.
  bool write_value(const lanes_state& s, size_t k, size_t& first, size_t& last) const;
  // The condition of an 'L' or 'I' item: its tokens [first, last).
  std::pair<size_t, size_t> condition_of(const lanes_item& it) const;
  // The value of the group that statement st sets, or nothing.
  std::string_view group_target(const lanes_state& s, const lanes_item& st) const;
  // The first region that starts after token `token`, in the order of the text.
  size_t region_after(const lanes_state& s, size_t token) const;
  // The region that holds the token, or regions.size().
  size_t region_of(const lanes_state& s, size_t token) const;
  // The kept pointers of earlier regions that region r reads, with those they are set from, in
  // the order of their declarations (found once for each region).
  std::vector<const kept_pointer*> pointers_of(lanes_state& s, size_t r) const;
  // Whether a pointer region r declares again reads the variable.
  bool pointers_read(lanes_state& s, size_t r, std::string_view id) const;
  // Whether the occurrence of a name at token j may set it or what it points at: an assignment
  // to it or to an element (through casts of it too), an increment, its address taken, or the
  // name handed to a call.
  bool may_set(lanes_state& s, size_t j) const;
  // Statements of the threads in region r (statements `in`) of a loop taken out of the thread loop
  // that load a value alike in every thread run once before the thread loop (see the thread loops).
  void hoist_group_loads(lanes_state& s, size_t r, const std::vector<size_t>& in);
  // `T x = e;`, `x = e;` or `x OP= e;` of a value of the group: the text that sets x, empty if none.
  std::string group_setting(lanes_state& s, const lanes_item& st);
  // Notes the names (with their tokens) of statement o of the threads, which a statement of the
  // group moves past (in past).
  void move_past(lanes_state& s, const lanes_item& o) const;
  // Whether statement st may move past them: none sets a name st reads or hands it to a call.
  bool may_move_past(lanes_state& s, const lanes_item& st) const;
  // Finds region r's statements and the statements of the group at its head that may run before
  // its thread loop, with their texts (once for each region).
  void find_ahead(lanes_state& s, size_t r);
  // The probe of region r of a tiled kernel, when its threads reach memory only at indices
  // computed from values (see the thread loops).
  void region_probe(lanes_state& s, size_t r);
  // What region r's thread loop may bind or store back: the kept variables, kept arrays and
  // stored pointers of its own and those it names, directly or through the pointers it declares
  // again (found once for each region).
  const lanes_region_names& named_in(lanes_state& s, size_t r) const;
  // The thread loop that opens region r, with the variables it shares with other regions; for
  // the probe of a region of two forms, the loop that tests its indices.
  std::string loop_open_shared(lanes_state& s, size_t r, bool probe = false);
  // The code that opens region r: its probe and the two forms, or its thread loop alone; first
  // the statements of the group moved before it, unless not moved (the loop in which the threads
  // put their values for a work-group function: its region's loop opens again after it).
  std::string loop_open(lanes_state& s, size_t r, bool moved = true);
  // The end of region r's thread loop (closing `depth` blocks first): the variables it set go back
  // to their storage.
  std::string loop_close(lanes_state& s, size_t depth, size_t r);
  std::string id_of(const lanes_variable& v) const { return std::string(t_[v.name].text); }
  // The thread's kept value x (each kept variable lies in an array of its own, so a loop taken
  // out of the thread loop that carries it reads consecutive elements).
  static std::string thread_slot(std::string_view id) { return lane_slot("__sm_i", id); }
  static std::string open_blocks(size_t depth) { return std::string(depth, '{'); }

  // Plans the kernel with body (open, close) as lanes and writes the edits; false (and no edits)
  // when it keeps its fibers.
  size_t plan_first_ = 0, plan_last_ = 0;  // the parameters' '(' and the body's '}' of the kernel planned
  bool lanes_plan(size_t popen, size_t pclose, size_t open, size_t close, size_t first_group_declaration);

  // The passes of a plan, in the order it runs them; those that return bool give up the plan
  // (false, no edits made yet), the later ones only add edits.
  // The statement tree: the body's statements as items, its variables, private arrays, other
  // declarations and constants, and its returns.
  bool lanes_tree(lanes_state& s);
  // The parameters, the values of the group and which loops holding barriers the threads check.
  bool lanes_group_values(lanes_state& s);
  // What the variables' occurrences do, the names a thread's statement may use on its own, and
  // the variables computed again instead of kept.
  bool lanes_thread_values(lanes_state& s);
  // Statements that run before the barrier after them, and where each statement of the group
  // runs.
  void lanes_split_points(lanes_state& s);
  // The regions, and what each keeps for the later ones: arrays, pointers and thread variables.
  bool lanes_regions(lanes_state& s);
  // The threads' positions and what the moves and probes of the thread loops start from.
  void lanes_loop_values(lanes_state& s);
  // The tile of the thread loops and the probes of the regions that run in two forms.
  void lanes_probes(lanes_state& s);
  // Statements of the group moved out of thread loops, and the names each thread loop binds.
  void lanes_moves(lanes_state& s);
  // The edits: the prologue, the declarations and each item's thread loops.
  void lanes_edits(lanes_state& s);
  // The edits of the loop of rounds `it`, which opens region cur of the thread loops (cur then
  // counts the loop and the region after it).
  void round_loop_edits(lanes_state& s, const lanes_item& it, size_t& cur);

  // `break;` of the loop whose body is (first, last) ends the pass of the thread and its loop.
  void rewrite_breaks(size_t first, size_t last);

  // Loops and threadgroup declarations inside a kernel body; true if the body has a loop. A body
  // with loops counts their passes in a variable of its own, so that the executor is called only
  // when a yield point is due.
  bool rewrite_body(size_t open, size_t close);

  // A statement `dst = a OP b;` with OP one of the two operators (the form of the kernels'
  // division and shift statements).
  void find_statement(size_t first, size_t limit, std::string_view op1, std::string_view op2,
                      std::vector<statement>& into);

  // The statements become `dst = call(a, b);`, with the first call for op1 and the second for the
  // other operator. Runs after the cast rewriting so that its closing parenthesis comes last.
  // With typed_calls, a statement whose b is one name calls typed_calls' first or second function
  // instead, with the name's declared type as its template argument: call<decltype((b))>(a, b).
  void rewrite_calls(const std::vector<statement>& list, std::string_view op1, const char* call1,
                     const char* call2, const char* const* typed_calls = nullptr);

  // threadgroup T name[N]...;  ->  a reference to storage shared by the group's threads.
  void threadgroup_declaration(size_t first, size_t limit);

  // --- bounded accesses -----------------------------------------------------------------------

  // The object that names an array in faults: its variable and declaration.
  std::pair<std::string, std::string> object_declaration(unsigned kind, const std::string& array);

  static bool address_space_word(std::string_view t) {
    return t == "device" || t == "constant" || t == "threadgroup" || t == "thread";
  }

  static bool cv_word(std::string_view t) { return t == "const" || t == "volatile"; }

  // Words that cannot be part of the type of a declaration at the start of a statement.
  static bool not_a_type_word(std::string_view t);

  // End (exclusive) of the type words of a declaration starting at i: identifiers, '::' and
  // template arguments; i itself when there are none.
  size_t type_words_end(size_t i, size_t limit, bool address_spaces) const;

  // What a '{' opens: 'b' a block of statements, 'c' a class body, 'n' a namespace or linkage
  // block, 'i' anything else (initialisers, enumerations).
  char brace_kind(size_t i, char outer) const;

  // Private arrays of function bodies become private_array, array parameters pointers.
  void find_arrays();

  // NAME [D1][D2]... at name: the index after the last ']', or 0.
  size_t dimensions_end(size_t name) const;

  void private_array_declaration(size_t first);

  // T NAME[N] as a parameter: a pointer with the bounds of what the caller passes.
  void array_parameter(size_t first);

  // Scalar and vector element types that make a pointer type without an address space.
  static bool element_type_word(std::string_view t);

  // `device float*`, `const threadgroup uint *`, `thread T*`, `uint*` ... -> ptr<...>.
  void rewrite_pointer_types();

  static bool assignment_operator(std::string_view t);

  // Whether the postfix expression that ends at token last is a bounded pointer or array: a name
  // declared so, an element of one (a row of an array of arrays), or a cast to a pointer type.
  bool bounded_operand(size_t last) const;

  // First token of the postfix expression that ends at token last (names, members, calls,
  // subscripts, parentheses), or npos.
  size_t postfix_start(size_t last) const;

  // Whether the token before i ends an operand (so an '&' or '*' at i is a binary operator).
  bool value_before(size_t i) const;

  // x[i] = ..., *p = ... and &x[i] of bounded pointers and arrays; reinterpret_cast of them.
  void rewrite_element_accesses();

  // What pipeline creation checks of a kernel: its private and threadgroup arrays.
  std::string info_symbol(const kernel_span& k) const;

  struct param {
    size_t first, last;  // tokens, excluding the attribute
    std::string attribute;
  };

  // The parameters of the list between tokens open and close.
  std::vector<param> parameters(size_t open, size_t close) const;

  // The [[...]] attribute of a parameter without blanks, and the index of its '[' (p.last if none).
  std::pair<std::string, size_t> attribute_of(const param& p) const;

  struct kept_variable {
    std::string id, type;
    bool by_reference;
  };

  // What the planner proved of a loop of rounds for handing out the whole grid's iterations in
  // contiguous shares (see rounds_together).
  struct whole_grid {
    bool alone = false;  // the kernel's other statements compute values only: no memory, no calls
    std::set<std::string_view> names;   // values alike in every thread of the grid
    std::set<std::string_view> loaded;  // read-only buffers the other statements load from
    // Variables the loop folds its passes' values into, with their operation ('+', '^', '|' or
    // '&'), and the buffers whose atomics take what they hold (see accumulated).
    std::map<std::string_view, char> accumulators;
    std::set<std::string_view> targets;
    // Variables whose first value is kg * group + kl * index in the group + kp * position in the
    // grid (of a one-dimensional grid), with kl + kp = 1: the position in the grid when
    // kg + kp * width = width.
    std::map<std::string_view, std::pair<uint64_t, uint64_t>> starts;  // kg, kp
    size_t open = 0, close = 0;  // the kernel body
  };

  // Whether tokens [first, last) compute a value from `names`, numbers, operators and elements of
  // the read-only buffers `read_only` (noted in `loaded`) only.
  bool loaded_value(size_t first, size_t last, const std::set<std::string_view>& names,
                    const std::set<std::string_view>& read_only, std::set<std::string_view>& loaded) const;

  // The linear form of tokens [first, last) in the positions of a one-dimensional grid: numbers,
  // uint casts, +, * and << by numbers, positions and variables of `forms`. Sets ok false for
  // anything else.
  struct linear {
    uint64_t kg = 0, kl = 0, kp = 0, c = 0;
  };
  linear linear_form(size_t first, size_t last, const std::map<std::string_view, linear>& forms, bool& ok) const;

  // Whether statement s computes a value of its thread and nothing else: `T x;`, `T x = e;`,
  // `const T x = e;` or `x OP= e;` with e a pure value of `names`.
  bool value_statement(const lanes_item& s, const std::set<std::string_view>& names) const;

  // --- accumulators of a loop handed out in shares ----------------------------------------------
  //
  // A variable that a loop only folds its passes' values into with one associative and commutative
  // integer operation (+, ^, | or & of a uint or int; wrap-around makes + exact in any order) ends
  // the loop as its first value combined with a value of each of the thread's passes. When all the
  // kernel does with it afterwards is to combine it in the same way again, by an atomic of every
  // thread or by a work-group reduction whose result the group's first thread adds by an atomic,
  // and the atomics go to memory the loop does not reach, only the combination over the whole grid
  // can be seen: which thread took which pass is not.

  // The operation of an operator that accumulates: '+', '^', '|' or '&', else 0.
  static char fold_operation(std::string_view x) {
    return x == "+" ? '+' : x == "^" ? '^' : x == "|" ? '|' : x == "&" ? '&' : '\0';
  }

  // Whether token j names x (not a member).
  bool names_at(size_t j, std::string_view x) const {
    return t_[j].kind == tk::ident && t_[j].text == x && !(j > 0 && (is(j - 1, ".") || is(j - 1, "->") || is(j - 1, "::")));
  }

  // The ';' ending the expression statement or declaration that starts at i, before last; 0 when
  // there is none or a block comes first.
  size_t simple_statement_end(size_t i, size_t last) const;

  // The operation that the statements of the loop body (first, last) fold into the variable `a` of
  // type `type`, or 0 unless that is all they do with it: each occurrence of a stands in
  // `a = a OP e;`, `a = e OP a;`, `a OP= e;` or `T t = a OP e;` (`T t = e OP a;`) followed by
  // `a = t;`, one OP for all, where e names none of `avoid` (values the threads keep across the
  // passes) nor a nor such a t, and is one name, number, bracketed or indexed expression (so that
  // OP is the last operation). Each t must occur in those statements only, in the kernel body
  // (open, close) too; they go to `temps`.
  char folded_by(std::string_view a, const std::string& type, size_t first, size_t last, size_t open, size_t close,
                 const std::set<std::string_view>& avoid, std::set<std::string_view>& temps) const;

  // Whether the condition [first, last) holds in the first thread of a group only: `L == 0` (or
  // `0 == L`) for L the thread's index or uint position in its group, directly or through a bool
  // variable set once so.
  bool first_thread(size_t first, size_t last, const std::vector<lanes_variable>& variables,
                    const std::vector<param>& params, const std::set<std::string_view>& changed,
                    const std::set<std::string_view>& taken) const;

  // Whether statement [first, last) is `[T u =] atomic_fetch_OP_explicit((device atomic_T*)&B[i], p,
  // memory_order_relaxed);` for p a value of `parts` of the kind given, with its type and OP, B a
  // buffer the loop [loop_first, loop_last) does not name, i alike in every thread of the grid and u
  // used nowhere else in (open, close). Notes p's token in `used` and B in the grid's targets.
  bool atomic_of(size_t first, size_t last, char kind,
                 const std::map<std::string_view, std::pair<char, char>>& parts,
                 const std::map<std::string_view, std::string>& types, const std::vector<param>& params,
                 size_t loop_first, size_t loop_last, size_t open, size_t close, std::set<size_t>& used,
                 whole_grid& g) const;

  // Finds the loop's accumulators (see above) and whether every statement after the loop that is
  // not in `others` (statements that only compute values) hands them on only as allowed: copies
  // `T c = p;`, `T r = work_group_reduce_add(p);` of a + accumulator, atomics of every thread of
  // the same operation, and `if (first thread) { copies; atomic; }` for a reduction's result.
  // False when a statement of `others` is anything else.
  bool accumulated(const lanes_item& loop, const std::vector<lanes_item>& items, const std::set<const lanes_item*>& others,
                   const std::vector<lanes_variable>& variables, const std::vector<param>& params,
                   const std::set<std::string_view>& changed, const std::set<std::string_view>& taken, whole_grid& g) const;

  // For the loop of rounds `loop`: whether every other statement of the kernel only computes
  // values (so that which thread runs which pass of the loop is seen nowhere but in the loop), the
  // values alike in every thread of the grid (parameters that are plain values and not positions
  // of a thread or group; variables set once, by their declaration, from such values) and the
  // variables that start at the thread's one-dimensional position in the grid.
  whole_grid whole_grid_of(const lanes_item& loop, const std::vector<lanes_item>& items,
                           const std::vector<lanes_variable>& variables, const std::vector<param>& params,
                           const std::set<std::string_view>& value_params, const std::set<std::string_view>& changed,
                           const std::set<std::string_view>& taken, size_t open, size_t close) const;

  // Marks in the rewritten text: the rewritten condition, body and step of a loop of rounds are
  // copied from between them into the code that runs the loop's lanes together (see apply_copies).
  size_t copies_ = 0;
  std::string marker(const std::string& what) const {
    return "/*@sm" + std::to_string(copies_) + ":" + what + "*/";
  }
  // An insertion that stands before (first) or after (last) every other one at its position.
  void add_marker(size_t pos, const std::string& what, bool first) {
    edits_.push_back({pos, 0, marker(what), first ? 0 : static_cast<size_t>(-1)});
  }
  // The line of the kernel text that holds token i.
  size_t line_of(size_t i) const {
    return 1 + static_cast<size_t>(std::count(src_.begin(), src_.begin() + static_cast<long>(t_[i].begin), '\n'));
  }

  // Whether [first, last) is an integer expression of 32-bit values every thread of the group
  // has alike: integer numbers, the names given, int and uint casts and operators that do not
  // divide.
  bool group_step(size_t first, size_t last, const std::set<std::string_view>& names) const;

  // Whether the passes of the loop of rounds at token `first` may go to the grid's groups in
  // contiguous shares of the whole iteration space instead of each thread taking its own strided
  // passes; the first token of the loop's bound if so, else 0. They may when no result depends on
  // which thread runs which pass: the kernel's other statements only compute values; v starts at
  // the thread's position in the grid and is set only by the loop's step; the condition is
  // `v < E` and the step is alike in every thread of the grid; the body reads no value a thread
  // keeps but v and values alike in the grid, sets none, calls nothing, and reaches memory only
  // through the views it indexes by v (before it moves on) or copies of v, so that each pass
  // touches elements of its own. What the text cannot show (a one-dimensional grid, a step of the
  // grid's thread count, a bound the passes reach without wrapping, views that do not partly
  // overlap) the run checks. `unchecked` says that the body indexes each view by v or a copy of
  // it, or at an offset from v a view it never stores to (which the run checks apart from those
  // it stores to). `loops`: the body may hold loops of its own (for its passes' accesses are
  // all tested, see rounds_together).
  size_t shares_bound(size_t first, const std::string& iv, size_t iv_set, size_t step_first, size_t step_last,
                      bool unchecked, const std::vector<std::string>& views, const std::vector<kept_variable>& kept, const std::set<std::string_view>& step_names,
                      const whole_grid& grid, bool loops = false) const;

  // Whether every pass of the loop at token `loop` (`while (c) {...}` or `for (; c;) {...}`) sets
  // the variable `id` of type `type` before anything reads it, `at` being its first occurrence in
  // the loop: from `at` on, statements of the body itself (under no if or inner loop) assign the
  // whole variable, or a vector's lanes until each is set, from values that do not name it, with
  // only statements that do not name it in between. The variable is then one of the pass: what a
  // pass leaves in it no later pass reads. A goto could pass those statements.
  bool set_first_in_each_pass(size_t loop, size_t at, std::string_view id, std::string_view type) const;

  // An inner loop whose passes the lanes of a chunk take together: the one loop of the body
  // (first, last) of a loop of rounds, a `while (c) {...}` or `for (; c;) {...}` statement of
  // the body itself with no loop, jump or return in it, and before it only statements whose
  // declarations are of scalars or vectors of one variable each (the values the loop and what
  // follows it read from the lane's arrays). Each lane runs the statements before the loop, then
  // the loop's passes go round the lanes in step (a lane whose loop ended waits), then each runs
  // what follows. A lane walking a column of a matrix and its neighbour walking the next one
  // then touch each row's elements together.
  struct inner_loop {
    size_t first = 0;  // 0: none
    size_t cond_first = 0, cond_last = 0, body = 0, body_end = 0;
    std::vector<std::pair<std::string, std::string>> declared;  // (name, type) before the loop
  };
  inner_loop lockstep_inner_loop(size_t first, size_t last, const std::vector<kept_variable>& kept) const;

  // Such an inner loop when it counts: `for (; a < b;)` of uint values declared before it, a set
  // once a pass at the top level of its body, to a + 1 (`a = c;` after `uint c = a + 1u;`, or
  // `a = a + 1u;`), b set nowhere in it. Its passes are then b - a (or none) when it starts, and
  // a view of `views` that it indexes only by a (before a moves on, or a copy of it taken then)
  // reaches [a, b) and nothing else: one test of that range stands for the tests of every pass.
  // (body, body_end): the body of the loop of rounds that holds it, where nothing may take the
  // address of a or b, bind a reference to them or hand them to a call.
  struct counted_loop {
    std::string var, end;            // a and b (var empty: not counted)
    std::vector<std::string> views;  // the views indexed only by a
  };
  counted_loop counted_inner_loop(const inner_loop& il, size_t body, size_t body_end, const std::set<std::string>& views) const;

  // Whether a loop inside the body (body, body_end) of a loop of rounds indexes one of `views` by
  // a value that follows the lane: one computed from the pass's v and the threads' own values by
  // arithmetic rather than loaded from memory. Neighbouring lanes then touch neighbouring
  // elements in each pass of the inner loop, and the form that runs those passes in step keeps
  // them together. A value counts as loaded when every statement that sets it (`[const] T x =
  // e;` or `x = e;`, nothing else) computes it from numbers, values alike in the grid (`grid`),
  // elements of the views and other loaded values, through casts, as_type and reinterpret too;
  // what a view's index reads does not count. The values the threads keep (`kept`: v among them)
  // come from before the pass: loaded only when alike in the grid.
  bool inner_loop_follows_lanes(size_t body, size_t body_end, const std::vector<std::string>& views,
                                const std::vector<kept_variable>& kept, const std::set<std::string_view>& grid) const;

  // How often the body (body, body_end) of a loop sets the variable `name` (its declaration included).
  size_t writes_in(std::string_view name, size_t body, size_t body_end) const;

  // Whether tokens [first, last) are a 32-bit integer value of whole numbers (no suffix but u),
  // int and uint casts, parentheses, the operators `ops` and names, each of which `name(j, depth)`
  // accepts (depth: of the parentheses around it).
  template <class F>
  bool integer_value(size_t first, size_t last, const std::set<std::string_view>& ops, F&& name) const {
    int depth = 0;
    for (size_t j = first; j < last; ++j) {
      const token& t = t_[j];
      if (is(j, "(")) {
        ++depth;
      } else if (is(j, ")")) {
        if (--depth < 0) return false;
      } else if (t.kind == tk::punct) {
        if (!ops.count(t.text)) return false;
      } else if (t.kind == tk::number) {
        for (char c : t.text)
          if (c == '.' || c == 'l' || c == 'L' || c == 'e' || c == 'E' || c == 'x' || c == 'X' || c == '\'') return false;
      } else if (t.kind != tk::ident) {
        return false;
      } else if (!(is(j - 1, "(") && is(j + 1, ")") && (t.text == "uint" || t.text == "int")) && !name(j, depth)) {
        return false;
      }
    }
    return depth == 0;
  }

  // An index of a view in a loop of rounds whose value is a start value of the pass plus an offset
  // alike in the lanes of a round.
  struct offset_access {
    std::string view;
    size_t declaration = 0;  // the index's name in its declaration (0: none)
    size_t start = 0;        // the start value's token in the index's value
    size_t value_end = 0;    // the ';' after the value
  };
  // The index name at token k: declared once in the body (body, body_end) as `uint X = A;` before k,
  // with A a sum in which one start value s of `at_start` (v before it moves on, at iv_set, or a
  // copy of it) stands as a term added at the top level, and the other terms integer numbers,
  // casts, +, - and * of 32-bit values of the group (`step_names`) or of values the threads keep
  // and the loop never sets (noted in `invariant`; the run checks them alike in the lanes). Then
  // X = s + c in 32-bit arithmetic, c alike in the lanes.
  offset_access offset_index(size_t k, const std::string& view, size_t body, size_t body_end, size_t iv_set,
                             const std::set<std::string_view>& at_start, const std::vector<kept_variable>& kept,
                             const std::set<std::string_view>& step_names, std::set<std::string>& invariant) const;

  // Whether the declaration whose name is token d, in the loop body that opens at token body, is
  // in scope at token k (no block closes between them).
  bool in_scope(size_t d, size_t body, size_t k) const;

  // Whether the names of tokens [first, last) (casts aside) mean the same everywhere in the kernel
  // being planned: each declared once, never bound to a reference or handed to a function, which
  // could set it unseen.
  bool fixed_names(size_t first, size_t last) const;

  // An index of a view in a loop of rounds computed from the pass alone: a name declared once in
  // the body as `uint X = A;` with A made of integer numbers, casts, parentheses, + - * ^ & | ~
  // << >> (total in 32-bit arithmetic: shifts count modulo the width), v before it moves on,
  // 32-bit values of the group the loop never sets, uint and int values the thread keeps and the
  // loop never sets, and other such names. Each lane's index can then be computed before the
  // round, whichever branch its access stands in: the round's least and greatest index are
  // checked once (see rounds_together).
  struct computed_access {
    std::string view;
    size_t name = 0;                 // the index's token at the access (0: none)
    std::vector<size_t> chain;       // the declarations (name tokens) it is computed by, in order
    std::set<std::string> kept_reads;  // values the threads keep that it reads
  };
  computed_access computed_index(size_t k, const std::string& view, size_t body, size_t body_end, size_t iv_set,
                                 const std::vector<kept_variable>& kept,
                                 const std::set<std::string_view>& step_names) const;

  // A loop of rounds at token `first` whose passes all threads of a group take together while
  // every one goes on: a `while (c)` or `for (; c;)` loop without break or continue whose
  // induction variable v (a uint or int the threads keep) is set only by `v = u;` after
  // `T u = v + step;`, or by `v = v + step;`, at the top of the body, with a step the group has
  // alike. If the threads of a one-dimensional group start with consecutive values of v, the
  // lanes run together in chunks of 64: v is the chunk's base plus the lane, the other values the
  // threads keep stay in arrays of the chunk, and the buffers the loop indexes are seen through
  // lane views (no call on an access), so that clang makes the loop over the lanes a vector loop.
  // The chunk leaves when a lane's loop ends and the rounds go on one thread after another.
  // Returns the code that runs it, or nothing.
  std::string rounds_together(size_t first, const std::vector<kept_variable>& kept,
                              const std::vector<kept_variable>& of_pass, const std::set<std::string_view>& step_names, const std::vector<param>& params,
                              const std::string& positions, const whole_grid& grid);

  // Copies the marked condition, body and step of each loop of rounds whose lanes run together
  // into the code that runs them; drops that code where a mark is missing.
  static std::string apply_copies(std::string text, size_t copies);

  std::string launcher(const std::string& name, size_t open, size_t close, bool lanes);

  // The source bytes [begin, end) with the edits that lie inside them (insertions at either end
  // too), in the order apply keeps.
  std::string apply(size_t begin, size_t end, std::vector<edit> edits) const;

  std::string apply() { return apply(0, src_.size(), edits_); }

  // Puts the rewritten text of each piece in the place of its placeholder.
  void fill_pieces();
};

}  // namespace softmetal::compiler::rewriting
