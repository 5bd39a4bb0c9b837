// Folding against execution: math functions and powers recorded through their exports are folded
// on the host for constant inputs and also written as kernel statements over inputs read from a
// buffer, compiled and run on Soft Metal. Both must agree: exactly where host and kernel use the
// same operations (double precision, the square root family in single precision, the power
// functions, products), within two units in the last place where the host evaluates a
// single-precision function in double precision, and within one for half results, whose rounding
// from double passes through float. The Metal forms of the "pi" functions are also compared with
// the folds of the names themselves, up to the rounding of pi to the argument's type, and powers
// through cube roots, which have no host value, with the power computed in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/ops/math.hpp"
#include "generator_fixture.hpp"
#include "op_test_support.hpp"
#include "soft_metal_kernel.hpp"
#include "softmetal/softmetal.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using tamrix::test::bits;
using tamrix::test::k;

using half = half_float::half;
using record_ptr = std::unique_ptr<gpu_writer_base_impl>;

// An operation of two inputs (the second may go unused).
using make_fn = std::function<op_ptr(const op_ptr&, const op_ptr&)>;

record_ptr holding(const op_ptr& v) {
  record_ptr r(new gpu_writer_base_impl());
  value_link_assign(r->value, v);
  return r;
}

make_fn math(const char* name) {
  return [name](const op_ptr& a, const op_ptr&) {
    record_ptr x = holding(a), r(new gpu_writer_base_impl());
    EXPECT_EQ(tamrix_4E_math(r.get(), x.get(), name), 0) << tamrix_4_ex_what();
    return r->value.node();
  };
}

make_fn power() {
  return [](const op_ptr& a, const op_ptr& b) {
    record_ptr x = holding(a), y = holding(b), r(new gpu_writer_base_impl());
    EXPECT_EQ(tamrix_4E_math_pow(r.get(), x.get(), y.get()), 0) << tamrix_4_ex_what();
    return r->value.node();
  };
}

make_fn fractional_power(std::int32_t n, std::uint32_t d) {
  return [n, d](const op_ptr& a, const op_ptr&) {
    record_ptr x = holding(a), r(new gpu_writer_base_impl());
    EXPECT_EQ(tamrix_4E_math_pow_int_uint_floating_point(r.get(), x.get(), n, d), 0)
        << tamrix_4_ex_what();
    return r->value.node();
  };
}

// The constant x^(n/d) computed in double precision from the constant x.
make_fn exact_power(std::int32_t n, std::uint32_t d) {
  return [n, d](const op_ptr& a, const op_ptr&) {
    const double x = dynamic_cast<op_assignment&>(*a).to_double();
    return a->type_info()->create_constant(std::pow(x, double(n) / double(d)));
  };
}

// The node of the name itself, as other backends record it.
make_fn named(const char* name) {
  return [name](const op_ptr& a, const op_ptr&) { return op_ptr(new OP_FUNCTION(a, name)); };
}

// Folds every node of the graph below root, operands first, as the optimiser's folding stage
// does; returns the constant that replaced root.
op_ptr fold_graph(const op_ptr& root) {
  const op_ptr user = make_op_copy(root);
  const std::function<void(op_base*)> fold_below = [&](op_base* n) {
    for (std::size_t i = 0; i < n->ops.size(); ++i) fold_below(n->ops[i].get());
    if (n->ops.empty() || dynamic_cast<op_assignment*>(n) != nullptr) return;
    const op_ptr keep(n);
    n->ops[0]->type_info()->compute_constant(*n);
  };
  fold_below(root.get());
  return user->ops[0].ptr;
}

// Agreement of a folded and an executed value: both NaN, or at most ulps representable values
// apart, or (for relative > 0) apart by at most relative * max(1, |folded|).
struct tolerance {
  int ulps = 0;
  double relative = 0;
};

template <class T>
std::int64_t ordered(T v) {
  const std::uint64_t b = bits(v);
  const std::uint64_t sign = 1ull << (8 * sizeof(T) - 1);
  return (b & sign) ? -std::int64_t(b & ~sign) : std::int64_t(b);
}

template <class T>
bool agree(T folded, T executed, tolerance t) {
  const double f = double(float(folded)), e = double(float(executed));
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(folded) || std::isnan(executed)) return std::isnan(folded) && std::isnan(executed);
    if (t.relative > 0 && std::fabs(folded - executed) <= t.relative * std::max(1.0, std::fabs(folded)))
      return true;
  } else {
    if (std::isnan(f) || std::isnan(e)) return std::isnan(f) && std::isnan(e);
    if (t.relative > 0 && std::fabs(f - e) <= t.relative * std::max(1.0, std::fabs(f))) return true;
  }
  const std::int64_t d = ordered(folded) - ordered(executed);
  return (d < 0 ? -d : d) <= t.ulps;
}

template <class T>
struct run_case {
  std::string label;
  T a, b;
  make_fn kernel;  // recorded over the inputs read from the buffer
  make_fn host;    // recorded over constants and folded
  tolerance tol;
};

class math_run : public tamrix::test::generator_fixture {
 protected:
  template <class T>
  void expect_folded_as_executed(const std::vector<run_case<T>>& cases) {
    std::vector<T> folded;
    for (const run_case<T>& c : cases) {
      const op_ptr r = fold_graph(c.host(k(c.a), k(c.b)));
      auto* constant = dynamic_cast<OP_ASSIGN<T>*>(r.get());
      ASSERT_NE(constant, nullptr) << c.label << " did not fold";
      folded.push_back(constant->value);
    }
    using softmetal::ref;
    auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    ASSERT_TRUE(device);
    for (bool optimise : {false, true}) {
      SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
      executed_as_folded<T>(cases, folded, device.get(), optimise);
    }
  }

  // The kernel of the cases, built as asked, run on the device: its results agree with the folds.
  template <class T>
  void executed_as_folded(const std::vector<run_case<T>>& cases, const std::vector<T>& folded,
                          softmetal::device* device, bool optimise) {
    const gpu_ti_base* type = &gpu_ti<T>::info;
    const std::string source = write_loop(
        [&] {
          const std::string in = tamrix::test::add_buffer_parameter(type);
          const std::string out = tamrix::test::add_buffer_parameter(type);
          for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto input = [&](std::size_t j) {
              return tamrix::test::value(in + "[" + std::to_string(2 * i + j) + "]", type);
            };
            tamrix::test::store(out + "[" + std::to_string(i) + "]",
                                cases[i].kernel(input(0), input(1)));
          }
        },
        optimise, true);

    using softmetal::ref;
    auto pipeline = tamrix::test::compile_tamrix_kernel(device, source);
    ASSERT_TRUE(pipeline);
    std::vector<T> inputs;
    for (const run_case<T>& c : cases) {
      inputs.push_back(c.a);
      inputs.push_back(c.b);
    }
    auto in = ref<softmetal::buffer>::adopt(
        device->new_buffer(inputs.size() * sizeof(T), softmetal::resource_options{}));
    auto out = ref<softmetal::buffer>::adopt(
        device->new_buffer(cases.size() * sizeof(T), softmetal::resource_options{}));
    ASSERT_TRUE(in && out);
    std::memcpy(in->contents(), inputs.data(), inputs.size() * sizeof(T));
    ASSERT_EQ(tamrix::test::run_tamrix_kernel(device, pipeline.get(), {in.get(), out.get()},
                                              {1, 1, 1}, {1, 1, 1}),
              softmetal::command_buffer_status::completed);
    std::vector<T> executed(cases.size());
    std::memcpy(executed.data(), out->contents(), cases.size() * sizeof(T));
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_TRUE(agree(folded[i], executed[i], cases[i].tol))
          << cases[i].label << ": folded " << double(float(folded[i])) << " (0x" << std::hex
          << bits(folded[i]) << "), executed " << double(float(executed[i])) << " (0x"
          << bits(executed[i]) << ")" << std::dec;
  }

  // How far apart the values of one element type may be: single-precision functions evaluated in
  // double precision on the host (ulps), half results (ulps), the Metal "pi" forms against the
  // folds of the names, and powers with cube roots (which do not fold) against the exact power
  // (relative).
  struct limits {
    int function_ulps, half_ulps;
    double pi_relative, root_relative;
  };

  template <class T>
  std::vector<run_case<T>> cases(limits l) {
    const int function_ulps = l.function_ulps, half_ulps = l.half_ulps;
    std::vector<run_case<T>> c;
    const auto add = [&](std::string label, double a, double b, make_fn kernel, make_fn host,
                         tolerance tol) {
      c.push_back({std::move(label), T(a), T(b), std::move(kernel), std::move(host), tol});
    };
    const double inputs[] = {0.3, 0.75, 1.5, 3.0, -0.6, 100.0};
    for (const char* name : {"sqrt", "recip", "rsqrt"})
      for (double x : inputs)
        add(std::string(name) + " " + std::to_string(x), x, 0, math(name), math(name),
            {std::string(name) == "rsqrt" ? half_ulps : 0});
    for (const char* name : {"sin", "cos", "tan", "exp", "exp2", "log", "log2", "asin", "acos",
                             "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh"})
      for (double x : inputs)
        add(std::string(name) + " " + std::to_string(x), x, 0, math(name), math(name),
            {function_ulps});
    // The Metal forms: folded as recorded, and against the folds of the names.
    for (const char* name : {"sinpi", "cospi", "tanpi", "asinpi", "acospi", "atanpi"})
      for (double x : {0.1, 0.25, -0.3, 0.75}) {
        const std::string label = std::string(name) + " " + std::to_string(x);
        add(label, x, 0, math(name), math(name), {function_ulps});
        add(label + " as named", x, 0, math(name), named(name), {0, l.pi_relative});
      }
    const double pairs[][2] = {{2, 0.5}, {1.5, 3.7}, {0.3, -2.2}, {10, 3}, {-2, 3}, {0, -1}};
    for (const auto& p : pairs)
      add("pow " + std::to_string(p[0]) + " " + std::to_string(p[1]), p[0], p[1], power(),
          power(), {0});
    const std::int32_t fractions[][2] = {{3, 2}, {-1, 2}, {-2, 1}, {5, 4}, {-3, 8}, {7, 1}, {1, 5},
                                         {0, 4}, {-5, 256}};
    for (const auto& f : fractions)
      for (double x : {0.3, 1.7, 2.5}) {
        const make_fn p = fractional_power(f[0], std::uint32_t(f[1]));
        add("power " + std::to_string(f[0]) + "/" + std::to_string(f[1]) + " of " +
                std::to_string(x),
            x, 0, p, p, {half_ulps});
      }
    const std::int32_t cube_roots[][2] = {{1, 3}, {-1, 3}, {2, 3}, {5, 6}, {-7, 12}, {1, 24}};
    for (const auto& f : cube_roots)
      for (double x : {0.3, 1.7, 2.5})
        add("power " + std::to_string(f[0]) + "/" + std::to_string(f[1]) + " of " +
                std::to_string(x),
            x, 0, fractional_power(f[0], std::uint32_t(f[1])),
            exact_power(f[0], std::uint32_t(f[1])), {0, l.root_relative});
    return c;
  }
};

TEST_F(math_run, float_values) { expect_folded_as_executed(cases<float>({2, 0, 1e-6, 1e-6})); }
TEST_F(math_run, double_values) { expect_folded_as_executed(cases<double>({0, 0, 1e-14, 1e-14})); }
TEST_F(math_run, half_values) { expect_folded_as_executed(cases<half>({1, 1, 2e-3, 2e-3})); }

}  // namespace
