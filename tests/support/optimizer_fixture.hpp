// Support for the tests of the optimiser's stages: a fixture that records a program in an
// optimised last write loop and looks at the graph after the passes, and small builders of the
// library's operation nodes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "generator_fixture.hpp"

namespace tamrix::test {

using impl::gpu_ti;
using impl::intrusive_ptr;
using impl::resource_impl;
using res_ptr = intrusive_ptr<resource_impl>;

// A constant node of the value's type.
template <class T>
op_ptr k(T v) {
  return op_ptr(new impl::OP_ASSIGN<T>(v));
}
inline op_ptr add(const op_ptr& a, const op_ptr& b) { return op_ptr(new impl::OP_ADD(a, b)); }
inline op_ptr mul(const op_ptr& a, const op_ptr& b) { return op_ptr(new impl::OP_MUL(a, b)); }
inline op_ptr shl(const op_ptr& a, unsigned int n) { return op_ptr(new impl::OP_SHL(a, k(n))); }
inline op_ptr uint_value(const char* text) {
  return value(text, &gpu_ti<unsigned int>::info);
}

using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;

// A new record holding a copy of a float constant (a kernel variable).
inline record_ptr variable(float v) {
  const int type_float = impl::type_index_of(&gpu_ti<float>::info);
  return record_ptr(impl::interface::tamrix_4_gpu_type_assign(&v, type_float));
}

class optimizer : public memory_generator_fixture {
 protected:
  // Records the program in an optimised last write loop and runs the graph passes; check looks
  // at the graph while it lives.
  void optimised(const std::function<void()>& program, const std::function<void()>& check) {
    record(program, true, false);
    passes();
    check();
    drop_graph();
  }
  // The operand of the newest store: what the optimiser made of the value stored.
  static op_base* stored(const op_ptr& store) { return store->ops[0].get(); }
};

}  // namespace tamrix::test
