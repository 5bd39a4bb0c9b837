/*
 * Moves raw bytes between plain values and a stream buffer; whichever stream pointer is non-null
 * sets the direction. The constructors pass the header through init, so it precedes the caller's
 * first value. The destructors call close but drop its exception, so a writer's caller learns of a
 * failed flush only by calling close itself.
 */
#include "bits/lib/fileio.hpp"

#include "bits/debug.hpp"

namespace tamrix {
namespace impl {

fileio_error::fileio_error(const std::string& what)
    : std::ios_base::failure(what, std::make_error_code(std::io_errc::stream)) {}

void fileio::init(int current_version) {
  version = current_version;
  transfer(io_version);
  transfer(version);
  if (is) {
    if (io_version > IO_VERSION) throw fileio_error("unknown file format version");
    if (version > current_version) throw fileio_error("unknown content version");
  }
}

void fileio::transfer_bytes(void* data, std::size_t size) {
  const std::streamsize n = std::streamsize(size);
  if (is) {
    if (is->rdbuf()->sgetn(static_cast<char*>(data), n) != n) {
      // The buffer call leaves the stream's state alone, so the bits are set here; with the mask
      // still on, setstate would throw the stream's own exception instead of fileio_error.
      is->exceptions(std::ios_base::goodbit);
      is->setstate(std::ios_base::eofbit | std::ios_base::failbit);
      throw fileio_error("file ends before its last value");
    }
  } else if (os) {
    if (os->rdbuf()->sputn(static_cast<const char*>(data), n) != n) {
      os->exceptions(std::ios_base::goodbit);
      os->setstate(std::ios_base::badbit);
      throw fileio_error("writing the file failed");
    }
  } else {
    TAMRIX_CHECK(is || os);
  }
}

void fileio::close() {
  // Both pointers are cleared before any check can throw, so a repeated call, such as the
  // destructor's, finds nothing to do.
  std::istream* in = is;
  std::ostream* out = os;
  is = nullptr;
  os = nullptr;
  if (in) {
    if (in->eof() || in->fail()) throw fileio_error("file ends before its last value");
    in->exceptions(std::ios_base::goodbit);
    // At the exact end get() sets both eofbit and failbit; one leftover byte sets neither.
    in->get();
    if (!in->eof() || !in->fail()) throw fileio_error("file has bytes after its last value");
  } else if (out) {
    out->exceptions(std::ios_base::goodbit);
    out->flush();
    // Closing the file can report a failed write as well (space allocated late, network file systems).
    if (auto* fb = dynamic_cast<std::filebuf*>(out->rdbuf())) {
      if (!fb->close()) out->setstate(std::ios_base::failbit);
    }
    if (out->fail()) throw fileio_error("writing the file failed");
  }
}

ifileio::ifileio(const boost::filesystem::path& p, int current_version)
    : my_ifstream(p, std::ios_base::in | std::ios_base::binary), fileio(this, nullptr) {
  exceptions(std::ios_base::failbit | std::ios_base::badbit);
  TAMRIX_CHECK(this->is_open());
  fileio::init(current_version);
}

ifileio::~ifileio() {
  try {
    fileio::close();
  } catch (...) {
    // An invalid file was reported (or ignored) by the owner already; a destructor throws nothing.
  }
}

ofileio::ofileio(const boost::filesystem::path& p, int current_version)
    : my_ofstream(p, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc), fileio(nullptr, this) {
  exceptions(std::ios_base::failbit | std::ios_base::badbit);
  TAMRIX_CHECK(this->is_open());
  // init writes io_version as it stands, and the base constructor left it 0.
  io_version = IO_VERSION;
  fileio::init(current_version);
}

ofileio::~ofileio() {
  try {
    fileio::close();
  } catch (...) {
  }
}

} // namespace impl
} // namespace tamrix
