// Variables bound to elements of memory: makeref's checks and alignment flag, the position of
// the reference, reads that load and join the elements, writes that split and store them,
// assignment and copy-assignment through a reference, and the life of the resource.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"
#include "bits/struct.hpp"
#include "recording_fixture.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

using ull = unsigned long long;
using record_ptr = std::unique_ptr<gpu_writer_base_impl>;

// A buffer description of a memory space.
struct test_info : buffer_resource_info {
  // resource_info is a virtual base, so this most derived class has to construct it itself and
  // hand it the element type.
  test_info(const gpu_ti_base* t, std::int32_t space) : resource_info(t), space(space) {}
  // The prefix and the address words stay the same for each space; only scope() tells a local test
  // buffer from a global one.
  std::string name_prefix() const override { return "gb"; }
  std::pair<const char*, const char*> addrspace_metal() const override {
    return {"device", "device"};
  }
  std::int32_t scope() const override { return space; }
  std::int32_t space;
};

// A node standing for a load.
struct load_node : OP_UNINITIALIZED {};

// A resource that records the positions of its loads and stores.
struct test_buffer : global_buffer_base {
  test_buffer(const gpu_ti_base* t, std::int32_t space) {
    mem_info = new test_info(t, space);
  }
  // Each call makes a new node and appends to both lists, so loads[i] belongs to read_positions[i]
  // until a test clears one of them. The node gets the element type of the description, like a
  // real load.
  op_ptr read(const op_ptr& pos) override {
    read_positions.push_back(pos);
    op_ptr n(new load_node());
    n->set_type_info(mem_info->type);
    loads.push_back(n);
    return n;
  }
  void write(const op_ptr& pos, const op_ptr& value) override {
    stores.emplace_back(pos, value);
  }
  // The lists hold counted references, so recorded nodes stay alive and can be compared by address
  // later.
  std::vector<op_ptr> read_positions;
  std::vector<op_ptr> loads;
  std::vector<std::pair<op_ptr, op_ptr>> stores;
};

// A resource whose description is an image's.
struct test_image : global_buffer_base {
  test_image() { mem_info = new image_resource_info(&gpu_ti<float>::info, {}, 2, false); }
  op_ptr read(const op_ptr&) override { return nullptr; }
  // Accepts anything silently, so the std::bad_cast expected for images must arise before a store
  // gets here.
  void write(const op_ptr&, const op_ptr&) override {}
};

// The tests bind a record to a test_buffer and then read or assign it; the buffer's lists show
// which positions the reference asked for, and added_constant takes these positions apart.
class memory_refs : public tamrix::test::block_fixture {};

template <class T>
record_ptr uninit_record() {
  const int index = type_index_of(&gpu_ti<T>::info);
  return record_ptr(tamrix_4_gpu_type_uninit(index, 0));
}

// Each call gives a distinct node, so comparing addresses identifies one position. The type is
// unsigned because a signed 4-byte position is refused on 64-bit hosts.
op_ptr uint_value() {
  op_ptr n(new OP_UNINITIALIZED());
  n->set_type_info(&gpu_ti<unsigned int>::info);
  return n;
}

// Throws when the record is unbound or bound to something else, which ends the test instead of
// using a null pointer. The result is valid only until the record is bound again or destroyed.
sitem_ti_ref& ref_of(gpu_writer_base_impl& r) {
  auto* ref = dynamic_cast<sitem_ti_ref*>(r.memref.get());
  if (ref == nullptr) throw std::logic_error("not a reference");
  return *ref;
}

// The constant added to the base position by an OP_ADD, as raw bits.
std::uint64_t added_constant(op_base* add, op_base* base) {
  // The checks run left to right: the cast rejects null and other nodes before ops is touched, and
  // the count is known before the operands are read. The base must be the same node, not an equal
  // one.
  if (dynamic_cast<OP_ADD*>(add) == nullptr || add->ops.size() != 2 || add->ops[0].get() != base)
    throw std::logic_error("not base + constant");
  // Throws std::bad_cast if the second operand is no constant. Raw bits let one helper serve
  // unsigned, int and 64-bit constants.
  return dynamic_cast<op_assignment&>(*add->ops[1].get()).raw_bits();
}

TEST_F(memory_refs, makeref_binds_and_computes_the_alignment_flag) {
  intrusive_ptr<resource_impl> buf(new test_buffer(&gpu_ti<int>::info, 2));
  op_ptr pos = uint_value();
  struct row {
    std::uint64_t offset;
    std::uint32_t size;
    // Row two is the only false one: its offset 8 is a multiple of 4, but its size 10 is not.
    bool aligned;
    // The byte offset divided by the element size: 12 / 4 = 3. An offset of 0 still gives a sum,
    // with 0 added.
    std::uint64_t added;
  } rows[] = {{4, 12, true, 1}, {8, 10, false, 2}, {12, 16, true, 3}, {0, 4, true, 0}};
  for (const row& c : rows) {
    record_ptr r = uninit_record<int>();
    // makeref takes the address of a plain pointer to the record; r remains the owner.
    gpu_writer_base_impl* slot = r.get();
    gpu_ti<int>::info.makeref(pos, c.offset, c.size, buf, 4, &slot);
    sitem_ti_ref& ref = ref_of(*r);
    EXPECT_EQ(ref.aligned, c.aligned) << c.offset;
    EXPECT_EQ(added_constant(ref.position.get(), pos.get()), c.added) << c.offset;
    EXPECT_EQ(ref.position->type_info(), &gpu_ti<unsigned int>::info);
    EXPECT_EQ(ref.type, &gpu_ti<int>::info);
    EXPECT_EQ(ref.elesize, 4u);
    EXPECT_FALSE(r->value);  // the value is cleared
  }
  // One-byte types are always aligned.
  record_ptr b = uninit_record<unsigned char>();
  gpu_writer_base_impl* slot = b.get();
  intrusive_ptr<resource_impl> bytes(new test_buffer(&gpu_ti<unsigned char>::info, 2));
  gpu_ti<unsigned char>::info.makeref(pos, 3, 7, bytes, 1, &slot);
  EXPECT_TRUE(ref_of(*b).aligned);
}

TEST_F(memory_refs, makeref_refuses_misaligned_offsets_and_bad_element_sizes) {
  const printing_errors printing;  // the test reads the printed messages
  intrusive_ptr<resource_impl> buf(new test_buffer(&gpu_ti<int>::info, 2));
  op_ptr pos = uint_value();
  record_ptr r = uninit_record<int>();
  gpu_writer_base_impl* slot = r.get();
  // 6 % 4 is 2, so the check fails. The abort happens in a child process, and r stays unbound
  // here.
  EXPECT_EXIT(gpu_ti<int>::info.makeref(pos, 6, 12, buf, 4, &slot), KilledBySignal(SIGABRT),
              HasSubstr("offset % elesize == 0"));
  for (std::uint32_t bad : {0u, 3u, 16u}) {
    testing::internal::CaptureStderr();
    // Both ways in, makeref and make_resource_ref, must refuse the width by throwing rather than
    // aborting.
    EXPECT_THROW(gpu_ti<int>::info.makeref(pos, 0, 4, buf, bad, &slot), EX::syntax);
    EXPECT_THROW(make_resource_ref(*r, pos, 0, buf, bad, true), EX::syntax);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("must be 1, 2, 4 or 8 bytes wide, not " + std::to_string(bad) + "."));
  }
  // The refused calls must not leave a half-made reference behind.
  EXPECT_FALSE(r->memref);
  // Without a resource the position must be a pointer.
  intrusive_ptr<resource_impl> none;
  EXPECT_EXIT(gpu_ti<int>::info.makeref(pos, 0, 4, none, 4, &slot), KilledBySignal(SIGABRT),
              HasSubstr("TAMRIX: Internal error."));
}

TEST_F(memory_refs, a_four_byte_position_must_be_unsigned) {
  intrusive_ptr<resource_impl> buf(new test_buffer(&gpu_ti<int>::info, 2));
  op_ptr pos(new OP_UNINITIALIZED());
  pos->set_type_info(&gpu_ti<int>::info);
  record_ptr r = uninit_record<int>();
  // The int position fails the first half of the condition, and on a 64-bit host the second half
  // is false as well.
  EXPECT_EXIT(make_resource_ref(*r, pos, 0, buf, 4, true), KilledBySignal(SIGABRT),
              HasSubstr("pos->type_info() == &gpu_ti<uint>::info || sizeof(void*) == 4"));
}

TEST_F(memory_refs, a_wide_member_reads_and_writes_two_elements) {
  // Kept as a plain pointer to look into the lists; buf owns the object, so raw is good only as
  // long as buf is.
  auto* raw = new test_buffer(&gpu_ti<unsigned int>::info, 2);
  intrusive_ptr<resource_impl> buf(raw);
  op_ptr pos = uint_value();
  record_ptr r = uninit_record<ull>();
  // An 8-byte value over 4-byte elements takes 8 / 4 = 2 elements.
  make_resource_ref(*r, pos, 0, buf, 4, true);
  // Loads and stores add to the reference's own position, itself already a sum, so this node and
  // not pos is the base to compare with.
  op_base* base = ref_of(*r).position.get();

  // Read: loads at position + 0 and position + 1, joined low half first.
  op_ptr v = r->read();
  // Stops here on a wrong count, since the next lines index the list.
  ASSERT_EQ(raw->read_positions.size(), 2u);
  EXPECT_EQ(added_constant(raw->read_positions[0].get(), base), 0u);
  EXPECT_EQ(added_constant(raw->read_positions[1].get(), base), 1u);
  EXPECT_EQ(raw->read_positions[0]->ops[1]->type_info(), &gpu_ti<unsigned int>::info);
  // The inner parentheses keep the comma of the template arguments from splitting the macro's
  // arguments.
  ASSERT_NE((dynamic_cast<OP_COMBINE<ull, 2>*>(v.get())), nullptr);
  // The combine reads the loads through copies of its own.
  EXPECT_EQ(v->ops[0]->ops[0].get(), raw->loads[0].get());
  EXPECT_EQ(v->ops[1]->ops[0].get(), raw->loads[1].get());
  // Every read is a new one.
  r->read();
  EXPECT_EQ(raw->read_positions.size(), 4u);

  // Write, through assignment: split with the buffer's element type, two stores.
  op_ptr value(new OP_ASSIGN<ull>(0x1122334455667788ull));
  // Noted before the write, to show below that assigning to a bound record leaves its scope entry
  // alone.
  const std::uint32_t entry_seq = block->entry->seq_no;
  r->assign(value);
  ASSERT_EQ(raw->stores.size(), 2u);
  for (Tuint i = 0; i < 2; ++i) {
    EXPECT_EQ(added_constant(raw->stores[i].first.get(), base), i);
    // Both parts split the same value node; part i is stored at element i, matching the order in
    // which a read joins them.
    auto* part = dynamic_cast<OP_SPLIT<unsigned int, 2>*>(raw->stores[i].second.get());
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->pos, i);
    EXPECT_EQ(part->ops[0].get(), value.get());
  }
  EXPECT_FALSE(r->value);  // nothing changes in the record itself
  EXPECT_EQ(r->scope_entry->seq_no, entry_seq);
  EXPECT_FALSE(r->anchored);
}

TEST_F(memory_refs, copy_assignment_reads_the_source_element) {
  auto* raw = new test_buffer(&gpu_ti<int>::info, 2);
  intrusive_ptr<resource_impl> buf(raw);
  op_ptr pos = uint_value();
  record_ptr element = uninit_record<int>();
  make_resource_ref(*element, pos, 8, buf, 4, true);
  record_ptr plain = uninit_record<int>();
  // The source is bound and the target is not, so the copy has to load the element and give plain
  // a value.
  tamrix_4_gpu_type_copyassign(plain.get(), element.get());
  ASSERT_EQ(raw->loads.size(), 1u);
  // One element of the same width: the load read as int.
  op_base* joined = plain->value->ops[0].get();
  EXPECT_NE(dynamic_cast<OP_REINTERPRET<int>*>(joined), nullptr);
  EXPECT_EQ(joined->ops[0].get(), raw->loads[0].get());
  // The full position is (pos + 2) + 0: byte offset 8 is folded in at binding, and the element
  // number is added at each read, even for a single element.
  EXPECT_EQ(added_constant(raw->read_positions[0].get(), ref_of(*element).position.get()), 0u);
  // And the other way round: a store.
  tamrix_4_gpu_type_copyassign(element.get(), plain.get());
  // Copying into a bound record writes to its memory; the record stays bound.
  EXPECT_EQ(raw->stores.size(), 1u);
}

TEST_F(memory_refs, pointer_positions_index_by_memory_space) {
  // The description says space 1 in both passes, while the pointer's own space changes. The index
  // type expected below therefore follows the pointer, not the buffer.
  auto* raw = new test_buffer(&gpu_ti<int>::info, 1);
  intrusive_ptr<resource_impl> buf(raw);
  for (std::int32_t space : {2, 1}) {
    op_ptr p(new OP_UNINITIALIZED());
    p->set_type_info(&gpu_ti<int*>::info);
    // Has to be set before binding, when the type of the offset constant is chosen.
    p->pointer_scope = space;
    record_ptr r = uninit_record<long long>();
    make_resource_ref(*r, p, 8, buf, 4, true);
    sitem_ti_ref& ref = ref_of(*r);
    const gpu_ti_base* index_type =
        space == 2 ? static_cast<const gpu_ti_base*>(&gpu_ti<long long>::info)
                   : &gpu_ti<int>::info;
    // Offsets on global pointers are 64-bit, those on local pointers int. The type must match the
    // pointer's space both in the binding's sum and in the one made by each read.
    EXPECT_EQ(ref.position->ops[1]->type_info(), index_type);
    EXPECT_EQ(added_constant(ref.position.get(), p.get()), 2u);
    // The buffer is shared by both passes; without this the second would count 4 positions instead
    // of 2.
    raw->read_positions.clear();
    r->read();
    ASSERT_EQ(raw->read_positions.size(), 2u);
    EXPECT_EQ(raw->read_positions[1]->ops[1]->type_info(), index_type);
    EXPECT_EQ(added_constant(raw->read_positions[1].get(), ref.position.get()), 1u);
  }
}

TEST_F(memory_refs, a_bound_record_can_be_bound_again) {
  intrusive_ptr<resource_impl> buf(new test_buffer(&gpu_ti<unsigned int>::info, 2));
  op_ptr pos = uint_value();
  record_ptr r = uninit_record<float>();
  make_resource_ref(*r, pos, 0, buf, 4, true);
  // The new position is pos + 1, from 4 / 4. It starts from pos again and is not stacked on the
  // first binding.
  make_resource_ref(*r, pos, 4, buf, 4, true);
  // The reference keeps the record's type, float, though the buffer holds unsigned ints.
  EXPECT_EQ(ref_of(*r).type, &gpu_ti<float>::info);
  EXPECT_EQ(added_constant(ref_of(*r).position.get(), pos.get()), 1u);
}

TEST_F(memory_refs, global_memory_is_kept_other_memory_is_watched) {
  auto* global = new test_buffer(&gpu_ti<int>::info, 2);
  intrusive_ptr<resource_impl> g(global);
  op_ptr pos = uint_value();
  record_ptr r = uninit_record<int>();
  make_resource_ref(*r, pos, 0, g, 4, true);
  g.reset();
  // After g lets go, the one reference left is the binding's own, so the raw pointer is still
  // good.
  EXPECT_EQ(global->use_count(), 1);  // the reference keeps it
  EXPECT_EQ(ref_of(*r).get_resource().get(), global);
  // Gives up the last reference and with it the buffer; global must not be used from here on.
  r.reset();

  // In space 1 the binding does not count as an owner, so resetting local destroys the buffer.
  // Binding succeeds, and only the later read aborts. Eq compares the whole error output, so
  // nothing else may be printed.
  EXPECT_EXIT(
      {
        intrusive_ptr<resource_impl> local(new test_buffer(&gpu_ti<int>::info, 1));
        record_ptr l = uninit_record<int>();
        make_resource_ref(*l, pos, 0, local, 4, true);
        local.reset();  // gone: only watched
        l->read();
      },
      KilledBySignal(SIGABRT), testing::Eq("Calling get() on invalid weak_intrusive_ptr!\n"));
}

TEST_F(memory_refs, writing_to_an_image_is_refused) {
  intrusive_ptr<resource_impl> img(new test_image());
  op_ptr pos = uint_value();
  record_ptr r = uninit_record<float>();
  make_resource_ref(*r, pos, 0, img, 4, true);
  op_ptr v(new OP_ASSIGN<float>(1.0f));
  // Binding to an image is accepted; it is the write that throws. std::bad_cast is what a failed
  // cast to a reference raises.
  EXPECT_THROW(r->memref->write(v), std::bad_cast);
}

TEST_F(memory_refs, a_split_of_the_wrong_size_is_an_internal_error) {
  // A 4-byte member over 4-byte elements whose description says 8-byte elements: the split
  // gives no part.
  intrusive_ptr<resource_impl> buf(new test_buffer(&gpu_ti<ull>::info, 2));
  op_ptr pos = uint_value();
  record_ptr r = uninit_record<int>();
  make_resource_ref(*r, pos, 0, buf, 4, true);
  op_ptr v(new OP_ASSIGN<int>(1));
  // The reference counts 4 / 4 = 1 element from the size it was given, but the split goes by the
  // description: 4 / 8 = 0 parts.
  EXPECT_EXIT(r->memref->write(v), KilledBySignal(SIGABRT), HasSubstr("r.size() == N"));
}

TEST_F(memory_refs, deleting_a_resource_drops_one_reference) {
  auto* raw = new test_buffer(&gpu_ti<int>::info, 2);
  intrusive_ptr<resource_impl> a(raw);
  intrusive_ptr_add_ref(static_cast<resource_impl*>(raw));  // the header layer's reference
  tamrix_4_delete_resource_base(raw);
  // Two references minus the one given back leaves that of a, which frees the buffer at the end.
  // Without the added reference the call would free it while a still pointed to it.
  EXPECT_EQ(raw->use_count(), 1);
}

}  // namespace
