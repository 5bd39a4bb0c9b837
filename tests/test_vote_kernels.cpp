// Votes, shuffles and work-group reductions recorded by kernels of the header layer, on a device
// whose compiler keeps the texts: what they record, what the optimiser makes of constants, and
// the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "counting_device.hpp"
#include "tamrix.hpp"
#include "printing_errors.hpp"

namespace tamrix::test {
namespace {

using testing::HasSubstr;

// A kernel whose program function is given by the test.
struct program_kernel : kernel<program_kernel> {
  explicit program_kernel(std::function<void()> f) : f(std::move(f)) {}
  void program() override { f(); }
  std::function<void()> f;
};

struct vote_kernels : testing::Test {
  void SetUp() override {
    dev->backend_id = impl::backend_metal;
    dev->global_sync = false;  // no synchronisation buffer: the device has no memory
  }
  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }

  // The statements of the build of a kernel with the given local size.
  std::string body(std::function<void()> f, unsigned int local, bool optimise = false) {
    setenv("TAMRIX_OPTIMIZE", optimise ? "1" : "0", 1);
    program_kernel k(std::move(f));
    k.set_local_size(device(dev.get()), local);
    k.compile(device(dev.get()));
    auto* core = dynamic_cast<counting_core*>(slot_of(*k.handle(), *dev).core.get());
    if (!core) return "<no build>";
    const std::string text(core->text.begin(), core->text.end());
    const auto from = text.find("\n)\n{\n");
    return from == std::string::npos ? text : text.substr(from + 5);
  }

  impl::tamrix_device dev = impl::tamrix_device::adopt(new test_device("X"));
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(vote_kernels, AWorkGroupFunctionReadsItsValueThroughMemoryAndStaysInItsBlock) {
  // The call is in the block of the program function, though only the branch uses it.
  EXPECT_EQ(body(
                [] {
                  buffer_arg<int> out;
                  const gpu_type<int> s = work_group_scan_inclusive_max(out[local_id()]);
                  tamrix_if (local_id() == 0u) {
                    out[0u] = s;
                  }
                },
                64),
            "uint r0 = ((uint)(0u)) * ((uint)(1u));\n"
            "uint r1 = r0 + ((uint)(0u));\n"
            "uint r2 = r1 + ((uint)(0u));\n"
            "bool r3 = local_id == ((uint)(0u));\n"
            "uint r4 = local_id * ((uint)(1u));\n"
            "uint r5 = r4 + ((uint)(0u));\n"
            "uint r6 = r5 + ((uint)(0u));\n"
            "{\n"
            "{\n"
            "int r7 = gb2[r6];\n"
            "int r8 = r7;\n"
            "int r9 = work_group_scan_inclusive_max(r8);\n"
            "if (r3)\n"
            "{\n"
            "int r10 = r9;\n"
            "int r11 = r10;\n"
            "gb2[r2]=r11;\n"
            "}\n"
            "}\n"
            "}\n"
            "}\n");
}

TEST_F(vote_kernels, ShufflesRecordOneArrayAReadAndAWritePerMember) {
  const std::string text = body(
      [] {
        buffer_arg<float> out;
        const gpu_type<float> a(out[local_id()]);
        out[local_id()] = shuffle(a, local_id() ^ 1u, 2);
      },
      64);
  // The block start is local id AND -2; the position is clamped to the work-group.
  EXPECT_THAT(text, HasSubstr("uint r3 = local_id & ((uint)(4294967294u));\n"));
  EXPECT_THAT(text, HasSubstr("uint r9 = r8 + r3;\nuint r10 = min( r9, ((uint)(63u)) );\n"));
  EXPECT_THAT(text, HasSubstr("uint r22 = reinterpret<uint>(r21);\n"));
  EXPECT_THAT(text, HasSubstr("float r28 = reinterpret<float>(r27);\n"));
  EXPECT_EQ(count(text, "threadgroup uint lb"), 1u);
  EXPECT_EQ(count(text, "]=r24;"), 1u);
  EXPECT_EQ(count(text, "= lb"), 1u);
}

template <template <class> class V>
struct trio {
  V<float> x;
  V<bool> flag;
  V<unsigned long long> wide;
};

TEST_F(vote_kernels, MembersTravelAsUnsignedTypesOfTheirWidthAndBoolsAsInt) {
  const std::string text = body(
      [] {
        trio<gpu> t;
        t.x = 1.5f;
        t.flag = true;
        t.wide = 5ull;
        const trio<gpu> s = shuffle(t, gpu_type<unsigned int>(3u), 64);
        buffer_arg<float> out;
        out[0u] = s.x;
        out[1u] = convert<float>(s.flag);
        out[2u] = convert<float>(s.wide);
      },
      64);
  // One write and one read per member (released arrays give their storage to the next ones).
  EXPECT_EQ(count(text, "= lb"), 2u);
  EXPECT_EQ(count(text, "(lb"), 1u);
  EXPECT_EQ(count(text, "]=r"), 6u);  // three members and the three stores of the results
  // The float as its bits, the bool through an int, the 8-byte member as a uint2.
  EXPECT_THAT(text, HasSubstr("uint r56 = reinterpret<uint>(r55);\n"));
  EXPECT_THAT(text, HasSubstr("int r49 = (int)(r48);\nint r50 = r49;\nuint r51 = reinterpret<uint>(r50);\n"));
  EXPECT_THAT(text, HasSubstr("int r69 = reinterpret<int>(r68);\nbool r70 = (bool)(r69);\n"));
  EXPECT_THAT(text, HasSubstr("]=r46.to_uint2();\n"));
  EXPECT_THAT(text, HasSubstr("tamrix_uint64 r61 = tamrix_uint64::from_uint2(lb"));
  // Width 64 = local size: the block start is still local id AND -64.
  EXPECT_EQ(count(text, "local_id & ((uint)(4294967232u))"), 3u);
}

TEST_F(vote_kernels, ASumOverABlockShufflesOncePerDoubling) {
  const std::string text = body(
      [] {
        buffer_arg<unsigned int> out;
        out[local_id()] = impl::vote_reduce_add_uint(out[local_id()], 256);
      },
      256);
  EXPECT_EQ(count(text, "= lb"), 8u);
  // Width 1: x itself, no shuffle.
  EXPECT_EQ(count(body(
                      [] {
                        buffer_arg<unsigned int> out;
                        out[local_id()] = impl::vote_reduce_add_uint(out[local_id()], 1);
                      },
                      64),
                  "lb"),
            0u);
}

TEST_F(vote_kernels, SupportVoteIsAlwaysNo) { EXPECT_FALSE(support_vote()); }

struct refusal {
  const char* name;
  unsigned int local;
  std::function<void()> program;
  const char* text;
};

TEST_F(vote_kernels, WidthsThatDoNotFitAreRefused) {
  const printing_errors printing;  // the test reads the printed messages
  const refusal cases[] = {
      {"shuffle of width 0", 64,
       [] { shuffle(gpu_type<float>(1.0f), local_id(), 0); },
       "shuffle: width=0, must be a power of 2 or equal to local_size=64, nonzero, and smaller or "
       "equal to local_size()"},
      {"shuffle wider than the work-group", 64,
       [] { shuffle(gpu_type<int>(1), local_id(), 128); },
       "shuffle: width=128, must be a power of 2 or equal to local_size=64, nonzero, and smaller "
       "or equal to local_size()"},
      {"shuffle of width neither a power of two nor the local size", 96,
       [] { shuffle(gpu_type<int>(1), local_id(), 48); },
       "shuffle: width=48, must be a power of 2 or equal to local_size=96, nonzero, and smaller "
       "or equal to local_size()"},
      {"ballot of width 24", 64, [] { ballot(gpu_type<bool>(true), 24); },
       "width must be a power of 2"},
      {"ballot of width 0", 64, [] { ballot(gpu_type<bool>(true), 0); },
       "width must be a power of 2"},
      {"ballot of width 32 in 16 threads", 16, [] { ballot(gpu_type<bool>(true), 32); },
       "shuffle: width=32, must be a power of 2 or equal to local_size=16, nonzero, and smaller or "
       "equal to local_size()"},
      {"ballot of width 96", 192, [] { ballot(gpu_type<bool>(true), 96); },
       "width must be a power of 2"},
      {"ballot of width 64 in 96 threads", 96, [] { ballot(gpu_type<bool>(true), 64); },
       "ballot: width=64 must divide local_size=96"},
      {"all in 96 threads", 96, [] { work_group_all(gpu_type<bool>(true)); },
       "Width must be a power of 2 and <= local_size()"},
      {"any in 96 threads", 96, [] { work_group_any(gpu_type<bool>(true)); },
       "Width must be a power of 2 and <= local_size()"},
      {"sum over a block of a width neither a power of two nor the local size", 64,
       [] { impl::vote_reduce_add_uint(gpu_type<unsigned int>(1u), 48); },
       "Width must be a power of 2 and/or equal to local_size()"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    program_kernel k(c.program);
    k.set_local_size(device(dev.get()), c.local);
    k.set_global_size(device(dev.get()), 4 * c.local);
    EXPECT_THROW(k.compile(device(dev.get())), impl::EX::syntax);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("TAMRIX: Got exception: ") + c.text + "\n");
  }
}

}  // namespace
}  // namespace tamrix::test
