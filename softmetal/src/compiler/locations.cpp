#include "compiler/locations.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace softmetal::compiler {
namespace {

// The path with symbolic links and dot segments resolved; the path itself when it does not exist.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string r(real);
  std::free(real);
  return r;
}

// The directory of the shared object this code is part of; empty when it cannot be told.
std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&kernel_include_dir), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  const std::string path = resolved(info.dli_fname);
  return path.substr(0, path.rfind('/'));
}

bool absolute_executable(const char* path) {
  struct stat st {};
  return path[0] == '/' && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

}  // namespace

const std::string& kernel_include_dir() {
  static const std::string dir = resolved(own_directory() + "/" SOFTMETAL_KERNEL_INCLUDE_RELATIVE);
  return dir;
}

const std::string& clangxx_path() {
  static const std::string path = [] {
    const char* chosen = std::getenv("SOFTMETAL_CLANGXX");
    if (chosen == nullptr || chosen[0] == '\0') return std::string(SOFTMETAL_CLANGXX);
    if (absolute_executable(chosen)) return std::string(chosen);
    std::fprintf(stderr,
                 "softmetal: warning: SOFTMETAL_CLANGXX=%s is not the absolute path of an "
                 "executable file; using %s\n",
                 chosen, SOFTMETAL_CLANGXX);
    return std::string(SOFTMETAL_CLANGXX);
  }();
  return path;
}

}  // namespace softmetal::compiler
