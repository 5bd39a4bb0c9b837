// Bad inputs through the header layer on the default device: kernel calls whose memory objects
// do not match the kernel's arguments, sizes that overflow, kernel-side misuse, and how the
// exceptions carry their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bits/env_implbase.hpp"
#include "softmetal/test_hooks.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

using testing::HasSubstr;

// Each test holds its own handle to the default device.
struct layer_bad_inputs : testing::Test {
  device d = device::default_device();
};

// The text of the library exception f throws (and that it throws one of kind E).
template <class E, class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Returned when f ends normally, so the comparison at the caller fails with a readable text. An
  // exception that is not an E leaves this function and fails the test.
  return "<no exception>";
}

// out[i] := i for the first 64 elements of an unsigned int buffer and a float buffer.
struct two_buffers : kernel<two_buffers> {
  // The order of the declarations fixes the argument numbers: counts is argument 1 and values is
  // argument 2, which the expected messages refer to.
  void program() override {
    buffer_arg<unsigned int> counts;
    buffer_arg<float> values;
    counts[global_id()] = global_id();
    values[global_id()] = convert<float>(global_id());
  }
};

// A refused call must change nothing and must leave the kernel usable. The buffers are therefore
// compared after all the refusals, and the same kernel object is then run with the right
// arguments.
TEST_F(layer_bad_inputs, CallsWithObjectsOtherThanTheKernelDeclaresAreRefused) {
  two_buffers k;
  // The 64 threads, in four groups of 16, match the 64 elements, so each thread writes one element
  // of its own.
  k.set_local_size(d, 16);
  k.set_global_size(d, 64);
  // Filled with 7 so that a kernel that ran in spite of a refusal would show in the contents.
  buffer<unsigned int> counts(d, std::vector<unsigned int>(64, 7));
  buffer<float> values(d, std::vector<float>(64, 7.0f));
  buffer<unsigned short> shorts(d, std::vector<unsigned short>(64, 7));
  image<float> picture(d, {8, 8});
  // Default constructed, so it has the right element type but no memory behind it; it is reported
  // like a null entry.
  buffer<unsigned int> empty;
  struct call_case {
    const char* what;
    // The array behind each list lives as long as the cases array, as the lists are initialised
    // directly inside it.
    std::initializer_list<const tex_arg_base*> objects;
    const char* detail;
  };
  const std::string prefix = "TAMRIX: kernel called with wrong buffer arguments: ";
  const call_case cases[] = {
      {"swapped", {&values, &counts},
       "argument 1: kernel declares buffer<unsigned int>, got buffer<float>."},
      {"float for unsigned int", {&counts, &counts},
       "argument 2: kernel declares buffer<float>, got buffer<unsigned int>."},
      {"unsigned short for unsigned int", {&shorts, &values},
       "argument 1: kernel declares buffer<unsigned int>, got buffer<unsigned short>."},
      {"image for a buffer", {&counts, &picture},
       "argument 2: kernel declares buffer<float>, got image2d<float>."},
      {"null entry", {&counts, nullptr}, "argument 2 is null."},
      {"a buffer without memory", {&empty, &values}, "argument 1 is null."},
      {"one too few", {&counts}, "the kernel declares 2 buffer and image arguments, the call "
                                 "passes 1."},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal<impl::EX::syntax>([&] { k.run(d, c.objects).wait(); }),
              prefix + c.detail);
  }
  EXPECT_EQ(counts.to_vector(), std::vector<unsigned int>(64, 7));
  EXPECT_EQ(values.to_vector(), std::vector<float>(64, 7.0f));
  EXPECT_EQ(shorts.to_vector(), std::vector<unsigned short>(64, 7));
  k.run(d, {&counts, &values}).wait();
  // The last element held 7 before, so 63 proves that the accepted call ran and reached the end of
  // the buffer.
  EXPECT_EQ(counts.to_vector()[63], 63u);
}

// A 64-bit element is stored as 2 elements, so 2^63 + 1 of them need 2^64 + 2, which would wrap
// round to 2 and pass as a tiny buffer. The size has to be refused before it is used.
TEST_F(layer_bad_inputs, SizesThatOverflowAreRefused) {
  EXPECT_THAT(refusal<impl::EX::memory>(
                  [&] { buffer<std::uint64_t> b(d, (std::uint64_t(1) << 63) + 1); }),
              HasSubstr("records of 2 elements each has more elements than 64 bits can count."));
  EXPECT_EQ(impl::element_count(3, 4), 12u);
  // 2^62 * 8 is 2^65, which wraps to 0 in 64 bits, while 3 * 4 above is an ordinary product.
  EXPECT_THAT(refusal<impl::EX::memory>([] { impl::element_count(std::uint64_t(1) << 62, 8); }),
              HasSubstr("has more elements than 64 bits can count."));
  // Extents are numbered from 0, so the zero in second place is extent 1.
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { image<float> i(d, {4, 0}); }),
              HasSubstr("extent 1 is 0"));
  EXPECT_THAT(refusal<impl::EX::syntax>([&] {
                // The export reports failure through its return code, and check turns that code
                // into the exception.
                impl::check(impl::interface::tamrix_4E_device_set(d.handle(), 0, -256));
              }),
              HasSubstr("the local size -256 is negative"));
  // After the refused setting, the member function and the export must still give the same local
  // size.
  EXPECT_EQ(d.default_local_size(), unsigned(impl::interface::tamrix_4_device_get(d.handle(), 4)));
  // Constructing a device from null is allowed; the refusal comes with the first use that needs a
  // real one.
  EXPECT_THAT(refusal<impl::EX::syntax>([] { device(nullptr).name(); }),
              HasSubstr("the device object holds no device."));
}

// Compare-exchange of an int expected value with an unsigned int new value.
struct mixed_exchange : kernel<mixed_exchange> {
  void program() override {
    buffer_arg<unsigned int> words;
    // Bound by reference, so the handle passed on is that of the buffer element and not of a
    // copied value.
    gpu_type<unsigned int>& w = words[0u];
    const gpu_type<int> expected(0);
    gpu_type<unsigned int> wanted(1u);
    // The failure code becomes an exception here, inside program(), and leaves through the compile
    // call that runs it.
    impl::check(impl::interface::tamrix_4E_atomic_cmpxchg(w.handle(), expected.handle(),
                                                          wanted.handle()));
  }
};

// More assertions than the report word can tell apart at this global size.
struct many_assertions : kernel<many_assertions> {
  void program() override {
    // The loop runs on the host while recording, so it records four separate assertions and leaves
    // no loop in the kernel.
    for (int i = 0; i < 4; ++i) tamrix_assert(global_id() != 1000000u + i);
  }
};

TEST_F(layer_bad_inputs, KernelSideMisuseIsRefusedWithItsReason) {
  mixed_exchange x;
  // Compiling is enough to get the refusal, because program() runs while the kernel is recorded;
  // no buffers or run are needed.
  EXPECT_EQ(refusal<impl::EX::syntax>([&] { x.compile(d); }),
            "error: atomic_cmpxchg: the expected value is of type int, the new value of type "
            "unsigned int; both must be of one type.");
  many_assertions a;
  a.set_local_size(d, 256);
  // 2^30 is the 1073741824 threads named in the message, which leaves room for 3 assertions, so
  // the fourth one is refused.
  a.set_global_size(d, 1u << 30);
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { a.compile(d); }),
              HasSubstr("error: kernel assertion 4 (test_layer_bad_inputs.cpp:"));
  // Compiling again must fail in the same way, so the first failure must not leave the kernel
  // marked as built.
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { a.compile(d); }),
              HasSubstr("with a global size of 1073741824 threads a kernel can hold at most 3 "
                        "assertions"));
}

// Outside debug level 1 a caught exception leaves stderr empty, so programs that handle it are not
// given extra output.
TEST_F(layer_bad_inputs, ACaughtExceptionIsPrintedOnlyAtDebugLevelOne) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(image<float>(d, {4, 0}), impl::EX::syntax);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // debug_level is global to the process. It is put back directly after the throwing statement,
  // which EXPECT_THROW contains, so later tests see the old value.
  const int saved = impl::debug_level;
  impl::debug_level = 1;
  testing::internal::CaptureStderr();
  EXPECT_THROW(image<float>(d, {4, 0}), impl::EX::syntax);
  impl::debug_level = saved;
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::StartsWith("TAMRIX: Got exception: error: tamrix_43E_image_create: "
                                  "extent 1 is 0"));
}

struct failing_build : kernel<failing_build> {
  // Nothing is wrong with this program; the test below makes its build fail from outside.
  void program() override {
    buffer_arg<unsigned int> out;
    out[global_id()] = 3u;
  }
};

TEST_F(layer_bad_inputs, AFailedCompileNamesTheKernelAndKeepsItsSource) {
  failing_build k;
  // The hook is armed immediately before the compile, so that this kernel's library is the next
  // one created.
  softmetal::test::fail_next_library_creation();
  const std::string text = refusal<impl::EX::syntax>([&] { k.compile(d); });
  EXPECT_THAT(text, testing::StartsWith("Compilation of kernel 'tamrix::test::(anonymous "
                                        "namespace)::failing_build' failed: "));
  const std::string marker = " Its source is in ";
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  // Takes what follows the marker, without the final character of the message. With the marker at
  // 100 in a text of 150 characters, its 18 characters end at 118 and the path is the 31
  // characters up to index 148.
  const std::string path = text.substr(at + marker.size(), text.size() - at - marker.size() - 1);
  // The per-user directory, which the exit-time clean-up leaves alone.
  EXPECT_EQ(path.substr(0, path.rfind('/')),
            impl::tempdir_env::instance().user_directory().string());
  std::ifstream in(path);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved file must hold the generated kernel and not just exist.
  EXPECT_THAT(source, HasSubstr("kernel void tamrix_kernel"));
  // The source is kept for the user on purpose, so the test has to delete it itself.
  std::remove(path.c_str());
  softmetal::test::reset_hooks();
  k.compile(d);  // the next attempt builds
}

// A kernel compiler that cannot start (an executable file the system cannot run) and one that
// runs past the compile limit: setting up the device, which compiles its probe kernels, fails
// with the compiler's trouble in the exception's text, stated once. The compiler's path is read
// once per process, and kernels built by another compiler are not reused: each case runs in a
// child process of its own, this test binary again with this test only.
TEST(compiler_faults, ACompilerThatCannotStartOrIsStoppedFailsWithItsCause) {
  // The variable is set only by the parent part below, so finding it means this process is the
  // child. Its value is the text the failure must contain.
  if (const char* expected = std::getenv("TAMRIX_TEST_COMPILER_FAULT")) {
    std::string text = "<no exception>";
    try {
      device::default_device();
    } catch (const std::exception& e) {
      text = e.what();
    }
    // Counts the occurrences of the expected text. Exactly one is required: zero means that the
    // cause was lost, two that it was repeated while the error was passed upwards.
    std::size_t count = 0;
    for (std::size_t at = text.find(expected); at != std::string::npos;
         at = text.find(expected, at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << text;
    // The source of the kernel that failed stays for the user: this test's goes.
    const std::string marker = " Its source is in ";
    const std::size_t source = text.find(marker);
    if (source != std::string::npos) {
      // The path ends with the six characters of .metal, so its length is end + 6 minus the
      // position where the marker ends.
      const std::size_t end = text.find(".metal", source);
      if (end != std::string::npos)
        std::remove(text.substr(source + marker.size(), end + 6 - source - marker.size()).c_str());
    }
    // Without this return the child would go on to the parent part and start children of its own.
    return;
  }
  // A writable array is needed, because mkdtemp replaces the six X characters in place.
  char directory[] = "/tmp/tamrix-compiler-faults-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  const std::string unrunnable = dir + "/unrunnable-clang", hanging = dir + "/hanging-clang";
  // An executable file without content is one the kernel refuses to start, with the error text
  // Exec format error. The temporary stream closes at the end of the statement, so the file is no
  // longer open for writing when it is executed.
  std::ofstream(unrunnable) << "";
  // With exec the sleep takes over the shell's process, so stopping the compiler stops the sleep
  // too and leaves nothing behind for the rest of the 60 seconds.
  std::ofstream(hanging) << "#!/bin/sh\nexec sleep 60\n";
  // Files made through a stream have no execute permission, so it has to be added before they can
  // stand in for a compiler.
  ASSERT_EQ(chmod(unrunnable.c_str(), 0700), 0);
  ASSERT_EQ(chmod(hanging.c_str(), 0700), 0);
  struct fault {
    // An empty seconds string means that the limit variable is not set for that child.
    std::string compiler, seconds, expected;
  };
  const fault faults[] = {
      {unrunnable, "", "cannot start " + unrunnable + ": Exec format error"},
      {hanging, "0.5",
       "ran past the compile limit of 0.5 s (SOFTMETAL_COMPILE_SECONDS) and was stopped."},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.compiler);
    const std::string output = dir + "/output";
    // Output still buffered is written out before the fork, so that the child does not start with
    // a copy of it.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's stdout and stderr both go to this file, which the parent reads back to explain
      // a failure.
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("TAMRIX_TEST_COMPILER_FAULT", f.expected.c_str(), 1);
      setenv("SOFTMETAL_CLANGXX", f.compiler.c_str(), 1);
      if (!f.seconds.empty()) setenv("SOFTMETAL_COMPILE_SECONDS", f.seconds.c_str(), 1);
      // Starts this same binary as a fresh process image, so the compiler path is read anew from
      // the environment set just above.
      execl("/proc/self/exe", "test",
            "--gtest_filter=compiler_faults.ACompilerThatCannotStartOrIsStoppedFailsWithItsCause",
            static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and stream buffers inherited
      // from the parent, and 127 makes the status check below fail.
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    // Polls without blocking, 1200 times with 0.1 s between, which gives the child 120 s. waitpid
    // returns 0 while it is still running.
    for (int i = 0; i < 1200 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(100000);
    }
    if (!ended) {
      // A child that hangs is killed and then waited for, so that it neither stays as a zombie nor
      // holds up the next case.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::ifstream in(output);
    const std::string printed((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_TRUE(ended) << "the child did not end within two minutes";
    // The test binary exits with 0 only if its checks passed, so this carries the child's result
    // over to the parent; a killed child fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    // Removed in each round, and the two compilers after the loop, because rmdir deletes only an
    // empty directory.
    std::remove(output.c_str());
  }
  std::remove(unrunnable.c_str());
  std::remove(hanging.c_str());
  rmdir(directory);
}

// Recording traps: a C++ break or return out of a range loop's body (the loop would keep
// running), and a buffer argument declared as a member of the kernel class.
struct host_break : kernel<host_break> {
  bool by_return = false;
  // The body of the loop runs on the host while it is recorded, so break and return here leave the
  // recording itself instead of becoming kernel code. by_return picks which of the two is tried.
  void program() override {
    buffer_arg<unsigned int> out;
    for (auto& i : range(0u, 8u)) {
      out[i] = i;
      if (by_return) return;
      break;
    }
  }
};
struct member_buffer : kernel<member_buffer> {
  // Constructed together with the kernel object, before any program() runs, which is why the
  // refusal already comes from the declaration of the object.
  buffer_arg<unsigned int> out;
  void program() override { out[global_id()] = 1u; }
};
// A loop left with gpu_break, and one whose body ends with a C++ continue.
struct gpu_side_break : kernel<gpu_side_break> {
  void program() override {
    buffer_arg<unsigned int> out;
    for (auto& i : range(0u, 8u)) {
      out[i] = i;
      // The store comes before the break, so element 2 is still written and the loop ends there.
      tamrix_if (i == 2u) gpu_break();
    }
    // A continue as the last statement gets back to the loop's own step just as reaching the end
    // of the body does, so it is accepted.
    for (auto& i : range(3u, 8u)) {
      out[i] = out[i] + 10u;
      continue;
    }
  }
};

TEST_F(layer_bad_inputs, HostBreaksAndMemberBuffersAreRefusedWhenRecorded) {
  const std::string break_text =
      "error: a C++ break or return left the body of a range loop; the kernel would keep "
      "looping. Leave GPU loops with tamrix::gpu_break().";
  for (const bool by_return : {false, true}) {
    host_break k;
    k.by_return = by_return;
    EXPECT_EQ(refusal<impl::EX::syntax>([&] { k.compile(d); }), break_text) << by_return;
  }
  // No compile is called: making the object must already throw.
  EXPECT_EQ(refusal<impl::EX::syntax>([&] { member_buffer k; }),
            "error: buffer_arg<unsigned int> declared outside a program function (as a member "
            "of the kernel class?); declare buffer arguments inside program().");

  gpu_side_break k;
  // One thread in all, so that the second loop adds its 10 to each element once.
  k.set_local_size(d, 1);
  k.set_global_size(d, 1);
  buffer<unsigned int> out(d, std::vector<unsigned int>(8, 0));
  k.run(d, {&out}).wait();
  // The first loop writes 0, 1, 2 and then breaks, leaving zeros behind it; the second adds 10 to
  // elements 3 to 7.
  EXPECT_EQ(out.to_vector(), (std::vector<unsigned int>{0, 1, 2, 10, 10, 10, 10, 10}));
}

// Recording calls made while no kernel is being built, and parameter words a kernel does not take.
struct reads_param : kernel<reads_param> {
  std::int32_t word = 0;
  // The kernel declares one parameter word, so param(0) is the only index it may read.
  reads_param() : kernel(1) {}
  void program() override {
    buffer_arg<unsigned int> out;
    out[0u] = param(word);
  }
};

// Each refusal names the call; a host number given where a value is taken becomes a value first.
const std::string outside_a_build =
    " used outside a program function: it records kernel code, which only a kernel's program() "
    "does while the kernel is built.";

// call is the name that the message gives, between the prefix TAMRIX: and the common ending above.
struct call_case {
  const char* call;
  std::function<void()> record;
};

// Each action is tried with no build in progress and must be refused by name. The second half
// checks the index given to param() during a build.
TEST_F(layer_bad_inputs, RecordingOutsideABuildAndUndeclaredParameterWordsAreRefused) {
  const call_case calls[] = {
      {"gpu_type<int>", [] { gpu_type<int> x = 5; }},
      {"gpu_type<float>", [] { gpu_type<float> y; }},
      {"gpu_type<unsigned int>", [] { gather(0u, 1u); }},
      {"param()", [] { param(0); }},
      {"global_id()", [] { global_id(); }},
      {"local_id()", [] { local_id(); }},
      {"group_id()", [] { group_id(); }},
      {"range()", [] { range(0u, 4u); }},
      {"gpu_cout", [] { gpu_cout << 1u << gpu_endl; }},
      {"local_array", [] { local_array<float> a(4); }},
      {"private_array", [] { private_array<float> a(4); }},
  };
  for (const call_case& c : calls)
    EXPECT_EQ(refusal<impl::EX::syntax>(c.record),
              "TAMRIX: " + std::string(c.call) + outside_a_build);
  EXPECT_EQ(refusal<impl::EX::syntax>([] { image_arg<float> picture; }),
            "error: image_arg<float> declared outside a program function (as a member of the "
            "kernel class?); declare image arguments inside program().");
  const std::string name = "tamrix::test::(anonymous namespace)::reads_param";
  // 1 is the first index past the single declared word, 3 lies further out, and -1 checks that a
  // negative index is not taken for a valid one.
  for (const std::int32_t word : {1, 3, -1}) {
    reads_param k;
    k.word = word;
    EXPECT_EQ(refusal<impl::EX::syntax>([&] { k.compile(d); }),
              "TAMRIX: kernel '" + name + "': param(" + std::to_string(word) +
                  ") is not one of its parameter words: it takes 1 (param(0) to param(0)), the "
                  "first argument of the kernel's constructor.");
  }
  reads_param k;
  k.set_local_size(d, 1);
  k.set_global_size(d, 1);
  buffer<unsigned int> out(d, std::vector<unsigned int>{0});
  // The third argument supplies the parameter words, so 42 reaches element 0 through param(0).
  k.run(d, {&out}, {42}).wait();
  EXPECT_EQ(out.to_vector()[0], 42u);
}

// A program function that keeps values after its build, which then fails; the values are taken
// away and the next build works.
struct keeps_values : kernel<keeps_values> {
  bool keep = true;
  // Owned by the kernel object and not by program(), so these values are still alive when the
  // build ends, which is what makes it fail.
  std::unique_ptr<gpu_type<unsigned int>> number;
  std::unique_ptr<gpu_type<bool>> flag;
  void program() override {
    buffer_arg<unsigned int> out;
    if (keep) {
      number = std::make_unique<gpu_type<unsigned int>>(global_id());
      // Comparing the kept value is fine at this point, as the build is still in progress.
      flag = std::make_unique<gpu_type<bool>>(*number == 0u);
    }
    out[global_id()] = 1u;
  }
};

// First the build fails because values outlive it. Then each operation on the kept values is
// refused, and once they are gone the same kernel builds and runs.
TEST_F(layer_bad_inputs, ValuesKeptFromABuildAreRefusedOutsideIt) {
  keeps_values k;
  EXPECT_EQ(refusal<impl::EX::syntax>([&] { k.compile(d); }),
            "Some gpu variables are alive outside kernel generation!");
  // The references point into k, so they may be used only until the two resets further down.
  const gpu_type<unsigned int>& n = *k.number;
  const gpu_type<bool>& b = *k.flag;
  const call_case calls[] = {
      {"operator + (or -)", [&] { n + n; }},
      {"operator ==", [&] { n == n; }},
      {"operator !", [&] { !b; }},
      {"select()", [&] { select(b, n, n); }},
      {"min()", [&] { min(n, n); }},
      {"convert()", [&] { convert<float>(n); }},
      {"An assignment of a gpu_type", [&] { gpu_type<unsigned int> copy(n); }},
      {"tamrix_if", [&] { tamrix_if (b) {} }},
      {"tamrix_while", [&] { tamrix_while (b) {} }},
      {"gather()", [&] { gather(n, n); }},
      {"tamrix_assert()", [&] { tamrix_assert(b); }},
      {"A work-group reduction or scan", [&] { work_group_reduce_add(n); }},
      {"work_group_all()", [&] { work_group_all(b); }},
  };
  for (const call_case& c : calls)
    EXPECT_EQ(refusal<impl::EX::syntax>(c.record),
              "TAMRIX: " + std::string(c.call) + outside_a_build);
  // Both values are released, and keep is cleared so that the next build does not store new ones.
  k.number.reset();
  k.flag.reset();
  k.keep = false;
  k.set_local_size(d, 1);
  k.set_global_size(d, 1);
  buffer<unsigned int> out(d, std::vector<unsigned int>{0});
  k.run(d, {&out}).wait();
  EXPECT_EQ(out.to_vector()[0], 1u);
}

// A kernel built inside the program function of another.
struct inner_kernel : kernel<inner_kernel> {
  void program() override {
    buffer_arg<unsigned int> out;
    out[global_id()] = 1u;
  }
};
struct outer_kernel : kernel<outer_kernel> {
  const device* d = nullptr;
  inner_kernel* inner = nullptr;
  void program() override {
    buffer_arg<unsigned int> out;
    // When inner is not built yet, this throws out of the outer program, so the line after it is
    // not recorded.
    inner->compile(*d);
    out[global_id()] = 2u;
  }
};

// The refused build must not damage either kernel: inner is then compiled by itself, after which
// the same call inside the outer program goes through.
TEST_F(layer_bad_inputs, ABuildStartedInsideABuildIsRefusedWithBothKernels) {
  inner_kernel inner;
  outer_kernel outer;
  outer.d = &d;
  outer.inner = &inner;
  EXPECT_EQ(refusal<impl::EX::syntax>([&] { outer.compile(d); }),
            "TAMRIX: kernel 'tamrix::test::(anonymous namespace)::inner_kernel' was to be built "
            "inside the program function of kernel 'tamrix::test::(anonymous "
            "namespace)::outer_kernel' (a call, compile or size query of it there); build it "
            "before, outside that program function.");
  inner.compile(d);  // both build once apart
  outer.compile(d);
}

TEST_F(layer_bad_inputs, SettingsOnNoDeviceAndAccessBitsWithoutMeaningAreRefused) {
  inner_kernel k;
  // A device object that holds no device; the settings must refuse it and not quietly store a
  // size.
  const device none(nullptr);
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { k.set_local_size(none, 32); }),
              HasSubstr("tamrix_4_fk_force_set: the device is null."));
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { k.set_global_size(none, 32); }),
              HasSubstr("the device is null."));
  // 0 asks for no access and 4 is discard without read or write. 8 is an unknown bit, 99 has read
  // and write set but further bits too, and -1 has all bits set.
  for (const std::int32_t bits : {0, 4, 8, 99, -1}) {
    EXPECT_EQ(refusal<impl::EX::syntax>([&] { texture<unsigned int, unsigned int> t(d, 4, nullptr, bits); }),
              "error: tamrix_43E_tex_create: access bits " + std::to_string(bits) +
                  " are not read (1), write (2) or both, with or without discard (4).")
        << bits;
  }
  buffer<unsigned int> b(d, std::vector<unsigned int>{1, 2});
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { b.map(0); }),
              HasSubstr("tamrix_43E_tex_lock_map: access bits 0 are not"));
  // The refused map leaves no lock behind, so a read map of the same buffer works directly
  // afterwards.
  EXPECT_EQ(b.map(1)[1], 2u);
}

// A map outlives the buffer handle it came from: the memory stays until the map goes.
TEST_F(layer_bad_inputs, AMapKeepsItsMemoryAfterTheBufferGoes) {
  {
    // The buffer is a temporary that is gone at the end of this statement, so from here on only
    // the map keeps the memory.
    auto m = buffer<unsigned int>(d, std::vector<unsigned int>{5, 6, 7}).map();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2], 7u);
    m[0] = 9;  // a write into memory the map still holds
    EXPECT_EQ(m[0], 9u);
  }
  auto b = std::make_unique<buffer<unsigned int>>(d, std::vector<unsigned int>(1024, 3u));
  auto m = b->map();
  // The same check with a named buffer that is destroyed explicitly while its map is open,
  // followed by writes through all 1024 elements.
  b.reset();
  for (unsigned int& x : m) x += 1;
  EXPECT_EQ(m[1023], 4u);
}

// Sampler modes with bits that name no setting.
struct odd_sampler : kernel<odd_sampler> {
  std::uint32_t mode = 0;
  void program() override {
    image_arg<float> in;
    buffer_arg<float> out;
    const gpu_type<float> half(0.5f);
    // The mode is a host number fixed while recording, so a bad one is refused by compile and not
    // when the kernel runs.
    out[0u] = in.sample(mode, half, half)[0];
  }
};

// The message must show the whole mode but name only the bits without meaning. The accepted mode
// is compiled alone at the end, so the refusals are due to the extra bit.
TEST_F(layer_bad_inputs, SamplerModesWithUnknownBitsAreRefused) {
  const std::uint32_t good = address_clamp_to_edge | filter_nearest;
  for (const std::uint32_t extra : {0x100u, 0x80000000u}) {
    odd_sampler k;
    k.mode = good | extra;
    std::ostringstream text;
    // std::hex stays in force for the rest of the stream, so both numbers come out in hexadecimal.
    text << std::hex << "sampler_mode: mode 0x" << (good | extra) << " holds bits 0x" << extra
         << " that are no address mode, filter or coord_normalized.";
    EXPECT_EQ(refusal<impl::EX::syntax>([&] { k.compile(d); }), text.str());
  }
  odd_sampler k;
  k.mode = good;
  k.compile(d);
}

// The memory objects a kernel binds are limited; the refusal says how many arguments fit.
template <int N>
struct many_buffers : kernel<many_buffers<N>> {
  void program() override {
    // The arguments are held by pointer, so that growth of the vector does not move or copy a
    // buffer_arg already declared, and all of them stay alive until the last one is written.
    std::vector<std::unique_ptr<buffer_arg<unsigned int>>> args;
    for (int i = 0; i < N; ++i) args.push_back(std::make_unique<buffer_arg<unsigned int>>());
    (*args.back())[0u] = 1u;
  }
};

// Of the 31 buffers a kernel can bind, 2 are taken by the kernel itself, which leaves 29. One more
// is refused and exactly 29 must still compile, so the limit is checked from both sides.
TEST_F(layer_bad_inputs, MoreBufferArgumentsThanAKernelBindsAreRefusedWithTheLimit) {
  many_buffers<30> k;
  EXPECT_THAT(refusal<impl::EX::syntax>([&] { k.compile(d); }),
              testing::EndsWith("many_buffers<30>' declares 30 buffer_arg arguments; a kernel "
                                "binds at most 31 buffers, and this one needs 2 of them itself, so "
                                "it can take at most 29. Pass the data in fewer, larger buffers."));
  many_buffers<29> fits;
  fits.compile(d);
}

// A kernel of any name: the name reaches the kernel text only as a comment that cannot end early.
struct named_kernel : full_kernel {
  // Derives from full_kernel directly, because there the name is passed in as text.
  explicit named_kernel(const std::string& name) : full_kernel(name) {}
  void program() override {
    buffer_arg<unsigned int> out;
    out[global_id()] = 7u;
  }
};

TEST_F(layer_bad_inputs, KernelsOfAnyNameBuildAndRun) {
  // Each name would break out of a careless comment: a line break followed by a directive, a
  // trailing backslash that joins the next line, an end-of-comment mark, and a length of 100000
  // characters.
  const std::string names[] = {"my kernel\n#define r1 (", "a backslash at the end\\",
                               "\"quotes\" */ /* and\r\na second line", std::string(100000, 'k')};
  for (const std::string& name : names) {
    // Only the first 40 characters are traced, which keeps the output short for the very long
    // name.
    SCOPED_TRACE(name.substr(0, 40));
    named_kernel k(name);
    k.set_local_size(d, 4);
    k.set_global_size(d, 4);
    buffer<unsigned int> out(d, std::vector<unsigned int>(4, 0));
    k.run(d, {&out}).wait();
    // The result is compared as well, since a name that swallowed part of the kernel text could
    // still leave something that compiles.
    EXPECT_EQ(out.to_vector(), std::vector<unsigned int>(4, 7u));
  }
}

}  // namespace
}  // namespace tamrix::test
