// error: gpu_type<T> exists for bool, signed char, short, int, long long, unsigned char, unsigned short, unsigned int, unsigned long long, float, double and half_float::half, and pointers to them; for size_t or uint64_t write unsigned long long
#include <cstddef>

#include "tamrix.hpp"

void f() { tamrix::gpu_type<std::size_t> n; (void)n; }
