// The header layer while a kernel is recorded: the global id, the state an if chain leaves, the
// member tables of structures, and the failures of exports arriving as exceptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>

// The library's own declarations of the exports the layer declares again: one that differs does
// not compile.
#include "bits/atomic.hpp"
#include "bits/device.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"
#include "bits/scope.hpp"
#include "bits/struct.hpp"
#include "recording_fixture.hpp"
#include "tamrix.hpp"
#include "tamrix_bits/tostring.hpp"

namespace tamrix::test {
namespace {

using impl::sitem_entry;
using impl::sitem_table_base;

// The template argument picks the layout. With host the fields are plain 4-byte values, so the
// record takes 8 bytes and hits sits at offset 4. With gpu each field is an 8-byte gpu_type, so
// the holder takes 16 bytes and hits sits at offset 8. The member table tests check both sets of
// numbers.
template <template <class> class V>
struct particle {
  V<float> x;
  V<unsigned int> hits;
};

// An array member, so that a table has to list one entry per element instead of one for the whole
// field.
template <template <class> class V>
struct words16 {
  V<unsigned int> w[16];
};

// Records inside one plain block of a kernel being built with local size 32.
class layer : public block_fixture {
 protected:
  // The base fixture goes first, then the globals that recording calls read are pointed at this
  // fixture's kernel and device. Parameter lists and both chain entries are cleared so that a
  // branch recorded by an earlier test cannot make an else acceptable here.
  void SetUp() override {
    block_fixture::SetUp();
    impl::generation_globals.kernel = &kernel;
    impl::generation_globals.local_size = 32;
    impl::generation_globals.device = &device;
    impl::current_param_lists().clear();
    for (int i = 0; i < 2; ++i) impl::if_chain_state()[i].reset();
  }
  // The globals hold the address of the kernel member, so they are dropped while that member still
  // exists. The base fixture is taken down last, the reverse of SetUp.
  void TearDown() override {
    impl::generation_globals = impl::generation_globals_t();
    impl::current_param_lists().clear();
    block_fixture::TearDown();
  }
  impl::kernel_impl kernel;
};

// Walks the list of nodes that are alive now and counts those that dynamic_cast accepts, so a
// class derived from N would count as well.
template <class N>
int live_nodes_of_class() {
  int n = 0;
  impl::varlist<impl::op_base>::for_each_oldest_first([&](impl::op_base* node) {
    if (dynamic_cast<N*>(node)) ++n;
  });
  return n;
}

// The expected graph is OP_WFID * 32 + OP_TIDINGRP: thread 5 of group 2 gets 2 * 32 + 5 = 69. The
// two counts of 1 show that no further multiplication or addition was recorded.
TEST_F(layer, GlobalIdIsGroupTimesTheLocalSizeConstantPlusLocalId) {
  const gpu_type<unsigned int> id = global_id();
  EXPECT_EQ(live_nodes_of_class<impl::OP_MUL>(), 1);
  EXPECT_EQ(live_nodes_of_class<impl::OP_ADD>(), 1);
  // The graph is walked from the result down through ops. Each cast to a node that is followed
  // further is asserted, because the next step would otherwise go through a null pointer.
  impl::op_base* sum = id.handle()->value.get();
  ASSERT_NE(dynamic_cast<impl::OP_ADD*>(sum), nullptr);
  impl::op_base* product = sum->ops[0].get();
  ASSERT_NE(dynamic_cast<impl::OP_MUL*>(product), nullptr);
  EXPECT_NE(dynamic_cast<impl::OP_WFID*>(product->ops[0].get()), nullptr);
  // The local size appears in the graph as a constant node, and its value must be the 32 that
  // SetUp stored in the globals.
  auto* size = dynamic_cast<impl::OP_ASSIGN<unsigned int>*>(product->ops[1].get());
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->value, 32u);
  EXPECT_NE(dynamic_cast<impl::OP_TIDINGRP*>(sum->ops[1].get()), nullptr);
}

TEST_F(layer, PointersKeepTheirTypeAndMemorySpaceThroughArithmeticAndSelect) {
  using local_int_ptr = gpu_type<int*, memory::threadgroup>;
  // Neither pointer is given a target. That is enough here, since nothing is run and only the
  // recorded nodes are inspected.
  const local_int_ptr p, q;
  // Types are compared by the address of their info object, so an equal pointer means the very
  // same type and not just one that looks alike.
  const auto type_of = [](const auto& v) { return v.handle()->value->type_info(); };
  const auto scope_of = [](const auto& v) { return v.handle()->value->pointer_scope; };
  EXPECT_EQ(type_of(p), &impl::gpu_ti<int*>::info);
  EXPECT_EQ(scope_of(p), 1);
  // An offset moves the pointer but must leave both its type and its scope number as they were.
  // The difference below is the case where the type changes, to long long.
  const local_int_ptr moved = p + gpu_type<int>(3);
  EXPECT_EQ(type_of(moved), &impl::gpu_ti<int*>::info);
  EXPECT_EQ(scope_of(moved), 1);
  const gpu_type<long long> distance = moved - q;
  EXPECT_EQ(type_of(distance), &impl::gpu_ti<long long>::info);
  // The difference is stored through the variable assignment: a copy of the OP_SUB.
  EXPECT_NE(dynamic_cast<impl::OP_SUB*>(distance.handle()->value->ops[0].get()), nullptr);
  // Both choices have the same pointer type and scope, and the selected value has to carry them
  // on.
  const local_int_ptr chosen = select(local_id() < 2u, p, q);
  EXPECT_EQ(type_of(chosen), &impl::gpu_ti<int*>::info);
  EXPECT_EQ(scope_of(chosen), 1);
}

// ---------------------------------------------------------------------------------------------
// If chains

TEST_F(layer, TheChainStateTellsWhetherTheLastBranchWasEnteredAndCompleted) {
  // Entry 0 tells whether the last branch was entered, entry 1 whether a completed branch is there
  // for an else to follow. A checked_bool can also hold no value, which differs from false.
  impl::checked_bool* state = impl::if_chain_state();
  const gpu_type<bool> c = local_id() < 4u;
  {
    // A branch that is never entered.
    impl::gpu_if never(state, "f.cpp", 1, c.handle());
  }
  EXPECT_EQ(state[0], false);
  EXPECT_FALSE(state[1].has_value());

  // Traced through the chain, the pair is false, false inside the branch and true, true once it
  // has closed. The else-if needs that second true and sets it again for whatever follows.
  tamrix_if (c) {
    // While a branch is recorded the state says nothing completed.
    EXPECT_EQ(state[0], false);
    EXPECT_EQ(state[1], false);
  }
  EXPECT_EQ(state[0], true);
  EXPECT_EQ(state[1], true);
  tamrix_elseif (!c) {}
  EXPECT_EQ(state[1], true);
  tamrix_else {}
  // An else ends the chain.
  EXPECT_EQ(state[0], true);
  // With the second entry false, a further else or else-if finds no branch to attach to, which is
  // what the next test relies on.
  EXPECT_EQ(state[1], false);
}

TEST_F(layer, AnElseWithoutACompletedBranchBeforeItIsRefused) {
  const gpu_type<bool> c = local_id() < 4u;
  // Runs f and hands back the text of a syntax exception. An exception of another kind passes
  // through and fails the test, and the placeholder text matches no expected message.
  const auto refused = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const impl::EX::syntax& e) {
      return std::string(e.what());
    }
    return std::string("<no exception>");
  };
  const std::string message =
      "error: gpu_elseif or gpu_else without a completed gpu_if or gpu_elseif branch before it.";
  // Nothing has been recorded yet and SetUp cleared the state, so this is an else-if with no
  // branch at all before it.
  EXPECT_EQ(refused([&] { tamrix_elseif (c) {} }), message);
  // A complete chain comes first here. Its else closed it, so both a second else and an else-if
  // must be refused.
  tamrix_if (c) {}
  tamrix_else {}
  EXPECT_EQ(refused([&] { tamrix_else {} }), message);
  EXPECT_EQ(refused([&] { tamrix_elseif (c) {} }), message);
  // A loop between a branch and an else-if breaks the chain too.
  tamrix_if (c) {}
  // The tamrix_if just before would allow an else-if, so the refusal can only come from the loop
  // in between. The same holds for the tamrix_while case below.
  for (auto& k : range(0u, 2u)) (void)k;
  EXPECT_EQ(refused([&] { tamrix_elseif (c) {} }), message);
  tamrix_if (c) {}
  tamrix_while (c) {}
  EXPECT_EQ(refused([&] { tamrix_else {} }), message);
}

// ---------------------------------------------------------------------------------------------
// Member tables

struct entry {
  // The type code belongs to the element type and not to the layout: the tests expect 20 for float
  // and 2 for unsigned int in host and gpu tables alike.
  std::uint32_t offset, type;
  // Compared by address, which works because ti() returns the one static object of each member
  // type.
  const impl::gpu_struct::sitem_ti_base* ti;
  bool operator==(const entry& o) const {
    return offset == o.offset && type == o.type && ti == o.ti;
  }
};
// Used by the matchers when a comparison fails. The ti pointer is not printed, so two entries that
// differ only in it look the same in the output.
std::ostream& operator<<(std::ostream& os, const entry& e) {
  return os << "(" << e.offset << ", " << e.type << ")";
}
// Copies just the first count entries into a vector, so that the container matchers can be used on
// a table.
std::vector<entry> entries(const sitem_table_base& t) {
  std::vector<entry> v;
  for (std::uint32_t i = 0; i < t.count; ++i)
    v.push_back({t.entries[i].offset, t.entries[i].type, t.entries[i].ti});
  return v;
}
template <class M>
const impl::gpu_struct::sitem_ti_base* ti() {
  return &impl::gpu_struct::sitem_ti<M>::object;
}

// A single value counts as a record with one member at offset 0. The expected ti differs between
// unsigned int and its gpu_type, although offset and type code agree.
TEST_F(layer, MemberTablesListTheMembersOfBothLayoutsInOrder) {
  const sitem_table_base& uint_memory = impl::member_table<unsigned int>();
  EXPECT_EQ(uint_memory.size, 4u);
  EXPECT_THAT(entries(uint_memory), testing::ElementsAre(entry{0, 2, ti<unsigned int>()}));
  const sitem_table_base& uint_holder = impl::member_table<gpu_type<unsigned int>>();
  EXPECT_EQ(uint_holder.size, 8u);
  EXPECT_THAT(entries(uint_holder),
              testing::ElementsAre(entry{0, 2, ti<gpu_type<unsigned int>>()}));

  const sitem_table_base& memory = impl::member_table<particle<host>>();
  EXPECT_EQ(memory.size, 8u);
  EXPECT_THAT(entries(memory), testing::ElementsAre(entry{0, 20, ti<float>()},
                                                    entry{4, 2, ti<unsigned int>()}));
  const sitem_table_base& holder = impl::member_table<particle<gpu>>();
  EXPECT_EQ(holder.size, 16u);
  EXPECT_THAT(entries(holder), testing::ElementsAre(entry{0, 20, ti<gpu_type<float>>()},
                                                    entry{8, 2, ti<gpu_type<unsigned int>>()}));

  const sitem_table_base& words = impl::member_table<words16<host>>();
  const sitem_table_base& word_values = impl::member_table<words16<gpu>>();
  EXPECT_EQ(words.size, 64u);
  EXPECT_EQ(word_values.size, 128u);
  // Both counts are asserted and not just expected, because the loop indexes 16 entries of each
  // table and would run past the end of a shorter one.
  ASSERT_EQ(words.count, 16u);
  ASSERT_EQ(word_values.count, 16u);
  // Element 5, for example, lies at byte 20 of the memory record and at byte 40 of the holder.
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(entries(words)[i], (entry{4 * i, 2, ti<unsigned int>()}));
    EXPECT_EQ(entries(word_values)[i], (entry{8 * i, 2, ti<gpu_type<unsigned int>>()}));
  }
  // The prototypes' values were deleted again; a constructed value outside a build registers
  // nothing.
  const particle<host> later{};
  EXPECT_EQ(impl::member_table<particle<host>>().count, 2u);
  (void)later;
}

// The table has room for one entry and particle has two members, so registering the second must
// hit the assertion. EXPECT_DEATH runs the block in a child process, which leaves this one
// running.
TEST(LayerDeathTest, MoreMembersThanTheTableHoldsStopBeforeTheEntryIsWritten) {
  EXPECT_DEATH(
      {
        impl::sitem_table<1> small;
        impl::mapframe<particle<host>>(small);
      },
      "Assertion failed: sitem_entry::p < sitem_entry::limit");
}

// The values are picked where a careless conversion would show: a negative zero loses its sign, 65
// must not come out as the letter A, and the two large numbers exceed the signed ranges of 32 and
// 64 bits.
TEST(LayerMembers, PlainMembersPrintTheirNumbers) {
  // The value travels as an untyped pointer, so it must point to the very type that d was made
  // for.
  const auto printed = [](const impl::gpu_struct::sitem_ti_base* d, const void* v) {
    std::ostringstream os;
    d->print(os, v);
    return os.str();
  };
  const float negative_zero = -0.0f;
  const unsigned char letter = 65;
  const unsigned int big = 4000000000u;
  const unsigned long long huge = 18000000000000000000ull;
  EXPECT_EQ(printed(ti<float>(), &negative_zero), "0");
  EXPECT_EQ(printed(ti<unsigned char>(), &letter), "65");
  EXPECT_EQ(printed(ti<unsigned int>(), &big), "4000000000");
  EXPECT_EQ(printed(ti<unsigned long long>(), &huge), "18000000000000000000");
}

// A debug member is read through the memory checker: an uninitialised cell says so, an
// initialised one prints its number, and a destroyed one ends the process with the checker's
// report.
TEST(LayerMembers, DebugMembersPrintTheStateOrTheCheckedValue) {
  const impl::gpu_struct::sitem_ti_base* d = ti<impl::checknan<unsigned int>>();
  const auto printed = [d](const void* v) {
    std::ostringstream os;
    d->print(os, v);
    return os.str();
  };
  impl::checknan<unsigned int> cell;
  EXPECT_EQ(printed(&cell), "UNINITIALIZED");
  cell = 4000000000u;
  EXPECT_EQ(printed(&cell), "4000000000");
  // Copying an uninitialised cell is allowed, and the copy takes over the state instead of an
  // arbitrary number.
  const impl::checknan<unsigned int> copy_of_uninitialised{impl::checknan<unsigned int>()};
  EXPECT_EQ(printed(&copy_of_uninitialised), "UNINITIALIZED");

  // Raw storage lets the test destroy the object by hand exactly once and still have valid memory
  // at its address to print from.
  alignas(impl::checknan<unsigned int>) unsigned char storage[sizeof(impl::checknan<unsigned int>)];
  auto* gone = new (storage) impl::checknan<unsigned int>(7u);
  gone->~checknan();
  EXPECT_DEATH(printed(gone), "TAMRIX: checknan at address .* destructed\\.");
}

// 4294967295 is the largest 32-bit unsigned value; a signed conversion would print -1.
TEST(LayerText, UnsignedNumbersInDecimal) {
  EXPECT_EQ(impl::tostring<unsigned int>(0u), "0");
  EXPECT_EQ(impl::tostring<unsigned int>(4294967295u), "4294967295");
}

// The record type has two members and the holder is a single float, so the member counts 2 and 1
// disagree and the call must throw.
TEST_F(layer, AHolderWithFewerMembersThanTheRecordIsRefused) {
  impl::resource_impl* r = nullptr;
  ASSERT_EQ(impl::interface::tamrix_4E_uav_create(&r, 2, 1), 0);
  const gpu_type<unsigned int> position = 0u;
  gpu_type<float> holder;
  EXPECT_THROW(impl::interface::tamrix_4_sitem_set_memref(
                   &impl::member_table<particle<host>>(), &impl::member_table<gpu_type<float>>(),
                   position.handle(), r, 4, &holder),
               impl::EX::syntax);
  // EXPECT_THROW checks only the type of the exception; its message is read from the text the
  // library keeps of the last error.
  EXPECT_EQ(impl::last_error_text(),
            "error: a structure holder with 1 members cannot stand for a record of 2 members.");
  // The resource came back through a raw pointer, so no object releases it at the end of the test.
  impl::interface::tamrix_4_delete_resource_base(r);
}

// ---------------------------------------------------------------------------------------------
// Failures of exports arrive as the exceptions of their codes.

TEST(LayerErrors, TheCodesOfExportsBecomeTheirExceptions) {
  // One failing call with the exact exception class and the full text it must arrive with.
  struct row {
    const char* name;
    std::function<void()> action;
    const std::type_info& type;
    std::string text;
  } rows[] = {
      {"break outside a loop", [] { gpu_break(); }, typeid(impl::EX::syntax),
       "error: Using gpu_break outside loop!"},
      {"continue outside a loop", [] { gpu_continue(); }, typeid(impl::EX::syntax),
       "error: Using gpu_break outside loop!"},
      {"local size outside a build", [] { local_size(); }, typeid(impl::EX::syntax),
       "TAMRIX: local_size() used outsize kernel::program() call."},
      {"global size outside a build", [] { global_size(); }, typeid(impl::EX::syntax),
       "TAMRIX: global_size() used outsize kernel::program() call"},
      {"waiting without a run", [] { future().wait(); }, typeid(impl::EX::syntax),
       "Cannot wait for kernel that hasn't even started yet."},
      {"copy of a mapped buffer",
       [] {
         buffer<float> b(device::default_device(), 4);
         // The map has to stay alive across the copy, since it is the open map that makes
         // copy_to_host fail.
         auto m = b.map();
         float host[4];
         b.copy_to_host(host);
       },
       typeid(impl::EX::memory), "TAMRIX: map not released before copy operation"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      // The capture is ended on the normal path and in the handler, because a new capture cannot
      // begin in the next row while one is still open.
      testing::internal::CaptureStderr();
      r.action();
      testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "no exception";
    } catch (const impl::EX::tamrix_exception& e) {
      testing::internal::GetCapturedStderr();
      // The exception is caught by reference to its base, so typeid yields the class actually
      // thrown and a mere relative of it does not pass.
      EXPECT_EQ(typeid(e), r.type);
      EXPECT_EQ(e.what(), r.text);
    }
  }
}

}  // namespace
}  // namespace tamrix::test
