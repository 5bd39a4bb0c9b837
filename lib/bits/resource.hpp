#pragma once
// Memory-space descriptions: what the generated source knows of a memory resource (its name,
// element type, address-space words, whether the kernel reads or writes it, the host memory
// object a kernel parameter is bound to). Memory nodes, the optimiser and the kernel source
// writer work on descriptions; the resources themselves hold them through mem_info.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace softmetal {
class object;
}

namespace tamrix::impl {

class gpu_ti_base;
class gpu_writer_base_impl;
class op_base;
class rundata;
class tamrix_device_impl;
class texbuf;
class OP_SCOPE_ENTRY;

// A memory description. Every description created during a write loop takes the next id of the
// generation state and is linked into varlist<resource_info>, the descriptions of the current
// generation, until the next reset of the generation state unlinks it.
class resource_info : public intrusive_ptr_base<resource_info>, public varlist<resource_info> {
 public:
  explicit resource_info(const gpu_ti_base* element_type);
  resource_info(const resource_info&) = delete;
  resource_info& operator=(const resource_info&) = delete;
  virtual ~resource_info();

  // The kernel-source type name of a pointer to the elements; only buffer descriptions have one.
  virtual std::string ptr_type_name() const;
  // Prefix of the source name ("gb", "lb", "pb", "image").
  virtual std::string name_prefix() const = 0;
  // The Metal address-space words: for a declaration of the memory, for a pointer into it.
  virtual std::pair<const char*, const char*> addrspace_metal() const = 0;
  virtual bool is_ptr() const { return false; }
  // 0 thread, 1 threadgroup, 2 global, 3 other (images).
  virtual std::int32_t scope() const { return 3; }

  // The source name: the prefix followed by the id in decimal.
  std::string name() const;

  texbuf* map_res = nullptr;   // host memory object a kernel parameter is bound to (no reference)
  texbuf* map_res2 = nullptr;
  std::int32_t buffer_index = 0;
  bool is_written = false;  // the kernel stores to this memory (the signature omits "const ")
  bool is_read = false;     // the kernel loads from this memory
  const gpu_ti_base* type;  // element type
  std::uint32_t id;
  std::int32_t dims = 1;
  bool is_array = false;
  std::int32_t param_slot = -1;
  std::int32_t param_base = -1;
  // For a buffer parameter of a build for calls whose buffers share memory: its class of
  // buffers over one memory (see memory_sharing); -1 when it shares memory with no other.
  std::int32_t shared_memory = -1;
};

// Whether two descriptions are one memory: the same description, or buffer parameters that the
// calls of the build bind over overlapping memory. (Pointers may reach any memory of their
// space; callers test them apart.)
inline bool same_memory(const resource_info& a, const resource_info& b) {
  return &a == &b || (a.shared_memory != -1 && a.shared_memory == b.shared_memory);
}

// Memory that is a kernel parameter.
class param_resource_info : public virtual resource_info {
 protected:
  // The most derived class builds the resource_info part.
  param_resource_info() : resource_info(nullptr) {}
  // Registers the description as a parameter of the kernel being generated: without tex, a
  // buffer argument of every call (buffer_index: the length of the kernel's list of call buffers
  // minus 2, so the kernel's parameter and gather buffers get -2 and -1); with tex, a parameter
  // bound to that host memory object (map_res, no reference; the kernel keeps a weak one).
  explicit param_resource_info(texbuf* tex);
};

// The format of an image as the kernel sees it.
struct image_format {
  std::uint32_t channels = 4;
  bool normalized = false;  // integer pixel data read and written as normalised floats
};

// The description of an image parameter.
class image_resource_info : public param_resource_info {
 public:
  image_resource_info(const gpu_ti_base* element_type, image_format format, std::int32_t dims,
                      bool is_array);
  // An image parameter of the kernel being generated: bound to tex, or (null) supplied by every
  // call (see param_resource_info).
  image_resource_info(const gpu_ti_base* element_type, image_format format, std::int32_t dims,
                      bool is_array, texbuf* tex);

  std::string name_prefix() const override { return "image"; }
  std::pair<const char*, const char*> addrspace_metal() const override {
    return {"IMAGE", "IMAGE"};
  }

  image_format format;
};

// The Metal address-space words of the memory that pointers of the given pointee type and memory
// space (0 thread, 1 threadgroup, 2 global) reach. Another space ends in internal_error.
std::pair<const char*, const char*> ptr_addrspace_metal(const gpu_ti_base* pointee,
                                                        std::int32_t space);

// The description of buffer-like memory (global, threadgroup, private, reached by pointers).
class buffer_resource_info : public virtual resource_info {
 public:
  // The element type's pointer type name.
  std::string ptr_type_name() const override;

  // 32-bit words (1 or 2) of the element count the kernel receives for the buffer.
  std::uint32_t size_words = 1;

 protected:
  // The most derived class builds the resource_info part.
  buffer_resource_info() : resource_info(nullptr) {}
};

// Local or private memory (arrays placed in pools).
class buffer_resource_info_localprivate : public virtual buffer_resource_info {
 protected:
  buffer_resource_info_localprivate() : resource_info(nullptr) {}
};

// The prefix and Metal words of memory space S (0 thread, 1 threadgroup, 2 global).
template <int S>
struct buffer_space_traits;
template <>
struct buffer_space_traits<0> {
  using base = buffer_resource_info_localprivate;
  static constexpr const char* prefix = "pb";
};
template <>
struct buffer_space_traits<1> {
  using base = buffer_resource_info_localprivate;
  static constexpr const char* prefix = "lb";
};
template <>
struct buffer_space_traits<2> {
  using base = buffer_resource_info;
  static constexpr const char* prefix = "gb";
};

// Buffer memory of space S.
template <int S>
class buffer_resource_info_scope : public virtual buffer_space_traits<S>::base {
 public:
  // A description of local (S 1) or private (S 0) memory of the element type, size words 1.
  explicit buffer_resource_info_scope(const gpu_ti_base* element_type)
      : resource_info(element_type) {}

  std::string name_prefix() const override { return buffer_space_traits<S>::prefix; }
  std::pair<const char*, const char*> addrspace_metal() const override {
    return ptr_addrspace_metal(this->type, S);
  }
  std::int32_t scope() const override { return S; }

 protected:
  buffer_resource_info_scope() : resource_info(nullptr) {}
};

// A global buffer that is a kernel parameter ("gb<id>", "device" memory).
class buffer_resource_info_global : public buffer_resource_info_scope<2>,
                                    public param_resource_info {
 public:
  // Takes the next id, registers the parameter (see param_resource_info) and keeps size_words.
  buffer_resource_info_global(const gpu_ti_base* element_type, std::uint32_t size_words,
                              texbuf* tex);
};

// Reserves the parameter words of a size value of the memory when none are reserved yet:
// param_slot becomes the kernel's parameter-word counter, which grows by
// words * ((dims + is_array) * 2 - 1).
void reserve_size_words(resource_info& info, std::uint32_t words);

// Any memory resource a kernel can touch. Reference counted (0 when built; the creator takes the
// first reference); weak references see it destroyed.
class resource_impl : public intrusive_ptr_base<resource_impl> {
 public:
  resource_impl() = default;
  resource_impl(const resource_impl&) = delete;
  resource_impl& operator=(const resource_impl&) = delete;
  virtual ~resource_impl();

  // Records a load of the element at position pos and returns the loaded value.
  virtual intrusive_ptr<op_base> read(const intrusive_ptr<op_base>& pos) = 0;
  // Records a store of value to the element at position pos.
  virtual void write(const intrusive_ptr<op_base>& pos, const intrusive_ptr<op_base>& value) = 0;
  // Makes the variable a reference to the element at position pos. Memory without element
  // references (images) ends in internal_error.
  virtual void set_ref(const intrusive_ptr<op_base>& pos, gpu_writer_base_impl& var);
  // The start of a local or private array in its pool; 0 for other memory.
  virtual std::uint32_t lds_offset() { return 0; }
  // The element count of a local or private array; other memory ends in internal_error.
  virtual std::uint32_t lds_size();

  intrusive_ptr<resource_info> mem_info;  // the memory description
};

// Base of the buffer-like resources; varlist<global_buffer_base> lists the live ones.
class global_buffer_base : public virtual resource_impl, public varlist<global_buffer_base> {};

// Marker base of global-memory resources.
class uav_base : public virtual resource_impl {};

// Element access in one memory space (MEMTYPE, a description class); varlist of the space lists
// the live resources of it.
template <class MEMTYPE>
class global_buffer_type_base : public virtual global_buffer_base,
                                public varlist<global_buffer_type_base<MEMTYPE>> {
 public:
  // Loads and stores of an element (the position counts elements of the resource; a pool offset
  // is added), ordered against the accesses of other blocks.
  intrusive_ptr<op_base> read(const intrusive_ptr<op_base>& pos) override;
  void write(const intrusive_ptr<op_base>& pos, const intrusive_ptr<op_base>& value) override;
  void set_ref(const intrusive_ptr<op_base>& pos, gpu_writer_base_impl& var) override;
};

// The typed layer: elements of T in memory space MEMTYPE.
template <class T, class MEMTYPE>
class mem_common : public global_buffer_type_base<MEMTYPE> {};

// A global-memory buffer of T: a kernel parameter. Without tex a buffer argument of every call;
// with tex bound to that host memory object, sharing the description of every earlier buffer of
// the write loop over the same object. tex2, when given, is recorded as the second object.
template <class T>
class uav_impl : public mem_common<T, buffer_resource_info_global>, public uav_base {
 public:
  uav_impl(std::uint32_t size_words, texbuf* tex, texbuf* tex2);
};

// A pool of local or private arrays: every array of one memory space and element type that a
// write loop creates is a range of elements of the pool, which the kernel declares once as an
// array named by info. Positions and lengths count elements.
class lds_allocator {
 public:
  explicit lds_allocator(const intrusive_ptr<resource_info>& info) : info(info) {}
  lds_allocator(const lds_allocator&) = delete;
  lds_allocator& operator=(const lds_allocator&) = delete;

  // Reserves n elements (the smallest free range that fits, the earliest among equal ones;
  // else at top) and returns the start.
  std::uint32_t allocate(std::uint32_t n);
  // Returns [start, end) to the pool, joining it with adjacent free ranges; a free range
  // reaching top lowers top. An empty range changes nothing.
  void release(std::uint32_t start, std::uint32_t end);

  std::uint32_t top = 0;         // one past the highest element in use
  std::uint32_t high_water = 0;  // the largest top reached: the declared length
  // Free ranges below top, start to end (exclusive): disjoint, never adjacent, none ends at top.
  std::map<std::uint32_t, std::uint32_t> free_ranges;
  intrusive_ptr<resource_info> info;
};

// One reserved range of a pool; the last holder gives it back.
class lds_patch_lock {
 public:
  lds_patch_lock(const std::shared_ptr<lds_allocator>& alloc, std::uint32_t n)
      : alloc(alloc), start(alloc->allocate(n)), end(start + n) {}
  lds_patch_lock(const lds_patch_lock&) = delete;
  lds_patch_lock& operator=(const lds_patch_lock&) = delete;
  ~lds_patch_lock() { alloc->release(start, end); }

  std::shared_ptr<lds_allocator> alloc;
  std::uint32_t start;
  std::uint32_t end;
};

// A local or private array: a range of the pool of its memory space and element type. Its
// description is the pool's (the array's own fresh one survives only as a new pool's).
class tempmem_base : public virtual resource_impl {
 public:
  // The element count of the range (0 without one) and its start in the pool.
  virtual std::uint32_t size() { return lock ? lock->end - lock->start : 0; }
  virtual std::uint32_t offset() { return lock ? lock->start : 0; }
  ~tempmem_base() override = default;

  std::uint32_t lds_offset() override { return offset(); }
  std::uint32_t lds_size() override { return size(); }

  std::shared_ptr<lds_allocator> alloc;  // the pool
  // The range; shared with the recording scopes that accessed a local array (they keep it
  // until the program function's outermost scope closes). Released before the pool.
  std::shared_ptr<lds_patch_lock> lock;

 protected:
  // Places size elements in the pool of info's memory space and element type (a new pool,
  // named by info, registers its declaration). A backend other than Metal ends in
  // internal_error.
  tempmem_base(unsigned long size, const intrusive_ptr<buffer_resource_info_localprivate>& info);
};

// A local (threadgroup) array of T.
template <class T>
class lds_impl : public mem_common<T, buffer_resource_info_scope<1>>, public tempmem_base {
 public:
  explicit lds_impl(unsigned long count);
};

// A private (thread) array of T.
template <class T>
class private_impl : public mem_common<T, buffer_resource_info_scope<0>>, public tempmem_base {
 public:
  explicit private_impl(unsigned long count);
};

// The reference of a variable to one element of a resource: reading the variable reads the
// element, assigning it writes the element.
class resource_ref_impl_base {
 public:
  resource_ref_impl_base() = default;
  // A reference at position pos (a 4-byte position must be unsigned int: else the process
  // stops on an assertion). aligned: the element starts on a 4-byte boundary of its memory.
  resource_ref_impl_base(const intrusive_ptr<op_base>& pos, bool aligned);
  resource_ref_impl_base(const resource_ref_impl_base&) = delete;
  resource_ref_impl_base& operator=(const resource_ref_impl_base&) = delete;

  // The element's value, as a new read.
  virtual intrusive_ptr<op_base> read() = 0;
  // Records a store of value to the element.
  virtual void write(const intrusive_ptr<op_base>& value) = 0;
  // The resource, as a new counted reference.
  virtual intrusive_ptr<resource_impl> get_resource() = 0;
  virtual ~resource_ref_impl_base() = default;

  intrusive_ptr<op_base> pos;
  bool aligned = true;
};

template <class RESOURCE>
class resource_ref_impl;

// The reference to an element of a buffer, a local or a private array.
template <class MEMTYPE>
class resource_ref_impl<global_buffer_type_base<MEMTYPE>> : public resource_ref_impl_base {
 public:
  resource_ref_impl(const intrusive_ptr<op_base>& pos, bool aligned,
                    global_buffer_type_base<MEMTYPE>* resource)
      : resource_ref_impl_base(pos, aligned), resource(resource), typed(resource) {}
  ~resource_ref_impl() override {
    resource.reset();
    pos.reset();
  }

  intrusive_ptr<op_base> read() override { return typed->global_buffer_type_base<MEMTYPE>::read(pos); }
  void write(const intrusive_ptr<op_base>& value) override {
    typed->global_buffer_type_base<MEMTYPE>::write(pos, value);
  }
  intrusive_ptr<resource_impl> get_resource() override { return resource; }

  intrusive_ptr<resource_impl> resource;

 private:
  global_buffer_type_base<MEMTYPE>* typed;
};

// The element index of the reference counted in elements of the access type: the position
// itself for the element width, the position divided for a multiple of it. A reference that is
// not aligned: "value not aligned. ..." and EX::syntax; a width that is no multiple stops the
// process on an assertion; a resource that is not a buffer throws std::bad_cast.
intrusive_ptr<op_base> getpos(const resource_ref_impl_base& ref, const gpu_ti_base* access_type);

// The resource standing for all memory reached through pointers to the element type in memory
// space scope (0 thread, 1 threadgroup, 2 global), made on first use in a write loop (pointer.hpp);
// another space ends in internal_error.
intrusive_ptr<resource_impl> get_ptr_resource_info(const gpu_ti_base* element_type,
                                                   std::int32_t scope);

// ---------------------------------------------------------------------------------------------
// Memory access nodes.

// Barrier counts per memory type: an access records the count of its memory when it is made
// (accesses of different epochs are never merged). Never reset.
extern std::uint32_t global_barrier_count;
extern std::uint32_t threadgroup_barrier_count;
extern std::uint32_t image_barrier_count;

class op_mem_linear;

// An ordering node (memory access or barrier). varlist<op_mem_deporder> lists the live ones,
// newest first; a new node depends on the one recorded just before it (program order). When the
// graph is optimised, a node drops its dependencies on earlier nodes it may pass (order_deps);
// when it dies, the nodes that depended on it take over its dependencies.
class op_mem_deporder : public virtual op_base, public varlist<op_mem_deporder> {
 public:
  op_mem_deporder* as_op_mem() override { return this; }
  // Whether this node may be executed before the earlier one: the earlier node's answer for this
  // node's kind. A node without an answer of its own keeps its place.
  virtual bool may_pass(op_mem_deporder& earlier);
  // This node's answers, as the earlier one, for a later node of each kind.
  virtual bool may_pass_read(op_mem_linear& later);
  virtual bool may_pass_write(op_mem_linear& later);
  virtual bool may_pass_image_read(op_mem_deporder& later);
  virtual bool may_pass_image_write(op_mem_deporder& later);
  virtual bool may_pass_atomic(op_mem_deporder& later);
  virtual bool may_pass_barrier(op_mem_deporder& later);
  void optimize_self() override { order_deps(); }
  // Replaces the dependencies on earlier ordering nodes this one may pass by dependencies on the
  // nearest ones it may not pass along every chain; the nodes after it keep their order through
  // it. Members of vector groups are left alone.
  void order_deps();
  ~op_mem_deporder() override;

  // The memory types this node writes (memory_type_bit), none for a read or a barrier.
  std::uint8_t written_memory = 0;

 protected:
  op_mem_deporder();
};

// An access's place in the index of linear accesses while the optimiser merges them: the
// non-constant part of its element index (null for a constant index) and the constant part.
class op_mem_optibase : public dynamic_varlist<op_mem_optibase> {
 public:
  std::int64_t offset = 0;
  op_base* base = nullptr;
};

// A memory access: the accessed memory's description, the type moved, its place in a vector
// group (width 1, lane 0 for a plain access) and the barrier epoch.
class op_mem : public virtual op_base,
               public virtual op_no_compute_constant,
               public op_mem_deporder,
               public op_mem_optibase,
               public varlist<op_mem> {
 public:
  std::uint64_t hash() override;
  bool equals(op_base& other) override;
  bool can_vectorize_with(op_base& other) override;
  std::int32_t calc_align_bits() override { return 0; }
  // Binds the access to the resource: takes its description; a global buffer joins the current
  // block's list of accessed global resources.
  virtual void attach(const intrusive_ptr<resource_impl>& resource);
  // Fills the access's resource set (storage_bits) for the ordering; nothing by default.
  virtual void set_resource_set() {}
  // Enters the access in the index of linear accesses; nothing by default.
  virtual void split_address() {}
  // Tries to make this access the leader of a group of n neighbouring accesses (at least m found)
  // when its offset is i modulo n; nothing by default.
  virtual void group_accesses(std::uint32_t, std::uint32_t, std::uint32_t) {}

  intrusive_ptr<resource_info> mem_info;
  const gpu_ti_base* elem_type = nullptr;
  std::uint32_t vec_width = 1;
  std::uint32_t vec_lane = 0;
  std::uint32_t barrier_epoch = 0;

 protected:
  op_mem() = default;
};

class op_mem_read : public op_pure, public virtual op_mem, public varlist<op_mem_read> {
 public:
  // The block the read was recorded in.
  intrusive_ptr<OP_SCOPE_ENTRY> read_scope;
};
class op_mem_write : public op_nopure, public virtual op_mem, public varlist<op_mem_write> {};

// Accesses addressed by an element position (operand 0; a write's value is operand 1). The
// ordering answers, store forwarding, dead-store removal and merging of reads, writes and atomics
// (which are both) live here.
class op_mem_linear : public virtual op_mem, public varlist<op_mem_linear> {
 public:
  enum access_kind : std::int8_t { read_access, write_access, atomic_access };
  virtual const gpu_ti_base* value_type() = 0;
  access_kind kind();

  bool may_pass(op_mem_deporder& earlier) override;
  bool may_pass_read(op_mem_linear& later) override;
  bool may_pass_write(op_mem_linear& later) override;
  bool may_pass_image_read(op_mem_deporder&) override { return true; }
  bool may_pass_image_write(op_mem_deporder&) override { return true; }
  bool may_pass_barrier(op_mem_deporder& later) override;
  // order_deps, then for a read the forwarding of an earlier store's value, for a write the
  // removal of an earlier store nothing can observe.
  void optimize_self() override;
  // Through a pointer: the pointer's set; else the bit of the accessed memory.
  void set_resource_set() override;
  void split_address() override;
  void group_accesses(std::uint32_t i, std::uint32_t n, std::uint32_t m) override;

 private:
  void forward_stored_value();
  void remove_dead_store();
  std::int8_t kind_ = -1;
};

class op_mem_read_linear : public virtual op_mem_read, public virtual op_mem_linear {
 public:
  const gpu_ti_base* value_type() override { return type_info(); }
  // "R = N[X];", its checked and threadgroup forms, and the vector and lane forms of a group.
  void calc() override;
};

class op_mem_write_linear : public virtual op_mem_write, public virtual op_mem_linear {
 public:
  const gpu_ti_base* value_type() override { return ops[1]->type_info(); }
  // "N[X]=V;", its checked and threadgroup forms, and the lane forms of a group.
  void calc() override;
};

// Whether two accesses cannot touch the same memory: different memory spaces, different memory
// without pointers, or resource sets without a common bit (the first one's must be sized).
bool disjoint_memory(op_mem& first, op_mem& second);

// The exponent of a power of two; another n: "log2_exact: bad a=<n>" and EX::general.
std::uint32_t log2_exact(std::uint32_t n);

// Empties the index of linear accesses (at the end of every optimisation).
void clear_linear_access_index();

// The memory types that blocks keep track of while a kernel records: their bit in a mask of
// types and its position.
template <class MEMTYPE>
constexpr int memory_type_slot() {
  if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_global>)
    return 0;
  else if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_scope<1>>)
    return 1;
  else if constexpr (std::is_same_v<MEMTYPE, buffer_resource_info_scope<0>>)
    return 2;
  else
    return 3;
}
constexpr int memory_type_slots = 4;
template <class MEMTYPE>
constexpr std::uint8_t memory_type_bit() {
  return std::uint8_t(1u << memory_type_slot<MEMTYPE>());
}

// The live reads and writes of one memory type.
template <class MEMTYPE>
class op_mem_read_mt : public virtual op_mem_read, public varlist<op_mem_read_mt<MEMTYPE>> {};
template <class MEMTYPE>
class op_mem_write_mt : public virtual op_mem_write, public varlist<op_mem_write_mt<MEMTYPE>> {
 protected:
  op_mem_write_mt() { this->written_memory |= memory_type_bit<MEMTYPE>(); }
};

// The load of one element of memory MEMTYPE.
template <class MEMTYPE>
class OP_MEM_READ : public virtual op_mem_read_linear, public virtual op_mem_read_mt<MEMTYPE> {
 public:
  OP_MEM_READ() : op_base() {}
  void calc() override;
};

// The store of one element to memory MEMTYPE.
template <class MEMTYPE>
class OP_MEM_WRITE : public op_mem_write_linear, public virtual op_mem_write_mt<MEMTYPE> {
 public:
  OP_MEM_WRITE() : op_base() {}
  void calc() override;
};

// The reads of each memory type that writes and atomics recorded later order themselves against,
// by the open block that holds each read (or the block it was recorded in, closed since). A read
// made in the current block joins them:
void note_recorded_read(int slot, op_mem_read* read);
// A write or atomic of memory type slot, to memory mine, is about to join the current block.
// Every earlier read that may see that memory stays inside the innermost block common to both;
// with block_follows, the block inside that one that holds the write follows the read (a block
// that follows one of these follows them all, as the blocks that write a memory type follow each
// other).
void order_earlier_reads(int slot, resource_info& mine, bool block_follows);

// Records a load of the element at pos of the resource (memory MEMTYPE) and returns it.
template <class MEMTYPE>
intrusive_ptr<op_base> record_mem_read(resource_impl& resource, const intrusive_ptr<op_base>& pos);
// Records a store of value to the element at pos of the resource (memory MEMTYPE) in the current
// block.
template <class MEMTYPE>
void record_mem_write(resource_impl& resource, const intrusive_ptr<op_base>& pos,
                      const intrusive_ptr<op_base>& value);

namespace interface {
extern "C" {
// Makes target a reference to the element of resource at the index variable's value (read
// through its own reference when it is one). No lock; an exception ends the process.
void tamrix_4_res_ref(resource_impl* resource, gpu_writer_base_impl* index,
                      gpu_writer_base_impl* target) noexcept;
// Returns when the variable is a reference; otherwise reports it and aborts.
void tamrix_4_reftest(gpu_writer_base_impl* var);

// Kernel memory. The handle in *out holds one reference (give it back with
// tamrix_4_delete_resource_base); the exports run inside the lock of the build.
// A global buffer of the indexed element type that every call binds anew.
errno_type tamrix_4E_uav_create(resource_impl** out, std::uint32_t type_index,
                                std::uint32_t size_words);
// A global buffer over a host memory object; one kernel parameter per object and write loop.
errno_type tamrix_4E_uav_create_fromtex(resource_impl** out, texbuf* tex, texbuf* tex2,
                                        std::uint32_t type_index, std::uint32_t size_words);
// A private (scope 0) or local (scope 1) array of count elements; debug element types are
// refused (code 4).
errno_type tamrix_4E_lds_create_fromsizescope(resource_impl** out, unsigned long count,
                                              std::int32_t scope, std::uint32_t type_index);
// The element count of a local or private array; an exception ends the process.
std::uint32_t tamrix_4_lds_size(resource_impl* resource) noexcept;
}
}  // namespace interface

// A shared-virtual-memory buffer, the object a device with shared virtual memory hands out and its
// owner deletes with tamrix_4_delete_svm_buffer_impl. No device of this system makes one
// (svm_create refuses); the deletion export exists for callers that link against it.
class svm_buffer {
 public:
  virtual ~svm_buffer() = default;
};

// Host exports for buffers (the header layer's and the library's own way to device memory).
// Handles are raw texbuf pointers holding one reference; runs come with one reference for the
// receiver. Offsets, sizes, begins and ends are bytes; every range is checked against the buffer
// (code 4 and nothing touched when it does not fit). Access bits: 1 read, 2 write, 4 contents need
// not be read in; the 4E creation forms take the older encoding.
namespace interface {
extern "C" {
// References: lock adds one, unlock drops one (null: nothing) and destroys on the last.
int tamrix_4_tab_lock(texbuf* t);
int tamrix_4_tab_unlock(texbuf* t);
// The buffer's byte size (0 for null); a handle that is not a buffer throws std::bad_cast.
std::uint64_t tamrix_4_tab_size(texbuf* t);
// The object's device, without a reference.
tamrix_device_impl* tamrix_4_tab_get_device(texbuf* t);
// SHA-256 of the contents into out[0..32).
errno_type tamrix_4E_utils_get_hash(texbuf* t, std::uint8_t* out);
errno_type tamrix_4E_utils_get_hash_ignore_uninit(texbuf* t, std::uint8_t* out);

// A buffer of size elements of the type of type_index, over host memory when host is not null.
errno_type tamrix_43E_tex_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::int32_t access, std::uint64_t interop, void* host,
                                 std::int32_t type_index, const void* member_table,
                                 const void* member_table2);
errno_type tamrix_4E_tex_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                std::int32_t old_access, std::uint64_t interop, void* host,
                                std::int32_t type_index, const void* member_table,
                                const void* member_table2);
// A buffer over an existing Metal buffer.
errno_type tamrix_4E_tex_create_metal(texbuf** out, tamrix_device_impl* device,
                                      softmetal::object* metal_buffer, std::int32_t type_index);
// A handle on the same memory with another element type.
errno_type tamrix_4E_tex_create_re(texbuf** out, texbuf* t, std::int32_t type_index);

// Host mappings of byte ranges: a null or image handle maps nothing (*out null, 0). While mapped,
// further maps must name the same range and may not add the write bit.
errno_type tamrix_43E_tex_lock_map(texbuf* t, void** out, std::uint64_t begin, std::uint64_t end,
                                   std::int32_t access);
errno_type tamrix_4E_tex_lock_map(texbuf* t, void** out, std::uint64_t begin, std::uint64_t end);
errno_type tamrix_4E_tex_release_map(texbuf* t);

// Copies and fills returning their run, and their synchronous forms.
errno_type tamrix_41E_copy(rundata** out, texbuf* source, texbuf* destination, std::uint64_t size,
                           std::uint64_t dest_offset, std::uint64_t source_offset);
errno_type tamrix_41E_copy_to_host(rundata** out, texbuf* t, void* host, std::uint64_t offset,
                                   std::uint64_t size);
errno_type tamrix_41E_copy_from_host(rundata** out, texbuf* t, const void* host,
                                     std::uint64_t offset, std::uint64_t size);
errno_type tamrix_41E_fill_buffer(rundata** out, texbuf* t, const void* pattern,
                                  std::uint64_t pattern_size, std::uint64_t begin,
                                  std::uint64_t end);
errno_type tamrix_4E_copy(texbuf* source, texbuf* destination, std::uint64_t size,
                          std::uint64_t dest_offset, std::uint64_t source_offset);
errno_type tamrix_4E_copy_to_host(texbuf* t, void* host, std::uint64_t offset,
                                  std::uint64_t size);
errno_type tamrix_4E_copy_from_host(texbuf* t, const void* host, std::uint64_t offset,
                                    std::uint64_t size);
errno_type tamrix_4E_fill_buffer(texbuf* t, const void* pattern, std::uint64_t pattern_size,
                                 std::uint64_t begin, std::uint64_t end);

// Shared virtual memory: no device of this system has it (code 6).
errno_type tamrix_43E_svm_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::uint64_t argument, void** host, std::int32_t access);
errno_type tamrix_41E_svm_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::uint64_t argument, void** host, std::int32_t old_access);
errno_type tamrix_4E_svm_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                void** host, std::int32_t old_access);
errno_type tamrix_43E_svm_map(texbuf* t, std::uint64_t first, std::uint64_t second,
                              std::int32_t access);
errno_type tamrix_4E_svm_map(texbuf* t, std::uint64_t first, std::uint64_t second,
                             std::int32_t old_access);
errno_type tamrix_4E_svm_unmap(texbuf* t, std::uint64_t argument);
// Destroys a shared-virtual-memory buffer through its virtual destructor, under global_mutex
// while it exists (also at exit); null does nothing.
void tamrix_4_delete_svm_buffer_impl(svm_buffer* buffer);
}
}  // namespace interface

// Host exports for images. An image has c = dims + is_array coordinates (the layer last); origins,
// sizes and extents are arrays of c values, pitches of c - 1 (row length in pixels, image height
// in rows). Mappings end with tamrix_4E_tex_release_map; references, hashes and the device of an
// image are those of the buffer exports.
namespace interface {
extern "C" {
// The image's extent (three values, valid while the object lives); a buffer throws std::bad_cast.
const std::uint32_t* tamrix_4_image_dimensions(texbuf* t);
// A new image of the extents; initial host data (laid out by the pitches) when host is not null.
errno_type tamrix_43E_image_create(texbuf** out, tamrix_device_impl* device, std::uint32_t dims,
                                   const std::uint32_t* extents, bool is_array,
                                   const std::uint32_t* pitches, std::int32_t access, void* host,
                                   std::int32_t type_index, std::uint32_t channels,
                                   bool normalized);
// The same with the older access bits; the third argument is ignored.
errno_type tamrix_4E_image_create(texbuf** out, tamrix_device_impl* device, std::uint64_t ignored,
                                  std::uint32_t dims, const std::uint32_t* extents, bool is_array,
                                  const std::uint32_t* pitches, std::int32_t old_access,
                                  void* host, std::int32_t type_index, std::uint32_t channels,
                                  bool normalized);
// An image over an existing Metal texture.
errno_type tamrix_4E_image_create_metal(texbuf** out, tamrix_device_impl* device,
                                        std::uint32_t dims, bool is_array,
                                        std::int32_t type_index, std::uint32_t channels,
                                        bool normalized, softmetal::object* metal_texture);
// Maps the box into a host copy (the first mapping; later ones return the same pointer and
// pitch whatever box they name) and writes the copy's c - 1 pitch values to pitch_out.
errno_type tamrix_43E_image_lock_map(texbuf* t, const std::uint32_t* origin,
                                     const std::uint32_t* size, void** out,
                                     std::uint32_t* pitch_out, std::int32_t access);
errno_type tamrix_4E_image_lock_map(texbuf* t, const std::uint32_t* origin,
                                    const std::uint32_t* size, void** out,
                                    std::uint32_t* pitch_out);
// Copies and fills of images, returning their run, and their synchronous forms. A pitch value of
// 0 stands for the box's size in that coordinate; a mapped image is refused (code 4).
errno_type tamrix_41E_copy_image(rundata** out, texbuf* destination, texbuf* source,
                                 const std::uint32_t* source_origin,
                                 const std::uint32_t* dest_origin, const std::uint32_t* size);
errno_type tamrix_41E_copy_image_to_host(rundata** out, texbuf* t, void* host,
                                         const std::uint32_t* origin, const std::uint32_t* size,
                                         const std::uint32_t* pitch);
errno_type tamrix_41E_copy_image_from_host(rundata** out, texbuf* t, const void* host,
                                           const std::uint32_t* origin,
                                           const std::uint32_t* size,
                                           const std::uint32_t* pitch);
errno_type tamrix_41E_fill_image(rundata** out, texbuf* t, const void* value,
                                 const std::uint32_t* origin, const std::uint32_t* size);
errno_type tamrix_4E_copy_image(texbuf* destination, texbuf* source,
                                const std::uint32_t* source_origin,
                                const std::uint32_t* dest_origin, const std::uint32_t* size);
errno_type tamrix_4E_copy_image_to_host(texbuf* t, void* host, const std::uint32_t* origin,
                                        const std::uint32_t* size, const std::uint32_t* pitch);
errno_type tamrix_4E_copy_image_from_host(texbuf* t, const void* host,
                                          const std::uint32_t* origin, const std::uint32_t* size,
                                          const std::uint32_t* pitch);
errno_type tamrix_4E_fill_image(texbuf* t, const void* value, const std::uint32_t* origin,
                                const std::uint32_t* size);
}
}  // namespace interface

}  // namespace tamrix::impl
