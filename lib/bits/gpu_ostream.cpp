#include "bits/gpu_ostream.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <map>

#include "bits/debug.hpp"
#include "bits/resource.hpp"
#include "bits/rundata.hpp"

namespace tamrix::impl {

std::uint64_t parse_ostream_buffer_size(const char* text) {
  const std::uint64_t n = std::stoull(text, nullptr, 10);
  if ((n & (n - 1)) != 0)
    throw std::runtime_error("TAMRIX_OSTREAM_BUFFER_SIZE must be a power of 2.");
  return n;
}

namespace {
// Read at load: a bad value makes loading fail.
const std::uint64_t ring_words = [] {
  const char* text = std::getenv("TAMRIX_OSTREAM_BUFFER_SIZE");
  return text ? parse_ostream_buffer_size(text) : std::uint64_t(4194304);
}();
}  // namespace

std::uint64_t ostream_ring_words() noexcept { return ring_words; }

void gpu_assert_report(tamrix_device_impl&, rundata& run) {
  if (!run.core) return;
  const kernelcore& core = *run.core;
  if (!core.tables.assertions_used || !run.gather_ptr) return;
  const std::uint32_t a = run.gather_ptr[0];
  if (a == 0) return;
  const std::uint32_t global = core.global_size;
  // A word below the global size (or a form without threads) names no entry.
  const std::uint32_t k = global == 0 ? UINT32_MAX : a / global - 1;
  const std::uint32_t t = global == 0 ? a : a % global;
  const auto& table = core.tables.assertions;
  std::cerr << "TAMRIX: assertion failed: ";
  if (k < table.size()) {
    const assertion_entry& e = table[k];
    std::cerr << e.file << ":" << static_cast<unsigned>(e.line)
              << ": GPU assertion failed: " << e.expression << " for thread " << t << std::endl;
    message_stream(1) << "gpu_assertion failed";
    const std::uint32_t zero = 0;
    rundata* fill = nullptr;
    if (const errno_type code =
            interface::tamrix_41E_fill_buffer(&fill, run.gather.object(), &zero, 4, 0, 4))
      errno_to_exception(code);
    interface::tamrix_4_rd_release(fill);
    throw EX::assertion();
  }
  std::cerr.flush();
  message_stream(1) << "[out of range! num=" << k << "/" << table.size() << "]";
  throw EX::integrity();
}

void ostream_parse(const std::vector<std::uint32_t>& words,
                   const std::vector<stream_writer_record>& writers) {
  // Per thread: the collected records as (writer index, values...).
  std::map<std::uint32_t, std::vector<std::uint32_t>> pending;
  auto flush = [&](std::vector<std::uint32_t>& buffered) {
    std::size_t i = 0;
    while (i < buffered.size()) {
      const stream_writer_record& w = writers[buffered[i]];
      w.print(w.object.get(), buffered.data() + i + 1);
      i += 1 + w.count;
    }
    buffered.clear();
  };
  bool have_last = false;
  std::uint32_t last = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t word = words[i];
    if (word == ostream_end_of_line) {
      if (have_last) flush(pending[last]);
      ++i;
      continue;
    }
    if (i + 1 >= words.size()) break;
    const std::uint32_t writer = words[i + 1];
    if (writer >= writers.size()) break;
    const std::uint32_t n = writers[writer].count;
    if (words.size() - (i + 2) < n) break;
    auto& buffered = pending[word];
    buffered.push_back(writer);
    buffered.insert(buffered.end(), words.begin() + static_cast<std::ptrdiff_t>(i + 2),
                    words.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
    have_last = true;
    last = word;
    i += 2 + n;
  }
  for (auto& entry : pending) flush(entry.second);
}

bool ostream_new_words(std::uint32_t start, std::uint32_t end, std::uint64_t ring_words,
                       std::uint32_t& count) {
  count = end - start;
  return count <= ring_words;
}

void ostream_kernel_setup(kernel_impl&, core_slot&) {}
void gpu_assert_setup(kernel_impl&, core_slot&) {}
void ostream_kernel_epilogue() {}

}  // namespace tamrix::impl
