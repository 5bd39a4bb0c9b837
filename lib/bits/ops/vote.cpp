/*
 * Moves values between the threads of a work-group by recording a write to a threadgroup array, a
 * barrier, a read of another thread's element and a second barrier. shuffle_value checks the width
 * and picks the unsigned type as wide as the value; shuffle_as then runs one shufflestruct, which
 * owns the array, through those steps. Ballots add up one bit per thread and, above 32 threads,
 * pass the finished words through the same kind of array. Plain C++ conditions and loops run while
 * the kernel is built, whereas gpu_type arithmetic and tamrix_if become kernel code.
 */
#include "bits/ops/vote.hpp"

#include <cstdint>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/kernel.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops2.hpp"
#include "bits/il_writer_utils.hpp"
#include "tamrix.hpp"
#include "tamrix_bits/vote.hpp"

namespace tamrix::impl {

namespace {

template <class T>
gpu_type<T> constant(T v) {
  return gpu_type<T>(adopt, interface::tamrix_4_gpu_type_assign(&v, type_index_v<T>));
}

// Clearing the lowest set bit leaves zero for a single bit: 8 & 7 is 0, but 12 & 11 is 8. Zero
// would pass that test too, so it is excluded first.
bool power_of_two(std::uint32_t w) { return w != 0 && (w & (w - 1)) == 0; }

// A new value of T holding node.
template <class T>
gpu_type<T> value_of_node(const op_ptr& node) {
  return gpu_type<T>(adopt, value_from_op(type_index_v<T>, node).release());
}

// The element of a threadgroup array of T at index, bound to memory; kept by the current block.
template <class T>
gpu_type<T>& element(resource_impl* array, const gpu_type<unsigned int>& index) {
  return bind_element<T>(array, index);
}

// The value's node, read through its memory reference when it is one.
op_ptr node_of(gpu_writer_base_impl* v) { return operand_value(v); }

}  // namespace

shufflebase::~shufflebase() { interface::tamrix_4_delete_resource_base(array); }

void shufflebase::barrier() { interface::tamrix_4_mem_barrier(array); }

namespace {
resource_impl* new_local_array(std::uint32_t count, int type_index) {
  resource_impl* r = nullptr;
  check(interface::tamrix_4E_lds_create_fromsizescope(&r, count, 1, std::uint32_t(type_index)));
  return r;
}
}  // namespace

template <class T>
shufflestruct<T>::shufflestruct(std::uint32_t local_size)
    : shufflebase(new_local_array(local_size, type_index_v<T>), local_size) {}

template <class T>
void shufflestruct<T>::write(gpu_writer_base_impl* v) {
  const op_ptr x = node_of(v);
  const gpu_ti_base& t = gpu_ti<T>::info;
  // A bool is converted and travels as 0 or 1, while other types keep their bit pattern, so a
  // float 1.0 travels as 0x3F800000. shuffle_as makes the same choice on the way back.
  const op_ptr bits = x->type_info() == &gpu_ti<bool>::info ? t.create_convert(x)
                                                             : t.create_reinterpret(x);
  element<T>(array, local_id()) = value_of_node<T>(bits);
}

template <class T>
gpu_writer_base_impl* shufflestruct<T>::read(gpu_writer_base_impl* index, std::uint32_t width) {
  // The arithmetic is unsigned, so a sum that wraps is still brought into the array by min. With
  // width 8, local id 13 and index 3 the block start is 13 & 0xFFFFFFF8 = 8 and the position 11.
  // With width 32 and local size 48, local id 40 and index 20 give 52, clamped to 47.
  gpu_type<unsigned int> i(adopt, interface::tamrix_4_gpu_type_uninit(type_index_v<unsigned int>, 0));
  interface::tamrix_4_gpu_type_copyassign(i.handle(), index);
  // The block start: local id AND -width for a power of two, 0 for a width equal to a local size
  // that is not one. An index beyond the block must not read beyond the array: the position is
  // clamped to the last thread.
  gpu_type<unsigned int> pos =
      power_of_two(width) ? i + (local_id() & constant<unsigned int>(0u - width)) : i;
  pos = min(pos, constant<unsigned int>(local_size - 1));
  gpu_type<T> r(element<T>(array, pos));
  return r.release();
}

template class shufflestruct<unsigned char>;
template class shufflestruct<unsigned short>;
template class shufflestruct<unsigned int>;
template class shufflestruct<unsigned long long>;

namespace {

std::uint32_t build_local_size() {
  std::uint32_t n = 0;
  check(interface::tamrix_4E_thread(&n, 0));
  return n;
}

// The first barrier completes every thread's write before any thread reads another's element. The
// second keeps these reads ahead of later writes to the array, as when the shuffle sits in a
// kernel loop. s lives to the end of the function, so its array is deleted after both barriers are
// recorded.
template <class T>
void shuffle_as(gpu_writer_base_impl* v, gpu_writer_base_impl* index, std::uint32_t width,
                std::uint32_t local_size) {
  shufflestruct<T> s(local_size);
  s.write(v);
  s.barrier();
  const gpu_type<T> r(adopt, s.read(index, width));
  const op_ptr x = r.handle()->read();
  const gpu_ti_base* t = v->read()->type_info();
  value_link_assign(v->value, t == &gpu_ti<bool>::info ? t->create_convert(x)
                                                      : t->create_reinterpret(x));
  s.barrier();
}

}  // namespace

void shuffle_value(gpu_writer_base_impl* v, gpu_writer_base_impl* index, std::uint32_t width) {
  const op_ptr x = node_of(v);
  const gpu_ti_base* t = x->type_info();
  // The nested call sees an int of width 4 and so does not enter this branch again. v is assigned
  // after that call returns, so a refused width leaves it unchanged.
  if (require_build_device().backend_id == backend_metal && t->width() == 1) {
    gpu_type<int> wide = value_of_node<int>(gpu_ti<int>::info.create_convert(x));
    shuffle_value(wide.handle(), index, width);
    value_link_assign(v->value, t->create_convert(wide.handle()->read()));
    return;
  }
  const std::uint32_t size = build_local_size();
  // With a local size of 48, widths 16, 32 and 48 pass and 24 is refused.
  if (!(width == size || (power_of_two(width) && size >= width))) {
    message_stream(1) << "shuffle: width=" << width
                      << ", must be a power of 2 or equal to local_size=" << size
                      << ", nonzero, and smaller or equal to local_size()";
    throw EX::syntax();
  }
  switch (t->width()) {
    case 1: return shuffle_as<unsigned char>(v, index, width, size);
    case 2: return shuffle_as<unsigned short>(v, index, width, size);
    case 4: return shuffle_as<unsigned int>(v, index, width, size);
    case 8: return shuffle_as<unsigned long long>(v, index, width, size);
    default: internal_error();
  }
}

namespace {

// result := (c op s) for the count s of true values over the work-group, the constant first.
errno_type work_group_vote(gpu_writer_base_impl* result, gpu_writer_base_impl* value, op2 code,
                           bool all) {
  return export_frame([&] {
    require_recording_thread(all ? "work_group_all()" : "work_group_any()");
    // A bool converts to 0 or 1, so the sum counts the threads where value is true. With a local
    // size of 64 and 63 true threads, "all" tests 64 == 63 and gives false, "any" tests 0 != 63
    // and gives true.
    const gpu_type<unsigned int> u =
        value_of_node<unsigned int>(gpu_ti<unsigned int>::info.create_convert(node_of(value)));
    const std::uint32_t size = build_local_size();
    const gpu_type<unsigned int> s = vote_reduce_add_uint(u, size);
    const gpu_type<unsigned int> c = constant<unsigned int>(all ? size : 0u);
    const gpu_type<bool> r = result_of_op<bool>(code, c.handle(), s.handle());
    value_link_assign(result->value, r.handle()->read());
  });
}

}  // namespace

namespace interface {

errno_type tamrix_4E_shuffle(void* holder, gpu_writer_base_impl* index, std::uint32_t width,
                             const sitem_entry* layout, std::uint32_t count) noexcept {
  return export_frame([&] {
    require_recording_thread("shuffle()");
    for (std::uint32_t m = 0; m < count; ++m) {
      void* member = static_cast<char*>(holder) + layout[m].offset;
      shuffle_value(*static_cast<gpu_writer_base_impl**>(member), index, width);
    }
  });
}

errno_type tamrix_4E_ballot(gpu_writer_base_impl** results, std::uint32_t width,
                            gpu_writer_base_impl* value) noexcept {
  return export_frame([&] {
    require_recording_thread("ballot()");
    if (width <= 32) {
      gpu_type<bool> c(adopt, tamrix_4_gpu_type_uninit(type_index_v<bool>, 0));
      tamrix_4_gpu_type_copyassign(c.handle(), value);
      const gpu_type<unsigned int> u = convert<unsigned int>(c);
      // Each thread of a block sets a different bit, so the sum over the block never carries and
      // equals an OR. With width 8, local id 13 takes bit 13 & 7 = 5 and adds 32 when its value is
      // true.
      const gpu_type<unsigned int> bit = u << (local_id() & constant<unsigned int>(width - 1));
      if (!power_of_two(width)) {
        message_stream(1) << "width must be a power of 2";
        throw EX::syntax();
      }
      const gpu_type<unsigned int> w = vote_reduce_add_uint(bit, width);
      value_link_assign(results[0]->value, w.handle()->read());
      return;
    }
    const std::uint32_t size = build_local_size();
    if (!power_of_two(width)) {
      message_stream(1) << "width must be a power of 2";
      throw EX::syntax();
    }
    // Each block's words lie in the array after those of the blocks before it: the blocks must
    // fill the work-group.
    if (size % width != 0) {
      // With a local size of 96 and width 64, local id 70 would start at word 2 and also ask for
      // word 3, while the array holds words 0 to 2.
      message_stream(1) << "ballot: width=" << width << " must divide local_size=" << size;
      throw EX::syntax();
    }
    gpu_writer_base_impl* word = tamrix_4_gpu_type_new_impl();
    const gpu_type<unsigned int> w(adopt, word);
    check(tamrix_4E_ballot(&word, 32, value));
    // The words of every block's threads, one per 32 threads: an array of unsigned ints with
    // the barrier and the release of a shuffle's.
    shufflestruct<unsigned int> M(size / 32);
    const gpu_type<unsigned int> id = local_id();
    // The 32 threads of a group hold the same word, so one of them stores it. The barrier stays
    // outside the condition because every thread of the work-group has to reach it.
    tamrix_if (id % constant<unsigned int>(32) == constant<unsigned int>(0)) {
      element<unsigned int>(M.array, id / constant<unsigned int>(32)) = w;
    }
    M.barrier();
    // Dividing first rounds down to the block: with width 64, local id 70 gives 70 / 64 * 2 = 2.
    // The loop then records one read per word, here words 2 and 3 for local ids 64 to 127.
    const gpu_type<unsigned int> base = id / constant<unsigned int>(width) *
                                        constant<unsigned int>(width / 32);
    for (std::uint32_t i = 0; i < width / 32; ++i) {
      const gpu_type<unsigned int> r(element<unsigned int>(M.array, base + constant(i)));
      value_link_assign(results[i]->value, r.handle()->read());
    }
    M.barrier();
  });
}

int tamrix_4_support_vote() noexcept { return 0; }

errno_type tamrix_4E_work_group_all(gpu_writer_base_impl* result,
                                    gpu_writer_base_impl* value) noexcept {
  return work_group_vote(result, value, op2::eq, true);
}

errno_type tamrix_4E_work_group_any(gpu_writer_base_impl* result,
                                    gpu_writer_base_impl* value) noexcept {
  return work_group_vote(result, value, op2::ne, false);
}

}  // namespace interface

}  // namespace tamrix::impl
