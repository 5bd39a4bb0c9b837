// The compiled parts of the layer's structures: the member-table mutex, the table of unsigned int
// and the element access of unsigned int and float buffers.
#include "tamrix_bits/struct.hpp"

#include "bits/env.hpp"

namespace tamrix::impl {

std::recursive_mutex& mapframe_mutex() {
  // A function-local static is constructed at the first call, under a guard C++ makes thread-safe,
  // so a table built during static initialisation elsewhere already finds a usable mutex.
  static std::recursive_mutex m;
  return m;
}

// The flag is sampled once and kept in global_held, so the destructor unlocks exactly what was
// locked here even if global_mutex_alive changes in between; when it is false, only
// mapframe_mutex() is taken.
member_table_lock::member_table_lock() : global_held(global_mutex_alive.load()) {
  if (global_held) global_mutex.lock();
  mapframe_mutex().lock();
}

member_table_lock::~member_table_lock() {
  mapframe_mutex().unlock();
  if (global_held) global_mutex.unlock();
}

void make_sitem_table_uint(sitem_table<1>& table) { make_scalar_table<unsigned int>(table); }

void require_element_members(const sitem_table_base& layout, std::uint32_t elesize) {
  // Widths of the scalar element types in type-index order.
  static const unsigned int width[] = {8, 4, 2, 1, 8, 4, 2, 1, 1, 8, 4, 2};
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    const sitem_entry& e = layout.entries[i];
    // The range test comes first because it keeps type / 2 inside the 12 widths; two neighbouring
    // type indices share one. With elesize 4, types 4 and 5 find width[2] = 2 and are refused, and
    // so is a 4-byte member at offset 6, as 6 % 4 is 2.
    if (e.type >= 24 || width[e.type / 2] < elesize || e.offset % elesize != 0) {
      message_stream(1) << "error: member " << i << " of a structure in memory is narrower than "
                        << "its memory elements of " << elesize << " bytes or not at a multiple "
                        << "of them.";
      throw EX::syntax();
    }
  }
}

namespace {
resource_impl* resource_of(const void* resource_holder) {
  return *static_cast<resource_impl* const*>(resource_holder);
}
}  // namespace

gpu_type<unsigned int>* resource_uint_ref(const void* resource_holder,
                                          const gpu_type<unsigned int>* index) {
  return &bind_element<unsigned int>(resource_of(resource_holder), *index);
}

gpu_type<float>* resource_float_ref(const void* resource_holder,
                                    const gpu_type<unsigned int>* index) {
  return &bind_element<float>(resource_of(resource_holder), *index);
}

gpu_writer_base_impl* gpu_uint_sub(gpu_writer_base_impl* a, gpu_writer_base_impl* b) {
  const unsigned int minus_one = 0xFFFFFFFFu;
  const gpu_type<unsigned int> c(adopt,
                                 interface::tamrix_4_gpu_type_assign(&minus_one, type_index_v<unsigned>));
  const gpu_type<unsigned int> m(adopt, interface::tamrix_4_gpu_type_new_impl());
  record_op2(op2::mul, m.handle(), b, c.handle());
  gpu_type<unsigned int> r(adopt, interface::tamrix_4_gpu_type_new_impl());
  // The wrap modulo 2^32 makes this a subtraction: for 5 - 3, m is 3 * 0xFFFFFFFF = 0xFFFFFFFD,
  // and adding 5 gives 2.
  record_op2(op2::add, r.handle(), a, m.handle());
  return r.release();
}

}  // namespace tamrix::impl
