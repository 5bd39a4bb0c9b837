/*
 * Turns a refused export argument into an error message and a thrown EX::syntax, and value types
 * into their host-side names. Each check ends in refuse, which composes the message and throws, so
 * code after a check may rely on it. report_refusal prints the thread's last error text.
 */
#include "bits/arguments.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "bits/device.hpp"
#include "bits/gpu_types.hpp"

namespace tamrix::impl {

std::string host_type_name(const gpu_ti_base* type) {
  static const char* const names[12] = {"unsigned long long", "unsigned int", "unsigned short",
                                        "unsigned char",      "long long",    "int",
                                        "short",              "signed char",  "bool",
                                        "double",             "float",        "half"};
  if (!type) return "?";
  const int i = type_index_of(type);
  if (i < 0 || i >= type_index_count) return "?";
  // The index packs three facts: 24 and up is a pointer, odd is checknan, half the remainder picks
  // the name. 45 % 24 = 21 picks names[10], giving checknan<float>*.
  const int scalar = i % 24;
  std::string name = names[scalar / 2];
  if (scalar % 2 != 0) name = "checknan<" + name + ">";
  if (i >= 24) name += "*";
  return name;
}

void export_args::refuse(const std::string& text) const {
  message_stream(1) << "error: " << name << ": " << text;
  throw EX::syntax();
}

void export_args::nonnull(const void* p, const char* what) const {
  if (!p) refuse(std::string(what) + " is null.");
}

tamrix_device_impl& export_args::device(tamrix_device_impl* d) const {
  nonnull(d, "the device");
  if (!device_is_live(d))
    refuse("the device has been destroyed (its last reference was released).");
  return *d;
}

void export_args::bad_selector(const char* what, std::int64_t value) const {
  refuse(std::string(what) + " " + std::to_string(value) + " is not one this export answers.");
}

void export_args::type_index(std::int64_t index) const {
  if (index < 0 || index >= type_index_count)
    refuse("type index " + std::to_string(index) + " is outside 0 to " +
           std::to_string(type_index_count - 1) + ".");
}

void report_refusal() noexcept {
  // The function is noexcept, so a failure while printing is swallowed instead of ending the
  // process.
  try {
    message_stream(0) << "TAMRIX: " << last_error_text() << "\n";
  } catch (...) {
  }
}

}  // namespace tamrix::impl
