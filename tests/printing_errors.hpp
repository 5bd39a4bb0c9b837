// Tests of what error messages print: every kind-1 message is printed as "TAMRIX: Got exception:
// ..." from debug level 1 on; the guard raises the level for its scope.
#pragma once

#include "bits/debug.hpp"

struct printing_errors {
  int saved = tamrix::impl::debug_level;
  printing_errors() { tamrix::impl::debug_level = 1; }
  ~printing_errors() { tamrix::impl::debug_level = saved; }
  printing_errors(const printing_errors&) = delete;
  printing_errors& operator=(const printing_errors&) = delete;
};
