#pragma once
// Checks of the arguments the exports receive from the host program. Each refusal composes an
// error message naming the export and the argument and throws EX::syntax (code 3), so that a bad
// handle, a null pointer or a value outside its range never reaches the code behind the export.

#include <cstdint>
#include <exception>
#include <string>

#include "bits/debug.hpp"

namespace tamrix::impl {

class gpu_ti_base;
class tamrix_device_impl;

// The C++ name of a value type as the host program writes it ("unsigned int", "checknan<float>",
// "half*"); "?" for a type without index.
std::string host_type_name(const gpu_ti_base* type);

// Whether device is a device that exists now (not null, not yet destroyed).
bool device_is_live(const tamrix_device_impl* device) noexcept;

// The argument checks of one export; `name` is the export's name, used in every message.
struct export_args {
  const char* name;

  // Refuses a null pointer: "error: NAME: WHAT is null."
  void nonnull(const void* p, const char* what) const;
  template <class T>
  T& ref(T* p, const char* what) const {
    nonnull(p, what);
    return *p;
  }
  // Refuses a null handle and one of a device that has been destroyed (its last reference was
  // released).
  tamrix_device_impl& device(tamrix_device_impl* d) const;
  // Refuses a selector that is not one of those the export answers.
  [[noreturn]] void bad_selector(const char* what, std::int64_t value) const;
  // Refuses a type index outside 0 to 47.
  void type_index(std::int64_t index) const;
  // Composes a refusal: the export's name, then the caller's text; throws EX::syntax.
  [[noreturn]] void refuse(const std::string& text) const;
};

// The answer of an export without an error code to a refusal raised inside it: the thread's error
// text is printed (the caller has no other way to learn of it); the export then returns its neutral
// value (0, an empty text, null).
void report_refusal() noexcept;

// The frame of an export without an error code: a library exception is reported (report_refusal)
// and gives neutral; anything else ends the process, as before.
template <class R, class F>
R plain_export(R neutral, F&& body) noexcept {
  try {
    return body();
  } catch (const EX::tamrix_exception&) {
    report_refusal();
    return neutral;
  } catch (...) {
    std::terminate();
  }
}

}  // namespace tamrix::impl
