// Kernel variable records: numbering, the assignment rule across nested blocks (same-block
// assignment, assignment from a nested block with its replace link and anchoring, the fix-up of
// readers in the blocks between), records without value, records that outlive their block, and
// loop references.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/scope.hpp"
#include "recording_fixture.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::HasSubstr;
using testing::KilledBySignal;

namespace {

class records : public tamrix::test::recording_fixture {};

using record_ptr = std::unique_ptr<gpu_writer_base_impl>;

// A record holding a new int constant.
record_ptr int_record(int v) {
  return record_ptr(tamrix_4_gpu_type_assign(&v, 10));
}

op_ptr int_constant(int v) { return op_ptr(new OP_ASSIGN<int>(v)); }

bool is_copy_of(op_base* n, op_base* x) {
  return dynamic_cast<OP_COPY*>(n) != nullptr && n->ops.size() == 1 && n->ops[0].get() == x;
}

bool attached_to(op_base* n, scope& s) {
  if (n->recorded_in.get() != s.entry.get() || !n->deps.contains(s.entry.get())) return false;
  for (auto& l : s.exit->ops)
    if (l.get() == n) return true;
  return false;
}

TEST_F(records, numbering_and_list_order) {
  scope s;
  record_ptr a(tamrix_4_gpu_type_new_impl());
  record_ptr b(tamrix_4_gpu_type_new_impl());
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(varlist<gpu_writer_base_impl>::member(varlist<gpu_writer_base_impl>::head.next),
            b.get());
  EXPECT_FALSE(a->value);
  EXPECT_EQ(a->home_scope, &s);
  EXPECT_EQ(a->scope_entry.get(), s.entry.get());
  EXPECT_FALSE(a->anchored);
}

TEST_F(records, assignment_in_the_home_block_gives_fresh_copies) {
  scope s;
  record_ptr r = int_record(1);
  op_ptr v1 = int_constant(2);
  op_ptr v2 = int_constant(3);
  r->assign(v1);
  op_ptr first = r->value.node();
  r->assign(v2);
  op_ptr second = r->value.node();
  EXPECT_TRUE(is_copy_of(first.get(), v1.get()));
  EXPECT_TRUE(is_copy_of(second.get(), v2.get()));
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->replace);
  EXPECT_FALSE(second->replace);
  EXPECT_FALSE(second->recorded_in.is_set());
  EXPECT_EQ(r->scope_entry.get(), s.entry.get());
  EXPECT_FALSE(r->anchored);
}

TEST_F(records, assignment_from_a_nested_block_shares_the_register) {
  scope p;
  record_ptr r = int_record(1);
  op_ptr old = r->value.node();
  {
    scope q;
    op_ptr v = int_constant(2);
    r->assign(v);
    op_ptr c = r->value.node();
    EXPECT_TRUE(is_copy_of(c.get(), v.get()));
    EXPECT_EQ(c->replace.get(), old.get());  // writes the old value's register
    EXPECT_TRUE(attached_to(c.get(), q));
    EXPECT_TRUE(r->anchored);
    EXPECT_TRUE(attached_to(old.get(), p));  // the old value is anchored in the home block
    EXPECT_EQ(r->scope_entry.get(), q.entry.get());

    // Again in the same nested block: the copy replaces the first copy; no fix-up copies.
    const std::size_t copies_before = [] {
      std::size_t n = 0;
      varlist<OP_COPY>::for_each_oldest_first([&](OP_COPY*) { ++n; });
      return n;
    }();
    op_ptr w = int_constant(3);
    r->assign(w);
    op_ptr c2 = r->value.node();
    EXPECT_TRUE(is_copy_of(c2.get(), w.get()));
    EXPECT_EQ(c2->replace.get(), c.get());
    EXPECT_TRUE(attached_to(c2.get(), q));
    std::size_t copies_after = 0;
    varlist<OP_COPY>::for_each_oldest_first([&](OP_COPY*) { ++copies_after; });
    EXPECT_EQ(copies_after, copies_before + 1);
  }
  // Back in the home block: the record stays anchored; the copy writes the register again.
  op_ptr v3 = int_constant(4);
  op_ptr before = r->value.node();
  r->assign(v3);
  EXPECT_EQ(r->value->replace.get(), before.get());
  EXPECT_TRUE(attached_to(r->value.get(), p));
  EXPECT_EQ(r->scope_entry.get(), p.entry.get());
}

TEST_F(records, the_newest_writer_of_the_assigned_value_is_taken) {
  scope p;
  record_ptr r = int_record(1);
  op_ptr v = int_constant(2);
  op_ptr writer = make_op_copy(int_constant(3));
  replace_link_assign(writer->replace, v);  // writer writes v's register
  op_ptr given = v;
  r->assign(given);
  EXPECT_EQ(given, writer);
  EXPECT_TRUE(is_copy_of(r->value.get(), writer.get()));
}

TEST_F(records, readers_in_the_blocks_between_are_fixed_up) {
  scope outer;
  scope p;
  record_ptr r = int_record(1);
  op_ptr old = r->value.node();
  // A reader of the old value in P, recorded after P opened and before Q opens.
  op_ptr reader(new OP_ADD(old, int_constant(5)));
  const std::uint32_t p_entry_seq = p.entry->seq_no;
  scope q;
  op_ptr v = int_constant(2);
  r->assign(v);
  op_ptr c = r->value.node();

  op_base* k = c->replace.get();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(is_copy_of(k, old.get()));
  EXPECT_EQ(k->seq_no, p_entry_seq + 1);  // counts as made right after P's entry
  EXPECT_EQ(k->replace.get(), old.get());  // old value, K and C share one register
  EXPECT_TRUE(attached_to(k, p));
  EXPECT_EQ(reader->ops[0].get(), k);  // the reader now reads the copy
  EXPECT_TRUE(q.entry->deps.contains(reader.get()));  // and is written before Q opens
  EXPECT_TRUE(attached_to(c.get(), q));
  EXPECT_TRUE(attached_to(old.get(), p));
}

TEST_F(records, fix_up_copies_chain_through_every_block_between) {
  scope p;
  record_ptr r = int_record(1);
  op_ptr old = r->value.node();
  op_ptr reader_p(new OP_ADD(old, int_constant(5)));
  scope q;
  op_ptr reader_q(new OP_ADD(old, int_constant(6)));
  scope inner;
  op_ptr reader_inner(new OP_ADD(old, int_constant(7)));  // read in the assigning block itself
  op_ptr v = int_constant(2);
  r->assign(v);
  op_ptr c = r->value.node();

  // C writes the register of the innermost fix-up copy, which writes the next one's, and so on.
  op_base* k_inner = c->replace.get();
  ASSERT_NE(k_inner, nullptr);
  op_base* k_q = k_inner->replace.get();
  ASSERT_NE(k_q, nullptr);
  op_base* k_p = k_q->replace.get();
  ASSERT_NE(k_p, nullptr);
  EXPECT_EQ(k_p->replace.get(), old.get());
  EXPECT_TRUE(is_copy_of(k_p, old.get()));
  EXPECT_TRUE(is_copy_of(k_q, k_p));
  EXPECT_TRUE(attached_to(k_p, p));
  EXPECT_TRUE(attached_to(k_q, q));
  EXPECT_EQ(k_p->seq_no, p.entry->seq_no + 1);
  EXPECT_EQ(k_q->seq_no, q.entry->seq_no + 1);
  EXPECT_EQ(reader_p->ops[0].get(), k_p);
  EXPECT_EQ(reader_q->ops[0].get(), k_q);
  EXPECT_TRUE(q.entry->deps.contains(reader_p.get()));
  EXPECT_TRUE(inner.entry->deps.contains(reader_q.get()));
  // A reader in the assigning block itself, recorded before the assignment, gets a copy too.
  EXPECT_TRUE(is_copy_of(k_inner, k_q));
  EXPECT_TRUE(attached_to(k_inner, inner));
  EXPECT_EQ(k_inner->seq_no, inner.entry->seq_no + 1);
  EXPECT_EQ(reader_inner->ops[0].get(), k_inner);
  EXPECT_FALSE(inner.entry->deps.contains(reader_inner.get()));
  EXPECT_TRUE(attached_to(c.get(), inner));
}

TEST_F(records, readers_inside_the_current_block_and_other_holders_move_to_the_copy) {
  scope p;
  record_ptr r = int_record(1);
  record_ptr other = int_record(7);
  scope q;
  // r is already anchored and holds a value made in Q that nothing recorded; another record
  // holds the same node, and a node in Q reads it.
  op_ptr held = make_op_copy(int_constant(9));
  value_link_assign(r->value, held);
  value_link_assign(other->value, held);
  r->anchored = true;
  r->scope_entry = p.entry.get();
  op_ptr reader(new OP_ADD(held, int_constant(1)));
  op_ptr v = int_constant(2);
  r->assign(v);
  op_ptr c = r->value.node();

  op_base* k = c->replace.get();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(is_copy_of(k, held.get()));
  EXPECT_EQ(k->seq_no, q.entry->seq_no + 1);
  EXPECT_TRUE(attached_to(k, q));
  EXPECT_EQ(reader->ops[0].get(), k);
  EXPECT_FALSE(q.entry->deps.contains(reader.get()));  // same block: no ordering added
  EXPECT_EQ(other->value.get(), k);  // the other holder now holds the copy
}

TEST_F(records, a_record_without_value_takes_its_first_value_anywhere) {
  scope p;
  record_ptr here(tamrix_4_gpu_type_new_impl());
  record_ptr nested(tamrix_4_gpu_type_new_impl());
  op_ptr v = int_constant(2);
  here->assign(v);
  EXPECT_TRUE(is_copy_of(here->value.get(), v.get()));
  EXPECT_FALSE(here->anchored);
  {
    scope q;
    nested->assign(v);
    EXPECT_TRUE(is_copy_of(nested->value.get(), v.get()));
    EXPECT_FALSE(nested->value->replace);
    EXPECT_FALSE(nested->anchored);
    EXPECT_EQ(nested->scope_entry.get(), q.entry.get());
    EXPECT_EQ(nested->home_scope, &q);
    // A second assignment in the same block is a plain one.
    op_ptr w = int_constant(3);
    nested->assign(w);
    EXPECT_TRUE(is_copy_of(nested->value.get(), w.get()));
    EXPECT_FALSE(nested->value->replace);
    nested.reset();
  }
}

TEST_F(records, assigning_after_the_home_block_closed_is_an_error) {
  const printing_errors printing;  // the test reads the printed messages
  scope p;
  record_ptr r;
  {
    scope q;
    r = int_record(1);
  }
  op_ptr v = int_constant(2);
  testing::internal::CaptureStderr();
  EXPECT_THROW(r->assign(v), EX::syntax);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("error: a kernel variable was assigned after the block it was created"
                        " in had been closed."));
}

TEST_F(records, an_expired_scope_entry_is_fatal) {
  EXPECT_EXIT(
      {
        record_ptr r;
        {
          scope lone;  // outermost: its entry dies with it
          r = int_record(1);
        }
        scope again;
        op_ptr v = int_constant(2);
        r->assign(v);
      },
      KilledBySignal(SIGABRT), testing::Eq("Calling get() on invalid weak_intrusive_ptr!\n"));
}

TEST_F(records, loop_references_never_dangle) {
  scope p;
  record_ptr var = int_record(0);
  record_ptr copy(tamrix_4_gpu_type_new_impl());
  var->set_owned_loop(std::make_unique<scope>());
  scope* loop = var->loop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(current, loop);
  tamrix_4_gpu_type_copyassign(copy.get(), var.get());
  EXPECT_EQ(copy->loop(), loop);
  var->owned_loop.reset();  // the loop closes
  EXPECT_EQ(current, &p);
  EXPECT_EQ(var->loop(), nullptr);
  EXPECT_EQ(copy->loop(), nullptr);
  // A new block, possibly at the same address, is not taken for the closed loop.
  scope later;
  EXPECT_EQ(copy->loop(), nullptr);
  record_ptr copy2(tamrix_4_gpu_type_new_impl());
  tamrix_4_gpu_type_copyassign(copy2.get(), copy.get());
  EXPECT_EQ(copy2->loop(), nullptr);
  copy2.reset();
}

TEST_F(records, destructor_releases_the_value) {
  scope p;
  op_ptr v = int_constant(2);
  record_ptr r(tamrix_4_gpu_type_new_impl());
  r->assign(v);
  std::int64_t held = r->value->use_count();
  op_ptr value = r->value.node();
  tamrix_4_delete_gpu_writer_base_impl(r.release());
  EXPECT_EQ(value->use_count(), held);  // only our own extra reference remains
  EXPECT_FALSE(value->refs_holder.linked());
  tamrix_4_delete_gpu_writer_base_impl(nullptr);
  tamrix_4_delete_loop_impl(nullptr);
  tamrix_4_delete_resource_base(nullptr);
}

}  // namespace
