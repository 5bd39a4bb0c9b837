// Host side of kernel-side reports: decoding the assertion word of a run, parsing output-stream
// words, and the count of new stream words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bits/gpu_ostream.hpp"
#include "bits/kernel.hpp"
#include "buffer_fixture.hpp"
#include "printing_errors.hpp"

namespace {

using namespace buffer_test;

struct AssertReportTest : BufferTest {
  kernel_impl kernel;
  intrusive_ptr<rundata> run;
  void SetUp() override {
    BufferTest::SetUp();
    // Held until SetUp returns, so it covers creating the run and filling its tables.
    global_lock lock;
    run = device->create_rundata();
    // Only element 0 is used here, as the assertion word.
    run->gather = weak_buffer<unsigned int>(*device, 4);
    run->map_buffers();
    run->core = new kernelcore(&kernel, device);
    run->core->global_size = 1024;
    auto& t = run->core->tables;
    t.assertions_used = true;
    for (int i = 0; i < 3; ++i)
      t.assertions.push_back({"dir/file" + std::to_string(i) + ".cpp", 10 + i, "x < " +
                                                                                std::to_string(i)});
  }
  void TearDown() override {
    // The run was created from the device, so it is released before the base fixture is torn down.
    run.reset();
    BufferTest::TearDown();
  }
  errno_type report(std::uint32_t word, std::string& err) {
    // Plays the part of the device; no kernel is run in these tests.
    run->gather_ptr[0] = word;
    testing::internal::CaptureStderr();
    // export_frame turns an exception into the returned error code and prints it. The lock lives
    // inside the lambda, so unwinding releases it before the frame handles the exception.
    const errno_type code = export_frame([&] {
      global_lock lock;
      gpu_assert_report(*device, *run);
    });
    err = testing::internal::GetCapturedStderr();
    return code;
  }
};

TEST_F(AssertReportTest, DecodesEntryAndThreadAndClearsTheWord) {
  const printing_errors printing;  // the test reads the printed messages
  std::string err;
  // The word is (entry + 1) * global size + thread: 3109 = 3 * 1024 + 37. Adding one to the entry
  // keeps 0 free to mean that nothing failed.
  EXPECT_EQ(report(3109, err), 5);  // entry 2, thread 37
  EXPECT_EQ(err,
            "TAMRIX: assertion failed: dir/file2.cpp:12: GPU assertion failed: x < 2 for thread "
            "37\nTAMRIX: Got exception: gpu_assertion failed: dir/file2.cpp:12: x < 2 for thread "
            "37\n");
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "gpu_assertion failed: dir/file2.cpp:12: x < 2 for thread 37");
  // Starts nonzero so that the 0 checked below must have come from the copy.
  std::uint32_t word = 1;  // as the device sees it
  ASSERT_EQ(tamrix_4E_copy_to_host(run->gather.object(), &word, 0, 4), 0);
  EXPECT_EQ(word, 0u);
  // Thread 0 failing entry 0 leaves the global size.
  EXPECT_EQ(report(1024, err), 5);
  // 1024 / 1024 = 1 with remainder 0, which is entry 0 and thread 0, the smallest word that names
  // an assertion.
  EXPECT_THAT(err,
              testing::HasSubstr("dir/file0.cpp:10: GPU assertion failed: x < 0 for thread 0\n"));
}

TEST_F(AssertReportTest, NothingToReport) {
  std::string err;
  EXPECT_EQ(report(0, err), 0);
  EXPECT_EQ(err, "");
  // With the flag off, the same word that named entry 2 in the previous test must be ignored.
  run->core->tables.assertions_used = false;
  EXPECT_EQ(report(3109, err), 0);  // a kernel without assertions never reads the word
  EXPECT_EQ(err, "");
}

TEST_F(AssertReportTest, WordNamingNoEntryIsAnIntegrityError) {
  const printing_errors printing;  // the test reads the printed messages
  std::string err;
  // 4101 / 1024 = 4, so the entry index is 3, one past the last of three; hence "num=3/3" and a
  // code other than that of a failed assertion.
  EXPECT_EQ(report(4 * 1024 + 5, err), 2);
  EXPECT_EQ(err, "TAMRIX: assertion failed: TAMRIX: Got exception: [out of range! num=3/3]\n");
  EXPECT_EQ(run->gather_ptr[0], 4u * 1024 + 5);  // left unchanged
  run->core->global_size = 0;                      // no division by a size of 0
  EXPECT_EQ(report(7, err), 2);
}

// Print functions of the parse tests append "<tag>:<values>" to a log.
std::vector<std::string> printed;
struct tag {
  std::string name;
  std::uint32_t count;
};
void print_tagged(dumpinfo_base* object, const std::uint32_t* values) {
  // The parser only hands the pointer through, so a tag can stand in for the real object as long
  // as it is cast back here before use.
  auto* t = reinterpret_cast<tag*>(object);
  std::string s = t->name + ":";
  for (std::uint32_t i = 0; i < t->count; ++i) s += std::to_string(values[i]) + ",";
  printed.push_back(s);
}

// A writer's id in the stream is its index here: 0 is "a" with one value, 1 is "b" with two.
std::vector<stream_writer_record> writers() {
  std::vector<stream_writer_record> w;
  for (const tag& t : {tag{"a", 1}, tag{"b", 2}}) {
    auto* object = new tag(t);
    w.push_back({std::shared_ptr<dumpinfo_base>(reinterpret_cast<dumpinfo_base*>(object),
                                                [](dumpinfo_base* p) {
                                                  // Must delete as a tag, the type that was allocated;
                                                  // deleting through the base pointer would be
                                                  // undefined.
                                                  delete reinterpret_cast<tag*>(p);
                                                }),
                 print_tagged, t.count});
  }
  return w;
}

struct parse_case {
  const char* what;
  std::vector<std::uint32_t> words;
  std::vector<std::string> expected;
};

TEST(StreamParse, RecordsPerThreadInOrder) {
  const std::uint32_t eol = ostream_end_of_line;
  // A record is a thread id, a writer id and that writer's values. In the first case the
  // end-of-line word after thread 5's record prints "a:7," at once, ahead of the lower thread 3,
  // whose output waits for the end. A broken record stops the parse, but what was collected before
  // it is still printed.
  const parse_case cases[] = {
      {"end-of-line flushes its thread", {5, 0, 7, eol, 3, 1, 8, 9}, {"a:7,", "b:8,9,"}},
      {"rest in ascending thread order", {9, 0, 1, 2, 0, 2, 9, 1, 3, 4}, {"a:2,", "a:1,", "b:3,4,"}},
      {"thread keeps its arrival order", {4, 1, 1, 2, 4, 0, 3, eol}, {"b:1,2,", "a:3,"}},
      {"unknown writer stops the parse", {1, 0, 5, 2, 7, 6}, {"a:5,"}},
      {"record past the words stops", {1, 0, 5, 2, 1, 6}, {"a:5,"}},
      {"lone id at the end", {1, 0, 5, 2}, {"a:5,"}},
      {"nothing", {}, {}},
  };
  const auto w = writers();
  for (const parse_case& c : cases) {
    // The print functions append to one shared log, so it is emptied before each case.
    printed.clear();
    ostream_parse(c.words, w);
    EXPECT_EQ(printed, c.expected) << c.what;
  }
}

TEST(StreamParse, NewWordCountWrapsAndIsCheckedAgainstTheRing) {
  std::uint32_t n = 0;
  EXPECT_TRUE(ostream_new_words(10, 30, 64, n));
  EXPECT_EQ(n, 20u);
  // Unsigned subtraction handles the wrap: 0x10 - 0xFFFFFFF0 is 0x20, or 32 words, which fits the
  // ring of 64.
  EXPECT_TRUE(ostream_new_words(0xFFFFFFF0u, 0x10, 64, n));  // counter wrapped
  EXPECT_EQ(n, 0x20u);
  // 10 - 30 wraps to 4294967276, far more than the 64 words of the ring, so the count is refused.
  EXPECT_FALSE(ostream_new_words(30, 10, 64, n));  // end before start: no allocation
  EXPECT_TRUE(ostream_new_words(7, 7, 64, n));
  EXPECT_EQ(n, 0u);
}

}  // namespace

TEST(StreamRing, NewWordsAreTakenModuloTheRing) {
  const std::vector<std::uint32_t> ring{10, 11, 12, 13, 14, 15, 16, 17};
  struct range_case {
    std::uint32_t start, count;
    std::vector<std::uint32_t> expected;
  };
  // Each value is 10 plus its index, so results show the positions read. Start 13 is index 5.
  // 0xFFFFFFFE is index 6, and the sequence continues at index 0 because 2^32 is a multiple of the
  // ring size 8.
  const range_case cases[] = {
      {2, 3, {12, 13, 14}},
      {6, 4, {16, 17, 10, 11}},          // over the end: two pieces, one sequence
      {13, 3, {15, 16, 17}},             // positions are counter values modulo the ring
      {0xFFFFFFFEu, 3, {16, 17, 10}},    // the counter wrapped
      {5, 8, {15, 16, 17, 10, 11, 12, 13, 14}},  // the whole ring
      {3, 0, {}},
  };
  for (const range_case& c : cases)
    EXPECT_EQ(ostream_ring_range(ring.data(), ring.size(), c.start, c.count), c.expected)
        << c.start << "+" << c.count;
}

TEST(StreamRing, BufferSizeSettingIsADecimalOrHexadecimalPowerOfTwo) {
  struct size_case {
    const char* text;
    std::uint64_t expected;
  };
  // The largest case is 2^63, which does not fit a signed 64-bit integer, so the parser has to
  // work unsigned.
  for (const size_case& c : {size_case{"4194304", 4194304}, size_case{"  64 ", 64},
                             size_case{"0x400000", 4194304}, size_case{"0X10", 16},
                             size_case{"1", 1},
                             size_case{"9223372036854775808", 9223372036854775808ull}})
    EXPECT_EQ(parse_ostream_buffer_size(c.text), c.expected) << c.text;
  // 0 would leave the stream no room at all: every record would be lost.
  for (const char* bad : {"0", "0x0", "3", "12", "4194305"}) {
    try {
      parse_ostream_buffer_size(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      // std::invalid_argument is not a std::runtime_error, so a number wrongly rejected as
      // unreadable would escape this handler and fail the test.
      EXPECT_EQ(std::string(e.what()), "TAMRIX_OSTREAM_BUFFER_SIZE must be a power of 2.");
    }
  }
  // The whole text must be a number: "64kB" is refused, not read as 64, and a minus sign is not
  // wrapped to a huge size.
  for (const char* bad : {"abc", "64kB", "0x", "", "-4", "0x40g", "4 4"})
    EXPECT_THROW(parse_ostream_buffer_size(bad), std::invalid_argument) << bad;
  EXPECT_THROW(parse_ostream_buffer_size("99999999999999999999"), std::out_of_range);
  EXPECT_EQ(ostream_ring_words(), 4194304u);  // the default
}
