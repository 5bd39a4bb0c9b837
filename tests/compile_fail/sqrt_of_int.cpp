// error: math functions take floating values \(float, double, half\); convert integers first
#include "tamrix.hpp"

void f(const tamrix::gpu_type<int>& i) { (void)sqrt(i); }
