// Type descriptors: the answers of all 49 descriptors, the type index, the kernel-source type
// names per backend, the folding dispatch, and the operations that do not apply to a kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "printing_errors.hpp"

using namespace tamrix::impl;
using testing::Eq;
using testing::KilledBySignal;

namespace {

using ull = unsigned long long;
using uint = unsigned int;
using ushort = unsigned short;
using uchar = unsigned char;
using ll = long long;
using schar = signed char;
using half = half_float::half;

// Each macro gives the address of a descriptor's info object, so the comparisons of descriptors
// below test identity, not equal content. D is the plain type, C its checknan flavour, and P and
// CP are the pointers to those two.
#define D(T) (&gpu_ti<T>::info)
#define C(T) (&gpu_ti<checknan<T>>::info)
#define P(T) (&gpu_ti<T*>::info)
#define CP(T) (&gpu_ti<checknan<T>*>::info)
#define V (&gpu_ti<void>::info)

// One descriptor's expected answers. A null descriptor or name means the operation does not
// apply (internal error) or, for names, that naming raises EX::syntax.
struct descriptor_row {
  const gpu_ti_base* d;
  // Expected type_index_of(d), and the position in type_index_table when it is not negative. A
  // plain scalar has an even index, its debug flavour the next odd one, and a pointer sits 24
  // above its pointee: float is 20, checknan<float> 21, float* 44 and checknan<float>* 45. Void
  // has -1.
  int index;
  // Size in bytes. Pointer rows expect 8 whatever they point to, and void expects 0.
  unsigned width;
  // The sign flags are not tied to integral: floating rows are signed without being integral, and
  // bool is integral and unsigned. A pointer to a debug type is not itself checknan, so CP rows
  // set just the pointer flag.
  bool checknan, pointer, integral, is_signed, is_unsigned, is_float;
  // Null for pointers and void. There is no pointer to a pointer among the descriptors, which
  // keeps the table closed.
  const gpu_ti_base* pointer_type;
  const gpu_ti_base* pointee_type;
  // Set in every row. Pointers and void answer with themselves: the debug flavour of int* is int*,
  // not checknan<int>*.
  const gpu_ti_base* checknan_type;
  // Strips the debug flavour from a scalar but does not reach through a pointer: checknan<int>
  // gives int, while checknan<int>* stays as it is.
  const gpu_ti_base* release_type;
  // Changing the sign keeps the flavour, so checknan<uint> gives checknan<int>. Null for bool, the
  // floating types, pointers and void.
  const gpu_ti_base* signed_type;
  const gpu_ti_base* unsigned_type;
  // Unlike the sign changes, this drops the debug flavour: checknan<half> gives plain ushort, bool
  // gives uchar, and a pointer gives the 8-byte ulonglong. Void alone has none.
  const gpu_ti_base* same_width_uint;
  // Expected name under backend 8. It is null exactly where other_name is null, namely for debug
  // types and pointers to them, so testing one of the two is enough.
  const char* metal_name;
  // Expected name under backends 4 and 0. It differs from the Metal name for the 64-bit integers,
  // schar and half, and for pointers to these.
  const char* other_name;
};

// clang-format off
const descriptor_row rows[] = {
//   d        idx w  cn p  in s  u  f  pointer   pointee  checknan  release  signed    unsigned  sw_uint   Metal            other
    {D(ull), 0, 8, 0, 0, 1, 0, 1, 0, P(ull), nullptr, C(ull), D(ull), D(ll), D(ull), D(ull), "tamrix_uint64", "ulonglong"},
    {C(ull), 1, 8, 1, 0, 1, 0, 1, 0, CP(ull), nullptr, C(ull), D(ull), C(ll), C(ull), D(ull), nullptr, nullptr},
    {D(uint), 2, 4, 0, 0, 1, 0, 1, 0, P(uint), nullptr, C(uint), D(uint), D(int), D(uint), D(uint), "uint", "uint"},
    {C(uint), 3, 4, 1, 0, 1, 0, 1, 0, CP(uint), nullptr, C(uint), D(uint), C(int), C(uint), D(uint), nullptr, nullptr},
    {D(ushort), 4, 2, 0, 0, 1, 0, 1, 0, P(ushort), nullptr, C(ushort), D(ushort), D(short), D(ushort), D(ushort), "ushort", "ushort"},
    {C(ushort), 5, 2, 1, 0, 1, 0, 1, 0, CP(ushort), nullptr, C(ushort), D(ushort), C(short), C(ushort), D(ushort), nullptr, nullptr},
    {D(uchar), 6, 1, 0, 0, 1, 0, 1, 0, P(uchar), nullptr, C(uchar), D(uchar), D(schar), D(uchar), D(uchar), "uchar", "uchar"},
    {C(uchar), 7, 1, 1, 0, 1, 0, 1, 0, CP(uchar), nullptr, C(uchar), D(uchar), C(schar), C(uchar), D(uchar), nullptr, nullptr},
    {D(ll), 8, 8, 0, 0, 1, 1, 0, 0, P(ll), nullptr, C(ll), D(ll), D(ll), D(ull), D(ull), "tamrix_int64", "longlong"},
    {C(ll), 9, 8, 1, 0, 1, 1, 0, 0, CP(ll), nullptr, C(ll), D(ll), C(ll), C(ull), D(ull), nullptr, nullptr},
    {D(int), 10, 4, 0, 0, 1, 1, 0, 0, P(int), nullptr, C(int), D(int), D(int), D(uint), D(uint), "int", "int"},
    {C(int), 11, 4, 1, 0, 1, 1, 0, 0, CP(int), nullptr, C(int), D(int), C(int), C(uint), D(uint), nullptr, nullptr},
    {D(short), 12, 2, 0, 0, 1, 1, 0, 0, P(short), nullptr, C(short), D(short), D(short), D(ushort), D(ushort), "short", "short"},
    {C(short), 13, 2, 1, 0, 1, 1, 0, 0, CP(short), nullptr, C(short), D(short), C(short), C(ushort), D(ushort), nullptr, nullptr},
    {D(schar), 14, 1, 0, 0, 1, 1, 0, 0, P(schar), nullptr, C(schar), D(schar), D(schar), D(uchar), D(uchar), "char", "schar"},
    {C(schar), 15, 1, 1, 0, 1, 1, 0, 0, CP(schar), nullptr, C(schar), D(schar), C(schar), C(uchar), D(uchar), nullptr, nullptr},
    {D(bool), 16, 1, 0, 0, 1, 0, 1, 0, P(bool), nullptr, C(bool), D(bool), nullptr, nullptr, D(uchar), "bool", "bool"},
    {C(bool), 17, 1, 1, 0, 1, 0, 1, 0, CP(bool), nullptr, C(bool), D(bool), nullptr, nullptr, D(uchar), nullptr, nullptr},
    {D(double), 18, 8, 0, 0, 0, 1, 0, 1, P(double), nullptr, C(double), D(double), nullptr, nullptr, D(ull), "double", "double"},
    {C(double), 19, 8, 1, 0, 0, 1, 0, 1, CP(double), nullptr, C(double), D(double), nullptr, nullptr, D(ull), nullptr, nullptr},
    {D(float), 20, 4, 0, 0, 0, 1, 0, 1, P(float), nullptr, C(float), D(float), nullptr, nullptr, D(uint), "float", "float"},
    {C(float), 21, 4, 1, 0, 0, 1, 0, 1, CP(float), nullptr, C(float), D(float), nullptr, nullptr, D(uint), nullptr, nullptr},
    {D(half), 22, 2, 0, 0, 0, 1, 0, 1, P(half), nullptr, C(half), D(half), nullptr, nullptr, D(ushort), "half", "tamrix_half"},
    {C(half), 23, 2, 1, 0, 0, 1, 0, 1, CP(half), nullptr, C(half), D(half), nullptr, nullptr, D(ushort), nullptr, nullptr},
    {P(ull), 24, 8, 0, 1, 0, 0, 0, 0, nullptr, D(ull), P(ull), P(ull), nullptr, nullptr, D(ull), "tamrix_uint64*", "ulonglong*"},
    {CP(ull), 25, 8, 0, 1, 0, 0, 0, 0, nullptr, C(ull), CP(ull), CP(ull), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(uint), 26, 8, 0, 1, 0, 0, 0, 0, nullptr, D(uint), P(uint), P(uint), nullptr, nullptr, D(ull), "uint*", "uint*"},
    {CP(uint), 27, 8, 0, 1, 0, 0, 0, 0, nullptr, C(uint), CP(uint), CP(uint), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(ushort), 28, 8, 0, 1, 0, 0, 0, 0, nullptr, D(ushort), P(ushort), P(ushort), nullptr, nullptr, D(ull), "ushort*", "ushort*"},
    {CP(ushort), 29, 8, 0, 1, 0, 0, 0, 0, nullptr, C(ushort), CP(ushort), CP(ushort), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(uchar), 30, 8, 0, 1, 0, 0, 0, 0, nullptr, D(uchar), P(uchar), P(uchar), nullptr, nullptr, D(ull), "uchar*", "uchar*"},
    {CP(uchar), 31, 8, 0, 1, 0, 0, 0, 0, nullptr, C(uchar), CP(uchar), CP(uchar), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(ll), 32, 8, 0, 1, 0, 0, 0, 0, nullptr, D(ll), P(ll), P(ll), nullptr, nullptr, D(ull), "tamrix_int64*", "longlong*"},
    {CP(ll), 33, 8, 0, 1, 0, 0, 0, 0, nullptr, C(ll), CP(ll), CP(ll), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(int), 34, 8, 0, 1, 0, 0, 0, 0, nullptr, D(int), P(int), P(int), nullptr, nullptr, D(ull), "int*", "int*"},
    {CP(int), 35, 8, 0, 1, 0, 0, 0, 0, nullptr, C(int), CP(int), CP(int), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(short), 36, 8, 0, 1, 0, 0, 0, 0, nullptr, D(short), P(short), P(short), nullptr, nullptr, D(ull), "short*", "short*"},
    {CP(short), 37, 8, 0, 1, 0, 0, 0, 0, nullptr, C(short), CP(short), CP(short), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(schar), 38, 8, 0, 1, 0, 0, 0, 0, nullptr, D(schar), P(schar), P(schar), nullptr, nullptr, D(ull), "char*", "schar*"},
    {CP(schar), 39, 8, 0, 1, 0, 0, 0, 0, nullptr, C(schar), CP(schar), CP(schar), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(bool), 40, 8, 0, 1, 0, 0, 0, 0, nullptr, D(bool), P(bool), P(bool), nullptr, nullptr, D(ull), "bool*", "bool*"},
    {CP(bool), 41, 8, 0, 1, 0, 0, 0, 0, nullptr, C(bool), CP(bool), CP(bool), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(double), 42, 8, 0, 1, 0, 0, 0, 0, nullptr, D(double), P(double), P(double), nullptr, nullptr, D(ull), "double*", "double*"},
    {CP(double), 43, 8, 0, 1, 0, 0, 0, 0, nullptr, C(double), CP(double), CP(double), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(float), 44, 8, 0, 1, 0, 0, 0, 0, nullptr, D(float), P(float), P(float), nullptr, nullptr, D(ull), "float*", "float*"},
    {CP(float), 45, 8, 0, 1, 0, 0, 0, 0, nullptr, C(float), CP(float), CP(float), nullptr, nullptr, D(ull), nullptr, nullptr},
    {P(half), 46, 8, 0, 1, 0, 0, 0, 0, nullptr, D(half), P(half), P(half), nullptr, nullptr, D(ull), "half*", "tamrix_half*"},
    {CP(half), 47, 8, 0, 1, 0, 0, 0, 0, nullptr, C(half), CP(half), CP(half), nullptr, nullptr, D(ull), nullptr, nullptr},
    {V, -1, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, V, V, nullptr, nullptr, nullptr, "void", "void"},
};
// clang-format on

// Makes a device of the given backend the build device for the scope.
class build_device_guard {
 public:
  // The backend is set before the device becomes current, so nobody can see the device with a
  // backend not yet chosen.
  explicit build_device_guard(int backend) {
    device.backend_id = backend;
    set_current_build_device(&device);
  }
  // Runs before the device member is destroyed, so the current pointer never outlives its object.
  // It sets null instead of bringing back an earlier device, so guards must not be nested.
  ~build_device_guard() { set_current_build_device(nullptr); }

 private:
  tamrix_device_impl device;
};

// The returned string is built while the guard still holds, since a local is destroyed after the
// return value is made. If type_name throws, unwinding runs the guard too and the next call starts
// with no device.
std::string name_on(const gpu_ti_base* d, int backend) {
  build_device_guard guard(backend);
  return d->type_name();
}

TEST(gpu_types, every_descriptor_answers_as_its_row) {
  // 12 element types in 2 flavours make 24 scalars; 24 pointers to them and void bring the total
  // to 49. A row lost or added by mistake stops the test here.
  ASSERT_EQ(std::size(rows), 49u);
  for (const descriptor_row& r : rows) {
    SCOPED_TRACE(r.index);
    const gpu_ti_base* d = r.d;
    EXPECT_EQ(d->width(), r.width);
    EXPECT_EQ(d->is_checknan(), r.checknan);
    EXPECT_EQ(d->is_pointer(), r.pointer);
    EXPECT_EQ(d->is_integral(), r.integral);
    EXPECT_EQ(d->is_signed(), r.is_signed);
    EXPECT_EQ(d->is_unsigned(), r.is_unsigned);
    EXPECT_EQ(d->is_float(), r.is_float);
    EXPECT_EQ(d->checknan_type(), r.checknan_type);
    EXPECT_EQ(d->release_type(), r.release_type);
    // A null field means the call must not be made: an operation that does not apply ends the
    // process, which would take the remaining tests down with it. The same holds for the
    // conditions below; the death test at the end covers such calls.
    if (r.pointer_type) {
      EXPECT_EQ(d->pointer_type(), r.pointer_type);
      EXPECT_EQ(d->pointer_type()->pointee_type(), d);  // inverse pair
    }
    // Checks the same pairing from the pointer's side: for float* the pointee is float, whose
    // pointer type must be this very descriptor again.
    if (r.pointee_type) {
      EXPECT_EQ(d->pointee_type(), r.pointee_type);
      EXPECT_EQ(d->pointee_type()->pointer_type(), d);
    }
    if (r.signed_type) {
      EXPECT_EQ(d->signed_type(), r.signed_type);
    }
    if (r.unsigned_type) {
      EXPECT_EQ(d->unsigned_type(), r.unsigned_type);
    }
    // The extra check for checknan matters for debug rows, where the answer has to leave the
    // flavour behind.
    if (r.same_width_uint) {
      EXPECT_EQ(d->same_width_uint_type(), r.same_width_uint);
      EXPECT_FALSE(d->same_width_uint_type()->is_checknan());
    }
    // Debug and plain flavours form closed pairs.
    EXPECT_EQ(d->checknan_type()->release_type(), d->release_type());
    // For checknan<int>, releasing gives int, whose debug flavour is checknan<int> again, the same
    // answer as asking directly. For int* both steps stay at int*.
    EXPECT_EQ(d->release_type()->checknan_type(), d->checknan_type());

    // The type index names exactly this descriptor.
    EXPECT_EQ(type_index_of(d), r.index);
    // Void's index of -1 would read in front of the table, so it is checked through type_index_of
    // alone.
    if (r.index >= 0) {
      EXPECT_EQ(type_index_table[r.index], d);
    }
  }
}

TEST(gpu_types, type_names_follow_the_backend_of_the_build_device) {
  for (const descriptor_row& r : rows) {
    SCOPED_TRACE(r.index);
    if (r.metal_name) {
      // Each call registers its own device, so the three names show that a descriptor follows the
      // device current at the call and keeps no name from an earlier backend: schar reads "char"
      // under 8 and "schar" under 4 and 0.
      EXPECT_EQ(name_on(r.d, 8), r.metal_name);
      EXPECT_EQ(name_on(r.d, 4), r.other_name);
      EXPECT_EQ(name_on(r.d, 0), r.other_name);
    } else {
      // One capture spans both throwing calls and its text is dropped, which keeps messages from
      // the expected exceptions out of the test output.
      testing::internal::CaptureStderr();
      EXPECT_THROW(name_on(r.d, 8), EX::syntax);
      EXPECT_THROW(name_on(r.d, 4), EX::syntax);
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST(gpu_types, debug_type_name_refusal_reports_its_message) {
  const printing_errors printing;  // the test reads the printed messages
  build_device_guard guard(8);
  const std::string text = "Sorry, the use of debug types is only allowed on the cpu backend.";
  // The capture starts right before the call, so the text compared below can hold nothing but what
  // this one exception prints. The later pointer case needs a capture of its own, as reading the
  // text ends the current one.
  testing::internal::CaptureStderr();
  EXPECT_THROW(C(float)->type_name(), EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAMRIX: Got exception: " + text + "\n");
  // The interface gives the bare message, without the prefix and newline that go to stderr.
  EXPECT_EQ(interface::tamrix_4_ex_what(), text);

  // A pointer to a debug type asks its pointee first and fails the same way.
  testing::internal::CaptureStderr();
  EXPECT_THROW(CP(int)->type_name(), EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAMRIX: Got exception: " + text + "\n");
}

TEST(gpu_types, type_names_need_a_build_device_except_void) {
  const printing_errors printing;  // the test reads the printed messages
  // The throws below depend on there being no device. A guard or fixture that left one registered
  // stops the test here instead of causing puzzling failures further down.
  ASSERT_EQ(current_build_device(), nullptr);
  testing::internal::CaptureStderr();
  // The missing device raises EX::integrity, which sets it apart from the EX::syntax of a debug
  // type. Pointers fail alike.
  EXPECT_THROW(D(int)->type_name(), EX::integrity);
  EXPECT_THROW(P(float)->type_name(), EX::integrity);
  // Both exceptions wrote into this capture, so just the start of the text is matched.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::StartsWith("TAMRIX: Got exception: error: "));
  EXPECT_THAT(std::string(interface::tamrix_4_ex_what()), testing::HasSubstr("no current device"));
  // Void answers without looking for a device, so it still works here.
  EXPECT_EQ(V->type_name(), "void");
}

// Records which folding overload a descriptor chose.
struct folding_probe : op_base {
  // Name of the overload called last. The selection test clears it before each call, so a name
  // left from the previous descriptor cannot pass for a new call.
  std::string called;
  bool is_pure() override { return true; }
  std::uint64_t hash() override { return 0; }
  bool equals(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }
  void calc() override {}
  // Each overload passes its own spelling and v in its exact type, so note sees the true size of
  // the value. The spellings must match those in the element table of the selection test.
  bool compute_constant(long long v) override { return note("long long", v); }
  bool compute_constant(int v) override { return note("int", v); }
  bool compute_constant(short v) override { return note("short", v); }
  bool compute_constant(signed char v) override { return note("signed char", v); }
  bool compute_constant(unsigned long long v) override { return note("unsigned long long", v); }
  bool compute_constant(unsigned int v) override { return note("unsigned int", v); }
  bool compute_constant(unsigned short v) override { return note("unsigned short", v); }
  bool compute_constant(unsigned char v) override { return note("unsigned char", v); }
  bool compute_constant(half v) override { return note("half", v); }
  bool compute_constant(float v) override { return note("float", v); }
  bool compute_constant(double v) override { return note("double", v); }
  bool compute_constant(bool v) override { return note("bool", v); }
  // The overload called, the bits of the value it was given, and what it answers.
  std::uint64_t bits = ~0ull;
  // What note returns. Tests vary it to see that a descriptor hands on the folder's answer.
  bool answer = true;
  // When set, note throws after recording the call, so the name and bits are still updated.
  bool raise = false;
  template <class A>
  bool note(const char* t, A v) {
    called = t;
    // The copy below writes just sizeof v bytes. Without this clearing, a half would replace 2 of
    // the 8 bytes and the other 6 would keep the all-ones start value, so a zero would not read as
    // 0.
    bits = 0;
    // Copying the representation tells -0.0, which has its sign bit set, from +0.0; a comparison
    // of values would treat them as equal. The widest overloads take 8 bytes, which just fill
    // bits.
    std::memcpy(&bits, &v, sizeof v);
    if (raise) throw EX::integrity();
    return answer;
  }
};

TEST(gpu_types, compute_constant_selects_the_overload_of_the_element_type) {
  // In the order of the type index, one entry for each pair of plain and debug type. Index 20 and
  // index 21 both divide to entry 10, "float".
  const char* element[12] = {"unsigned long long", "unsigned int", "unsigned short",
                             "unsigned char",      "long long",    "int",
                             "short",              "signed char",  "bool",
                             "double",             "float",        "half"};
  intrusive_ptr<folding_probe> probe(new folding_probe);
  // The table covers the scalars and pointers; void has no index and is checked after the loop.
  for (int i = 0; i < type_index_count; ++i) {
    SCOPED_TRACE(i);
    probe->called.clear();
    EXPECT_TRUE(type_index_table[i]->compute_constant(*probe));
    // Scalars and their debug flavours fold as T; pointers as bool.
    EXPECT_EQ(probe->called, i < 24 ? element[i / 2] : "bool");
  }
  probe->called.clear();
  // The probe would answer true, so the false comes from the void descriptor itself, and the empty
  // name confirms that no overload ran.
  EXPECT_FALSE(V->compute_constant(*probe));
  EXPECT_EQ(probe->called, "");
}

// A debug descriptor folds as its plain type does: the same overload, with the zero of T (all
// bits clear: false, +0.0, the half +0), and the folder's answer or exception passes unchanged.
TEST(gpu_types, debug_descriptors_fold_as_their_plain_type) {
  intrusive_ptr<folding_probe> probe(new folding_probe);
  // Odd indices below 24 are the debug scalars, and i - 1 is the plain partner of each.
  for (int i = 1; i < 24; i += 2) {
    SCOPED_TRACE(i);
    // Both answers are tried, as a descriptor that returned a fixed value would pass with one of
    // them. The loop ends with true.
    for (bool answer : {false, true}) {
      probe->answer = answer;
      EXPECT_EQ(type_index_table[i - 1]->compute_constant(*probe), answer);
      const std::string plain_call = probe->called;
      EXPECT_EQ(probe->bits, 0u);
      // Set back to all ones, so that the zero recorded for the plain type cannot stand in for a
      // value the debug descriptor never passed.
      probe->bits = ~0ull;
      EXPECT_EQ(type_index_table[i]->compute_constant(*probe), answer);
      EXPECT_EQ(probe->called, plain_call);
      EXPECT_EQ(probe->bits, 0u);
    }
    // Must be switched off again after the check, or the next plain descriptor's call would throw
    // instead of answering.
    probe->raise = true;
    EXPECT_THROW(type_index_table[i]->compute_constant(*probe), EX::integrity);
    probe->raise = false;
  }
}

// Operations that do not apply to a descriptor's kind end the process in internal_error.
struct inapplicable_case {
  // Shown in the trace, to tell which case failed.
  const char* name;
  // Wrapped in a function so that building the table runs nothing; the operation starts only
  // inside the death assertion.
  std::function<void()> call;
};

TEST(gpu_types_death, inapplicable_operations_end_in_internal_error) {
  // Static storage lets the genvec lambda name the variable without a capture.
  static int count = 0;
  const inapplicable_case cases[] = {
      {"pointee_type of int", [] { D(int)->pointee_type(); }},
      {"pointee_type of checknan<float>", [] { C(float)->pointee_type(); }},
      {"pointer_type of float*", [] { P(float)->pointer_type(); }},
      {"pointer_type of void", [] { V->pointer_type(); }},
      {"signed_type of bool", [] { D(bool)->signed_type(); }},
      {"unsigned_type of checknan<half>", [] { C(half)->unsigned_type(); }},
      {"signed_type of int*", [] { P(int)->signed_type(); }},
      {"same_width_uint_type of void", [] { V->same_width_uint_type(); }},
      {"create_constant of int*", [] { P(int)->create_constant(1.0); }},
      {"create_convert of void", [] { V->create_convert(nullptr); }},
      {"create_split of void", [] { V->create_split(nullptr); }},
      {"uav_create of bool", [] { D(bool)->uav_create(1); }},
      {"lds_create_fromsizescope of checknan<bool>",
       [] { C(bool)->lds_create_fromsizescope(4, memory::threadgroup); }},
      {"uav_create_fromtex of double*", [] { P(double)->uav_create_fromtex(1, nullptr, nullptr); }},
      {"genvec of int*", [] { P(int)->genvec(count, *reinterpret_cast<vecWELL512lib_impl*>(&count)); }},
      {"raise_internal_error of uint", [] { D(uint)->raise_internal_error(); }},
      {"load_bytes of uint*", [] { P(uint)->load_bytes(false, nullptr, nullptr); }},
      {"store_bytes of void", [] { V->store_bytes(false, nullptr, nullptr); }},
  };
  for (const inapplicable_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call runs in a child process, so each case can abort without ending the test run. Eq
    // demands that stderr hold this message and nothing else, and a call that returns normally
    // fails the assertion.
    EXPECT_EXIT(c.call(), KilledBySignal(SIGABRT), Eq("TAMRIX: Internal error.\n"));
  }
}

}  // namespace
