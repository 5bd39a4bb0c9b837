// What a death test expects to read when an exception leaves a noexcept export and ends the
// process.
#pragma once

#include <string>

namespace tamrix::test {

// The runtime's terminate handler prints the exception's text. Under ThreadSanitizer, GCC's
// instrumented cleanups unwind into the noexcept frame first and the handler no longer sees the
// exception: it prints only that there was none. The process ends either way.
inline std::string thrown_out_of_an_export(const std::string& text) {
#if defined(__SANITIZE_THREAD__)
  return "(" + text + "|terminate called without an active exception)";
#else
  return text;
#endif
}

}  // namespace tamrix::test
