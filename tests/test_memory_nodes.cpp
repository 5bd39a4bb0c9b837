// Memory access nodes: the statements of reads and writes of every memory form, the marks they set
// on the memory's description, program order through the ordering chain, merging keys.
#include <gtest/gtest.h>

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernelcore.hpp"
#include "bits/resource.hpp"
#include "softmetal/softmetal.hpp"
#include "support/generator_fixture.hpp"
#include "soft_metal_kernel.hpp"

namespace tamrix::test {
namespace {

using impl::gpu_ti;
using impl::gpu_ti_base;
using impl::intrusive_ptr;
using impl::resource_impl;
using impl::resource_info;
using res_ptr = intrusive_ptr<resource_impl>;

// A resource over a local or private description (the arrays themselves come with their pools).
template <int S>
struct space_buffer : impl::global_buffer_type_base<impl::buffer_resource_info_scope<S>> {
  explicit space_buffer(const gpu_ti_base* type) {
    this->mem_info = new impl::buffer_resource_info_scope<S>(type);
  }
};

template <int S>
res_ptr space(const gpu_ti_base* type) {
  return res_ptr(new space_buffer<S>(type));
}

class memory_nodes : public memory_generator_fixture {};

op_ptr index() { return value("gid", &gpu_ti<unsigned int>::info); }

TEST_F(memory_nodes, statements_of_every_single_read_and_write_form) {
  const gpu_ti_base* f = &gpu_ti<float>::info;
  const gpu_ti_base* d = &gpu_ti<double>::info;
  const gpu_ti_base* l = &gpu_ti<long long>::info;
  const gpu_ti_base* cf = gpu_ti<float>::info.checknan_type();
  struct row {
    const char* name;
    std::function<void()> program;
    std::string expected;
  } rows[] = {
      {"global float",
       [&] {
         res_ptr b(f->uav_create(1));
         op_ptr i = index();
         b->write(i, b->read(i));
       },
       "uint r0 = gid;\n{\n{\nfloat r1 = gb0[r0];\ngb0[r0]=r1;\n}\n}\n"},
      {"global double stays plain",
       [&] {
         res_ptr b(d->uav_create(1));
         op_ptr i = index();
         b->write(i, b->read(i));
       },
       "uint r0 = gid;\n{\n{\ndouble r1 = gb0[r0];\ngb0[r0]=r1;\n}\n}\n"},
      // Debug element types: the read is guarded by the size, the write asserts it. (A global
      // buffer of a debug type cannot be named in Metal text: its type name refuses.)
      {"checknan",
       [&] {
         res_ptr b = space<1>(cf);
         op_ptr i = index();
         b->write(i, b->read(i));
       },
       "uint r0 = gid;\n{\n{\nchecknan<float> r1;\nif (r0 < lb0.size()) r1 = lb0[r0];\n"
       "assert(r0 < lb0.size());\nlb0[r0]=r1;\n}\n}\n"},
      {"threadgroup 8-byte values go through uint2",
       [&] {
         res_ptr b = space<1>(l);
         op_ptr i = index();
         b->write(i, b->read(i));
       },
       "uint r0 = gid;\n{\n{\ntamrix_int64 r1 = tamrix_int64::from_uint2(lb0[r0]);\nlb0[r0]=r1.to_uint2();\n}\n}\n"},
      {"threadgroup 4-byte values",
       [&] {
         res_ptr b = space<1>(f);
         op_ptr i = index();
         b->write(i, b->read(i));
       },
       "uint r0 = gid;\n{\n{\nfloat r1 = lb0[r0];\nlb0[r0]=r1;\n}\n}\n"},
      {"private 8-byte values stay plain",
       [&] {
         res_ptr b = space<0>(l);
         op_ptr i = index();
         b->write(i, b->read(i));
       },
       "uint r0 = gid;\n{\n{\ntamrix_int64 r1 = pb0[r0];\npb0[r0]=r1;\n}\n}\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(body(r.program), r.expected);
  }
}

TEST_F(memory_nodes, only_global_nodes_mark_the_description_read_or_written) {
  intrusive_ptr<resource_info> g, g2, lb;
  body([&] {
    res_ptr a(gpu_ti<float>::info.uav_create(1));
    res_ptr b(gpu_ti<float>::info.uav_create(1));
    res_ptr c = space<1>(&gpu_ti<float>::info);
    g = a->mem_info;
    g2 = b->mem_info;
    lb = c->mem_info;
    op_ptr i = index();
    b->write(i, a->read(i));
    c->write(i, c->read(i));
  });
  EXPECT_TRUE(g->is_read);
  EXPECT_FALSE(g->is_written);
  EXPECT_TRUE(g2->is_written);
  EXPECT_FALSE(g2->is_read);
  EXPECT_FALSE(lb->is_read);
  EXPECT_FALSE(lb->is_written);
}

TEST_F(memory_nodes, written_buffers_lose_const_in_the_signature) {
  const std::string text = build(
      [&] {
        impl::current_param_lists().clear();
        res_ptr a(gpu_ti<float>::info.uav_create(1));
        res_ptr b(gpu_ti<float>::info.uav_create(1));
        op_ptr i = index();
        b->write(i, binary("+", a->read(i), a->read(i)));
      },
      false);
  EXPECT_NE(text.find("device const float* gb0"), std::string::npos) << text;
  EXPECT_NE(text.find("device float* gb1"), std::string::npos) << text;
  EXPECT_EQ(text.find("device const float* gb1"), std::string::npos) << text;
}

TEST_F(memory_nodes, accesses_follow_program_order_through_the_ordering_chain) {
  inspect([&] {
    res_ptr a(gpu_ti<float>::info.uav_create(1));
    op_ptr i = index();
    op_ptr first = a->read(i);
    EXPECT_TRUE(first->deps.empty());
    a->write(i, first);
    auto* write = impl::varlist<impl::op_mem_deporder>::member(
        impl::varlist<impl::op_mem_deporder>::head.next);
    EXPECT_NE(dynamic_cast<impl::op_mem_write*>(write), nullptr);
    EXPECT_TRUE(write->deps.contains(first.get()));
    op_ptr later = a->read(i);
    EXPECT_TRUE(later->deps.contains(write));
  });
}

// A read after a deeper write follows the write's whole block, whatever the buffer of the
// memory type.
TEST_F(memory_nodes, a_read_after_a_write_in_an_inner_block_follows_the_block) {
  inspect([&] {
    res_ptr a(gpu_ti<float>::info.uav_create(1));
    res_ptr b(gpu_ti<float>::info.uav_create(1));
    op_ptr i = index();
    impl::OP_SCOPE_EXIT* exit = nullptr;
    {
      auto block = open_if(value("c", &gpu_ti<bool>::info));
      exit = block->exit.get();
      a->write(i, value("1.0f"));
    }
    op_ptr same = a->read(i);
    op_ptr other = b->read(i);
    EXPECT_TRUE(same->deps.contains(exit));
    EXPECT_TRUE(other->deps.contains(exit));
    // A local array is another memory type: no block dependency.
    res_ptr l = space<1>(&gpu_ti<float>::info);
    op_ptr local = l->read(i);
    EXPECT_FALSE(local->deps.contains(exit));
  });
}

// A write in a loop after a read before the loop: the read stays in the common block and the
// loop follows it. A write to another buffer adds neither.
TEST_F(memory_nodes, a_write_in_an_inner_block_follows_earlier_reads_of_its_memory) {
  inspect([&] {
    res_ptr a(gpu_ti<float>::info.uav_create(1));
    res_ptr b(gpu_ti<float>::info.uav_create(1));
    op_ptr i = index();
    op_ptr r = a->read(i);
    op_ptr rb = b->read(i);
    impl::OP_SCOPE_ENTRY* outer = impl::current->entry.get();
    impl::OP_SCOPE_ENTRY* loop = nullptr;
    {
      auto block = open_loop(value("c", &gpu_ti<bool>::info));
      loop = block->entry.get();
      a->write(i, value("1.0f"));
    }
    EXPECT_TRUE(r->deps.contains(outer));
    EXPECT_TRUE(loop->deps.contains(r.get()));
    EXPECT_FALSE(rb->deps.contains(outer));
    EXPECT_FALSE(loop->deps.contains(rb.get()));
  });
}

// Many blocks that write and many reads, in either order: every read still follows every block
// that wrote before it, and every block that writes follows every read of its memory before it,
// while each node holds a few dependencies rather than one per earlier block or read.
TEST_F(memory_nodes, reads_and_blocks_that_write_stay_ordered_with_few_dependencies) {
  constexpr int n = 40;
  for (const bool reads_first : {false, true}) {
    SCOPED_TRACE(reads_first);
    inspect([&] {
      res_ptr a(gpu_ti<float>::info.uav_create(1));
      res_ptr b(gpu_ti<float>::info.uav_create(1));
      op_ptr i = index();
      std::vector<op_ptr> reads;
      std::vector<op_ptr> blocks;  // entries, then the exits
      std::vector<op_ptr> exits;
      const auto read_all = [&] {
        for (int k = 0; k < n; ++k) reads.push_back((k % 2 == 0 ? a : b)->read(i));
      };
      if (reads_first) read_all();
      for (int k = 0; k < n; ++k) {
        // Blocks that write alternate with blocks that do not.
        auto block = k % 2 == 0 ? open_loop(value("c", &gpu_ti<bool>::info))
                                : open_if(value("c", &gpu_ti<bool>::info));
        if (k % 2 == 0) {
          auto inner = open_if(value("d", &gpu_ti<bool>::info));
          a->write(i, value("1.0f"));
        }
        if (k % 2 == 0) {
          blocks.emplace_back(block->entry.get());
          exits.emplace_back(block->exit.get());
        }
      }
      if (!reads_first) read_all();
      std::size_t held = 0;
      for (const op_ptr& r : reads) held += r->deps.size();
      for (const op_ptr& e : blocks) held += e->deps.size();
      EXPECT_LE(held, std::size_t(8 * n));
      for (std::size_t k = 0; k < blocks.size(); ++k) {
        for (std::size_t j = 0; j < reads.size(); ++j) {
          if (reads_first) {
            // Only the reads of the written buffer.
            if (j % 2 == 0) {
              EXPECT_TRUE(waits_for(blocks[k].get(), reads[j].get())) << k << " " << j;
            }
          } else {
            EXPECT_TRUE(waits_for(reads[j].get(), exits[k].get())) << k << " " << j;
          }
        }
      }
    });
  }
}

// The global buffers accessed in a block stay alive while a block that accessed them is open: the
// block hands them outward when it closes. Local and private arrays join no such list.
TEST_F(memory_nodes, blocks_keep_the_global_buffers_they_accessed) {
  inspect([&] {
    impl::scope* outer = impl::current;
    const std::size_t before = outer->global_buffers.size();
    impl::weak_intrusive_ptr<resource_impl> watch;
    {
      impl::scope inner;
      res_ptr a(gpu_ti<float>::info.uav_create(1));
      watch = a;
      a->write(index(), value("1.0f"));
      a->read(index());
      res_ptr l = space<1>(&gpu_ti<float>::info);
      l->read(index());
      ASSERT_EQ(inner.global_buffers.size(), 2u);
      EXPECT_EQ(inner.global_buffers[0].get(), a.get());
    }
    EXPECT_TRUE(watch.valid());
    ASSERT_EQ(outer->global_buffers.size(), before + 2);
    EXPECT_EQ(outer->global_buffers.back().get(), watch.get());
  });
}

TEST_F(memory_nodes, reads_merge_only_on_the_same_memory_address_and_epoch) {
  inspect([&] {
    res_ptr a(gpu_ti<float>::info.uav_create(1));
    res_ptr b(gpu_ti<float>::info.uav_create(1));
    op_ptr i = index(), j = index();
    op_ptr r1 = a->read(i), r2 = a->read(i), r3 = b->read(i), r4 = a->read(j);
    // r2 depends on r1 through the chain; compare two reads with equal dependencies.
    impl::remove_dependency(r2.get(), r1.get());
    EXPECT_TRUE(r1->equals(*r2));
    EXPECT_EQ(r1->hash(), r2->hash());
    EXPECT_FALSE(r1->equals(*r3));
    EXPECT_FALSE(r1->equals(*r4));
    ++impl::global_barrier_count;
    op_ptr r5 = a->read(i);
    impl::remove_dependency(r5.get(), r4.get());
    EXPECT_FALSE(r1->equals(*r5));
    EXPECT_TRUE(r1->can_vectorize_with(*r5));
    EXPECT_FALSE(r1->can_vectorize_with(*r4));
    EXPECT_EQ(r1->calc_align_bits(), 0);
    EXPECT_TRUE(r1->is_pure());
  });
}


// A kernel that reads one buffer and writes another, run on Soft Metal.
TEST_F(memory_nodes, a_generated_kernel_reads_and_writes_buffers_on_soft_metal) {
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in(gpu_ti<float>::info.uav_create(1));
          res_ptr out(gpu_ti<float>::info.uav_create(1));
          op_ptr id = value("local_id", &gpu_ti<unsigned int>::info);
          op_ptr x = in->read(id);
          out->write(id, binary("*", x, x));
          // A second write to the same element after a read of it: the read sees the first.
          out->write(id, binary("+", out->read(id), x));
        },
        optimise);
    constexpr std::size_t threads = 8;
    std::vector<float> input(threads);
    for (std::size_t i = 0; i < threads; ++i) input[i] = float(i) + 0.5f;
    const std::vector<float> result = tamrix::test::run_float_kernel(source, threads, input, threads);
    ASSERT_EQ(result.size(), threads);
    for (std::size_t i = 0; i < threads; ++i) {
      const float x = float(i) + 0.5f;
      EXPECT_EQ(result[i], x * x + x) << i << "\n" << source;
    }
  }
}

// Four neighbouring writes of values that other operations also read become one vector write; the
// written values then form a vector of their own, and their readers parallel vectors. Each value
// here has two readers, so a vector lane cannot take both: one of them must stay out of it. The
// written value is either the value itself or a reinterpretation of it as its own type, which the
// optimiser turns into a copy and then removes. Inside a conditional block, built optimised.
TEST_F(memory_nodes, values_with_several_readers_written_as_one_vector_run_on_soft_metal) {
  const gpu_ti_base* u = &gpu_ti<unsigned int>::info;
  constexpr unsigned lanes = 4;
  for (bool reinterpreted : {false, true}) {
    SCOPED_TRACE(reinterpreted ? "written through a reinterpretation" : "written directly");
    const std::string source = build(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in(u->uav_create(1));
          res_ptr out(u->uav_create(1));
          res_ptr mixed(u->uav_create(1));
          op_ptr id = value("local_id", u);
          const auto guard = open_if(value("local_id < 64u", &gpu_ti<bool>::info));
          for (unsigned k = 0; k < lanes; ++k) {
            const op_ptr at(new impl::OP_ADD(op_ptr(new impl::OP_MUL(id, u->create_constant(lanes))),
                                             u->create_constant(k)));
            const op_ptr y(new impl::OP_BITXOR(in->read(at), u->create_constant(0x5a5a0000u + k)));
            out->write(at, reinterpreted ? u->create_reinterpret(y) : y);
            const op_ptr up(new impl::OP_SHL(y, u->create_constant(3)));
            const op_ptr down(new impl::OP_SHR(y, u->create_constant(5)));
            mixed->write(at, op_ptr(new impl::OP_BITXOR(up, down)));
          }
        },
        true);
    using softmetal::ref;
    auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    ASSERT_TRUE(dev);
    auto pipeline = tamrix::test::compile_tamrix_kernel(dev.get(), source);
    ASSERT_TRUE(pipeline);
    constexpr std::size_t threads = 8, n = threads * lanes;
    auto buffer = [&] {
      return ref<softmetal::buffer>::adopt(
          dev->new_buffer(n * sizeof(std::uint32_t), softmetal::resource_options{}));
    };
    auto in = buffer(), out = buffer(), mixed = buffer();
    auto* input = static_cast<std::uint32_t*>(in->contents());
    for (std::size_t i = 0; i < n; ++i) input[i] = 0x01234567u * std::uint32_t(i + 1);
    ASSERT_EQ(tamrix::test::run_tamrix_kernel(dev.get(), pipeline.get(),
                                              {in.get(), out.get(), mixed.get()}, {1, 1, 1},
                                              {threads, 1, 1}),
              softmetal::command_buffer_status::completed);
    const auto* written = static_cast<const std::uint32_t*>(out->contents());
    const auto* mixed_written = static_cast<const std::uint32_t*>(mixed->contents());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t y = input[i] ^ (0x5a5a0000u + std::uint32_t(i % lanes));
      EXPECT_EQ(written[i], y) << i << "\n" << source;
      EXPECT_EQ(mixed_written[i], (y << 3) ^ (y >> 5)) << i << "\n" << source;
    }
  }
}


// ---------------------------------------------------------------------------------------------
// Element references.

using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;
record_ptr uninit(const gpu_ti_base* type) {
  return record_ptr(impl::interface::tamrix_4_gpu_type_uninit(impl::type_index_of(type), 0));
}

// A local array placed at a pool offset.
struct offset_array : space_buffer<1> {
  explicit offset_array(std::uint32_t offset) : space_buffer<1>(&gpu_ti<float>::info), at(offset) {}
  std::uint32_t lds_offset() override { return at; }
  std::uint32_t at;
};

TEST_F(memory_nodes, a_reference_reads_and_writes_its_element) {
  inspect([&] {
    res_ptr a(gpu_ti<float>::info.uav_create(1));
    record_ptr index = uninit(&gpu_ti<unsigned int>::info);
    record_ptr target = uninit(&gpu_ti<float>::info);
    impl::interface::tamrix_4_res_ref(a.get(), index.get(), target.get());
    impl::interface::tamrix_4_reftest(target.get());  // returns quietly
    ASSERT_TRUE(target->memref);
    EXPECT_TRUE(target->memref->aligned);
    EXPECT_EQ(target->memref->get_resource().get(), a.get());
    // The position is a copy of the index's value; every read is a new node on it.
    const op_ptr pos = target->memref->pos;
    EXPECT_NE(dynamic_cast<impl::OP_COPY*>(pos.get()), nullptr);
    EXPECT_EQ(pos->ops[0].get(), index->value.node().get());
    op_ptr r1 = target->read(), r2 = target->read();
    EXPECT_NE(r1.get(), r2.get());
    EXPECT_NE(dynamic_cast<impl::OP_MEM_READ<impl::buffer_resource_info_global>*>(r1.get()),
              nullptr);
    EXPECT_EQ(r1->ops[0].get(), pos.get());
    op_ptr v = value("2.0f");
    target->assign(v);
    auto* w = impl::varlist<impl::op_mem_deporder>::member(
        impl::varlist<impl::op_mem_deporder>::head.next);
    auto* write = dynamic_cast<impl::OP_MEM_WRITE<impl::buffer_resource_info_global>*>(w);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->ops[0].get(), pos.get());
    EXPECT_EQ(write->ops[1].get(), v.get());
    EXPECT_EQ(write->elem_type, &gpu_ti<float>::info);

    // An index that is itself a reference is read through its own memory first.
    res_ptr ib(gpu_ti<unsigned int>::info.uav_create(1));
    record_ptr target2 = uninit(&gpu_ti<float>::info);
    impl::interface::tamrix_4_res_ref(ib.get(), index.get(), target.get());
    impl::interface::tamrix_4_res_ref(a.get(), target.get(), target2.get());
    const op_ptr pos2 = target2->memref->pos;
    EXPECT_NE(dynamic_cast<impl::OP_MEM_READ<impl::buffer_resource_info_global>*>(
                  pos2->ops[0].get()),
              nullptr);
    EXPECT_EQ(dynamic_cast<impl::op_mem&>(*pos2->ops[0].get()).mem_info.get(),
              ib->mem_info.get());
  });
}

TEST_F(memory_nodes, a_debug_element_reads_as_its_plain_type_with_the_check_mark) {
  record(
      [&] {
        res_ptr l = space<1>(gpu_ti<float>::info.checknan_type());
        op_ptr r = l->read(index());
        EXPECT_EQ(r->type_info(), &gpu_ti<float>::info);
        EXPECT_TRUE(r->checknan_flag);
      },
      false, false);
  drop_graph();
}

TEST_F(memory_nodes, the_pool_offset_is_added_to_the_index) {
  record(
      [&] {
        res_ptr at0(new offset_array(0)), at5(new offset_array(5));
        op_ptr i = index();
        EXPECT_EQ(at0->read(i)->ops[0].get(), i.get());
        op_ptr added = at5->read(i)->ops[0].get();
        EXPECT_NE(dynamic_cast<impl::OP_ADD*>(added.get()), nullptr);
        EXPECT_EQ(added->ops[0].get(), i.get());
      },
      false, false);
  drop_graph();
}

TEST_F(memory_nodes, an_offset_index_must_be_unsigned) {
  EXPECT_DEATH(record(
                   [&] {
                     res_ptr at5(new offset_array(5));
                     at5->read(value("k", &gpu_ti<int>::info));
                   },
                   false, false),
               "Assertion failed: pos2->type_info\\(\\) == &gpu_ti<uint>::info\n"
               "(.|\n)*TAMRIX: Internal error.");
}

TEST_F(memory_nodes, a_four_byte_reference_position_must_be_unsigned) {
  EXPECT_DEATH(record(
                   [&] {
                     res_ptr l = space<1>(&gpu_ti<float>::info);
                     record_ptr target = uninit(&gpu_ti<float>::info);
                     l->set_ref(value("k", &gpu_ti<int>::info), *target);
                   },
                   false, false),
               "pos->type_info\\(\\) == &gpu_ti<uint>::info \\|\\| sizeof\\(void\\*\\) == 4");
}

// The element index of a reference in elements of the access type.
TEST_F(memory_nodes, getpos_converts_positions_between_widths) {
  record(
      [&] {
        op_ptr i = index();
        struct row {
          const gpu_ti_base* memory;
          const gpu_ti_base* access;
          std::uint32_t divisor;  // 1: the position itself
        } rows[] = {{&gpu_ti<unsigned int>::info, &gpu_ti<unsigned int>::info, 1},
                    {&gpu_ti<float>::info, &gpu_ti<int>::info, 1},
                    {&gpu_ti<unsigned char>::info, &gpu_ti<unsigned int>::info, 4},
                    {&gpu_ti<unsigned short>::info, &gpu_ti<unsigned int>::info, 2},
                    {&gpu_ti<unsigned int>::info, &gpu_ti<unsigned long long>::info, 2}};
        for (const row& c : rows) {
          SCOPED_TRACE(c.memory->type_name() + " accessed as " + c.access->type_name());
          res_ptr l = space<1>(c.memory);
          record_ptr target = uninit(c.memory);
          l->set_ref(i, *target);
          const op_ptr pos = target->memref->pos;
          op_ptr p = impl::getpos(*target->memref, c.access);
          if (c.divisor == 1) {
            EXPECT_EQ(p.get(), pos.get());
          } else {
            ASSERT_NE(dynamic_cast<impl::OP_DIV*>(p.get()), nullptr);
            EXPECT_EQ(p->ops[0].get(), pos.get());
            EXPECT_EQ(p->ops[1]->type_info(), &gpu_ti<unsigned int>::info);
          }
        }
        // A reference that does not start on a 4-byte boundary.
        res_ptr s = space<1>(&gpu_ti<short>::info);
        impl::resource_ref_impl<impl::global_buffer_type_base<impl::buffer_resource_info_scope<1>>>
            unaligned(i, false,
                      dynamic_cast<impl::global_buffer_type_base<impl::buffer_resource_info_scope<1>>*>(
                          s.get()));
        try {
          impl::getpos(unaligned, &gpu_ti<short>::info);
          ADD_FAILURE() << "no exception";
        } catch (const impl::EX::syntax& e) {
          EXPECT_STREQ(e.what(), "value not aligned. type=short, width=2");
        }
      },
      false, false);
  drop_graph();
}

TEST_F(memory_nodes, getpos_refuses_a_width_that_is_no_multiple) {
  EXPECT_DEATH(record(
                   [&] {
                     res_ptr l = space<1>(&gpu_ti<unsigned long long>::info);
                     record_ptr target = uninit(&gpu_ti<unsigned long long>::info);
                     l->set_ref(index(), *target);
                     impl::getpos(*target->memref, &gpu_ti<unsigned int>::info);
                   },
                   false, false),
               "ti->width\\(\\) % mi.type.width\\(\\) == 0");
}

TEST_F(memory_nodes, reftest_stops_on_a_plain_value) {
  record_ptr plain(impl::interface::tamrix_4_gpu_type_new_impl());
  EXPECT_DEATH(impl::interface::tamrix_4_reftest(plain.get()),
               "^TAMRIX: error: reference taken from non-reference value.\n"
               "typeid=tamrix::impl::gpu_writer_base_impl\n$");
}


// A reference to a member of a structure in memory converts the same way; one that does not start
// on a 4-byte boundary is refused.
TEST_F(memory_nodes, getpos_of_structure_members) {
  record(
      [&] {
        res_ptr l = space<1>(&gpu_ti<int>::info);
        op_ptr i = index();
        struct row {
          std::uint64_t offset;
          std::uint32_t size;
          bool aligned;
        } rows[] = {{4, 12, true}, {8, 10, false}};
        for (const row& c : rows) {
          record_ptr target = uninit(&gpu_ti<int>::info);
          impl::gpu_writer_base_impl* slot = target.get();
          gpu_ti<int>::info.makeref(i, c.offset, c.size, l, 4, &slot);
          if (c.aligned) {
            EXPECT_EQ(impl::getpos(*target->memref, &gpu_ti<int>::info).get(),
                      target->memref->pos.get());
          } else {
            EXPECT_THROW(impl::getpos(*target->memref, &gpu_ti<int>::info), impl::EX::syntax);
          }
        }
      },
      false, false);
  drop_graph();
}

TEST_F(memory_nodes, arrays_of_another_memory_scope_end_the_process) {
  EXPECT_DEATH(gpu_ti<float>::info.lds_create_fromsizescope(4, static_cast<impl::memory::scope>(2)),
               "^$");
}

}  // namespace
}  // namespace tamrix::test
