#pragma once
// Kernels: the library's record of a kernel registered by the header layer, its slot per device,
// its generation (write loops) and the exports that create, size, build and query kernels.
//
// A device gives every existing kernel a slot when it is set up and empties it when it dies; the
// slot's position is the device's table position.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/il_writer2.hpp"
#include "bits/kernelcore.hpp"
#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

class tamrix_device_impl;
class resource_impl;
class gpu_writer_base_impl;
class rundata;
class texbuf;
template <class T>
class weak_buffer;

// The kernel-side assertion state of a build in progress (owned by the slot). flush records the
// kernel-end code; destroying a state that was not flushed (a build that failed) records nothing.
class assertion_state {
 public:
  virtual ~assertion_state() = default;
  virtual void flush() {}
};

// A kernel's record for one device.
struct core_slot {
  tamrix_device_impl* device = nullptr;  // null while the slot is empty
  // The device's output-stream buffer, once the kernel used the stream on it.
  std::shared_ptr<weak_buffer<unsigned int>> ostream_buffer;
  std::unique_ptr<assertion_state> assertions;
  intrusive_ptr<kernelcore> core;  // the current compiled form, null until built
  // The forms for calls whose buffers share memory, by their sharing (built with the sizes of
  // the current form; dropped with it).
  std::map<memory_sharing, intrusive_ptr<kernelcore>> shared_forms;
  std::uint32_t forced_local = 0;  // 0: not forced
  std::uint32_t forced_global = 0;
  std::shared_ptr<corehash> cores;  // the living compiled forms for this device
};

// The header layer's program callback: (first user object, address of param_word_base).
using program_fn = void (*)(void* user_object, std::int32_t* param_word_base);

// A kernel registered by the header layer.
class kernel_impl : public varlist<kernel_impl> {
 public:
  // A kernel without program (tests of the device and run records).
  kernel_impl() = default;
  kernel_impl(void* user_object, program_fn program, const char* name, std::uint32_t param_words,
              std::uint32_t gather_words);
  kernel_impl(const kernel_impl&) = delete;
  kernel_impl& operator=(const kernel_impl&) = delete;
  // Releases every slot, last first.
  virtual ~kernel_impl();

  // Calls the program with the first user object; a user exception it stored becomes EX::user.
  virtual void run_program();
  // One generation pass (see run_write_loop).
  virtual void generate(tamrix_device_impl& device, bool optimise, bool last_loop);

  // Taken (after global_mutex) around the lookup of a compiled form and around the after-functions
  // of a retired run of one of its compiled forms.
  std::mutex mutex;
  std::uint32_t param_words = 0;   // caller parameter words of every call
  std::uint32_t gather_words = 0;  // gather words of every work-group
  std::vector<core_slot> core_slots;  // indexed by device table position
  std::vector<collect_entry> collect;  // gather entries
  std::vector<void*> user_objects;     // header-side objects; the first is passed to program
  program_fn program = nullptr;
  std::uint32_t num_writeloops = 2;
  std::uint32_t current_writeloop = 0;
  std::string name;
};

// Gives the kernel its slot for the device (growing core_slots to the device's position): a fresh
// slot with an empty map of its own.
void core_slot_create(kernel_impl& kernel, tamrix_device_impl& device);
// Empties the slot (map reference, current form, assertion state, stream buffer), or gives it to
// device when that is not null with a new empty map.
void core_slot_reset(core_slot& slot, tamrix_device_impl* device);
// Drops the slot's current compiled form, so that the next call builds again.
void core_slot_drop_current(core_slot& slot);
// The kernel's slot for the device (internal_error when it has none).
core_slot& slot_of(kernel_impl& kernel, const tamrix_device_impl& device);

// What a build in progress is for; kernel is null outside builds.
struct generation_globals_t {
  kernel_impl* kernel = nullptr;
  std::uint32_t local_size = 0;
  std::uint32_t global_size = 0;
  tamrix_device_impl* device = nullptr;
  intrusive_ptr<resource_impl>* param_buffer = nullptr;
  intrusive_ptr<resource_impl>* gather_buffer = nullptr;
};
extern generation_globals_t generation_globals;
// The flags of the pass being run (whether it optimises its graph, whether it is the last write
// loop of its build) are optimise_pass and final_writeloop of bits/il_writer2.hpp.
// The program callback sets it to the number of caller parameter words.
extern std::int32_t param_word_base;

// One write loop: reset of the generation state, the pass, the check that no graph node outlives
// it ("Some gpu variables are alive outside kernel generation!", EX::syntax), and the text.
std::vector<char> run_write_loop(kernel_impl& kernel, tamrix_device_impl& device, bool optimise,
                                 bool last_loop);

// Whether the device synchronises its work-groups through a buffer (the preamble of the kernels
// whose program synchronises work-groups).
bool device_syncs_groups(const tamrix_device_impl& device);
// Whether builds of the kernel whose tables these are carry the preamble and take the answer of
// the synchronisation test on the device.
bool needs_sync_test(const tamrix_device_impl& device, const kernel_tables& tables);

// Recording state belongs to the thread that builds a kernel (which holds global_mutex). These
// checks take no lock, and on the building thread cost one atomic load.
// Throws EX::syntax naming the call (e.g. "tamrix_if") unless this thread records kernel code
// now: a call made while no kernel is built (outside a program function), or on another thread
// while one is built, is refused.
void require_recording_thread(const char* call);
// The same for a value of the indexed type, which the refusal names as gpu_type<T>.
void require_recording_thread(int type_index);
// Whether this thread records kernel code now (require_recording_thread would pass).
bool recording_here() noexcept;
// Throws EX::syntax naming the call only when a kernel is being built on another thread (a call
// that records nothing outside a build, such as making an empty value).
void refuse_foreign_recording(const char* call);

// The kernel's current compiled form for the device, building it when there is none; the slot
// keeps the reference. TAMRIX_OPTIMIZE is read first, at every call. Callers hold global_mutex.
kernelcore* get_core(kernel_impl& kernel, tamrix_device_impl& device);
// The form for calls whose buffers share memory as sharing (not empty) says, built at its first
// such call with the sizes of the current form plain; the slot keeps it. Callers hold
// global_mutex.
kernelcore* get_shared_core(kernel_impl& kernel, tamrix_device_impl& device,
                            const kernelcore& plain, const memory_sharing& sharing);
// Builds (or finds in the slot's map) the compiled form for these sizes, for calls whose buffers
// share memory as sharing says (empty: none does).
void build_core(intrusive_ptr<kernelcore>& out, kernel_impl& kernel, tamrix_device_impl& device,
                bool optimise, std::uint32_t local_size, std::uint32_t global_size,
                const memory_sharing& sharing = {});
// The optimise setting: TAMRIX_OPTIMIZE parsed as an unsigned decimal number != 0; true when
// unset. A value that does not parse is refused with EX::general naming the variable and value.
bool read_optimize_setting();

// Kernel calls through tamrix_4E_fk_arun also refuse objects whose element type (or image shape)
// differs from the argument's declaration. The library's own kernels bind buffers of any element
// type through views of unsigned int words, and a view is the buffer object itself, so its type
// says nothing about how the kernel reads it: while an object of this class lives, calls on this
// thread skip that check.
class any_element_types {
 public:
  any_element_types();
  ~any_element_types();
  any_element_types(const any_element_types&) = delete;
  any_element_types& operator=(const any_element_types&) = delete;

 private:
  bool saved;
};

// While an object of this class lives, the forms that builds on this thread make are compiled for
// the device at their first use (ensure_compiled: a run, compile(), the synchronisation test)
// rather than when built. A call whose buffers share memory runs another form than the plain one.
class deferred_compile {
 public:
  deferred_compile();
  ~deferred_compile();
  deferred_compile(const deferred_compile&) = delete;
  deferred_compile& operator=(const deferred_compile&) = delete;

 private:
  bool saved;
};
// Whether a deferred_compile lives on this thread.
bool compile_deferred() noexcept;

// One call of a built kernel: a run record (one reference in out) with the caller's parameter
// words (the kernel's param_words of them) and the words the build assigned, a gather buffer of
// the form's gather_size words (word 0 cleared, word 1 set for the output stream), the form's own
// buffers, the parameter and gather buffers and the caller's objects bound, committed and in the
// device's active queue. The objects must match the kernel's buffer descriptions in number and
// kind ("TAMRIX: kernel called with wrong buffer arguments: ...", EX::syntax) and none may be mapped
// on the host (EX::memory). A form not compiled yet is compiled first. Callers hold global_mutex
// and a run lock.
void prepare_call(intrusive_ptr<rundata>& out, kernelcore& core, texbuf* const* buffers,
                  std::uint32_t count, const std::uint32_t* params);

// Which of the call's buffers (and the form's own buffers) lie over overlapping device memory
// (see memory_sharing); empty when none do.
memory_sharing memory_sharing_of(const kernelcore& core, texbuf* const* buffers,
                                 std::uint32_t count);

// Runs f once the run has completed: at once when it has, else from the run's callback (which
// replaces any callback registered before). An empty f throws std::bad_function_call when due.
void future_set_function(rundata& run, std::function<void()> f);

// The synchronisation test of a new build on a device that synchronises its work-groups: a call
// of the form with the synchronisation buffer zeroed (every argument is that buffer, the parameter
// words 0); true unless some work-group's preamble gave up waiting for the others (largest spin
// count 10000). The buffer's switch word is set again afterwards.
bool run_sync_test(kernelcore& core);
// Replaces run_sync_test while it is not empty (tests).
extern std::function<bool(kernelcore&)> sync_test;

namespace interface {
extern "C" {
errno_type tamrix_4E_fk_new(kernel_impl** out, void* user_object, program_fn program,
                            const char* name, std::uint32_t param_words,
                            std::uint32_t gather_words);
int tamrix_4_fk_set_this(kernel_impl* kernel, void* object);
int tamrix_4_fk_add_this(kernel_impl* kernel, void* object);
int tamrix_4_fk_remove_this(kernel_impl* kernel, void* object);
std::uint32_t tamrix_4_fk_get_num_writeloops(kernel_impl* kernel);
std::uint32_t tamrix_4_fk_get_current_writeloop(kernel_impl* kernel);
int tamrix_4_fk_require_writeloops(kernel_impl* kernel, std::uint32_t n);
// which 0 forced local size, 1 forced global size (0: not forced); a change drops the current
// compiled form under the run lock.
int tamrix_4_fk_force_set(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                          std::uint32_t size);
errno_type tamrix_4E_fk_get(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                            std::uint32_t* out);
errno_type tamrix_4E_fk_force_compile(kernel_impl* kernel, tamrix_device_impl* device);
// Calls the kernel (building it first when needed) with count device memory objects and the
// kernel's param_words parameter words; *out receives the run with `handles` references (none
// and a null *out for 0).
errno_type tamrix_4E_fk_arun(rundata** out, tamrix_device_impl* device, kernel_impl* kernel,
                             texbuf* const* buffers, std::uint32_t count,
                             const std::uint32_t* params, std::uint32_t handles);
// Refuses (EX::syntax, naming call) a recording call made while no kernel is being built; with
// kind 1 also a read of the caller's parameter word index that the kernel does not take.
errno_type tamrix_4E_fk_recording(const char* call, std::int32_t kind, std::int32_t index);
// Generation only; an exception ends the process. result := word index of the call's parameter
// buffer (unsigned int).
void tamrix_4_fk_read_param(gpu_writer_base_impl* result, std::int32_t index) noexcept;
// Generation only; an exception ends the process. Records gather word index + 2 := value
// (both unsigned int): words 0 and 1 of the gather buffer are the library's.
void tamrix_4_fk_write_gather(gpu_writer_base_impl* index, gpu_writer_base_impl* value) noexcept;
void tamrix_4_fk_add_collect(std::int32_t index, collect_fn combine);
void tamrix_4_fk_user_exception();
// Sizes of the build in progress: 0 local size, 1 num_subthreads, 2 work-groups, 3 global size,
// 4 local memory size.
errno_type tamrix_4E_thread(std::uint32_t* out, std::int32_t what);
void tamrix_4_delete_kernel_impl(kernel_impl* kernel);
}
}  // namespace interface

}  // namespace tamrix::impl
