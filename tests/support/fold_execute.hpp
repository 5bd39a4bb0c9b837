#pragma once
// Folding against execution: nodes of constant operands folded on the host, and the same nodes
// written as kernel statements, compiled and run on Soft Metal, must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "softmetal/softmetal.hpp"

namespace tamrix::test {

using namespace tamrix::impl;
using softmetal::ref;

// A node of constant operands, made anew for each use.
struct exec_case {
  std::string name;
  std::function<op_ptr()> make;
};

// The kernel text that stores a result register's bits as a uint2 (low word first).
inline std::string store_bits(const op_base& n, const std::string& reg) {
  const gpu_ti_base* t = n.type_info();
  if (t == &gpu_ti<long long>::info || t == &gpu_ti<unsigned long long>::info)
    return reg + ".to_uint2()";
  if (t == &gpu_ti<double>::info) return "as_type<uint2>(" + reg + ")";
  if (t == &gpu_ti<float>::info) return "uint2(as_type<uint>(" + reg + "), 0u)";
  if (t == &gpu_ti<half_float::half>::info) return "uint2((uint)as_type<ushort>(" + reg + "), 0u)";
  return "uint2((uint)(" + reg + "), 0u)";
}

inline std::uint64_t mask_of(const gpu_ti_base* t) {
  const unsigned w = t->width();
  return w == 8 ? ~0ull : (1ull << (8 * w)) - 1;
}

inline bool is_nan_bits(const gpu_ti_base* t, std::uint64_t bits) {
  if (t == &gpu_ti<float>::info) {
    float f;
    const std::uint32_t b = std::uint32_t(bits);
    std::memcpy(&f, &b, 4);
    return std::isnan(f);
  }
  if (t == &gpu_ti<double>::info) {
    double d;
    std::memcpy(&d, &bits, 8);
    return std::isnan(d);
  }
  if (t == &gpu_ti<half_float::half>::info) return (bits & 0x7fff) > 0x7c00;
  return false;
}

// Runs a kernel "check" over 2 groups of 4 threads whose body is the given text, with a uint2
// buffer "out" of the given number of elements; false when it did not run (skipped: the Soft
// Metal build has no kernel compiler).
inline bool run_kernel(const std::string& body, std::size_t elements, std::vector<std::uint64_t>& result,
                bool& skipped) {
  const std::string source = std::string(metal_prelude()) +
                             "kernel void check(device uint2 *out [[buffer(0)]],\n"
                             "                  uint local_id [[thread_index_in_threadgroup]],\n"
                             "                  uint group_id [[threadgroup_position_in_grid]])\n"
                             "{\n" + body + "}\n";
  skipped = false;
  auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  EXPECT_TRUE(device);
  if (!device) return false;
  softmetal::error* error = nullptr;
  auto library = ref<softmetal::library>::adopt(device->new_library_with_source(source, &error));
  const auto text = [](const softmetal::string* s) { return s ? s->str() : std::string(); };
  const std::string description = error ? text(error->localized_description()) : "";
  const std::string reason = error ? text(error->localized_failure_reason()) : "";
  softmetal::release(error);
  if (!library && description == "kernel compiler not available") {
    skipped = true;
    return false;
  }
  EXPECT_TRUE(library) << description << "\n" << reason << "\n" << source;
  if (!library) return false;
  auto function = ref<softmetal::function>::adopt(library->new_function("check"));
  auto pipeline = ref<softmetal::compute_pipeline_state>::adopt(
      device->new_compute_pipeline_state(function.get(), nullptr));
  auto out = ref<softmetal::buffer>::adopt(
      device->new_buffer(elements * 8, softmetal::resource_options{}));
  if (!function || !pipeline || !out) return false;
  auto queue = ref<softmetal::command_queue>::adopt(device->new_command_queue(1));
  auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
  auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
  enc->set_compute_pipeline_state(pipeline.get());
  enc->set_buffer(out.get(), 0, 0);
  enc->dispatch_threadgroups({2, 1, 1}, {4, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), softmetal::command_buffer_status::completed);
  result.resize(elements);
  std::memcpy(result.data(), out->contents(), elements * 8);
  return true;
}

inline void expect_folded_as_executed(const std::vector<exec_case>& cases) {
  tamrix_device_impl build_device;
  build_device.backend_id = backend_metal;
  set_current_build_device(&build_device);
  reset_generation_state();
  scalar_reg_counter.counter = 0;

  std::vector<std::uint64_t> folded(cases.size());
  std::vector<const gpu_ti_base*> types(cases.size());
  std::string stores;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    {  // Folded on the host, as the optimiser does.
      const op_ptr n = cases[i].make();
      const op_ptr user = make_op_copy(n);
      ASSERT_TRUE(n->ops[0]->type_info()->compute_constant(*n)) << cases[i].name;
      auto& c = dynamic_cast<op_assignment&>(*user->ops[0].get());
      folded[i] = c.raw_bits();
      types[i] = c.type_info();
    }
    {  // Written as statements, as without optimisation.
      const op_ptr n = cases[i].make();
      const std::string reg = n->load(nullptr, true);
      ASSERT_EQ(n->type_info(), types[i]) << cases[i].name;
      stores += "  out[" + std::to_string(i) + "] = " + store_bits(*n, reg) + ";\n";
    }
  }
  // Every thread the same; vector registers are declared first.
  const std::string body = gen_state().decls.str() + gen_state().body.str() + stores;
  reset_generation_state();
  set_current_build_device(nullptr);

  std::vector<std::uint64_t> executed;
  bool skipped = false;
  const bool ran = run_kernel(body, cases.size(), executed, skipped);
  if (skipped) GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
  ASSERT_TRUE(ran);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::uint64_t mask = mask_of(types[i]);
    const std::uint64_t want = folded[i] & mask, got = executed[i] & mask;
    if (is_nan_bits(types[i], want)) {
      EXPECT_TRUE(is_nan_bits(types[i], got)) << cases[i].name;
      continue;
    }
    EXPECT_EQ(got, want) << cases[i].name << ": folded 0x" << std::hex << want
                         << ", executed 0x" << got;
  }
}

}  // namespace tamrix::test
