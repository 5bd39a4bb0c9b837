// Local (threadgroup) and private (thread) arrays: the pools they are placed in, range reuse,
// the pool declarations of the kernel text, the creation export, and a kernel that uses both
// kinds on Soft Metal.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "softmetal/softmetal.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"
#include "printing_errors.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::intrusive_ptr;
using impl::lds_allocator;
using impl::resource_impl;
using res_ptr = intrusive_ptr<resource_impl>;
using ranges = std::map<std::uint32_t, std::uint32_t>;

// ---------------------------------------------------------------------------------------------
// The pool alone.

std::shared_ptr<lds_allocator> pool_with(ranges free, std::uint32_t top) {
  auto pool = std::make_shared<lds_allocator>(nullptr);
  pool->free_ranges = std::move(free);
  pool->top = top;
  pool->high_water = top;
  return pool;
}

TEST(lds_allocator, best_fit_takes_the_smallest_fitting_range_else_the_top) {
  struct {
    std::uint32_t n, start;
    ranges left;
    std::uint32_t top;
  } cases[] = {
      {4, 20, {{0, 8}}, 40},           // exact fit beats the larger range
      {6, 0, {{6, 8}, {20, 24}}, 40},  // the remainder stays free
      {9, 40, {{0, 8}, {20, 24}}, 49},  // nothing fits: at the top
      {0, 20, {{0, 8}, {20, 24}}, 40},  // an empty reservation changes no range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto pool = pool_with({{0, 8}, {20, 24}}, 40);
    EXPECT_EQ(pool->allocate(c.n), c.start);
    EXPECT_EQ(pool->free_ranges, c.left);
    EXPECT_EQ(pool->top, c.top);
    EXPECT_EQ(pool->high_water, std::max<std::uint32_t>(40, c.top));
  }
  // Among equal lengths the earliest.
  auto pool = pool_with({{10, 14}, {2, 6}}, 20);
  EXPECT_EQ(pool->allocate(4), 2u);
}

TEST(lds_allocator, freeing_joins_neighbours_and_lowers_the_top) {
  struct {
    const char* what;
    ranges before;
    std::uint32_t top, s, e;
    ranges after;
    std::uint32_t top_after;
  } cases[] = {
      {"alone in the middle", {}, 40, 10, 20, {{10, 20}}, 40},
      {"after a free range", {{0, 10}}, 40, 10, 20, {{0, 20}}, 40},
      {"before a free range", {{20, 30}}, 40, 10, 20, {{10, 30}}, 40},
      {"between two free ranges", {{0, 10}, {20, 30}}, 40, 10, 20, {{0, 30}}, 40},
      {"ending at the top", {}, 40, 30, 40, {}, 30},
      {"ending at the top through its predecessor", {{0, 10}, {20, 30}}, 40, 30, 40,
       {{0, 10}}, 20},
      {"empty", {{0, 8}}, 40, 0, 0, {{0, 8}}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = pool_with(c.before, c.top);
    pool->release(c.s, c.e);
    EXPECT_EQ(pool->free_ranges, c.after);
    EXPECT_EQ(pool->top, c.top_after);
    EXPECT_EQ(pool->high_water, c.top);  // never lowered
  }
}

// ---------------------------------------------------------------------------------------------
// Arrays in a recording.

class local_memory : public memory_generator_fixture {
 protected:
  // The declarations at the start of the kernel body of a program without statements of its own.
  std::string declarations(const std::function<void()>& program) { return body(program); }
};

res_ptr local(const gpu_ti_base* type, unsigned long n) {
  return res_ptr(type->lds_create_fromsizescope(n, impl::memory::threadgroup));
}
res_ptr priv(const gpu_ti_base* type, unsigned long n) {
  return res_ptr(type->lds_create_fromsizescope(n, impl::memory::thread));
}
op_ptr uint_value(const std::string& text) {
  return value(text, &gpu_ti<unsigned int>::info);
}

TEST_F(local_memory, arrays_are_ranges_of_one_pool_per_space_and_type) {
  record(
      [&] {
        const gpu_ti_base* f = &gpu_ti<float>::info;
        res_ptr a = local(f, 64), b = local(f, 32);
        EXPECT_NE(dynamic_cast<impl::lds_impl<float>*>(a.get()), nullptr);
        EXPECT_EQ(a->lds_offset(), 0u);
        EXPECT_EQ(b->lds_offset(), 64u);
        EXPECT_EQ(impl::interface::tamrix_4_lds_size(a.get()), 64u);
        EXPECT_EQ(impl::interface::tamrix_4_lds_size(b.get()), 32u);
        // One description: the pool's, named by the first array's.
        EXPECT_EQ(a->mem_info.get(), b->mem_info.get());
        EXPECT_EQ(a->mem_info->name(), "lb0");
        EXPECT_EQ(a->mem_info->scope(), 1);
        // Another element type and the private space are other pools.
        res_ptr c = local(&gpu_ti<int>::info, 8), d = priv(&gpu_ti<int>::info, 8);
        EXPECT_NE(dynamic_cast<impl::private_impl<int>*>(d.get()), nullptr);
        EXPECT_EQ(c->lds_offset(), 0u);
        EXPECT_EQ(d->lds_offset(), 0u);
        EXPECT_NE(c->mem_info.get(), d->mem_info.get());
        EXPECT_EQ(d->mem_info->name().substr(0, 2), "pb");
        EXPECT_EQ(d->mem_info->scope(), 0);
        res_ptr e = local(f, 0);
        EXPECT_EQ(impl::interface::tamrix_4_lds_size(e.get()), 0u);
      },
      false, false);
  drop_graph();
}

// Local arrays reuse the ranges of local arrays that died unaccessed; an accessed one keeps its
// range until the recording ends. Private arrays always reuse.
TEST_F(local_memory, ranges_return_when_their_last_holder_dies) {
  for (bool accessed : {false, true}) {
    SCOPED_TRACE(accessed ? "accessed" : "not accessed");
    const std::string text = declarations([&] {
      const gpu_ti_base* f = &gpu_ti<float>::info;
      {
        res_ptr a = local(f, 64), b = local(f, 32);
        if (accessed) {
          a->write(uint_value("local_id"), value("1.0f"));
          b->read(uint_value("local_id"));
        }
        a.reset();  // the first one dies first
      }
      res_ptr c = local(f, 10);
      EXPECT_EQ(c->lds_offset(), accessed ? 96u : 0u);
      for (int i = 0; i < 2; ++i) {
        res_ptr p = priv(&gpu_ti<int>::info, 16);
        if (accessed) p->write(uint_value("local_id"), value("1", &gpu_ti<int>::info));
        EXPECT_EQ(p->lds_offset(), 0u);
      }
    });
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              accessed ? "threadgroup float lb0[106];\n" : "threadgroup float lb0[96];\n");
    EXPECT_NE(text.find("\nint pb"), std::string::npos) << text;
    EXPECT_NE(text.find("[16];\n"), std::string::npos) << text;
  }
}

// Local pools are declared before every other declaration, private ones after them, each in
// creation order; a 64-bit integer local pool is uint2; an empty pool has length 1.
TEST_F(local_memory, golden_pool_declarations) {
  const std::string text = declarations([&] {
    res_ptr p1 = priv(&gpu_ti<int>::info, 16);
    res_ptr l1 = local(&gpu_ti<float>::info, 64);
    res_ptr l2 = local(&gpu_ti<long long>::info, 4);
    res_ptr p2 = priv(&gpu_ti<long long>::info, 2);
    res_ptr l3 = local(&gpu_ti<unsigned int>::info, 0);
    res_ptr l4 = local(&gpu_ti<unsigned long long>::info, 3);
    l4->write(uint_value("local_id"), value("7ul", &gpu_ti<unsigned long long>::info));
  });
  EXPECT_EQ(text,
            "threadgroup float lb1[64];\n"
            "threadgroup uint2 lb2[4];\n"
            "threadgroup uint lb4[1];\n"
            "threadgroup uint2 lb5[3];\n"
            "int pb0[16];\n"
            "tamrix_int64 pb3[2];\n"
            "uint r0 = local_id;\n"
            "tamrix_uint64 r1 = 7ul;\n"
            "{\n{\nlb5[r0]=r1.to_uint2();\n}\n}\n");
}

// An access of a local array leaves a placeholder with the recording scope; the first one of a
// write loop creates the unsigned int local pool, declared with length 1.
TEST_F(local_memory, a_local_access_declares_the_placeholder_pool) {
  const std::string text = declarations([&] {
    res_ptr l = local(&gpu_ti<float>::info, 4);
    l->write(uint_value("local_id"), value("1.0f"));
    l->write(uint_value("local_id"), value("2.0f"));
  });
  EXPECT_EQ(text.substr(0, text.find("uint r")),
            "threadgroup float lb0[4];\n"
            "threadgroup uint lb1[1];\n");
  // Private accesses leave none.
  const std::string text2 = declarations([&] {
    res_ptr p = priv(&gpu_ti<float>::info, 4);
    p->write(uint_value("local_id"), value("1.0f"));
  });
  EXPECT_EQ(text2.substr(0, text2.find("uint r")), "float pb0[4];\n");
}

// Arrays of a debug type made through the descriptors (the export refuses them earlier) cannot
// be declared: their type name refuses to enter the kernel text.
TEST_F(local_memory, debug_element_types_cannot_be_declared) {
  const printing_errors printing;  // the test reads the printed messages
  for (auto make : {&local, &priv}) {
    record([&] { res_ptr a = make(gpu_ti<float>::info.checknan_type(), 4); }, false, true);
    passes();
    emit();
    testing::internal::CaptureStderr();
    try {
      impl::write_kernel_source(kernel_name);
      ADD_FAILURE() << "the kernel text was written";
    } catch (const impl::EX::syntax& e) {
      EXPECT_STREQ(e.what(), "Sorry, the use of debug types is only allowed on the cpu backend.");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TAMRIX: Got exception: Sorry, the use of debug types is only allowed on the cpu "
              "backend.\n");
    drop_graph();
  }
}

TEST_F(local_memory, the_export_creates_arrays_of_the_indexed_type) {
  record(
      [&] {
        using impl::interface::tamrix_4E_lds_create_fromsizescope;
        const int uint_index = impl::type_index_of(&gpu_ti<unsigned int>::info);
        resource_impl* out = nullptr;
        ASSERT_EQ(tamrix_4E_lds_create_fromsizescope(&out, 64, 1, uint_index), 0);
        EXPECT_NE(dynamic_cast<impl::lds_impl<unsigned int>*>(out), nullptr);
        EXPECT_EQ(impl::interface::tamrix_4_lds_size(out), 64u);
        resource_impl* out2 = nullptr;
        ASSERT_EQ(tamrix_4E_lds_create_fromsizescope(&out2, 5, 0, uint_index), 0);
        EXPECT_NE(dynamic_cast<impl::private_impl<unsigned int>*>(out2), nullptr);
        EXPECT_EQ(impl::interface::tamrix_4_lds_size(out2), 5u);
        impl::interface::tamrix_4_delete_resource_base(out);
        impl::interface::tamrix_4_delete_resource_base(out2);
      },
      false, false);
  drop_graph();
}

// ---------------------------------------------------------------------------------------------
// A kernel with a local and a private array, run on Soft Metal. Each thread stores its input in
// its element of a local array that follows another one in the pool, and two values in a private
// array; then reads them back: out[i] = lb[i] * pb[1] + pb[0] with pb = {1, in[i]}.

TEST_F(local_memory, a_kernel_uses_local_and_private_arrays_on_soft_metal) {
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in(gpu_ti<float>::info.uav_create(1));
          res_ptr out(gpu_ti<float>::info.uav_create(1));
          const gpu_ti_base* f = &gpu_ti<float>::info;
          res_ptr before = local(f, 3);  // the array below starts at 3
          res_ptr l = local(f, 8);
          res_ptr p = priv(f, 2);
          op_ptr id = uint_value("local_id");
          op_ptr x = in->read(id);
          l->write(id, x);
          p->write(uint_value("0u"), value("1.0f"));
          p->write(uint_value("1u"), x);
          op_ptr y = binary("*", l->read(id), p->read(uint_value("1u")));
          out->write(id, binary("+", y, p->read(uint_value("0u"))));
        },
        optimise);
    EXPECT_NE(source.find("threadgroup float lb"), std::string::npos) << source;
    constexpr std::size_t threads = 8;
    std::vector<float> input(threads);
    for (std::size_t i = 0; i < threads; ++i) input[i] = float(i) + 0.5f;
    const std::vector<float> result = tamrix::test::run_float_kernel(source, threads, input, threads);
    ASSERT_EQ(result.size(), threads);
    for (std::size_t i = 0; i < threads; ++i) {
      const float x = float(i) + 0.5f;
      EXPECT_EQ(result[i], x * x + 1.0f) << i << "\n" << source;
    }
  }
}

}  // namespace
}  // namespace tamrix::test
