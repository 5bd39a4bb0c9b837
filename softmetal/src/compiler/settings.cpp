/*
 * Turns two environment variables into limits, reading them anew on each call, so a change takes
 * effect at the next call. Text that is unset or refused gives the default constant. Both
 * functions share one record of complaints already made, kept under a mutex so that threads may
 * call them together.
 */
#include "compiler/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace softmetal::compiler {

namespace {

// True the first time this value of the variable is reported.
bool first_report(const char* name, const char* value) {
  // Never deleted, so no destructor runs at exit and a thread still reporting then finds both
  // objects intact.
  static std::mutex* const mutex = new std::mutex;
  static std::set<std::string>* const reported = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  return reported->insert(std::string(name) + "=" + value).second;
}

bool parse_limit(const char* text, uint64_t& out) {
  // strtoull would skip spaces and accept a sign, turning "-1" into a huge number, so the first
  // character must be a digit.
  if (!text || !(*text >= '0' && *text <= '9')) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || n == 0) return false;
  unsigned shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10, ++end;
  else if (*end == 'M' || *end == 'm') shift = 20, ++end;
  else if (*end == 'G' || *end == 'g') shift = 30, ++end;
  // Refuses trailing text such as "1KB" and any n whose shift would lose high bits. "2K" gives 2
  // << 10 = 2048.
  if (*end != '\0' || (shift && n > (~uint64_t(0) >> shift))) return false;
  out = uint64_t(n) << shift;
  return true;
}

}  // namespace

uint64_t cache_limit() {
  const char* text = std::getenv("SOFTMETAL_CACHE_BYTES");
  if (!text) return default_cache_limit;
  uint64_t limit = 0;
  if (parse_limit(text, limit)) return limit;
  if (first_report("SOFTMETAL_CACHE_BYTES", text))
    std::fprintf(stderr,
                 "softmetal: SOFTMETAL_CACHE_BYTES=\"%s\" is not a positive number of bytes (K, M or G "
                 "may follow); the shader cache limit stays at 1G\n",
                 text);
  return default_cache_limit;
}

std::chrono::milliseconds compile_limit() {
  const char* text = std::getenv("SOFTMETAL_COMPILE_SECONDS");
  if (!text) return default_compile_limit;
  char* end = nullptr;
  errno = 0;
  // NaN and infinity fail the range test below. 0.0001 s rounds to 0 ms and is raised to 1.
  const double seconds = std::strtod(text, &end);
  // Up to 10^9 s (about 32 years): a longer limit is none anybody waits for.
  if (end != text && *end == '\0' && errno == 0 && seconds > 0 && seconds <= 1e9)
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  if (first_report("SOFTMETAL_COMPILE_SECONDS", text))
    std::fprintf(stderr,
                 "softmetal: SOFTMETAL_COMPILE_SECONDS=\"%s\" is not a positive number of seconds; the "
                 "compile limit stays at %lld s\n",
                 text, static_cast<long long>(default_compile_limit.count()));
  return default_compile_limit;
}

}  // namespace softmetal::compiler
