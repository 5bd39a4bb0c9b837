// Pointers into kernel memory: the address of a resource, the pointer resources and their
// descriptions (one per memory space and pointee type and write loop), the texts of reads and
// writes through pointers, and kernels that compute with pointers on Soft Metal.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/pointer.hpp"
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
using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;

// Small kernels are recorded here that take the addresses of buffers and local arrays, offset
// them, and load or store through them; the tests then check the nodes, the written text or the
// numbers a run gives. An address starts as a variable from address_of, its read() gives the
// pointer node, and plus() moves it. load_at and store_at choose the pointer resource from the
// scope that node carries. The helpers are called inside the lambdas given to the fixture, because
// the nodes and resources they make belong to the kernel being recorded.
class memory_pointers : public memory_generator_fixture {};

// A variable holding the address of the resource's first element.
record_ptr address_of(resource_impl& r) {
  // The variable is made first and the call fills it through the raw pointer. A nonzero result is
  // reported as a failure, but the variable is still returned, owned by the caller.
  record_ptr p(impl::interface::tamrix_4_gpu_type_new_impl());
  EXPECT_EQ(impl::interface::tamrix_4E_get_ptr(&r, p.get()), 0);
  return p;
}

// A load and a store of the float that pointer p points to (through the resource that stands for
// the memory such pointers reach).
op_ptr load_at(const op_ptr& p) {
  // The pointee type is fixed to float, so p must point to floats. The pointer itself is passed
  // where a buffer would take an index.
  return impl::get_ptr_resource_info(&gpu_ti<float>::info, p->pointer_scope)->read(p);
}
void store_at(const op_ptr& p, const op_ptr& v) {
  impl::get_ptr_resource_info(&gpu_ti<float>::info, p->pointer_scope)->write(p, v);
}
// The offset counts elements, not bytes, as in C. The sum has to carry the scope of p, since
// load_at and store_at pick the memory from it.
op_ptr plus(const op_ptr& p, const op_ptr& offset) { return op_ptr(new impl::OP_ADD(p, offset)); }

op_ptr newest_store() {
  // A store must have been recorded before the call: with an empty list, head.next is no store
  // that could be converted.
  auto& head = impl::varlist<impl::op_mem_write>::head;
  return op_ptr(impl::varlist<impl::op_mem_write>::member(head.next));
}

op_ptr long_index(const char* text) { return value(text, &gpu_ti<long long>::info); }

TEST_F(memory_pointers, reads_and_writes_through_pointers_write_their_pointer_forms) {
  const std::string text = body([&] {
    // The order of creation fixes the names in the expected text: in is gb0 and out is gb1.
    res_ptr in(gpu_ti<float>::info.uav_create(1));
    res_ptr out(gpu_ti<float>::info.uav_create(1));
    record_ptr p = address_of(*in);
    record_ptr q = address_of(*out);
    op_ptr i = long_index("tamrix_int64(local_id)");
    // Appears in the text as tamrix_int64(1u,0u).
    op_ptr one = gpu_ti<long long>::info.create_constant(1);
    // Two nested sums, (p + i) + 1, become two lines, r4 and r5. The index i also serves the store
    // below, yet is declared only once, as r0.
    const op_ptr x = load_at(plus(plus(p->read(), i), one));
    store_at(plus(q->read(), i), x);
  });
  // The whole text is compared, so order counts too: the store's pointers r1 and r2 come before
  // the load's r3 to r5, and all of them stand outside the braces around the access.
  EXPECT_EQ(text,
            "tamrix_int64 r0 = tamrix_int64(local_id);\n"
            "device float* r1 = gb1;\n"
            "device float* r2 = r1 + r0;\n"
            "device float* r3 = gb0;\n"
            "device float* r4 = r3 + r0;\n"
            "device float* r5 = r4 + tamrix_int64(1u,0u);\n"
            "{\n{\n"
            "float r6 = *r5;\n"
            "*r2=r6;\n"
            "}\n}\n");
}

TEST_F(memory_pointers, taking_an_address_marks_the_memory_read_and_written) {
  // Declared outside the lambda so that the description outlives the buffer and its flags can be
  // read after body returns.
  intrusive_ptr<resource_info> info;
  record_ptr keep;
  body([&] {
    res_ptr b(gpu_ti<int>::info.uav_create(1));
    info = b->mem_info;
    record_ptr p = address_of(*b);
    op_ptr a = p->read();
    auto* node = dynamic_cast<impl::OP_GET_PTR*>(a.get());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(a->type_info(), &gpu_ti<int*>::info);
    EXPECT_EQ(a->pointer_scope, 2);
    EXPECT_EQ(node->info.get(), info.get());
    EXPECT_EQ(a->calc_align_bits(), 4);
    // Two addresses of one buffer are equal for merging.
    record_ptr p2 = address_of(*b);
    EXPECT_TRUE(a->equals(*p2->read()));
    // Equal nodes need equal hashes, or a lookup by hash would miss the match.
    EXPECT_EQ(a->hash(), p2->read()->hash());
  });
  // The lambda neither loads nor stores, so both flags can come only from taking the address.
  EXPECT_TRUE(info->is_read);
  EXPECT_TRUE(info->is_written);
}

// The address of a local array inside its pool: the pool's start plus the array's offset, an int.
TEST_F(memory_pointers, the_address_of_a_local_array_adds_its_pool_offset) {
  const std::string text = body([&] {
    const auto local = static_cast<impl::memory::scope>(1);
    // Takes elements 0 to 15 of the pool, so the second array starts at 16; with a single array
    // the offset would be 0 and prove little.
    res_ptr first(gpu_ti<float>::info.lds_create_fromsizescope(16, local));
    res_ptr second(gpu_ti<float>::info.lds_create_fromsizescope(8, local));
    ASSERT_EQ(second->lds_offset(), 16u);
    record_ptr p = address_of(*second);
    op_ptr a = p->read();
    ASSERT_NE(dynamic_cast<impl::OP_ADD*>(a.get()), nullptr);
    EXPECT_EQ(a->ops[1]->type_info(), &gpu_ti<int>::info);
    EXPECT_EQ(a->pointer_scope, 1);
    store_at(a, value("1.0f"));
  });
  // r0 holds the stored 1.0f. Only the part from the pool pointer to the store is searched for.
  EXPECT_NE(text.find("threadgroup float* r1 = lb0;\n"
                      "threadgroup float* r2 = r1 + ((int)(16));\n{\n{\n*r2=r0;\n"),
            std::string::npos)
      << text;
}

TEST_F(memory_pointers, one_pointer_resource_per_memory_space_and_pointee_type) {
  record(
      [&] {
        const gpu_ti_base* f = &gpu_ti<float>::info;
        const gpu_ti_base* i = &gpu_ti<int>::info;
        res_ptr global_float = impl::get_ptr_resource_info(f, 2);
        // The same object must come back, not merely an equal one.
        EXPECT_EQ(impl::get_ptr_resource_info(f, 2).get(), global_float.get());
        res_ptr global_int = impl::get_ptr_resource_info(i, 2);
        res_ptr local_float = impl::get_ptr_resource_info(f, 1);
        res_ptr private_float = impl::get_ptr_resource_info(f, 0);
        // Ids follow the order of first requests across all memory spaces: 0 and 1 for global, 2
        // for local, 3 for private. The repeated request above used none, or global_int would have
        // id 2.
        struct row {
          res_ptr r;
          const gpu_ti_base* type;
          std::int32_t scope;
          std::uint32_t id, size_words;
          const char* name;
        } rows[] = {{global_float, f, 2, 0, 2, "gb0"},
                    {global_int, i, 2, 1, 2, "gb1"},
                    {local_float, f, 1, 2, 1, "lb2"},
                    {private_float, f, 0, 3, 1, "pb3"}};
        for (const row& c : rows) {
          SCOPED_TRACE(c.name);
          // The cast to a reference throws if the description is of another kind.
          const auto& info = dynamic_cast<const impl::buffer_resource_info&>(*c.r->mem_info);
          EXPECT_TRUE(info.is_ptr());
          EXPECT_NE(dynamic_cast<const impl::buffer_resource_info_ptr_base*>(&info), nullptr);
          EXPECT_EQ(info.type, c.type);
          EXPECT_EQ(info.scope(), c.scope);
          EXPECT_EQ(info.id, c.id);
          EXPECT_EQ(info.size_words, c.size_words);
          EXPECT_EQ(info.name(), c.name);
          EXPECT_EQ(info.param_slot, -1);
          EXPECT_EQ(info.param_base, -1);
          EXPECT_NE(dynamic_cast<impl::global_buffer_pointer_base*>(c.r.get()), nullptr);
        }
        EXPECT_EQ(global_float->mem_info->ptr_type_name(), "float*");
        // No kernel parameter: the signature has none.
        EXPECT_TRUE(impl::gen_state().unmapped_params.empty());
        EXPECT_TRUE(impl::gen_state().mapped_params.empty());
        // A new write loop starts an empty table; ids start anew.
        impl::reset_generation_state();
        res_ptr again = impl::get_ptr_resource_info(f, 2);
        // global_float is still held here, so its address cannot be reused and the comparison is
        // meaningful.
        EXPECT_NE(again.get(), global_float.get());
        EXPECT_EQ(again->mem_info->id, 0u);
      },
      false, false);
  drop_graph();
}

// A variable made a reference through a pointer reads and writes the memory the pointer reaches.
TEST_F(memory_pointers, references_through_pointer_variables) {
  inspect([&] {
    res_ptr b(gpu_ti<float>::info.uav_create(1));
    record_ptr p = address_of(*b);
    record_ptr target(impl::interface::tamrix_4_gpu_type_new_impl());
    res_ptr memory = impl::get_ptr_resource_info(&gpu_ti<float>::info, 2);
    impl::interface::tamrix_4_res_ref(memory.get(), p.get(), target.get());
    op_ptr r = target->read();
    auto& read = dynamic_cast<impl::OP_MEM_READ<impl::buffer_resource_info_global>&>(*r);
    EXPECT_TRUE(read.mem_info->is_ptr());
    EXPECT_EQ(r->type_info(), &gpu_ti<float>::info);
    // The load's first operand is its position, and that position's first operand is the very node
    // held by the pointer variable.
    EXPECT_EQ(r->ops[0]->ops[0].get(), p->value.node().get());
    op_ptr v = value("1.0f");
    target->assign(v);
    auto& w = dynamic_cast<impl::op_mem&>(*newest_store());
    // Load and store must name the same description.
    EXPECT_EQ(w.mem_info.get(), read.mem_info.get());
    EXPECT_EQ(w.ops[1].get(), v.get());
  });
}

TEST_F(memory_pointers, a_memory_space_above_global_is_an_internal_error) {
  // The spaces used for pointers are 0 to 2, so 3 is the first value past them.
  EXPECT_DEATH(impl::get_ptr_resource_info(&gpu_ti<float>::info, 3), "TAMRIX: Internal error.");
}

// Pointer arithmetic and accesses through pointers into global and local memory, run: out[i] =
// in[i] + in[i + 1] through pointers, and a local array written through a pointer at its pool
// offset and read back directly.
TEST_F(memory_pointers, kernels_compute_with_pointers_on_soft_metal) {
  constexpr std::size_t threads = 8;
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    const std::string source = build(
        [&] {
          // The kernel is recorded once per loop pass; its buffers must not be listed behind those
          // of the pass before.
          impl::current_param_lists().clear();
          res_ptr in(gpu_ti<float>::info.uav_create(1));
          res_ptr out(gpu_ti<float>::info.uav_create(1));
          const auto local = static_cast<impl::memory::scope>(1);
          // Moves shared to pool offset 4. Without it, a pointer that ignored the offset would
          // still give the right result.
          res_ptr pad(gpu_ti<float>::info.lds_create_fromsizescope(4, local));
          res_ptr shared(gpu_ti<float>::info.lds_create_fromsizescope(threads, local));
          record_ptr p = address_of(*in);
          record_ptr q = address_of(*out);
          record_ptr s = address_of(*shared);
          op_ptr id = value("local_id", &gpu_ti<unsigned int>::info);
          op_ptr i = long_index("tamrix_int64(local_id)");
          op_ptr one = gpu_ti<long long>::info.create_constant(1);
          op_ptr at = plus(p->read(), i);
          const op_ptr first = load_at(at);
          // The last thread reads in[8], which is why the input has threads + 1 values.
          const op_ptr second = load_at(plus(at, one));
          const op_ptr sum = binary("+", first, second);
          store_at(plus(s->read(), value("int(local_id)", &gpu_ti<int>::info)), sum);
          // Each thread reads back only the element it wrote itself, so no barrier between the
          // threads is needed.
          const op_ptr back = shared->read(id);
          store_at(plus(q->read(), i), back);
        },
        optimise);
    std::vector<float> input(threads + 1);
    // The inputs are 0, 1, 4, 9 and so on; thread 2 gives 4 + 9 = 13. These small whole numbers
    // are exact in float, so results are compared with equality.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = float(k * k);
    const std::vector<float> result = run_float_kernel(source, threads, input, threads);
    ASSERT_EQ(result.size(), threads);
    for (std::size_t k = 0; k < threads; ++k)
      EXPECT_EQ(result[k], float(k * k + (k + 1) * (k + 1))) << k << "\n" << source;
  }
}

}  // namespace
}  // namespace tamrix::test
