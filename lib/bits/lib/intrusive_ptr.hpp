#pragma once
// Intrusive reference counts and weak references. Counts are plain (not atomic): they change
// under global_mutex or inside kernel generation.

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "bits/debug.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

// Prints "Calling get() on invalid weak_intrusive_ptr!" and aborts.
[[noreturn]] void weak_intrusive_ptr_invalid_get() noexcept;

// The node of a weak reference.
struct weak_intrusive_ptr_base : varlist_core<weak_intrusive_ptr_base> {};

// Head of the list of weak references to an object. Its destruction detaches (invalidates) every
// weak reference still pointing at the object.
class dynamic_varlist_root : public varlist_core<weak_intrusive_ptr_base> {
 public:
  dynamic_varlist_root() noexcept = default;
  dynamic_varlist_root(const dynamic_varlist_root&) noexcept
      : varlist_core<weak_intrusive_ptr_base>() {}
  dynamic_varlist_root& operator=(const dynamic_varlist_root&) noexcept { return *this; }
  virtual ~dynamic_varlist_root() {
    while (prev != this) prev->unlink();
    unlink();
  }
};

// The reference count held in the object; 0 on construction. The release that brings it to 0
// deletes the object through its virtual destructor.
template <class T>
class intrusive_ptr_base : public dynamic_varlist_root {
 public:
  intrusive_ptr_base() noexcept = default;
  intrusive_ptr_base(const intrusive_ptr_base&) noexcept : dynamic_varlist_root() {}
  intrusive_ptr_base& operator=(const intrusive_ptr_base&) noexcept { return *this; }

  std::int64_t use_count() const noexcept { return refcount; }

  // Debug-mode check that the object is already owned by an intrusive_ptr.
  void check_owned() const noexcept {
    TAMRIX_CHECK(TAMRIX_DEBUG1 ? (bool)(this->use_count() > 0) : true);
  }

 private:
  template <class U>
  friend void intrusive_ptr_add_ref(const intrusive_ptr_base<U>* p) noexcept;
  template <class U>
  friend void intrusive_ptr_release(const intrusive_ptr_base<U>* p) noexcept;

  mutable std::int64_t refcount = 0;
};

template <class T>
void intrusive_ptr_add_ref(const intrusive_ptr_base<T>* p) noexcept {
  ++p->refcount;
}

// Drops one reference; the last one deletes the object.
template <class T>
void intrusive_ptr_release(const intrusive_ptr_base<T>* p) noexcept {
  if (--p->refcount == 0) delete p;
}

// Debug-mode check that p is already owned by an intrusive_ptr.
template <class T>
void check_owned(const T* p) noexcept {
  TAMRIX_CHECK(TAMRIX_DEBUG1 ? (bool)(p->use_count() > 0) : true);
}

// Owning pointer to an intrusively counted object (T derives from intrusive_ptr_base<...>).
template <class T>
class intrusive_ptr {
 public:
  constexpr intrusive_ptr() noexcept = default;
  constexpr intrusive_ptr(std::nullptr_t) noexcept {}
  intrusive_ptr(T* p) noexcept : px(p) {
    if (px) intrusive_ptr_add_ref(px);
  }
  intrusive_ptr(const intrusive_ptr& o) noexcept : intrusive_ptr(o.px) {}
  intrusive_ptr(intrusive_ptr&& o) noexcept : px(o.px) { o.px = nullptr; }
  template <class U>
  intrusive_ptr(const intrusive_ptr<U>& o) noexcept : intrusive_ptr(o.get()) {}
  ~intrusive_ptr() {
    if (px) intrusive_ptr_release(px);
  }

  intrusive_ptr& operator=(const intrusive_ptr& o) noexcept {
    intrusive_ptr(o).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(intrusive_ptr&& o) noexcept {
    intrusive_ptr(std::move(o)).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(T* p) noexcept {
    intrusive_ptr(p).swap(*this);
    return *this;
  }

  void reset() noexcept { intrusive_ptr().swap(*this); }
  void reset(T* p) noexcept { intrusive_ptr(p).swap(*this); }
  void swap(intrusive_ptr& o) noexcept { std::swap(px, o.px); }

  T* get() const noexcept { return px; }
  T& operator*() const noexcept { return *px; }
  T* operator->() const noexcept { return px; }
  explicit operator bool() const noexcept { return px != nullptr; }

 private:
  T* px = nullptr;
};

template <class T, class U>
bool operator==(const intrusive_ptr<T>& a, const intrusive_ptr<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const intrusive_ptr<T>& a, const intrusive_ptr<U>& b) noexcept {
  return a.get() != b.get();
}

// A weak reference: valid while its node is linked into the target's dynamic_varlist_root list,
// that is, until the target or the reference itself is destroyed.
template <class T>
class weak_intrusive_ptr : public weak_intrusive_ptr_base {
 public:
  weak_intrusive_ptr() noexcept = default;
  weak_intrusive_ptr(T* p) noexcept : target(p) {
    if (p) link_after(root(p));
  }
  weak_intrusive_ptr(const intrusive_ptr<T>& p) noexcept : weak_intrusive_ptr(p.get()) {}
  weak_intrusive_ptr(const weak_intrusive_ptr& o) noexcept
      : weak_intrusive_ptr_base(), target(o.target) {
    if (o.linked()) link_after(const_cast<weak_intrusive_ptr&>(o));
  }
  // Leaves its list; when o is valid, joins o's target's list right after o.
  weak_intrusive_ptr& operator=(const weak_intrusive_ptr& o) noexcept {
    if (&o == this) return *this;
    unlink();
    if (o.linked()) link_after(const_cast<weak_intrusive_ptr&>(o));
    target = o.target;
    return *this;
  }
  weak_intrusive_ptr& operator=(T* p) noexcept {
    unlink();
    target = p;
    if (p) link_after(root(p));
    return *this;
  }

  bool valid() const noexcept { return linked(); }
  void reset() noexcept {
    unlink();
    target = nullptr;
  }

  // The target; an invalid reference is fatal.
  T* get() const noexcept {
    if (!linked()) weak_intrusive_ptr_invalid_get();
    return target;
  }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }

 private:
  static varlist_core<weak_intrusive_ptr_base>& root(T* p) noexcept {
    return static_cast<dynamic_varlist_root&>(*p);
  }
  T* target = nullptr;
};

}  // namespace tamrix::impl
