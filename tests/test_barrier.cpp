// Barriers: which barrier each kind of memory gets, both memories after local memory was
// accessed, the software barrier across work-groups with the device's barrier buffers, the end of
// the process when the exports fail, and reductions across work-groups through the barrier on
// Soft Metal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bits/atomic.hpp"
#include "bits/barrier.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"
#include "bits/metal/device.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "softmetal/exec_hooks.hpp"
#include "softmetal/softmetal.hpp"
#include "support/death_text.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::intrusive_ptr;
using impl::resource_impl;
using res_ptr = intrusive_ptr<resource_impl>;
using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;
using namespace impl::interface;

const gpu_ti_base* const u = &gpu_ti<unsigned int>::info;

record_ptr uninit(const gpu_ti_base* type) {
  return record_ptr(tamrix_4_gpu_type_uninit(impl::type_index_of(type), 0));
}
record_ptr holding(const op_ptr& v) {
  record_ptr r = uninit(v->type_info());
  op_ptr x = v;
  r->assign(x);
  return r;
}
record_ptr element(const res_ptr& b, const op_ptr& index) {
  record_ptr i = holding(index);
  record_ptr target = uninit(b->mem_info->type);
  tamrix_4_res_ref(b.get(), i.get(), target.get());
  return target;
}
op_ptr uint_constant(std::uint32_t v) { return u->create_constant(v); }

void no_program(void*, std::int32_t*) {}

// An image as far as barriers are concerned: memory of the image space.
struct image_resource : resource_impl {
  image_resource() {
    mem_info = new impl::image_resource_info(&gpu_ti<float>::info, {}, 2, false);
  }
  op_ptr read(const op_ptr&) override { return nullptr; }
  void write(const op_ptr&, const op_ptr&) override {}
};

// Recordings inside a kernel build of `groups` work-groups of 64 threads on a Metal device over
// Soft Metal.
class barriers : public memory_generator_fixture {
 protected:
  static constexpr std::uint32_t local = 64;

  void SetUp() override {
    memory_generator_fixture::SetUp();
    auto system =
        softmetal::ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    auto queue = softmetal::ref<softmetal::command_queue>::adopt(system->new_command_queue(100));
    metal = new impl::metal_device(nullptr, queue.get());
    handle = impl::tamrix_device::adopt(metal);
    impl::set_current_build_device(metal);
    ASSERT_EQ(tamrix_4E_fk_new(&kernel, nullptr, no_program, "barrier_test", 0, 0), 0);
    set_groups(4);
  }
  void TearDown() override {
    impl::generation_globals = {};
    memory_generator_fixture::TearDown();
    tamrix_4_delete_kernel_impl(kernel);
    {
      impl::global_lock lock;
      impl::drain_parked_runs();
    }
  }
  void set_groups(std::uint32_t groups) {
    impl::generation_globals.kernel = kernel;
    impl::generation_globals.device = metal;
    impl::generation_globals.local_size = local;
    impl::generation_globals.global_size = local * groups;
  }
  // The barrier statements of a text, in order.
  static std::string barrier_lines(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; (at = text.find("threadgroup_barrier(", at)) != std::string::npos;)
      out += text.substr(at, text.find('\n', at) + 1 - at), ++at;
    return out;
  }

  impl::metal_device* metal = nullptr;
  impl::tamrix_device handle;
  impl::kernel_impl* kernel = nullptr;
};

const std::string device_barrier = "threadgroup_barrier(mem_flags::mem_device);\n";
const std::string group_barrier = "threadgroup_barrier(mem_flags::mem_threadgroup);\n";
const std::string both =
    "threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);\n";

TEST_F(barriers, each_kind_of_memory_gets_its_barrier) {
  struct row {
    const char* what;
    std::function<res_ptr()> make;
    std::string expected;
  } rows[] = {
      {"global buffer", [] { return res_ptr(u->uav_create(1)); }, device_barrier},
      {"local array",
       [] { return res_ptr(u->lds_create_fromsizescope(8, impl::memory::threadgroup)); },
       group_barrier},
      {"private array",
       [] { return res_ptr(u->lds_create_fromsizescope(8, impl::memory::thread)); }, ""},
      {"image", [] { return res_ptr(new image_resource()); }, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string text = body([&] {
      res_ptr m = r.make();
      tamrix_4_mem_barrier(m.get());
    });
    EXPECT_EQ(barrier_lines(text), r.expected) << text;
  }
  // Synchronising one work-group: one statement for both memories, and nothing across groups.
  const std::string text = body([&] { tamrix_4_mem_global_barrier(local); });
  EXPECT_EQ(barrier_lines(text), both) << text;
  EXPECT_EQ(text.find("atomic"), std::string::npos) << text;
}

// Other backends get no barrier text.
TEST_F(barriers, barrier_nodes_write_text_only_for_metal) {
  for (std::int32_t backend : {impl::backend_metal, 1}) {
    device.backend_id = backend;
    impl::set_current_build_device(&device);
    const std::string text = body([] {
      impl::record_global_memory_barrier();
      impl::record_threadgroup_memory_barrier();
    });
    EXPECT_EQ(barrier_lines(text), backend == impl::backend_metal ? device_barrier + group_barrier
                                                                  : "")
        << text;
  }
}

// Once a local array was accessed in the block, a barrier orders both memories; while ranges of
// accessed arrays are pending, it first releases them behind a barrier of its own.
TEST_F(barriers, after_a_local_access_every_barrier_orders_both_memories) {
  std::shared_ptr<void> range;
  const std::string text = body([&] {
    res_ptr buffer(u->uav_create(1));
    {
      res_ptr array(u->lds_create_fromsizescope(8, impl::memory::threadgroup));
      record_ptr e = element(array, uint_constant(1));
      store("x", e->read());
      range = std::static_pointer_cast<void>(
          dynamic_cast<impl::tempmem_base&>(*array).lock);
    }
    ASSERT_FALSE(impl::current->local_allocations.empty());
    tamrix_4_mem_barrier(buffer.get());
    EXPECT_TRUE(impl::current->local_allocations.empty());
    tamrix_4_mem_barrier(buffer.get());
  });
  EXPECT_EQ(barrier_lines(text), both + both + both) << text;
  // The dead array's range went back to its pool with the first barrier.
  EXPECT_EQ(range.use_count(), 1);
}

// The software barrier: group sets of width / local size groups, the last set capped at the
// number of groups; the barrier buffer grows with the number of groups and is reused otherwise.
TEST_F(barriers, the_software_barrier_waits_for_the_groups_of_its_set) {
  struct row {
    std::uint32_t groups, width_groups;
    bool capped;  // the set's end is limited to the number of groups
    std::size_t buffers;
    std::uint32_t words;
  } rows[] = {
      {10, 4, true, 1, 10}, {8, 4, false, 1, 10}, {10, 10, false, 1, 10}, {12, 12, false, 2, 12},
      {4, 2, false, 2, 12},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.groups) + " groups, sets of " + std::to_string(r.width_groups));
    set_groups(r.groups);
    const std::string text = body([&] { tamrix_4_mem_global_barrier(r.width_groups * local); });
    // The group barrier first, the cross-group protocol, the group barrier last; the leader's
    // threads synchronise between waiting and releasing.
    EXPECT_EQ(barrier_lines(text), both + both + both) << text;
    EXPECT_EQ(text.find("min(") != std::string::npos, r.capped) << text;
    const bool whole = r.width_groups == r.groups;
    EXPECT_EQ(text.find(" % ") == std::string::npos, whole) << text;
    ASSERT_EQ(metal->barrier_buffers.size(), r.buffers);
    EXPECT_EQ(metal->barrier_buffers.back().size(), r.words);
    // Arrival (exchange with 1), release (exchange with 0) and the polls (adds of 0).
    EXPECT_NE(text.find("atomic_exchange_explicit("), std::string::npos) << text;
    EXPECT_NE(text.find("atomic_fetch_add_explicit("), std::string::npos) << text;
    EXPECT_NE(text.find("while ("), std::string::npos) << text;
    EXPECT_NE(text.find("gb0"), std::string::npos) << text;  // the barrier buffer
  }
}

// Only a barrier over all threads lets go of the block's global resources.
TEST_F(barriers, a_barrier_over_the_whole_kernel_releases_the_global_resources_of_the_block) {
  // A kernel of one group synchronises with the group barrier and keeps them.
  struct row {
    std::uint32_t groups, width;
    bool released;
  } rows[] = {{4, 2 * local, false}, {4, 4 * local, true}, {1, local, false}};
  for (const row& r : rows) {
    set_groups(r.groups);
    body([&] {
      res_ptr b(u->uav_create(1));
      impl::current->global_buffers.push_back(b);
      tamrix_4_mem_global_barrier(r.width);
      EXPECT_EQ(impl::current->global_buffers.empty(), r.released) << r.groups << " " << r.width;
    });
  }
}

using barriers_death = barriers;

TEST_F(barriers_death, a_failure_inside_the_exports_ends_the_process) {
  EXPECT_DEATH(
      {
        body([&] {
          impl::generation_globals.kernel = nullptr;  // no kernel being built
          tamrix_4_mem_global_barrier(2 * local);
        });
      },
      thrown_out_of_an_export("local_size\\(\\) used outsize kernel::program\\(\\) call"));
  // A width that does not cover whole groups has no set of groups to wait for.
  EXPECT_DEATH(body([&] { tamrix_4_mem_global_barrier(local + 1); }),
               "Assertion failed: width % local_size\\(\\) == 0");
  EXPECT_DEATH(
      {
        body([&] {
          res_ptr array(u->lds_create_fromsizescope(8, impl::memory::threadgroup));
          record_ptr e = element(array, uint_constant(1));
          store("x", e->read());
          impl::generation_globals.kernel = nullptr;
          tamrix_4_mem_barrier(array.get());
        });
      },
      thrown_out_of_an_export("local_size\\(\\) used outsize kernel::program\\(\\) call"));
}

// A reduction across work-groups through the barrier, on Soft Metal: every thread stores a value,
// all of them pass the barrier, then thread 0 of every group adds up all values of its set of
// groups. Over the whole kernel and over sets of two groups; every run must give the exact sums.
TEST_F(barriers, reductions_across_work_groups_are_exact_on_soft_metal) {
  const std::uint32_t groups = softmetal::test::coresident_groups();
  set_groups(groups);
  using softmetal::ref;
  auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  ASSERT_TRUE(dev);
  for (const auto& [optimise, set] : {std::pair{false, groups}, std::pair{true, groups},
                                      std::pair{false, 2u}, std::pair{true, 2u}}) {
    if (groups % set != 0) continue;
    SCOPED_TRACE("sets of " + std::to_string(set) + (optimise ? ", optimised" : ""));
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr data(u->uav_create(1)), sums(u->uav_create(1));
          record_ptr lid = uninit(u), gid = uninit(u);
          tamrix_4_thread_local_id(lid.get());
          tamrix_4_thread_group_id(gid.get());
          const op_ptr thread(new impl::OP_ADD(
              op_ptr(new impl::OP_MUL(gid->read(), uint_constant(local))), lid->read()));
          record_ptr mine = element(data, thread);
          op_ptr v(new impl::OP_ADD(op_ptr(new impl::OP_MUL(thread, uint_constant(3))),
                                    uint_constant(1)));
          mine->assign(v);
          tamrix_4_mem_global_barrier(set * local);
          record_ptr zero = holding(op_ptr(new impl::OP_EQ(lid->read(), uint_constant(0))));
          impl::gpu_if_impl* first_thread = tamrix_4_if_create("barrier_test", 1, zero.get());
          {
            const op_ptr start(new impl::OP_MUL(
                op_ptr(new impl::OP_MUL(op_ptr(new impl::OP_DIV(gid->read(), uint_constant(set))),
                                        uint_constant(set))),
                uint_constant(local)));
            record_ptr acc = holding(uint_constant(0));
            record_ptr i = holding(start);
            record_ptr end = holding(op_ptr(new impl::OP_ADD(start, uint_constant(set * local))));
            record_ptr one = holding(uint_constant(1));
            ASSERT_EQ(tamrix_4E_loop_make(i.get(), end.get(), one.get(), 0), 0);
            record_ptr x = element(data, i->read());
            op_ptr sum(new impl::OP_ADD(acc->read(), x->read()));
            acc->assign(sum);
            x.reset();
            i.reset();  // closes the loop
            record_ptr out = element(sums, gid->read());
            op_ptr total = acc->read();
            out->assign(total);
          }
          tamrix_4_delete_gpu_if_impl(first_thread);
        },
        optimise);
    auto pipeline = compile_tamrix_kernel(dev.get(), source);
    ASSERT_TRUE(pipeline);
    softmetal::buffer* words = metal->barrier_buffers.back().metal_buffer();
    ASSERT_NE(words, nullptr);
    const std::uint32_t n = groups * local;
    auto data = ref<softmetal::buffer>::adopt(
        dev->new_buffer(n * sizeof(std::uint32_t), softmetal::resource_options{}));
    auto sums = ref<softmetal::buffer>::adopt(
        dev->new_buffer(groups * sizeof(std::uint32_t), softmetal::resource_options{}));
    auto* d = static_cast<std::uint32_t*>(data->contents());
    auto* s = static_cast<std::uint32_t*>(sums->contents());
    for (int run = 0; run < 100; ++run) {
      std::fill(d, d + n, 0u);
      std::fill(s, s + groups, 0u);
      ASSERT_EQ(run_tamrix_kernel(dev.get(), pipeline.get(), {words, data.get(), sums.get()},
                                  {groups, 1, 1}, {local, 1, 1}),
                softmetal::command_buffer_status::completed);
      for (std::uint32_t g = 0; g < groups; ++g) {
        std::uint32_t want = 0;
        for (std::uint32_t t = g / set * set * local; t < (g / set + 1) * set * local; ++t)
          want += 3 * t + 1;
        ASSERT_EQ(s[g], want) << "run " << run << ", group " << g << "\n" << source;
      }
    }
  }
}

// Threadgroup memory: thread 0 clears a local float, a barrier, every thread adds to it through
// the compare-exchange loop, a barrier, thread 0 stores the group's sum. Exact in every group.
TEST_F(barriers, floating_adds_to_local_memory_through_the_loop_are_exact_on_soft_metal) {
  const std::uint32_t groups = softmetal::test::coresident_groups();
  set_groups(groups);
  const gpu_ti_base* f = &gpu_ti<float>::info;
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr sums(f->uav_create(1));
          res_ptr cell(f->lds_create_fromsizescope(1, impl::memory::threadgroup));
          record_ptr lid = uninit(u), gid = uninit(u);
          tamrix_4_thread_local_id(lid.get());
          tamrix_4_thread_group_id(gid.get());
          record_ptr first = holding(op_ptr(new impl::OP_EQ(lid->read(), uint_constant(0))));
          {
            impl::gpu_if_impl* b = tamrix_4_if_create("barrier_test", 1, first.get());
            record_ptr c = element(cell, uint_constant(0));
            op_ptr zero = f->create_constant(0.0);
            c->assign(zero);
            c.reset();
            tamrix_4_delete_gpu_if_impl(b);
          }
          tamrix_4_mem_barrier(cell.get());
          record_ptr c = element(cell, uint_constant(0));
          record_ptr v = holding(op_ptr(
              new impl::OP_CONVERT<float>(op_ptr(new impl::OP_MOD(lid->read(), uint_constant(5))))));
          record_ptr old = uninit(f);
          ASSERT_EQ(tamrix_41E_atomic_func(c.get(), v.get(), old.get(), impl::atomic_add), 0);
          tamrix_4_mem_barrier(cell.get());
          {
            impl::gpu_if_impl* b = tamrix_4_if_create("barrier_test", 2, first.get());
            record_ptr out = element(sums, gid->read());
            op_ptr total = c->read();
            out->assign(total);
            out.reset();
            tamrix_4_delete_gpu_if_impl(b);
          }
        },
        optimise);
    using softmetal::ref;
    auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    auto pipeline = compile_tamrix_kernel(dev.get(), source);
    ASSERT_TRUE(pipeline);
    auto sums = ref<softmetal::buffer>::adopt(
        dev->new_buffer(groups * sizeof(float), softmetal::resource_options{}));
    ASSERT_EQ(run_tamrix_kernel(dev.get(), pipeline.get(), {sums.get()}, {groups, 1, 1},
                                {local, 1, 1}),
              softmetal::command_buffer_status::completed);
    float want = 0;
    for (std::uint32_t t = 0; t < local; ++t) want += float(t % 5);
    const float* s = static_cast<const float*>(sums->contents());
    for (std::uint32_t g = 0; g < groups; ++g) EXPECT_EQ(s[g], want) << g << "\n" << source;
    EXPECT_NE(source.find("threadgroup atomic_uint"), std::string::npos) << source;
  }
}

}  // namespace
}  // namespace tamrix::test
