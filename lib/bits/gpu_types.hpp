// Type descriptors of the GPU value types and the type index of the interface.
//
// Every value type of the kernel language has exactly one descriptor object, gpu_ti<X>::info:
// the twelve scalar types, their debug flavours checknan<T>, pointers to all 24 of these, and
// void (49 objects). A node's value type is a pointer to its descriptor; types are compared by
// descriptor address. Across the C interface a type is named by its type_index, an index into
// type_index_table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamrix_bits/half.hpp"
#include "bits/lib/intrusive_ptr.hpp"

namespace tamrix::impl {

class op_base;
class resource_impl;
class texbuf;
class vecWELL512lib_impl;
// One batch of WELL512 values of the type into the library object's queue (count: its length).
void well512_genvec(vecWELL512lib_impl& lib, int& count, int type_index);
class gpu_writer_base_impl;

// The debug flavour of a scalar type (host side: memory cells that carry an initialisation
// state). Only its name is needed here.
template <class T> class checknan;

namespace checkrange_types::release {
using Tint = int;
using Tuint = unsigned int;
using Tbool = bool;
}  // namespace checkrange_types::release

namespace memory {
// Memory spaces: private memory, threadgroup (local) memory; global memory is 2.
enum scope : int { thread = 0, threadgroup = 1 };
}  // namespace memory

// A strong reference to a node, and a list of them (parts, least significant first).
using op_ptr = intrusive_ptr<op_base>;
using op_vector = std::vector<op_ptr>;

// The descriptor interface. Descriptors are immutable and stateless; an operation that does not
// apply to a descriptor's kind ends in internal_error, never in a null result.
class gpu_ti_base {
 public:
  virtual bool is_checknan() const = 0;
  virtual bool is_pointer() const = 0;
  virtual const gpu_ti_base* pointer_type() const = 0;
  virtual const gpu_ti_base* pointee_type() const = 0;
  virtual const gpu_ti_base* checknan_type() const = 0;
  virtual const gpu_ti_base* release_type() const = 0;
  virtual unsigned int width() const = 0;
  // The type's name in kernel source for the backend of the current build device.
  virtual std::string type_name() const = 0;
  virtual bool is_integral() const = 0;
  virtual bool is_signed() const = 0;
  virtual bool is_unsigned() const = 0;
  virtual bool is_float() const = 0;
  virtual op_ptr create_constant(double value) const = 0;
  virtual op_ptr create_convert(const op_ptr& x) const = 0;
  virtual op_ptr create_reinterpret(const op_ptr& x) const = 0;
  virtual op_ptr create_combine(op_vector parts) const = 0;
  virtual op_vector create_split(const op_ptr& x) const = 0;
  // Runs the node's constant folding for an operand of this type; true when it was folded.
  virtual bool compute_constant(op_base& op) const = 0;
  virtual const gpu_ti_base* signed_type() const = 0;
  virtual const gpu_ti_base* unsigned_type() const = 0;
  virtual const gpu_ti_base* same_width_uint_type() const = 0;
  virtual resource_impl* uav_create(checkrange_types::release::Tuint size_words) const = 0;
  virtual resource_impl* uav_create_fromtex(checkrange_types::release::Tuint size_words,
                                            texbuf* tex, texbuf* tex2) const = 0;
  virtual resource_impl* lds_create_fromsizescope(std::uint64_t size,
                                                  memory::scope scope) const = 0;
  virtual void genvec(int& count, vecWELL512lib_impl& lib) const = 0;
  [[noreturn]] virtual void raise_internal_error() const = 0;
  virtual void makeref(const op_ptr& pos, std::uint64_t offset, std::uint32_t size,
                       intrusive_ptr<resource_impl>& resource, std::uint32_t elesize,
                       gpu_writer_base_impl** target) const = 0;
  virtual void store_bytes(bool flag, const void* value, void* bytes) const = 0;
  virtual void load_bytes(bool flag, void* value, const void* bytes) const = 0;

 protected:
  // Descriptors are constant data: built at compile time, never destroyed at run time.
  constexpr gpu_ti_base() = default;
  ~gpu_ti_base() = default;
};

// The part shared by a scalar type T and its debug flavour checknan<T>.
template <class T>
class gpu_ti_arithmetic_unrange : public gpu_ti_base {
 public:
  const gpu_ti_base* pointee_type() const override;
  const gpu_ti_base* checknan_type() const override;
  const gpu_ti_base* release_type() const override;
  unsigned int width() const override;
  bool is_integral() const override;
  bool is_signed() const override;
  bool is_unsigned() const override;
  bool is_float() const override;
  op_ptr create_constant(double value) const override;
  op_ptr create_convert(const op_ptr& x) const override;
  void genvec(int& count, vecWELL512lib_impl& lib) const override;
  [[noreturn]] void raise_internal_error() const override;

 protected:
  constexpr gpu_ti_arithmetic_unrange() = default;
  ~gpu_ti_arithmetic_unrange() = default;
};

// The plain scalar descriptors' own operations.
template <class T>
class gpu_ti_arithmetic : public gpu_ti_arithmetic_unrange<T> {
 public:
  bool is_checknan() const override;
  bool is_pointer() const override;
  const gpu_ti_base* pointer_type() const override;
  std::string type_name() const override;
  op_ptr create_reinterpret(const op_ptr& x) const override;
  op_ptr create_combine(op_vector parts) const override;
  op_vector create_split(const op_ptr& x) const override;
  bool compute_constant(op_base& op) const override;
  const gpu_ti_base* signed_type() const override;
  const gpu_ti_base* unsigned_type() const override;
  const gpu_ti_base* same_width_uint_type() const override;
  resource_impl* uav_create(checkrange_types::release::Tuint size_words) const override;
  resource_impl* uav_create_fromtex(checkrange_types::release::Tuint size_words, texbuf* tex,
                                    texbuf* tex2) const override;
  resource_impl* lds_create_fromsizescope(std::uint64_t size,
                                          memory::scope scope) const override;
  void makeref(const op_ptr& pos, std::uint64_t offset, std::uint32_t size,
               intrusive_ptr<resource_impl>& resource, std::uint32_t elesize,
               gpu_writer_base_impl** target) const override;
  void store_bytes(bool flag, const void* value, void* bytes) const override;
  void load_bytes(bool flag, void* value, const void* bytes) const override;

 protected:
  constexpr gpu_ti_arithmetic() = default;
  ~gpu_ti_arithmetic() = default;
};

// The debug descriptors' own operations: they behave like T in the graph but cannot be named
// in kernel source.
template <class T>
class gpu_ti_arithmetic<checknan<T>> : public gpu_ti_arithmetic_unrange<T> {
 public:
  bool is_checknan() const override;
  bool is_pointer() const override;
  const gpu_ti_base* pointer_type() const override;
  std::string type_name() const override;
  op_ptr create_reinterpret(const op_ptr& x) const override;
  op_ptr create_combine(op_vector parts) const override;
  op_vector create_split(const op_ptr& x) const override;
  bool compute_constant(op_base& op) const override;
  const gpu_ti_base* signed_type() const override;
  const gpu_ti_base* unsigned_type() const override;
  const gpu_ti_base* same_width_uint_type() const override;
  resource_impl* uav_create(checkrange_types::release::Tuint size_words) const override;
  resource_impl* uav_create_fromtex(checkrange_types::release::Tuint size_words, texbuf* tex,
                                    texbuf* tex2) const override;
  resource_impl* lds_create_fromsizescope(std::uint64_t size,
                                          memory::scope scope) const override;
  void makeref(const op_ptr& pos, std::uint64_t offset, std::uint32_t size,
               intrusive_ptr<resource_impl>& resource, std::uint32_t elesize,
               gpu_writer_base_impl** target) const override;
  void store_bytes(bool flag, const void* value, void* bytes) const override;
  void load_bytes(bool flag, void* value, const void* bytes) const override;

 protected:
  constexpr gpu_ti_arithmetic() = default;
  ~gpu_ti_arithmetic() = default;
};

// The pointer descriptors, P one of T* and checknan<T>*.
template <class P>
class gpu_ti_pointer : public gpu_ti_base {
 public:
  bool is_checknan() const override;
  bool is_pointer() const override;
  const gpu_ti_base* pointer_type() const override;
  const gpu_ti_base* pointee_type() const override;
  const gpu_ti_base* checknan_type() const override;
  const gpu_ti_base* release_type() const override;
  unsigned int width() const override;
  std::string type_name() const override;
  bool is_integral() const override;
  bool is_signed() const override;
  bool is_unsigned() const override;
  bool is_float() const override;
  op_ptr create_constant(double value) const override;
  op_ptr create_convert(const op_ptr& x) const override;
  op_ptr create_reinterpret(const op_ptr& x) const override;
  op_ptr create_combine(op_vector parts) const override;
  op_vector create_split(const op_ptr& x) const override;
  bool compute_constant(op_base& op) const override;
  const gpu_ti_base* signed_type() const override;
  const gpu_ti_base* unsigned_type() const override;
  const gpu_ti_base* same_width_uint_type() const override;
  resource_impl* uav_create(checkrange_types::release::Tuint size_words) const override;
  resource_impl* uav_create_fromtex(checkrange_types::release::Tuint size_words, texbuf* tex,
                                    texbuf* tex2) const override;
  resource_impl* lds_create_fromsizescope(std::uint64_t size,
                                          memory::scope scope) const override;
  void genvec(int& count, vecWELL512lib_impl& lib) const override;
  [[noreturn]] void raise_internal_error() const override;
  void makeref(const op_ptr& pos, std::uint64_t offset, std::uint32_t size,
               intrusive_ptr<resource_impl>& resource, std::uint32_t elesize,
               gpu_writer_base_impl** target) const override;
  void store_bytes(bool flag, const void* value, void* bytes) const override;
  void load_bytes(bool flag, void* value, const void* bytes) const override;

 protected:
  constexpr gpu_ti_pointer() = default;
  ~gpu_ti_pointer() = default;
};

// The descriptor class of X; its only object is gpu_ti<X>::info.
template <class T>
class gpu_ti final : public gpu_ti_arithmetic<T> {
 public:
  static const gpu_ti info;
  constexpr gpu_ti() = default;
};

template <class T>
class gpu_ti<checknan<T>> final : public gpu_ti_arithmetic<checknan<T>> {
 public:
  static const gpu_ti info;
  constexpr gpu_ti() = default;
};

template <class T>
class gpu_ti<T*> final : public gpu_ti_pointer<T*> {
 public:
  static const gpu_ti info;
  constexpr gpu_ti() = default;
};

template <>
class gpu_ti<void> final : public gpu_ti_base {
 public:
  static const gpu_ti info;
  constexpr gpu_ti() = default;

  bool is_checknan() const override;
  bool is_pointer() const override;
  const gpu_ti_base* pointer_type() const override;
  const gpu_ti_base* pointee_type() const override;
  const gpu_ti_base* checknan_type() const override;
  const gpu_ti_base* release_type() const override;
  unsigned int width() const override;
  std::string type_name() const override;
  bool is_integral() const override;
  bool is_signed() const override;
  bool is_unsigned() const override;
  bool is_float() const override;
  op_ptr create_constant(double value) const override;
  op_ptr create_convert(const op_ptr& x) const override;
  op_ptr create_reinterpret(const op_ptr& x) const override;
  op_ptr create_combine(op_vector parts) const override;
  op_vector create_split(const op_ptr& x) const override;
  bool compute_constant(op_base& op) const override;
  const gpu_ti_base* signed_type() const override;
  const gpu_ti_base* unsigned_type() const override;
  const gpu_ti_base* same_width_uint_type() const override;
  resource_impl* uav_create(checkrange_types::release::Tuint size_words) const override;
  resource_impl* uav_create_fromtex(checkrange_types::release::Tuint size_words, texbuf* tex,
                                    texbuf* tex2) const override;
  resource_impl* lds_create_fromsizescope(std::uint64_t size,
                                          memory::scope scope) const override;
  void genvec(int& count, vecWELL512lib_impl& lib) const override;
  [[noreturn]] void raise_internal_error() const override;
  void makeref(const op_ptr& pos, std::uint64_t offset, std::uint32_t size,
               intrusive_ptr<resource_impl>& resource, std::uint32_t elesize,
               gpu_writer_base_impl** target) const override;
  void store_bytes(bool flag, const void* value, void* bytes) const override;
  void load_bytes(bool flag, void* value, const void* bytes) const override;
};

// The 48 descriptors named by a type index: 2e is scalar element e, 2e + 1 its debug flavour,
// 24 + 2e a pointer to element e, 25 + 2e a pointer to its debug flavour. Element order:
// unsigned long long, unsigned int, unsigned short, unsigned char, long long, int, short,
// signed char, bool, double, float, half. gpu_ti<void> has no index.
constexpr int type_index_count = 48;
extern const gpu_ti_base* const type_index_table[type_index_count];

// The type index of a descriptor, or -1 for void.
int type_index_of(const gpu_ti_base* t);

#define TAMRIX_FOR_EACH_SCALAR(X)                                                          \
  X(unsigned long long) X(unsigned int) X(unsigned short) X(unsigned char) X(long long)   \
  X(int) X(short) X(signed char) X(bool) X(double) X(float) X(half_float::half)

#define TAMRIX_DECLARE_DESCRIPTORS(T)                             \
  extern template class gpu_ti_arithmetic_unrange<T>;             \
  extern template class gpu_ti_arithmetic<T>;                     \
  extern template class gpu_ti_arithmetic<checknan<T>>;           \
  extern template class gpu_ti_pointer<T*>;                       \
  extern template class gpu_ti_pointer<checknan<T>*>;             \
  extern template class gpu_ti<T>;                                \
  extern template class gpu_ti<checknan<T>>;                      \
  extern template class gpu_ti<T*>;                               \
  extern template class gpu_ti<checknan<T>*>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DECLARE_DESCRIPTORS)
#undef TAMRIX_DECLARE_DESCRIPTORS

}  // namespace tamrix::impl
