// Math of floating kernel values through the header layer, run on the Soft Metal default device
// and compared with the host's functions: one thread per input value, one output per function,
// and the same functions of constants, which are folded on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using gf = gpu_type<float>;

// One function written twice: gpu records the expression while a kernel is being built, host
// computes the expected number. Both are plain function pointers, so the lambdas in the table
// cannot capture anything.
struct math_case {
  const char* name;
  gf (*gpu)(const gf& x);
  float (*host)(float x);
};

// Inputs in (0, 1), so that every function is defined; some cases move them elsewhere.
const float inputs[] = {0.25f, 0.5f, 0.75f, 0.9f};

// The position in this table is the k of the output layout, and it also picks the constant
// inputs[k % n_inputs]. Inserting a case therefore shifts the constants that later cases are tried
// with, and a host function must stay defined for whichever of the four inputs it gets.
const math_case cases[] = {
    {"sqrt", [](const gf& x) { return sqrt(x); }, [](float x) { return std::sqrt(x); }},
    {"rsqrt", [](const gf& x) { return rsqrt(x); }, [](float x) { return 1.0f / std::sqrt(x); }},
    {"exp", [](const gf& x) { return exp(x); }, [](float x) { return std::exp(x); }},
    {"exp2", [](const gf& x) { return exp2(x); }, [](float x) { return std::exp2(x); }},
    {"log", [](const gf& x) { return log(x); }, [](float x) { return std::log(x); }},
    {"log2", [](const gf& x) { return log2(x); }, [](float x) { return std::log2(x); }},
    {"log10", [](const gf& x) { return log10(x * 1000.0f); },
     [](float x) { return std::log10(x * 1000.0f); }},
    {"sin", [](const gf& x) { return sin(x); }, [](float x) { return std::sin(x); }},
    {"cos", [](const gf& x) { return cos(x); }, [](float x) { return std::cos(x); }},
    {"tan", [](const gf& x) { return tan(x); }, [](float x) { return std::tan(x); }},
    {"asin", [](const gf& x) { return asin(x); }, [](float x) { return std::asin(x); }},
    {"acos", [](const gf& x) { return acos(x); }, [](float x) { return std::acos(x); }},
    {"atan", [](const gf& x) { return atan(x); }, [](float x) { return std::atan(x); }},
    {"sinh", [](const gf& x) { return sinh(x); }, [](float x) { return std::sinh(x); }},
    {"cosh", [](const gf& x) { return cosh(x); }, [](float x) { return std::cosh(x); }},
    {"tanh", [](const gf& x) { return tanh(x); }, [](float x) { return std::tanh(x); }},
    {"fabs", [](const gf& x) { return fabs(-x); }, [](float x) { return std::fabs(-x); }},
    // x * 4 - 2.5: -1.5, -0.5, 0.5, 1.1, halves rounded away from zero.
    {"floor", [](const gf& x) { return floor(x * 4.0f - 2.5f); },
     [](float x) { return std::floor(x * 4.0f - 2.5f); }},
    {"ceil", [](const gf& x) { return ceil(x * 4.0f - 2.5f); },
     [](float x) { return std::ceil(x * 4.0f - 2.5f); }},
    {"round", [](const gf& x) { return round(x * 4.0f - 2.5f); },
     [](float x) { return std::round(x * 4.0f - 2.5f); }},
    {"trunc", [](const gf& x) { return trunc(x * 4.0f - 2.5f); },
     [](float x) { return std::trunc(x * 4.0f - 2.5f); }},
    {"pow of a value", [](const gf& x) { return pow(x, x + 1.0f); },
     [](float x) { return std::pow(x, x + 1.0f); }},
    {"pow of a host fraction", [](const gf& x) { return pow(x, 2.5); },
     [](float x) { return std::pow(x, 2.5f); }},
    {"pow of an integer", [](const gf& x) { return pow(x * 3.0f, 5); },
     [](float x) { return std::pow(x * 3.0f, 5.0f); }},
    {"pow of a negative integer", [](const gf& x) { return pow(x, -3); },
     [](float x) { return 1.0f / (x * x * x); }},
    // Negative bases: the fraction is reduced before any root is taken.
    {"pow 4/2 of a negative base", [](const gf& x) { return pow(x * -8.0f, 4, 2); },
     [](float x) { return (x * -8.0f) * (x * -8.0f); }},
    {"pow -6/4", [](const gf& x) { return pow(x, -6, 4); },
     [](float x) { return 1.0f / (x * std::sqrt(x)); }},
    {"pow 1/3 of a negative base", [](const gf& x) { return pow(x * -8.0f, 1, 3); },
     [](float x) { return std::cbrt(x * -8.0f); }},
    {"pow 0/5", [](const gf& x) { return pow(x, 0, 5); }, [](float) { return 1.0f; }},
    {"fmin", [](const gf& x) { return fmin(x, gf(0.6f)); },
     [](float x) { return std::fmin(x, 0.6f); }},
    {"fmax", [](const gf& x) { return fmax(x, gf(0.6f)); },
     [](float x) { return std::fmax(x, 0.6f); }},
    {"fma", [](const gf& x) { return fma(x, 2.0f, gf(1.0f)); },
     [](float x) { return x * 2.0f + 1.0f; }},
    {"min with a host number first", [](const gf& x) { return min(0.6f, x); },
     [](float x) { return std::min(0.6f, x); }},
    {"max with a host number second", [](const gf& x) { return max(x, 0.6); },
     [](float x) { return std::max(x, 0.6f); }},
    {"clamp to host numbers", [](const gf& x) { return clamp(x, 0.3f, 0.8f); },
     [](float x) { return std::clamp(x, 0.3f, 0.8f); }},
    {"clamp to a value and a host number", [](const gf& x) { return clamp(x, x * 0.0f + 0.3f, 0.8); },
     [](float x) { return std::clamp(x, 0.3f, 0.8f); }},
};
constexpr unsigned int n_cases = std::size(cases), n_inputs = std::size(inputs);

// out[t * n_cases + k] := case k of in[t]; after them, case k of the constant inputs[k % n].
struct float_math : kernel<float_math> {
  // The loops over k are ordinary C++ loops that run while the kernel is recorded, so each pass
  // adds the code of one case; only t differs between threads at run time.
  void program() override {
    buffer_arg<float> in, out;
    const gpu_type<unsigned int> t = global_id();
    const gf x = in[t];
    for (unsigned int k = 0; k < n_cases; ++k) out[t * n_cases + k] = cases[k].gpu(x);
    // One thread is enough for the constants, as their results do not depend on t. With 4 inputs
    // and 36 cases they fill elements 144 to 179, behind the last thread's block.
    tamrix_if (t == 0u) {
      // Wrapping the host number in gf gives the case a constant operand instead of a loaded one.
      // Case 5, for example, gets inputs[5 % 4] = 0.5.
      for (unsigned int k = 0; k < n_cases; ++k)
        out[n_inputs * n_cases + k] = cases[k].gpu(gf(inputs[k % n_inputs]));
    }
  }
};

// Within a few units in the last place of the host's value (exact where the host's is an
// integer or a product).
void expect_close(float got, float want, const std::string& what) {
  // The tolerance is absolute up to a magnitude of 1 and relative above it: 4e-7 for an expected
  // 0.5, but about 2e-5 for an expected 51.84.
  EXPECT_NEAR(got, want, 4e-7f * std::max(1.0f, std::fabs(want))) << what;
}

// Runs all cases in a single kernel run, then compares element by element. In the checking loops k
// is the case number and hides the kernel of the same name.
TEST(layer_math, FloatingFunctionsAgreeWithTheHost) {
  const device d = device::default_device();
  float_math k;
  // Local and global size are both the number of inputs, which gives a single work-group whose
  // global ids 0 to 3 index the inputs directly.
  k.set_local_size(d, n_inputs);
  k.set_global_size(d, n_inputs);
  buffer<float> in(d, std::vector<float>(std::begin(inputs), std::end(inputs)));
  // One block of n_cases per input plus one for the constants. No case expects -99, so an element
  // the kernel fails to write shows up as a mismatch.
  buffer<float> out(d, std::vector<float>((n_inputs + 1) * n_cases, -99.0f));
  // The buffers are listed in the order in which program() declares its arguments, in before out.
  // The wait comes before the results are read back.
  k.run(d, {&in, &out}).wait();
  const std::vector<float> got = out.to_vector();
  // Element t * n_cases + k mirrors the index used in the kernel: got[2 * 36 + 3] is exp2 of 0.75.
  for (unsigned int t = 0; t < n_inputs; ++t)
    for (unsigned int k = 0; k < n_cases; ++k)
      expect_close(got[t * n_cases + k], cases[k].host(inputs[t]),
                   std::string(cases[k].name) + " of " + std::to_string(inputs[t]));
  for (unsigned int k = 0; k < n_cases; ++k)
    expect_close(got[n_inputs * n_cases + k], cases[k].host(inputs[k % n_inputs]),
                 std::string(cases[k].name) + " of a constant");
}

// A power with denominator 0.
struct no_denominator : kernel<no_denominator> {
  // The exponent's parts are host integers, so the zero denominator is already known while the
  // program is recorded, before any value of out exists.
  void program() override {
    buffer_arg<float> out;
    out[0u] = pow(out[0u], 3, 0);
  }
};

// Only compile() is called, so the error has to come from building the kernel. Reaching
// ADD_FAILURE means the build went through, and an exception of an unrelated type is not caught
// here and fails the test too.
TEST(layer_math, APowerWithoutDenominatorIsRefused) {
  no_denominator k;
  try {
    k.compile(device::default_device());
    ADD_FAILURE() << "not refused";
  } catch (const EX::syntax& e) {
    // The whole text is compared, including the power as the kernel wrote it, 3/0.
    EXPECT_STREQ(e.what(), "error: pow: the power 3/0 has no denominator.");
  }
}

}  // namespace
}  // namespace tamrix::test
