// Atomic operations on global memory: the statements of every operation, the refusals of types
// without atomics, and a counter that all threads of several groups add to on Soft Metal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "bits/atomic.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernelcore.hpp"
#include "bits/resource.hpp"
#include "softmetal/exec_hooks.hpp"
#include "softmetal/softmetal.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"
#include "printing_errors.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::intrusive_ptr;
using impl::resource_impl;
using res_ptr = intrusive_ptr<resource_impl>;
using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;

record_ptr uninit(const gpu_ti_base* type) {
  return record_ptr(impl::interface::tamrix_4_gpu_type_uninit(impl::type_index_of(type), 0));
}
record_ptr holding(const op_ptr& v) {
  record_ptr r = uninit(v->type_info());
  op_ptr x = v;
  r->assign(x);
  return r;
}
// A reference to element i ("gid") of the buffer.
record_ptr element(const res_ptr& b, const gpu_ti_base* type) {
  record_ptr index = holding(value("gid", &gpu_ti<unsigned int>::info));
  record_ptr target = uninit(type);
  impl::interface::tamrix_4_res_ref(b.get(), index.get(), target.get());
  return target;
}

// A device that answers like the Metal backend: native atomics exactly for 4-byte integers.
struct metal_atomics_device : impl::tamrix_device_impl {
  bool supports_native_atomics(const gpu_ti_base& t) const override {
    return t.is_integral() && t.width() == 4;
  }
};

class atomics : public memory_generator_fixture {
 protected:
  void SetUp() override {
    memory_generator_fixture::SetUp();
    metal.backend_id = impl::backend_metal;
    impl::set_current_build_device(&metal);
  }
  metal_atomics_device metal;
};

// One read-modify-write of value v (of type t) on a buffer of t; the old value is stored.
std::function<void()> rmw(const gpu_ti_base* t, const char* v, std::int32_t op,
                          impl::errno_type* code = nullptr) {
  return [=] {
    res_ptr b(t->uav_create(1));
    record_ptr ref = element(b, t);
    record_ptr x = holding(value(v, t));
    const impl::errno_type c = impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), op);
    if (code) *code = c;
    if (c == 0) store("out", x->read());
  };
}

// The lines of the text that hold an atomic call (with the copy before a compare-exchange).
std::string atomic_lines(const std::string& text) {
  std::string out, line;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    line = text.substr(at, nl - at);
    if (line.find("atomic") != std::string::npos) out += line + "\n";
    at = nl + 1;
  }
  return out;
}

TEST_F(atomics, statements_of_every_operation) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  const gpu_ti_base* i = &gpu_ti<int>::info;
  const std::string p =
      "((device atomic_uint*)&((device uint*)gb0)[r4], r1, memory_order_relaxed);\n";
  struct row {
    const gpu_ti_base* type;
    std::int32_t op;
    std::string expected;
  } rows[] = {
      {u, impl::atomic_add, "uint r5 = atomic_fetch_add_explicit" + p},
      {u, impl::atomic_and, "uint r5 = atomic_fetch_and_explicit" + p},
      {u, impl::atomic_or, "uint r5 = atomic_fetch_or_explicit" + p},
      {u, impl::atomic_xor, "uint r5 = atomic_fetch_xor_explicit" + p},
      {u, impl::atomic_min, "uint r5 = atomic_fetch_min_explicit" + p},
      {u, impl::atomic_max, "uint r5 = atomic_fetch_max_explicit" + p},
      {u, impl::atomic_xchg, "uint r5 = atomic_exchange_explicit" + p},
      // Signed minimum and maximum compare as signed.
      {i, impl::atomic_min,
       "int r5 = atomic_fetch_min_explicit((device atomic_int*)&((device int*)gb0)[r4], r1, "
       "memory_order_relaxed);\n"},
      {i, impl::atomic_max,
       "int r5 = atomic_fetch_max_explicit((device atomic_int*)&((device int*)gb0)[r4], r1, "
       "memory_order_relaxed);\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type->type_name() + " " + std::to_string(r.op));
    const std::string text = body(rmw(r.type, "v", r.op));
    EXPECT_EQ(atomic_lines(text), r.expected) << text;
    // The old value is what the handle holds afterwards.
    EXPECT_NE(text.find("out = r5;\n"), std::string::npos) << text;
  }
}

// An int works on its unsigned bits; the old value is read back as an int.
TEST_F(atomics, an_int_is_added_through_its_unsigned_bits) {
  EXPECT_EQ(body(rmw(&gpu_ti<int>::info, "v", impl::atomic_add)),
            "int r0 = v;\n"
            "int r1 = r0;\n"
            "uint r2 = reinterpret<uint>(r1);\n"
            "uint r3 = gid;\n"
            "uint r4 = r3;\n"
            "uint r5 = r4;\n"
            "{\n{\n"
            "uint r6 = atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)gb0)[r5], r2, "
            "memory_order_relaxed);\n"
            "int r7 = reinterpret<int>(r6);\n"
            "out = r7;\n"
            "}\n}\n");
}

TEST_F(atomics, compare_exchange_copies_the_expected_value_first) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  const std::string text = body([&] {
    res_ptr b(u->uav_create(1));
    record_ptr ref = element(b, u);
    record_ptr cmp = holding(value("c", u));
    record_ptr ret = holding(value("n", u));
    ASSERT_EQ(impl::interface::tamrix_4E_atomic_cmpxchg(ref.get(), cmp.get(), ret.get()), 0);
    store("out", ret->read());
  });
  const std::string lines = atomic_lines(text);
  EXPECT_NE(lines.find("atomic_compare_exchange_weak_explicit((device atomic_uint*)&((device "
                       "uint*)gb0)["),
            std::string::npos)
      << text;
  EXPECT_NE(lines.find(", memory_order_relaxed, memory_order_relaxed);\n"), std::string::npos)
      << text;
  // R = expected; then the exchange through &R with the new value.
  const std::size_t copy = text.find(" = r");
  ASSERT_NE(copy, std::string::npos);
  std::size_t exch = text.find("atomic_compare_exchange_weak_explicit(");
  const std::size_t amp = text.find(", &r", exch);
  ASSERT_NE(amp, std::string::npos) << text;
  const std::string reg = text.substr(amp + 3, text.find(',', amp + 3) - amp - 3);
  EXPECT_NE(text.find("uint " + reg + " = "), std::string::npos) << text;
  EXPECT_LT(text.find("uint " + reg + " = "), exch) << text;
  EXPECT_NE(text.find("out = " + reg + ";\n"), std::string::npos) << text;
}

// Two identical atomics stay two, and one whose value nothing uses is still written.
TEST_F(atomics, atomics_are_never_merged_or_dropped) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    const std::string text = body_of(build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr b(u->uav_create(1));
          record_ptr ref = element(b, u);
          record_ptr x = holding(value("v", u));
          record_ptr y = holding(value("v", u));
          ASSERT_EQ(impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), 0), 0);
          ASSERT_EQ(impl::interface::tamrix_4E_atomic_func(ref.get(), y.get(), 0), 0);
        },
        optimise));
    const std::size_t first = text.find("atomic_fetch_add_explicit");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("atomic_fetch_add_explicit", first + 1), std::string::npos) << text;
  }
}

// Only 4-byte integers have atomics: wider types are refused when recorded, narrower ones when
// the text is written, for every operation and for compare-exchange.
TEST_F(atomics, types_other_than_four_byte_integers_are_refused) {
  const printing_errors printing;  // the test reads the printed messages
  const gpu_ti_base* wide[] = {&gpu_ti<unsigned long long>::info, &gpu_ti<long long>::info,
                               &gpu_ti<double>::info};
  for (const gpu_ti_base* t : wide) {
    for (std::int32_t op = 0; op <= 7; ++op) {
      SCOPED_TRACE(t->type_name() + " " + std::to_string(op));
      testing::internal::CaptureStderr();
      std::string text;
      impl::errno_type code = 0;
      text = body([&] {
        res_ptr b(t->uav_create(1));
        record_ptr ref = element(b, t);
        record_ptr x = holding(value("v", t));
        record_ptr y = holding(value("w", t));
        code = op < 7 ? impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), op)
                      : impl::interface::tamrix_4E_atomic_cmpxchg(ref.get(), x.get(), y.get());
      });
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, 3);
      // Once per write loop.
      const std::string line =
          "TAMRIX: Got exception: Sorry, only 32 bit atomic operations are supported with the "
          "metal mackend.\n";
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.size() % line.size(), 0u) << err;
      for (std::size_t at = 0; at < err.size(); at += line.size())
        EXPECT_EQ(err.substr(at, line.size()), line);
      EXPECT_EQ(text.find("atomic"), std::string::npos) << text;
    }
  }
  const gpu_ti_base* narrow[] = {&gpu_ti<unsigned char>::info, &gpu_ti<unsigned short>::info,
                                 &gpu_ti<half_float::half>::info};
  for (const gpu_ti_base* t : narrow) {
    for (std::int32_t op = 0; op <= 7; ++op) {
      SCOPED_TRACE(t->type_name() + " " + std::to_string(op));
      testing::internal::CaptureStderr();
      EXPECT_ANY_THROW(body([&] {
        res_ptr b(t->uav_create(1));
        record_ptr ref = element(b, t);
        record_ptr x = holding(value("v", t));
        record_ptr y = holding(value("w", t));
        const impl::errno_type code =
            op < 7 ? impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), op)
                   : impl::interface::tamrix_4E_atomic_cmpxchg(ref.get(), x.get(), y.get());
        ASSERT_EQ(code, 0);
        store("out", x->read());
        store("out2", y->read());
      }));
      const std::string err = testing::internal::GetCapturedStderr();
      // A half adds as itself; every other operation works on its unsigned bits.
      const std::string named = t == &gpu_ti<half_float::half>::info && op != impl::atomic_add
                                    ? std::string("ushort")
                                    : t->type_name();
      EXPECT_NE(err.find("TAMRIX: Got exception: Type " + named +
                         " not valid for atomic operations with the Metal backend.\n"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(atomics, a_plain_value_is_no_memory_reference) {
  const printing_errors printing;  // the test reads the printed messages
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  testing::internal::CaptureStderr();
  body([&] {
    record_ptr plain = holding(value("p", u));
    record_ptr x = holding(value("v", u));
    EXPECT_EQ(impl::interface::tamrix_4E_atomic_func(plain.get(), x.get(), 0), 3);
    EXPECT_EQ(impl::interface::tamrix_4E_atomic_cmpxchg(plain.get(), x.get(), x.get()), 3);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string pair =
      "TAMRIX: Got exception: error: using atomic function on non-reference of type uint\n"
      "TAMRIX: Got exception: error: using atomic_cmpxchg on non-reference of type uint\n";
  ASSERT_GE(err.size(), pair.size());
  EXPECT_EQ(err.substr(0, pair.size()), pair);
}

// A resource over a threadgroup or thread-private description.
template <int S>
struct space_buffer : impl::global_buffer_type_base<impl::buffer_resource_info_scope<S>> {
  explicit space_buffer(const gpu_ti_base* type) {
    this->mem_info = new impl::buffer_resource_info_scope<S>(type);
  }
};

TEST_F(atomics, threadgroup_memory_uses_its_space_and_private_memory_has_none) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  const std::string text = body([&] {
    res_ptr b(new space_buffer<1>(u));
    record_ptr ref = element(b, u);
    record_ptr x = holding(value("v", u));
    ASSERT_EQ(impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), impl::atomic_or), 0);
    store("out", x->read());
  });
  EXPECT_EQ(atomic_lines(text),
            "uint r5 = atomic_fetch_or_explicit((threadgroup atomic_uint*)&((threadgroup "
            "uint*)lb0)[r4], r1, memory_order_relaxed);\n")
      << text;

  testing::internal::CaptureStderr();
  body([&] {
    res_ptr b(new space_buffer<0>(u));
    record_ptr ref = element(b, u);
    record_ptr x = holding(value("v", u));
    EXPECT_EQ(impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), impl::atomic_add), 3);
    EXPECT_EQ(impl::interface::tamrix_4E_atomic_cmpxchg(ref.get(), x.get(), x.get()), 3);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "TAMRIX: Atomic operations not implemented on this memory type!\n";
  ASSERT_GE(err.size(), 2 * line.size());
  EXPECT_EQ(err.substr(0, 2 * line.size()), line + line);
}

// Loads recorded before an atomic are written before it, loads recorded after it after it.
TEST_F(atomics, loads_keep_program_order_around_an_atomic) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  for (bool optimise : {false, true}) {
      SCOPED_TRACE(optimise);
      const std::string text = body_of(build(
          [&] {
            impl::current_param_lists().clear();
            res_ptr b(u->uav_create(1));
            record_ptr ref = element(b, u);
            store("before", ref->read());
            record_ptr x = holding(value("v", u));
            ASSERT_EQ(impl::interface::tamrix_4E_atomic_func(ref.get(), x.get(), impl::atomic_add),
                      0);
            store("after", ref->read());
          },
          optimise));
      const std::size_t atomic = text.find("atomic_fetch_add");
      ASSERT_NE(atomic, std::string::npos) << text;
      // Two reads of their own: one before the atomic, one after it.
      EXPECT_LT(text.find("= gb0["), atomic) << text;
      EXPECT_NE(text.find("= gb0[", atomic), std::string::npos) << text;
  }
}

// Many loads and atomics: every atomic follows every memory node recorded before it, and the
// loads of its memory recorded before it stay in the block they share with it, while each node
// holds a few dependencies rather than one per earlier memory node.
TEST_F(atomics, many_atomics_stay_in_program_order_with_few_dependencies) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  constexpr int n = 40;
  inspect([&] {
    res_ptr a(u->uav_create(1));
    res_ptr counts(u->uav_create(1));
    record_ptr ref = element(a, u);
    record_ptr counter = element(counts, u);
    std::vector<op_ptr> nodes;  // in program order: loads of a, atomics on counts, loads of counts
    std::vector<bool> atomic;
    impl::OP_SCOPE_ENTRY* outer = impl::current->entry.get();
    for (int k = 0; k < n; ++k) {
      nodes.push_back(ref->read());
      atomic.push_back(false);
      nodes.push_back(counter->read());
      atomic.push_back(false);
      auto block = open_if(value("c", &gpu_ti<bool>::info));
      record_ptr x = holding(value("v", u));
      ASSERT_EQ(impl::interface::tamrix_4E_atomic_func(counter.get(), x.get(), impl::atomic_add), 0);
      nodes.push_back(x->read());
      atomic.push_back(true);
    }
    std::size_t held = 0;
    for (const op_ptr& m : nodes) held += m->deps.size();
    EXPECT_LE(held, std::size_t(6 * nodes.size()));
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      if (!atomic[k]) {
        // A load of counts before an atomic stays in the outer block; one of a need not.
        EXPECT_EQ(nodes[k]->deps.contains(outer), k % 3 == 1) << k;
        continue;
      }
      for (std::size_t j = 0; j < k; ++j)
        EXPECT_TRUE(waits_for(nodes[k].get(), nodes[j].get())) << k << " " << j;
    }
  });
}

// All threads of several groups add to one counter (and their own id to a second one): the
// counts are exact, and every thread saw a distinct old value.
TEST_F(atomics, all_threads_of_several_groups_count_exactly_on_soft_metal) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr counter(u->uav_create(1));
          res_ptr seen(u->uav_create(1));
          record_ptr index = holding(value("0u", u));
          record_ptr c0 = uninit(u);
          impl::interface::tamrix_4_res_ref(counter.get(), index.get(), c0.get());
          record_ptr one = holding(value("1u", u));
          ASSERT_EQ(impl::interface::tamrix_4E_atomic_func(c0.get(), one.get(), impl::atomic_add), 0);
          // seen[old] = 1: each old value of the counter is seen by exactly one thread.
          record_ptr slot = uninit(u);
          impl::interface::tamrix_4_res_ref(seen.get(), one.get(), slot.get());
          op_ptr mark = value("1u", u);
          slot->assign(mark);
        },
        optimise);
    using softmetal::ref;
    auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    ASSERT_TRUE(dev);
    auto pipeline = tamrix::test::compile_tamrix_kernel(dev.get(), source);
    ASSERT_TRUE(pipeline);
    constexpr std::size_t groups = 6, per_group = 64, threads = groups * per_group;
    auto counter = ref<softmetal::buffer>::adopt(
        dev->new_buffer(sizeof(unsigned int), softmetal::resource_options{}));
    auto seen = ref<softmetal::buffer>::adopt(
        dev->new_buffer(threads * sizeof(unsigned int), softmetal::resource_options{}));
    *static_cast<unsigned int*>(counter->contents()) = 0;
    unsigned int* marks = static_cast<unsigned int*>(seen->contents());
    for (std::size_t i = 0; i < threads; ++i) marks[i] = 0;
    ASSERT_EQ(tamrix::test::run_tamrix_kernel(dev.get(), pipeline.get(), {counter.get(), seen.get()}, {groups, 1, 1}, {per_group, 1, 1}),
              softmetal::command_buffer_status::completed);
    EXPECT_EQ(*static_cast<const unsigned int*>(counter->contents()), threads) << source;
    for (std::size_t i = 0; i < threads; ++i) EXPECT_EQ(marks[i], 1u) << i;
  }
}

// Which operations take the compare-exchange loop: floating add, minimum and maximum (no native
// floating atomics), and unsigned minimum and maximum on a device whose native ones are faulty.
// Signed minimum and maximum and every other operation stay one native call.
TEST_F(atomics, the_compare_exchange_loop_replaces_missing_and_faulty_operations) {
  const gpu_ti_base* f = &gpu_ti<float>::info;
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  const gpu_ti_base* i = &gpu_ti<int>::info;
  struct row {
    const gpu_ti_base* type;
    std::int32_t op;
    bool minmax_bug;
    bool loop;
  } rows[] = {
      {f, impl::atomic_add, false, true},  {f, impl::atomic_min, false, true},
      {f, impl::atomic_max, false, true},  {u, impl::atomic_min, true, true},
      {u, impl::atomic_max, true, true},   {u, impl::atomic_min, false, false},
      {i, impl::atomic_min, true, false},  {i, impl::atomic_max, true, false},
      {i, impl::atomic_add, true, false},  {f, impl::atomic_xchg, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type->type_name() + " " + std::to_string(r.op) + " bug " +
                 std::to_string(r.minmax_bug));
    metal.minmax_bug = r.minmax_bug;
    const std::string text = body(rmw(r.type, "v", r.op));
    const std::size_t loop = text.find("while (");
    const std::size_t exchange = text.find("atomic_compare_exchange_weak_explicit(");
    if (!r.loop) {
      EXPECT_EQ(loop, std::string::npos) << text;
      EXPECT_EQ(exchange, std::string::npos) << text;
      continue;
    }
    ASSERT_NE(loop, std::string::npos) << text;
    // One atomic read (an add of 0) before the loop, one exchange inside it, nothing else.
    const std::size_t read = text.find("atomic_fetch_add_explicit(");
    EXPECT_LT(read, loop) << text;
    EXPECT_NE(text.find(", ((uint)(0u)), memory_order_relaxed);", read), std::string::npos);
    EXPECT_EQ(text.find("atomic_fetch_", read + 1), std::string::npos) << text;
    EXPECT_GT(exchange, loop) << text;
    EXPECT_EQ(text.find("atomic_compare_exchange", exchange + 1), std::string::npos) << text;
    // Success is what the exchange returns, kept in a register of its own.
    const std::size_t flag = text.rfind("bool r", exchange);
    ASSERT_NE(flag, std::string::npos) << text;
    EXPECT_EQ(text.substr(flag, exchange - flag).find('\n'), std::string::npos) << text;
    // The old value has the operand's type.
    EXPECT_NE(text.find("out = r"), std::string::npos) << text;
    if (r.type == f) {
      EXPECT_NE(text.find("float r", text.rfind("}\n", text.find("out = r"))), std::string::npos)
          << text;
    }
  }
}

// Every operation under contention from all threads of every co-resident group, executed on Soft
// Metal: the results are exact, also through the compare-exchange loop (with integral floating
// values, and with the unsigned minimum and maximum once native and once through the loop).
TEST_F(atomics, every_operation_is_exact_under_contention_on_soft_metal) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  const gpu_ti_base* s = &gpu_ti<int>::info;
  const gpu_ti_base* f = &gpu_ti<float>::info;
  constexpr unsigned per_group = 64;
  const unsigned groups = softmetal::test::coresident_groups();
  const unsigned n = groups * per_group;
  using impl::interface::tamrix_41E_atomic_func;
  const auto constant = [](auto v) {
    return record_ptr(impl::interface::tamrix_4_gpu_type_assign(
        &v, impl::type_index_of(&gpu_ti<decltype(v)>::info)));
  };
  const auto at = [](const res_ptr& b, const gpu_ti_base* type, const op_ptr& index) {
    record_ptr i = holding(index);
    record_ptr target = uninit(type);
    impl::interface::tamrix_4_res_ref(b.get(), i.get(), target.get());
    return target;
  };
  const auto program = [&] {
    impl::current_param_lists().clear();
    res_ptr words(u->uav_create(1)), seen(u->uav_create(1)), ints(s->uav_create(1)),
        floats(f->uav_create(1));
    record_ptr local = uninit(u), group = uninit(u);
    impl::interface::tamrix_4_thread_local_id(local.get());
    impl::interface::tamrix_4_thread_group_id(group.get());
    const op_ptr gid(new impl::OP_ADD(
        op_ptr(new impl::OP_MUL(group->read(), impl::gpu_ti<unsigned>::info.create_constant(
                                                  per_group))),
        local->read()));
    const auto word = [&](unsigned k) { return at(words, u, constant(k)->read()); };
    const auto rmw_op = [&](record_ptr ref, const op_ptr& v, std::int32_t op) {
      record_ptr x = holding(v), old = uninit(v->type_info());
      EXPECT_EQ(tamrix_41E_atomic_func(ref.get(), x.get(), old.get(), op), 0);
      return old;
    };
    const op_ptr bit(new impl::OP_SHL(u->create_constant(1),
                                      op_ptr(new impl::OP_BITAND(gid, u->create_constant(31)))));
    rmw_op(word(0), u->create_constant(1), impl::atomic_add);
    rmw_op(word(1), bit, impl::atomic_or);
    rmw_op(word(2), op_ptr(new impl::OP_BITXOR(bit, u->create_constant(4294967295.0))),
           impl::atomic_and);
    rmw_op(word(3), gid, impl::atomic_xor);
    rmw_op(word(4), op_ptr(new impl::OP_ADD(gid, u->create_constant(5))), impl::atomic_min);
    rmw_op(word(5), gid, impl::atomic_max);
    // The exchanged-out values are all values the word ever held but its last one, each once.
    record_ptr old = rmw_op(word(6), op_ptr(new impl::OP_ADD(gid, u->create_constant(1))),
                            impl::atomic_xchg);
    record_ptr mark = at(seen, u, old->read());
    op_ptr one = u->create_constant(1);
    mark->assign(one);
    const op_ptr centred = op_ptr(new impl::OP_ADD(
        op_ptr(new impl::OP_CONVERT<int>(gid)), s->create_constant(-double(n / 2))));
    rmw_op(at(ints, s, u->create_constant(0)), centred, impl::atomic_min);
    rmw_op(at(ints, s, u->create_constant(1)), centred, impl::atomic_max);
    const op_ptr seven(new impl::OP_MOD(gid, u->create_constant(7)));
    rmw_op(at(floats, f, u->create_constant(0)), op_ptr(new impl::OP_CONVERT<float>(seven)),
           impl::atomic_add);
    const op_ptr fcentred(new impl::OP_CONVERT<float>(centred));
    rmw_op(at(floats, f, u->create_constant(1)), fcentred, impl::atomic_min);
    rmw_op(at(floats, f, u->create_constant(2)), fcentred, impl::atomic_max);
  };
  using softmetal::ref;
  auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  ASSERT_TRUE(dev);
  // The second build is also optimised.
  for (bool bug : {false, true}) {
    SCOPED_TRACE(bug);
    metal.minmax_bug = bug;
    const std::string source = build(program, bug);
    auto pipeline = tamrix::test::compile_tamrix_kernel(dev.get(), source);
    ASSERT_TRUE(pipeline);
    const auto make = [&](std::size_t words) {
      return ref<softmetal::buffer>::adopt(
          dev->new_buffer(words * sizeof(unsigned), softmetal::resource_options{}));
    };
    auto words = make(8), seen = make(n + 1), ints = make(2), floats = make(3);
    unsigned* w = static_cast<unsigned*>(words->contents());
    const unsigned start[8] = {0, 0, ~0u, 0, ~0u, 0, 0, 0};
    std::copy(start, start + 8, w);
    int* in = static_cast<int*>(ints->contents());
    float* fl = static_cast<float*>(floats->contents());
    fl[2] = -1e6f;
    ASSERT_EQ(tamrix::test::run_tamrix_kernel(dev.get(), pipeline.get(),
                                              {words.get(), seen.get(), ints.get(), floats.get()},
                                              {groups, 1, 1}, {per_group, 1, 1}),
              softmetal::command_buffer_status::completed);
    unsigned x = 0, sum7 = 0;
    for (unsigned g = 0; g < n; ++g) x ^= g, sum7 += g % 7;
    EXPECT_EQ(w[0], n);
    EXPECT_EQ(w[1], n >= 32 ? ~0u : (1u << n) - 1);
    EXPECT_EQ(w[2], n >= 32 ? 0u : ~((1u << n) - 1));
    EXPECT_EQ(w[3], x);
    EXPECT_EQ(w[4], 5u);
    EXPECT_EQ(w[5], n - 1);
    ASSERT_GE(w[6], 1u);
    ASSERT_LE(w[6], n);
    const unsigned* marks = static_cast<const unsigned*>(seen->contents());
    for (unsigned v = 0; v <= n; ++v) EXPECT_EQ(marks[v], v == w[6] ? 0u : 1u) << v;
    EXPECT_EQ(in[0], -int(n / 2));
    EXPECT_EQ(in[1], int(n - 1) - int(n / 2));
    EXPECT_EQ(fl[0], float(sum7));
    EXPECT_EQ(fl[1], -float(n / 2));
    EXPECT_EQ(fl[2], float(int(n - 1) - int(n / 2)));
  }
}

}  // namespace
}  // namespace tamrix::test
