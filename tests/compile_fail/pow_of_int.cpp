// error: pow takes floating values \(float, double, half\); convert integers first
#include "tamrix.hpp"

void f(const tamrix::gpu_type<long long>& i) { (void)pow(i, 3, 2); }
