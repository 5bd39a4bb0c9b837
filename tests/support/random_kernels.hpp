#pragma once
// Random programs as kernels: a batch of programs is recorded through the header layer into one
// kernel (each program writes its own output region), built and run on a device optimised and
// unoptimised, the optimised kernel built once more with Soft Metal's work-groups forced to fibers
// (see forced_fibers in random_kernels.cpp), and compared bit for bit with the host interpreter
// (floating zeros of either sign count as equal: the optimiser's float rewrites may change the
// sign of a zero).
#include <cstdint>
#include <string>
#include <vector>

#include "random_program.hpp"
#include "tamrix.hpp"

namespace tamrix::test::rk {

// The programs of consecutive seeds of a kind.
std::vector<program> make_programs(std::uint64_t first_seed, unsigned count, const std::string& kind,
                                   const features& f);

// What happened to one program.
struct outcome {
  std::string host_error;                // the interpreter's (a generator fault)
  std::string unopt_error, opt_error;    // a build or run that failed
  std::string fiber_error;               // the optimised kernel's, built and run as fibers
  bool unopt_differs = false, opt_differs = false, fiber_differs = false;
  std::string differences;               // readable, some of them
  bool failed() const {
    return !host_error.empty() || !unopt_error.empty() || !opt_error.empty() ||
           !fiber_error.empty() || unopt_differs || opt_differs || fiber_differs;
  }
  // The kind of failure, for telling a smaller program's failure from another fault: which
  // runs differ or fail, with the failure's text without numbers.
  std::string signature() const;
};

struct check_result {
  unsigned programs = 0;
  unsigned failed = 0;
  std::vector<outcome> outcomes;  // per program
  std::string report;  // per failing program: seed, program, differences and kernel texts
};

// Which runs check_programs makes: the kernel built unoptimised, optimised, and optimised once
// more (a kernel object of its own) with its work-groups forced to fibers.
enum run_modes : unsigned { unoptimised = 1, optimised = 2, both = 3, fibers = 4, all = 7 };

// Runs the programs as one kernel (geometry g) on d, every way (or as modes says), against the
// interpreter. A batch whose kernel does not build or run is retried program by program. `texts`:
// a failure report carries the kernel texts of the failing program alone.
check_result check_programs(std::vector<program> programs, const device& d, const geometry& g = {},
                            bool texts = true, unsigned modes = all);

// What building a batch's kernel costs without the kernel compiler: the CPU time of the building
// thread for the kernel built unoptimised and optimised on a device that keeps the texts (what a
// first call waits for besides the compile), and the optimised text's size. A batch holding a
// program that draws random numbers is not built (its states need a device with memory); nor is
// one whose build fails (error).
struct build_cost {
  bool built = false;
  double unoptimised_ms = 0, optimised_ms = 0;
  std::size_t text_bytes = 0;
  std::string error;
};
build_cost build_cost_of(const std::vector<program>& programs, const geometry& g = {});

// The kernel texts of a program alone, unoptimised and optimised, as built for a Metal device
// without work-group synchronisation and without memory (none for a program that draws random
// numbers: their states live in device memory).
std::string kernel_texts(const program& p, const geometry& g = {});

}  // namespace tamrix::test::rk
