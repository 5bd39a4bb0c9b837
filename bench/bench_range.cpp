// Costs of the initialisation-state checks of tracked host memory: one check on an address whose
// tables exist, a construction, and the checked byte copies of a 4- and an 8-byte value. With
// several threads each thread checks addresses of its own. Run by hand.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bits/gpu_types.hpp"
#include "tamrix_bits/lib/range.hpp"

namespace {

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

void read_pair_check(benchmark::State& state) {
  alignas(8) unsigned char cell[8] = {};
  tamrix_4_check_construct(cell);
  for (auto _ : state) benchmark::DoNotOptimize(tamrix_4_check_read_pair(cell));
}
BENCHMARK(read_pair_check)->ThreadRange(1, 4);

void write_check(benchmark::State& state) {
  alignas(8) unsigned char cell[8] = {};
  tamrix_4_check_construct(cell);
  for (auto _ : state) benchmark::DoNotOptimize(tamrix_4_check_write(cell, init_initialized));
}
BENCHMARK(write_check)->ThreadRange(1, 4);

void construct_and_destruct(benchmark::State& state) {
  alignas(8) unsigned char cell[8] = {};
  for (auto _ : state) {
    tamrix_4_check_construct(cell);
    tamrix_4_check_destruct(cell);
  }
}
BENCHMARK(construct_and_destruct);

// A tracked value through tracked bytes and back, with the flag set.
template <class T>
void byte_copy_round_trip(benchmark::State& state) {
  alignas(8) unsigned char value[8] = {}, bytes[8] = {};
  tamrix_4_check_construct(value);
  tamrix_4_check_write(value, init_initialized);
  for (unsigned char& b : bytes) tamrix_4_check_construct(&b);
  const gpu_ti_base& d = gpu_ti<T>::info;
  for (auto _ : state) {
    d.store_bytes(true, value, bytes);
    d.load_bytes(true, value, bytes);
  }
}
BENCHMARK(byte_copy_round_trip<unsigned int>);
BENCHMARK(byte_copy_round_trip<double>);

}  // namespace

BENCHMARK_MAIN();
