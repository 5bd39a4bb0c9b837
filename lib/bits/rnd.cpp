/*
 * Creates, seeds and deletes the generators whose WELL512 states kernel threads use. A generator
 * owns its state buffer; creation and reseeding both go through one fill routine, which stores the
 * seed words, expands them on the host and starts a copy to the device without waiting for it.
 * Generator and buffer each hang on the device's destroy list, so either may meet the device's
 * release before its own destructor runs. The exported functions take the global lock before they
 * touch this state.
 */
#include "bits/rnd.hpp"

#include <memory>
#include <random>
#include <utility>

#include "bits/arguments.hpp"
#include "bits/device.hpp"
#include "bits/env.hpp"
#include "bits/kernel.hpp"
#include "bits/resource.hpp"
#include "bits/texbuf.hpp"

namespace tamrix::impl {

// ---------------------------------------------------------------------------------------------
// The state buffer

weak_buffer<WELL512_record>::weak_buffer(tamrix_device_impl& d, std::uint32_t records) {
  if (records > 0) {
    texbuf* object = nullptr;
    {
      tamrix_device hold(&d);
      const sitem_table_base& table = member_table<WELL512_record>();
      if (const errno_type code = interface::tamrix_43E_tex_create(
              &object, &d, std::uint64_t(records) * 16, access_read | access_write, 0, nullptr,
              type_index_v<unsigned int>, &table, &table))
        errno_to_exception(code);
    }
    t = object;
    // The object's device reference is given back: the buffer does not keep the device alive.
    d.refcount.fetch_sub(1);
  }
  // Linked even when there is no memory object, so destroy must cope with a null t.
  link_into(d.destroy_list);
}

weak_buffer<WELL512_record>::~weak_buffer() { release_memory(); }

void weak_buffer<WELL512_record>::destroy() { release_memory(); }

tamrix_device_impl* weak_buffer<WELL512_record>::device() const {
  return t ? t->device.get() : nullptr;
}

// Runs from both destroy and the destructor; emptying t first makes the second call a no-op, so
// the object and its device reference are given back once.
void weak_buffer<WELL512_record>::release_memory() noexcept {
  texbuf* object = std::exchange(t, nullptr);
  if (!object) return;
  global_lock lock(global_lock::if_alive);
  // The object gives back a device reference when it goes: take one for it.
  object->device->refcount.fetch_add(1);
  interface::tamrix_4_tab_unlock(object);
}

// ---------------------------------------------------------------------------------------------
// Generators

WELL512_impl::WELL512_impl(tamrix_device_impl& device, void* user,
                           WELL512_device_callback callback)
    : user(user), callback(callback) {
  // Must come before the states are made: the buffer links itself in its own constructor, and this
  // order puts the generator ahead of it.
  link_into(device.destroy_list);
  tamrix_device hold(&device);
  states = std::make_unique<weak_buffer<WELL512_record>>(device, device.default_global_size);
}

WELL512_impl::~WELL512_impl() = default;

void WELL512_impl::destroy() {
  tamrix_device hold(states ? states->device() : nullptr);
  if (callback) callback(user, hold.get());
}

std::vector<std::uint32_t> well512_seed_words(const std::uint32_t* s, std::uint32_t n,
                                              std::uint32_t records) {
  constexpr std::uint32_t modulus = 2147483647u;
  // Zero would map to itself for ever, so a first word of 0 or 2147483647 starts from 1 instead.
  std::uint32_t g = s[0] % modulus;
  if (g == 0) g = 1;
  std::vector<std::uint32_t> words(std::size_t(records) * 16);
  for (std::size_t k = 0; k < words.size(); ++k) {
    // 48271 g mod (2^31 - 1) by Schrage's decomposition, in 32-bit arithmetic.
    const std::int32_t hi = std::int32_t(g / 44488u);
    const std::int32_t lo = std::int32_t(g % 44488u);
    // Both products fit in 31 bits, so only the sign needs mending: g = 44488 gives hi 1, lo 0,
    // next -3399, which becomes 2147480248.
    std::int32_t next = 48271 * lo - 3399 * hi;
    if (next < 0) next += std::int32_t(modulus);
    g = std::uint32_t(next);
    // The seed words restart with each record: for n = 3, word 15 and word 16 both add s[0]. The
    // sum wraps modulo 2^32, and words past s[15] have no effect.
    words[k] = g + s[(k % 16) % n];
  }
  return words;
}

void fill_well512_state(WELL512_impl& g, const std::uint32_t* s, std::uint32_t n) {
  if (n == 0) {
    message_stream(1) << "error: a WELL512 generator needs at least one seed word.";
    throw EX::general();
  }
  g.seed.assign(s, s + n);
  texbuf* object = g.states ? g.states->object() : nullptr;
  // A record takes 64 bytes, 16 words of 4.
  const auto records = std::uint32_t(interface::tamrix_4_tab_size(object) / 64);
  if (records == 0) return;
  auto words = std::make_shared<std::vector<std::uint32_t>>(well512_seed_words(s, n, records));
  rundata* run = nullptr;
  if (const errno_type code = interface::tamrix_41E_copy_from_host(
          &run, object, words->data(), 0, std::uint64_t(records) * 64))
    errno_to_exception(code);
  // The words live until the copy has read them.
  future_set_function(*run, [words] {});
  interface::tamrix_4_rd_release(run);
}

namespace interface {

errno_type tamrix_4E_well512_create(WELL512_impl** out, tamrix_device_impl* device, void* user,
                                    WELL512_device_callback callback) {
  return export_frame([&] {
    global_lock lock;
    const export_args args{"tamrix_4E_well512_create"};
    args.nonnull(out, "the result pointer");
    // Waits until five runs can be had from released records or below the limit: 2 released and 98
    // active still wait, as 98 + 3 is not under 101.
    rundata_lock runs(args.device(device), 5);
    auto g = std::make_unique<WELL512_impl>(*device, user, callback);
    std::random_device source("/dev/urandom");
    std::uint32_t seed[8];
    for (std::uint32_t& word : seed) word = std::uint32_t(source());
    // If seeding throws, g deletes the generator and *out stays unwritten.
    fill_well512_state(*g, seed, 8);
    *out = g.release();
  });
}

errno_type tamrix_4E_well512_setseed(WELL512_impl* g, const std::uint32_t* seed, std::uint32_t n) {
  return export_frame([&] {
    global_lock lock;
    tamrix_device_impl* device = g->states ? g->states->device() : nullptr;
    if (!device) {
      // Without states (the device is gone) only the words are kept.
      fill_well512_state(*g, seed, n);
      return;
    }
    rundata_lock runs(*device, 5);
    fill_well512_state(*g, seed, n);
  });
}

void tamrix_4_delete_WELL512_impl(WELL512_impl* g) {
  global_lock lock(global_lock::if_alive);
  delete g;
}

}  // namespace interface

}  // namespace tamrix::impl
