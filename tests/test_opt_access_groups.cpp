// The vector grouping of memory accesses: vector groups of neighbouring accesses with their
// texts, and merged accesses run on Soft Metal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/pointer.hpp"
#include "bits/resource.hpp"
#include "memory_order_fixture.hpp"
#include "softmetal/softmetal.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

// The factor 4 makes the element index a multiple of four, so a group of two or four that begins
// at this base is aligned. With a gid of 3 the base is 12, and elements 12 to 15 are exactly
// vector 3 of a float4 view. Each call makes a new node, so accesses meant to be neighbours must
// share the result of one call.
op_ptr four_times_gid() { return op_ptr(new impl::OP_MUL(gid(), uint_t->create_constant(4))); }
// Casting to a reference makes a node of another kind throw std::bad_cast, so a test fails at once
// instead of reading group fields that are not there.
op_mem& access(const op_ptr& x) { return dynamic_cast<op_mem&>(*x); }

TEST_F(memory_order, neighbouring_reads_form_vector_groups) {
  // A width of 1 still means a group: its reads share a link and have lanes, but the group starts
  // at an unaligned offset and is loaded lane by lane. In the last row offsets 0 and 1 pair up,
  // while 3 stays alone because its partner 2 is not read.
  struct row {
    const char* name;
    std::vector<std::uint32_t> offsets;
    // Per read: its group's width (0: no group) and lane.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  } rows[] = {
      {"aligned four", {0, 1, 2, 3}, {{4, 0}, {4, 1}, {4, 2}, {4, 3}}},
      {"unaligned four", {1, 2, 3, 4}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      {"three of four", {0, 1, 3}, {{2, 0}, {2, 1}, {0, 0}}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Declared outside the recording step, so that the references keep the nodes alive until the
    // checks look at them after optimisation.
    std::vector<op_ptr> reads;
    op_ptr base;
    optimised(
        [&] {
          res_ptr a = float_buffer();
          base = four_times_gid();
          // Offset 0 uses the base node itself instead of an addition of zero.
          for (std::uint32_t k : c.offsets) reads.push_back(a->read(k ? plus(base, k) : base));
        },
        [&] {
          for (std::size_t k = 0; k < reads.size(); ++k) {
            SCOPED_TRACE(k);
            op_mem& m = access(reads[k]);
            // A lone read has no link, and its width and lane are not checked.
            if (c.expected[k].first == 0) {
              EXPECT_FALSE(m.vec_link);
              continue;
            }
            ASSERT_TRUE(m.vec_link);
            // Membership is compared by the identity of the link object, with the first read as
            // the reference. A row that expects a group must therefore have its first read in it.
            EXPECT_EQ(m.vec_link.get(), reads[0]->vec_link.get());
            EXPECT_EQ(m.vec_width, c.expected[k].first);
            EXPECT_EQ(m.vec_lane, c.expected[k].second);
            // Operand 0 is the address. After merging, all members use the address node of the
            // first read, and only the lane tells them apart.
            EXPECT_EQ(m.ops[0].get(), reads[0]->ops[0].get());
          }
          // An aligned group counts its address in vectors: the base shifted right.
          if (c.expected[0].first == 4) {
            // For width 4 the vector index is the base shifted right, so the chain checked here is
            // (gid << 2) >> 2. The old product is still held by the test and still names its
            // operand, which lets the last check prove that both start from the same gid.
            op_base* address = reads[0]->ops[0].get();
            ASSERT_NE(dynamic_cast<impl::OP_SHR*>(address), nullptr);
            // (The base, a product by 4, has become a shift by 2.)
            op_base* shifted = address->ops[0].get();
            ASSERT_NE(dynamic_cast<impl::OP_SHL*>(shifted), nullptr);
            EXPECT_EQ(shifted->ops[0].get(), base->ops[0].get());
          }
        });
  }
}

// Each row takes two accesses that look like neighbours and adds one obstacle to merging them. No
// node may carry a group link afterwards.
TEST_F(memory_order, accesses_that_may_not_merge_stay_alone) {
  struct row {
    const char* name;
    std::function<std::vector<op_ptr>()> program;
  } rows[] = {
      {"8-byte elements",
       [] {
         res_ptr a(gpu_ti<double>::info.uav_create(1));
         op_ptr b = four_times_gid();
         return std::vector<op_ptr>{a->read(b), a->read(plus(b, 1))};
       }},
      {"a barrier between",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         // Raising the count between the two reads is all that separates them here; addresses and
         // buffer are those of a pair that would otherwise merge.
         ++impl::global_barrier_count;
         return std::vector<op_ptr>{r, a->read(plus(b, 1))};
       }},
      {"two buffers",
       [] {
         res_ptr a = float_buffer(), c = float_buffer();
         op_ptr b = four_times_gid();
         return std::vector<op_ptr>{a->read(b), c->read(plus(b, 1))};
       }},
      {"a read and a write",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         return std::vector<op_ptr>{r, write(*a, plus(b, 1), value("1.0f"))};
       }},
      {"a read whose address depends on the other",
       [] {
         res_ptr a(uint_t->uav_create(1));
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         // The second address contains the value of the first read, so a single load of both would
         // need its own result to compute its address.
         return std::vector<op_ptr>{r, a->read(plus(binary("+", b, r), 1))};
       }},
      {"a read that a store between answers",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr r = a->read(b);
         // This store changes the very element read next. One load for both reads would have to
         // run before the store, because the stored value uses r, and would then return the old
         // element instead of r + 1.
         write(*a, plus(b, 1), binary("+", r, value("1.0f")));
         return std::vector<op_ptr>{r, a->read(plus(b, 1))};
       }},
      {"writes in different blocks",
       [] {
         res_ptr a = float_buffer();
         op_ptr b = four_times_gid();
         op_ptr w = write(*a, b, value("1.0f"));
         // The block stays open until the lambda returns, so the second write is recorded inside
         // it. A merged store would write element b + 1 even where the condition is false.
         auto block = open_if(value("c", &gpu_ti<bool>::info));
         return std::vector<op_ptr>{w, write(*a, plus(b, 1), value("2.0f"))};
       }},
      {"the parameter buffer",
       [] {
         res_ptr a = float_buffer();
         // Apart from this assignment the row is an ordinary aligned pair.
         a->mem_info->param_base = 0;
         op_ptr b = four_times_gid();
         return std::vector<op_ptr>{a->read(b), a->read(plus(b, 1))};
       }},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<op_ptr> nodes;
    optimised([&] { nodes = c.program(); },
              [&] {
                for (const op_ptr& n : nodes) EXPECT_FALSE(n->vec_link);
              });
  }
}

// Only accesses with a neighbour of their key at another offset are numbered and followed
// through the graph; with none, no node gets a set of the accesses it follows. (A set per node
// with a bit for every access made the step quadratic in the kernel's size.)
TEST_F(memory_order, only_accesses_with_neighbours_are_numbered) {
  struct row {
    const char* name;
    bool neighbours;
  } rows[] = {{"a chain of reads, each at the address the one before read", false},
              {"the chain and two neighbouring reads", true}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<op_ptr> chain, pair;
    optimised(
        [&] {
          res_ptr a(uint_t->uav_create(1));
          op_ptr x = gid();
          // Each read takes the previous one as its address, so no two share a base and none has a
          // neighbour.
          for (int k = 0; k < 8; ++k) chain.push_back(x = a->read(x));
          if (c.neighbours) {
            res_ptr f = float_buffer();
            const op_ptr b = four_times_gid();
            pair = {f->read(b), f->read(plus(b, 1))};
          }
        },
        [&] {
          for (const op_ptr& r : chain) EXPECT_EQ(r->mem_order, 0);
          // The largest set over the live nodes is taken, so one node with an oversized set is
          // enough to fail the test.
          std::size_t bits = 0;
          impl::varlist<op_base>::for_each_oldest_first(
              [&](op_base* n) { bits = std::max(bits, n->pred_bits.size()); });
          // Numbers start at 1 and 0 means not numbered, so two numbered reads need indexes 0 to
          // 2, a size of 3. Numbering the eight chain reads too would give 11.
          EXPECT_EQ(bits, c.neighbours ? 3u : 0u);
          if (c.neighbours) {
            EXPECT_EQ(pair[0]->mem_order, 1);
            EXPECT_EQ(pair[1]->mem_order, 2);
          }
        });
  }
}

// Writes take the same lanes; a store at offset 3 of three stays alone.
TEST_F(memory_order, neighbouring_writes_form_complete_groups) {
  std::vector<op_ptr> writes;
  optimised(
      [&] {
        res_ptr a = float_buffer();
        op_ptr b = four_times_gid();
        // Offset 2 is missing, so 0 and 1 form a pair and 3 has no partner.
        for (std::uint32_t k : {0u, 1u, 3u})
          writes.push_back(write(*a, k ? plus(b, k) : b, value("v" + std::to_string(k))));
      },
      [&] {
        ASSERT_TRUE(writes[0]->vec_link);
        EXPECT_EQ(writes[1]->vec_link.get(), writes[0]->vec_link.get());
        EXPECT_EQ(access(writes[0]).vec_width, 2u);
        EXPECT_EQ(access(writes[1]).vec_lane, 1u);
        EXPECT_FALSE(writes[2]->vec_link);
      });
}

TEST_F(memory_order, log2_exact_takes_powers_of_two_only) {
  EXPECT_EQ(impl::log2_exact(1), 0u);
  EXPECT_EQ(impl::log2_exact(16), 4u);
  // The highest bit of a 32-bit value is the largest power accepted.
  EXPECT_EQ(impl::log2_exact(0x80000000u), 31u);
  testing::internal::CaptureStderr();
  try {
    impl::log2_exact(3);
    ADD_FAILURE() << "no exception";
  } catch (const impl::EX::general& e) {
    EXPECT_STREQ(e.what(), "log2_exact: bad a=3");
  }
  // The caught exception carries the text; nothing is printed at debug level 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The texts of merged accesses on Metal: one vector load for an aligned group of reads, lane by
// lane for an unaligned one and for writes; the values written form a vector of their own.
TEST_F(memory_order, golden_texts_of_merged_accesses) {
  const std::string text = body_of(build(
      [&] {
        // Emptying the parameter lists restarts the buffer names, so the three buffers become gb0,
        // gb1 and gb2 in the order of their creation.
        impl::current_param_lists().clear();
        res_ptr in = float_buffer(), in2 = float_buffer(), out = float_buffer();
        const op_ptr b = four_times_gid();
        std::vector<op_ptr> x, y;
        for (std::uint32_t k = 0; k < 2; ++k) x.push_back(in->read(k ? plus(b, k) : b));
        // (Another buffer: reads of one element of one buffer would be merged.)
        for (std::uint32_t k = 1; k < 3; ++k) y.push_back(in2->read(plus(b, k)));
        for (std::uint32_t k = 0; k < 2; ++k) {
          const op_ptr at = k ? plus(b, k) : b;
          const op_ptr sum(new impl::OP_ADD(x[k], y[k]));
          out->write(at, sum);
        }
      },
      true));
  // For a gid of 3, r1 is 12, r2 is 13 and r3 is 6. The aligned pair is loaded as float2 number 6,
  // elements 12 and 13; the unaligned pair reads 13 and 14 one by one; the sums go to 6 * 2 and 6
  // * 2 + 1, again 12 and 13. The comparison is exact, so a change in register numbering or
  // statement order also shows up here.
  EXPECT_EQ(text,
            "float2 v0;\n"
            "float2 v1;\n"
            "float2 v2;\n"
            "{\n"
            "{\n"
            "uint r0 = gid;\n"
            "uint r1 = r0 << ((uint)(2u));\n"
            "uint r2 = r1 + ((uint)(1u));\n"
            "uint r3 = r1 >> ((uint)(1u));\n"
            "v0.x = gb1[r2 * 1 + 0];\n"
            "v0.y = gb1[r2 * 1 + 1];\n"
            "v1 = (((const device float2*)gb0)[r3]);\n"
            "v2 = v1 + v0;\n"
            "gb2[r3 * 2]=v2.x;\n"
            "gb2[r3 * 2 + 1]=v2.y;\n"
            "}\n"
            "}\n");
}

// Merged reads and writes, aligned and not, run: out[4i + k] = in[4i + k] + in[4i + k + 1].
TEST_F(memory_order, merged_accesses_run_on_soft_metal) {
  constexpr std::size_t threads = 8;
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in = float_buffer(), out = float_buffer();
          const op_ptr b(new impl::OP_MUL(value("local_id", uint_t), uint_t->create_constant(4)));
          std::vector<op_ptr> x, y;
          for (std::uint32_t k = 0; k < 4; ++k) x.push_back(in->read(k ? plus(b, k) : b));
          // These reads start at offset 1 and so are unaligned, and they overlap the first four at
          // offsets 1 to 3.
          for (std::uint32_t k = 1; k < 5; ++k) y.push_back(in->read(plus(b, k)));
          for (std::uint32_t k = 0; k < 4; ++k)
            out->write(k ? plus(b, k) : b, op_ptr(new impl::OP_ADD(x[k], y[k])));
        },
        optimise);
    if (optimise) {
      // Without this check the run would also pass if nothing had been merged.
      EXPECT_NE(source.find("(const device float4*)gb0"), std::string::npos) << source;
    }
    // The last thread reads up to element 4 * 7 + 4 = 32. The four extra elements make 36, which
    // leaves room for a whole vector starting at 32.
    std::vector<float> input(4 * threads + 4);
    // Squares differ from element to element, so a swapped lane changes the result. They and their
    // sums are small integers that a float holds exactly, which allows the comparison for
    // equality: element 5 must be 25 + 36 = 61.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = float(k * k);
    const std::vector<float> result = run_float_kernel(source, threads, input, 4 * threads);
    ASSERT_EQ(result.size(), 4 * threads);
    for (std::size_t k = 0; k < 4 * threads; ++k)
      EXPECT_EQ(result[k], float(k * k + (k + 1) * (k + 1))) << k << "\n" << source;
  }
}

}  // namespace
}  // namespace tamrix::test
