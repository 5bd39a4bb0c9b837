// error: a floating host number with an integer GPU value would lose its fraction; convert explicitly
#include "tamrix.hpp"

void f(const tamrix::gpu<int>& x) { (void)tamrix::min(x, 0.5); }
