// Intrusive registries, reference counts and weak references.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

using namespace tamrix::impl;
using testing::ElementsAre;
using testing::KilledBySignal;

namespace {

// Constructing an item enters it in the class-wide registry and destroying it takes it out, so
// tests need no explicit link calls.
struct item : varlist<item> {
  int id;
  explicit item(int i) : id(i) {}
};

std::vector<int> all_oldest_first() {
  std::vector<int> ids;
  varlist<item>::for_each_oldest_first([&](item* x) { ids.push_back(x->id); });
  return ids;
}
std::vector<int> all_newest_first() {
  std::vector<int> ids;
  varlist<item>::for_each_newest_first([&](item* x) { ids.push_back(x->id); });
  return ids;
}

template <class T>
bool self_linked(const varlist_core<T>& n) {
  // A node linked to itself is the common state for an empty list and for a member of no list.
  return n.next == &n && n.prev == &n;
}

// Every node of the ring through n satisfies next.prev == node and prev.next == node; returns the
// ring's length.
template <class T>
size_t ring_size(const varlist_core<T>& n) {
  // The starting node is counted too. A list seen from its head therefore gives its members plus
  // one, and a lone node gives 1.
  size_t count = 0;
  const varlist_core<T>* p = &n;
  do {
    EXPECT_EQ(p->next->prev, p);
    EXPECT_EQ(p->prev->next, p);
    p = p->next;
    ++count;
  } while (p != &n);
  return count;
}

// Unlike an item, a new member belongs to no list until link_into puts it behind a head of the
// test's choice.
struct member : dynamic_varlist<member> {
  int id;
  explicit member(int i) : id(i) {}
};

// The list membership part of a member (assigning whole members would copy their ids too).
dynamic_varlist_core<member>& link_of(member& m) { return m; }

std::vector<int> list_of(varlist_core<member>& head) {
  std::vector<int> ids;
  dynamic_varlist<member>::for_each_oldest_first(head, [&](member* m) { ids.push_back(m->id); });
  return ids;
}

// A ring without a head: each peer is a node like the others, and a new one is alone until it is
// linked.
struct peer : circular_varlist<peer> {
  int id;
  explicit peer(int i) : id(i) {}
};

// Counted objects; a derived class checks deletion through the virtual destructor.
struct counted : intrusive_ptr_base<counted> {
  // Points to a counter of the test, which has to outlive the object because the destructor writes
  // to it.
  int* deleted;
  explicit counted(int* d) : deleted(d) {}
  ~counted() override { ++*deleted; }
};
struct derived_counted : counted {
  int* derived_deleted;
  derived_counted(int* d, int* dd) : counted(d), derived_deleted(dd) {}
  ~derived_counted() override { ++*derived_deleted; }
};

}  // namespace

TEST(Varlist, ClassWideOrderAndRemoval) {
  // The registry is shared by all tests in this program, so every test has to leave it empty for
  // this to hold.
  EXPECT_TRUE(varlist<item>::empty());
  {
    item a(1);
    auto b = std::make_unique<item>(2);
    item c(3);
    EXPECT_THAT(all_oldest_first(), ElementsAre(1, 2, 3));
    EXPECT_THAT(all_newest_first(), ElementsAre(3, 2, 1));
    // New members go in at head.next, so the oldest member is at head.prev and an oldest-first
    // walk follows the prev links.
    EXPECT_EQ(varlist<item>::head.next, static_cast<varlist_core<item>*>(&c));
    b.reset();
    EXPECT_THAT(all_oldest_first(), ElementsAre(1, 3));
    item d(a);  // a copy is a new member, the newest
    d.id = 4;
    // Copies the id 3 but not the links, so d stays the newest. The id is set back to 4 to tell
    // the two apart in the walk.
    d = c;  // assignment keeps membership
    d.id = 4;
    EXPECT_THAT(all_oldest_first(), ElementsAre(1, 3, 4));
    // Three living members, a, c and d, and the head itself.
    EXPECT_EQ(ring_size(varlist<item>::head), 4u);
  }
  EXPECT_TRUE(self_linked(varlist<item>::head));
}

TEST(Varlist, SingleObjectLeavesHeadSelfLinked) {
  { item a(1); }
  EXPECT_TRUE(self_linked(varlist<item>::head));
}

TEST(Varlist, UnlinkSelfLinkedNodeIsHarmless) {
  varlist_core<item> n;
  n.unlink();
  EXPECT_TRUE(self_linked(n));
  item a(1);
  // The second call meets a node that is already alone, and the destructor unlinks it once more.
  // Repeated unlinking must change nothing.
  a.unlink();
  a.unlink();
  EXPECT_TRUE(self_linked(a));
  EXPECT_TRUE(varlist<item>::empty());
}

TEST(Varlist, WalkMayDestroyOtherMembers) {
  item a(1);
  auto b = std::make_unique<item>(2);
  item c(3);
  std::vector<int> seen;
  varlist<item>::for_each_oldest_first([&](item* x) {
    seen.push_back(x->id);
    // Member 2 is the very next one to visit. A walk that had fetched its successor before the
    // callback would now step into freed memory.
    if (x->id == 1) b.reset();
  });
  EXPECT_THAT(seen, ElementsAre(1, 3));
}

TEST(Varlist, MembersSurviveTheirHead) {
  // What the head's exit-time destructor does: the members keep a consistent ring without head
  // and still leave it cleanly, never touching the head again.
  auto a = std::make_unique<item>(1);
  auto b = std::make_unique<item>(2);
  varlist<item>::head.unlink();
  EXPECT_TRUE(self_linked(varlist<item>::head));
  // Without the head, a and b still form a ring of two. When a is destroyed, b is left linked to
  // itself.
  EXPECT_EQ(ring_size(*a), 2u);
  a.reset();
  EXPECT_TRUE(self_linked(*b));
  b.reset();
  // b was destroyed after the head had left, so its destructor must not have touched the head's
  // links.
  EXPECT_TRUE(self_linked(varlist<item>::head));
}

TEST(DynamicVarlist, OwnerListsAndAssignment) {
  varlist_core<member> one, two;
  member a(1), b(2), c(3), loose(9);
  EXPECT_TRUE(self_linked(a));
  a.link_into(one);
  b.link_into(one);
  c.link_into(two);
  EXPECT_THAT(list_of(one), ElementsAre(1, 2));
  EXPECT_THAT(list_of(two), ElementsAre(3));

  // Target leaves its list and joins the source's, right after the source on its next side
  // (so an oldest-first walk meets it just before the source).
  link_of(c) = link_of(a);
  // From the head along next, the list was 2, 1. Putting 3 on the next side of 1 gives 2, 1, 3,
  // which the oldest-first walk reads backwards as 3, 1, 2.
  EXPECT_THAT(list_of(one), ElementsAre(3, 1, 2));
  EXPECT_TRUE(self_linked(two));
  EXPECT_EQ(ring_size(one), 4u);

  // Assigning from a member of no list takes the target out of its list.
  link_of(b) = link_of(loose);
  EXPECT_THAT(list_of(one), ElementsAre(3, 1));
  EXPECT_TRUE(self_linked(b));

  // Copies start outside any list.
  member copy(a);
  EXPECT_TRUE(self_linked(copy));
  EXPECT_THAT(list_of(one), ElementsAre(3, 1));
}

// A splice gives the lists the order that moving the members one by one, oldest first, would.
TEST(DynamicVarlist, SpliceAppendsInOrderAsSingleMovesWould) {
  struct lists {
    std::vector<int> from, to;  // ids linked in, oldest first
  };
  // Besides the ordinary case, the rows cover an empty target, an empty source, single members and
  // two empty lists. Splicing an empty source must leave the target as it was.
  const lists cases[] = {{{1, 2, 3}, {7, 8}}, {{1, 2, 3}, {}}, {{}, {7, 8}}, {{4}, {9}}, {{}, {}}};
  for (const lists& c : cases) {
    std::vector<std::unique_ptr<member>> spliced_members, moved_members;
    // Two equal pairs of lists are built. One is spliced and the other moved member by member, so
    // the second gives the expected order.
    varlist_core<member> from, to, moved_from, moved_to;
    const auto fill = [](std::vector<std::unique_ptr<member>>& owner, const std::vector<int>& ids,
                         varlist_core<member>& head) {
      for (int id : ids) {
        owner.push_back(std::make_unique<member>(id));
        owner.back()->link_into(head);
      }
    };
    fill(spliced_members, c.from, from);
    fill(spliced_members, c.to, to);
    fill(moved_members, c.from, moved_from);
    fill(moved_members, c.to, moved_to);
    splice_as_newest(from, to);
    // prev of the head is the oldest member. Linking it into the target makes it the newest there
    // and takes it out of the source, which ends the loop. {1, 2, 3} moved to {7, 8} gives 7, 8,
    // 1, 2, 3.
    while (moved_from.linked())
      dynamic_varlist<member>::member(moved_from.prev)->link_into(moved_to);
    EXPECT_EQ(list_of(to), list_of(moved_to));
    EXPECT_TRUE(self_linked(from));
    EXPECT_EQ(ring_size(to), c.from.size() + c.to.size() + 1);
  }
}

TEST(DynamicVarlist, LongListsNeedNoRecursion) {
  // Long enough that one stack frame per member, in a walk or a teardown, could use up the stack.
  constexpr int n = 200000;
  varlist_core<member> head;
  std::vector<std::unique_ptr<member>> members;
  for (int i = 0; i < n; ++i) {
    members.push_back(std::make_unique<member>(i));
    members.back()->link_into(head);
  }
  long long sum = 0;
  int expected = 0;
  bool ordered = true;
  dynamic_varlist<member>::for_each_oldest_first(head, [&](member* m) {
    ordered &= m->id == expected++;
    sum += m->id;
  });
  EXPECT_TRUE(ordered);
  // The cast comes first because n * (n - 1) is about 4 * 10^10, too large for an int.
  EXPECT_EQ(sum, (long long)n * (n - 1) / 2);
  // Removes every second member, which leaves 100000 members and the head in a ring that must
  // still be consistent.
  for (int i = 0; i < n; i += 2) members[i].reset();
  EXPECT_EQ(ring_size(head), size_t(n / 2 + 1));
  members.clear();
  EXPECT_TRUE(self_linked(head));
}

TEST(CircularVarlist, RingOfPeers) {
  peer a(1);
  EXPECT_TRUE(self_linked(a));
  peer b(2), c(3);
  // Both are linked directly after a, so along next the ring is a, c, b. for_each_peer goes the
  // other way, meets 2 before 3 and leaves out a itself.
  b.link_after(a);
  c.link_after(a);
  std::vector<int> seen;
  a.for_each_peer([&](peer* p) { seen.push_back(p->id); });
  EXPECT_THAT(seen, ElementsAre(2, 3));
  {
    peer d(4);
    d.link_after(b);
    EXPECT_EQ(ring_size(a), 4u);
  }
  EXPECT_EQ(ring_size(a), 3u);
}

TEST(SequenceCounter, ResetSetsEveryCounterToZero) {
  // Its construction registers it, so the reset below reaches it without being told about it.
  sequence_counter mine;
  mine.counter = 5;
  op_sequence_counter.counter = 9;
  std::vector<sequence_counter*> seen;
  // Other parts of the library register counters of their own at load; they come before mine.
  varlist<sequence_counter>::for_each_oldest_first([&](sequence_counter* c) {
    if (c == &op_sequence_counter || c == &mine) seen.push_back(c);
  });
  EXPECT_THAT(seen, ElementsAre(&op_sequence_counter, &mine));
  reset_sequence_counters();
  EXPECT_EQ(mine.counter, 0u);
  EXPECT_EQ(op_sequence_counter.counter, 0u);
}

TEST(IntrusivePtr, CountsAndDeletesOnce) {
  int deleted = 0, derived_deleted = 0;
  auto* raw = new derived_counted(&deleted, &derived_deleted);
  EXPECT_EQ(raw->use_count(), 0);
  {
    intrusive_ptr<derived_counted> p(raw);
    EXPECT_EQ(raw->use_count(), 1);
    // The converted pointer shares the one count in the object, so it adds a reference like any
    // other copy.
    intrusive_ptr<counted> base(p);  // derived to base
    EXPECT_EQ(raw->use_count(), 2);
    // Moving hands the reference over: the count stays at 2 and the source becomes null.
    intrusive_ptr<counted> moved(std::move(base));
    EXPECT_FALSE(base);
    EXPECT_EQ(raw->use_count(), 2);
    // An assignment that dropped the old reference before taking the new one could delete an
    // object with a single owner here.
    moved = moved;  // self-assignment keeps the count
    EXPECT_EQ(raw->use_count(), 2);
    moved.reset();
    EXPECT_EQ(raw->use_count(), 1);
    intrusive_ptr<derived_counted> other;
    other = p;
    EXPECT_EQ(raw->use_count(), 2);
    EXPECT_TRUE(other == p);
    other = nullptr;
    EXPECT_EQ(raw->use_count(), 1);
    EXPECT_EQ(deleted + derived_deleted, 0);
  }
  // The last reference went at the end of the block. Both counters stand at 1, so both destructors
  // ran, each once.
  EXPECT_EQ(derived_deleted, 1);
  EXPECT_EQ(deleted, 1);
  intrusive_ptr<counted> null;
  null.reset();  // a null pointer does nothing
  EXPECT_EQ(null.get(), nullptr);
}

TEST(IntrusivePtr, ReassignToOtherObject) {
  int d1 = 0, d2 = 0;
  intrusive_ptr<counted> p(new counted(&d1));
  // Assigning a raw pointer takes a reference to the new object and drops the last one to the old,
  // which is deleted at once.
  p = new counted(&d2);
  EXPECT_EQ(d1, 1);
  EXPECT_EQ(d2, 0);
  p.reset();
  EXPECT_EQ(d2, 1);
}

TEST(WeakIntrusivePtr, ExpiresWithItsTarget) {
  int deleted = 0;
  intrusive_ptr<counted> p(new counted(&deleted));
  // Weak references can be made from an owning pointer, from a raw pointer and, below, from
  // another weak reference.
  weak_intrusive_ptr<counted> w1(p), w2(p.get());
  weak_intrusive_ptr<counted> w3(w1);
  EXPECT_TRUE(w1.valid() && w2.valid() && w3.valid());
  EXPECT_EQ(w3.get(), p.get());
  // The object is itself a node in the ring of its weak references, so three of them give a length
  // of 4.
  EXPECT_EQ(ring_size<weak_intrusive_ptr_base>(*p), 4u);
  {
    weak_intrusive_ptr<counted> w4(p);
    EXPECT_EQ(ring_size<weak_intrusive_ptr_base>(*p), 5u);
  }
  EXPECT_EQ(ring_size<weak_intrusive_ptr_base>(*p), 4u);
  EXPECT_EQ(p->use_count(), 1);  // weak references do not count
  // Drops the only owner although weak references remain. The object is deleted and each of them
  // becomes invalid.
  p.reset();
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(w1.valid());
  EXPECT_FALSE(w2.valid());
  EXPECT_FALSE(w3.valid());
  // Copying an expired reference is allowed and gives another expired one.
  weak_intrusive_ptr<counted> copy(w1);
  EXPECT_FALSE(copy.valid());
}

TEST(WeakIntrusivePtr, AssignmentMovesBetweenTargets) {
  int d = 0;
  intrusive_ptr<counted> a(new counted(&d)), b(new counted(&d));
  weak_intrusive_ptr<counted> wa(a), wb(b), none;
  wb = wa;  // leaves b's list, joins a's
  EXPECT_EQ(wb.get(), a.get());
  // The ring now holds a's object, wa and wb, while b's object has no weak reference left.
  EXPECT_EQ(ring_size<weak_intrusive_ptr_base>(*a), 3u);
  EXPECT_FALSE(b->linked());
  wa = none;  // an invalid source makes the target invalid
  EXPECT_FALSE(wa.valid());
  EXPECT_EQ(ring_size<weak_intrusive_ptr_base>(*a), 2u);
  wa = b.get();
  EXPECT_EQ(wa.get(), b.get());
  // Only wb still refers to this object. wa was moved to b's object just before and has to stay
  // valid.
  a.reset();
  EXPECT_FALSE(wb.valid());
  EXPECT_TRUE(wa.valid());
}

TEST(WeakIntrusivePtr, ManyReferencesDetachIteratively) {
  int d = 0;
  auto* target = new counted(&d);
  intrusive_ptr<counted> p(target);
  // The references start empty and are joined to one target. Its deletion then has to detach all
  // 100000 without a stack frame for each.
  std::vector<weak_intrusive_ptr<counted>> refs(100000);
  for (auto& w : refs) w = target;
  p.reset();
  for (auto& w : refs) ASSERT_FALSE(w.valid());
}

TEST(WeakIntrusivePtrDeath, GetOnExpiredReferenceAborts) {
  int d = 0;
  weak_intrusive_ptr<counted> w1, w2, w3;
  {
    intrusive_ptr<counted> p(new counted(&d));
    // w1 and w2 are set from a raw pointer and w3 from another weak reference. All three expire
    // when the only owner goes at the end of this block.
    w1 = p.get();
    w2 = p.get();
    w3 = w2;
  }
  for (auto* w : {&w1, &w2, &w3})
    EXPECT_EXIT(w->get(), KilledBySignal(SIGABRT),
                testing::Eq("Calling get() on invalid weak_intrusive_ptr!\n"));
  // A reference that never had a target ends in the same abort and message as an expired one.
  weak_intrusive_ptr<counted> never;
  EXPECT_EXIT(never.get(), KilledBySignal(SIGABRT),
              testing::Eq("Calling get() on invalid weak_intrusive_ptr!\n"));
}

TEST(IntrusivePtrDeath, OwnershipChecksInDebugMode) {
  int d = 0;
  // Lives on the stack with a count of 0. It must never be given to an intrusive_ptr, which would
  // try to delete it.
  counted unowned(&d);
  // debug_level is global, so the test puts it back at the end.
  const int saved = debug_level;
  debug_level = 0;
  unowned.check_owned();  // checks apply from level 1 on
  check_owned(&unowned);
  debug_level = 1;
  // The message carries the text of the failed condition. It names p for the free function and
  // this for the member function, which shows which check stopped the child process.
  EXPECT_EXIT(check_owned(&unowned), KilledBySignal(SIGABRT),
              testing::StartsWith(
                  "Assertion failed: TAMRIX_DEBUG1 ? (bool)(p->use_count() > 0) : true\n"));
  EXPECT_EXIT(unowned.check_owned(), KilledBySignal(SIGABRT),
              testing::StartsWith(
                  "Assertion failed: TAMRIX_DEBUG1 ? (bool)(this->use_count() > 0) : true\n"));
  // With one owner the count is 1, so both forms of the check pass at the same level.
  intrusive_ptr<counted> owner(new counted(&d));
  check_owned(owner.get());
  owner->check_owned();
  debug_level = saved;
}
