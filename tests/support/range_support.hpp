#pragma once
// Helpers for the tests of tracked memory: setting and reading initialisation states, and
// matching the violation reports on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "tamrix_bits/lib/range.hpp"

namespace tamrix::test {

// An address for checks that never touch the memory behind it: only its shadow word is used.
inline const void* shadow_only(std::uint64_t a) { return reinterpret_cast<const void*>(a); }

// Puts the tracked address into a state by the checks themselves. State 0 requires that the
// address was never constructed (its word is 0 while other words of its path may exist).
inline void set_state(const void* a, int state) {
  if (state == impl::init_unconstructed) {
    ASSERT_EQ(impl::range_peek_state(a), impl::init_unconstructed);
    return;
  }
  impl::interface::tamrix_4_check_construct(a);
  if (state == impl::init_initialized) impl::interface::tamrix_4_check_write(a, 1);
  if (state == impl::init_destructed) impl::interface::tamrix_4_check_destruct(a);
}

// How a pointer is written in a report.
inline std::string address_text(const void* a) {
  std::ostringstream out;
  out << a;
  return out.str();
}

inline std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The frames of a stack trace as the reports write them: one "<n># <frame>" line each.
inline const char* trace_lines = R"(( ?[0-9]+# [^\n]*\n)+)";

// Standard error of a report (prefix first, when given): a line end, the stack trace, a blank
// line and the closing line.
inline testing::Matcher<const std::string&> report_text(const std::string& closing_line,
                                                        const std::string& prefix = "") {
  const std::regex pattern(prefix + "\n" + trace_lines + "\n" + closing_line + "\n");
  return testing::Truly([pattern](const std::string& err) {
    return std::regex_match(err, pattern);
  });
}

// The report of a refused state of a known address.
inline testing::Matcher<const std::string&> abort_report(const void* a, const char* word) {
  return report_text(regex_escape("TAMRIX: checknan at address " + address_text(a) + " " + word));
}

// For memory whose address is only known in the death test's own process: the statement first
// writes "at <address>" (echo_address), and the report must name that address.
inline void echo_address(const void* a) { std::cerr << "at " << a << std::endl; }
inline testing::Matcher<const std::string&> echoed_abort_report(const char* word) {
  return report_text("TAMRIX: checknan at address \\1 " + regex_escape(word),
                     "at (0x[0-9a-f]+)\n");
}

}  // namespace tamrix::test
