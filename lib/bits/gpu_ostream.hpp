#pragma once
// Kernel-side assertions and the kernel output stream: their recording exports, the set-up and
// end code every kernel build hooks in, and the host side after a run (the assertion report, the
// copy and parse of the words a run added to the stream's ring).

#include <cstdint>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/kernelcore.hpp"

namespace tamrix::impl {

class rundata;
class tamrix_device_impl;
class kernel_impl;
class gpu_writer_base_impl;
struct core_slot;

// The number of words of the output stream's ring: TAMRIX_OSTREAM_BUFFER_SIZE as read at load
// (default 4194304).
std::uint64_t ostream_ring_words() noexcept;
// The value of TAMRIX_OSTREAM_BUFFER_SIZE: an unsigned decimal or 0x hexadecimal number (white
// space around it skipped; anything else: std::invalid_argument, too large: std::out_of_range)
// that is a power of two ("TAMRIX_OSTREAM_BUFFER_SIZE must be a power of 2.", std::runtime_error,
// also for 0). At load a refused value is reported on standard error and the default is used.
std::uint64_t parse_ostream_buffer_size(const char* text);

// The header layer's object of a stream write, its print function (the object and a record's
// values) and its deleter.
using dumpinfo_print_fn = void (*)(dumpinfo_base* object, const std::uint32_t* values);
using dumpinfo_delete_fn = void (*)(dumpinfo_base* object);

// The stream's end-of-line mark.
constexpr std::uint32_t ostream_end_of_line = 0xFFFFFFFEu;

// After-run function of kernels with assertions: decodes gather word 0 of the run (0: nothing to
// report) as (entry + 1) × global size + thread, prints the entry with the thread, clears the
// word and throws EX::assertion; a word naming no entry gives "[out of range!
// num=...]" and EX::integrity.
void gpu_assert_report(tamrix_device_impl& device, rundata& run);

// Splits the stream words of a run into records (thread id, writer index, the writer's values,
// optionally the end-of-line mark), collects them per thread and prints them: a thread's records
// at its end-of-line mark, the rest at the end, threads in ascending id order. A record that names
// no writer of the table or that runs past the words ends the parse: the records collected so far
// are printed, the remaining words are dropped.
void ostream_parse(const std::vector<std::uint32_t>& words,
                   const std::vector<stream_writer_record>& writers);

// The count words of a ring of ring_words words (a power of two) from counter value start on,
// taken modulo the ring: in two pieces when they run over its end.
std::vector<std::uint32_t> ostream_ring_range(const std::uint32_t* ring, std::uint64_t ring_words,
                                              std::uint32_t start, std::uint32_t count);

// The number of words a run added to the ring: end - start in 32-bit arithmetic. A count larger
// than the ring (ring_words) means that the positions are not consistent; the caller copies
// nothing then.
bool ostream_new_words(std::uint32_t start, std::uint32_t end, std::uint64_t ring_words,
                       std::uint32_t& count);

// Records an assertion of the kernel being built (final write loop; earlier ones only note that
// the kernel uses assertions): a thread whose condition is false keeps its first failure in its
// assertion value. The file text and the expression are copied into the kernel's table.
void gpu_assert_record(kernel_impl& kernel, gpu_writer_base_impl* condition, const char* file,
                       std::int32_t line, const std::string& expression);

// Kernel-side hooks of a generation pass (the pass calls them in this order around the program
// function). They act only in the final write loop of a build whose earlier loops used the
// assertions or the stream.
// The output stream's set-up: the device's ring buffer, its parameter word and resource, the
// thread's write permission; registers the after-run function.
void ostream_kernel_setup(kernel_impl& kernel, core_slot& slot);
// The assertions' set-up: the thread's assertion value in the slot; registers the report.
void gpu_assert_setup(kernel_impl& kernel, core_slot& slot);
// The output stream's end code (after the assertions' flush): the smallest free room any
// work-group saw into gather word 1. Records nothing unless the set-up ran in this write loop.
void ostream_kernel_epilogue();
// Drops the stream's values of a write loop that ended early (without recording anything).
void ostream_kernel_discard() noexcept;

namespace interface {
extern "C" {
// Records a kernel-side assertion of the bool value condition; a failure is reported after the
// run with the file, line and expression (code 5 at the export that processes the completion).
errno_type tamrix_4E_assert_impl(gpu_writer_base_impl* condition, const char* file,
                                 std::int32_t line, const char* expression);
// Records a write of the n unsigned int values (with the end-of-line mark when bit 0 of
// end_of_line is set) to the kernel output stream; text names the write in the generated source.
// The object becomes the library's in every write loop: the print function gets it with each
// record's values after runs, the deleter frees it when the library lets go of it.
errno_type tamrix_4E_dumpstream_write(gpu_writer_base_impl* const* values, std::uint32_t n,
                                      const char* text, dumpinfo_base* object,
                                      dumpinfo_print_fn print, dumpinfo_delete_fn deleter,
                                      std::int32_t end_of_line);
// The number of the current recording scope.
std::uint32_t tamrix_4_dumpstream_getscope();
}
}  // namespace interface

}  // namespace tamrix::impl
