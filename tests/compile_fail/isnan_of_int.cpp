// error: isnan takes floating values \(float, double, half\); convert integers first
#include "tamrix.hpp"

void f(const tamrix::gpu_type<int>& i) { (void)isnan(i); }
