#pragma once
// Images: on the host, device images of pixels of four channels of Tp; in kernels, the images a
// kernel is called with, read, sampled, written and asked for their size.
//
//   struct invert : tamrix::kernel<invert> {
//     void program() override {
//       tamrix::image_arg<float> in, out;
//       const tamrix::gpu_type<unsigned int> w = in.width(), h = in.height();
//       for (auto& t : tamrix::range(tamrix::global_id(), w * h, tamrix::global_size())) {
//         const tamrix::gpu_type<unsigned int> x = t % w, y = t / w;
//         auto p = in.read(x, y);             // four channels
//         for (auto& c : p) c = 1.0f - c;
//         out.write(p, x, y);
//       }
//     }
//   };

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "tamrix_bits/buffer.hpp"
#include "tamrix_bits/device.hpp"
#include "tamrix_bits/gpu_type.hpp"
#include "tamrix_bits/interface.hpp"
#include "tamrix_bits/kernel_memory.hpp"
#include "tamrix_bits/sampler.hpp"

namespace tamrix {

// The four channels of a pixel.
template <class Tp>
using pixel = std::array<gpu_type<Tp>, 4>;

// An image the kernel is called with: Dims dimensions (1 to 3), with a layer coordinate after
// them when IsArray; channels of Tp. Declare it in the program function in the order in which the
// call passes its memory objects; one made outside a program function (a member of the kernel
// class) is refused (EX::syntax).
template <class Tp, unsigned int Dims = 2, bool IsArray = false>
class image_arg {
  static_assert(Dims >= 1 && Dims + (IsArray ? 1 : 0) <= 3,
                "images have 1 to 3 coordinates: their dimensions and the layer of an array");

  template <class Rp>
  static constexpr bool is_floating =
      std::is_floating_point_v<Rp> || std::is_same_v<Rp, half_float::half>;

 public:
  static constexpr unsigned int coordinates = Dims + (IsArray ? 1 : 0);

  explicit image_arg(unsigned int channels = 4, bool normalized = false)
      : normalized(normalized && std::is_integral_v<Tp>) {
    impl::require_recording("image_arg", typeid(Tp));
    impl::check(impl::interface::tamrix_4E_image_resource_create(
        &res.handle, Dims, IsArray, nullptr, false, impl::type_index_v<Tp>, channels, normalized));
    res.owns = true;
  }

  // What an integer read does at the edges: a pixel outside the image (a coordinate at or past
  // the image's extent; the device's coordinates are unsigned, so -1 is the largest one) reads 0
  // in every channel, and the run ends with a fault naming the image, as an access outside a
  // buffer does. Nothing is clamped or wrapped, and no memory outside the image is read.
  static constexpr std::uint32_t integer_read_mode = address_clamp_to_zero | filter_nearest;

  // The pixel at integer coordinates (x first, the layer last), its channels as Rp; outside the
  // image a fault of the run (integer_read_mode).
  template <class Rp = Tp, class... Cp>
  pixel<Rp> read(const gpu_type<Cp>&... c) const {
    static_assert((std::is_integral_v<Cp> && ...), "read takes integer coordinates");
    return access<Rp>(integer_read_mode, c...);
  }
  // The image sampled at floating-point coordinates with the modes (tamrix::sampler_mode: one
  // address mode and one filter; add coord_normalized for coordinates from 0 to 1). The address
  // mode says what a coordinate outside the image gives: address_clamp_to_edge the nearest edge
  // pixel, address_repeat and address_mirrored_repeat the image repeated (plain or mirrored),
  // address_clamp_to_zero 0 (alpha 1 for formats without alpha), address_clamp_to_border 0 in
  // every channel.
  // Coordinates address the image's area, not its pixels: pixel x covers [x, x + 1) and its
  // centre is x + 0.5 ((x + 0.5) / width with coord_normalized). filter_nearest gives pixel x
  // anywhere in [x, x + 1); filter_linear gives it unmixed only at its centre (at 1.0 it gives
  // the mean of pixels 0 and 1). To sample pixel (x, y) itself, pass (x + 0.5, y + 0.5).
  template <class Rp = Tp, class... Cp>
  pixel<Rp> sample(std::uint32_t mode, const gpu_type<Cp>&... c) const {
    static_assert((std::is_floating_point_v<Cp> && ...), "sample takes floating-point coordinates");
    return access<Rp>(mode, c...);
  }
  // Writes the pixel at integer coordinates; a pixel outside the image is not written and is a
  // fault of the run. A normalised integer image stores channels of Tp as they are (60 stores
  // 60), and takes floating channels (float or half) as normalised values: clamped to [0, 1]
  // ([-1, 1] when signed), scaled to the largest value of Tp and rounded to the nearest
  // (60 / 255.0f stores 60 in an unsigned char image). Floating channels written to an integer
  // image that is not normalised are refused when recorded (EX::syntax).
  template <class... Cp>
  void write(const pixel<Tp>& p, const gpu_type<Cp>&... c) const {
    static_assert(sizeof...(Cp) == coordinates, "one coordinate per dimension, and the layer");
    if (!normalized) return put(p, c...);
    // The stored integer v is the normalised value v / max.
    constexpr float top = float(std::numeric_limits<Tp>::max());
    put(pixel<float>{convert<float>(p[0]) / top, convert<float>(p[1]) / top,
                     convert<float>(p[2]) / top, convert<float>(p[3]) / top},
        c...);
  }
  template <class Rp, class... Cp,
            std::enable_if_t<std::is_integral_v<Tp> && is_floating<Rp>, int> = 0>
  void write(const pixel<Rp>& p, const gpu_type<Cp>&... c) const {
    static_assert(sizeof...(Cp) == coordinates, "one coordinate per dimension, and the layer");
    if (!normalized) {
      impl::message_stream(1) << "error: image_arg::write: floating channels written to an "
                                 "integer image that is not normalised; convert them to the "
                                 "image's type.";
      throw impl::EX::syntax();
    }
    put(p, c...);
  }

  // The image's size: width, height and depth, and the number of layers of an image array.
  gpu_type<unsigned int> width() const { return extent(0); }
  gpu_type<unsigned int> height() const { return extent(1); }
  gpu_type<unsigned int> depth() const { return extent(2); }
  gpu_type<unsigned int> layers() const { return extent(Dims); }

  impl::resource_impl* handle() const noexcept { return res.handle; }

 private:
  template <class Rp, class... Cp>
  pixel<Rp> access(std::uint32_t mode, const gpu_type<Cp>&... c) const {
    static_assert(sizeof...(Cp) == coordinates, "one coordinate per dimension, and the layer");
    pixel<Rp> p;
    impl::gpu_writer_base_impl* const xs[] = {c.handle()...};
    impl::gpu_writer_base_impl* const rs[] = {p[0].handle(), p[1].handle(), p[2].handle(),
                                              p[3].handle()};
    impl::check(impl::interface::tamrix_4E_image_read(res.handle, xs, rs, mode));
    return p;
  }
  template <class Rp, class... Cp>
  void put(const pixel<Rp>& p, const gpu_type<Cp>&... c) const {
    impl::gpu_writer_base_impl* const xs[] = {c.handle()...};
    impl::gpu_writer_base_impl* const vs[] = {p[0].handle(), p[1].handle(), p[2].handle(),
                                              p[3].handle()};
    impl::check(impl::interface::tamrix_4E_image_write(res.handle, xs, vs));
  }
  gpu_type<unsigned int> extent(std::uint32_t which) const {
    gpu_type<unsigned int> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
    impl::interface::tamrix_4_resource_info(res.handle, r.handle(), which);
    return r;
  }

  impl::resource_holder res;
  bool normalized;  // an integer image whose channels read and write as normalised values
};

namespace impl {
// The dimensions of an image of the extents: 1 to 3, and the layer count after them when is_array;
// other counts are refused (EX::syntax).
std::uint32_t image_dims(std::size_t extents, bool is_array);
// Copies the whole image (none without one) from or to host memory (pixels without gaps) and
// waits for the copy.
void copy_image_from_host(texbuf* t, const void* host);
void copy_image_to_host(texbuf* t, void* host);
}  // namespace impl

// A device image of pixels of four channels of Tp (unsigned or signed integers up to 4 bytes, half
// or float). extents: width, height and depth as far as the image has them, then the number of
// layers when is_array. normalized integer channels read as floating values from 0 to 1 (-1 to 1).
template <class Tp>
class image : public texture_base {
 public:
  image() = default;
  image(const device& d, const std::vector<std::uint32_t>& extents, bool is_array = false,
        bool normalized = false, std::int32_t access = 3)
      : n(extents.size()) {
    const device hold(d);
    const std::uint32_t dims = impl::image_dims(extents.size(), is_array);
    impl::check(impl::interface::tamrix_43E_image_create(&t, hold.handle(), dims, extents.data(),
                                                         is_array, nullptr, access, nullptr,
                                                         impl::type_index_v<Tp>, 4, normalized));
  }

  // The extents the image was made with (none without an image).
  std::vector<std::uint32_t> extents() const {
    if (!t) return {};
    const std::uint32_t* e = impl::interface::tamrix_4_image_dimensions(t);
    return std::vector<std::uint32_t>(e, e + n);
  }
  // Number of values: pixels × 4.
  std::uint64_t size() const {
    std::uint64_t s = 4;
    for (std::uint32_t e : extents()) s *= e;
    return s;
  }
  // Copies every pixel from or to host memory (rows without gaps, x fastest, four values a pixel)
  // and waits for the copy.
  void copy_from_host(const Tp* host) { impl::copy_image_from_host(t, host); }
  void copy_to_host(Tp* host) const { impl::copy_image_to_host(t, host); }
  std::vector<Tp> to_vector() const {
    std::vector<Tp> v(size());
    copy_to_host(v.data());
    return v;
  }

 private:
  std::size_t n = 0;
};

}  // namespace tamrix
