#pragma once
// Debug value types on the host: a checknan<Tp> holds the bits of a Tp, and its initialisation
// state lives in the process-wide shadow table under the object's address. Construction,
// destruction, reads and writes go through the exported checks, which end the process with a
// report when the state forbids the access.

#include "tamrix_bits/lib/range.hpp"

namespace tamrix::impl {

template <class Tp>
class checknan {
 public:
  // Constructed without a value.
  checknan() noexcept { interface::tamrix_4_check_construct(this); }
  // Constructed holding v.
  checknan(Tp v) noexcept : checknan() { *this = v; }
  // Constructed, then a tracked copy of o: the state travels with the bits, and an
  // uninitialised source gives an uninitialised copy without a report.
  checknan(const checknan& o) noexcept : checknan() { *this = o; }
  ~checknan() { interface::tamrix_4_check_destruct(this); }

  checknan& operator=(const checknan& o) noexcept {
    const int s = interface::tamrix_4_check_read_pair(&o);
    const Tp v = o.bits;
    interface::tamrix_4_check_write(this, s);
    bits = v;
    return *this;
  }
  checknan& operator=(Tp v) noexcept {
    interface::tamrix_4_check_write(this, init_initialized);
    bits = v;
    return *this;
  }

  // The value; it must have been initialised.
  operator Tp() const noexcept {
    interface::tamrix_4_check_read(this);
    return bits;
  }

  // The state (init_initialized or init_uninitialized) and, through v, the bits, whatever the
  // state.
  int read_pair(Tp& v) const noexcept {
    const int s = interface::tamrix_4_check_read_pair(this);
    v = bits;
    return s;
  }

 private:
  Tp bits{};
};

}  // namespace tamrix::impl
