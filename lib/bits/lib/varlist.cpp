/*
 * Defines the operation counter and the walk that zeroes every registered sequence counter.
 */
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

sequence_counter op_sequence_counter;

void reset_sequence_counters() noexcept {
  varlist<sequence_counter>::for_each_oldest_first([](sequence_counter* c) { c->counter = 0; });
}

}  // namespace tamrix::impl
