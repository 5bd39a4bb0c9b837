// Support for the tests of the memory stages of the optimiser (the order of accesses, the
// resources pointers reach, vector groups of accesses): a fixture that records a program in an
// optimised write loop, with every value read used, and looks at the graph after the passes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "generator_fixture.hpp"

namespace tamrix::test {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::intrusive_ptr;
using impl::op_mem;
using impl::resource_impl;
using res_ptr = intrusive_ptr<resource_impl>;

inline const gpu_ti_base* const uint_t = &gpu_ti<unsigned int>::info;

class memory_order : public memory_generator_fixture {
 protected:
  // Records the program in an optimised write loop, runs the graph passes and then check, while
  // the graph lives.
  void optimised(const std::function<void()>& program, const std::function<void()>& check) {
    record(
        [&] {
          impl::current_param_lists().clear();
          program();
          // Every value read is used, so that no access is removed as dead.
          std::vector<op_ptr> reads;
          impl::varlist<impl::op_mem_read>::for_each_oldest_first(
              [&](impl::op_mem_read* r) { reads.emplace_back(dynamic_cast<op_base*>(r)); });
          for (const op_ptr& r : reads)
            if (r->type_info() != &gpu_ti<void>::info) store("sink", r);
        },
        true, false);
    passes();
    check();
    drop_graph();
  }
};

inline res_ptr float_buffer() { return res_ptr(gpu_ti<float>::info.uav_create(1)); }
inline op_ptr gid() { return value("gid", uint_t); }
inline op_ptr plus(const op_ptr& x, std::uint32_t k) {
  return op_ptr(new impl::OP_ADD(x, uint_t->create_constant(k)));
}
// The newest memory access or barrier (the store just recorded).
inline op_ptr newest_access() {
  auto& head = impl::varlist<impl::op_mem_deporder>::head;
  return op_ptr(impl::varlist<impl::op_mem_deporder>::member(head.next));
}
inline op_ptr write(resource_impl& r, const op_ptr& at, const op_ptr& v) {
  r.write(at, v);
  return newest_access();
}

// Whether a must be written after b: b is reached through a's dependencies.
inline bool follows(op_base* a, op_base* b) {
  std::vector<op_base*> todo{a};
  std::vector<op_base*> seen;
  while (!todo.empty()) {
    op_base* x = todo.back();
    todo.pop_back();
    for (impl::dep_link* d : x->deps) {
      if (d->key == b) return true;
      if (std::find(seen.begin(), seen.end(), d->key) == seen.end()) {
        seen.push_back(d->key);
        todo.push_back(d->key);
      }
    }
  }
  return false;
}

}  // namespace tamrix::test
