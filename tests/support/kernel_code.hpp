#pragma once
// Kernel programs for tests of whole kernels, recorded through the library's exports as the header
// layer records them: unsigned int values, thread ids, the kernel's sizes and parameter words,
// global buffers and their elements. Every value record and resource a program makes is given
// back, newest first, when the program's kernel_code goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/resource.hpp"

namespace tamrix::test {

class kernel_code {
 public:
  using var = impl::gpu_writer_base_impl*;

  // Operation codes of the binary export.
  enum op : std::int32_t {
    eq = 0, ne = 1, lt = 2, ge = 3, land = 4, lor = 5, add = 6, mul = 7, div = 8, band = 9,
    bor = 10, bxor = 11, shl = 12, shr = 13, mod = 14, min = 15, max = 16
  };

  explicit kernel_code(std::int32_t* param_word_base = nullptr, std::uint32_t param_words = 0)
      : base(param_word_base) {
    if (base) *base = static_cast<std::int32_t>(param_words);
  }
  kernel_code(const kernel_code&) = delete;
  kernel_code& operator=(const kernel_code&) = delete;
  ~kernel_code() {
    for (auto r = records.rbegin(); r != records.rend(); ++r)
      impl::interface::tamrix_4_delete_gpu_writer_base_impl(*r);
    for (auto r = resources.rbegin(); r != resources.rend(); ++r)
      impl::interface::tamrix_4_delete_resource_base(*r);
  }

  var keep(var r) {
    records.push_back(r);
    return r;
  }
  var u(std::uint32_t v) { return keep(impl::interface::tamrix_4_gpu_type_assign(&v, 2)); }
  var fresh() { return keep(impl::interface::tamrix_4_gpu_type_new_impl()); }
  var copy(var a) {
    var r = fresh();
    set(r, a);
    return r;
  }
  void set(var dst, var src) { impl::interface::tamrix_4_gpu_type_copyassign(dst, src); }
  var calc(op code, var a, var b) {
    var r = fresh();
    impl::interface::tamrix_4_gpu_type_op2(impl::op2_code(code), r, a, b);
    return r;
  }
  template <class B, class = std::enable_if_t<std::is_integral_v<B>>>
  var calc(op code, var a, B b) {
    return calc(code, a, u(static_cast<std::uint32_t>(b)));
  }
  var select(var c, var a, var b) {
    var r = fresh();
    impl::interface::tamrix_4_gpu_type_op3(impl::op3_code(0), r, c, a, b);
    return r;
  }

  // Sizes of the build: 0 local size, 2 work-groups, 3 global size.
  static std::uint32_t size(std::int32_t what) {
    std::uint32_t v = 0;
    EXPECT_EQ(impl::interface::tamrix_4E_thread(&v, what), 0);
    return v;
  }
  var local_id() {
    var r = fresh();
    impl::interface::tamrix_4_thread_local_id(r);
    return r;
  }
  var group_id() {
    var r = fresh();
    impl::interface::tamrix_4_thread_group_id(r);
    return r;
  }
  var global_id() { return calc(add, calc(mul, group_id(), size(0)), local_id()); }

  // Caller parameter word i; build-assigned slot s is param(base + s).
  var param(std::int32_t i) {
    var r = fresh();
    impl::interface::tamrix_4_fk_read_param(r, i);
    return r;
  }
  std::int32_t param_word_base() const { return base ? *base : 0; }
  void gather(var index, var value) { impl::interface::tamrix_4_fk_write_gather(index, value); }

  // A buffer of the call (type index 2: unsigned int), or one bound to a memory object.
  impl::resource_impl* buffer(std::uint32_t type_index = 2, impl::texbuf* bound = nullptr) {
    impl::resource_impl* r = nullptr;
    const impl::errno_type code =
        bound ? impl::interface::tamrix_4E_uav_create_fromtex(&r, bound, nullptr, type_index, 1)
              : impl::interface::tamrix_4E_uav_create(&r, type_index, 1);
    EXPECT_EQ(code, 0);
    resources.push_back(r);
    return r;
  }
  // The element of the resource at index: reading it loads, setting it stores.
  var at(impl::resource_impl* resource, var index) {
    var r = fresh();
    impl::interface::tamrix_4_res_ref(resource, index, r);
    return r;
  }

  // Runs body inside an if block on c.
  void when(var c, const std::function<void()>& body) {
    impl::gpu_if_impl* b = impl::interface::tamrix_4_if_create("kernel_code", 1, c);
    body();
    impl::interface::tamrix_4_delete_gpu_if_impl(b);
  }
  void otherwise_when(var c, const std::function<void()>& body) {
    impl::gpu_if_impl* b = impl::interface::tamrix_4_elseif_create("kernel_code", 2, c);
    body();
    impl::interface::tamrix_4_delete_gpu_if_impl(b);
  }
  // for (; i < bound; i += step) body(): i counts on in the kernel.
  void count(var i, var bound, var step, const std::function<void()>& body) {
    EXPECT_EQ(impl::interface::tamrix_4E_loop_make(i, bound, step, 0), 0);
    body();
    i->owned_loop.reset();
  }
  // while (c) { body(); c = next(); }
  void loop_while(var c, const std::function<void()>& body, const std::function<var()>& next) {
    impl::infinite_loop_impl* l = impl::interface::tamrix_4_infloop_create("kernel_code", 3, c);
    while (impl::interface::tamrix_4_infloop_do_continue(l)) {
      body();
      impl::interface::tamrix_4_infloop_set_next(l, next());
    }
    impl::interface::tamrix_4_delete_loop_impl(l);
  }

 private:
  std::int32_t* base;
  std::vector<var> records;
  std::vector<impl::resource_impl*> resources;
};

// A kernel program for tamrix_4E_fk_new whose user object is a
// std::function<void(std::int32_t* param_word_base)>.
inline void function_program(void* user_object, std::int32_t* param_word_base) {
  (*static_cast<std::function<void(std::int32_t*)>*>(user_object))(param_word_base);
}

}  // namespace tamrix::test
