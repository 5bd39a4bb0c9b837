// error: floor takes floating values \(float, double, half\); convert integers first
#include "tamrix.hpp"

void f(const tamrix::gpu_type<unsigned int>& i) { (void)floor(i); }
