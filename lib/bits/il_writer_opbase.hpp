// The node of the operation graph and the graph edits.
//
// Every recorded operation is an object of a class derived from op_base (mostly as a virtual
// base through the mix-ins of the operation classes). A node holds strong references to its
// operands, and every node knows its users through intrusive reverse lists, so that linking,
// unlinking and re-targeting cost O(1) and allocate nothing:
//
//   ops[i]   operand entry   strong -> operand,       listed in the operand's refs_op
//   replace  replace link    strong -> replace target, listed in the target's refs_replace
//   (holder) value link      strong -> held node,      listed in the node's refs_holder
//   deps     dependency link weak   -> dependency,     listed in the dependency's refs_dep
//
// New links go to the front of a list, so the back holds the oldest link. All of this is plain
// single-threaded data: it is only touched by the kernel build, under global_mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "bits/debug.hpp"
#include "bits/gpu_types.hpp"
#include "bits/lib/boxed.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/node_pool.hpp"
#include "bits/lib/varlist.hpp"
#include "tamrix_bits/half.hpp"

namespace tamrix::impl {

using checkrange_types::release::Tbool;
using checkrange_types::release::Tuint;

class op_base;
class op_mem_deporder;
class OP_SCOPE_ENTRY;
class OP_SCOPE_EXIT;
class OP_ADD;
class OP_MUL;
class op_assignment;
class gpu_writer_base_impl;
struct ce_block_entry;
struct ce_block_index;
struct ce_list;

// A bit set of a node, its words in the node pool rather than apart on the heap.
using node_bitset = boost::dynamic_bitset<unsigned long, node_allocator<unsigned long>>;

// ---------------------------------------------------------------------------------------------
// Vector groups.

// The record of one vector register: its lanes are nodes (held weakly, a slot may be empty).
class vec_info : public intrusive_ptr_base<vec_info>, public varlist<vec_info> {
 public:
  vec_info() = default;
  vec_info(const vec_info&) = delete;
  vec_info& operator=(const vec_info&) = delete;

  std::vector<weak_intrusive_ptr<op_base>> slots;
  intrusive_ptr<vec_info> successor;       // the group this one was merged into, if any
  std::string regstr;                      // register name, empty until named
  // A statement that assigns the whole register (an image read's) has been written: its other
  // members, even those loaded after the first one has gone, write nothing of their own.
  bool whole_written = false;
};

// ---------------------------------------------------------------------------------------------
// Links.

struct operand_tag;
// Forgets the block the placement stage has kept for node (null: none), whose users or
// recorded block have changed; defined below op_base.
void forget_wanted_block(op_base* node) noexcept;

// A strong link to a node, listed in one of the node's reverse lists. Moving a link keeps its
// place in that list (so links can live in a vector).
template <class Tag, class Owner>
class node_link : public varlist_core<node_link<Tag, Owner>> {
  using core = varlist_core<node_link<Tag, Owner>>;

 public:
  explicit node_link(Owner* owner = nullptr) noexcept : THIS(owner) {}
  node_link(const node_link&) = delete;
  node_link& operator=(const node_link&) = delete;
  node_link(node_link&& o) noexcept : core(), ptr(std::move(o.ptr)), THIS(o.THIS) {
    take_place_of(o);
  }
  // An operand entry leaving its operand's list of users: the operand has one user fewer.
  ~node_link() { user_leaves(); }
  node_link& operator=(node_link&& o) noexcept {
    if (&o != this) {
      user_leaves();
      this->unlink();
      ptr = std::move(o.ptr);
      THIS = o.THIS;
      take_place_of(o);
    }
    return *this;
  }

  op_base* get() const noexcept { return ptr.get(); }
  op_base* operator->() const noexcept { return ptr.get(); }
  const intrusive_ptr<op_base>& node() const noexcept { return ptr; }
  explicit operator bool() const noexcept { return bool(ptr); }

  static node_link* member(core* n) noexcept { return static_cast<node_link*>(n); }

  intrusive_ptr<op_base> ptr;  // the node linked to
  Owner* THIS;                 // the object the link belongs to

 private:
  void user_leaves() noexcept {
    if constexpr (std::is_same_v<Tag, operand_tag>)
      if (this->linked()) forget_wanted_block(ptr.get());
  }
  void take_place_of(node_link& o) noexcept {
    if (!o.linked()) return;
    this->next = o.next;
    this->prev = o.prev;
    this->next->prev = this;
    this->prev->next = this;
    o.next = o.prev = &o;
  }
};

struct operand_tag;
struct replace_tag;
struct value_tag;
using operand_link = node_link<operand_tag, op_base>;          // element of ops
using replace_link = node_link<replace_tag, op_base>;          // replace
using value_link = node_link<value_tag, gpu_writer_base_impl>;  // held by a variable record

// A dependency: its owner must be emitted after key. Not owning; owned by the owner's deps.
class dep_link : public varlist_core<dep_link> {
 public:
  dep_link(op_base* key, op_base* owner) noexcept : key(key), THIS(owner) {}
  dep_link(const dep_link&) = delete;
  dep_link& operator=(const dep_link&) = delete;

  static void* operator new(std::size_t size) { return node_pool_allocate(size); }
  static void operator delete(void* link, std::size_t size) noexcept { node_pool_free(link, size); }

  static dep_link* member(varlist_core<dep_link>* n) noexcept {
    return static_cast<dep_link*>(n);
  }

  op_base* key;   // the node depended on; this link is listed in its refs_dep
  op_base* THIS;  // the depending node

 private:
  friend class dep_set;
  dep_link* older = nullptr;  // insertion order inside the owner's deps
  dep_link* newer = nullptr;
};

// The dependency set of a node: lookup by node (O(1) once the set is large; most nodes have a
// few dependencies, looked up by walking them), iteration in insertion order (the order must not
// depend on heap addresses, since it reaches the kernel text).
class dep_set {
 public:
  dep_set();
  dep_set(const dep_set&) = delete;
  dep_set& operator=(const dep_set&) = delete;
  ~dep_set();

  bool empty() const noexcept { return oldest == nullptr; }
  std::size_t size() const noexcept { return count; }
  bool contains(const op_base* key) const { return find(key) != nullptr; }
  dep_link* find(const op_base* key) const;

  // Takes ownership of a link whose key is not in the set yet; it becomes the newest.
  void insert(dep_link* link);
  // Unlinks the link from its key's refs_dep and frees it.
  void erase(dep_link* link) noexcept;
  // Frees every link, oldest first.
  void clear() noexcept;

  class iterator {
   public:
    explicit iterator(dep_link* l) noexcept : link(l) {}
    dep_link* operator*() const noexcept { return link; }
    iterator& operator++() noexcept {
      link = link->newer;
      return *this;
    }
    bool operator!=(const iterator& o) const noexcept { return link != o.link; }
    bool operator==(const iterator& o) const noexcept { return link == o.link; }

   private:
    dep_link* link;
  };
  iterator begin() const noexcept { return iterator(oldest); }
  iterator end() const noexcept { return iterator(nullptr); }

 private:
  // Sets smaller than this have no index.
  static constexpr std::size_t indexed_from = 9;

  std::unique_ptr<std::unordered_map<const op_base*, dep_link*>> index;
  std::size_t count = 0;
  dep_link* oldest = nullptr;
  dep_link* newest = nullptr;
};

// The entry a scope link is set to. A plain pointer rather than a weak reference, whose joining
// and leaving the entry's list of weak references would touch other links' nodes: a set link
// is in one of its entry's member lists, and an entry unsets every link of those as it dies.
class scope_entry_ref {
 public:
  bool valid() const noexcept { return target != nullptr; }
  // The entry; an unset link's is fatal.
  OP_SCOPE_ENTRY* get() const noexcept {
    if (target == nullptr) weak_intrusive_ptr_invalid_get();
    return target;
  }
  void reset() noexcept { target = nullptr; }

 private:
  friend class scope_link;
  OP_SCOPE_ENTRY* target = nullptr;
};

// A node's link to a scope entry (the block it was recorded in, or placed in): the entry plus
// membership in one of the entry's member lists. The entry unsets it when it dies.
class scope_link : public varlist_core<scope_link> {
 public:
  explicit scope_link(op_base* owner) noexcept : THIS(owner) {}
  scope_link(const scope_link&) = delete;
  scope_link& operator=(const scope_link&) = delete;

  bool is_set() const noexcept { return entry.valid(); }
  OP_SCOPE_ENTRY* get() const noexcept { return entry.target; }

  // Points the link at an entry and puts it at the front of members, the entry's list.
  void set(const weak_intrusive_ptr<OP_SCOPE_ENTRY>& e, varlist_core<scope_link>& members);
  // Becomes a copy of o: the same entry, at the front of the same member list (or unset).
  void assign(const scope_link& o);
  void clear() noexcept;

  static scope_link* member(varlist_core<scope_link>* n) noexcept {
    return static_cast<scope_link*>(n);
  }

  scope_entry_ref entry;
  varlist_core<scope_link>* members = nullptr;  // the list this link is in, while set
  op_base* THIS;
};

// The host-side labels of a node, in the order they came. Every constant has one (its value) and
// many nodes share the same few texts, so the list holds each text once for the whole process,
// counted by its uses, and a node with a single label keeps it in its own word: the common case
// costs no allocation, and the nodes of a long kernel do not spread a string each over the heap.
class label_list {
 public:
  using list = std::vector<std::string>;
  using value_type = std::string;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    const_iterator(const label_list* labels, std::size_t at) noexcept : labels(labels), at(at) {}
    reference operator*() const { return (*labels)[at]; }
    pointer operator->() const { return &(*labels)[at]; }
    const_iterator& operator++() noexcept {
      ++at;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++at;
      return old;
    }
    bool operator==(const const_iterator& o) const noexcept { return at == o.at; }
    bool operator!=(const const_iterator& o) const noexcept { return at != o.at; }

   private:
    const label_list* labels = nullptr;
    std::size_t at = 0;
  };
  using iterator = const_iterator;

  label_list() = default;
  label_list(const label_list&) = delete;
  label_list& operator=(const label_list&) = delete;
  ~label_list() { clear(); }
  label_list& operator=(const list& l);

  bool empty() const noexcept { return bits == 0; }
  std::size_t size() const noexcept;
  const std::string& operator[](std::size_t i) const noexcept;
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }
  void push_back(const std::string& label);
  // Puts the labels in the order of their texts.
  void sort();
  void clear() noexcept;
  friend bool operator==(const label_list& a, const list& b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
  }

  struct text;  // a shared label text and its uses

 private:
  using many = std::vector<text*>;
  // 0: no label; a text: the one label; a list, with the lowest bit set: two or more.
  std::uintptr_t bits = 0;
  many* more() const noexcept { return (bits & 1) != 0 ? reinterpret_cast<many*>(bits - 1) : nullptr; }
};

// The label texts held for the process (each as long as a list holds it).
std::size_t label_texts_held() noexcept;

// ---------------------------------------------------------------------------------------------
// The node.

// The register part of a node: its type, register name and labels. The first base of op_base.
class op_regbase {
 public:
  op_regbase() = default;
  op_regbase(const op_regbase&) = delete;
  op_regbase& operator=(const op_regbase&) = delete;

  // Whether the value carries the debug check mark, judged from the operands.
  virtual bool calc_checknan() const;
  [[noreturn]] virtual void raise_internal_error() const;

  const gpu_ti_base* type_info() const noexcept { return type_info_; }
  // An integer value starts as known to be zero (the fold stage lowers that to what its
  // computation shows); no other value has known zero bits.
  void set_type_info(const gpu_ti_base* t) noexcept {
    type_info_ = t;
    known_zero_bits = t->is_integral() ? 1000000 : 0;
  }
  unsigned int width() const { return type_info_->width(); }
  const std::string& regstr() const noexcept { return regstr_.get(); }

  // Names the register of this node and of every node that replaces it, transitively.
  void set_regstr(const std::string& name) const;

  // The members are laid out for the graph walks (see op_base). What the optimiser reads of a
  // node and of its operands (type, sequence number, known zero bits, vector group) sits beside
  // the table pointer that every virtual call reads; what only the writer and the labels use
  // comes last, before the bases that start the fields of the placement and the schedulers.
 private:
  const gpu_ti_base* type_info_ = &gpu_ti<void>::info;

 public:
  std::uint32_t seq_no = 0;
  std::int32_t known_zero_bits = 0;  // low bits known to be zero; 1000000: the value is zero
  intrusive_ptr<vec_info> vec_link;  // the vector group this node is a lane of
  std::uint32_t vec_lane = 0;
  std::int32_t pointer_scope = 0;  // 0 thread, 1 threadgroup, 2 global (pointer values)
  label_list name_list;  // host-side labels, first-seen order, no duplicates

 protected:
  ~op_regbase() = default;

 private:
  // Named by the writer, after the optimiser's walks: until then none.
  mutable boxed<std::string> regstr_;
};

// Membership in one of the optimiser's eight stage lists.
class opti_base : public dynamic_varlist<opti_base> {
 public:
  std::int32_t optimisation_stage = 0;
};

// Membership in a common-expression list of the optimiser.
class ce_base : public dynamic_varlist<ce_base> {};

// The bases the walks read (the list of all nodes, the stage lists) come last, next to the
// members below; the stage list's last, so that the first members fill its padding.
class op_base : public op_regbase,
                public intrusive_ptr_base<op_base>,
                public ce_base,
                public varlist<op_base>,
                public opti_base {
 public:
  op_base();
  explicit op_base(const std::vector<intrusive_ptr<op_base>>& operands);
  explicit op_base(const intrusive_ptr<op_base>& a);
  op_base(const intrusive_ptr<op_base>& a, const intrusive_ptr<op_base>& b);
  op_base(const intrusive_ptr<op_base>& a, const intrusive_ptr<op_base>& b,
          const intrusive_ptr<op_base>& c);
  op_base(const op_base&) = delete;
  op_base& operator=(const op_base&) = delete;

  // Nodes live in the node pool.
  static void* operator new(std::size_t size) { return node_pool_allocate(size); }
  static void operator delete(void* node, std::size_t size) noexcept { node_pool_free(node, size); }

  virtual bool is_pure() = 0;
  virtual bool is_scope_marker();
  // The node's memory-ordering part (memory accesses and barriers), or null.
  virtual op_mem_deporder* as_op_mem();
  // The node as a block marker or a constant, or null: cheaper than a dynamic_cast, which the
  // optimiser would otherwise make for every user of every node it looks at.
  virtual OP_SCOPE_ENTRY* as_scope_entry() noexcept { return nullptr; }
  virtual OP_SCOPE_EXIT* as_scope_exit() noexcept { return nullptr; }
  virtual op_assignment* as_constant() noexcept { return nullptr; }
  virtual OP_ADD* as_add() noexcept { return nullptr; }
  virtual OP_MUL* as_mul() noexcept { return nullptr; }
  virtual bool can_vectorize();
  virtual bool can_vectorize_with(op_base& other);
  virtual std::uint64_t hash() = 0;
  virtual bool equals(op_base& other) = 0;
  // Merges the node with an earlier equal node (same class, key, operands, dependencies and
  // recorded block; with same_block_only, also the same placement): the one with fewer users
  // gives its users and dependency users to the other. A merge across blocks that would close a
  // dependency cycle is undone.
  virtual void optimize_ce(Tbool same_block_only);
  virtual void optimize_self();
  virtual void optimize_commutative();
  virtual void optimize_associative();
  virtual void optimize_nullele();
  virtual void optimize_other();
  virtual void optimize_align();
  // The optimiser's per-node work after placement: folding (by the element type of the first
  // operand; a pointer operand is never folded), else the node's own rewrites; then the known
  // zero low bits of the value, and the release of a shared register that nobody reads.
  void optimize_base();
  // Multiply-add fusion of an addition whose operand is a product used nowhere else (pass 0)
  // or, when both operands are products, the first one (pass 1). Not for pointers, nor for an
  // addition that shares a variable's register.
  void optimize_mad(Tuint pass);
  virtual std::int32_t calc_align_bits() = 0;
  virtual std::int32_t align_bits();
  // Constant folding for an operand of each element type (the argument, a zero, only selects
  // the overload); true when the node has been replaced by a constant.
  virtual bool compute_constant(long long);
  virtual bool compute_constant(int);
  virtual bool compute_constant(short);
  virtual bool compute_constant(signed char);
  virtual bool compute_constant(unsigned long long);
  virtual bool compute_constant(unsigned int);
  virtual bool compute_constant(unsigned short);
  virtual bool compute_constant(unsigned char);
  virtual bool compute_constant(half_float::half);
  virtual bool compute_constant(float);
  virtual bool compute_constant(double);
  virtual bool compute_constant(bool);
  // Whether this node is known to hold a value different from other's.
  virtual bool differs_from(op_base& other);
  // Writes the node's statement.
  virtual void calc() = 0;
  ~op_base() override;

  // The text selecting lanes of this node's vector register.
  std::string swiz(const std::vector<Tuint>& swizzle) const;

  // The node as the destination of its statement: names the register on first use and declares
  // it (il_writer_regs.hpp).
  std::string save();
  // The text by which a statement reads the node; writes the node's statement first when it is
  // not written yet and no lane list is given (il_writer_regs.hpp). The flag has no effect.
  std::string load(const std::vector<Tuint>* lanes = nullptr, Tbool flag = false);

  // The fields every graph walk reads (placement, the optimiser's queues, the users) come first,
  // so that a visit touches few cache lines of a node: graphs of long kernels are far larger than
  // the caches, and their walks wait on memory more than they compute. Then the schedulers' and
  // the dependencies' fields; what a few passes read of some nodes comes last.
  // Scratch of the placement stage (bits/opt/placement.cpp): its state in the run of the stage
  // whose number it holds.
  std::uint32_t place_run = 0;
  std::uint8_t place_state = 0;
  // Whether the node is a block's exit (an OP_SCOPE_EXIT), an image read (an OP_IMAGE_READ) or a
  // block's entry (an OP_SCOPE_ENTRY): the placement's walks and the automatic dependencies ask
  // this of every node they visit, and these bits are on a line the walks read anyway, unlike the
  // node's class and its vector group.
  static constexpr std::uint8_t block_exit_kind = 1, image_read_kind = 2, block_entry_kind = 4;
  std::uint8_t walk_kind = 0;
  bool closes_block() const noexcept { return (walk_kind & block_exit_kind) != 0; }
  bool reads_image() const noexcept { return (walk_kind & image_read_kind) != 0; }
  bool opens_block() const noexcept { return (walk_kind & block_entry_kind) != 0; }
  bool wanted_block_known = false;
  bool emitted = false;
  std::uint8_t auto_deps_visited = 0;
  bool checknan_flag = false;
  // Whether an automatic dependency of the node is recorded (add_auto_dependency).
  bool has_auto_deps = false;
  // The block the placement stage computed from the node's recorded block and the blocks of its
  // users, valid while wanted_block_known: every change of these (a user comes or goes, a user's
  // block or the recorded block changes) clears it. The later runs of the stage look at thousands
  // of waiting nodes to find the few that move; a constant that every statement reads would
  // otherwise have all its users walked again in each of them.
  OP_SCOPE_ENTRY* wanted_block_memo = nullptr;
  // The block of a user is read with its kind for every user the placement's walks visit: the
  // two sit side by side, most often on one cache line.
  scope_link placement{this};
  varlist_core<operand_link> refs_op;       // operand entries of the users
  varlist_core<replace_link> refs_replace;  // replace links of nodes that write our register
  std::vector<operand_link, node_allocator<operand_link>> ops;
  replace_link replace{this};
  scope_link recorded_in{this};
  std::int32_t pass_state = 0;
  std::int32_t deps_mark = 0;
  float sched_weight0 = 0;
  float sched_weight1 = 0;
  float sched_priority = 0;
  // The plain scheduler's place of the node in its walk around blocks, valid in the numbering
  // whose run it holds (0: none).
  std::uint32_t sched_place_run = 0;
  std::uint32_t sched_place = 0;
  std::int32_t mem_order = 0;
  dep_set deps;
  std::uint64_t deps_sum = 0;       // wrapping sum of the addresses added as dependencies
  varlist_core<dep_link> refs_dep;  // dependency links of nodes that follow this one
  varlist_core<value_link> refs_holder;  // value links that hold this node
  node_bitset pred_bits;
  // The memory a pointer or a memory access may reach (bits/opt/storage.cpp): only those nodes
  // have a set.
  boxed<node_bitset> storage_bits;
  // The node's entry in the index by block of the merge candidates it is listed with, and that
  // index, while it has one (il_writer_opbase.cpp).
  ce_block_entry* ce_entry = nullptr;
  ce_block_index* ce_index = nullptr;
  // The list of merge candidates the node was last put in; it is still there while it is a
  // member of a list at all.
  ce_list* ce_in = nullptr;

 private:
  void enter_graph();
  // The constructors of one to three operands, without a vector of them.
  explicit op_base(std::initializer_list<const intrusive_ptr<op_base>*> operands);
};

inline void forget_wanted_block(op_base* node) noexcept {
  if (node != nullptr) node->wanted_block_known = false;
}

// The eight stage lists of the optimiser; a node in list k has optimisation_stage k.
constexpr int optimize_stage_count = 8;
extern varlist_core<opti_base> optimize_stage_list[optimize_stage_count];

inline op_base* stage_member(varlist_core<opti_base>* n) noexcept {
  return static_cast<op_base*>(dynamic_varlist<opti_base>::member(n));
}

// The node as a constant; null for another node or none.
inline op_assignment* constant_node(op_base* node) noexcept {
  return node != nullptr ? node->as_constant() : nullptr;
}

// A constant that can be read as a number (pointer constants cannot); null for anything else.
inline op_assignment* numeric_constant(op_base* node) {
  auto* c = constant_node(node);
  return c != nullptr && !node->type_info()->is_pointer() ? c : nullptr;
}

// Puts a node that has moved on back at the front of stage list 0; a node at stage 0 stays.
void put_back_to_stage0(op_base* node) noexcept;

// ---------------------------------------------------------------------------------------------
// Graph edits.

void push_operand(op_base* node, const intrusive_ptr<op_base>& operand);
void operand_link_assign(operand_link& link, const intrusive_ptr<op_base>& target) noexcept;
void operand_link_assign(operand_link& link, const operand_link& other) noexcept;
void replace_link_assign(replace_link& link, const intrusive_ptr<op_base>& target) noexcept;
void replace_link_assign_op(op_base* node, op_base* target) noexcept;
void value_link_assign(value_link& link, const intrusive_ptr<op_base>& target) noexcept;
void value_link_assign_op(value_link& link, op_base* target) noexcept;

// node must be emitted after dep. False when dep was a dependency already.
bool add_dependency(op_base* node, op_base* dep);
void remove_dependency(op_base* node, op_base* dep) noexcept;
// Counts the dependencies that add_dependency added and remove_dependency removed, so that a
// pass can tell that no single dependency came or went since it looked (it wraps; only compared).
extern std::uint64_t dependency_edits;
// Adds the dependency unless node has it already, and records it as automatic: one list of every
// node's, in the order they came, rather than a list in each node for what lasts the length of a
// check. remove_auto_dependencies (bits/dependencies.hpp) takes them all away again.
void add_auto_dependency(op_base* node, op_base* dep);
// The automatic dependencies recorded for node, oldest first.
std::vector<op_base*> recorded_auto_dependencies(const op_base* node);

// Replaces old by replacement in the graph (users, names, placement, vector lane, known zero
// bits). The old node keeps its own links.
void move_lists(const intrusive_ptr<op_base>& old, const intrusive_ptr<op_base>& replacement);
void set_vec_info(op_base* node, const intrusive_ptr<vec_info>& group, std::uint32_t lane);
void add_name(op_base* node, const std::string& text);
bool ops_differ(op_base* a, op_base* b);
// Queues a node again for every stage, with its users and their users (a fold of theirs may
// depend on it). While fold_stage_running is set (the fold stage of the optimiser runs), any of
// them that still waits for that stage in this round keeps its place.
void requeue_optimize(op_base* node) noexcept;
extern bool fold_stage_running;
// Empties the optimiser's lists of merge candidates (at the end of every optimiser run).
void clear_ce_candidates() noexcept;

// Walks the owners of a node's reverse lists, oldest link first.
template <class F>
void for_each_user(op_base* node, F&& f) {
  walk_oldest_first(node->refs_op, &operand_link::member, [&](operand_link* l) { f(l->THIS); });
}

}  // namespace tamrix::impl
