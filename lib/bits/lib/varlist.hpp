#pragma once
// Intrusive registries: every member carries its node and links itself into a circular doubly
// linked list. New members go in right after the head, so walking from the head's prev side
// visits the members oldest first, and from its next side newest first. Nothing here allocates,
// recurses or locks: callers hold global_mutex (or run inside kernel generation).

#include <cstdint>

namespace tamrix::impl {

// The node. Alone it is self-linked; in a ring, next.prev and prev.next are the node itself.
template <class T>
struct varlist_core {
  varlist_core* next;
  varlist_core* prev;

  constexpr varlist_core() noexcept : next(this), prev(this) {}
  // A copy is a new object: it starts alone; assignment leaves membership as it is.
  constexpr varlist_core(const varlist_core&) noexcept : next(this), prev(this) {}
  varlist_core& operator=(const varlist_core&) noexcept { return *this; }
  ~varlist_core() { unlink(); }

  bool linked() const noexcept { return next != this; }

  // Leaves the ring (if any) and becomes self-linked.
  void unlink() noexcept {
    next->prev = prev;
    prev->next = next;
    next = prev = this;
  }

  // Joins the ring of head right after it (front insertion); leaves any earlier ring first.
  void link_after(varlist_core& head) noexcept {
    unlink();
    next = head.next;
    prev = &head;
    head.next->prev = this;
    head.next = this;
  }
};

// Walks the ring of head, calling f(member) for each member, oldest first (from the head's prev
// side). The following member is read after f returns, so f may unlink or destroy any member
// except the current one, and members added by f are visited too.
template <class T, class Cast, class F>
void walk_oldest_first(varlist_core<T>& head, Cast cast, F&& f) {
  for (varlist_core<T>* n = head.prev; n != &head;) {
    f(cast(n));
    n = n->prev;
  }
}
template <class T, class Cast, class F>
void walk_newest_first(varlist_core<T>& head, Cast cast, F&& f) {
  for (varlist_core<T>* n = head.next; n != &head;) {
    f(cast(n));
    n = n->next;
  }
}

// Moves every member of from's ring to the newest end of to's, in their order: as if each had been
// linked after to in turn, oldest first. from is left empty.
template <class T>
void splice_as_newest(varlist_core<T>& from, varlist_core<T>& to) noexcept {
  if (!from.linked() || &from == &to) return;
  varlist_core<T>* newest = from.next;
  varlist_core<T>* oldest = from.prev;
  oldest->next = to.next;
  to.next->prev = oldest;
  newest->prev = &to;
  to.next = newest;
  from.next = from.prev = &from;
}

// Membership of every live T in the class-wide list varlist<T>::head. The head is constant data
// (self-linked before any initialiser runs); its unlink is registered as an exit-time destructor
// by the first translation unit that uses it.
template <class T>
class varlist : public varlist_core<T> {
 public:
  static inline varlist_core<T> head;

  varlist() noexcept { this->link_after(head); }
  varlist(const varlist&) noexcept : varlist_core<T>() { this->link_after(head); }
  varlist& operator=(const varlist&) noexcept { return *this; }

  static T* member(varlist_core<T>* n) noexcept {
    return static_cast<T*>(static_cast<varlist*>(n));
  }
  static bool empty() noexcept { return !head.linked(); }

  template <class F>
  static void for_each_oldest_first(F&& f) {
    walk_oldest_first(head, &varlist::member, f);
  }
  template <class F>
  static void for_each_newest_first(F&& f) {
    walk_newest_first(head, &varlist::member, f);
  }
};

// Membership in a ring of peers without head; a new object is a ring of one. Join a peer's ring
// with link_after(peer).
template <class T>
class circular_varlist : public varlist_core<T> {
 public:
  circular_varlist() noexcept = default;
  circular_varlist(const circular_varlist&) noexcept : varlist_core<T>() {}
  circular_varlist& operator=(const circular_varlist&) noexcept { return *this; }

  static T* member(varlist_core<T>* n) noexcept {
    return static_cast<T*>(static_cast<circular_varlist*>(n));
  }

  // Calls f on every other member of this object's ring, starting with its prev neighbour.
  template <class F>
  void for_each_peer(F&& f) {
    walk_oldest_first(*static_cast<varlist_core<T>*>(this), &circular_varlist::member, f);
  }
};

// Membership, chosen at run time, in a list whose head (a varlist_core<T>) belongs to another
// object: a device's lists, the optimiser's lists.
template <class T>
class dynamic_varlist_core : public varlist_core<T> {
 public:
  dynamic_varlist_core() noexcept = default;
  dynamic_varlist_core(const dynamic_varlist_core&) noexcept : varlist_core<T>() {}
  // The target leaves its list; when the source is in a list, the target joins that list right
  // after the source.
  dynamic_varlist_core& operator=(const dynamic_varlist_core& src) noexcept {
    if (&src == this) return *this;
    this->unlink();
    if (src.linked()) this->link_after(const_cast<dynamic_varlist_core&>(src));
    return *this;
  }

  void link_into(varlist_core<T>& head) noexcept { this->link_after(head); }
};

template <class T>
class dynamic_varlist : public dynamic_varlist_core<T> {
 public:
  static T* member(varlist_core<T>* n) noexcept {
    return static_cast<T*>(static_cast<dynamic_varlist*>(n));
  }

  template <class F>
  static void for_each_oldest_first(varlist_core<T>& head, F&& f) {
    walk_oldest_first(head, &dynamic_varlist::member, f);
  }
  template <class F>
  static void for_each_newest_first(varlist_core<T>& head, F&& f) {
    walk_newest_first(head, &dynamic_varlist::member, f);
  }
};

// A counter that kernel generation sets to 0 before each write loop (every registered one).
struct sequence_counter : varlist<sequence_counter> {
  std::uint32_t counter = 0;
};
// The counter from which every operation node takes its sequence number.
extern sequence_counter op_sequence_counter;
// Sets every registered sequence counter to 0, oldest first.
void reset_sequence_counters() noexcept;

}  // namespace tamrix::impl
