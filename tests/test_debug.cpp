// The error frame: codes and exception classes in both directions, message streams, the fatal
// reporters and type names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "bits/debug.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using testing::Eq;
using testing::KilledBySignal;

namespace {

// Runs f and returns what it wrote to standard error.
template <class F>
std::string stderr_of(F&& f) {
  // gtest allows one stderr capture at a time, so f must not throw: the capture would stay open
  // and the next call would abort. Calls must not nest either.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// An `E` export failing the library's way: kind-1 message, then the exception class.
template <class E>
void check_library_code(int code) {
  SCOPED_TRACE(code);
  const std::string text = "failure " + std::to_string(code);
  // -1 is none of the codes expected here, so a frame that gave no result shows up in the
  // comparison below.
  errno_type r = -1;
  std::string err = stderr_of([&] {
    r = export_frame([&] {
      // The temporary stream ends at the semicolon and delivers its text there, so the message is
      // in place before the throw.
      message_stream(1) << "failure " << code;
      throw E();
    });
  });
  EXPECT_EQ(r, code);
  // The caller gets the text with the code; at debug level 0 nothing is printed.
  EXPECT_EQ(err, "");
  EXPECT_EQ(tamrix_4_ex_what(), text);

  // Header side: back to the same class, with the same text.
  try {
    errno_to_exception(r);
    ADD_FAILURE() << "errno_to_exception returned";
  } catch (const EX::tamrix_exception& e) {
    // typeid on the reference compares the dynamic class. The catch by base alone would accept a
    // wrong sibling, such as EX::general for code 3.
    EXPECT_EQ(typeid(e), typeid(E));
    EXPECT_EQ(e.what(), text);
  } catch (...) {
    ADD_FAILURE() << "wrong exception type";
  }
}

// Unrelated to the library's and the standard exception classes. The value lets a test tell that
// the very exception thrown comes back.
struct user_error {
  int value;
};

// The kernel's program call: a flagged user exception becomes EX::user.
void run_program_call() {
  if (user_exception_flag) {
    // Cleared before throwing, so one user exception is reported once and the next program call
    // starts with the flag down.
    user_exception_flag = false;
    throw EX::user();
  }
}

}  // namespace

TEST(ErrorFrame, LibraryExceptionsRoundTrip) {
  // The code is part of each text, so "failure 2" cannot be mistaken for a "failure 1" left over
  // from the call before.
  check_library_code<EX::general>(1);
  check_library_code<EX::integrity>(2);
  check_library_code<EX::syntax>(3);
  check_library_code<EX::memory>(4);
  check_library_code<EX::assertion>(5);
  check_library_code<EX::backend>(6);
  check_library_code<EX::user>(7);
}

TEST(ErrorFrame, SuccessIsZeroAndKeepsText) {
  stderr_of([] { message_stream(1) << "old"; });
  // Success does not clear the text, so a caller can relate it to a failure only when the code is
  // nonzero.
  EXPECT_EQ(export_frame([] {}), 0);
  EXPECT_STREQ(tamrix_4_ex_what(), "old");
}

TEST(ErrorFrame, ExceptionWithoutMessageKeepsPreviousText) {
  stderr_of([] { message_stream(1) << "earlier"; });
  EXPECT_EQ(export_frame([] { throw EX::syntax(); }), 3);
  EXPECT_STREQ(tamrix_4_ex_what(), "earlier");
}

TEST(ErrorFrame, StandardExceptions) {
  // bad_alloc shares code 4 with EX::memory, while other standard exceptions fall under the
  // general code 1. Their what() becomes the text without a message_stream. The wording of
  // bad_alloc is up to the standard library, hence the comparison with a fresh object.
  EXPECT_EQ(export_frame([] { throw std::bad_alloc(); }), 4);
  EXPECT_STREQ(tamrix_4_ex_what(), std::bad_alloc().what());
  EXPECT_EQ(export_frame([] { throw std::runtime_error("boom"); }), 1);
  EXPECT_STREQ(tamrix_4_ex_what(), "boom");
  EXPECT_EQ(export_frame([] { throw std::out_of_range("range"); }), 1);
  EXPECT_STREQ(tamrix_4_ex_what(), "range");
}

TEST(ErrorFrame, UserExceptionRoundTrip) {
  user_exception_flag = false;
  // The trampoline passes 42 on, catches what the callable throws, keeps it and raises the flag.
  // Nothing propagates to this line.
  program_trampoline([](int v) { throw user_error{v}; }, 42);
  EXPECT_TRUE(user_exception_flag);
  EXPECT_EQ(export_frame(run_program_call), 7);
  EXPECT_FALSE(user_exception_flag);
  try {
    // For code 7 the kept exception is rethrown in place of EX::user, which served only to carry
    // the code through the frame.
    errno_to_exception(7);
    ADD_FAILURE() << "errno_to_exception returned";
  } catch (const user_error& e) {
    EXPECT_EQ(e.value, 42);
  } catch (...) {
    ADD_FAILURE() << "wrong exception type";
  }
  EXPECT_FALSE(stored_user_exception());
  // Nothing stored any more: code 7 becomes EX::user.
  EXPECT_THROW(errno_to_exception(7), EX::user);
}

TEST(ErrorFrame, TrampolineWithoutExceptionLeavesFlag) {
  user_exception_flag = false;
  int seen = 0;
  program_trampoline([&](int a, int b) { seen = a + b; }, 2, 3);
  EXPECT_EQ(seen, 5);
  EXPECT_FALSE(user_exception_flag);
  EXPECT_FALSE(stored_user_exception());
}

TEST(ErrorFrame, StoredUserExceptionIsPerThread) {
  program_trampoline([] { throw user_error{1}; });
  // No program call consumes the flag here, so it is lowered by hand. The stored exception is
  // separate from it and stays.
  user_exception_flag = false;
  // The new thread has nothing stored and gets EX::user. Its call must not use up this thread's
  // exception either, which the next line takes out, leaving nothing for later tests.
  std::thread([] { EXPECT_THROW(errno_to_exception(7), EX::user); }).join();
  EXPECT_THROW(errno_to_exception(7), user_error);
}

TEST(ErrorFrameDeath, UnknownExceptionIsFatal) {
  // An int has no what() and no matching class, so the frame has no code for it. The statement
  // runs in a child process, and Eq compares its whole stderr, so extra output fails too.
  EXPECT_EXIT(export_frame([] { throw 5; }), KilledBySignal(SIGABRT),
              Eq("Got unknown exception!\nTAMRIX: Internal error.\n"));
}

TEST(ErrorFrameDeath, UnknownCodesAreFatal) {
  // 0 means success and must not be turned into an exception; 8 and -1 lie just outside the codes
  // 1 to 7.
  for (int code : {0, 8, -1}) {
    EXPECT_EXIT(errno_to_exception(code), KilledBySignal(SIGABRT),
                Eq("Unknown errno=" + std::to_string(code) + "!\n"));
  }
}

TEST(ErrorFrameDeath, InternalError) {
  EXPECT_EXIT(internal_error(), KilledBySignal(SIGABRT), Eq("TAMRIX: Internal error.\n"));
}

TEST(ErrorFrameDeath, CheckAssertion) {
  // A true condition must return: this call runs in the test process itself, which an abort would
  // end.
  check_assertion(true, "a.cpp", 12, "x > 0", "void f()", "b.cpp");
  EXPECT_EXIT(check_assertion(false, "a.cpp", 12, "x > 0", "void f()", "b.cpp"),
              KilledBySignal(SIGABRT),
              Eq("Assertion failed: x > 0\nIn file a.cpp : 12\nfunction: void f()\n"
                 "base_file=b.cpp\nTAMRIX: Internal error.\n"));
}

TEST(ErrorFrameDeath, CheckMacroNamesItsExpression) {
  int depth = 3;
  TAMRIX_CHECK(depth == 3);
  std::string expected = std::string("Assertion failed: depth == 2\nIn file ") + __FILE__ + " : ";
  // The + 1 stands for the line of the TAMRIX_CHECK below, which must directly follow this
  // statement. Putting even a comment between them makes the expected number wrong. Only the start
  // of the report is compared, since the function's spelling depends on the compiler.
  expected += std::to_string(__LINE__ + 1) + "\nfunction: ";
  EXPECT_EXIT(TAMRIX_CHECK(depth == 2), KilledBySignal(SIGABRT), testing::StartsWith(expected));
}

// Debug level 1 for the tests of what a kind-1 message prints.
struct printing_errors {
  // Initialised before the constructor body runs, so it holds the old level. The object needs a
  // name: a temporary would restore the level at once.
  int saved = debug_level;
  printing_errors() { debug_level = 1; }
  ~printing_errors() { debug_level = saved; }
};

TEST(MessageStream, KindOnePrintsOnlyFromDebugLevelOne) {
  EXPECT_EQ(stderr_of([] { message_stream(1) << "quiet"; }), "");
  EXPECT_STREQ(tamrix_4_ex_what(), "quiet");
  const printing_errors printing;
  EXPECT_EQ(stderr_of([] { message_stream(1) << "loud"; }), "TAMRIX: Got exception: loud\n");
  EXPECT_STREQ(tamrix_4_ex_what(), "loud");
}

TEST(MessageStream, KindOneEmptyTextReplacesLastError) {
  const printing_errors printing;
  stderr_of([] { message_stream(1) << "something"; });
  // A stream that was given no text still delivers when destroyed, so the old text is replaced by
  // an empty one. Creating no stream at all keeps it.
  EXPECT_EQ(stderr_of([] { message_stream(1); }), "TAMRIX: Got exception: \n");
  EXPECT_STREQ(tamrix_4_ex_what(), "");
}

TEST(MessageStream, KindZeroPrintsUnchangedAndStoresNothing) {
  stderr_of([] { message_stream(1) << "kept"; });
  EXPECT_EQ(stderr_of([] { message_stream(0) << "abc"; }), "abc");
  EXPECT_EQ(stderr_of([] { message_stream(0) << "n=" << 5 << ' ' << 1.5 << std::endl; }),
            "n=5 1.5\n");
  EXPECT_STREQ(tamrix_4_ex_what(), "kept");
}

TEST(MessageStream, KindCanBeRaisedAfterConstruction) {
  const printing_errors printing;
  EXPECT_EQ(stderr_of([] {
              message_stream m(0);
              m << "late";
              // The kind is looked at when the stream is destroyed, so text written under kind 0
              // still gets the prefix and is stored.
              m.kind = 1;
            }),
            "TAMRIX: Got exception: late\n");
  EXPECT_STREQ(tamrix_4_ex_what(), "late");
}

TEST(MessageStream, DiscardAndMoveDeliverAtMostOnce) {
  EXPECT_EQ(stderr_of([] {
              message_stream m(1);
              m << "never";
              // Discarding lasts for the rest of the stream's life: text written afterwards is
              // dropped as well.
              message_stream_discard(m);
              m << "still never";
            }),
            "");
  EXPECT_EQ(stderr_of([] {
              message_stream a(0);
              a << "once";
              // Both streams are destroyed at the end of the lambda. The moved-from one must stay
              // silent, or the output would hold more than a single "once".
              message_stream b(std::move(a));
            }),
            "once");
}

TEST(MessageStream, AssertlibMissingText) {
  std::string out = stderr_of([] {
    message_stream m(0);
    write_assertlib_missing(m);
  });
  EXPECT_EQ(out,
            "BAD: assertlib==nullptr! This can happen if gpu_assert calls are not consistent "
            "between writeloops. Make sure that your kernels behave exactly the same in every "
            "writeloop.");
  EXPECT_EQ(out.size(), 171u);
}

TEST(MessageStream, LastErrorTextIsPerThread) {
  std::atomic<int> written{0};
  auto worker = [&](std::string text, std::string* seen) {
    EXPECT_STREQ(tamrix_4_ex_what(), "");  // a new thread starts empty
    message_stream(1) << text;
    // Counted after the thread's own message is delivered. Each thread then waits for a count of 2
    // before reading, so with a shared text at least one of them would see the other's.
    ++written;
    while (written.load() < 2) std::this_thread::yield();
    *seen = tamrix_4_ex_what();
  };
  std::string seen_a, seen_b;
  const printing_errors printing;
  // The debug level and the capture are set up before the threads start, and the capture is read
  // after both joins, so neither changes while a thread is printing.
  testing::internal::CaptureStderr();
  std::thread a(worker, "from a", &seen_a), b(worker, "from b", &seen_b);
  a.join();
  b.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen_a, "from a");
  EXPECT_EQ(seen_b, "from b");
  // Whole lines: messages of different threads do not interleave.
  EXPECT_TRUE(err == "TAMRIX: Got exception: from a\nTAMRIX: Got exception: from b\n" ||
              err == "TAMRIX: Got exception: from b\nTAMRIX: Got exception: from a\n")
      << err;
}

TEST(TypeNames, Demangle) {
  void (*release)(void*) = nullptr;
  char* name = tamrix_4_type_demangle_gnuc("_ZN6tamrix4impl2EX6syntaxE", &release);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "tamrix::impl::EX::syntax");
  EXPECT_EQ(release, &type_demangle_free);
  release(name);

  // Reset to show that a failed call sets the release function too, although it returns no name to
  // free.
  release = nullptr;
  EXPECT_EQ(tamrix_4_type_demangle_gnuc("not a mangled name!", &release), nullptr);
  EXPECT_EQ(release, &type_demangle_free);
}

namespace {
// The type_info constructor that takes a name is protected, so a derived class is needed to make
// one whose name cannot be demangled.
struct bad_type_info : std::type_info {
  bad_type_info() : std::type_info("!not mangled") {}
};
}  // namespace

TEST(TypeNames, PrintTypeName) {
  std::ostringstream os;
  // The stream is returned for chaining, and the bars show where each name ends. A name that fails
  // to demangle prints as [unknown], not in its raw form.
  print_type_name(os, typeid(EX::memory)) << '|';
  print_type_name(os, bad_type_info()) << '|';
  EXPECT_EQ(os.str(), "tamrix::impl::EX::memory|[unknown]|");
}
