// Kernels written with the header layer, built through the kernel exports on a device whose
// compiler keeps the texts: what the layer records, and how a program function's failures arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "counting_device.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using testing::HasSubstr;

struct layer_kernels : testing::Test {
  void SetUp() override {
    dev->backend_id = impl::backend_metal;
    dev->global_sync = false;  // no synchronisation buffer: the device has no memory
    setenv("TAMRIX_OPTIMIZE", "0", 1);
  }
  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }

  // The text of the kernel's build on the counting device.
  std::string built_text(full_kernel& k) {
    k.compile(device(dev.get()));
    auto* core = dynamic_cast<counting_core*>(slot_of(*k.handle(), *dev).core.get());
    if (!core) return "<no build>";
    return std::string(core->text.begin(), core->text.end());
  }
  // The statements of the kernel's body.
  std::string body(full_kernel& k) {
    const std::string text = built_text(k);
    const auto from = text.find("\n)\n{\n");
    return from == std::string::npos ? text : text.substr(from + 5);
  }

  impl::tamrix_device dev = impl::tamrix_device::adopt(new test_device("X"));
};

template <template <class> class V>
struct particle {
  V<float> x;
  V<unsigned int> hits;
};

// Every particle of a buffer moves by one and counts the move.
struct move_particles : kernel<move_particles> {
  void program() override {
    buffer_arg<particle<host>> ps;
    auto& p = ps[local_id()];
    p.x = p.x + 1.0f;
    p.hits = p.hits + 1u;
  }
};

TEST_F(layer_kernels, StructureMembersAreReadAndWrittenAsWordsOfTheirRecord) {
  move_particles k;
  // Record i is words 2i (x) and 2i + 1 (hits); each member is loaded, changed and stored. Every
  // kernel ends with the barrier pair over its work-group.
  EXPECT_EQ(body(k),
            "uint r0 = local_id * ((uint)(2u));\n"
            "uint r1 = r0 + ((uint)(1u));\n"
            "uint r2 = r1 + ((uint)(0u));\n"
            "uint r3 = r1 + ((uint)(0u));\n"
            "uint r4 = r0 + ((uint)(0u));\n"
            "uint r5 = r4 + ((uint)(0u));\n"
            "uint r6 = r4 + ((uint)(0u));\n"
            "{\n"
            "{\n"
            "uint r7 = gb2[r6];\n"
            "float r8 = reinterpret<float>(r7);\n"
            "float r9 = r8 + ((float)(1.000000000000000000000000000000e+00f));\n"
            "uint r10 = reinterpret<uint>(r9);\n"
            "gb2[r5]=r10;\n"
            "uint r11 = gb2[r3];\n"
            "uint r12 = r11;\n"
            "uint r13 = r12 + ((uint)(1u));\n"
            "uint r14 = r13;\n"
            "gb2[r2]=r14;\n"
            "}\n"
            "}\n"
            "}\n");
}


// An if chain ending in an else, a counted loop left early, a flag loop.
struct control_flow : kernel<control_flow> {
  void program() override {
    buffer_arg<unsigned int> out;
    const gpu_type<unsigned int> i = local_id();
    gpu_type<unsigned int> v = 0u;
    tamrix_if (i < 3u) {
      v = 1u;
    } tamrix_elseif (i < 5u) {
      v = 2u;
    } tamrix_else {
      v = 3u;
    }
    for (auto& k : range(0u, 8u)) {
      tamrix_if (k == v) {
        gpu_break();
      }
      v += k;
    }
    gpu_type<unsigned int> n = i;
    tamrix_while (n != 0u) {
      n = n >> 1u;
    }
    out[i] = v + n;
  }
};

TEST_F(layer_kernels, ControlFlowReadsLikeCppAndRecordsBlocks) {
  control_flow k;
  // The else is an else-if on the constant true; the break ends the loop through its run flag and
  // sets the variable to bound - step, and the rest of the body runs under the body's run flag; the
  // flag loop records its next condition at the end of its body.
  EXPECT_EQ(body(k),
            "uint r0 = ((uint)(8u));\n"
            "uint r1 = r0;\n"
            "uint r2 = ((uint)(1u));\n"
            "uint r3 = r2;\n"
            "uint r4 = r3 * ((uint)(4294967295u));\n"
            "uint r5 = r1 + r4;\n"
            "bool r6 = ((bool)(1));\n"
            "uint r7 = local_id;\n"
            "uint r8 = r7 * ((uint)(1u));\n"
            "uint r9 = r8 + ((uint)(0u));\n"
            "uint r10 = r9 + ((uint)(0u));\n"
            "bool r11 = r7 < ((uint)(5u));\n"
            "bool r12 = r11;\n"
            "bool r13 = local_id < ((uint)(3u));\n"
            "bool r14 = r13;\n"
            "bool r15 = !r14;\n"
            "bool r16 = r15;\n"
            "bool r17 = r15 && r12;\n"
            "bool r18 = r17;\n"
            "bool r19 = !r18;\n"
            "bool r20 = r19 && r16;\n"
            "bool r21 = r20;\n"
            "bool r22 = r21 && r6;\n"
            "{\n"
            "{\n"
            "uint r23 = r7;\n"
            "bool r24 = r23 != ((uint)(0u));\n"
            "bool r25 = r24;\n"
            "bool r26 = r25;\n"
            "bool r27 = ((bool)(1));\n"
            "uint r28 = ((uint)(0u));\n"
            "uint r29 = ((uint)(0u));\n"
            "if (r13)\n"
            "{\n"
            "r29 = ((uint)(1u));\n"
            "}\n"
            "if (r17)\n"
            "{\n"
            "r29 = ((uint)(2u));\n"
            "}\n"
            "if (r22)\n"
            "{\n"
            "r29 = ((uint)(3u));\n"
            "}\n"
            "for (; r28<r0 && r27;)\n"
            "{\n"
            "bool r30 = ((bool)(1));\n"
            "bool r31 = r28 == r29;\n"
            "if (r31)\n"
            "{\n"
            "if (((bool)(0)))\n"
            "{\n"
            "}\n"
            "r30 = ((bool)(0));\n"
            "r27 = ((bool)(0));\n"
            "r28 = r5;\n"
            "}\n"
            "uint r32 = r28 + r3;\n"
            "if (r30)\n"
            "{\n"
            "uint r33 = r29 + r28;\n"
            "r29 = r33;\n"
            "}\n"
            "r28 = r32;\n"
            "}\n"
            "while (r26)\n"
            "{\n"
            "uint r34 = r23 >> ((uint)(1u));\n"
            "r23 = r34;\n"
            "bool r35 = r23 != ((uint)(0u));\n"
            "r26 = r35;\n"
            "}\n"
            "uint r36 = r29 + r23;\n"
            "uint r37 = r36;\n"
            "gb2[r10]=r37;\n"
            "}\n"
            "}\n"
            "}\n");
}

// A select into an element bound to memory stores every member there.
struct select_particles : kernel<select_particles> {
  void program() override {
    buffer_arg<particle<host>> ps;
    particle<gpu> a;
    a.x = 1.0f;
    a.hits = 1u;
    particle<gpu> b;
    b.x = 2.0f;
    b.hits = 2u;
    select_into(ps[local_id()], local_id() < 4u, a, b);
  }
};

TEST_F(layer_kernels, SelectIntoAnElementWritesEveryMember) {
  select_particles k;
  EXPECT_EQ(body(k),
            "uint r0 = local_id * ((uint)(2u));\n"
            "uint r1 = r0 + ((uint)(1u));\n"
            "uint r2 = r1 + ((uint)(0u));\n"
            "uint r3 = r0 + ((uint)(0u));\n"
            "uint r4 = r3 + ((uint)(0u));\n"
            "bool r5 = local_id < ((uint)(4u));\n"
            "uint r6 = ((uint)(2u));\n"
            "float r7 = ((float)(2.000000000000000000000000000000e+00f));\n"
            "uint r8 = ((uint)(1u));\n"
            "uint r9 = r5 ? r8 : r6;\n"
            "uint r10 = r9;\n"
            "float r11 = ((float)(1.000000000000000000000000000000e+00f));\n"
            "float r12 = r5 ? r11 : r7;\n"
            "uint r13 = reinterpret<uint>(r12);\n"
            "{\n"
            "{\n"
            "gb2[r4]=r13;\n"
            "gb2[r2]=r10;\n"
            "}\n"
            "}\n"
            "}\n");
}

template <template <class> class V>
struct tagged {
  V<unsigned int> value;
  V<unsigned char> tag;
};
struct narrow_member : kernel<narrow_member> {
  void program() override {
    buffer_arg<tagged<host>> records;
    records[1u].value = 0x04030201u;
  }
};

// A record with a 1-byte member is read and written in bytes: the 4-byte member of record 1 is
// bytes 8 to 11 of the buffer, least significant first.
TEST_F(layer_kernels, StructuresWithNarrowMembersAreReadAndWrittenInBytes) {
  narrow_member k;
  EXPECT_EQ(body(k),
            "uchar r0 = reinterpret<uchar4>(((uint)(67305985u))).w;\n"
            "uchar r1 = reinterpret<uchar4>(((uint)(67305985u))).z;\n"
            "uchar r2 = reinterpret<uchar4>(((uint)(67305985u))).y;\n"
            "uchar r3 = reinterpret<uchar4>(((uint)(67305985u))).x;\n"
            "uint r4 = ((uint)(1u)) * ((uint)(8u));\n"
            "uint r5 = r4 + ((uint)(0u));\n"
            "uint r6 = r5 + ((uint)(3u));\n"
            "uint r7 = r5 + ((uint)(2u));\n"
            "uint r8 = r5 + ((uint)(1u));\n"
            "uint r9 = r5 + ((uint)(0u));\n"
            "{\n"
            "{\n"
            "gb2[r9]=r3;\n"
            "gb2[r8]=r2;\n"
            "gb2[r7]=r1;\n"
            "gb2[r6]=r0;\n"
            "}\n"
            "}\n"
            "}\n");
}

struct custom_error {
  int code;
};
template <class E>
struct throwing : kernel<throwing<E>> {
  explicit throwing(E e) : e(e) {}
  void program() override {
    if (armed) throw e;
  }
  E e;
  bool armed = true;
};

TEST_F(layer_kernels, AnExceptionOfTheProgramFunctionArrivesAsItself) {
  throwing<custom_error> k(custom_error{42});
  try {
    k.compile(device(dev.get()));
    ADD_FAILURE() << "no exception";
  } catch (const custom_error& e) {
    EXPECT_EQ(e.code, 42);
  }
  throwing<std::runtime_error> r(std::runtime_error("boom"));
  try {
    r.compile(device(dev.get()));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // The next build of the same kernel is not disturbed by the earlier failure.
  r.armed = false;
  EXPECT_NO_THROW(r.compile(device(dev.get())));
  EXPECT_EQ(static_cast<test_device&>(*dev).compiles, 1);
}

TEST_F(layer_kernels, AKernelIsNamedAfterItsClass) {
  control_flow k;
  EXPECT_THAT(built_text(k), HasSubstr("// Kernel: tamrix::test::(anonymous namespace)::control_flow\n"));
}

}  // namespace
}  // namespace tamrix::test
