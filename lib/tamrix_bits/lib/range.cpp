#include "tamrix_bits/lib/range.hpp"

#include <assert.h>

#include <boost/stacktrace.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/once.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <ostream>
#include <type_traits>

#include "bits/debug.hpp"
#include "tamrix_bits/half.hpp"

namespace tamrix::impl {

namespace {

// ---------------------------------------------------------------------------------------------
// Shadow table.

boost::once_flag root_once = BOOST_ONCE_INIT;
std::atomic<range_table*> root{nullptr};

// A new table, all zero. calloc leaves the pages untouched until a word is used.
range_table* new_table() {
  void* p = std::calloc(1, sizeof(range_table));
  if (!p) throw std::bad_alloc();
  return static_cast<range_table*>(p);
}

range_table* next_table(const std::atomic<std::uint64_t>& entry) {
  return reinterpret_cast<range_table*>(entry.load(std::memory_order_acquire));
}

// The leaf word of an address, creating the missing tables on its path. A table is installed
// once, from null, by compare-and-swap; the loser of a race frees its own table, which no other
// thread has seen, and goes on with the winner's.
std::atomic<std::uint64_t>* create_path(const void* address) {
  const range_path path = range_shadow_path(reinterpret_cast<std::uintptr_t>(address));
  range_table* table = range_shadow_root();
  for (int level = 0; level < 3; ++level) {
    std::atomic<std::uint64_t>& entry = table->entry[path.index[level]];
    range_table* next = next_table(entry);
    if (!next) {
      range_table* fresh = new_table();
      std::uint64_t seen = 0;
      if (entry.compare_exchange_strong(seen, reinterpret_cast<std::uintptr_t>(fresh),
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
        next = fresh;
      } else {
        std::free(fresh);
        next = reinterpret_cast<range_table*>(seen);
      }
    }
    table = next;
  }
  return &table->entry[path.index[3]];
}

// ---------------------------------------------------------------------------------------------
// Reports.

boost::mutex range_report_mutex;

const char* state_word(int state) {
  if (state == init_destructed) return "destructed.";
  if (state == init_uninitialized) return "uninitialized.";
  return "unconstructed.";
}

// Ends the current line of standard error and lists the frames of the calling thread.
void write_trace() { std::cerr << '\n' << boost::stacktrace::stacktrace(); }

[[noreturn]] void destructed_twice() noexcept {
#ifdef __GLIBC__
  __assert_fail("leaf.init != init_destructed", "lib/tamrix_bits/lib/range", 427, "operator()");
#else
  std::cerr << "lib/tamrix_bits/lib/range:427: operator(): Assertion `leaf.init != "
               "init_destructed' failed."
            << std::endl;
  std::abort();
#endif
}

// ---------------------------------------------------------------------------------------------
// Checks.

enum class check_kind { destruct, read, read_pair, write };

bool accepts(check_kind kind, int state) {
  switch (kind) {
    case check_kind::destruct:
      return state != init_destructed;
    case check_kind::read:
      return state == init_initialized;
    default:
      return state == init_initialized || state == init_uninitialized;
  }
}

// One check other than construction: judge the observed state, store the new one by
// compare-and-swap, and judge again whatever another thread stored in between. Returns the
// state judged.
int apply_check(const void* address, check_kind kind, int new_state) noexcept {
  std::atomic<std::uint64_t>* word = range_shadow_leaf(address);
  if (!word) {
    // No address on this path was ever constructed: every word on it is unconstructed. A
    // destruction records its state all the same, so that a second one is still caught.
    if (kind != check_kind::destruct) range_abort_failure(init_unconstructed, address);
    word = create_path(address);
  }
  std::uint64_t observed = word->load(std::memory_order_acquire);
  for (;;) {
    const int state = leaf_init(observed);
    if (!accepts(kind, state)) {
      if (kind == check_kind::destruct) destructed_twice();
      range_abort_failure(state, address);
    }
    const int next = kind == check_kind::destruct ? init_destructed
                     : kind == check_kind::write  ? new_state & 3
                                                  : state;
    if (word->compare_exchange_strong(observed, leaf_word(next), std::memory_order_seq_cst))
      return state;
  }
}

}  // namespace

range_table* range_shadow_root() {
  boost::call_once(root_once, [] { root.store(new_table(), std::memory_order_release); });
  return root.load(std::memory_order_acquire);
}

std::atomic<std::uint64_t>* range_shadow_leaf(const void* address) noexcept {
  const range_path path = range_shadow_path(reinterpret_cast<std::uintptr_t>(address));
  range_table* table = range_shadow_root();
  for (int level = 0; level < 3 && table; ++level) table = next_table(table->entry[path.index[level]]);
  return table ? &table->entry[path.index[3]] : nullptr;
}

int range_peek_state(const void* address) noexcept {
  const std::atomic<std::uint64_t>* word = range_shadow_leaf(address);
  return word ? leaf_init(word->load(std::memory_order_acquire)) : init_unconstructed;
}

void range_abort_failure(int state, const void* address) {
  boost::unique_lock<boost::mutex> lock(range_report_mutex);
  write_trace();
  std::cerr << "\nTAMRIX: checknan at address " << address << ' ' << state_word(state)
            << std::endl;
  // The mutex stays locked: a report of another thread waits until the process is gone.
  lock.release();
  std::abort();
}

void range_construct(const void* address) noexcept {
  create_path(address)->exchange(leaf_word(init_uninitialized), std::memory_order_seq_cst);
}

void range_destruct(const void* address) noexcept {
  apply_check(address, check_kind::destruct, 0);
}

int range_read(const void* address) noexcept {
  return apply_check(address, check_kind::read, 0);
}

int range_read_pair(const void* address) noexcept {
  return apply_check(address, check_kind::read_pair, 0);
}

int range_write(const void* address, int state) noexcept {
  return apply_check(address, check_kind::write, state);
}

void range_thread_exit_pair(void* p) noexcept {
  range_destruct(static_cast<char*>(p) + 1);
  range_destruct(p);
}

// ---------------------------------------------------------------------------------------------
// Checked byte copies.

namespace {

template <unsigned N> struct bits_of_width;
template <> struct bits_of_width<1> { using type = std::uint8_t; };
template <> struct bits_of_width<2> { using type = std::uint16_t; };
template <> struct bits_of_width<4> { using type = std::uint32_t; };
template <> struct bits_of_width<8> { using type = std::uint64_t; };
template <unsigned N> using bits_t = typename bits_of_width<N>::type;

template <unsigned N>
bits_t<N> load_bits(const void* p) {
  bits_t<N> v;
  std::memcpy(&v, p, N);
  return v;
}

template <unsigned N>
void store_bits(void* p, bits_t<N> v) {
  std::memcpy(p, &v, N);
}

// A tracked object of N bytes on the calling thread's stack, constructed when it comes into
// being and destructed when it goes. Its bits start at zero.
template <unsigned N>
struct tracked_temp {
  alignas(N) unsigned char bits[N] = {};
  tracked_temp() noexcept { range_construct(bits); }
  ~tracked_temp() { range_destruct(bits); }
  tracked_temp(const tracked_temp&) = delete;
  tracked_temp& operator=(const tracked_temp&) = delete;
};

// N tracked zero bytes, constructed from the first to the last, destructed from the last.
template <unsigned N>
struct tracked_bytes {
  unsigned char b[N] = {};
  tracked_bytes() noexcept {
    for (unsigned i = 0; i < N; ++i) range_construct(b + i);
  }
  ~tracked_bytes() {
    for (unsigned i = N; i-- > 0;) range_destruct(b + i);
  }
  tracked_bytes(const tracked_bytes&) = delete;
  tracked_bytes& operator=(const tracked_bytes&) = delete;
};

// Tracked copy of the N-byte tracked object at source into the constructed one at target: the
// target takes the source's state and bits, an uninitialised source without a report. Between
// two tracked bools only bit 0 is carried.
template <unsigned N>
void tracked_copy(void* target, const void* source, bool bit0_only = false) noexcept {
  const int state = range_read_pair(source);
  bits_t<N> v = load_bits<N>(source);
  if (bit0_only) v &= 1;
  range_write(target, state);
  store_bits<N>(target, v);
}

// Each of the N bytes at out becomes initialised, then takes its byte of v.
template <unsigned N>
void write_initialised_bytes(unsigned char* out, bits_t<N> v) noexcept {
  for (unsigned i = 0; i < N; ++i) {
    range_write(out + i, init_initialized);
    out[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

[[noreturn]] void mixed_state_report(unsigned uninitialised, unsigned n) {
  {
    message_stream m(0);
    m << "TAMRIX: reinterpret: " << uninitialised << " of " << n
      << " elements are uninitialized!" << std::endl;
  }
  std::abort();
}

template <class T> constexpr unsigned width_of = sizeof(T);
template <class T> constexpr bool bit0_only = std::is_same_v<T, bool>;

// Sets the constructed tracked value f from the tracked bytes l: all initialised gives their
// bits, all uninitialised gives an uninitialised zero, a mix ends the process. For one byte it
// is the tracked copy in which an uninitialised source gives a zero.
template <class T>
void checked_from_bytes(void* f, const unsigned char* l) {
  constexpr unsigned n = width_of<T>;
  if constexpr (n == 1) {
    if (range_read_pair(l) == init_uninitialized) {
      tracked_bytes<1> zero;
      tracked_copy<1>(f, zero.b);
    } else {
      range_read(l);
      const unsigned char b = *l;
      range_write(f, init_initialized);
      *static_cast<unsigned char*>(f) = b;
    }
  } else {
    unsigned uninitialised = 0;
    for (unsigned i = 0; i < n; ++i)
      if (range_read_pair(l + i) == init_uninitialized) ++uninitialised;
    if (uninitialised == n) {
      tracked_temp<n> zero;
      tracked_copy<n>(f, zero.bits);
    } else if (uninitialised > 0) {
      mixed_state_report(uninitialised, n);
    } else {
      bits_t<n> v = 0;
      for (unsigned i = 0; i < n; ++i) {
        range_read(l + i);
        v |= bits_t<n>(l[i]) << (8 * i);
      }
      range_write(f, init_initialized);
      store_bits<n>(f, v);
    }
  }
}

// Fills the constructed tracked bytes r from the tracked value c: its bits when c is
// initialised, zero bytes that are uninitialised when it is not.
template <class T>
void checked_to_bytes_split(unsigned char* r, const void* c) noexcept {
  constexpr unsigned n = width_of<T>;
  if constexpr (n == 1) {
    checked_from_bytes<T>(r, static_cast<const unsigned char*>(c));
  } else if (range_read_pair(c) == init_uninitialized) {
    tracked_bytes<n> zero;
    if constexpr (n == 8) {
      copy_checked_bytes8(r, zero.b);
    } else {
      for (unsigned i = 0; i < n; ++i) tracked_copy<1>(r + i, zero.b + i);
    }
  } else {
    range_read(c);
    write_initialised_bytes<n>(r, load_bits<n>(c));
  }
}

// The tracked value at value as tracked bytes, in r (constructed by the caller).
template <class T>
void checked_to_bytes(tracked_bytes<width_of<T>>& r, const void* value) noexcept {
  tracked_temp<width_of<T>> c;
  tracked_copy<width_of<T>>(c.bits, value, bit0_only<T>);
  checked_to_bytes_split<T>(r.b, c.bits);
}

}  // namespace

void* copy_checked_bytes8(void* destination, const void* source) noexcept {
  for (unsigned i = 0; i < 8; ++i)
    tracked_copy<1>(static_cast<unsigned char*>(destination) + i,
                    static_cast<const unsigned char*>(source) + i);
  return destination;
}

template <class T>
void checked_store_bytes(bool flag, const void* value, void* bytes) {
  constexpr unsigned n = width_of<T>;
  auto* out = static_cast<unsigned char*>(bytes);
  if (!flag) {
    write_initialised_bytes<n>(out, load_bits<n>(value));
    return;
  }
  tracked_bytes<n> r;
  checked_to_bytes<T>(r, value);
  for (unsigned i = 0; i < n; ++i) tracked_copy<1>(out + i, r.b + i);
}

template <class T>
void checked_load_bytes(bool flag, void* value, const void* bytes) {
  constexpr unsigned n = width_of<T>;
  const auto* in = static_cast<const unsigned char*>(bytes);
  if (!flag) {
    bits_t<n> v = 0;
    for (unsigned i = 0; i < n; ++i) {
      range_read(in + i);
      v |= bits_t<n>(in[i]) << (8 * i);
    }
    if (bit0_only<T>) v &= 1;
    store_bits<n>(value, v);
    return;
  }
  tracked_bytes<n> l;
  for (unsigned i = 0; i < n; ++i) tracked_copy<1>(l.b + i, in + i);
  tracked_temp<n> h;
  {
    tracked_temp<n> f;
    checked_from_bytes<T>(f.bits, l.b);
    tracked_copy<n>(h.bits, f.bits, bit0_only<T>);
  }
  tracked_copy<n>(value, h.bits, bit0_only<T>);
}

#define TAMRIX_RANGE_BYTE_COPIES(T)                                            \
  template void checked_store_bytes<T>(bool, const void*, void*);              \
  template void checked_load_bytes<T>(bool, void*, const void*);
TAMRIX_RANGE_BYTE_COPIES(unsigned long long)
TAMRIX_RANGE_BYTE_COPIES(unsigned int)
TAMRIX_RANGE_BYTE_COPIES(unsigned short)
TAMRIX_RANGE_BYTE_COPIES(unsigned char)
TAMRIX_RANGE_BYTE_COPIES(long long)
TAMRIX_RANGE_BYTE_COPIES(int)
TAMRIX_RANGE_BYTE_COPIES(short)
TAMRIX_RANGE_BYTE_COPIES(signed char)
TAMRIX_RANGE_BYTE_COPIES(bool)
TAMRIX_RANGE_BYTE_COPIES(double)
TAMRIX_RANGE_BYTE_COPIES(float)
TAMRIX_RANGE_BYTE_COPIES(half_float::half)
#undef TAMRIX_RANGE_BYTE_COPIES
// Every pointer moves as its 8 bytes, whatever it points to.
template void checked_store_bytes<void*>(bool, const void*, void*);

// ---------------------------------------------------------------------------------------------
// Exports.

namespace interface {

void tamrix_4_check_construct(const void* address) noexcept { range_construct(address); }
void tamrix_4_check_destruct(const void* address) noexcept { range_destruct(address); }
int tamrix_4_check_read(const void* address) noexcept { return range_read(address); }
int tamrix_4_check_read_pair(const void* address) noexcept { return range_read_pair(address); }
int tamrix_4_check_write(const void* address, int state) noexcept {
  return range_write(address, state);
}
// An atomic access checks as a copy does: an uninitialised value may be read.
int tamrix_4_check_atomic_read(const void* address) noexcept { return range_read_pair(address); }
int tamrix_4_check_atomic_write(const void* address, int state) noexcept {
  return range_write(address, state);
}

int tamrix_4_range_throw_failure(int state, const char* type_name) noexcept {
  boost::unique_lock<boost::mutex> lock(range_report_mutex);
  write_trace();
  std::cerr << "\nTAMRIX: checknan<" << type_name << "> ";
  if (state == init_destructed || state == init_uninitialized)
    std::cerr << state_word(state);
  else
    std::cerr << "unconstructed. init=" << state;
  std::cerr << std::endl;
  return 0;
}

}  // namespace interface

}  // namespace tamrix::impl
