// The compiled parts of the layer's buffers and futures.
#include "tamrix_bits/buffer.hpp"

#include <cstdlib>
#include <sstream>

#include "tamrix_bits/tostring.hpp"

namespace tamrix {

template class texture<unsigned int, unsigned int>;

namespace impl {

template <>
std::string tostring<unsigned int>(unsigned int value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

void future_wait(future& f, std::uint64_t* groups, void** gathered) {
  if (!f.run) {
    message_stream(1) << "Cannot wait for kernel that hasn't even started yet.";
    throw EX::syntax();
  }
  check(interface::tamrix_4E_future_get(f.run, groups, gathered));
  // Reached only when the check passes, so a failed wait throws with done unchanged.
  f.done = true;
}

namespace {
// The bytes of the whole records of the object (0 without one).
std::uint64_t record_bytes(texbuf* t, std::uint64_t record) {
  if (!t) return 0;
  // The division drops a partial record at the end: with 12-byte records and an object of 40
  // bytes, 12 * (40 / 12) is 36, so the last 4 bytes are not copied.
  return record * (interface::tamrix_4_tab_size(t) / record);
}
}  // namespace

void finish_transfer(errno_type code, rundata* run) {
  // A failing code throws here, before a future is built on run.
  check(code);
  future f(run);
  f.wait();
}

std::uint64_t element_count(std::uint64_t records, std::uint64_t per_record) {
  // Dividing the limit avoids testing a product that has already wrapped: with 4 elements a
  // record, 2^62 records exceed UINT64_MAX / 4 and are refused, where multiplying would give 0.
  // The zero test keeps the division defined.
  if (per_record != 0 && records > UINT64_MAX / per_record) {
    message_stream(1) << "error: a buffer of " << records << " records of " << per_record
                      << " elements each has more elements than 64 bits can count.";
    throw EX::memory();
  }
  return records * per_record;
}

void copy_records_from_host(texbuf* t, const void* host, std::uint64_t record) {
  rundata* run = nullptr;
  const errno_type code =
      interface::tamrix_41E_copy_from_host(&run, t, host, 0, record_bytes(t, record));
  finish_transfer(code, run);
}

void copy_records_to_host(texbuf* t, void* host, std::uint64_t record) {
  rundata* run = nullptr;
  const errno_type code =
      interface::tamrix_41E_copy_to_host(&run, t, host, 0, record_bytes(t, record));
  finish_transfer(code, run);
}

}  // namespace impl

}  // namespace tamrix
