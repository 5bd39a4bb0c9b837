// Where the kernel compiler finds its kernel headers (beside its own shared object, in the build
// tree as in an installed one) and clang++ (configured, or SOFTMETAL_CLANGXX when that names an
// executable by absolute path). Both are found once per process, so every case runs in a forked
// child (which shares the parent's files; the parent never looks the compiler up itself).
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "compiler/locations.hpp"
#include "compiler_support.hpp"

using namespace softmetal_test;
using softmetal::compiler::clangxx_path;
using softmetal::compiler::kernel_include_dir;
using testing::ExitedWithCode;

namespace {

std::string real(const std::string& path) {
  std::error_code error;
  return std::filesystem::canonical(path, error).string();
}

TEST(compiler_locations, kernel_headers_are_found_beside_the_shared_object) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&kernel_include_dir), &info), 0);
  const std::filesystem::path library_dir = std::filesystem::path(real(info.dli_fname)).parent_path();
  // In the build tree that place is a link to the source directory's headers.
  const std::filesystem::path beside = library_dir / SOFTMETAL_KERNEL_INCLUDE_RELATIVE;
  EXPECT_TRUE(std::filesystem::is_symlink(beside));
  EXPECT_EQ(real(beside), real(SOFTMETAL_SOURCE_KERNEL_INCLUDE));
  EXPECT_EQ(kernel_include_dir(), real(SOFTMETAL_SOURCE_KERNEL_INCLUDE));
  EXPECT_TRUE(std::filesystem::is_regular_file(kernel_include_dir() + "/metal_stdlib"));
}

// Runs body in a child process with SOFTMETAL_CLANGXX set to value (unset when null); the child
// ends with code 0 when body returns true.
void in_child_with(const char* value, const std::function<bool()>& body,
                   const std::string& expected_stderr) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (value)
          setenv("SOFTMETAL_CLANGXX", value, 1);
        else
          unsetenv("SOFTMETAL_CLANGXX");
        std::fflush(stderr);
        _exit(body() ? 0 : 1);
      },
      ExitedWithCode(0), testing::Eq(expected_stderr));
}

class compiler_override : public compiler_test {};

TEST_F(compiler_override, anything_but_an_absolute_executable_is_refused_with_a_warning) {
  const std::string configured = SOFTMETAL_CLANGXX;
  const std::string not_executable = cache_home_ + "/plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const auto refused = [&](const std::string& v) {
    return "softmetal: warning: SOFTMETAL_CLANGXX=" + v +
           " is not the absolute path of an executable file; using " + configured + "\n";
  };
  const auto is_configured = [&] { return clangxx_path() == configured; };
  in_child_with(nullptr, is_configured, "");
  in_child_with("", is_configured, "");
  for (const std::string& v : {std::string("clang++"), std::string("bin/clang++"), not_executable,
                               std::string("/usr/bin"), cache_home_ + "/missing"}) {
    SCOPED_TRACE(v);
    in_child_with(v.c_str(), is_configured, refused(v));
  }
}

TEST_F(compiler_override, an_absolute_executable_compiles_the_kernels) {
  // A compiler that notes each start and then runs the configured one.
  const std::string wrapper = cache_home_ + "/clang-wrapper";
  const std::string starts = cache_home_ + "/starts";
  std::ofstream(wrapper) << "#!/bin/sh\necho started >> '" << starts << "'\nexec '"
                         << SOFTMETAL_CLANGXX << "' \"$@\"\n";
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  in_child_with(
      wrapper.c_str(),
      [&] {
        if (clangxx_path() != wrapper) return false;
        const std::string text =
            kernel_head("w1", "device float* gb1") + "gb1[local_id]=((float)(5.0f));\n}\n";
        auto out = softmetal::compiler::compile(text, standalone::services());
        float x = 0;
        return out.object && standalone::run(*out.object->find("w1"), {&x}, 1, 1).empty() &&
               x == 5.0f;
      },
      "");
  // Its version was asked for the cache key, its linker command (a second time where it has no
  // gold linker), the precompiled prelude and the kernel runtime once for the cache directory, then
  // it compiled the kernel.
  std::ifstream in(starts);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  EXPECT_GE(n, 5);
  EXPECT_LE(n, 6);
}

}  // namespace
