#pragma once
// Defines the storage analysis: the memory resources each pointer and each access may reach.

namespace tamrix::impl {

// Runs once in an optimised build, after dead nodes are gone: accesses may only be reordered or
// merged when it is known which memory they may touch. Every pointer value gets the resources
// it may point to (storage_bits, one bit per memory id): its own for an address taken, every one
// of its memory space for a pointer made from bits (a reinterpretation, combination, split or
// assignment of a non-pointer), the union of its sources for the rest, carried on through the
// users and the registers it writes until nothing changes; then every memory access sets its
// resource set from them.
// Invariant: a set never misses a resource the pointer may reach; when in doubt it holds the
// whole memory space.
void analyse_storage();

}  // namespace tamrix::impl
