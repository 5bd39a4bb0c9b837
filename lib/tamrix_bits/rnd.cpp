// The kernel-side WELL512 library and the header layer's generator objects.
#include "tamrix_bits/rnd.hpp"

#include <cstring>
#include <iostream>

#include "bits/arguments.hpp"
#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/rnd.hpp"
#include "bits/scope.hpp"
#include "tamrix_bits/il_writer_utils.hpp"
#include "tamrix_bits/reinterpret.hpp"

namespace tamrix {
namespace impl {

// Records a WELL512 generator into a kernel and wraps it in host objects. Building
// vecWELL512lib_impl loads the thread's sixteen words into kernel variables, genvec records a
// batch of values through step, extract hands them out one by one, and the destructor records the
// store back to the buffer. The index i and the reservoir's bit count live on the host and move
// while the kernel is recorded, so a batch can run until both are back at zero. WELL512 and
// WELL512lib reach all this through the exported functions.
template <>
const sitem_table_base& member_table<std::array<unsigned int, 16>>() {
  return member_table<WELL512_state>();
}

namespace {

// A bit pattern fixes the factor exactly, with no rounding of a decimal literal. T takes the low
// sizeof(T) bytes: a float uses 4 of the 8, a half 2.
template <class T>
gpu_type<T> bits_constant(std::uint64_t bits) {
  T v;
  std::memcpy(static_cast<void*>(&v), &bits, sizeof v);  // little-endian: the low bytes
  return gpu_type<T>(adopt, interface::tamrix_4_gpu_type_assign(&v, type_index_v<T>));
}

}  // namespace

// What can throw comes before ++use_count, because a constructor that throws gets no destructor
// call to take the count back. A second library on one generator is warned about but still built.
vecWELL512lib_impl::vecWELL512lib_impl(WELL512_impl& g) : generator(g) {
  if (generator.use_count != 0)
    std::cerr << "TAMRIX: WARNING: WELL512 object used from more than one WELL512lib instance. "
                 "This is usually not a good idea.\n";
  if (!generator.states || !generator.states->object()) {
    message_stream(1) << "error: the device of the WELL512 generator was released.";
    throw EX::general();
  }
  std::uint32_t threads = 0;
  check(interface::tamrix_4E_thread(&threads, 3));
  // Records are indexed by global id, so there must be one per thread: with 1024 records, a kernel
  // of 1000 threads keeps the buffer and one of 4096 replaces it.
  if (generator.states->size() < threads) {
    // Every thread's earlier state is lost: the grown buffer is seeded anew.
    tamrix_device_impl* device = interface::tamrix_4_build_get_current_device();
    generator.states = std::make_unique<weak_buffer<WELL512_record>>(*device, threads);
    // A separate copy, so that the pointer passed on does not point into generator.seed while the
    // call works on generator.
    const std::vector<std::uint32_t> words = generator.seed;
    fill_well512_state(generator, words.data(), std::uint32_t(words.size()));
  }
  check(interface::tamrix_4E_uav_create_fromtex(&states, generator.states->object(), nullptr,
                                                type_index_v<unsigned int>, 1));
  // No destructor runs for a half-built object, so the resource created above has to be released
  // here before the exception goes on.
  try {
    const gpu_type<unsigned int> id(adopt, global_id());
    const vecWELL512_state& record = bind_element<WELL512_state>(states, id);
    for (int k = 0; k < 16; ++k) state.w[k] = record.w[k];
    interface::tamrix_4_mem_barrier(states);
  } catch (...) {
    interface::tamrix_4_delete_resource_base(states);
    throw;
  }
  ++generator.use_count;
}

// This records kernel code too, so the object must go while its program function is still being
// recorded; the store lands at that place in the kernel.
vecWELL512lib_impl::~vecWELL512lib_impl() {
  for (gpu_writer_base_impl* v : genvec_cache) interface::tamrix_4_delete_gpu_writer_base_impl(v);
  --generator.use_count;
  const gpu_type<unsigned int> id(adopt, global_id());
  vecWELL512_state& record = bind_element<WELL512_state>(states, id);
  // The words go back slot by slot and i is not kept. That fits because a finished batch leaves i
  // at 0, where the next library starts.
  for (int k = 0; k < 16; ++k) record.w[k] = state.w[k];
  interface::tamrix_4_delete_resource_base(states);
}

// One WELL512 step, giving 32 bits. The slots are chosen on the host: with i = 0 it mixes w[0],
// w[13], w[9] and w[15], rewrites w[0] and w[15], moves i to 15 and returns w[15]. Sixteen steps
// bring i back to 0.
gpu_type<unsigned int> vecWELL512lib_impl::step() {
  gpu_type<unsigned int>& a = state.w[i];
  gpu_type<unsigned int>& b = state.w[(i + 13) % 16];
  gpu_type<unsigned int>& c = state.w[(i + 9) % 16];
  gpu_type<unsigned int>& last = state.w[(i + 15) % 16];
  const gpu_type<unsigned int> z0 = last;
  const gpu_type<unsigned int> z1 = (a ^ (a << 16u)) ^ (b ^ (b << 15u));
  const gpu_type<unsigned int> z2 = c ^ (c >> 11u);
  a = z1 ^ z2;
  // Uses the new value of a, so the assignment above has to come first.
  last = (z0 ^ (z0 << 2u)) ^ (z1 ^ (z1 << 18u)) ^ (z2 << 28u) ^ (a ^ ((a << 5u) & 0xDA442D24u));
  i = (i + 15) % 16;
  return state.w[i];
}

// Two named steps fix the order, which function arguments would not: the earlier word is the low
// half. The caller owns the returned handle.
gpu_writer_base_impl* vecWELL512lib_impl::step64(int type_index) {
  const gpu_type<unsigned int> low = step();
  const gpu_type<unsigned int> high = step();
  gpu_writer_base_impl* out = interface::tamrix_4_gpu_type_uninit(type_index, 0);
  reinterpret_vec2(out, low.handle(), high.handle());
  return out;
}

// Cuts values from the low end of a stored word and draws a new word when fewer than b bits are
// left. b must be 1 to 31, as the mask shifts 1u by it. The widths used here, 16, 8 and 1, divide
// 32, so no bits are lost within a batch.
gpu_type<unsigned int> vecWELL512lib_impl::take_bits(unsigned int b) {
  if (reservoir_bits < b) {
    reservoir.emplace(step());
    reservoir_bits = 32;
  }
  gpu_type<unsigned int> value = *reservoir & ((1u << b) - 1u);
  *reservoir = *reservoir >> b;
  reservoir_bits -= b;
  if (reservoir_bits == 0) reservoir.reset();
  return value;
}

// Records values until the state has made a full turn and the reservoir is empty. The sixteen
// words give 16 values of a 32-bit type, 8 of a 64-bit type, 32 of a 16-bit type, 64 bytes or 512
// bools.
void vecWELL512lib_impl::genvec(int& count, int type_index) {
  if (type_index < 0 || type_index >= 24) {
    message_stream(1) << "error: WELL512: random values are of the scalar types; type index "
                      << type_index << " is not one.";
    throw EX::syntax();
  }
  type_index &= ~1;  // a debug flavour generates as its type
  for (gpu_writer_base_impl* v : genvec_cache) interface::tamrix_4_delete_gpu_writer_base_impl(v);
  genvec_cache.clear();
  batch_type = type_index;
  // The serial number goes with the address because a later block may be allocated where an
  // earlier one was.
  batch_block = current;
  batch_serial = current ? current->scope_serial : 0;
  do {
    switch (type_index) {
      case type_index_v<unsigned int>: push(step()); break;
      case type_index_v<int>: {
        gpu_writer_base_impl* out = interface::tamrix_4_gpu_type_uninit(type_index, 0);
        const gpu_type<unsigned int> w = step();
        reinterpret_vec1(out, w.handle());
        push(out);
        break;
      }
      case type_index_v<float>:
        // 2^-32 (1 - 2^-24): the largest output (rounded to 2^32) stays below 1.
        push(convert<float>(step()) * bits_constant<float>(0x2F7FFFFFu));
        break;
      case type_index_v<unsigned long long>:
      case type_index_v<long long>: push(step64(type_index)); break;
      case type_index_v<double>: {
        gpu_type<unsigned long long> w(adopt, step64(type_index_v<unsigned long long>));
        // 2^-64 (1 - 2^-53).
        push(convert<double>(w) * bits_constant<double>(0x3BEFFFFFFFFFFFFFull));
        break;
      }
      case type_index_v<unsigned short>: push(convert<unsigned short>(take_bits(16))); break;
      case type_index_v<short>: push(convert<short>(take_bits(16))); break;
      case type_index_v<half_float::half>: {
        // Words above the largest finite half (65504) would become infinity: they are held at
        // 65504, so that every value stays below 1.
        const gpu_type<unsigned short> w =
            min(convert<unsigned short>(take_bits(16)),
                gpu_type<unsigned short>(static_cast<unsigned short>(65504)));
        // The factor is the subnormal half 2^-16 (256 times 2^-24), so the largest word gives
        // 65504 / 65536, about 0.9995.
        push(convert<half_float::half>(w) * bits_constant<half_float::half>(0x0100));
        break;
      }
      case type_index_v<unsigned char>: push(convert<unsigned char>(take_bits(8))); break;
      case type_index_v<signed char>: push(convert<signed char>(take_bits(8))); break;
      case type_index_v<bool>: push(gpu_type<unsigned int>(0u) != take_bits(1)); break;
      default: internal_error();
    }
  } while (!(i == 0 && reservoir_bits == 0));
  count = int(genvec_cache.size());
}

// Each value is handed out once. Leaving a loop body with 10 of 16 floats still queued makes the
// next call drop those 10 and record a new batch, since their variables belong to the body.
void vecWELL512lib_impl::extract(gpu_writer_base_impl* destination) {
  const bool same_block =
      batch_block == current && (!current || current->scope_serial == batch_serial);
  if (genvec_cache.empty() || !same_block) {
    // batch_type stays -1 until the first genvec, so there is no type to repeat yet.
    if (batch_type < 0) {
      message_stream(1) << "error: WELL512: a value was taken before any batch was made.";
      throw EX::syntax();
    }
    int count = 0;
    genvec(count, batch_type);
  }
  gpu_writer_base_impl* v = genvec_cache.front();
  genvec_cache.pop_front();
  // The queue owns its handles: the value is assigned to the destination first, and only then is
  // the queued variable deleted.
  interface::tamrix_4_gpu_type_copyassign(destination, v);
  interface::tamrix_4_delete_gpu_writer_base_impl(v);
}

void well512_genvec(vecWELL512lib_impl& lib, int& count, int type_index) {
  lib.genvec(count, type_index);
}

namespace interface {

errno_type tamrix_4E_rnd_vecwell_create(vecWELL512lib_impl** out, WELL512_impl* generator) {
  return export_frame([&] {
    global_lock lock;
    *out = new vecWELL512lib_impl(*generator);
  });
}

errno_type tamrix_4E_well512_genvec(int* count, vecWELL512lib_impl* lib, int type_index) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_well512_genvec"};
    args.nonnull(count, "the count pointer");
    args.nonnull(lib, "the generator");
    // Checked here as well as in genvec, because the index is used to look up a type descriptor
    // before genvec sees it.
    if (type_index < 0 || type_index >= 24)
      args.refuse("random values are of the scalar types; type index " +
                  std::to_string(type_index) + " is not one.");
    type_from_index(type_index)->genvec(*count, *lib);
  });
}

errno_type tamrix_4E_well512_genvec_extract(vecWELL512lib_impl* lib,
                                            gpu_writer_base_impl* destination) {
  return export_frame([&] {
    const export_args args{"tamrix_4E_well512_genvec_extract"};
    args.nonnull(destination, "the destination");
    args.ref(lib, "the generator").extract(destination);
  });
}

void tamrix_4_delete_vecWELL512lib_impl(vecWELL512lib_impl* lib) {
  global_lock lock(global_lock::if_alive);
  delete lib;
}

}  // namespace interface

}  // namespace impl

// ---------------------------------------------------------------------------------------------
// Header layer

WELL512::WELL512(const device& d) {
  // The callback keeps the address of this object, which is one reason why the class cannot be
  // copied.
  impl::check(impl::interface::tamrix_4E_well512_create(&g, d.handle(), this, &on_device_release));
}

WELL512::~WELL512() { impl::interface::tamrix_4_delete_WELL512_impl(g); }

int WELL512::on_device_release(void* self, impl::tamrix_device_impl*) {
  static_cast<WELL512*>(self)->released = true;
  return 0;
}

void WELL512::seed(const std::vector<std::uint32_t>& words) {
  impl::check(impl::interface::tamrix_4E_well512_setseed(g, words.data(),
                                                         std::uint32_t(words.size())));
}

WELL512lib::WELL512lib(const WELL512& generator) {
  impl::check(impl::interface::tamrix_4E_rnd_vecwell_create(&lib, generator.handle()));
}

WELL512lib::~WELL512lib() { impl::interface::tamrix_4_delete_vecWELL512lib_impl(lib); }

void WELL512lib::take(impl::gpu_writer_base_impl* destination, int type_index) {
  // A batch of another type gives way (the rest of it is dropped); the library makes a new batch
  // of the same type when the last one is used up or was made in another block.
  if (batch_type != type_index) {
    int count = 0;
    impl::check(impl::interface::tamrix_4E_well512_genvec(&count, lib, type_index));
    // Set only after the check, so a batch that failed is asked for again by the next call.
    batch_type = type_index;
  }
  impl::check(impl::interface::tamrix_4E_well512_genvec_extract(lib, destination));
}

}  // namespace tamrix
