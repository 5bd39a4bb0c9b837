#pragma once
// Device buffers on the host: creation, copies to and from host memory, host maps.

#include <cstdint>
#include <utility>
#include <vector>

#include "tamrix_bits/device.hpp"
#include "tamrix_bits/future.hpp"
#include "tamrix_bits/interface.hpp"
#include "tamrix_bits/struct.hpp"

namespace tamrix {

// The handle of a device memory object; the last handle's destruction frees the object.
class tex_arg_base {
 public:
  tex_arg_base() = default;
  tex_arg_base(tex_arg_base&& o) noexcept : t(std::exchange(o.t, nullptr)) {}
  tex_arg_base& operator=(tex_arg_base&& o) noexcept {
    std::swap(t, o.t);
    return *this;
  }
  virtual ~tex_arg_base() { impl::interface::tamrix_4_tab_unlock(t); }

  impl::texbuf* object() const noexcept { return t; }

 protected:
  impl::texbuf* t = nullptr;
};

class texture_base : public tex_arg_base {};

template <class Tp, class Up>
class texture;

// Memory of count elements of Up on a device, over the host memory at host when it is not null
// (access bits: 1 read, 2 write).
template <class Up>
class texture<Up, Up> : public texture_base {
 public:
  texture() = default;
  texture(const device& d, std::uint64_t count, void* host = nullptr, std::int32_t access = 3) {
    const device hold(d);  // the device stays alive for the call
    const impl::sitem_table_base& table = impl::member_table<Up>();
    impl::check(impl::interface::tamrix_43E_tex_create(&t, hold.handle(), count, access, 0, host,
                                                       impl::type_index_v<Up>, &table, &table));
  }
};
extern template class texture<unsigned int, unsigned int>;

namespace impl {
// Copies the whole records (of the given size in bytes) of the object from or to host memory and
// waits for the copy.
void copy_records_from_host(texbuf* t, const void* host, std::uint64_t record);
void copy_records_to_host(texbuf* t, void* host, std::uint64_t record);
// After a transfer export: its code becomes the exception, else waits for the transfer's run and
// releases it, also when the wait fails.
void finish_transfer(errno_type code, rundata* run);
// records × per_record memory elements; a product beyond 64 bits is refused (EX::memory).
std::uint64_t element_count(std::uint64_t records, std::uint64_t per_record);
}  // namespace impl

// A buffer of records Tp (scalars, or structures S<tamrix::host>) whose memory holds elements
// of Up.
template <class Tp, class Up = impl::memory_element_t<Tp>>
class buffer : public texture<Up, Up> {
  static_assert(sizeof(Tp) % sizeof(Up) == 0, "records are whole numbers of memory elements");

 public:
  buffer() = default;
  buffer(const device& d, std::uint64_t records)
      : texture<Up, Up>(d, impl::element_count(records, sizeof(Tp) / sizeof(Up))) {}
  // A buffer holding a copy of the records.
  buffer(const device& d, const std::vector<Tp>& records) : buffer(d, records.size()) {
    copy_from_host(records.data());
  }

  // Number of whole records.
  std::uint64_t size() const { return impl::interface::tamrix_4_tab_size(this->t) / sizeof(Tp); }

  // Copies every record from host memory (size() records) and waits for the copy.
  void copy_from_host(const Tp* host) { impl::copy_records_from_host(this->t, host, sizeof(Tp)); }
  // Copies every record to host memory and waits for the copy (and the runs before it).
  void copy_to_host(Tp* host) const { impl::copy_records_to_host(this->t, host, sizeof(Tp)); }
  std::vector<Tp> to_vector() const {
    std::vector<Tp> v(size());
    copy_to_host(v.data());
    return v;
  }

  // The records in host memory while the map lives (waits for the device's runs); kernel calls
  // and copies refuse the buffer meanwhile. The map holds a reference of its own to the memory,
  // so that it stays valid when the buffer goes first (a map of a temporary buffer).
  class map_t {
   public:
    map_t(map_t&& o) noexcept : t(std::exchange(o.t, nullptr)), p(o.p), n(o.n) {}
    map_t& operator=(map_t&&) = delete;
    ~map_t() {
      if (!t) return;
      impl::interface::tamrix_4E_tex_release_map(t);
      impl::interface::tamrix_4_tab_unlock(t);
    }
    Tp* data() const noexcept { return p; }
    std::uint64_t size() const noexcept { return n; }
    Tp& operator[](std::uint64_t i) const noexcept { return p[i]; }
    Tp* begin() const noexcept { return p; }
    Tp* end() const noexcept { return p + n; }

   private:
    friend class buffer;
    map_t(impl::texbuf* t, std::uint64_t n, std::int32_t access) : n(n) {
      void* q = nullptr;
      impl::check(impl::interface::tamrix_43E_tex_lock_map(t, &q, 0, n * sizeof(Tp), access));
      const impl::errno_type held = impl::interface::tamrix_4_tab_lock(t);
      if (held != 0) {
        impl::interface::tamrix_4E_tex_release_map(t);
        impl::errno_to_exception(held);
      }
      this->t = t;
      p = static_cast<Tp*>(q);
    }
    impl::texbuf* t = nullptr;
    Tp* p = nullptr;
    std::uint64_t n = 0;
  };
  // access: 1 read, 3 read and write.
  map_t map(std::int32_t access = 3) { return map_t(this->t, size(), access); }
};

}  // namespace tamrix
