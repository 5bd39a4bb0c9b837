// The compiled parts of the layer's votes: the sum and the prefix sum over a block of threads,
// the shuffle of one unsigned int, ballots and work-group votes.
#include "tamrix_bits/vote.hpp"

namespace tamrix::impl {

namespace {

gpu_type<unsigned int> uint_constant(unsigned int v) {
  return gpu_type<unsigned int>(adopt,
                                interface::tamrix_4_gpu_type_assign(&v, type_index_v<unsigned int>));
}

// Clearing the lowest set bit leaves nothing for a power of two, while 6 & 5 leaves 4. Zero passes
// too, so callers that cannot take it must test for it themselves.
bool power_of_two_or_zero(std::uint32_t w) { return (w & (w - 1)) == 0; }

[[noreturn]] void refuse_width(const char* text) {
  message_stream(1) << text;
  throw EX::syntax();
}

// A threadgroup array of n unsigned ints, released with the object.
class local_uints {
 public:
  explicit local_uints(std::uint32_t n) {
    check(interface::tamrix_4E_lds_create_fromsizescope(&array, n, 1, type_index_v<unsigned int>));
  }
  // The destructor releases the array, so a copy would release it a second time.
  local_uints(const local_uints&) = delete;
  local_uints& operator=(const local_uints&) = delete;
  ~local_uints() { interface::tamrix_4_delete_resource_base(array); }

  // The element at index, bound to memory; kept by the current block.
  gpu_type<unsigned int>& operator[](const gpu_type<unsigned int>& index) const {
    return bind_element<unsigned int>(array, index);
  }
  void barrier() const { interface::tamrix_4_mem_barrier(array); }

 private:
  resource_impl* array = nullptr;
};

}  // namespace

gpu_type<unsigned int> shuffle_uint(const gpu_type<unsigned int>& x,
                                    const gpu_type<unsigned int>& index, std::uint32_t width) {
  // The exchange overwrites the value it is given, so it works on a copy and x keeps its value.
  gpu_type<unsigned int> v(x);
  const sitem_table_base& layout = member_table<gpu_type<unsigned int>>();
  check(interface::tamrix_4E_shuffle(&v, index.handle(), width, layout.entries, layout.count));
  return v;
}

gpu_type<unsigned int> vote_reduce_add_uint(const gpu_type<unsigned int>& x, std::uint32_t width) {
  gpu_type<unsigned int> v(x);
  if (power_of_two_or_zero(width)) {
    // Each step adds the value of the thread whose local id differs in bit P / 2.
    for (std::uint64_t P = 2; P <= width; P *= 2) {
      const unsigned int p = unsigned(P);
      // An index inside the block of p threads: for local id 6, p = 2 gives (6 & 1) ^ 1 = 1, which
      // is thread 7, and p = 4 gives (6 & 3) ^ 2 = 0, which is thread 4.
      const gpu_type<unsigned int> partner = (local_id() & uint_constant(p - 1)) ^ uint_constant(p / 2);
      const gpu_type<unsigned int> y = shuffle_uint(gpu_type<unsigned int>(v), partner, p);
      v = v + y;
    }
    return gpu_type<unsigned int>(v);
  }
  if (width != local_size()) refuse_width("Width must be a power of 2 and/or equal to local_size()");
  const gpu_type<unsigned int> prefix = vote_scan_add_uint(x, true, 0, width);
  return shuffle_uint(prefix, uint_constant(width - 1), width);
}

gpu_type<unsigned int> vote_scan_add_uint(const gpu_type<unsigned int>& x, bool inclusive,
                                          unsigned int identity, std::uint32_t width) {
  const unsigned int size = local_size();
  if (width == 0 || !power_of_two_or_zero(width) || width > size)
    refuse_width("Width must be a power of 2 and <= local_size()");
  const local_uints L(size);
  const gpu_type<unsigned int> id = local_id();
  L[id] = x;
  // The first round reads cells of other threads, so all of them must be stored before it starts.
  L.barrier();
  for (std::uint64_t P = 1; P < width; P *= 2) {
    const unsigned int p = unsigned(P);
    tamrix_if ((id & uint_constant(p)) != uint_constant(0)) {
      // Adds the last cell of the lower half of the caller's block of 2p. For id 6, p = 2 reads
      // cell 5 (sum of 4 and 5) and p = 4 reads cell 3 (sum of 0 to 3). The cell read has bit p
      // clear, so no thread writes it in this round.
      L[id] = L[id] + L[(id & uint_constant(0u - p)) - uint_constant(1)];
    }
    L.barrier();
  }
  gpu_type<unsigned int> r = L[id];
  L.barrier();
  if (!inclusive) {
    const gpu_type<bool> first = (id & uint_constant(width - 1)) == uint_constant(0);
    // Taking the thread's own x off the inclusive sum is exact even after overflow, as both wrap
    // modulo 2^32. The identity goes to the block's first thread alone and is not added to the
    // others' sums.
    r = select(first, uint_constant(identity), r - x);
  }
  return r;
}

}  // namespace tamrix::impl

namespace tamrix {

std::vector<gpu_type<unsigned int>> ballot(const gpu_type<bool>& b, unsigned int width) {
  const std::size_t n = width > 32 ? width / 32 : 1;
  std::vector<gpu_type<unsigned int>> words;
  words.reserve(n);
  std::vector<impl::gpu_writer_base_impl*> handles;
  for (std::size_t i = 0; i < n; ++i) {
    words.emplace_back(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
    // The words keep ownership; the call gets only their handles, in word order, to write the
    // masks into.
    handles.push_back(words.back().handle());
  }
  impl::check(impl::interface::tamrix_4E_ballot(handles.data(), width, b.handle()));
  return words;
}

gpu_type<bool> work_group_all(const gpu_type<bool>& b) {
  return impl::work_group_op(impl::interface::tamrix_4E_work_group_all, b);
}
gpu_type<bool> work_group_any(const gpu_type<bool>& b) {
  return impl::work_group_op(impl::interface::tamrix_4E_work_group_any, b);
}

}  // namespace tamrix
