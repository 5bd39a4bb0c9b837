// error: a floating host number with an integer GPU value would lose its fraction; convert explicitly
#include "tamrix.hpp"

void f(tamrix::gpu<int>& x) { x = 2.0; }
