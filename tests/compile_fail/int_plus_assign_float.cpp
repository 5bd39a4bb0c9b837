// error: a floating host number with an integer GPU value would lose its fraction; convert explicitly
#include "tamrix.hpp"

void f(tamrix::gpu<long long>& x) { x += 0.25; }
