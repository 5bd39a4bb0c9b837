#pragma once
// A value that most objects of a class never have, kept apart behind a pointer: it costs such an
// object one word instead of the value's own size, and an object without one reads a shared
// empty value. For the nodes of the operation graph, whose walks over long kernels wait on
// memory more than they compute, so that every word of a node counts.

#include <memory>

namespace tamrix::impl {

template <class T>
class boxed {
 public:
  boxed() = default;
  boxed(const boxed&) = delete;
  boxed& operator=(const boxed&) = delete;

  bool has_value() const noexcept { return box != nullptr; }
  // The value; an empty one when there is none.
  const T& get() const noexcept {
    static const T none{};
    return box ? *box : none;
  }
  // The value to change, made empty first when there is none.
  T& make() {
    if (!box) box = std::make_unique<T>();
    return *box;
  }
  void reset() noexcept { box.reset(); }

 private:
  std::unique_ptr<T> box;
};

}  // namespace tamrix::impl
