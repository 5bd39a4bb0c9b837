#pragma once
// Host side of kernel-side reports: the assertion report of a completed run, and the parser of the
// words a run added to the kernel output stream.

#include <cstdint>
#include <vector>

#include "bits/kernelcore.hpp"

namespace tamrix::impl {

class rundata;
class tamrix_device_impl;

// The stream's end-of-line mark.
constexpr std::uint32_t ostream_end_of_line = 0xFFFFFFFEu;

// After-run function of kernels with assertions: decodes gather word 0 of the run (0: nothing to
// report) as (entry + 1) × global size + thread, prints the entry with the thread, clears the
// word on the device and throws EX::assertion; a word naming no entry gives "[out of range!
// num=...]" and EX::integrity.
void gpu_assert_report(tamrix_device_impl& device, rundata& run);

// Splits the stream words of a run into records (thread id, writer index, the writer's values,
// optionally the end-of-line mark), collects them per thread and prints them: a thread's records
// at its end-of-line mark, the rest at the end, threads in ascending id order. A record that names
// no writer of the table or that runs past the words ends the parse: the records collected so far
// are printed, the remaining words are dropped.
void ostream_parse(const std::vector<std::uint32_t>& words,
                   const std::vector<stream_writer_record>& writers);

// The number of words a run added to the ring: end - start in 32-bit arithmetic. A count larger
// than the ring (ring_words) means that the positions are not consistent; the caller copies
// nothing then.
bool ostream_new_words(std::uint32_t start, std::uint32_t end, std::uint64_t ring_words,
                       std::uint32_t& count);

}  // namespace tamrix::impl
