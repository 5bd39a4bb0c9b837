// error: a floating host number with an integer GPU value would lose its fraction; convert explicitly
#include "tamrix.hpp"

void f(const tamrix::gpu<unsigned int>& x) { (void)(2.5f > x); }
