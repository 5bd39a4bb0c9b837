#pragma once
// Debug-mode memory checking: the initialisation state of tracked host memory.
//
// Every tracked address (the first byte of a tracked value such as a checknan<Tp> object, or
// each byte of a tracked byte area) has a 64-bit leaf word in one process-wide shadow table
// that covers the whole 64-bit address space. The word holds the address's init_state in its
// two top bits and zeros elsewhere. The checks below read and move the state on with one
// compare-and-swap, without a lock; a forbidden state ends the process with a report.
//
// The byte copies at the end move scalar and pointer values into tracked bytes and back, the
// state travelling with the bits; the type descriptors' store_bytes and load_bytes use them.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tamrix::impl {

enum init_state : int {
  init_unconstructed = 0,  // never constructed: what every word of a new leaf table holds
  init_initialized = 1,    // constructed and holding a value
  init_uninitialized = 2,  // constructed, no value stored yet
  init_destructed = 3,     // destroyed, until a new construction at the same address
};

// The leaf word of a state, and the state of a leaf word.
constexpr std::uint64_t leaf_word(int state) { return std::uint64_t(state & 3) << 62; }
constexpr int leaf_init(std::uint64_t word) { return int(word >> 62); }

// One table of the four-level shadow table: 65,536 entries of 8 bytes, zero when created.
// The entries of the root, level-2 and level-3 tables hold the address of the next table
// (0 while none exists); those of a leaf table are leaf words.
constexpr std::size_t range_table_entries = 65536;
struct range_table {
  std::atomic<std::uint64_t> entry[range_table_entries];
};

// The indexes of an address in the root, level-2, level-3 and leaf tables. The two low
// address bits pick a quarter of the root, so the four bytes of an aligned group lie in four
// separate sub-trees while addresses 4 apart are neighbouring words of one leaf table.
struct range_path {
  unsigned index[4];
};
constexpr range_path range_shadow_path(std::uint64_t a) {
  return {{unsigned(16384 * (a & 3) + (a >> 50)), unsigned((a >> 34) & 0xFFFF),
           unsigned((a >> 18) & 0xFFFF), unsigned((a >> 2) & 0xFFFF)}};
}

// The root table, created on the first call; lives until the process ends.
range_table* range_shadow_root();

// The leaf word of an address, or null while a table on its path does not exist. Creates
// nothing.
std::atomic<std::uint64_t>* range_shadow_leaf(const void* address) noexcept;

// The state of an address without changing it; init_unconstructed where no table exists.
int range_peek_state(const void* address) noexcept;

// Report of a refused state: a stack trace and the line "TAMRIX: checknan at address <a>
// <state word>" on standard error, under the report mutex, which stays locked; then abort.
[[noreturn]] void range_abort_failure(int state, const void* address);

// The checks as the library applies them itself (the exports below do the same). A refused
// state is reported through range_abort_failure; a second destruction fails the assertion
// "leaf.init != init_destructed". None throws or returns an error.
void range_construct(const void* address) noexcept;                // any state -> 2
void range_destruct(const void* address) noexcept;                 // 0, 1, 2 -> 3
int range_read(const void* address) noexcept;                      // needs 1; returns 1
int range_read_pair(const void* address) noexcept;                 // needs 1 or 2; returns it
int range_write(const void* address, int state) noexcept;          // needs 1 or 2; sets state

// The destructor of a thread-local tracked pair of two one-byte members at p and p + 1:
// destroys p + 1, then p.
void range_thread_exit_pair(void* p) noexcept;

// ---------------------------------------------------------------------------------------------
// Checked byte copies between a host value of type Tp and sizeof(Tp) tracked bytes, byte i
// holding bits 8i to 8i + 7 of the value. The flag says whether the host value is tracked.
//
// store: flag clear, the plain value's bytes become initialised bytes; flag set, the bytes take
// the tracked value's state (an uninitialised value gives zero bytes). load: flag clear, every
// byte must be initialised; flag set, all initialised bytes give an initialised value, all
// uninitialised ones an uninitialised value with zero bits, and a mix is reported ("TAMRIX:
// reinterpret: k of n elements are uninitialized!") and ends the process. A bool is bit 0 of
// its byte wherever it is made from a byte. Tp is one of the twelve scalar types, or (store
// only) a pointer type, moved as its 8 bytes.
template <class Tp>
void checked_store_bytes(bool flag, const void* value, void* bytes);
template <class Tp>
void checked_load_bytes(bool flag, void* value, const void* bytes);

// Tracked copies of the 8 tracked bytes at source into those at destination, byte 0 first,
// each taking its own source byte's state and bits. Returns destination.
void* copy_checked_bytes8(void* destination, const void* source) noexcept;

namespace interface {
extern "C" {
// The exported checks of one tracked address (the header layer's checknan<Tp> operations).
// States: 0 unconstructed, 1 initialised, 2 uninitialised, 3 destructed.
void tamrix_4_check_construct(const void* address) noexcept;
void tamrix_4_check_destruct(const void* address) noexcept;
int tamrix_4_check_read(const void* address) noexcept;
int tamrix_4_check_read_pair(const void* address) noexcept;
int tamrix_4_check_write(const void* address, int state) noexcept;
int tamrix_4_check_atomic_read(const void* address) noexcept;
int tamrix_4_check_atomic_write(const void* address, int state) noexcept;
// The typed report of the header layer: a stack trace and "TAMRIX: checknan<type_name> <state
// word>" on standard error; returns 0 so that the caller decides what follows.
int tamrix_4_range_throw_failure(int state, const char* type_name) noexcept;
}
}  // namespace interface

}  // namespace tamrix::impl
