/*
 * Declares the C-linkage boundary through which the header templates record kernels, start runs
 * and move memory. Callers hold library objects as bare pointers, get new ones as a return value
 * or through a leading out parameter, and give them back to a matching delete or release function.
 * Functions with an E after the number in their name return an errno_type, which check() turns
 * into an exception; the others return their result directly or nothing. Recording calls work on
 * the kernel being built, which require_recording() tests for first.
 */
#pragma once
// The exported functions the header layer calls, and the library types it names only through
// pointers. Everything the layer does to the library goes through these declarations.

#include <cstdint>

#include "bits/debug.hpp"
#include "tamrix_bits/sitem.hpp"

namespace tamrix::impl {

// These classes stay incomplete here, so code that sees only this header can pass their pointers
// around but cannot create, copy or delete the objects. That is why their lifetimes run through
// exported functions.
class gpu_writer_base_impl;
class tamrix_device_impl;
class texbuf;
class rundata;
class kernel_impl;
class resource_impl;
class gpu_if_impl;
class scope;
class infinite_loop_impl;
class dumpinfo_base;

// The fixed underlying type lets these enums be passed by value without their enumerators. The
// full definitions must name the same std::int32_t, or they do not compile together with this
// header.
enum op1_code : std::int32_t;
enum op2_code : std::int32_t;
enum op3_code : std::int32_t;

using ub_callback_t = void (*)();
using program_fn = void (*)(void* user_object, std::int32_t* param_word_base);
using collect_fn = void (*)(const std::uint32_t* words, std::uint32_t groups, void* user);
using run_callback_fn = void (*)(void* user_data);

namespace interface {
extern "C" {

// Values.
gpu_writer_base_impl* tamrix_4_gpu_type_new_impl();
// The void pointer carries no type, so type_index has to match what bytes points at:
// impl::global_id() passes the address of an unsigned int with type_index_v<unsigned>. The caller
// adopts the returned handle into a gpu_type.
gpu_writer_base_impl* tamrix_4_gpu_type_assign(const void* bytes, int type_index);
// Makes a value that has a type but no contents yet. impl::global_id() creates its intermediate
// results this way, with scope 0, and then hands them to other calls as destinations.
gpu_writer_base_impl* tamrix_4_gpu_type_uninit(int type_index, std::int32_t scope);
gpu_writer_base_impl* tamrix_4_gpu_type_convert(gpu_writer_base_impl* record, int type_index);
void tamrix_4_gpu_type_copyassign(gpu_writer_base_impl* destination,
                                  gpu_writer_base_impl* source);
void tamrix_4_delete_gpu_writer_base_impl(gpu_writer_base_impl* record);
void tamrix_4_gpu_type_op1(op1_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a);
// The destination comes first and must already exist; the operands follow in their written order,
// which matters for operations that do not commute.
void tamrix_4_gpu_type_op2(op2_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b);
void tamrix_4_gpu_type_op3(op3_code code, gpu_writer_base_impl* dst, gpu_writer_base_impl* a,
                           gpu_writer_base_impl* b, gpu_writer_base_impl* c);
// Fills an existing handle instead of returning one. local_id() passes a fresh one from
// tamrix_4_gpu_type_new_impl, impl::global_id() an unsigned one from tamrix_4_gpu_type_uninit.
void tamrix_4_thread_local_id(gpu_writer_base_impl* dst) noexcept;
void tamrix_4_thread_group_id(gpu_writer_base_impl* dst) noexcept;
errno_type tamrix_4E_reinterpret_gpuvec(gpu_writer_base_impl** dst, gpu_writer_base_impl** src,
                                        std::uint64_t count) noexcept;

// Math functions and powers.
errno_type tamrix_4E_math(gpu_writer_base_impl* result, gpu_writer_base_impl* x,
                          const char* name) noexcept;
errno_type tamrix_4E_math_pow(gpu_writer_base_impl* result, gpu_writer_base_impl* base,
                              gpu_writer_base_impl* exponent) noexcept;
// The exponent is given by two host integers rather than a record, so it is fixed while the kernel
// is recorded. Only n can carry a sign.
errno_type tamrix_4E_math_pow_int_uint_floating_point(gpu_writer_base_impl* result,
                                                      gpu_writer_base_impl* base, std::int32_t n,
                                                      std::uint32_t d) noexcept;

// Control flow.
gpu_if_impl* tamrix_4_if_create(const char* file, int line, gpu_writer_base_impl* cond);
// Called once the previous branch of the chain has been closed, since the macros destroy one
// gpu_if before they construct the next. An else comes through here too, with a constant true
// condition.
gpu_if_impl* tamrix_4_elseif_create(const char* file, int line,
                                    gpu_writer_base_impl* cond);
// Closes the branch's block. ~gpu_if calls it after the body, so everything recorded between
// creation and this call belongs to the branch.
void tamrix_4_delete_gpu_if_impl(gpu_if_impl* handle);
// range_t passes cmp 0 for a loop that runs while var is below bound. No loop handle comes back:
// deleting var closes the loop, so var has to outlive the recording of the body.
errno_type tamrix_4E_loop_make(gpu_writer_base_impl* var, gpu_writer_base_impl* bound,
                               gpu_writer_base_impl* step, int cmp) noexcept;
// tamrix_while fixes the order of the calls: create with the first condition, do_continue, the
// body, end_body, set_next with the condition recorded again, do_continue once more, and at last
// tamrix_4_delete_loop_impl.
infinite_loop_impl* tamrix_4_infloop_create(const char* file, int line,
                                            gpu_writer_base_impl* init);
bool tamrix_4_infloop_do_continue(infinite_loop_impl* loop) noexcept;
// Must come before the next condition is recorded, so that the condition lies outside the blocks
// of the body. The comma operator in tamrix_while guarantees this order.
void tamrix_4_infloop_end_body(infinite_loop_impl* loop) noexcept;
void tamrix_4_infloop_set_next(infinite_loop_impl* loop, gpu_writer_base_impl* next) noexcept;
// gpu_break() passes a null var to mean the innermost loop, and gpu_continue() does the same with
// the function below.
errno_type tamrix_4E_loop_break(gpu_writer_base_impl* var) noexcept;
errno_type tamrix_4E_loop_continue(gpu_writer_base_impl* var) noexcept;
// Takes the scope base of a loop. The static_cast from infinite_loop_impl needs the full class
// definition, so ~flag_loop is compiled in the .cpp and not inline in the header.
void tamrix_4_delete_loop_impl(scope* loop);
void tamrix_4_register_garbage(void* pointer, void (*deleter)(void*));

// Kernel memory.
void tamrix_4_res_ref(resource_impl* resource, gpu_writer_base_impl* index,
                      gpu_writer_base_impl* target) noexcept;
errno_type tamrix_4E_uav_create(resource_impl** out, std::uint32_t type_index,
                                std::uint32_t size_words);
void tamrix_4_delete_resource_base(resource_impl* resource);
errno_type tamrix_4E_uav_create_fromtex(resource_impl** out, texbuf* tex, texbuf* tex2,
                                        std::uint32_t type_index, std::uint32_t size_words);
void tamrix_4_mem_barrier(resource_impl* resource) noexcept;
void tamrix_4_sitem_set_memref(const sitem_table_base* layout,
                               const sitem_table_base* holder_layout,
                               gpu_writer_base_impl* position, resource_impl* resource,
                               std::uint32_t elesize, void* holder);
// One layout describes a, b and result together, so all three have to point to objects of the same
// type.
void tamrix_4_struct_cond(const sitem_table_base* layout, gpu_writer_base_impl* cond, void* a,
                          void* b, void* result);
errno_type tamrix_41E_atomic_func(gpu_writer_base_impl* ref, gpu_writer_base_impl* value,
                                  gpu_writer_base_impl* result, std::int32_t op) noexcept;
errno_type tamrix_4E_atomic_cmpxchg(gpu_writer_base_impl* ref, gpu_writer_base_impl* cmp,
                                    gpu_writer_base_impl* ret) noexcept;
errno_type tamrix_4E_lds_create_fromsizescope(resource_impl** out, unsigned long count,
                                              std::int32_t scope, std::uint32_t type_index);
std::uint32_t tamrix_4_lds_size(resource_impl* resource) noexcept;
void tamrix_4_mem_barrier(resource_impl* resource) noexcept;
void tamrix_4_mem_global_barrier(std::uint32_t width) noexcept;
errno_type tamrix_4E_get_ptr(resource_impl* resource, gpu_writer_base_impl* var);

// Kernel-side images.
errno_type tamrix_4E_image_resource_create(resource_impl** out, std::uint32_t dims,
                                           bool is_array, texbuf* tex, bool link,
                                           std::uint32_t type_index, std::uint32_t channels,
                                           bool normalized);
// Neither array has a length parameter. coords needs one handle per coordinate with the layer
// last, so three for a two-dimensional array image, and image_arg passes four results. Its
// static_assert on the coordinate count keeps a short array from getting here.
errno_type tamrix_4E_image_read(resource_impl* image, gpu_writer_base_impl* const* coords,
                                gpu_writer_base_impl* const* results, std::uint32_t mode);
errno_type tamrix_4E_image_write(resource_impl* image, gpu_writer_base_impl* const* coords,
                                 gpu_writer_base_impl* const* values);
// image_arg asks with 0 for width, 1 for height and 2 for depth, and with its Dims for the layers.
// The layers of a two-dimensional array are therefore number 2 as well.
void tamrix_4_resource_info(resource_impl* resource, gpu_writer_base_impl* result,
                            std::uint32_t which);

// Kernel assertions and the kernel output stream.
errno_type tamrix_4E_assert_impl(gpu_writer_base_impl* condition, const char* file,
                                 std::int32_t line, const char* expression);
// print receives host words rather than records, next to the object they belong to. Both callbacks
// see the object only as dumpinfo_base, so they must cast down to reach anything more.
errno_type tamrix_4E_dumpstream_write(gpu_writer_base_impl* const* values, std::uint32_t n,
                                      const char* text, dumpinfo_base* object,
                                      void (*print)(dumpinfo_base* object,
                                                    const std::uint32_t* values),
                                      void (*deleter)(dumpinfo_base* object),
                                      std::int32_t end_of_line);

// Votes, ballots, shuffles, work-group reductions and scans.
errno_type tamrix_4E_shuffle(void* holder, gpu_writer_base_impl* index, std::uint32_t width,
                             const sitem_entry* layout, std::uint32_t count) noexcept;
errno_type tamrix_4E_ballot(gpu_writer_base_impl** results, std::uint32_t width,
                            gpu_writer_base_impl* value) noexcept;
// The int is an answer and not an error code, so it does not go through check().
int tamrix_4_support_vote() noexcept;
errno_type tamrix_4E_work_group_all(gpu_writer_base_impl* result,
                                    gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_any(gpu_writer_base_impl* result,
                                    gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_reduce_add(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_reduce_min(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_reduce_max(gpu_writer_base_impl* result,
                                           gpu_writer_base_impl* value) noexcept;
// An exclusive scan leaves out an item's own value and an inclusive one takes it in. For the
// values 3, 1, 4 the exclusive sums are 0, 3, 4 and the inclusive sums 3, 4, 8.
errno_type tamrix_4E_work_group_scan_exclusive_add(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_inclusive_add(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_exclusive_min(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_inclusive_min(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_exclusive_max(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;
errno_type tamrix_4E_work_group_scan_inclusive_max(gpu_writer_base_impl* result,
                                                   gpu_writer_base_impl* value) noexcept;

// Kernels.
errno_type tamrix_4E_fk_new(kernel_impl** out, void* user_object, program_fn program,
                            const char* name, std::uint32_t param_words,
                            std::uint32_t gather_words);
int tamrix_4_fk_remove_this(kernel_impl* kernel, void* object);
int tamrix_4_fk_require_writeloops(kernel_impl* kernel, std::uint32_t n);
int tamrix_4_fk_force_set(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                          std::uint32_t size);
errno_type tamrix_4E_fk_get(kernel_impl* kernel, tamrix_device_impl* device, std::int32_t which,
                            std::uint32_t* out);
errno_type tamrix_4E_fk_force_compile(kernel_impl* kernel, tamrix_device_impl* device);
// The order of buffers is the order in which the program function declares its memory objects, as
// image_arg requires; nothing in this signature can detect a swap. The new run comes back through
// out.
errno_type tamrix_4E_fk_arun(rundata** out, tamrix_device_impl* device, kernel_impl* kernel,
                             texbuf* const* buffers, std::uint32_t count,
                             const std::uint32_t* params, std::uint32_t handles);
errno_type tamrix_4E_fk_recording(const char* call, std::int32_t kind, std::int32_t index);
void tamrix_4_fk_read_param(gpu_writer_base_impl* result, std::int32_t index) noexcept;
void tamrix_4_fk_write_gather(gpu_writer_base_impl* index, gpu_writer_base_impl* value) noexcept;
// The sizes are host numbers known while the kernel is recorded, which lets impl::global_id()
// build the local size in as a constant. The callers use what 0 for the local size, 2 for the
// number of groups, 3 for the global size and 4 for the local memory size.
errno_type tamrix_4E_thread(std::uint32_t* out, std::int32_t what);
void tamrix_4_delete_kernel_impl(kernel_impl* kernel);

// Devices.
std::uint64_t tamrix_4_num_devices(std::int32_t flags, std::uint32_t env_value, ub_callback_t cb);
// out has no capacity parameter, so the array must hold as many pointers as tamrix_4_num_devices
// reports for the same flags and env_value.
void tamrix_4_get_devices(tamrix_device_impl** out, std::int32_t flags, std::uint32_t env_value,
                          ub_callback_t cb);
tamrix_device_impl* tamrix_4_get_default_device(std::int32_t flags, std::uint32_t env_value,
                                                ub_callback_t cb);
std::int32_t tamrix_4_device_get(tamrix_device_impl* device, std::int32_t selector);
const char* tamrix_4_device_get_string(tamrix_device_impl* device, std::int32_t selector);
double tamrix_4_device_get_double(tamrix_device_impl* device, std::int32_t selector);
void tamrix_4_retain_device(tamrix_device_impl* device);
// Takes the address of the caller's pointer, unlike tamrix_4_retain_device, so it is able to
// change that pointer too.
void tamrix_42_release_device(tamrix_device_impl** device);

// Runs.
errno_type tamrix_4E_future_get(rundata* run, std::uint64_t* groups, void** gathered);
// There are two separate results: the returned code says whether the query worked, and *out holds
// the answer, to be read only after a zero code.
errno_type tamrix_4E_rd_finished(bool* out, rundata* run);
errno_type tamrix_4E_rd_wait_all(tamrix_device_impl* device);
void tamrix_4_rd_release(rundata* run);
// This one returns an errno_type although its name has no E, so its code needs check() as well.
// Both callbacks share one type, and swapping them by mistake still compiles.
errno_type tamrix_4_future_set_callback(rundata* run, void* user_data, run_callback_fn call_fn,
                                        run_callback_fn release_fn);

// Device memory on the host.
int tamrix_4_tab_lock(texbuf* t);
int tamrix_4_tab_unlock(texbuf* t);
std::uint64_t tamrix_4_tab_size(texbuf* t);
tamrix_device_impl* tamrix_4_tab_get_device(texbuf* t);
errno_type tamrix_43E_tex_create(texbuf** out, tamrix_device_impl* device, std::uint64_t size,
                                 std::int32_t access, std::uint64_t interop, void* host,
                                 std::int32_t type_index, const void* member_table,
                                 const void* member_table2);
// The range is given as two positions, while the copy functions below take an offset and a size;
// code that changes from one to the other has to convert. Each successful mapping is ended by
// tamrix_4E_tex_release_map.
errno_type tamrix_43E_tex_lock_map(texbuf* t, void** out, std::uint64_t begin, std::uint64_t end,
                                   std::int32_t access);
errno_type tamrix_4E_tex_release_map(texbuf* t);
// The copy is handed back as a run, so host must stay valid until that run has finished, not just
// until this call returns.
errno_type tamrix_41E_copy_to_host(rundata** out, texbuf* t, void* host, std::uint64_t offset,
                                   std::uint64_t size);
errno_type tamrix_41E_copy_from_host(rundata** out, texbuf* t, const void* host,
                                     std::uint64_t offset, std::uint64_t size);

// Images on the host.
const std::uint32_t* tamrix_4_image_dimensions(texbuf* t);
// dims does not count the layers: extents {640, 480, 5} go with dims 2 when is_array is true and
// with dims 3 when it is false. The image class passes null for pitches and host and always four
// channels.
errno_type tamrix_43E_image_create(texbuf** out, tamrix_device_impl* device, std::uint32_t dims,
                                   const std::uint32_t* extents, bool is_array,
                                   const std::uint32_t* pitches, std::int32_t access, void* host,
                                   std::int32_t type_index, std::uint32_t channels,
                                   bool normalized);
errno_type tamrix_41E_copy_image_to_host(rundata** out, texbuf* t, void* host,
                                         const std::uint32_t* origin, const std::uint32_t* size,
                                         const std::uint32_t* pitch);
// As with the other copies, the host pixels must stay alive and unchanged until the run is
// finished. The image class waits before it returns, so its callers may free their memory at once.
errno_type tamrix_41E_copy_image_from_host(rundata** out, texbuf* t, const void* host,
                                           const std::uint32_t* origin,
                                           const std::uint32_t* size,
                                           const std::uint32_t* pitch);

}  // extern "C"
}  // namespace interface

// A non-zero code of an `E` export becomes its exception.
inline void check(errno_type code) {
  // Callers count on not getting past a failure: kernel_size() reads its out value straight after
  // check().
  if (code != 0) errno_to_exception(code);
}

// Refuses (EX::syntax, naming call) a call that records kernel code while no kernel is being
// built.
inline void require_recording(const char* call) {
  // Only the name matters for this use, so kind and index are both 0. Calling it first makes
  // misuse fail under the public name, such as "range()", before any handle is made.
  check(interface::tamrix_4E_fk_recording(call, 0, 0));
}

}  // namespace tamrix::impl
