#pragma once
// Kernel assertions and the kernel output stream.
//
//   tamrix_assert(i < n);      // a thread that fails it makes the call's wait throw EX::assertion
//   tamrix::gpu_cout << "thread " << tamrix::global_id() << ": " << x << tamrix::gpu_endl;
//
// Each statement on gpu_cout is one record of the thread; after the run the host prints the
// records on standard output: a thread's records up to its gpu_endl together, records without an
// end of line after all others, in thread order. Values are integers, bools and floating-point
// values (float, double, half).

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/interface.hpp"
#include "tamrix_bits/reinterpret.hpp"

namespace tamrix {

namespace impl {

inline void gpu_assert(const gpu_type<bool>& condition, const char* file, int line,
                       const char* expression) {
  require_recording("tamrix_assert()");
  check(interface::tamrix_4E_assert_impl(condition.handle(), file, line, expression));
}

}  // namespace impl

// Records an assertion of a kernel value (a gpu_type<bool>).
#define tamrix_assert(...) \
  ::tamrix::impl::gpu_assert((__VA_ARGS__), __FILE__, __LINE__, #__VA_ARGS__)

namespace impl {

// What the library keeps of one stream write and hands back with each record's values.
class dumpinfo_base {
 public:
  virtual ~dumpinfo_base();
  virtual void print(const std::uint32_t* values) const = 0;
};

// The texts and values of a stream record, in order; prints them on standard output.
class stream_format final : public dumpinfo_base {
 public:
  // A value kind takes one record word, but the 64-bit kinds two (low word first) and a half the
  // low 16 bits of one.
  enum kind : char {
    text,
    unsigned_value,
    signed_value,
    float_value,
    half_value,
    double_value,
    unsigned_long_value,
    signed_long_value
  };
  void print(const std::uint32_t* values) const override;

  std::vector<std::pair<kind, std::string>> pieces;
  bool end_of_line = false;
};

}  // namespace impl

struct gpu_endl_t {};
// Ends the thread's line.
inline constexpr gpu_endl_t gpu_endl{};

// One statement on the kernel output stream; written when the statement ends.
class gpu_ostream_line {
 public:
  gpu_ostream_line() : format(new impl::stream_format), exceptions(std::uncaught_exceptions()) {}
  gpu_ostream_line(gpu_ostream_line&& o) noexcept
      : format(std::exchange(o.format, nullptr)),
        values(std::move(o.values)),
        exceptions(o.exceptions) {}
  gpu_ostream_line& operator=(gpu_ostream_line&&) = delete;
  ~gpu_ostream_line() noexcept(false);

  gpu_ostream_line& operator<<(const char* s) { return add_text(s); }
  gpu_ostream_line& operator<<(const std::string& s) { return add_text(s); }
  gpu_ostream_line& operator<<(gpu_endl_t) {
    format->end_of_line = true;
    return *this;
  }
  // A host number, as text.
  template <class Up, impl::if_host_number<Up> = 0>
  gpu_ostream_line& operator<<(Up u) {
    std::ostringstream s;
    s << +u;
    return add_text(s.str());
  }
  // A kernel value.
  template <class Tp>
  gpu_ostream_line& operator<<(const gpu_type<Tp>& v) {
    using kind = impl::stream_format::kind;
    if constexpr (std::is_same_v<Tp, half_float::half>) {
      gpu_type<unsigned short> bits;
      impl::reinterpret_vec1(bits.handle(), v.handle());
      values.push_back(convert<unsigned int>(bits));
      return add_value(kind::half_value);
    } else if constexpr (std::is_same_v<Tp, float>) {
      gpu_type<unsigned int> bits;
      impl::reinterpret_vec1(bits.handle(), v.handle());
      values.push_back(bits);
      return add_value(kind::float_value);
    } else if constexpr (sizeof(Tp) == 8) {
      static_assert(std::is_arithmetic_v<Tp>, "the output stream prints numbers and bools");
      add_words(v.handle());
      return add_value(std::is_floating_point_v<Tp> ? kind::double_value
                       : std::is_signed_v<Tp>       ? kind::signed_long_value
                                                   : kind::unsigned_long_value);
    } else {
      static_assert(std::is_integral_v<Tp>, "the output stream prints numbers and bools");
      values.push_back(convert<unsigned int>(v));
      return add_value(std::is_signed_v<Tp> ? kind::signed_value : kind::unsigned_value);
    }
  }

 private:
  gpu_ostream_line& add_text(std::string s) {
    format->pieces.emplace_back(impl::stream_format::text, std::move(s));
    return *this;
  }
  gpu_ostream_line& add_value(impl::stream_format::kind k) {
    format->pieces.emplace_back(k, std::string());
    return *this;
  }
  // The two words of a 64-bit value, low word first.
  void add_words(impl::gpu_writer_base_impl* v);

  impl::stream_format* format;
  std::vector<gpu_type<unsigned int>> values;
  int exceptions;
};

// The kernel output stream.
struct gpu_ostream {
  template <class Xp>
  gpu_ostream_line operator<<(const Xp& x) const {
    impl::require_recording("gpu_cout");
    gpu_ostream_line line;
    line << x;
    return line;
  }
};
inline constexpr gpu_ostream gpu_cout{};

}  // namespace tamrix
