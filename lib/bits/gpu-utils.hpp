#pragma once
// Helpers for the library's own kernel code (the synchronisation preamble, assertions, the output
// stream): unsigned int (type index 2) and bool values recorded through the exports, as value
// records that are deleted when their handles go. They run inside a kernel build.

#include <cstdint>

#include "bits/debug.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

class gpu_if_impl;
class gpu_writer_base_impl;
class resource_impl;

namespace kernel_code {

constexpr int uint_index = 2;
constexpr int bool_index = 16;
// Codes of the binary operator export.
constexpr std::int32_t op_eq = 0, op_ne = 1, op_lt = 2, op_land = 4, op_add = 6, op_mul = 7,
                       op_band = 9;

// Throws the exception of a non-zero export code.
void check(errno_type code);

owned_variable uint_value(std::uint32_t v);
// A record without value (receives the result of an operation).
owned_variable fresh_value();
owned_variable copy_of(gpu_writer_base_impl* a);
// a <code> b through the binary operator export.
owned_variable calc(std::int32_t code, gpu_writer_base_impl* a, gpu_writer_base_impl* b);
// a − b in 32-bit arithmetic.
owned_variable difference(gpu_writer_base_impl* a, gpu_writer_base_impl* b);
// tamrix_4E_thread of the build: 0 local size, 2 work-groups, 3 global size.
std::uint32_t build_size(std::int32_t what);
owned_variable local_id();
// group id × local size + local id.
owned_variable global_id();
// The element of the resource at the index's value, as a reference.
owned_variable element(resource_impl* resource, gpu_writer_base_impl* index);
// The old value of an atomic operation (atomic_op_code) of value on the element ref refers to.
owned_variable atomic(gpu_writer_base_impl* ref, gpu_writer_base_impl* value, std::int32_t op);

// An if block on cond with a source position, closed when the handle goes.
class if_block {
 public:
  if_block(const char* file, int line, gpu_writer_base_impl* cond);
  ~if_block();
  if_block(const if_block&) = delete;
  if_block& operator=(const if_block&) = delete;

 private:
  gpu_if_impl* handle;
};

}  // namespace kernel_code
}  // namespace tamrix::impl
