/* The binary interface between compiled kernels and Soft Metal's executor.
 * Shared by the kernel-side headers, the launchers the kernel compiler generates and the executor.
 * Plain C layout: the kernel object is built by another compiler than the library. */
#ifndef SOFTMETAL_ABI_H
#define SOFTMETAL_ABI_H

#include <stddef.h>
#include <stdint.h>

#define SOFTMETAL_ABI_VERSION 8

#ifdef __cplusplus
extern "C" {
#endif

/* Built-in positions of one kernel thread. */
struct sm_thread_ids {
  uint32_t thread_position_in_threadgroup[3];
  uint32_t threadgroup_position_in_grid[3];
  uint32_t thread_position_in_grid[3];
  uint32_t threads_per_threadgroup[3];
  uint32_t threadgroups_per_grid[3];
  uint32_t thread_index_in_threadgroup;
  uint32_t thread_index_in_simdgroup;
  uint32_t simdgroup_index_in_threadgroup;
};

/* A texture as kernels see it: the storage of mip level 0 of every slice. */
struct sm_texture_view {
  void* data;
  uint32_t texture_type;  /* 0 1D, 1 1D array, 2 2D, 3 2D array, 7 3D */
  uint32_t pixel_format;  /* the runtime's pixel-format numbers */
  uint32_t width, height, depth, array_length;
  size_t bytes_per_pixel, bytes_per_row, bytes_per_image;
};

/* A memory object of a kernel as its faults name it: buffer `index`, or the threadgroup or
 * private array `name` of the kernel text, or the object a pointer was made from by its address,
 * or the texture bound with the view `view` (the executor finds its index; the element is the
 * texel's number, x fastest). */
#define SM_OBJECT_BUFFER 0u
#define SM_OBJECT_THREADGROUP 1u
#define SM_OBJECT_PRIVATE 2u
#define SM_OBJECT_POINTEE 3u
#define SM_OBJECT_TEXTURE 4u
struct sm_object {
  uint32_t kind;
  uint32_t index;
  const char* name;
  const struct sm_texture_view* view;
};

/* Where an object lies: kernels may access `length` bytes from base and load `readable`. */
struct sm_bounds {
  const void* base;
  uint64_t length, readable;
  const struct sm_object* object;
};

/* What an access outside its object was. */
#define SM_ACCESS_LOAD 0u
#define SM_ACCESS_STORE 1u
#define SM_ACCESS_ATOMIC 2u

/* Sizes of one kernel function that pipeline creation checks against the device's limits. */
struct sm_kernel_info {
  uint64_t private_bytes;     /* private arrays declared in the kernel function's body */
  uint64_t threadgroup_bytes; /* threadgroup arrays and variables declared there */
};

/* Entry points of the executor that kernel code calls. */
struct sm_services {
  void (*barrier)(void); /* barrier over the current threadgroup (between the regions of a group run as lanes: where a failed dispatch ends) */
  /* The due yield point at the top of a loop body. Kernels count loop passes down themselves and
   * call it when the count reaches zero; it returns the passes until the next call (at least 1). */
  uint32_t (*yield)(void);
  void* (*threadgroup_alloc)(size_t size, size_t align); /* k-th call of every thread of a group: same storage */
  void (*fault)(const char* what);                     /* ends the dispatch with an error; never returns */
  const uint32_t* injected_faults;                     /* SM_FAULT_* bits set by test hooks; may be null */
  const struct sm_thread_ids* (*thread_ids)(void);     /* the built-in positions of the calling thread */
  /* Storage of the calling thread's group for one work-group function: room for at least
   * `size` bytes, at least 16 per thread of the group, the same for every thread of the group.
   * A request beyond that room ends the dispatch. */
  void* (*group_scratch)(size_t size);
  /* An access of `size` bytes at element `element` (in units of `size`) that lies outside its
   * object: ends the dispatch with an error naming the object and the element (the first such
   * error of a dispatch is the one reported) and returns zero-filled storage of at least `size`
   * bytes of the calling thread, where the access goes instead: a load reads 0, a store is lost.
   * The thread runs on until it next meets the executor. */
  void* (*access_fault)(uint32_t access, const struct sm_object* object, int64_t element, uint64_t size);
  /* The buffer bound to the dispatch or the threadgroup array of the calling thread's group that
   * holds `address`, for a pointer made of an integer: 1 and its bounds in *out, or 0. */
  int (*object_at)(uint64_t address, struct sm_bounds* out);
  /* Storage of the calling group's lanes: at least `size` bytes, 64-byte aligned, kept by the
   * worker between groups (its contents are not). A request that cannot be had ends the dispatch. */
  void* (*lane_storage)(size_t size);
  /* Where the threads of a SIMD group meet again after an if whose branches hold a loop that may
   * wait: the calling thread goes on when no other thread of its SIMD group can run (each waits
   * at such a point, at a barrier or has ended). */
  void (*converge)(void);
  /* Adds `count` to counter `slot` (below SM_TAKE_SLOTS) of the dispatch and returns its value
   * before; each counter is 0 when the dispatch starts and every group sees the same. The groups
   * that share out the passes of a loop take their pieces with the loop's own counter. Another
   * slot ends the dispatch. */
  uint64_t (*take)(uint32_t slot, uint64_t count);
};

/* The counters of take in one dispatch. */
#define SM_TAKE_SLOTS 8u

/* Faults of real GPUs that tests can inject into kernels (bits of sm_services.injected_faults). */
#define SM_FAULT_SIGNED_UINT_MIN 1u /* atomic minimum of unsigned 32-bit values compares as signed */

/* What a launcher receives for one thread, or for a whole group when the kernel runs as lanes (the
 * kernel compiler chose it): then ids are those of the group's first thread, and the launcher runs
 * every thread of the group, one region between barriers after the other. buffers[i] is the contents pointer plus offset of
 * buffer index i (null when unbound); textures[i] points to a sm_texture_view. buffer_lengths[i]
 * is the number of bytes from buffers[i] to the end of the buffer (0 when unbound), and
 * buffer_readable[i] the number kernels may read from there: the length and the padding behind
 * it that merged vector loads may touch. Kernel code never touches memory of a buffer outside
 * these bounds. */
struct sm_launch_args {
  void* const* buffers;
  const struct sm_texture_view* const* textures;
  const struct sm_thread_ids* ids;
  const uint64_t* buffer_lengths;
  const uint64_t* buffer_readable;
};

typedef void (*sm_launcher)(const struct sm_launch_args*);

/* Every compiled kernel object defines
 *   const struct sm_services* __softmetal_services;             (set by the loader after loading)
 * and for every kernel function NAME
 *   void __softmetal_launch_NAME(const struct sm_launch_args*);  (runs NAME for one thread, or
 *                                                                 for the group when it runs as lanes)
 *   const struct sm_kernel_info __softmetal_info_NAME; */

#ifdef __cplusplus
}
#endif

#endif
