// A kernel recorded through the operator exports from the thread's local id, written by the
// generator, compiled and run on Soft Metal: maximum, clamp, comparison, leading zeros, rotation
// and select of values that are not constants.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_ops2.hpp"
#include "generator_fixture.hpp"
#include "softmetal/softmetal.hpp"
#include "soft_metal_kernel.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using record = std::unique_ptr<gpu_writer_base_impl>;

// Wraps v in an OP_ASSIGN node held by a new record. Used as a temporary argument, the record
// lives until the end of the full call expression, which covers the export's reading of it.
template <class T>
record constant(T v) {
  record r(new gpu_writer_base_impl());
  value_link_assign(r->value, op_ptr(new OP_ASSIGN<T>(v)));
  return r;
}

record fresh() { return record(new gpu_writer_base_impl()); }

// out[local_id] = (c == 8u) ? clz(c) : rotate(c, 4) with c = clamp(max(local_id * 3u, 7u), 8u, 15u).
void exports_program() {
  // Gives the parameter's name, which is used as text in the store at the end.
  const std::string out = tamrix::test::add_buffer_parameter(&gpu_ti<unsigned int>::info);
  record x = fresh(), a = fresh(), m = fresh(), c = fresh(), z = fresh(), r = fresh();
  record is8 = fresh(), e = fresh();
  // The local id is the only input, so the values below cannot be folded while recording.
  tamrix_4_thread_local_id(x.get());
  tamrix_4_gpu_type_op2(op2_code(7), a.get(), x.get(), constant(3u).get());
  tamrix_4_gpu_type_op2(op2_code(16), m.get(), a.get(), constant(7u).get());
  tamrix_4_gpu_type_op3(op3_code(1), c.get(), m.get(), constant(8u).get(), constant(15u).get());
  tamrix_4_gpu_type_op1(op1_code(10), z.get(), c.get());
  // The count is an int although the value is unsigned int, matching the mixed types the export
  // accepts.
  tamrix_4_gpu_type_op2(op2_code(17), r.get(), c.get(), constant(4).get());
  tamrix_4_gpu_type_op2(op2_code(0), is8.get(), c.get(), constant(8u).get());
  // Both z and r are recorded before this select picks between them.
  tamrix_4_gpu_type_op3(op3_code(0), e.get(), is8.get(), z.get(), r.get());
  tamrix::test::store(out + "[local_id]", e->value.node());
}

class exports_run : public tamrix::test::generator_fixture {};

TEST_F(exports_run, the_recorded_kernel_runs_on_soft_metal) {
  using softmetal::ref;
  auto device = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
  ASSERT_TRUE(device);
  // The same program must give the same numbers whether or not the generator optimises.
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "unoptimised");
    const std::string source = write_loop(exports_program, optimise, true);
    const std::string body = body_of(source);
    // The text of the statements is checked in the optimised form alone; the results are checked
    // in both.
    if (optimise) {
      for (const char* text : {" = max( ", " = clamp( ", " = clz(", " = rotate(", " == ", " ? "})
        EXPECT_NE(body.find(text), std::string::npos) << text << " in\n" << body;
    }

    auto pipeline = tamrix::test::compile_tamrix_kernel(device.get(), source);
    ASSERT_TRUE(pipeline);
    constexpr std::size_t threads = 8;
    auto out = ref<softmetal::buffer>::adopt(
        device->new_buffer(threads * sizeof(unsigned), softmetal::resource_options{}));
    ASSERT_TRUE(out);
    // One group of eight threads, so local ids 0 to 7 fill the eight elements. The contents are
    // read only after the run has completed.
    ASSERT_EQ(tamrix::test::run_tamrix_kernel(device.get(), pipeline.get(), {out.get()}, {1, 1, 1},
                                              {threads, 1, 1}),
              softmetal::command_buffer_status::completed);
    const unsigned* result = static_cast<const unsigned*>(out->contents());
    // Id 1 gives 3, raised to 7 and clamped to 8, so clz(8) = 28. Id 3 gives 9, and 9 rotated left
    // by 4 is 144. Id 7 gives 21, clamped to 15, which rotates to 240.
    const unsigned want[threads] = {28, 28, 28, 144, 192, 240, 240, 240};
    for (std::size_t i = 0; i < threads; ++i) EXPECT_EQ(result[i], want[i]) << i << "\n" << body;
  }
}

}  // namespace
