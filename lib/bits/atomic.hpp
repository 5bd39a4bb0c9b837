// Atomic read-modify-write and compare-exchange of one element of global or threadgroup memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

// An atomic node: a memory node that is at once a load and a store of its element. It keeps
// program order with every load, store, other atomic and barrier; it is never merged or dropped.
class op_atomic : public virtual op_mem_read_linear,
                  public virtual op_mem_write_linear,
                  public varlist<op_atomic> {
 public:
  bool is_pure() override { return false; }
  void optimize_ce(Tbool) override {}
  bool can_vectorize() override { return false; }
  bool can_vectorize_with(op_base&) override { return false; }
  // The type the atomic works on: that of operand 1.
  const gpu_ti_base* value_type() override { return ops[1]->type_info(); }
  void calc() override = 0;

  // Compare-exchange only: the node that receives the exchange's own success result, if any.
  weak_intrusive_ptr<op_base> stored;

 protected:
  op_atomic() = default;
};

template <class MEMTYPE>
class op_atomic_mt : public virtual op_mem_write_mt<MEMTYPE>,
                     public virtual op_mem_read_mt<MEMTYPE>,
                     public virtual op_atomic {
 protected:
  op_atomic_mt() = default;
};

// One atomic call with its operation word ("add", "and", "or", "xor", "min", "max", "xchg",
// "cmpxchg"). Operands: 0 the element index, then the value (or the expected and new values);
// the node's type is the last operand's.
template <class MEMTYPE>
class op_atomic_func : public op_atomic_mt<MEMTYPE> {
 public:
  op_atomic_func(const intrusive_ptr<resource_impl>& resource, const char* word,
                 const std::vector<op_ptr>& operands);
  void calc() override;

  std::string word;
};

// Whether a compare-exchange (operand 0) stored its new value, as the exchange call itself
// reports it: a weak exchange may fail although the element held the expected value, so equal
// values do not tell success. The exchange's statement names and assigns this node's register.
class OP_ATOMIC_STORED : public op_pure,
                         public virtual op_no_compute_constant,
                         public virtual op_no_vectorize,
                         public op_ce_no {
 public:
  explicit OP_ATOMIC_STORED(const op_ptr& exchange);
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override;
};

#define TAMRIX_ATOMIC_CLASS(NAME, WORD)                                                     \
  template <class MEMTYPE>                                                                  \
  class NAME : public op_atomic_func<MEMTYPE> {                                             \
   public:                                                                                  \
    static constexpr const char* op_word = WORD;                                            \
    NAME(const intrusive_ptr<resource_impl>& resource, const std::vector<op_ptr>& operands) \
        : op_base(), op_atomic_func<MEMTYPE>(resource, WORD, operands) {}                   \
  };
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_ADD, "add")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_AND, "and")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_OR, "or")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_XOR, "xor")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_MIN, "min")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_MAX, "max")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_XCHG, "xchg")
TAMRIX_ATOMIC_CLASS(OP_ATOMIC_CMPXCHG, "cmpxchg")
#undef TAMRIX_ATOMIC_CLASS

// Operation codes of tamrix_41E_atomic_func.
enum atomic_op_code : std::int32_t {
  atomic_add = 0,
  atomic_and = 1,
  atomic_or = 2,
  atomic_xor = 3,
  atomic_min = 4,
  atomic_max = 5,
  atomic_xchg = 6,
};

// The node of operation OP (a template over the memory type) on the element ref refers to,
// with operands already of access type ti.
template <template <class> class OP, class MEMTYPE>
op_ptr atomic_func(gpu_writer_base_impl& ref, const std::vector<op_ptr>& operands,
                   const gpu_ti_base* ti);

// Compare-exchange of the element ref refers to: operands expected and new value, both of the
// same-width unsigned type. Returns the node of the old value; *stored (when given) receives the
// node telling whether the new value was stored.
op_ptr atomic_compare_exchange(gpu_writer_base_impl& ref, const op_ptr& expected,
                               const op_ptr& desired, op_ptr* stored = nullptr);

// The factories: the node holding the element's old value, reinterpreted as t.
op_ptr atomic_factory_global(gpu_writer_base_impl& ref, const op_ptr& value, const gpu_ti_base* t,
                             std::int32_t op);
op_ptr atomic_factory_local(gpu_writer_base_impl& ref, const op_ptr& value, const gpu_ti_base* t,
                            std::int32_t op);

namespace interface {
extern "C" {
// Atomic operation op (an atomic_op_code) of value on the element ref refers to; result receives
// the element's old value.
errno_type tamrix_41E_atomic_func(gpu_writer_base_impl* ref, gpu_writer_base_impl* value,
                                  gpu_writer_base_impl* result, std::int32_t op) noexcept;
// The same with value receiving the old value.
errno_type tamrix_4E_atomic_func(gpu_writer_base_impl* ref, gpu_writer_base_impl* value,
                                 std::int32_t op) noexcept;
// Stores ret's value into the element when it equals cmp; ret receives the old value.
errno_type tamrix_4E_atomic_cmpxchg(gpu_writer_base_impl* ref, gpu_writer_base_impl* cmp,
                                    gpu_writer_base_impl* ret) noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
