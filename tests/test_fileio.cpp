/*
 * Writes small binary files and reads them back to pin down the byte layout and the way ifileio
 * and ofileio report failure. A file starts with a format version and a content version, four
 * bytes each, low byte first, followed by the transferred values. Reading goes through three
 * stages, opening, transferring and closing, and bad input has to surface as an exception at the
 * right one. Destructors, in contrast, must keep such failures to themselves. Each test works in a
 * temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bits/lib/fileio.hpp"

using tamrix::impl::fileio_error;
using tamrix::impl::ifileio;
using tamrix::impl::ofileio;
namespace sfs = std::filesystem;

namespace {

class FileIo : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "fileio-test-XXXXXX";
    // mkdtemp fills in the name inside pattern, so dir may be assigned only afterwards. A failed
    // assertion in SetUp keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { sfs::remove_all(dir); }

  std::vector<unsigned char> bytes_of(const sfs::path& p) {
    // A file that cannot be opened yields an empty vector, the same result as an empty file.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_bytes(const sfs::path& p, const std::vector<unsigned char>& b) {
    // Truncation matters because the table of invalid files reuses one path for contents of
    // different lengths. The stream's destructor closes the file before the caller reads it.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  sfs::path dir;
};

// Where reading a file of three 32-bit values failed.
enum class failed_at { nothing, open, transfer, close };

failed_at read_three(const sfs::path& p, int current_version, std::uint32_t (&v)[3], int* version = nullptr) {
  // Held by pointer so that construction can have its own try block while the reader lives on for
  // the later stages.
  std::unique_ptr<ifileio> f;
  try {
    f.reset(new ifileio(p.string(), current_version));
  } catch (const std::ios_base::failure&) {
    return failed_at::open;
  }
  // Set only once the header has been accepted; after a failed open the caller's value is
  // untouched.
  if (version) *version = f->version;
  try {
    for (auto& x : v) f->transfer(x);
  } catch (const std::ios_base::failure&) {
    // The reader stays failed: closing it must not report success.
    EXPECT_THROW(f->close(), std::ios_base::failure);
    return failed_at::transfer;
  }
  try {
    // Closing also checks the length: bytes left unread make it throw.
    f->close();
  } catch (const std::ios_base::failure&) {
    return failed_at::close;
  }
  return failed_at::nothing;
}

TEST_F(FileIo, ThreeValuesMakeTwentyBytes) {
  const sfs::path p = dir / "props.info";
  {
    ofileio f(p.string(), 0);
    // 0xdeadbeef shows the byte order, and 256 must land in the second byte of its word. With the
    // 8-byte header, three values of 4 bytes give 20.
    std::uint32_t a = 1, b = 0xdeadbeefu, c = 256;
    f.transfer(a);
    f.transfer(b);
    f.transfer(c);
    EXPECT_EQ(f.io_version, 4);
    EXPECT_EQ(f.version, 0);
    f.close();
    f.close(); // a second close does nothing
  }
  const std::vector<unsigned char> expected = {
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
      0x00, 0x00, 0xef, 0xbe, 0xad, 0xde, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(bytes_of(p), expected);

  std::uint32_t v[3] = {};
  // Starts at a value the file does not contain, so the 0 checked below must have come from the
  // header.
  int version = -1;
  EXPECT_EQ(read_three(p, 0, v, &version), failed_at::nothing);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 0xdeadbeefu);
  EXPECT_EQ(v[2], 256u);
}

TEST_F(FileIo, ReaderAcceptsOlderContentAndOlderFormat) {
  const sfs::path p = dir / "old.info";
  // Format version 3, content version 1, one value.
  write_bytes(p, {3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0});
  // The reader supports content up to version 2 and reports the file's own 1, so a caller can
  // adapt to older content.
  ifileio f(p.string(), 2);
  EXPECT_EQ(f.io_version, 3);
  EXPECT_EQ(f.version, 1);
  std::int32_t x = 0;
  f.transfer(x);
  EXPECT_EQ(x, 9);
  EXPECT_NO_THROW(f.close());
  EXPECT_NO_THROW(f.close());
}

TEST_F(FileIo, InvalidFilesAreReportedNotFatal) {
  const std::vector<unsigned char> good = {4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  auto cut = [&](std::size_t n) { return std::vector<unsigned char>(good.begin(), good.begin() + n); };
  // Offset 0 is the low byte of the format version, offset 4 that of the content version.
  auto with = [&](std::size_t at, unsigned char b) {
    auto v = good;
    v[at] = b;
    return v;
  };
  auto longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int current_version;
    failed_at expected;
  };
  // The stage follows from the length: cut(19) leaves 11 bytes after the header, two whole values
  // and three bytes, so the third transfer fails. One extra byte lets all the transfers succeed
  // and is noticed only on closing.
  const Case cases[] = {
      {"empty", {}, 0, failed_at::open},
      {"part of the format version", cut(3), 0, failed_at::open},
      {"no content version", cut(4), 0, failed_at::open},
      {"header only", cut(8), 0, failed_at::transfer},
      {"last value cut", cut(19), 0, failed_at::transfer},
      {"one byte too many", longer, 0, failed_at::close},
      {"format version 5", with(0, 5), 0, failed_at::open},
      {"format version INT_MAX", {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, 0,
       failed_at::open},
      {"content version newer than the reader", with(4, 1), 0, failed_at::open},
      {"content version newer than the reader (2 > 1)", with(4, 2), 1, failed_at::open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sfs::path p = dir / "bad.info";
    write_bytes(p, c.bytes);
    std::uint32_t v[3] = {};
    EXPECT_EQ(read_three(p, c.current_version, v), c.expected);
  }
}

// The byte 8 after the single value would make an explicit close throw. An exception leaving the
// destructor would end the program, so it must be swallowed.
TEST_F(FileIo, DestroyingAnUnclosedInvalidReaderDoesNotThrow) {
  const sfs::path p = dir / "long.info";
  write_bytes(p, {4, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8});
  EXPECT_NO_THROW({
    ifileio f(p.string(), 0);
    std::uint32_t x;
    f.transfer(x);
  });
}

TEST_F(FileIo, MissingFileFailsToOpen) {
  EXPECT_THROW(ifileio((dir / "absent.info").string(), 0), std::ios_base::failure);
  // The writer does not create missing parent directories.
  EXPECT_THROW(ofileio((dir / "no-such-dir" / "x.info").string(), 0), std::ios_base::failure);
}

TEST_F(FileIo, FailedWriteIsReported) {
  if (!sfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  {
    ofileio f("/dev/full", 0);
    std::uint32_t v = 5;
    f.transfer(v);
    // /dev/full opens normally but refuses data, so the error has to be reported by close at the
    // latest. It is reported once: the second close is silent.
    EXPECT_THROW(f.close(), fileio_error);
    EXPECT_NO_THROW(f.close());
  }
  // Left to the destructor, the failure ends nothing either.
  EXPECT_NO_THROW({
    ofileio f("/dev/full", 0);
    std::uint32_t v = 5;
    f.transfer(v);
  });
}

} // namespace
