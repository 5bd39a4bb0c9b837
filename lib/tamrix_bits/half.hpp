#pragma once
// The host-side IEEE 754 binary16 type.
#include <Imath/half.h>
namespace half_float { using half = Imath::half; }
