/*
 * Carries errors across a boundary that passes only integer codes. A kind 1 message leaves its
 * text in a per-thread string, and the exception thrown after it holds no data, because its what()
 * reads that string. exception_to_errno turns the caught exception into a code, and
 * errno_to_exception throws the matching class again from the code. Both ends must run on the same
 * thread, or the text and the stored user exception are not found.
 */
#include "bits/debug.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <new>

#include "bits/env.hpp"

namespace tamrix::impl {

bool user_exception_flag = false;

std::string& last_error_text() noexcept {
  thread_local std::string text;
  return text;
}

std::exception_ptr& stored_user_exception() noexcept {
  thread_local std::exception_ptr slot;
  return slot;
}

namespace EX {
// The pointer leads into the thread's current text, so a later kind 1 message on this thread also
// changes what an exception caught earlier reports.
const char* general::what() const noexcept { return interface::tamrix_4_ex_what(); }
const char* integrity::what() const noexcept { return interface::tamrix_4_ex_what(); }
const char* syntax::what() const noexcept { return interface::tamrix_4_ex_what(); }
const char* memory::what() const noexcept { return interface::tamrix_4_ex_what(); }
const char* assertion::what() const noexcept { return interface::tamrix_4_ex_what(); }
const char* backend::what() const noexcept { return interface::tamrix_4_ex_what(); }
const char* user::what() const noexcept { return interface::tamrix_4_ex_what(); }
}  // namespace EX

void internal_error() noexcept {
  std::cerr << "TAMRIX: Internal error." << std::endl;
  std::abort();
}

void check_assertion(bool condition, const char* file, int line, const char* expression,
                     const char* function, const char* base_file) noexcept {
  if (condition) return;
  std::cerr << "Assertion failed: " << expression << std::endl;
  std::cerr << "In file " << file << " : " << line << std::endl;
  std::cerr << "function: " << function << std::endl;
  std::cerr << "base_file=" << base_file << std::endl;
  internal_error();
}

// Rethrows the current exception to sort it by type. The EX kinds also derive from std::exception,
// so that handler must stay behind them, or each of them would become code 1.
errno_type exception_to_errno() noexcept {
  if (!std::current_exception()) internal_error();  // only valid inside a handler
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const EX::general& e) {
    last_error_text() = e.what();
    return 1;
  } catch (const EX::integrity& e) {
    last_error_text() = e.what();
    return 2;
  } catch (const EX::syntax& e) {
    last_error_text() = e.what();
    return 3;
  } catch (const EX::memory& e) {
    last_error_text() = e.what();
    return 4;
  } catch (const EX::assertion& e) {
    last_error_text() = e.what();
    return 5;
  } catch (const EX::backend& e) {
    last_error_text() = e.what();
    return 6;
  } catch (const EX::user& e) {
    last_error_text() = e.what();
    return 7;
  } catch (const std::bad_alloc& e) {
    // Shares code 4 with EX::memory, so a std::bad_alloc comes back from errno_to_exception as
    // EX::memory with its text kept.
    last_error_text() = e.what();
    return 4;
  } catch (const std::exception& e) {
    last_error_text() = e.what();
    return 1;
  } catch (...) {
    std::cerr << "Got unknown exception!" << std::endl;
    internal_error();
  }
  return 0;
}

void errno_to_exception(errno_type code) {
  switch (code) {
    case 1: throw EX::general();
    case 2: throw EX::integrity();
    case 3: throw EX::syntax();
    case 4: throw EX::memory();
    case 5: throw EX::assertion();
    case 6: throw EX::backend();
    case 7: {
      std::exception_ptr e;
      // The swap empties the slot before the rethrow, so a later code 7 on this thread cannot
      // throw the same exception again.
      std::swap(e, stored_user_exception());
      if (!e) throw EX::user();
      std::rethrow_exception(e);
    }
    // Code 0 lands here too: callers must test for success first.
    default:
      std::cerr << "Unknown errno=" << code << "!" << std::endl;
      std::abort();
  }
}

void keep_user_exception(std::exception_ptr e) noexcept {
  stored_user_exception() = std::move(e);
  user_exception_flag = true;
}

message_stream::message_stream(int kind) : kind(kind), stream(new std::ostringstream) {}

// A stream that was moved from or discarded holds null and delivers nothing. An exception must not
// leave a destructor, so a failed delivery ends the process.
message_stream::~message_stream() {
  if (!stream) return;
  try {
    std::string text = stream->str();
    interface::tamrix_4_io_warn(text.c_str(), kind);
  } catch (...) {
    stream.reset();
    std::terminate();
  }
  stream.reset();
}

void message_stream_discard(message_stream& m) noexcept { m.stream.reset(); }

void write_assertlib_missing(message_stream& m) {
  m << "BAD: assertlib==nullptr! This can happen if gpu_assert calls are not consistent between "
       "writeloops. Make sure that your kernels behave exactly the same in every writeloop.";
}

std::ostream& print_type_name(std::ostream& os, const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = name ? std::string(name) : std::string("[unknown]");
  // __cxa_demangle allocates its result with malloc, hence free, which also accepts the null of a
  // failed call.
  std::free(name);
  return os << text;
}

void type_demangle_free(void* p) noexcept { std::free(p); }

namespace interface {

void tamrix_4_io_warn(const char* text, int kind) {
  global_lock lock;
  if (kind == 1) {
    // The text travels with the exception that follows (what()); a program that catches it
    // decides whether to show it. TAMRIX_DEBUG >= 1 prints every one as it is raised.
    if (debug_level >= 1) std::cerr << "TAMRIX: Got exception: " << text << std::endl;
    // Copied at every debug level, since the caller's buffer may die right after the call, as the
    // local string in ~message_stream does.
    last_error_text() = text;
  } else {
    // No newline is added; the message must bring its own.
    std::cerr << text << std::flush;
  }
}

const char* tamrix_4_ex_what() { return last_error_text().c_str(); }

char* tamrix_4_type_demangle_gnuc(const char* name, void (**release)(void*)) {
  *release = type_demangle_free;
  size_t length = 0;
  int status = 0;
  return abi::__cxa_demangle(name, nullptr, &length, &status);
}

}  // namespace interface
}  // namespace tamrix::impl
