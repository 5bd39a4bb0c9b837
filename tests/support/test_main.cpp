#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Every test process gets a fresh TMPDIR of its own, so that files the library keeps across
// processes (device properties among them) never leak from one test process into another.
// Returns the directory, or an empty string when none could be made (TMPDIR is left alone).
std::string private_tmpdir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/tamrix-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  // Open to all with the sticky bit, as the system's own: some tests run parts as another user.
  chmod(buf.data(), 01777);
  setenv("TMPDIR", buf.data(), 1);
  return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
  // The library and its platform layer run threads of their own: fork-based death tests
  // must re-execute the test binary instead of forking a multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  const std::string tmpdir = private_tmpdir();
  const int result = RUN_ALL_TESTS();
  if (!tmpdir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpdir, ec);
  }
  return result;
}
