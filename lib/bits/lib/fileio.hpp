#pragma once
// Versioned binary files: a header of two 32-bit numbers (the format version, then the content
// version) followed by the caller's values as raw bytes in native byte order, in the order of the
// transfer calls. Writer and reader share the transfer call, so saving and loading a record are the
// same sequence of calls.
//
// Every failure is reported as std::ios_base::failure: a file that cannot be opened (the stream's
// own exception), and fileio_error for a file that is too short, has bytes after the last value,
// or carries a version this reader does not know, and for a write that did not reach the file.
// A reader's caller can treat any of them as "no usable file".

#include <cstddef>
#include <fstream>
#include <ios>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>

namespace tamrix {
namespace impl {

class fileio_error : public std::ios_base::failure {
public:
  explicit fileio_error(const std::string& what);
};

class fileio {
public:
  static constexpr int IO_VERSION = 4; // the format version written, and the highest one read

  // Writes the raw bytes of value, or reads that many bytes into it.
  template<typename T> void transfer(T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "only plain values are stored");
    transfer_bytes(&value, sizeof value);
  }

  // Ends the transfer. A reader checks that the file ended exactly after the last value; a writer
  // flushes and closes the file and checks that everything was written. Throws on failure; a second
  // call does nothing.
  void close();

  int version;    // content version: the caller's when writing, the file's when reading
  int io_version; // format version: IO_VERSION when writing, the file's when reading

protected:
  fileio(std::istream* in, std::ostream* out) : version(0), io_version(0), is(in), os(out) {}
  ~fileio() = default;
  void init(int current_version);

  std::istream* is;
  std::ostream* os;

private:
  void transfer_bytes(void* data, std::size_t size);
};

class my_ifstream : public boost::filesystem::ifstream {
public:
  my_ifstream(const boost::filesystem::path& p, std::ios_base::openmode mode)
      : boost::filesystem::ifstream(p, mode) {}
};

class my_ofstream : public boost::filesystem::ofstream {
public:
  my_ofstream(const boost::filesystem::path& p, std::ios_base::openmode mode)
      : boost::filesystem::ofstream(p, mode) {}
};

// Reads a versioned file. Accepts format versions up to IO_VERSION and content versions up to
// current_version (older content is accepted; `version` tells which one was read).
class ifileio : public my_ifstream, public fileio {
public:
  ifileio(const boost::filesystem::path& p, int current_version);
  ~ifileio() override;
  using fileio::close;
};

// Writes a versioned file with content version current_version, creating or truncating it.
class ofileio : public my_ofstream, public fileio {
public:
  ofileio(const boost::filesystem::path& p, int current_version);
  ~ofileio() override;
  using fileio::close;
};

} // namespace impl
} // namespace tamrix
