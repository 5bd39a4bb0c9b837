#pragma once
// The frame every exported function runs in: error kinds and codes, the conversion of exceptions
// into codes and back, message streams, the fatal-error and assertion reporters, type names.

#include <exception>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>

namespace tamrix::impl {

// Result of every export with `E` in its name: 0 success, 1 general, 2 integrity, 3 syntax,
// 4 memory, 5 assertion, 6 backend, 7 user.
using errno_type = int;

// Process-wide levels read from TAMRIX_DEBUG and TAMRIX_VERB at load (defined in env.cpp).
extern int debug_level;
extern int verbosity_level;

namespace EX {
// The exceptions used inside the library. They carry no data: what() is the calling thread's
// last error text (tamrix_4_ex_what).
struct tamrix_exception : std::exception {};
struct general : tamrix_exception { const char* what() const noexcept override; };
struct integrity : tamrix_exception { const char* what() const noexcept override; };
struct syntax : tamrix_exception { const char* what() const noexcept override; };
struct memory : tamrix_exception { const char* what() const noexcept override; };
struct assertion : tamrix_exception { const char* what() const noexcept override; };
struct backend : tamrix_exception { const char* what() const noexcept override; };
struct user : tamrix_exception { const char* what() const noexcept override; };
}  // namespace EX

// Prints "TAMRIX: Internal error." and aborts: broken invariants, operations that do not apply.
[[noreturn]] void internal_error() noexcept;

// Returns when condition holds; otherwise prints the four-line report and ends in internal_error.
void check_assertion(bool condition, const char* file, int line, const char* expression,
                     const char* function, const char* base_file) noexcept;

// TAMRIX_CHECK(expr): check_assertion with the expression's own text and its location.
// Debug-only checks are written TAMRIX_CHECK(TAMRIX_DEBUG1 ? (bool)(cond) : true).
#define TAMRIX_CHECK(expr)                                                                     \
  ::tamrix::impl::check_assertion(static_cast<bool>(expr), __FILE__, __LINE__, #expr,          \
                                  __PRETTY_FUNCTION__, __BASE_FILE__)
#define TAMRIX_DEBUG1 (::tamrix::impl::debug_level >= 1)

// The calling thread's last error text (what tamrix_4_ex_what returns).
std::string& last_error_text() noexcept;
// The calling thread's slot for an exception thrown by the user's program function.
std::exception_ptr& stored_user_exception() noexcept;
// Set when the user's program function threw; tested and cleared by the kernel's program call.
extern bool user_exception_flag;

// To be called from inside a catch handler: turns the exception being handled into its code,
// keeping its text for the thread. An exception of unknown type is fatal.
errno_type exception_to_errno() noexcept;

// Header side: throws the exception class of a non-zero code; for code 7 rethrows the user's
// exception stored on this thread (EX::user when none is stored). Other codes are fatal.
[[noreturn]] void errno_to_exception(errno_type code);

// The frame of an `E` export: runs body, returns 0, or the code of the exception it threw.
template <class Fp>
errno_type export_frame(Fp&& body) noexcept {
  try {
    std::forward<Fp>(body)();
    return 0;
  } catch (...) {
    return exception_to_errno();
  }
}

// Header side: runs the user's program function; an exception it throws is stored for this
// thread and flagged, and the call returns normally.
void keep_user_exception(std::exception_ptr e) noexcept;
template <class Fp, class... Ap>
void program_trampoline(Fp&& program, Ap&&... args) noexcept {
  try {
    std::forward<Fp>(program)(std::forward<Ap>(args)...);
  } catch (...) {
    keep_user_exception(std::current_exception());
  }
}

// A message composed with <<, delivered through tamrix_4_io_warn when destroyed.
// kind 0: printed unchanged. kind 1: stored as the thread's last error text, which the exception
// thrown next carries as its what(); printed as "TAMRIX: Got exception: <text>" only at debug level
// 1 or above (TAMRIX_DEBUG). The error idiom: message_stream(1) << ...; then throw EX::<kind>().
class message_stream {
 public:
  explicit message_stream(int kind = 0);
  message_stream(message_stream&&) = default;
  message_stream& operator=(message_stream&&) = delete;
  ~message_stream();

  template <class Vp>
  message_stream& operator<<(const Vp& v) {
    if (stream) *stream << v;
    return *this;
  }
  message_stream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (stream) *stream << manip;
    return *this;
  }

  int kind;

 private:
  friend void message_stream_discard(message_stream& m) noexcept;
  std::unique_ptr<std::ostringstream> stream;
};

// Drops a message without delivering it.
void message_stream_discard(message_stream& m) noexcept;

// Appends the text about kernel assertions that differ between write loops.
void write_assertlib_missing(message_stream& m);

// Writes the demangled name of the type, or "[unknown]".
std::ostream& print_type_name(std::ostream& os, const std::type_info& type);

void type_demangle_free(void* p) noexcept;

namespace interface {
extern "C" {
// Delivers a message under the global mutex (see message_stream for the kinds).
void tamrix_4_io_warn(const char* text, int kind);
// The calling thread's last error text.
const char* tamrix_4_ex_what();
// The demangled form of a mangled name (to be freed through *release), or null.
char* tamrix_4_type_demangle_gnuc(const char* name, void (**release)(void*));
}
}  // namespace interface

}  // namespace tamrix::impl
