// Groups run as lanes: the kernel compiler makes the code between a kernel's barriers loops over
// the group's threads where it can prove that nothing needs a thread of its own, and keeps the
// fibers otherwise. Each kernel here is run through the device and checked against the host.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/compiler.hpp"
#include "compiler/rewrite.hpp"
#include "exec/executor.hpp"
#include "helpers.hpp"
#include "softmetal/exec_hooks.hpp"

using namespace sm_test;
using softmetal::ref;

namespace {

const std::string params =
    "(uint lid [[thread_index_in_threadgroup]], uint gid [[thread_position_in_grid]],\n"
    " uint grp [[threadgroup_position_in_grid]], device uint* out, device uint* aux)\n";

std::string kernel(const std::string& name, const std::string& body) {
  return "kernel void " + name + params + "{\n" + body + "}\n";
}

// The rewritten text of the kernel `name` in `rewritten`, up to the next kernel; empty if none.
std::string kernel_of(const std::string& rewritten, const std::string& name) {
  const std::string head = "kernel void " + name + "(";
  const size_t from = rewritten.find(head);
  if (from == std::string::npos) return {};
  const size_t to = rewritten.find("kernel void ", from + head.size());
  return rewritten.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Groups of 64 threads; aux[0] = 1000 (a bound), aux[1] = 192 (the grid), aux[2] = 900.
const std::string text =
    "#include \"metal_atomic\"\nusing namespace metal;\n" +
    // Values live across two barriers, threadgroup memory, plain blocks around the barriers.
    kernel("across",
           "{\n{\nthreadgroup uint t[64];\nuint v = gid * 3u;\nt[lid] = v;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint w = t[63u - lid];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = w + v;\n}\n}\n") +
    // The grid-stride loop, with continue and break, and a value counted across its passes.
    kernel("stride",
           "uint i = gid;\nuint count = 0u;\n"
           "for (; i < aux[0];)\n{\nuint next = i + aux[1];\n"
           "if (i % 7u == 3u)\n{\ni = next;\ncontinue;\n}\n"
           "if (i >= aux[2])\n{\nbreak;\n}\n"
           "for (uint k = 0u; k < 2u; k++) out[i] += k + 1u;\n"
           "count = count + 1u;\ni = next;\n}\n"
           "out[1024u + gid] = count;\n") +
    // A barrier inside an if: the group takes it together.
    kernel("in_if",
           "threadgroup uint t[64];\nif (aux[0] > 0u)\n{\nt[lid] = gid;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid];\n}\n") +
    // Thread 63 releases the others of its group: as lanes, thread 0 would wait for ever.
    kernel("spin",
           "if (lid == 63u) atomic_store_explicit((device atomic_uint*)&aux[8u + grp], 1u, memory_order_relaxed);\n"
           "while (atomic_load_explicit((device atomic_uint*)&aux[8u + grp], memory_order_relaxed) == 0u)\n{\n}\n"
           "out[gid] = 7u;\n") +
    // A work-group function stands where a barrier could: its statement starts the next loop.
    kernel("reduce", "out[gid] = work_group_reduce_add(gid);\n") +
    // A constant used across a barrier may stand where only constant expressions go: it is
    // declared again after the barrier.
    kernel("bound_const",
           "threadgroup uint t[64];\nconst uint c = 2u;\nt[lid] = gid;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint p = 0u;\n"
           "switch (gid % 4u)\n{\ncase c:\np = 1u;\nbreak;\ndefault:\nbreak;\n}\nout[gid] = t[63u - lid] * 10u + p;\n") +
    // A value set again after its declaration is kept across the barrier, not computed again.
    kernel("set_again",
           "threadgroup uint t[64];\nuint v = gid * 3u;\nt[lid] = v;\nv = v + 1u;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] * 10u + v;\n") +
    // A value handed to a function that sets it through a reference is kept too.
    "inline void bump(thread uint& x) { x = x + 100u; }\n" +
    kernel("handed",
           "threadgroup uint t[64];\nuint v = lid * 2u;\nuint w = lid * 3u;\nuint c = ((uint)(w)) + 1u;\nbump(v);\n"
           "t[lid] = v;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + v + c;\n") +
    // A parameter the kernel sets is each thread's own.
    kernel("param_set",
           "grp = grp * 4u + lid % 2u;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = grp;\n") +
    // A return.
    kernel("early", "if (gid >= 100u) return;\nout[gid] = 5u;\n");

// A 16 x 16 product in 8 x 8 tiles of group memory: a loop over the tiles (stride: the groups) holds
// a loop over k with two barriers. `start` is k0's first value, `loads` fill the tiles and advance
// k0, `extra` goes before the first barrier and `after` right after it. `a` is declared at the top
// but set before every use. A[r][k] = (7r + 3k) % 5, B[k][c] = (k + 2c) % 7.
std::string tiled(const std::string& name, const std::string& start, const std::string& loads,
                  const std::string& extra, const std::string& after = "") {
  return "kernel void " + name +
         "(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
         " uint groups [[threadgroups_per_grid]], device uint* out, device const uint* aux)\n{\n"
         "threadgroup uint ta[64];\nthreadgroup uint tb[64];\n{\n"
         "uint n = aux[0];\nuint tiles = n / 8u;\nuint ty = lid / 8u;\nuint tx = lid % 8u;\nuint t = grp;\nuint a;\n"
         "for (; t < tiles * tiles;)\n{\nuint next = t + groups;\nuint row = t / tiles * 8u + ty;\n"
         "uint col = t % tiles * 8u + tx;\nuint sum = 0u;\nuint k0 = " + start + ";\nwhile (k0 < n)\n{\n" + loads + extra +
         "threadgroup_barrier(mem_flags::mem_threadgroup);\n" + after +
         "a = ty * 8u;\nfor (uint k = 0u; k < 8u; k++) sum += ta[a + k] * tb[k * 8u + tx];\n"
         "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[row * n + col] = sum;\nt = next;\n}\n}\n}\n";
}

const std::string load_a = "ta[lid] = (row * 7u + (k0 + tx) * 3u) % 5u;\n";
const std::string load_b = "tb[lid] = ((k0 + ty) + 2u * col) % 7u;\n";
const std::string tiled_text =
    "using namespace metal;\n" +
    // k0 advances after both loads: in the group's last thread.
    tiled("tiled", "0u", load_a + load_b + "k0 = k0 + 8u;\n", "") +
    // k0 advances between the loads: between two loops over the threads.
    tiled("tiled_split", "0u", load_a + "k0 = k0 + 8u;\n" + "tb[lid] = ((k0 - 8u + ty) + 2u * col) % 7u;\n", "") +
    // k0 starts from a value of the thread: each thread evaluates the loop's condition.
    tiled("tiled_thread", "ty - ty", load_a + load_b + "k0 = k0 + 8u;\n", "") +
    // The loop may end by a break.
    tiled("tiled_break", "0u", load_a + load_b + "k0 = k0 + 8u;\n", "if (k0 > 1000u)\n{\nbreak;\n}\n") +
    // After the barrier, values of the thread computed from the thread's values (they may run
    // before it) and one from the advanced k0 (it may not: the group's last thread advances it).
    tiled("tiled_after", "0u", load_a + load_b + "k0 = k0 + 8u;\n", "",
          "uint e = tx * 0u;\nsum = sum + e;\nsum = sum + k0;\n");

// A barrier in a function the kernel calls: no kernel of the text runs as lanes.
const std::string helper_text =
    "using namespace metal;\n"
    "inline void meet() { threadgroup_barrier(mem_flags::mem_threadgroup); }\n" +
    kernel("helper", "threadgroup uint t[64];\nt[lid] = gid;\nmeet();\nout[gid] = t[63u - lid];\n");

// The positions of a 2-D group: 8 x 8 threads, two SIMD groups.
const std::string plane_text =
    "using namespace metal;\n"
    "kernel void plane(uint2 tp [[thread_position_in_threadgroup]], uint2 gp [[thread_position_in_grid]],\n"
    " uint si [[thread_index_in_simdgroup]], uint sg [[simdgroup_index_in_threadgroup]],\n"
    " uint2 tg [[threadgroup_position_in_grid]], device uint* out)\n{\n"
    "out[gp.y * 16u + gp.x] = tp.x + 10u * tp.y + 100u * si + 10000u * sg + 100000u * (tg.x + 2u * tg.y);\n}\n";

struct shape_row {
  const char* name;
  bool lanes;
  std::vector<uint32_t> (*expected)();
};
const shape_row shape_rows[] = {
    {"across", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = (g / 64 * 64 + 63 - g % 64) * 3 + g * 3;
       return r;
     }},
    {"stride", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t gid = 0; gid < 192; ++gid) {
         uint32_t count = 0;
         for (uint32_t i = gid; i < 1000; i += 192) {
           if (i % 7 == 3) continue;
           if (i >= 900) break;
           r[i] += 3;
           ++count;
         }
         r[1024 + gid] = count;
       }
       return r;
     }},
    {"in_if", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = g / 64 * 64 + 63 - g % 64;
       return r;
     }},
    {"bound_const", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = (g / 64 * 64 + 63 - g % 64) * 10 + (g % 4 == 2);
       return r;
     }},
    {"spin", false,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = 7;
       return r;
     }},
    {"reduce", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = (g / 64 * 64) * 64 + 63 * 64 / 2;
       return r;
     }},
    {"set_again", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = (g / 64 * 64 + 63 - g % 64) * 30 + g * 3 + 1;
       return r;
     }},
    {"handed", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = (63 - g % 64) * 2 + 100 + g % 64 * 2 + 100 + g % 64 * 3 + 1;
       return r;
     }},
    {"param_set", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 192; ++g) r[g] = g / 64 * 4 + g % 2;
       return r;
     }},
    {"early", true,
     [] {
       std::vector<uint32_t> r(2048, 0);
       for (uint32_t g = 0; g < 100; ++g) r[g] = 5;
       return r;
     }},
};

class lanes : public ::testing::Test {
 public:
  // The tests share the shader cache of the run: entries are named by their rewritten text, and
  // a cache of its own would make each test process compile the prelude and the runtime anew.
  void SetUp() override {
    dev_ = default_device();
    ASSERT_TRUE(dev_);
    queue_ = ref<softmetal::command_queue>::adopt(dev_->new_command_queue(64));
  }
  void TearDown() override {
    unsetenv("SOFTMETAL_FORCE_FIBERS");
    softmetal::test::reset_exec_hooks();
  }

  // Whether the kernel compiler chose lanes for the kernel `name` of `source`.
  static bool runs_as_lanes(const std::string& source, const char* name) {
    const auto out = softmetal::compiler::compile(source, softmetal::exec::services());
    EXPECT_TRUE(out.object) << out.full_output;
    const auto* k = out.object ? out.object->find(name) : nullptr;
    EXPECT_NE(k, nullptr) << name;
    return k && k->lanes;
  }

  // Runs `name` of `source` over groups x threads (each 2-D) with the buffers; the error text.
  // `bind` (if given) lists the buffer of each parameter slot and its offset in bytes.
  std::string run(const std::string& source, const char* name, std::vector<std::vector<uint32_t>*> data,
                  softmetal::size groups, softmetal::size threads,
                  const std::vector<std::pair<size_t, uint64_t>>& bind = {}) {
    softmetal::error* err = nullptr;
    auto lib = ref<softmetal::library>::adopt(dev_->new_library_with_source(source, &err));
    softmetal::release(err);
    if (!lib) return "no library";
    auto fn = ref<softmetal::function>::adopt(lib->new_function(name));
    if (!fn) return "no function";
    auto p = ref<softmetal::compute_pipeline_state>::adopt(dev_->new_compute_pipeline_state(fn.get(), &err));
    softmetal::release(err);
    if (!p) return "no pipeline";
    std::vector<ref<softmetal::buffer>> held;
    std::vector<softmetal::buffer*> raw;
    for (auto* d : data) {
      held.push_back(ref<softmetal::buffer>::adopt(dev_->new_buffer(d->size() * 4, softmetal::resource_storage_mode_shared)));
      std::memcpy(held.back()->contents(), d->data(), d->size() * 4);
      raw.push_back(held.back().get());
    }
    auto cb = ref<softmetal::command_buffer>::adopt(queue_->command_buffer());
    auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
    enc->set_compute_pipeline_state(p.get());
    std::vector<uint64_t> offsets(raw.size(), 0);
    if (!bind.empty()) {
      std::vector<softmetal::buffer*> slots;
      offsets.clear();
      for (const auto& [buffer, offset] : bind) slots.push_back(raw[buffer]), offsets.push_back(offset);
      raw = slots;
    }
    enc->set_buffers(raw.data(), offsets.data(), {0, raw.size()});
    enc->dispatch_threadgroups(groups, threads);
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    for (size_t i = 0; i < data.size(); ++i) std::memcpy(data[i]->data(), held[i]->contents(), data[i]->size() * 4);
    return error_text(cb.get());
  }

  ref<softmetal::device> dev_;
  ref<softmetal::command_queue> queue_;
};

// Each kernel of `text` in the form the compiler chooses, then with SOFTMETAL_FORCE_FIBERS=1 (every
// kernel one fiber per thread, the same results); a value other than 0 or 1 is read as 0.
TEST_F(lanes, each_shape_gets_its_form_and_the_host_results) {
  for (const char* force : {"", "1", "yes"}) {
    SCOPED_TRACE(force);
    setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
    for (const shape_row& r : shape_rows) {
      SCOPED_TRACE(r.name);
      const auto out = softmetal::compiler::compile(text, softmetal::exec::services());
      ASSERT_TRUE(out.object) << out.full_output;
      const auto* k = out.object->find(r.name);
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->lanes, r.lanes && std::strcmp(force, "1") != 0);
      if (std::strcmp(force, "1") == 0) {
        EXPECT_TRUE(k->needs_fibers);
      }
      std::vector<uint32_t> out_data(2048, 0), aux(16, 0);
      aux[0] = 1000, aux[1] = 192, aux[2] = 900;
      EXPECT_EQ(run(text, r.name, {&out_data, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(out_data, r.expected());
    }
  }
}

// Barriers and work-group functions inside ifs and inside loops whose condition each thread
// evaluates: the group takes the branch or the pass together. aux[3] = 3 passes.
const std::string split_text =
    "#include \"metal_atomic\"\nusing namespace metal;\n" +
    kernel("if_else",
           "threadgroup uint t[64];\nuint v = gid * 3u;\nif (grp % 2u == 0u)\n{\nt[lid] = v;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + v;\n}\nelse\n{\n"
           "t[lid] = v + 1u;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[(lid + 1u) % 64u];\n}\n") +
    kernel("loop_threads",
           "threadgroup uint t[64];\nuint k = lid - lid;\nuint s = 0u;\nwhile (k < aux[3])\n{\n"
           "t[lid] = k * 100u + lid;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\ns = s + t[63u - lid];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nk = k + 1u;\n}\nout[gid] = s;\n") +
    kernel("reduce_loop",
           "uint s = 0u;\nuint j = lid - lid;\nfor (; j < aux[3];)\n{\nuint r = work_group_reduce_add(j + lid);\n"
           "s = s + r;\nj = j + 1u;\n}\nif (lid < 64u)\n{\ns = s + work_group_reduce_max(lid);\n}\nout[gid] = s;\n") +
    // An if with a barrier in one branch and a work-group function in the other, inside a loop
    // whose condition each thread evaluates; w lives across the barrier inside the branch.
    kernel("nested",
           "threadgroup uint t[64];\nuint acc = lid;\nuint k = lid - lid;\nwhile (k < aux[3])\n{\nif (k % 2u == 0u)\n{\n"
           "uint w = acc + k;\nt[lid] = w;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nacc = t[63u - lid] + w;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nelse\n{\nacc = acc + work_group_reduce_min(acc);\n}\n"
           "k = k + 1u;\n}\nout[gid] = acc;\n") +
    // A private array that lives across barriers, in a loop whose condition each thread evaluates;
    // aux[4] moves the last store past its end.
    kernel("private_kept",
           "threadgroup uint t[64];\nuint pa[3];\nuint k = lid - lid;\nwhile (k < aux[3])\n{\npa[k + aux[4]] = lid * 10u + k;\n"
           "t[lid] = pa[k];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\npa[k] = pa[k] + t[63u - lid];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nk = k + 1u;\n}\nout[gid] = pa[0] + pa[1] * 1000u + pa[2] * 1000000u;\n") +
    // Atomics in a loop that only count: no thread waits for another.
    kernel("histogram",
           "threadgroup uint h[8];\nif (lid < 8u)\n{\nh[lid] = 0u;\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nfor (uint k = 0u; k < 4u; k++)\n{\n"
           "uint o = atomic_fetch_add_explicit((threadgroup atomic_uint*)&h[(gid + k * 3u) % 8u], 1u, memory_order_relaxed);\n"
           "atomic_fetch_add_explicit((device atomic_uint*)&aux[8u + gid % 4u], 1u, memory_order_relaxed);\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nif (lid < 8u)\n{\nout[grp * 8u + lid] = h[lid] + aux[3] * 0u;\n}\n") +
    // An update whose old value the loop reads may be a wait: fibers.
    kernel("fetch_read",
           "uint v = 0u;\nwhile (v < 3u)\n{\nv = atomic_fetch_add_explicit((device atomic_uint*)&aux[12u], 1u, memory_order_relaxed);\n}\n"
           "out[gid] = 1u;\n") +
    // Threads that disagree: the run ends with an error naming the place.
    kernel("diverge_if", "if (lid < 10u)\n{\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = 1u;\n") +
    kernel("diverge_loop",
           "uint k = 0u;\nwhile (k < lid % 3u)\n{\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nk = k + 1u;\n}\nout[gid] = 1u;\n") +
    // Compare-and-exchange retries, which wait for no thread: an update built as the library builds
    // a float add (read the word, exchange, retry with the value found until the exchange succeeds
    // or the step changes nothing), on group and on device memory, the plain retry of a count, and
    // the form of a program's own exchange (its flag unused, success told by the value found).
    kernel("cas_retry",
           "threadgroup uint s[1];\nif (lid == 0u)\n{\ns[0] = 0u;\n}\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "uint seen = atomic_fetch_add_explicit((threadgroup atomic_uint*)&s[0], 0u, memory_order_relaxed);\n"
           "uint wanted = seen + lid;\nbool again = seen != wanted;\nwhile (again)\n{\nuint expected = seen;\n"
           "bool done = atomic_compare_exchange_weak_explicit((threadgroup atomic_uint*)&s[0], &expected, wanted, "
           "memory_order_relaxed, memory_order_relaxed);\nuint found = expected;\nseen = found;\nuint next = found + lid;\n"
           "wanted = done ? found : next;\nagain = seen != wanted;\n}\n"
           "uint fseen = atomic_fetch_add_explicit((device atomic_uint*)&aux[13], 0u, memory_order_relaxed);\n"
           "uint fwanted = as_type<uint>(as_type<float>(fseen) + float(gid % 7u));\nbool fagain = fseen != fwanted;\n"
           "while (fagain)\n{\nuint fexpected = fseen;\n"
           "bool fdone = atomic_compare_exchange_weak_explicit((device atomic_uint*)&aux[13], &fexpected, fwanted, "
           "memory_order_relaxed, memory_order_relaxed);\nfseen = fexpected;\n"
           "fwanted = fdone ? fexpected : as_type<uint>(as_type<float>(fexpected) + float(gid % 7u));\n"
           "fagain = fseen != fwanted;\n}\n"
           "uint c = atomic_load_explicit((device atomic_uint*)&aux[14], memory_order_relaxed);\nbool ok = false;\n"
           "while (!ok)\n{\nok = atomic_compare_exchange_weak_explicit((device atomic_uint*)&aux[14], &c, c + 1u, "
           "memory_order_relaxed, memory_order_relaxed);\n}\n"
           "uint old = atomic_load_explicit((device atomic_uint*)&aux[5], memory_order_relaxed);\nbool same = false;\n"
           "while (!same)\n{\nuint e = old;\natomic_compare_exchange_weak_explicit((device atomic_uint*)&aux[5], &e, "
           "old * 3u + 1u, memory_order_relaxed, memory_order_relaxed);\nsame = e == old;\nold = e;\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = s[0];\n") +
    // Exchanges that wait for another thread: a lock taken with the expected value set again on
    // each pass, and a poll that leaves on a value another thread stores.
    kernel("cas_lock",
           "threadgroup uint l[2];\nif (lid == 0u)\n{\nl[0] = 0u;\nl[1] = 0u;\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint e = 0u;\nbool got = false;\nwhile (!got)\n{\ne = 0u;\n"
           "got = atomic_compare_exchange_weak_explicit((threadgroup atomic_uint*)&l[0], &e, 1u, memory_order_relaxed, "
           "memory_order_relaxed);\n}\nl[1] = l[1] + 1u;\n"
           "atomic_store_explicit((threadgroup atomic_uint*)&l[0], 0u, memory_order_relaxed);\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = l[1];\n") +
    kernel("cas_poll",
           "threadgroup uint f[1];\nif (lid == 0u)\n{\nf[0] = 0u;\n}\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "if (lid == 63u)\n{\natomic_store_explicit((threadgroup atomic_uint*)&f[0], 1u, memory_order_relaxed);\n}\n"
           "uint e = 0u;\nwhile (e != 1u)\n{\nbool ok = atomic_compare_exchange_weak_explicit((threadgroup atomic_uint*)&f[0], "
           "&e, e, memory_order_relaxed, memory_order_relaxed);\n}\nout[gid] = e;\n") +
    // A loop with a trip count of its own that hands out places through an update: no wait. The
    // group's count lands in its last slot.
    kernel("compact",
           "threadgroup uint n[1];\nif (lid == 0u)\n{\nn[0] = 0u;\n}\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "for (uint k = 0u; k < 4u; k++)\n{\nuint v = gid * 4u + k;\nif (v % 5u == 0u)\n{\n"
           "uint at = atomic_fetch_add_explicit((threadgroup atomic_uint*)&n[0], 1u, memory_order_relaxed);\n"
           "out[grp * 64u + at] = 1u;\natomic_fetch_add_explicit((device atomic_uint*)&aux[15], v, memory_order_relaxed);\n}\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nif (lid == 0u)\n{\nout[grp * 64u + 63u] = n[0];\n}\n") +
    // Loops whose end an atomic's value decides: through a variable set from it, through memory,
    // through a pointer to the variable, through a break.
    kernel("exit_chain",
           "uint k = 0u;\nwhile (k < 3u)\n{\nuint seen = atomic_fetch_add_explicit((device atomic_uint*)&aux[12], 1u, "
           "memory_order_relaxed);\nuint next = seen / 64u;\nk = next;\n}\nout[gid] = 1u;\n") +
    kernel("exit_memory",
           "uint pa[1];\npa[0] = 0u;\nwhile (pa[0] < 200u)\n{\nuint s = atomic_fetch_add_explicit((device atomic_uint*)&aux[12], "
           "1u, memory_order_relaxed);\npa[0] = s;\n}\nout[gid] = 1u;\n") +
    kernel("exit_alias",
           "uint k = 0u;\nthread uint* p = &k;\nwhile (k < 3u)\n{\n*p = atomic_fetch_add_explicit((device atomic_uint*)&aux[12], "
           "1u, memory_order_relaxed) / 64u;\n}\nout[gid] = 1u;\n") +
    kernel("exit_break",
           "for (uint k = 0u; k < 1000000u; k++)\n{\nuint s = atomic_fetch_add_explicit((device atomic_uint*)&aux[12], 1u, "
           "memory_order_relaxed);\nif (s > 100u)\n{\nbreak;\n}\n}\nout[gid] = 1u;\n");

// Each of the 192 threads stored 1.
std::vector<uint32_t> every_thread_one() {
  std::vector<uint32_t> r(256, 0);
  for (uint32_t g = 0; g < 192; ++g) r[g] = 1;
  return r;
}

TEST_F(lanes, barriers_and_group_functions_in_ifs_and_loops_split_the_group_there) {
  struct row {
    const char* name;
    bool lanes;
    std::vector<uint32_t> (*expected)();
  };
  const row rows[] = {
      {"if_else", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 192; ++g)
           r[g] = g / 64 % 2 == 0 ? (g / 64 * 64 + 63 - g % 64) * 3 + g * 3 : (g / 64 * 64 + (g % 64 + 1) % 64) * 3 + 1;
         return r;
       }},
      {"loop_threads", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 192; ++g) r[g] = 300 + 3 * (63 - g % 64);
         return r;
       }},
      {"reduce_loop", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 192; ++g) r[g] = 3 * 2016 + 64 * 3 + 63;
         return r;
       }},
      {"nested", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 3; ++g) {
           std::vector<uint32_t> acc(64);
           for (uint32_t l = 0; l < 64; ++l) acc[l] = l;
           for (uint32_t k = 0; k < 3; ++k) {
             std::vector<uint32_t> next(64);
             const uint32_t low = *std::min_element(acc.begin(), acc.end());
             for (uint32_t l = 0; l < 64; ++l) next[l] = k % 2 == 0 ? acc[63 - l] + k + acc[l] + k : acc[l] + low;
             acc = next;
           }
           for (uint32_t l = 0; l < 64; ++l) r[g * 64 + l] = acc[l];
         }
         return r;
       }},
      {"private_kept", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 192; ++g) r[g] = 630 + 632 * 1000 + 634 * 1000000;
         return r;
       }},
      {"histogram", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t b = 0; b < 24; ++b) r[b] = 32;
         return r;
       }},
      {"fetch_read", false, every_thread_one},
      {"cas_retry", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 192; ++g) r[g] = 2016;
         return r;
       }},
      {"cas_lock", false,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 192; ++g) r[g] = 64;
         return r;
       }},
      {"cas_poll", false, every_thread_one},
      {"compact", true,
       [] {
         std::vector<uint32_t> r(256, 0);
         for (uint32_t g = 0; g < 3; ++g) {
           uint32_t count = 0;
           for (uint32_t v = g * 256; v < g * 256 + 256; ++v) count += v % 5 == 0;
           for (uint32_t c = 0; c < count; ++c) r[g * 64 + c] = 1;
           r[g * 64 + 63] = count;
         }
         return r;
       }},
      {"exit_chain", false, every_thread_one},
      {"exit_memory", false, every_thread_one},
      {"exit_alias", false, every_thread_one},
      {"exit_break", false, every_thread_one},
  };
  for (const char* force : {"", "1"}) {
    setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " forced " + force);
      EXPECT_EQ(runs_as_lanes(split_text, r.name), r.lanes && *force == '\0');
      std::vector<uint32_t> out(256, 0), aux(16, 0);
      aux[3] = 3;
      EXPECT_EQ(run(split_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(out, r.expected());
      if (std::strcmp(r.name, "histogram") == 0) {
        EXPECT_EQ(std::vector<uint32_t>(aux.begin() + 8, aux.begin() + 12), std::vector<uint32_t>(4, 192));
      }
      if (std::strcmp(r.name, "cas_retry") == 0) {
        float sum = 0;
        for (uint32_t g = 0; g < 192; ++g) sum += static_cast<float>(g % 7);
        float got;
        std::memcpy(&got, &aux[13], 4);
        EXPECT_EQ(got, sum);
        EXPECT_EQ(aux[14], 192u);
        uint32_t chain = 0;  // x -> 3x + 1 once a thread, in any order
        for (int t = 0; t < 192; ++t) chain = chain * 3 + 1;
        EXPECT_EQ(aux[5], chain);
      }
      if (std::strcmp(r.name, "compact") == 0) {
        uint32_t sum = 0;
        for (uint32_t v = 0; v < 768; v += 5) sum += v;
        EXPECT_EQ(aux[15], sum);
      }
    }
    // The private array kept across the barriers keeps its bounds: pa[3] of thread 0 is the fault.
    std::vector<uint32_t> out(256, 0), aux(16, 0);
    aux[3] = 3, aux[4] = 1;
    EXPECT_EQ(run(split_text, "private_kept", {&out, &aux}, {3, 1, 1}, {64, 1, 1}),
              "kernel function \"private_kept\": store outside private array pa at index 3");
  }
}

// Threads of a group that disagree on the condition of an if or loop holding a barrier end the run
// with an error naming the kernel and the line of the condition.
TEST_F(lanes, threads_that_disagree_on_a_barriers_condition_end_the_run) {
  const struct {
    const char* name;
    const char* line;
  } rows[] = {{"diverge_if", "line 128,"}, {"diverge_loop", "line 138,"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(runs_as_lanes(split_text, r.name));
    std::vector<uint32_t> out(256, 0), aux(16, 0);
    const std::string error = run(split_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1});
    EXPECT_NE(error.find("divergent barrier"), std::string::npos) << error;
    EXPECT_NE(error.find(r.name), std::string::npos) << error;
    EXPECT_NE(error.find(r.line), std::string::npos) << error;
  }
}

// Values kept across a barrier whose storage the kernel's own names describe: a dimension that is
// a constant of the body, a type the body declares, a class that may point at what the thread
// held before the barrier. Each kernel, alone in its text, runs (as lanes where the text allows)
// with the results of fibers.
const std::string kept_prelude =
    "using namespace metal;\n"
    "struct pointing { thread uint* p; };\nstruct referring { thread uint& r; };\n"
    "struct numbers { uint a; uint2 b; float c[2]; };\n"
    "template <bool S, typename H> class wide { public: uint lo; H hi; wide() = default;\n"
    " wide(uint l, uint h) : lo(l), hi(H(h)) {}\n uint sum() const { return lo + uint(hi); } };\n"
    "typedef wide<true, int> wide_int;\n";

TEST_F(lanes, values_kept_across_a_barrier_run_with_the_results_of_fibers) {
  const struct {
    const char* name;
    bool lanes;
    std::string body;
  } rows[] = {
      {"dim_const", true,
       "threadgroup uint t[64];\nconst uint N = 4u;\nuint acc[N];\n"
       "for (uint k = 0u; k < N; k++) acc[k] = gid + k;\nt[lid] = acc[1];\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + acc[3];\n"},
      {"dim_constexpr", true,
       "constexpr uint M = 4u;\nthreadgroup uint t[64];\nuint acc[M];\n"
       "for (uint k = 0u; k < M; k++) acc[k] = gid + k;\nt[lid] = acc[1];\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + acc[3];\n"},
      {"dim_alias", true,
       "constexpr uint M = 4u;\nconstexpr uint TN = M;\nthreadgroup uint t[64];\nuint acc[TN];\n"
       "for (uint k = 0u; k < TN; k++) acc[k] = gid + k;\nt[lid] = acc[1];\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + acc[3];\n"},
      {"local_typedef", true,
       "typedef uint U;\nthreadgroup uint t[64];\nU v = gid * 3u;\nt[lid] = v;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + v;\n"},
      {"local_using", true,
       "using U = uint;\nthreadgroup uint t[64];\nU pa[2];\npa[0] = gid;\npa[1] = gid * 3u;\n"
       "t[lid] = pa[1];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + pa[0];\n"},
      {"local_struct", true,
       "struct P { uint a; uint b[2]; };\nthreadgroup uint t[64];\nP v = {gid * 3u, {gid, 1u}};\nt[lid] = v.a;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + v.a + v.b[0] * v.b[1];\n"},
      // A name the kernel uses before declaring it there means another thing until then.
      {"alias_after_use", false,
       "uint s = wide_int(gid, 1u).sum();\ntypedef uint wide_int;\nthreadgroup uint t[64];\nwide_int v = s;\n"
       "t[lid] = v;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + v;\n"},
      // A type named after a thread's value cannot be declared before the threads' storage.
      {"local_decltype", false,
       "uint s = gid * 3u;\ntypedef decltype(s) S;\nthreadgroup uint t[64];\nS v = s;\nt[lid] = v;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid] + v;\n"},
      {"pointer_member", false,
       "threadgroup uint t[64];\nuint s = gid * 5u;\npointing v = {&s};\nt[lid] = gid;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = *v.p + t[63u - lid];\n"},
      {"pointer_array", false,
       "threadgroup uint t[64];\nuint s = gid * 5u;\npointing pa[1];\npa[0].p = &s;\nt[lid] = gid;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = *pa[0].p + t[63u - lid];\n"},
      {"reference_member", false,
       "threadgroup uint t[64];\nuint s = gid * 5u;\nreferring v = {s};\nt[lid] = gid;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = v.r + t[63u - lid];\n"},
      {"value_members", true,
       "threadgroup uint t[64];\nnumbers v = {gid, uint2(1u, 2u), {0.5f, 1.5f}};\nt[lid] = gid;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
       "out[gid] = v.a * 5u + v.b.y + uint(v.c[1] * 2.0f) + t[63u - lid];\n"},
      {"value_template", true,
       "threadgroup uint t[64];\nwide_int v = wide_int(gid * 5u, 3u);\nt[lid] = gid;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = v.sum() + t[63u - lid];\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string src = kept_prelude + kernel(r.name, r.body);
    setenv("SOFTMETAL_FORCE_FIBERS", "1", 1);
    std::vector<uint32_t> want(192, 0), aux(16, 0);
    EXPECT_EQ(run(src, r.name, {&want, &aux}, {3, 1, 1}, {64, 1, 1}), "");
    setenv("SOFTMETAL_FORCE_FIBERS", "0", 1);
    EXPECT_EQ(runs_as_lanes(src, r.name), r.lanes);
    std::vector<uint32_t> out(192, 0);
    EXPECT_EQ(run(src, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(out, want);
  }
}

// Loops holding barriers run for the whole group when their condition is provably the group's;
// the values they and the loops over the threads share are set once.
TEST_F(lanes, a_loop_of_the_group_holding_barriers_runs_as_lanes) {
  std::vector<uint32_t> want(256, 0);
  for (uint32_t r = 0; r < 16; ++r)
    for (uint32_t c = 0; c < 16; ++c)
      for (uint32_t k = 0; k < 16; ++k) want[r * 16 + c] += (r * 7 + k * 3) % 5 * ((k + 2 * c) % 7);
  const struct {
    const char* name;
    bool lanes;
    uint32_t added;  // to each element
  } rows[] = {{"tiled", true, 0}, {"tiled_split", true, 0}, {"tiled_thread", true, 0}, {"tiled_break", true, 0},
              {"tiled_after", true, 8 + 16}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(runs_as_lanes(tiled_text, r.name), r.lanes);
    std::vector<uint32_t> out(256, 0), aux = {16};
    EXPECT_EQ(run(tiled_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
    std::vector<uint32_t> expected = want;
    for (auto& e : expected) e += r.added;
    EXPECT_EQ(out, expected);
  }
}

// A 16 x 16 product in 8 x 8 tiles as `tiled` above, with the product over a tile given as
// `inner` (it reads ta, tb, a, tx and adds into sum).
std::string tiled_inner(const std::string& name, const std::string& inner) {
  return "kernel void " + name +
         "(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
         " uint groups [[threadgroups_per_grid]], device uint* out, device const uint* aux)\n{\n"
         "threadgroup uint ta[64];\nthreadgroup uint tb[64];\n"
         "uint n = aux[0];\nuint tiles = n / 8u;\nuint ty = lid / 8u;\nuint tx = lid % 8u;\nuint t = grp;\n"
         "for (; t < tiles * tiles;)\n{\nuint next = t + groups;\nuint row = t / tiles * 8u + ty;\n"
         "uint col = t % tiles * 8u + tx;\nuint sum = 0u;\nuint k0 = 0u;\nwhile (k0 < n)\n{\n" + load_a + load_b +
         "k0 = k0 + 8u;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nuint a = ty * 8u;\n" + inner +
         "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[row * n + col] = sum;\nt = next;\n}\n}\n";
}

const std::string term = "sum += ta[a + k] * tb[k * 8u + tx];\n";
const std::string group_trip_text =
    "using namespace metal;\n" +
    // The group's trip count; the step is set in the first thread's place and taken in the last's.
    tiled_inner("k_group", "uint k = 0u;\nwhile (k < 8u)\n{\nuint step = k + 1u;\n" + term + "k = step;\n}\n") +
    // A bound read from a buffer, through a value of the group.
    tiled_inner("k_bound", "uint k = 0u;\nfor (; k + 8u < n;)\n{\n" + term + "k = k + 1u;\n}\n") +
    // Two loops of the group, one inside the other; k is each thread's copy of their values.
    tiled_inner("k_nested", "uint i = 0u;\nwhile (i < 2u)\n{\nuint j = 0u;\nwhile (j < 4u)\n{\nuint k = i * 4u + j;\n" +
                                term + "j = j + 1u;\n}\ni = i + 1u;\n}\n") +
    // A trip count of the thread: the loop stays inside the thread loop.
    tiled_inner("k_thread", "uint k = 0u;\nuint m = 8u + tx % 2u;\nwhile (k < m)\n{\nif (k < 8u)\n{\n" + term +
                                "}\nk = k + 1u;\n}\n") +
    // The loop stores to memory it also reads: it stays inside the thread loop.
    tiled_inner("k_memory", "uint k = 0u;\nwhile (k < 8u)\n{\nout[256u + row * n + col] = sum;\n"
                            "sum = out[256u + row * n + col] + ta[a + k] * tb[k * 8u + tx];\nk = k + 1u;\n}\n") +
    // The tile loop may be left by break, or by return: the loop stays inside the thread loop.
    tiled_inner("k_break", "if (n < 8u)\n{\nbreak;\n}\nuint k = 0u;\nwhile (k < 8u)\n{\n" + term + "k = k + 1u;\n}\n") +
    tiled_inner("k_return", "if (n < 8u)\n{\nreturn;\n}\nuint k = 0u;\nwhile (k < 8u)\n{\n" + term + "k = k + 1u;\n}\n");

// A loop of a region with the group's trip count runs for the group, the loop over the threads
// inside each pass; values the threads carry through it (sum) stay each thread's own. Loops whose
// trip count is the thread's, or that store to memory they read, stay inside the thread loop.
TEST_F(lanes, loops_with_the_groups_trip_count_run_outside_the_thread_loop) {
  std::vector<uint32_t> want(512, 0);
  for (uint32_t r = 0; r < 16; ++r)
    for (uint32_t c = 0; c < 16; ++c) {
      for (uint32_t k = 0; k < 16; ++k) want[r * 16 + c] += (r * 7 + k * 3) % 5 * ((k + 2 * c) % 7);
      want[256 + r * 16 + c] = want[r * 16 + c] - (r * 7 + 15 * 3) % 5 * ((15 + 2 * c) % 7);
    }
  const std::string rewritten = softmetal::compiler::rewrite_source(group_trip_text).text;
  size_t vector_rows = 0;
  const struct {
    const char* name;
    size_t thread_loops;  // in the rewritten kernel
  } rows[] = {{"k_group", 9}, {"k_bound", 9}, {"k_nested", 11}, {"k_thread", 7}, {"k_memory", 7},
                {"k_break", 11}, {"k_return", 9}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string k = kernel_of(rewritten, r.name);
    // Thread loops over the threads one after another or tile by tile; a region's probe of its
    // indices is no loop of its threads' work.
    size_t loops = 0;
    for (const char* head : {"__sm_x = 0", "__sm_r = 0"})
      for (size_t at = k.find(head); at != std::string::npos; at = k.find(head, at + 1)) ++loops;
    for (size_t at = k.find("bool __sm_in = true"); at != std::string::npos; at = k.find("bool __sm_in = true", at + 1)) --loops;
    EXPECT_EQ(loops, r.thread_loops) << k;
    // A tile row's loop runs a vector of the row at a time, never two: with two, more passes
    // than a row holds, every row would run in the loop's scalar remainder.
    for (size_t at = k.find("for (uint32_t __sm_r = 0"); at != std::string::npos; at = k.find("for (uint32_t __sm_r = 0", at + 1)) {
      const size_t pragma = k.rfind("_Pragma(", at);
      if (pragma == std::string::npos || k.find(';', pragma) < at) continue;
      ++vector_rows;
      EXPECT_NE(k.substr(pragma, at - pragma).find("interleave_count(1)"), std::string::npos) << k.substr(pragma, at - pragma);
    }
    for (const char* force : {"0", "1"}) {
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(group_trip_text, r.name), *force == '0');
      std::vector<uint32_t> out(512, 0), aux = {16};
      EXPECT_EQ(run(group_trip_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      for (size_t e = 0; e < 256; ++e) EXPECT_EQ(out[e], want[e]) << e;
      if (std::string(r.name) == "k_memory") {
        for (size_t e = 256; e < 512; ++e) EXPECT_EQ(out[e], want[e]) << e;
      }
    }
  }
  EXPECT_GT(vector_rows, 0u);
}

// Loops of a region whose trip count is each thread's (a group's threads loading a tile of 100
// elements, 64 at a time; a count of the thread's own data) run for the group as well: the group
// takes passes while some thread's loop goes on, each thread its own passes; the threads need not
// agree on the condition. A loop whose condition reads memory its passes store to stays inside
// the thread loop. The same results as lanes and as fibers.
TEST_F(lanes, loops_with_a_trip_count_of_each_thread_run_for_the_group) {
  const auto body = [](const std::string& inner) {
    return "threadgroup uint t[100];\nuint total = 0u;\nuint tile = 0u;\nwhile (tile < 3u)\n{\nuint j = lid;\n"
           "while (j < 100u)\n{\nt[j] = aux[tile * 100u + j] + grp;\nj = j + 64u;\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint c = t[(lid * 7u) % 100u] % 5u;\nuint s = 0u;\n" +
           inner + "total = total + s + t[lid + 36u];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\ntile = tile + 1u;\n}\n"
           "out[gid] = total;\n";
  };
  const std::string src =
      "using namespace metal;\n" +
      kernel("each_count", body("while (c > 0u)\n{\ns = s + c * t[(lid + c) % 100u];\nc = c - 1u;\n}\n")) +
      // The condition reads what the passes store: each thread's loop runs on its own.
      kernel("reads_stored", body("while (c > 0u && t[(lid + c) % 100u] != 7u)\n{\ns = s + c * t[(lid + c) % 100u];\n"
                                  "t[(lid * 3u + c) % 100u] = t[(lid * 3u + c) % 100u];\nc = c - 1u;\n}\n")) +
      // In a loop of the group, a loop no thread takes a pass of: its element beyond the array,
      // at an index of the group, is never read.
      kernel("no_pass", body("uint k = 1000u;\nuint i = 0u;\nwhile (i < 2u)\n{\nuint q = lid + 200u;\nwhile (q < 100u)\n{\n"
                             "uint e = t[k];\ns = s + e;\nq = q + 64u;\n}\ni = i + 1u;\n}\n"));
  std::vector<uint32_t> aux(300);
  for (uint32_t i = 0; i < 300; ++i) aux[i] = (i * 2654435761u) >> 9;
  // Each thread's sum; with `stop`, its count ends at the first element of 7 too; with `none`,
  // it adds nothing.
  const auto want = [&](bool stop, bool none) {
    std::vector<uint32_t> w(192);
    for (uint32_t g = 0; g < 3; ++g)
      for (uint32_t l = 0; l < 64; ++l) {
        uint32_t total = 0;
        for (uint32_t tile = 0; tile < 3; ++tile) {
          uint32_t t[100];
          for (uint32_t j = 0; j < 100; ++j) t[j] = aux[tile * 100 + j] + g;
          uint32_t s = 0;
          for (uint32_t c = none ? 0 : t[l * 7 % 100] % 5; c > 0 && !(stop && t[(l + c) % 100] == 7); --c)
            s += c * t[(l + c) % 100];
          total += s + t[l + 36];
        }
        w[g * 64 + l] = total;
      }
    return w;
  };
  const std::string rewritten = softmetal::compiler::rewrite_source(src).text;
  for (const std::string name : {"each_count", "reads_stored", "no_pass"}) {
    SCOPED_TRACE(name);
    const std::string k = kernel_of(rewritten, name);
    EXPECT_EQ(k.find("disagree on the condition"), std::string::npos) << k;
    // The flags of the threads whose loop has ended: the tile's loop, and the count's where its
    // passes may interleave.
    size_t masked = 0;
    for (size_t at = k.find("unsigned char* const __sm_e"); at != std::string::npos; at = k.find("unsigned char* const __sm_e", at + 1))
      ++masked;
    EXPECT_EQ(masked, name == "reads_stored" ? 1u : 2u) << k;
    for (const char* force : {"0", "1"}) {
      SCOPED_TRACE(force);
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(src, name.c_str()), *force == '0');
      std::vector<uint32_t> out(192, 0), in = aux;
      EXPECT_EQ(run(src, name.c_str(), {&out, &in}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(out, want(name == "reads_stored", name == "no_pass"));
    }
  }
}

// Groups of 64 threads: two tiles of aux in turn (the second one more), each walked by a loop of
// the group. `inner` reads the element o of the tile (declared or set there) and adds to sum;
// `end` ends the loop's body.
std::string tile_loop(const std::string& name, const std::string& inner, const std::string& end = "j = j + 1u;\n}\n") {
  return "kernel void " + name +
         "(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
         " device uint* out, device const uint* aux)\n{\nthreadgroup uint t[64];\nuint sum = lid;\n"
         "uint tile = 0u;\nwhile (tile < 2u)\n{\nt[lid] = aux[lid] + grp + tile;\n"
         "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint j = 0u;\nuint o = t[aux[64]];\nwhile (j < 64u)\n{\n"
         "uint at = j + aux[64];\n" + inner + end +
         "threadgroup_barrier(mem_flags::mem_threadgroup);\ntile = tile + 1u;\n}\nout[grp * 64u + lid] = sum;\n}\n";
}

const std::string tile_loop_text =
    "using namespace metal;\ntemplate <typename T> inline T twice(T v) { return v + v; }\n" +
    // At the group's index: loaded once a pass, before the loop over the threads.
    tile_loop("at_group", "uint e = t[at];\nsum = sum + twice<uint>(e) * (lid + j + 1u);\n") +
    tile_loop("set_at_group", "o = t[at];\nsum = sum + twice<uint>(o) * (lid + j + 1u);\n") +
    // The next pass's element, loaded last, right before the end of the loop's body.
    tile_loop("last", "sum = sum + twice<uint>(o) * (lid + j + 1u);\nj = j + 1u;\n", "o = t[(at + 1u) % 64u];}\n") +
    // At the thread's index, or under a condition: each thread loads its own.
    tile_loop("at_thread", "o = t[(at + 64u - lid) % 64u];\nsum = sum + twice<uint>(o) * (lid + j + 1u);\n") +
    tile_loop("in_if", "o = at;\nif (j < 64u)\n{\no = t[at];\n}\nsum = sum + twice<uint>(o) * (lid + j + 1u);\n") +
    // From a buffer after a store to a buffer (which may be the same memory): each thread loads.
    tile_loop("after_a_store", "out[grp * 64u + lid] = j;\no = aux[at] + grp + tile;\n"
                               "sum = sum + twice<uint>(o) * (lid + j + 1u);\n");

// A loop of the group over a tile runs outside the thread loop, a call of a function template in
// it too; an element it reads at the group's index is loaded once a pass for the group, so that
// the loop over the threads tests no bounds. Results and faults are those of fibers.
TEST_F(lanes, loads_at_the_groups_index_in_a_loop_of_the_group_run_once_a_pass) {
  const std::string rewritten = softmetal::compiler::rewrite_source(tile_loop_text).text;
  const struct {
    const char* name;
    bool hoisted;
    int shift;  // the element read at pass j is (j + 64 - shift * lid) % 64
  } rows[] = {{"at_group", true, 0}, {"set_at_group", true, 0}, {"last", true, 0}, {"at_thread", false, 1},
              {"in_if", false, 0}, {"after_a_store", false, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string k = kernel_of(rewritten, r.name);
    // The loop of the group holds the loop over the threads, which clang may vectorise, a vector
    // at a time (two would take more passes than a group of 16 threads has).
    const size_t group_loop = k.find("while (j < 64u)"), threads = k.find("__sm_x = 0", group_loop);
    ASSERT_NE(threads, std::string::npos) << k;
    EXPECT_LT(k.find("vectorize(assume_safety) interleave_count(1)", group_loop), threads) << k;
    // The tile's element: loaded first in the pass, or by each thread. (The index, loaded from a
    // buffer at the group's index, is loaded first but where the region stores to a buffer.)
    const std::string buffer = r.name == std::string("after_a_store") ? "aux[at]" : "";
    const bool last = r.name == std::string("last");
    const size_t load = k.find(!buffer.empty() ? buffer
                               : last      ? "t[(at + 1u)"
                               : r.hoisted ? "t[at]"
                               : r.shift   ? "t[(at"
                                           : "o = t[at]",
                               group_loop);
    ASSERT_NE(load, std::string::npos) << k;
    EXPECT_EQ(load < threads, r.hoisted) << k;
    EXPECT_EQ(k.find("aux[64]", group_loop) < threads, buffer.empty()) << k;
    for (const char* force : {"0", "1"}) {
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(tile_loop_text, r.name), *force == '0');
      std::vector<uint32_t> out(192, 0), aux(65, 0);
      for (uint32_t e = 0; e < 64; ++e) aux[e] = e * 5 % 11;
      EXPECT_EQ(run(tile_loop_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      for (uint32_t g = 0; g < 3; ++g)
        for (uint32_t lid = 0; lid < 64; ++lid) {
          uint32_t sum = lid;
          for (uint32_t tile = 0; tile < 2; ++tile)
            for (uint32_t j = 0; j < 64; ++j) sum += 2 * (aux[(j + 64 - r.shift * lid) % 64] + g + tile) * (lid + j + 1);
          EXPECT_EQ(out[g * 64 + lid], sum) << g << " " << lid;
        }
      // An index past the tile: the first load outside it is the run's error.
      if (r.shift != 0 || !buffer.empty() || last) continue;
      aux[64] = 10;
      const std::string error = run(tile_loop_text, r.name, {&out, &aux}, {1, 1, 1}, {64, 1, 1});
      EXPECT_NE(error.find("load outside threadgroup array t at index 64"), std::string::npos) << error;
    }
  }
}

// A value every thread computes alike but no loop of the group needs stays each thread's own:
// set once for the group, the constants of a long kernel made clang take minutes to compile it.
TEST_F(lanes, values_no_loop_of_the_group_needs_stay_the_threads_own) {
  const std::string src = "using namespace metal;\n" + kernel("consts",
                                 "threadgroup uint t[64];\nuint c = 3u * 7u;\nuint d = c + 1u;\n"
                                 "t[lid] = gid + c;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
                                 "out[gid] = t[63u - lid] + d;\n");
  const auto rw = softmetal::compiler::rewrite_source(src);
  EXPECT_EQ(rw.text.find("__sm_i == 0u"), std::string::npos) << rw.text;
  EXPECT_EQ(rw.text.find("__sm_i + 1u == __sm_n"), std::string::npos) << rw.text;
  EXPECT_TRUE(runs_as_lanes(src, "consts"));
  std::vector<uint32_t> out(192, 0), aux(16, 0);
  EXPECT_EQ(run(src, "consts", {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
  for (uint32_t g = 0; g < 192; ++g) EXPECT_EQ(out[g], (g / 64) * 64 + 63 - g % 64 + 21 + 22) << g;
}

// Barriers in loops of three clauses, in do-while loops and in branches or loop bodies without
// braces: the group splits there as in the braced forms. Groups of 64 threads; aux[3] = 3.
const std::string forms_text =
    "using namespace metal;\n" +
    // Two tree reductions whose loop variables share a name, the steps shifts.
    kernel("for_step",
           "threadgroup uint t[64];\nt[lid] = gid;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "for (uint s = 32u; s > 0u; s >>= 1)\n{\nif (lid < s) t[lid] += t[lid + s];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nuint total = t[0];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nt[lid] = gid % 7u;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "for (uint s = 32u; s > 0u; s >>= 1) {\nif (lid < s) t[lid] = max(t[lid], t[lid + s]);\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup); }\nout[gid] = total * 10u + t[0];\n") +
    // Nested loops of three clauses, the outer one's body without braces, increments as steps.
    kernel("for_nested",
           "threadgroup uint t[64];\nuint acc = 0u;\nfor (uint tile = 0u; tile < 2u; tile++)\n"
           "for (uint j = 0u; j < 2u; ++j)\n{\nt[lid] = lid + tile * 10u + j;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nacc += t[(lid + 1u) % 64u];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = acc;\n") +
    // A continue of a loop of three clauses still runs the step; the group takes it together.
    kernel("for_continue",
           "threadgroup uint t[64];\nuint acc = 0u;\nfor (uint k = 0u; k < 6u; k++)\n{\n"
           "if (k % 3u == 1u) continue;\nt[lid] = lid * k;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "acc += t[63u - lid];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = acc;\n") +
    // A do-while loop runs its body once before its condition; aux[3] passes, then one.
    kernel("do_while",
           "threadgroup uint t[64];\nuint k = 0u;\nuint acc = 0u;\ndo\n{\nt[lid] = lid + k;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nacc += t[63u - lid];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nk = k + 1u;\n} while (k < aux[3]);\n"
           "uint once = 0u;\ndo {\nonce += work_group_reduce_add(1u);\n} while (once < 2u);\n"
           "out[gid] = acc * 1000u + once;\n") +
    // Branches and a loop body without braces, an else-if chain.
    kernel("unbraced",
           "threadgroup uint t[64];\nt[lid] = gid;\nif (grp % 2u == 0u)\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nelse if (grp == 1u)\n"
           "threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);\nelse\n{\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nuint k = 0u;\n"
           "while (k < 3u) k += work_group_reduce_max(lid) / 63u;\nout[gid] = t[63u - lid] + k * 1000u;\n") +
    // Loops holding barriers left by a break the group takes together.
    kernel("for_break",
           "threadgroup uint t[64];\nuint acc = 0u;\nfor (uint k = 0u; ; k++)\n{\nt[lid] = lid + k;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nacc += t[63u - lid];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nif (k == aux[3]) break;\n}\nout[gid] = acc;\n") +
    kernel("while_break",
           "uint k = 0u;\nuint acc = 0u;\nwhile (true)\n{\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "if (k >= aux[3])\n{\nbreak;\n}\nelse\n{\nacc += k + lid * 0u;\n}\nk += 1u;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = acc * 100u + k;\n") +
    // A private array kept across a barrier, filled and read by loops without barriers: each
    // thread runs its loops in turn.
    kernel("array_in_loops",
           "uint pa[4];\nuint k = 0u;\nwhile (k < 4u)\n{\npa[k] = lid + k;\nk++;\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint s = 0u;\nuint j = 0u;\n"
           "while (j < 4u)\n{\ns += pa[j];\nj++;\n}\nout[gid] = s;\n") +
    // Threads that disagree on such a loop's or branch's condition, or on leaving a loop.
    kernel("diverge_for",
           "for (uint k = 0u; k < lid % 3u; k++)\n{\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = 1u;\n") +
    kernel("diverge_unbraced",
           "if (lid < 10u)\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = 1u;\n") +
    kernel("diverge_break",
           "uint k = 0u;\nwhile (k < 5u)\n{\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "if (lid == 3u && k == 2u) break;\nk++;\n}\nout[gid] = 1u;\n") +
    kernel("diverge_continue",
           "for (uint k = 0u; k < 3u; k++)\n{\nif (lid == 5u) continue;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = 1u;\n") +
    // A private array kept across a barrier and read as vectors (the library's writer casts a
    // private array of uint to uint4): each thread's copy lies as a vector of its elements must.
    kernel("array_as_vectors",
           "uint pa[8];\nfor (uint k = 0u; k < 8u; k++)\n{\npa[k] = lid + k;\n}\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint4 v = ((const thread uint4*)pa)[aux[3] - 2u];\n"
           "uint2 h = v.xz * 10u + v.yw;\nout[gid] = h.x * 1000u + h.y;\n") +
    // Pointers to group storage and into a private array at offsets of the thread (one computed
    // from its position, one loaded; aux[3] = 3), used across a barrier.
    kernel("pointers_kept",
           "threadgroup uint t[65];\nuint pa[2];\nuint half_way = lid % 2u;\nuint loaded = aux[3] - 3u;\n"
           "threadgroup uint* tp = t + 1u;\nthread uint* pp = (thread uint*)(pa) + half_way + loaded;\n"
           "tp[lid] = gid;\npp[0] = lid;\npa[1u - half_way] = 2u * lid;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "out[gid] = tp[63u - lid] + pp[0] * 10u + pa[1u - half_way];\n") +
    // Pointers set again, a thread's own way, and stored through across barriers; one moved
    // through a pointer of its region (aux[3] = 3).
    kernel("pointers_set_again",
           "threadgroup uint t[64];\nthreadgroup uint u[64];\nuint pa[2];\nthreadgroup uint* tp = t;\n"
           "thread uint* pp = pa;\nt[lid] = gid;\nu[lid] = 2u * gid;\npa[0] = lid;\npa[1] = 5u * lid;\n"
           "if (lid % 2u == 1u)\n{\nthread uint* next = pp + 1;\ntp = u;\npp = next;\n}\n*pp = *pp + aux[3];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nuint first = tp[63u - lid] + *pp * 10u;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\ntp[lid] = first;\ntp++;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = tp[lid % 63u];\n") +
    // Values changed through a reference or by a function that takes one, in a later region than
    // their declaration: a value of the thread kept across barriers, and one every thread sets the
    // same way, which a loop holding a barrier then counts with.
    "inline void add_to(thread uint& x, uint by) { x = x + by; }\n" +
    kernel("changed_by_reference",
           "threadgroup uint t[64];\nuint v = lid;\nuint n = 2u;\nt[lid] = v;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nadd_to(v, 100u);\n{\nthread uint& r = v;\nr += t[63u - lid];\n}\n"
           "add_to(n, 1u);\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nuint acc = 0u;\n"
           "for (uint k = 0u; k < n; k++)\n{\nt[lid] = v + k;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "acc += t[lid ^ 1u];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n}\nout[gid] = acc;\n") +
    // A kernel whose name looks like a SIMD-group function's (it calls none).
    kernel("simd_named",
           "threadgroup uint t[64];\nt[lid] = gid;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[63u - lid];\n");

TEST_F(lanes, barriers_in_every_loop_and_branch_form_split_the_group_with_the_results_of_fibers) {
  const struct {
    const char* name;
    bool lanes;
    uint32_t (*expected)(uint32_t gid);
  } rows[] = {
      {"for_step", true, [](uint32_t g) { return (64u * (g / 64u * 64u) + 2016u) * 10u + 6u; }},
      {"for_nested", true, [](uint32_t g) { return 4u * ((g % 64u + 1u) % 64u) + 22u; }},
      {"for_continue", true, [](uint32_t g) { return (63u - g % 64u) * (0u + 2u + 3u + 5u); }},
      {"for_break", true, [](uint32_t g) { return 4u * (63u - g % 64u) + 6u; }},
      {"while_break", true, [](uint32_t) { return 303u; }},
      {"array_in_loops", true, [](uint32_t g) { return 4u * (g % 64u) + 6u; }},
      {"array_as_vectors", true, [](uint32_t g) { return (11u * (g % 64u) + 45u) * 1000u + 11u * (g % 64u) + 67u; }},
      {"pointers_kept", true, [](uint32_t g) { return g / 64u * 64u + 63u - g % 64u + 12u * (g % 64u); }},
      {"pointers_set_again", true,
       [](uint32_t g) {
         // Even threads point into t and pa[0], odd ones into u and pa[1]; after tp++ thread l
         // reads slot l % 63 + 1, which the thread of that slot wrote when it points there too.
         const uint32_t b = g / 64u * 64u, l = g % 64u, j = l % 63u + 1u;
         auto first = [&](uint32_t i) {
           return i % 2u == 0u ? b + 63u - i + (i + 3u) * 10u : 2u * (b + 63u - i) + (5u * i + 3u) * 10u;
         };
         if (l % 2u == 0u) return j % 2u == 0u ? first(j) : b + j;
         return j % 2u == 1u ? first(j) : 2u * (b + j);
       }},
      {"simd_named", true, [](uint32_t g) { return g / 64u * 64u + 63u - g % 64u; }},
      {"changed_by_reference", true,
       [](uint32_t g) {
         uint32_t acc = 0;
         const uint32_t l = g % 64u, p = l ^ 1u;
         for (uint32_t k = 0; k < 3u; ++k) acc += p + 100u + (63u - p) + k;
         return acc;
       }},
      {"do_while", true, [](uint32_t g) { return (3u * (63u - g % 64u) + 3u) * 1000u + 64u; }},
      {"unbraced", true, [](uint32_t g) { return g / 64u * 64u + 63u - g % 64u + 3000u; }},
  };
  for (const char* force : {"", "1"}) {
    setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " forced " + force);
      EXPECT_EQ(runs_as_lanes(forms_text, r.name), r.lanes && *force == '\0');
      std::vector<uint32_t> out(192, 0), aux(16, 0);
      aux[3] = 3;
      EXPECT_EQ(run(forms_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      for (uint32_t g = 0; g < 192; ++g) ASSERT_EQ(out[g], r.expected(g)) << g;
    }
  }
  unsetenv("SOFTMETAL_FORCE_FIBERS");
  // The error names the line of the condition as the kernel's text has it.
  // A thread that leaves a loop alone makes the group disagree on the loop's condition; one that
  // leaves a pass alone, on running the rest of the pass, at the line after its continue.
  for (const auto& [name, line] :
       {std::pair("diverge_for", "line 148,"), std::pair("diverge_unbraced", "line 157,"),
        std::pair("diverge_break", "line 165,"), std::pair("diverge_continue", "line 179,")}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(runs_as_lanes(forms_text, name));
    std::vector<uint32_t> out(192, 0), aux(16, 0);
    const std::string error = run(forms_text, name, {&out, &aux}, {3, 1, 1}, {64, 1, 1});
    EXPECT_NE(error.find("divergent barrier"), std::string::npos) << error;
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(error.find(line), std::string::npos) << error;
  }
}

// A thread that returns leaves its group: later barriers meet the threads still running, and later
// loops over the threads skip it. Groups of 64 threads; aux[0] = 150.
const std::string return_text =
    "using namespace metal;\n" +
    // Threads past the end, and the whole of group 1, return before the barrier.
    kernel("return_first",
           "threadgroup uint t[64];\nif (gid >= aux[0] || grp == 1u) return;\nt[lid] = gid;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = t[lid ^ 1u] + 1u;\n") +
    // Pairs of threads return together from a loop holding barriers, at different passes.
    kernel("return_in_loop",
           "threadgroup uint t[64];\nuint acc = 0u;\nfor (uint k = 0u; k < 4u; k++)\n{\nt[lid] = acc + k;\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nacc += t[lid ^ 1u];\n"
           "threadgroup_barrier(mem_flags::mem_threadgroup);\nif (acc > lid / 2u)\n{\nfor (;;) { return; }\n}\n}\n"
           "out[gid] = acc;\n") +
    // Thread 0 returns after the barrier: the others still meet and write.
    kernel("return_late",
           "threadgroup uint t[64];\nt[lid] = lid;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "uint v = t[63u - lid];\nif (lid == 0u) return;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
           "out[gid] = v + 1u;\n");

TEST_F(lanes, threads_that_return_leave_the_group_with_the_results_of_fibers) {
  const struct {
    const char* name;
    uint32_t (*expected)(uint32_t gid);
  } rows[] = {
      {"return_first", [](uint32_t g) { return g < 150u && g / 64u != 1u ? (g ^ 1u) + 1u : 0u; }},
      // The pairs' sums after each pass are 0, 1, 4, 11: pair m returns once its sum exceeds m.
      {"return_in_loop", [](uint32_t g) { return g % 64u / 2u >= 11u ? 11u : 0u; }},
      {"return_late", [](uint32_t g) { return g % 64u == 0u ? 0u : 64u - g % 64u; }},
  };
  for (const char* force : {"", "1"}) {
    setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " forced " + force);
      EXPECT_EQ(runs_as_lanes(return_text, r.name), *force == '\0');
      std::vector<uint32_t> out(192, 0), aux(16, 0);
      aux[0] = 150;
      EXPECT_EQ(run(return_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      for (uint32_t g = 0; g < 192; ++g) ASSERT_EQ(out[g], r.expected(g)) << g;
    }
  }
}

TEST_F(lanes, a_barrier_in_a_called_function_keeps_the_fibers) {
  EXPECT_FALSE(runs_as_lanes(helper_text, "helper"));
  std::vector<uint32_t> out(128, 0), aux(1, 0);
  EXPECT_EQ(run(helper_text, "helper", {&out, &aux}, {2, 1, 1}, {64, 1, 1}), "");
  for (uint32_t g = 0; g < 128; ++g) EXPECT_EQ(out[g], g / 64 * 64 + 63 - g % 64) << g;
}

TEST_F(lanes, threads_of_a_two_dimensional_group_see_their_own_positions) {
  EXPECT_TRUE(runs_as_lanes(plane_text, "plane"));
  std::vector<uint32_t> out(16 * 16, 0);
  EXPECT_EQ(run(plane_text, "plane", {&out}, {2, 2, 1}, {8, 8, 1}), "");
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const uint32_t index = (y % 8) * 8 + x % 8;
      const uint32_t want = x % 8 + 10 * (y % 8) + 100 * (index % 32) + 10000 * (index / 32) + 100000 * (x / 8 + 2 * (y / 8));
      EXPECT_EQ(out[y * 16 + x], want) << x << "," << y;
    }
}

// Kernels that know a thread's place in a tile of C threads (lid / C, lid % C): the threads of a
// group run tile by tile, and a region whose indices follow from values alone tests them in a
// probe first, then runs without its tests. Thread l = ty * C + tx stores what it loads from aux in
// t[l]; after the barrier it reads t at the transposed place (tx * C + ty) or its own.
std::string tile_kernel(const std::string& name, const std::string& c, const std::string& load, bool transposed) {
  return kernel(name, "threadgroup uint t[256];\nuint ty = lid / " + c + ";\nuint tx = lid % " + c + ";\n"
                      "t[ty * " + c + " + tx] = " + load + ";\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
                      "out[grp * 256u + lid] = t[" + (transposed ? "tx * " + c + " + ty" : "ty * " + c + " + tx") +
                      "] + tx * 1000u;\n");
}
const std::string tile_text =
    "using namespace metal;\n" + tile_kernel("tile16", "16u", "aux[grp * 256u + tx * 16u + ty]", true) +
    tile_kernel("rows16", "16u", "aux[grp * 256u + tx * 16u + ty]", false) +
    tile_kernel("tile3", "((uint)(3u))", "aux[grp * 256u + tx * 3u + ty]", true) +
    // The index is loaded: the region keeps its tests.
    tile_kernel("loaded", "16u", "aux[aux[grp * 256u + lid] % 256u + grp * 256u]", true) +
    // A store at an index kept from the region before: its region is tested once but not made a
    // vector loop by force (it would scatter).
    kernel("kept_store", "threadgroup uint t[256];\nuint ty = lid / 16u;\nuint at = aux[lid] % 256u + grp * 256u;\n"
                         "t[lid] = ty;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\nout[at] = t[lid] + 1u;\n") +
    // Tiles of two sizes: the threads run one after another.
    kernel("two_sizes", "uint a = lid / 16u;\nuint b = lid % 8u;\nout[grp * 256u + lid] = a * 100u + b;\n");

TEST_F(lanes, threads_in_tiles_run_tile_by_tile_with_the_results_of_fibers_and_host) {
  const std::string rewritten = softmetal::compiler::rewrite_source(tile_text).text;
  const struct {
    const char* name;
    uint32_t c;
    bool unbounded;  // the first region runs without its tests when its probe holds
    softmetal::size threads;
  } rows[] = {{"tile16", 16, true, {256, 1, 1}}, {"rows16", 16, true, {200, 1, 1}}, {"rows16", 16, true, {16, 8, 1}},
              {"tile3", 3, true, {256, 1, 1}},   {"tile3", 3, true, {100, 1, 1}},   {"loaded", 16, false, {256, 1, 1}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.threads.width));
    const std::string k = kernel_of(rewritten, r.name), name = r.name;
    EXPECT_NE(k.find("lane_part(__sm_q, lid"), std::string::npos) << k;
    EXPECT_NE(k.find("lane_part(__sm_r, lid"), std::string::npos) << k;
    EXPECT_EQ(k.find("__sm_x = 0"), std::string::npos) << k;
    EXPECT_EQ(k.find("region_view(__sm_fast, __sm_o_aux)") != std::string::npos, r.unbounded) << k;
    std::vector<uint32_t> aux(512);
    for (uint32_t e = 0; e < 512; ++e) aux[e] = name == "loaded" ? e * 7 % 256 : e * 3 + 1;
    const uint32_t n = r.threads.width * r.threads.height;
    std::vector<uint32_t> want(512, 0);
    for (uint32_t g = 0; g < 2; ++g)
      for (uint32_t l = 0; l < n; ++l) {
        const uint32_t tx = l % r.c, at = name == "rows16" ? l : tx * r.c + l / r.c;  // written by thread `at`
        const uint32_t from = name == "loaded" ? aux[g * 256 + at] % 256 + g * 256 : g * 256 + at % r.c * r.c + at / r.c;
        want[g * 256 + l] = aux[from] + tx * 1000;
      }
    for (const char* force : {"0", "1"}) {
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(tile_text, r.name), *force == '0');
      std::vector<uint32_t> out(512, 0), in = aux;
      EXPECT_EQ(run(tile_text, r.name, {&out, &in}, {2, 1, 1}, r.threads), "");
      EXPECT_EQ(out, want);
    }
  }
  const std::string kept = kernel_of(rewritten, "kept_store");
  EXPECT_NE(kept.find("region_view(__sm_fast, __sm_o_out)"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("assume_safety", kept.find("lanes_barrier")), std::string::npos) << kept;
  EXPECT_NE(kernel_of(rewritten, "tile16").find("assume_safety"), std::string::npos);
  {
    std::vector<uint32_t> out(512, 0), aux(512);
    for (uint32_t e = 0; e < 512; ++e) aux[e] = 255 - e % 256;
    EXPECT_EQ(run(tile_text, "kept_store", {&out, &aux}, {2, 1, 1}, {256, 1, 1}), "");
    for (uint32_t e = 0; e < 512; ++e) EXPECT_EQ(out[e], (255 - e % 256) / 16 + 1) << e;
  }
  EXPECT_EQ(kernel_of(rewritten, "two_sizes").find("lane_part"), std::string::npos);
  std::vector<uint32_t> out(512, 0), aux(1, 0);
  EXPECT_EQ(run(tile_text, "two_sizes", {&out, &aux}, {2, 1, 1}, {256, 1, 1}), "");
  for (uint32_t e = 0; e < 512; ++e) EXPECT_EQ(out[e], e % 256 / 16 * 100 + e % 8) << e;
}

// An index outside its object fails the probe: the region runs with its tests, and the run reports
// the first fault of the first thread that meets one (threads in their order, as without tiles);
// the fibers report a fault of the same kind.
TEST_F(lanes, a_tile_whose_probe_fails_reports_the_first_fault_in_thread_order) {
  const struct {
    const char* name;
    size_t aux_size, out_size;
    const char* error;
    const char* kind;
  } rows[] = {// Group 1's thread 3 loads aux[256 + 3 * 16 + 0] first; later threads load further out.
              {"tile16", 300, 512, "load outside buffer 1 at index 304", "load outside buffer 1"},
              // Group 1 stores from out[256] on: the first store outside is thread 44's.
              {"tile16", 512, 300, "store outside buffer 0 at index 300", "store outside buffer 0"},
              // Thread 2 of group 1 loads aux[256 + 2 * 3 + 0].
              {"tile3", 260, 512, "load outside buffer 1 at index 262", "load outside buffer 1"},
              // Only the group's last thread reaches outside (the probe tests a tile's threads
              // together: this one is the last lane of the last tile).
              {"tile16", 511, 512, "load outside buffer 1 at index 511", "load outside buffer 1"},
              {"rows16", 512, 511, "store outside buffer 0 at index 511", "store outside buffer 0"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    for (const char* force : {"0", "1"}) {
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      std::vector<uint32_t> out(r.out_size, 5), aux(r.aux_size);
      for (uint32_t e = 0; e < r.aux_size; ++e) aux[e] = e * 3 + 1;
      const std::string error = run(tile_text, r.name, {&out, &aux}, {2, 1, 1}, {256, 1, 1});
      EXPECT_NE(error.find(*force == '0' ? r.error : r.kind), std::string::npos) << error;
    }
  }
}

// A transpose of the n x n matrix aux[1..] into out through 8 x 8 tiles, each group taking every
// groups-th tile (a loop of the group holding barriers). The tile's corner is a value of the
// group set at the top of each pass, and the loads into the tile read it.
const std::string group_tiles_text =
    "using namespace metal;\n"
    "kernel void tiles_by_group(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
    " uint groups [[threadgroups_per_grid]], device uint* out, device const uint* aux)\n{\nthreadgroup uint t[64];\nuint n = aux[0];\nuint per_row = n / 8u;\n"
    "uint tx = lid % 8u;\nuint ty = lid / 8u;\nuint g = grp;\nfor (; g < per_row * per_row;)\n{\n"
    "uint r0 = g / per_row * 8u;\nuint c0 = g % per_row * 8u;\nuint next = g + groups;\ng = next;\n"
    "t[ty * 8u + tx] = aux[1u + (r0 + ty) * n + c0 + tx];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
    "out[(c0 + ty) * n + r0 + tx] = t[tx * 8u + ty];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n}\n}\n";

// The group's statements at the top of a pass run before its thread loop, so the probe of the
// tile's loads can see the corner: the loads run untested when every one lies inside. When one
// does not, the region runs with its tests and reports the first fault as fibers do.
TEST_F(lanes, loads_at_a_corner_the_group_sets_each_pass_are_probed_once_a_pass) {
  const std::string k = kernel_of(softmetal::compiler::rewrite_source(group_tiles_text).text, "tiles_by_group");
  const size_t loop = k.find("for (; g <"), first_barrier = k.find("lanes_barrier", loop);
  ASSERT_NE(first_barrier, std::string::npos) << k;
  EXPECT_LT(k.find("region_view(__sm_fast, __sm_o_aux)", loop), first_barrier) << k;
  const struct {
    uint32_t n, groups;
    size_t aux_size;
    const char* error;  // of the lanes; the fibers report a fault of the same kind
    const char* kind;
  } rows[] = {{16, 2, 257, "", ""},
              {16, 3, 257, "", ""},
              {8, 2, 65, "", ""},
              // One group: thread 8 is the first to read past aux[8] (tile 0, row 1: aux[1 + 16]).
              {16, 1, 9, "load outside buffer 1 at index 17", "load outside buffer 1"},
              // Only the last element of the last tile lies outside.
              {16, 1, 256, "load outside buffer 1 at index 256", "load outside buffer 1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + " " + std::to_string(r.groups) + " " + std::to_string(r.aux_size));
    std::vector<uint32_t> aux(r.aux_size);
    aux[0] = r.n;
    for (uint32_t e = 1; e < r.aux_size; ++e) aux[e] = e * 7 + 3;
    for (const char* force : {"0", "1"}) {
      SCOPED_TRACE(force);
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(group_tiles_text, "tiles_by_group"), *force == '0');
      std::vector<uint32_t> out(r.n * r.n, 0), in = aux;
      const std::string error = run(group_tiles_text, "tiles_by_group", {&out, &in}, {r.groups, 1, 1}, {64, 1, 1});
      if (*r.error == 0) {
        EXPECT_EQ(error, "");
        for (uint32_t row = 0; row < r.n; ++row)
          for (uint32_t col = 0; col < r.n; ++col) EXPECT_EQ(out[col * r.n + row], aux[1 + row * r.n + col]) << row << " " << col;
      } else {
        EXPECT_NE(error.find(*force == '0' ? r.error : r.kind), std::string::npos) << error;
      }
    }
  }
}

// Grid-stride loops in the forms the library writes: y[i] = x[i] * 3 + y[i] over n[0] elements,
// 192 threads in groups of 64 (n = 1000 leaves some threads a pass short).
std::string stride_kernel(const std::string& name, const std::string& body) {
  return "kernel void " + name +
         "(uint gid [[thread_position_in_grid]], device const uint* n, device const uint* x, device uint* y)\n{\n{\n" +
         body + "}\n}\n";
}
const std::string stride_text =
    "using namespace metal;\n" +
    // The step through a value of the pass, the index through a copy of the variable.
    stride_kernel("saxpy", "uint r2 = n[0u];\nuint r3 = gid;\nfor (; r3<r2;)\n{\nuint r4 = r3 + ((uint)(192u));\n"
                           "uint r5 = r3;\nuint r6 = y[r5];\nr3 = r4;\nuint r7 = x[r5];\nuint r8 = r7 * 3u + r6;\n"
                           "y[r5]=r8;\n}\n") +
    // A sum each thread keeps across its passes, written after the loop.
    stride_kernel("sum", "uint r2 = 0u;\nuint r1 = n[0u];\nuint r5 = gid;\nfor (; r5<r1;)\n{\nuint r6 = r5;\n"
                         "uint r7 = x[r6];\nuint r8 = r2 + r7;\nr2 = r8;\nuint r9 = r5 + 192u;\nr5 = r9;\n}\ny[gid] = r2;\n") +
    // An if inside: its store is masked.
    stride_kernel("masked", "uint i = gid;\nuint e = n[0u];\nwhile (i < e)\n{\nuint j = i;\ni = i + 192u;\n"
                            "if (x[j] % 3u == 0u)\n{\ny[j] = 7u;\n}\n}\n") +
    // Only the first passes lie inside y: the rest go on one thread after another.
    stride_kernel("guarded", "uint i = gid;\nuint e = n[0u] * 2u;\nfor (; i < e;)\n{\nuint j = i;\ni = i + 192u;\n"
                             "if (j < 1000u)\n{\ny[j] = x[j] * 3u + y[j];\n}\n}\n") +
    // The variable indexes before it moves on by itself.
    stride_kernel("direct", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\ny[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n") +
    // A signed induction variable: lanes run together, every access tested.
    stride_kernel("signed_iv", "int i = int(gid);\nint e = int(n[0u]);\nfor (; i < e;)\n{\nint j = i;\ni = i + 192;\n"
                            "y[j] = x[j] * 3u + y[j];\n}\n") +
    // Threads that do not start at consecutive values: one thread after another.
    stride_kernel("spread", "uint i = gid * 2u;\nuint e = n[0u] * 2u;\nfor (; i < e;)\n{\nuint j = i / 2u;\ni = i + 384u;\n"
                            "y[j] = x[j] * 3u + y[j];\n}\n") +
    // A step read from memory: no lanes together.
    stride_kernel("loaded_step", "uint i = gid;\nfor (; i < n[0u];)\n{\nuint j = i;\ni = i + n[1u];\n"
                                 "y[j] = x[j] * 3u + y[j];\n}\n") +
    // A step the group loads before the loop (as a program's parameters come): lanes together.
    stride_kernel("value_step", "uint s = n[1u];\nuint e = n[0u];\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                                "i = i + s;\ny[j] = x[j] * 3u + y[j];\n}\n") +
    // A constant of the kernel that every region sees.
    stride_kernel("with_constant", "constexpr uint k = 3u;\nuint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\nuint j = i;\n"
                              "i = i + 192u;\ny[j] = x[j] * k + y[j];\n}\n") +
    // Neighbours: indices j - 1 and d + j with d alike in every thread, a kept divisor. The first and
    // the last rounds reach outside x and test each access.
    stride_kernel("neighbours", "uint e = n[0u];\nuint w = n[1u];\nuint d = w / 192u;\nuint i = gid;\nfor (; i < e;)\n{\n"
                                "uint j = i;\nuint l = j + 4294967295u;\nuint r = d + j;\nuint q = j % w;\ni = i + 192u;\n"
                                "if (j > 0u && r < e)\n{\ny[j] = x[l] * 3u + x[r] + q;\n}\n}\n");

TEST_F(lanes, grid_stride_loops_run_their_lanes_together_with_the_host_results) {
  const uint32_t count = 1000;
  std::vector<uint32_t> x(count), y0(count);
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7, y0[i] = i % 7;
  std::vector<uint32_t> saxpy(count), masked = y0, sums = y0, neighbours = y0;
  for (uint32_t i = 0; i < count; ++i) {
    saxpy[i] = x[i] * 3 + y0[i];
    if (x[i] % 3 == 0) masked[i] = 7;
    if (i > 0 && i + 1 < count) neighbours[i] = x[i - 1] * 3 + x[i + 1] + i % 192;
  }
  for (uint32_t g = 0; g < 192; ++g) {
    uint32_t part = 0;
    for (uint32_t i = g; i < count; i += 192) part += x[i];
    sums[g] = part;
  }
  // How the lanes run together: rounds without tests while they lie inside the buffers ('i'),
  // rounds whose ranges at offsets are tested once and the others with a test per access ('o'),
  // every access tested ('v'), or not together ('-').
  const struct {
    const char* name;
    char together;
    const std::vector<uint32_t>* want;
  } rows[] = {{"saxpy", 'i', &saxpy},     {"sum", 'i', &sums},        {"masked", 'i', &masked},
              {"guarded", 'i', &saxpy},   {"direct", 'i', &saxpy},    {"signed_iv", 'v', &saxpy},
              {"spread", 'v', &saxpy},    {"loaded_step", '-', &saxpy}, {"value_step", 'i', &saxpy},
              {"with_constant", 'i', &saxpy},
              {"neighbours", 'o', &neighbours}};
  const std::string rewritten = softmetal::compiler::rewrite_source(stride_text).text;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = kernel_of(rewritten, r.name);
    ASSERT_FALSE(text.empty());
    // Shares of the whole grid test the accesses of chunks that do not lie inside.
    const bool shares = text.find("::metal::__sm::lane_piece") != std::string::npos;
    EXPECT_EQ(text.find("::metal::__sm::lane_view") != std::string::npos, r.together == 'v' || r.together == 'o' || shares);
    EXPECT_EQ(text.find("::metal::__sm::lane_covers") != std::string::npos, r.together == 'i');
    EXPECT_EQ(text.find("::metal::__sm::lane_within") != std::string::npos, r.together == 'o');
    EXPECT_TRUE(runs_as_lanes(stride_text, r.name));
    std::vector<uint32_t> n = {count, 192}, xs = x, y = y0;
    EXPECT_EQ(run(stride_text, r.name, {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(y, *r.want);
    // Groups of 96 threads: a chunk of 64 lanes and one of 32.
    y = y0;
    EXPECT_EQ(run(stride_text, r.name, {&n, &xs, &y}, {2, 1, 1}, {96, 1, 1}), "");
    EXPECT_EQ(y, *r.want);
  }
}

// An access outside its buffer in lanes that run together goes nowhere and ends the run with the
// first such access of the first lane that made one, as one thread after another would.
TEST_F(lanes, lanes_running_together_report_an_access_outside_the_buffer) {
  const struct {
    const char* name;
    uint32_t bound;
    const char* error;
    uint32_t last;  // y[999] after the run
  } rows[] = {{"saxpy", 1100, "load outside buffer 2 at index 1000", 5},
              {"direct", 1100, "load outside buffer 1 at index 1000", 5},
              {"signed_iv", 1100, "load outside buffer 1 at index 1000", 5},
              // x[998] * 3 + 0 (the load outside) + 999 % 192
              {"neighbours", 1100, "load outside buffer 1 at index 1000", 42}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint32_t> n = {r.bound, 192}, x(1000, 1), y(1000, 2);
    const std::string error = run(stride_text, r.name, {&n, &x, &y}, {1, 1, 1}, {64, 1, 1});
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
    EXPECT_EQ(y[999], r.last);
  }
}

// Indices that look like v + c but are not, or whose names something may change unseen: a unary
// plus, a name declared again (in a closed block, in the loop with braces), set through a reference
// or by a function. x holds 100 elements, the loop covers 64 and X reaches 2 * j: lane 50's load is
// the first outside, reported as the fault.
const std::string offset_text =
    "using namespace metal;\ninline void twice(thread uint& v) { v = v * 2u; }\n" +
    stride_kernel("unary_plus", "uint e = n[0u];\nuint c = n[2u];\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                                "uint X = c * + j;\ni = i + 192u;\ny[j] = x[X];\n}\n") +
    stride_kernel("cast_plus", "uint e = n[0u];\nuint c = n[2u];\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                               "uint X = c * (uint) + j;\ni = i + 192u;\ny[j] = x[X];\n}\n") +
    stride_kernel("inner_block", "uint e = n[0u];\nuint X = gid * n[2u];\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                                 "i = i + 192u;\n{\nuint X = j + 0u;\ny[X] = 1u;\n}\ny[j] = x[X];\n}\n") +
    stride_kernel("shadow", "uint e = n[0u];\nuint c = n[2u] - 2u;\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                            "i = i + 192u;\nuint c{j};\nuint X = c + j;\ny[j] = x[X];\n}\n") +
    stride_kernel("reference", "uint e = n[0u];\nuint c = n[2u] - 2u;\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                               "i = i + 192u;\nuint X = c + j;\nuint& r = X;\nr = r * 2u;\ny[j] = x[X];\n}\n") +
    stride_kernel("invariant_reference", "uint e = n[0u];\nuint c = n[2u] - 2u;\nuint i = gid;\nfor (; i < e;)\n{\n"
                                         "uint j = i;\ni = i + 192u;\nthread uint& r = c;\nr = j;\nuint X = c + j;\n"
                                         "y[j] = x[X];\nr = 0u;\n}\n") +
    stride_kernel("by_function", "uint e = n[0u];\nuint c = n[2u] - 2u;\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                                 "i = i + 192u;\nuint X = c + j;\ntwice(X);\ny[j] = x[X];\n}\n") +
    // The same through indices computed from the pass (j ^ c).
    stride_kernel("computed_reference", "uint e = n[0u];\nuint c = n[2u] - 2u;\nuint i = gid;\nfor (; i < e;)\n{\n"
                                        "uint j = i;\ni = i + 192u;\nuint X = j ^ c;\nuint& r = X;\nr = r * 2u;\n"
                                        "y[j] = x[X];\n}\n") +
    stride_kernel("computed_by_function", "uint e = n[0u];\nuint c = n[2u] - 2u;\nuint i = gid;\nfor (; i < e;)\n{\n"
                                          "uint j = i;\ni = i + 192u;\nuint X = j ^ c;\ntwice(X);\ny[j] = x[X];\n}\n");

TEST_F(lanes, indices_that_only_look_like_neighbours_report_an_access_outside_the_buffer) {
  for (const char* name : {"unary_plus", "cast_plus", "inner_block", "shadow", "reference", "invariant_reference",
                           "by_function", "computed_reference", "computed_by_function"}) {
    for (const char* force : {"0", "1"}) {
      SCOPED_TRACE(std::string(name) + " forced " + force);
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      std::vector<uint32_t> n = {64, 192, 2}, x(100, 1), y(100, 0);
      const std::string error = run(offset_text, name, {&n, &x, &y}, {1, 1, 1}, {64, 1, 1});
      EXPECT_NE(error.find("load outside buffer 1 at index 100"), std::string::npos) << error;
    }
  }
}

// Grid-stride loops with a loop inside each pass: the lanes of a chunk take the inner loop's
// passes in step, masked for lanes whose inner loop ended. n[0] = 1000 elements, n[2] the inner
// loop's passes; 192 threads in groups of 64, y holds 1000 elements and a value per thread.
const std::string inner_text =
    "using namespace metal;\n" +
    // Every lane takes as many inner passes; v is read after the inner loop, once it moved on.
    stride_kernel("dot", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\nuint j = i;\nuint s = 0u;\n"
                         "const uint m = n[2u];\nuint k = 0u;\ni = i + 192u;\nfor (; k < m;)\n{\nuint k1 = k + 1u;\n"
                         "uint a = x[(k * 37u + j) % 1000u];\ns = s + a * k1;\nk = k1;\n}\ny[j] = s + (i - j);\n}\n") +
    // Lanes take different numbers of inner passes; a value the thread keeps counts them.
    stride_kernel("ragged", "uint i = gid;\nuint e = n[0u];\nuint c = 0u;\nwhile (i < e)\n{\nuint j = i;\n"
                            "uint s = j;\ni = i + 192u;\nuint k = 0u;\nwhile (k < j % 7u)\n{\ns = s * 3u + x[(j + k) % 1000u] + k;\n"
                            "c = c + 1u;\nk = k + 1u;\n}\nif (s % 2u == 0u)\n{\ny[j] = s;\n}\n}\ny[1000u + gid] = c;\n") +
    // Each lane stores an element and loads it again in the same inner pass, beside a load of
    // the element before it: the load after the store must see the store.
    stride_kernel("store_load", "uint i = gid;\nuint e = n[0u] / 2u;\nfor (; i < e;)\n{\nuint j = i;\nuint s = 0u;\n"
                                "uint k = 0u;\ni = i + 192u;\nfor (; k < n[2u];)\n{\nuint a = y[2u * j];\n"
                                "y[2u * j + 1u] = a + k;\nuint b = y[2u * j + 1u];\ns = s + b;\nk = k + 1u;\n}\n"
                                "y[2u * j] = s;\n}\n") +
    // A declaration of two variables before the inner loop: each lane runs its passes alone.
    stride_kernel("two_declared", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\nuint j = i, s = 0u;\n"
                                  "uint k = 0u;\ni = i + 192u;\nfor (; k < n[2u];)\n{\ns = s + x[(k * 37u + j) % 1000u] * (k + 1u);\n"
                                  "k = k + 1u;\n}\ny[j] = s + (i - j);\n}\n") +
    // An access outside x: odd lanes make theirs in the first inner pass, even lanes in the last.
    stride_kernel("outside", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\nuint j = i;\nuint s = 0u;\n"
                             "uint k = 0u;\ni = i + 192u;\nfor (; k < 3u;)\n{\nuint at = k == 2u - (j & 1u) * 2u ? 1000u + j : j;\n"
                             "s = s + x[at];\nk = k + 1u;\n}\ny[j] = s;\n}\n");

TEST_F(lanes, inner_loops_of_grid_stride_passes_run_their_lanes_in_step_with_the_host_results) {
  const uint32_t count = 1000, threads = 192;
  std::vector<uint32_t> x(count), y0(count + threads);
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7;
  for (uint32_t i = 0; i < count + threads; ++i) y0[i] = i % 11;
  for (const uint32_t passes : {0u, 1u, 5u}) {
    std::vector<uint32_t> dot = y0, ragged = y0;
    for (uint32_t j = 0; j < count; ++j) {
      uint32_t s = 0;
      for (uint32_t k = 0; k < passes; ++k) s += x[(k * 37 + j) % count] * (k + 1);
      dot[j] = s + threads;
      s = j;
      for (uint32_t k = 0; k < j % 7; ++k) s = s * 3 + x[(j + k) % count] + k;
      if (s % 2 == 0) ragged[j] = s;
      ragged[count + j % threads] = 0;
    }
    for (uint32_t j = 0; j < count; ++j) ragged[count + j % threads] += j % 7;
    std::vector<uint32_t> store_load = y0;
    for (uint32_t j = 0; j < count / 2; ++j) {
      uint32_t s = 0;
      for (uint32_t k = 0; k < passes; ++k) s += (store_load[2 * j + 1] = y0[2 * j] + k);
      store_load[2 * j] = s;
    }
    const struct {
      const char* name;
      bool in_step;
      const std::vector<uint32_t>* want;
    } rows[] = {{"dot", true, &dot},
                {"ragged", true, &ragged},
                {"store_load", true, &store_load},
                {"two_declared", false, &dot}};
    const std::string rewritten = softmetal::compiler::rewrite_source(inner_text).text;
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(passes) + " inner passes");
      const std::string text = kernel_of(rewritten, r.name);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.find("__sm_more") != std::string::npos, r.in_step);
      EXPECT_EQ(text.find("::metal::__sm::lane_piece"), std::string::npos);  // no shares of the grid
      EXPECT_TRUE(runs_as_lanes(inner_text, r.name));
      std::vector<uint32_t> n = {count, threads, passes}, xs = x, y = y0;
      EXPECT_EQ(run(inner_text, r.name, {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(y, *r.want);
      // Groups of 96 threads: a chunk of 64 lanes and one of 32.
      y = y0;
      EXPECT_EQ(run(inner_text, r.name, {&n, &xs, &y}, {2, 1, 1}, {96, 1, 1}), "");
      EXPECT_EQ(y, *r.want);
    }
  }
}

// The run reports the first access outside of the first lane that made one, as one thread after
// another would: lane 0's in its last inner pass, though lane 1 made one in the first.
TEST_F(lanes, lanes_in_step_report_the_first_lanes_access_outside_the_buffer) {
  std::vector<uint32_t> n = {1000, 192, 3}, x(1000, 1), y(1192, 0);
  const std::string error = run(inner_text, "outside", {&n, &x, &y}, {1, 1, 1}, {64, 1, 1});
  EXPECT_NE(error.find("load outside buffer 1 at index 1000"), std::string::npos) << error;
  EXPECT_EQ(y[2], 2u);
}

// A row of a sparse matrix per pass (y = A x, A in rows of `first`, `columns`, `values`): the inner
// loop's indices come from memory, so its lanes gain nothing by going in step and the passes go to
// the groups in contiguous shares of the grid, each access to a view the loop only loads from
// tested. 1000 rows by 3 groups of 64 threads (step 192); n[0] = the rows.
const std::string sparse_text =
    "using namespace metal;\n"
    "kernel void sparse(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
    " device const uint* n, device const uint* first, device const uint* columns, device const uint* values,\n"
    " device const uint* x, device uint* y)\n{\n{\nuint r0 = grp << ((uint)(6u));\nuint r1 = n[((uint)(0u))];\n"
    "uint r2 = r0 + lid;\nuint r3 = r2;\nfor (; r3<r1;)\n{\nuint r4 = r3 + ((uint)(192u));\nuint r5 = r3;\n"
    "uint r6 = r3 + ((uint)(1u));\nr3 = r4;\nuint r7 = first[r5];\nuint r8 = first[r6];\nuint r9 = 0u;\nuint r10 = r7;\n"
    "for (; r10<r8;)\n{\nuint r11 = r10 + ((uint)(1u));\nuint r12 = r10;\nuint r13 = values[r12];\nr10 = r11;\n"
    "uint r14 = columns[r12];\nuint r15 = x[r14];\nuint r16 = r13 * r15 + r9;\nr9 = r16;\n}\nuint r17 = r9;\n"
    "y[r5]=r17;\n}\n}\n}\n";
// The same rows with int offsets and columns, counted in uint as the library writes them: the
// bounds and the column read through reinterpret (declared as the library's texts declare it),
// the column also through as_type.
const std::string sparse_int_text =
    "using namespace metal;\n"
    "template <typename TO, typename FROM> inline TO reinterpret(FROM from) { return as_type<TO>(from); }\n"
    "kernel void sparse(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
    " device const uint* n, device const int* first, device const int* columns, device const uint* values,\n"
    " device const uint* x, device uint* y)\n{\n{\nuint r0 = grp << ((uint)(6u));\nuint r1 = n[((uint)(0u))];\n"
    "uint r2 = r0 + lid;\nuint r3 = r2;\nfor (; r3<r1;)\n{\nuint r4 = r3 + ((uint)(192u));\nuint r5 = r3;\n"
    "uint r6 = r3 + ((uint)(1u));\nr3 = r4;\nint r7 = first[r5];\nint r8 = first[r6];\nuint r18 = reinterpret<uint>(r7);\n"
    "uint r19 = reinterpret<uint>(r8);\nuint r9 = 0u;\nuint r10 = r18;\n"
    "for (; r10<r19;)\n{\nuint r11 = r10 + ((uint)(1u));\nuint r12 = r10;\nuint r13 = values[r12];\nr10 = r11;\n"
    "int r14 = columns[r12];\nuint r20 = as_type<uint>(reinterpret<int>(r14));\nuint r15 = x[r20];\n"
    "uint r16 = r13 * r15 + r9;\nr9 = r16;\n}\nuint r17 = r9;\ny[r5]=r17;\n}\n}\n}\n";

struct sparse_matrix {
  std::vector<uint32_t> first, columns, values, x;
  // 1000 rows of 0 to 30 entries in columns of x (1000 elements).
  sparse_matrix() : first(1001, 0), x(1000) {
    for (uint32_t r = 0; r < 1000; ++r) {
      for (uint32_t e = 0; e < r * 7 % 31; ++e) {
        columns.push_back((r * 131 + e * 977) % 1000);
        values.push_back(r + e * 3);
      }
      first[r + 1] = uint32_t(columns.size());
    }
    for (uint32_t i = 0; i < 1000; ++i) x[i] = i * 2654435761u >> 9;
  }
  std::vector<uint32_t> product() const {
    std::vector<uint32_t> y(1000);
    for (uint32_t r = 0; r < 1000; ++r)
      for (uint32_t k = first[r]; k < first[r + 1]; ++k) y[r] += values[k] * x[columns[k]];
    return y;
  }
};

TEST_F(lanes, rows_of_loaded_extent_run_in_contiguous_shares_of_the_grid) {
  for (const std::string* source : {&sparse_text, &sparse_int_text}) {
    SCOPED_TRACE(source == &sparse_text ? "uint" : "int");
    const std::string text = kernel_of(softmetal::compiler::rewrite_source(*source).text, "sparse");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("::metal::__sm::lane_piece"), std::string::npos);
    // A row's loads at its own index are tested once for the row, before its loop.
    for (const char* view : {"columns", "values"})
      EXPECT_NE(text.find(std::string("::metal::__sm::lane_within(__sm_kw_") + view + ", r10, "), std::string::npos)
          << view;
    EXPECT_EQ(text.find("lane_within(__sm_kw_x"), std::string::npos);
    const sparse_matrix m;
    const std::vector<uint32_t> want = m.product();
    // 4 groups, whose grid is not the step: each thread's own passes, some rows twice.
    const struct {
      uint32_t groups, threads;
    } shapes[] = {{3, 64}, {4, 64}};
    for (const char* force : {"0", "1"}) {
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(*source, "sparse"), *force == '0');
      for (const auto& s : shapes) {
        SCOPED_TRACE(std::string(force) + ": " + std::to_string(s.groups) + " x " + std::to_string(s.threads));
        std::vector<uint32_t> n = {1000}, first = m.first, columns = m.columns, values = m.values, x = m.x, y(1000, 7);
        EXPECT_EQ(run(*source, "sparse", {&n, &first, &columns, &values, &x, &y}, {s.groups, 1, 1}, {s.threads, 1, 1}),
                  "");
        EXPECT_EQ(y, want);
      }
    }
  }
}

// An access outside a view of such rows ends the run as in fibers, with the first access outside
// of the thread with the first, the row's extent (first[r + 1]) included, and a row whose range
// runs past the entries (the last row's, or one whose extent is beyond them).
TEST_F(lanes, rows_of_loaded_extent_report_their_first_access_outside_as_fibers_do) {
  const sparse_matrix m;
  const uint32_t entries = static_cast<uint32_t>(m.values.size());
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> bad;  // (entry, column) set outside x
    size_t first_size;
    std::string want;
    uint32_t values_size = 0;                // the entries of `values` kept, when not all
    std::pair<uint32_t, uint32_t> extent{};  // (row, first[row]) set, when row is not 0
  } rows[] = {{"one column", {{m.first[700] + 2, 1005}}, 1001, "load outside buffer 4 at index 1005"},
              {"two in a row", {{m.first[701] + 3, 1001}, {m.first[701] + 1, 1003}}, 1001,
               "load outside buffer 4 at index 1003"},
              {"two threads", {{m.first[131] + 1, 1050}, {m.first[130] + 1, 1100}}, 1001,
               "load outside buffer 4 at index 1100"},
              {"extent", {}, 1000, "load outside buffer 1 at index 1000"},
              {"last row past the values", {}, 1001, "load outside buffer 3 at index " + std::to_string(entries - 5),
               entries - 5},
              {"a short row past the values", {}, 1001, "load outside buffer 3 at index " + std::to_string(entries), 0,
               {1000, entries + 7}},
              {"a long row past the values", {}, 1001, "load outside buffer 3 at index " + std::to_string(entries), 0,
               {600, entries + 40}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string errors[2];
    for (int fibers = 0; fibers < 2; ++fibers) {
      setenv("SOFTMETAL_FORCE_FIBERS", fibers ? "1" : "0", 1);
      std::vector<uint32_t> n = {1000}, first = m.first, columns = m.columns, values = m.values, x = m.x, y(1000, 7);
      first.resize(r.first_size);
      if (r.values_size != 0) values.resize(r.values_size);
      if (r.extent.first != 0) first[r.extent.first] = r.extent.second;
      for (const auto& [entry, column] : r.bad) columns[entry] = column;
      errors[fibers] = run(sparse_text, "sparse", {&n, &first, &columns, &values, &x, &y}, {3, 1, 1}, {64, 1, 1});
      EXPECT_NE(errors[fibers].find(r.want), std::string::npos) << errors[fibers];
    }
    EXPECT_EQ(errors[0], errors[1]);
  }
}

// Rows of every length about the bounds of the form that tests a row's range once (none, short,
// 1024 passes and past them), with `values` or `columns` cut short at any entry or not, on grids
// that take contiguous shares and on one that does not: the results of lanes are those of fibers,
// and both end a run with a cut buffer on a fault of a row past the cut, at its first entry
// outside (the first fault of a dispatch in time is its error: rows of several threads fault).
TEST_F(lanes, rows_of_any_length_run_as_fibers_do) {
  std::mt19937 random(11);
  const uint32_t lengths[] = {0, 1, 2, 7, 16, 31, 1023, 1024, 1025, 1300};
  const struct {
    uint32_t groups, threads;
  } shapes[] = {{3, 64}, {4, 64}};
  for (int c = 0; c < 16; ++c) {
    std::vector<uint32_t> first(1, 0), columns, values, x(1000);
    for (uint32_t& v : x) v = random();
    for (uint32_t r = 0; r < 400; ++r) {
      const uint32_t length = lengths[random() % 10 < 8 ? random() % 6 : 6 + random() % 4];
      for (uint32_t e = 0; e < length; ++e) {
        columns.push_back(random() % 1000);
        values.push_back(random());
      }
      first.push_back(uint32_t(columns.size()));
    }
    const int cut = c % 3;  // 0: none, 1: values, 2: columns
    const uint32_t kept = uint32_t(random() % (columns.size() + 1));
    if (cut != 0) (cut == 1 ? values : columns).resize(kept);
    // The first entry outside of each row that reaches past the cut.
    std::set<std::string> faults;
    for (uint32_t r = 0; r < 400; ++r)
      if (first[r + 1] > kept)
        faults.insert("kernel function \"sparse\": load outside buffer " + std::to_string(cut == 1 ? 3 : 2) +
                      " at index " + std::to_string(std::max(first[r], kept)));
    const auto& s = shapes[c % 2];
    // Every other matrix through int offsets and columns.
    const std::string& text = c % 4 < 2 ? sparse_text : sparse_int_text;
    SCOPED_TRACE("case " + std::to_string(c));
    std::string errors[2];
    std::vector<uint32_t> ys[2];
    for (int fibers = 0; fibers < 2; ++fibers) {
      setenv("SOFTMETAL_FORCE_FIBERS", fibers ? "1" : "0", 1);
      std::vector<uint32_t> n = {400}, f = first, cs = columns, vs = values, xs = x, y(400, 7);
      errors[fibers] = run(text, "sparse", {&n, &f, &cs, &vs, &xs, &y}, {s.groups, 1, 1}, {s.threads, 1, 1});
      ys[fibers] = y;
    }
    if (cut == 0) {
      EXPECT_EQ(errors[0], "");
      EXPECT_EQ(errors[1], "");
      EXPECT_EQ(ys[0], ys[1]);
    } else {
      for (const auto& error : errors) EXPECT_EQ(faults.count(error), 1u) << error;
    }
  }
}

// A variable each pass of a grid-stride loop sets before anything reads it, and that nothing after
// the loop reads, is a plain variable of the pass, with no per-thread storage, in each form the
// loop takes: `_t` loops step by 192u (lanes together where nothing else stops it), `_r` loops by
// n[1u] (one thread after another in each round). One that a pass may read before setting it (read first,
// set under an if, set only in part, set from itself), that is read after the loop, or whose
// address is taken keeps each thread's value across its passes.
std::string pass_kernels(const std::string& name, const std::string& declarations, const std::string& pass,
                         const std::string& after = "") {
  std::string text;
  for (const char* step : {"192u", "n[1u]"})
    text += stride_kernel(name + (*step == '1' ? "_t" : "_r"),
                          declarations + "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\nuint j = i;\ni = i + " + step +
                              ";\n" + pass + "}\n" + after);
  return text;
}
const std::string pass_text =
    "using namespace metal;\n" +
    // Some passes end before setting them (a continue: no lanes together).
    pass_kernels("whole", "uint4 v;\nuint s;\n",
                 "if (x[j] % 5u == 0u)\n{\ncontinue;\n}\nv = uint4(x[j], j, 1u, 2u);\ns = v.x * 3u + v.y;\n"
                 "y[j] = s + v.z + v.w;\n") +
    // A vector set a lane or two at a time.
    pass_kernels("lanes", "uint4 v;\nuint s;\n",
                 "v.w = j;\ns = x[j];\nv.z = s;\ny[j] = 0u;\nv.xy = uint2(2u, 3u);\ny[j] = v.x + v.y * v.z + v.w;\n") +
    pass_kernels("inner", "uint s;\n",
                 "s = x[j] % 7u;\nuint k = 0u;\nfor (; k < n[2u];)\n{\ns = s * 3u + k;\nk = k + 1u;\n}\ny[j] = s;\n") +
    pass_kernels("read_first", "uint p = 7u;\n", "y[j] = p;\np = x[j];\n") +
    pass_kernels("under_if", "uint p = 7u;\n", "if (x[j] % 2u == 0u)\n{\np = x[j];\n}\ny[j] = p;\n") +
    pass_kernels("part", "uint2 p = uint2(5u, 6u);\n", "p.x = x[j];\ny[j] = p.x + p.y;\np.y = j;\n") +
    pass_kernels("itself", "uint p = 1u;\n", "p = p + x[j];\ny[j] = p;\n") +
    pass_kernels("after", "uint p = 0u;\n", "p = x[j];\ny[j] = p + 1u;\n", "y[1000u + gid] = p;\n") +
    pass_kernels("address", "uint p;\n", "p = x[j];\nthread uint* q = &p;\ny[j] = *q + 1u;\n");

TEST_F(lanes, variables_each_pass_sets_first_are_the_passes_own) {
  const uint32_t count = 1000, threads = 192, inner = 4;
  std::vector<uint32_t> x(count), y0(count + threads);
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7;
  for (uint32_t i = 0; i < count + threads; ++i) y0[i] = i % 11;
  // Each pass of thread g at element j with the thread's value p (from `start`) on the host.
  using pass_fn = void (*)(uint32_t j, uint32_t& p, const std::vector<uint32_t>& x, std::vector<uint32_t>& y);
  const struct {
    const char* name;
    const char* variables;  // their declarations in the per-thread storage: " v;" ...
    bool kept;
    char together;  // the _t loop's lanes: together ('t'), their inner loops in step ('s'), or not ('-')
    uint32_t start;
    pass_fn pass;
  } rows[] = {
      {"whole", " v; s;", false, '-', 0,
       [](uint32_t j, uint32_t&, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) {
         if (x[j] % 5 != 0) y[j] = x[j] * 3 + j + 3;
       }},
      {"lanes", " v; s;", false, 't', 0,
       [](uint32_t j, uint32_t&, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) { y[j] = 2 + 3 * x[j] + j; }},
      {"inner", " s;", false, 's', 0,
       [](uint32_t j, uint32_t&, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) {
         uint32_t s = x[j] % 7;
         for (uint32_t k = 0; k < 4; ++k) s = s * 3 + k;
         y[j] = s;
       }},
      {"read_first", " p;", true, 't', 7,
       [](uint32_t j, uint32_t& p, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) { y[j] = p, p = x[j]; }},
      {"under_if", " p;", true, 't', 7,
       [](uint32_t j, uint32_t& p, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) {
         if (x[j] % 2 == 0) p = x[j];
         y[j] = p;
       }},
      {"part", " p;", true, 't', 6,
       [](uint32_t j, uint32_t& p, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) { y[j] = x[j] + p, p = j; }},
      {"itself", " p;", true, 't', 1,
       [](uint32_t j, uint32_t& p, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) { p += x[j], y[j] = p; }},
      {"after", " p;", true, 't', 0,
       [](uint32_t j, uint32_t& p, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) { p = x[j], y[j] = p + 1; }},
      {"address", " p;", true, '-', 0,
       [](uint32_t j, uint32_t&, const std::vector<uint32_t>& x, std::vector<uint32_t>& y) { y[j] = x[j] + 1; }},
  };
  const std::string rewritten = softmetal::compiler::rewrite_source(pass_text).text;
  for (const auto& r : rows) {
    std::vector<uint32_t> want = y0;
    for (uint32_t g = 0; g < threads; ++g) {
      uint32_t p = r.start;
      for (uint32_t j = g; j < count; j += threads) r.pass(j, p, x, want);
      if (std::string(r.name) == "after") want[count + g] = p;
    }
    for (const char* form : {"_t", "_r"}) {
      const std::string name = r.name + std::string(form);
      SCOPED_TRACE(name);
      const std::string text = kernel_of(rewritten, name);
      const size_t storage = text.find("struct __sm_lanes {");
      ASSERT_NE(storage, std::string::npos) << text;
      const std::string kept = text.substr(storage, text.find('}', storage) - storage);
      for (std::string variables = r.variables; !variables.empty();) {
        const size_t end = variables.find(';', 1) + 1;
        EXPECT_EQ(kept.find(variables.substr(0, end)) != std::string::npos, r.kept) << variables.substr(0, end) << "\n" << text;
        variables.erase(0, end);
      }
      const char together = std::string(form) == "_t" ? r.together : '-';
      EXPECT_EQ(text.find("__sm_c0") != std::string::npos, together != '-') << text;
      EXPECT_EQ(text.find("__sm_more") != std::string::npos, together == 's') << text;
      for (const char* force : {"0", "1"}) {
        SCOPED_TRACE(force);
        setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
        EXPECT_EQ(runs_as_lanes(pass_text, name.c_str()), *force == '0');
        std::vector<uint32_t> n = {count, threads, inner}, xs = x, y = y0;
        EXPECT_EQ(run(pass_text, name.c_str(), {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
        EXPECT_EQ(y, want);
        // Groups of 96 threads: a chunk of 64 lanes and one of 32.
        y = y0;
        EXPECT_EQ(run(pass_text, name.c_str(), {&n, &xs, &y}, {2, 1, 1}, {96, 1, 1}), "");
        EXPECT_EQ(y, want);
      }
    }
  }
}

// Grid-stride loops whose passes are independent hand the whole grid's passes out in contiguous
// shares, one per group; any loop that may not keeps each thread's strided passes. y[i] = x[i] * 3 +
// y[i] over n[0] = 1000 elements by 3 groups of 64 threads (step 192) unless a row says otherwise.
std::string grid_kernel(const std::string& name, const std::string& body) {
  return "kernel void " + name +
         "(uint gid [[thread_position_in_grid]], uint lid [[thread_index_in_threadgroup]],\n"
         " uint grp [[threadgroup_position_in_grid]], device const uint* n, device const uint* x, device uint* y)\n{\n{\n" +
         body + "}\n}\n";
}
const std::string grid_text =
    "using namespace metal;\n"
    "template <typename TO, typename FROM> inline TO reinterpret(FROM from) { return as_type<TO>(from); }\n"
    "inline uint twice(uint v) { return v * 2u; }\n" +
    // The library's form: the position built from the group's and the thread's, the bound loaded.
    grid_kernel("library", "uint r0 = grp << ((uint)(6u));\nuint r1 = r0 + lid;\nuint r2 = n[((uint)(0u))];\nuint r3 = r1;\n"
                           "for (; r3<r2;)\n{\nuint r4 = r3 + ((uint)(192u));\nuint r5 = r3;\nuint r6 = y[r5];\nr3 = r4;\n"
                           "uint r7 = x[r5];\nuint r8 = r7 * 3u + r6;\ny[r5]=r8;\n}\n") +
    grid_kernel("by_gid", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\ny[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n") +
    // A masked store.
    grid_kernel("masked", "uint i = gid;\nuint e = n[0u];\nwhile (i < e)\n{\nuint j = i;\ni = i + 192u;\n"
                          "if (x[j] % 3u == 1u)\n{\ny[j] = x[j] * 3u + y[j];\n}\n}\n") +
    // A value each thread keeps across its passes.
    grid_kernel("kept", "uint i = gid;\nuint e = n[0u];\nuint k = 0u;\nfor (; i < e;)\n{\nk = k + 1u;\n"
                        "y[i] = x[i] * 3u + y[i] + k - k;\ni = i + 192u;\n}\n") +
    // The loop under an if on the thread's position.
    grid_kernel("under_if", "uint i = gid;\nuint e = n[0u];\nif (gid < 1000u)\n{\nfor (; i < e;)\n{\n"
                            "y[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n}\n") +
    // An early return of some threads.
    grid_kernel("early", "if (gid >= 1000u) return;\nuint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\n"
                         "y[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n") +
    // A bound that differs between the threads.
    grid_kernel("thread_bound", "uint i = gid;\nuint e = n[0u] - lid % 2u;\nfor (; i < e;)\n{\n"
                                "y[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n") +
    // A bound loaded in the loop's condition.
    grid_kernel("bound_loaded", "uint i = gid;\nfor (; i < n[0u];)\n{\nuint j = i;\ni = i + 192u;\n"
                                "y[j] = x[j] * 3u + y[j];\n}\n") +
    // The pass reads the next pass's element of a view it never stores to: tested at each access.
    grid_kernel("next", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\nuint j = i;\ni = i + 192u;\n"
                        "y[j] = x[j + 1u] * 3u + y[j];\n}\n") +
    // A store before the loop.
    grid_kernel("store_before", "y[gid] = y[gid] + 1u;\nuint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\n"
                                "y[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n") +
    // Threads that do not start at their position in the grid.
    grid_kernel("shifted", "uint i = gid + 1u;\nuint e = n[0u] + 1u;\nfor (; i < e;)\n{\nuint j = i - 1u;\ni = i + 192u;\n"
                           "y[j] = x[j] * 3u + y[j];\n}\n") +
    // Functions of values only in the pass, the headers' integer and floating ones; a call of
    // any other function (one of the text's own) keeps each thread's passes.
    grid_kernel("value_calls", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\n"
                               "y[i] = min(x[i], 4294967295u) * 3u + clamp(select(0u, y[i], x[i] >= 0u), 0u, 4294967295u);\n"
                               "i = i + 192u;\n}\n") +
    grid_kernel("math_calls", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\n"
                              "y[i] = x[i] * 3u + y[i] + popcount(x[i]) * 0u + uint(sqrt(float(x[i])) * 0.0f);\n"
                              "i = i + 192u;\n}\n") +
    // The same with the bound, a value of the grid, handed to them: they cannot set it.
    grid_kernel("value_calls_of_bound", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\n"
                                        "y[i] = max(x[i], e - e) * 3u + select(0u, y[i], i < e);\ni = i + 192u;\n}\n") +
    grid_kernel("other_call", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\n"
                              "y[i] = x[i] * 3u + y[i] + twice(x[i]) * 0u;\ni = i + 192u;\n}\n") +
    // Values read as another type's bits, as the library reads a parameter word of another type:
    // before the loop (the factor, a value of the grid) and in the pass.
    grid_kernel("bits_of_values", "uint i = gid;\nuint e = n[0u];\nint h = reinterpret<int>(e);\n"
                                  "uint f = as_type<uint>(h - h + 3);\nfor (; i < e;)\n{\n"
                                  "y[i] = reinterpret<uint>(as_type<int>(x[i])) * f + y[i];\ni = i + 192u;\n}\n");

TEST_F(lanes, independent_grid_stride_passes_run_in_contiguous_shares_of_the_grid) {
  const uint32_t count = 1000;
  std::vector<uint32_t> x(count + 1), y0(count);
  for (uint32_t i = 0; i <= count; ++i) x[i] = i * 2654435761u >> 7;
  for (uint32_t i = 0; i < count; ++i) y0[i] = i % 7;
  // The host: each of `threads` threads takes the passes gid, gid + 192, ... below the bound.
  // Odd threads of a group stop a pass earlier with `odd_short`.
  auto host = [&](uint32_t threads, uint32_t next, bool mask, bool before, bool odd_short) {
    std::vector<uint32_t> y = y0;
    if (before)
      for (uint32_t g = 0; g < threads; ++g) y[g] += 1;
    for (uint32_t g = 0; g < threads; ++g)
      for (uint32_t i = g; i < count - (odd_short ? g % 2 : 0); i += 192)
        if (!mask || x[i] % 3 == 1) y[i] = x[i + next] * 3 + y[i];
    return y;
  };
  const struct {
    const char* name;
    bool shares;
    uint32_t groups, next;
    bool mask, before;
  } rows[] = {{"library", true, 3, 0, false, false},      {"by_gid", true, 3, 0, false, false},
              {"masked", true, 3, 0, true, false},        {"kept", false, 3, 0, false, false},
              {"under_if", false, 3, 0, false, false},    {"early", false, 3, 0, false, false},
              {"thread_bound", false, 3, 0, false, false}, {"bound_loaded", false, 3, 0, false, false},
              {"next", true, 3, 1, false, false},        {"store_before", false, 3, 0, false, true},
              {"shifted", false, 3, 0, false, false},     {"value_calls", true, 3, 0, false, false},
              {"value_calls_of_bound", true, 3, 0, false, false}, {"other_call", false, 3, 0, false, false},
              {"math_calls", true, 3, 0, false, false},
              {"bits_of_values", true, 3, 0, false, false},
              // The step is not the grid's thread count: each thread's own passes, some elements none.
              {"by_gid", true, 2, 0, false, false}};
  const std::string rewritten = softmetal::compiler::rewrite_source(grid_text).text;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " in " + std::to_string(r.groups) + " groups");
    const std::string text = kernel_of(rewritten, r.name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("::metal::__sm::lane_piece") != std::string::npos, r.shares);
    std::vector<uint32_t> n = {count}, xs = x, y = y0;
    const std::vector<uint32_t> want = host(r.groups * 64, r.next, r.mask, r.before, std::string(r.name) == "thread_bound");
    EXPECT_EQ(run(grid_text, r.name, {&n, &xs, &y}, {r.groups, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(y, want);
  }
}

// Views the loop stores to that partly overlap another keep each thread's passes: here y is x
// moved by the grid's 192 elements in one buffer, so that each thread's passes form a chain,
// y[i] = x[i] * 3 + y[i] reading what its pass before wrote; shares would break the chains where
// they meet.
TEST_F(lanes, views_that_partly_overlap_keep_each_threads_passes) {
  const uint32_t count = 1u << 18;  // shares long enough for the groups to run them at once
  std::vector<uint32_t> both(count + 192), n = {count};
  for (uint32_t i = 0; i < count + 192; ++i) both[i] = i * 2654435761u >> 7;
  std::vector<uint32_t> want = both;
  for (uint32_t g = 0; g < 192; ++g)
    for (uint32_t i = g; i < count; i += 192) want[i + 192] = want[i] * 3 + want[i + 192];
  EXPECT_EQ(run(grid_text, "by_gid", {&n, &both}, {3, 1, 1}, {64, 1, 1}, {{0, 0}, {1, 0}, {1, 4 * 192}}), "");
  EXPECT_EQ(both, want);
}

// An access outside its buffer in a share ends the run with the first faulting access of the
// share's first chunk that made one; the passes inside did their work.
TEST_F(lanes, a_share_of_the_grid_reports_an_access_outside_the_buffer) {
  std::vector<uint32_t> n = {1100}, x(1000, 1), y(1000, 2);
  const std::string error = run(grid_text, "library", {&n, &x, &y}, {3, 1, 1}, {64, 1, 1});
  EXPECT_NE(error.find("load outside buffer 2 at index 1000"), std::string::npos) << error;
  EXPECT_EQ(y[0], 5u);
  EXPECT_EQ(y[999], 5u);
}

// The whole grid's passes go to the groups in pieces they take as they come (several here: 3 x 2^18
// passes over 3 groups). Passes outside the buffers run in order in the group that took the last
// piece, so that a run reports the first of them (524224, near the end of the second third)
// whichever group gets where first; a group that took the last third of its own would meet a pass
// outside long before.
TEST_F(lanes, pieces_of_the_grid_report_the_first_access_outside_the_buffer) {
  const uint32_t count = (2u << 18) - 64u;
  for (int run_number = 0; run_number < 3; ++run_number) {
    SCOPED_TRACE(run_number);
    std::vector<uint32_t> n = {3u << 18}, x(count, 1), y(count, 2);
    const std::string error = run(grid_text, "library", {&n, &x, &y}, {3, 1, 1}, {64, 1, 1});
    EXPECT_NE(error.find("load outside buffer 2 at index 524224"), std::string::npos) << error;
  }
}

// Passes that read a buffer the loop never stores to at offsets from their own element (a
// stencil's neighbours j - 1 and j + w, w a value of the grid that also divides) take shares of
// the grid as well; passes that read at an offset a buffer they store to keep each thread's own
// order (y[j + 192] is the thread's next pass's element, read before that pass writes it).
const std::string offsets_text =
    "using namespace metal;\n" +
    grid_kernel("neighbours", "uint e = n[0u];\nuint w = n[1u];\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\n"
                              "uint l = j + 4294967295u;\nuint r = j + w;\nuint q = j / w;\ni = i + 192u;\n"
                              "if (j > 0u && r < e)\n{\ny[j] = x[l] * 3u + x[r] + q;\n}\n}\n") +
    grid_kernel("ahead_stored", "uint e = n[0u];\nuint i = gid;\nfor (; i < e;)\n{\nuint j = i;\nuint r = j + 192u;\n"
                                "i = i + 192u;\nif (r < e)\n{\ny[j] = x[j] * 3u + y[r];\n}\n}\n");

TEST_F(lanes, passes_reading_a_loaded_buffer_at_offsets_take_shares_of_the_grid) {
  const uint32_t count = 1u << 19;  // several pieces
  std::vector<uint32_t> x(count), y0(count);
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7, y0[i] = i % 7;
  const auto neighbours = [&](uint32_t w) {
    std::vector<uint32_t> y = y0;
    for (uint32_t j = 1; j + w < count; ++j) y[j] = x[j - 1] * 3 + x[j + w] + j / w;
    return y;
  };
  std::vector<uint32_t> ahead = y0;
  for (uint32_t j = 0; j + 192 < count; ++j) ahead[j] = x[j] * 3 + y0[j + 192];
  const struct {
    const char* name;
    bool shares;
    uint32_t w;
    std::vector<uint32_t> want;
  } rows[] = {{"neighbours", true, 1, neighbours(1)},
              {"neighbours", true, 1000, neighbours(1000)},
              {"ahead_stored", false, 0, ahead}};
  const std::string rewritten = softmetal::compiler::rewrite_source(offsets_text).text;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " w " + std::to_string(r.w));
    const std::string text = kernel_of(rewritten, r.name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("::metal::__sm::lane_piece") != std::string::npos, r.shares);
    std::vector<uint32_t> n = {count, r.w}, xs = x, y = y0;
    EXPECT_EQ(run(offsets_text, r.name, {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(y, r.want);
  }
}

// Faults of shares that read at offsets: the first pass outside in the passes' order (the last
// pass reads x one element past its end), whichever group gets there first; a divisor 0 is met
// by the threads' own passes, as without shares.
TEST_F(lanes, shares_reading_at_offsets_report_the_first_fault) {
  const uint32_t count = (2u << 18) - 64u;
  for (int run_number = 0; run_number < 3; ++run_number) {
    SCOPED_TRACE(run_number);
    std::vector<uint32_t> n = {3u << 18, 1u}, x(count, 1), y(count, 2);
    const std::string error = run(offsets_text, "neighbours", {&n, &x, &y}, {3, 1, 1}, {64, 1, 1});
    EXPECT_NE(error.find("load outside buffer 1 at index " + std::to_string(count)), std::string::npos) << error;
  }
  std::vector<uint32_t> n = {1000u, 0u}, x(1000, 1), y(1000, 2);
  const std::string error = run(offsets_text, "neighbours", {&n, &x, &y}, {3, 1, 1}, {64, 1, 1});
  EXPECT_NE(error.find("division by zero"), std::string::npos) << error;
}

// Indices computed from the pass alone (k ^ j, j a value of the thread the loop never sets): each
// round computes every lane's first and checks its least and greatest once, then runs its lanes
// without a test per access. A round that reaches outside (lanes 488..511 with j = 512: the test
// l < e keeps them from the access) tests each access; an index loaded from memory is tested at
// every access (of a view the loop never stores to, in shares of the grid), and a body with a loop
// of its own keeps the form that runs that loop's passes in step. The rounds with computed indices
// also ask for what those of a later round reach. n[0] = e, n[1] = j; y holds 1000 elements, x
// 1024.
const std::string computed_text =
    "using namespace metal;\n" +
    grid_kernel("paired", "uint e = n[0u];\nuint j = n[1u];\nuint i = gid;\nfor (; i < e;)\n{\nuint k = i;\n"
                          "uint l = k ^ j;\ni = i + 192u;\nif (l > k && l < e)\n{\nuint a = y[k];\nuint b = y[l];\n"
                          "if (a > b)\n{\ny[k] = b;\ny[l] = a;\n}\n}\n}\n") +
    grid_kernel("paired_loop", "uint e = n[0u];\nuint j = n[1u];\nuint i = gid;\nfor (; i < e;)\n{\nuint k = i;\n"
                               "uint l = k ^ j;\ni = i + 192u;\nuint s = 0u;\nfor (uint t = 0u; t < 2u; t++)\n{\ns = s + t;\n}\n"
                               "if (l > k && l < e)\n{\nuint a = y[k] + s - 1u;\nuint b = y[l];\n"
                               "if (a > b)\n{\ny[k] = b;\ny[l] = a;\n}\n}\n}\n") +
    grid_kernel("loaded_index", "uint e = n[0u];\nuint i = gid;\nfor (; i < e;)\n{\nuint k = i;\nuint l = x[k] & 1023u;\n"
                                "i = i + 192u;\ny[k] = x[l];\n}\n");

TEST_F(lanes, indices_computed_from_the_pass_are_checked_once_per_round) {
  std::vector<uint32_t> x(1024), y0(1000);
  for (uint32_t i = 0; i < 1024; ++i) x[i] = i * 2654435761u >> 7;
  for (uint32_t i = 0; i < 1000; ++i) y0[i] = i * 40503u % 1009u;
  const auto paired = [&](uint32_t j) {
    std::vector<uint32_t> y = y0;
    for (uint32_t k = 0; k < 1000; ++k) {
      const uint32_t l = k ^ j;
      if (l > k && l < 1000 && y[k] > y[l]) std::swap(y[k], y[l]);
    }
    return y;
  };
  std::vector<uint32_t> loaded(1000);
  for (uint32_t k = 0; k < 1000; ++k) loaded[k] = x[x[k] & 1023u];
  const struct {
    const char* name;
    bool computed;
    uint32_t j;
    std::vector<uint32_t> want;
  } rows[] = {{"paired", true, 1, paired(1)},
              {"paired", true, 64, paired(64)},
              {"paired", true, 512, paired(512)},
              {"paired_loop", false, 64, paired(64)},
              {"loaded_index", false, 0, loaded}};
  const std::string rewritten = softmetal::compiler::rewrite_source(computed_text).text;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " j " + std::to_string(r.j));
    const std::string text = kernel_of(rewritten, r.name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("__sm_lo0") != std::string::npos, r.computed);
    EXPECT_EQ(text.find("lane_prefetch_span") != std::string::npos, r.computed);
    EXPECT_EQ(text.find("::metal::__sm::lane_piece") != std::string::npos, std::string(r.name) == "loaded_index");
    std::vector<uint32_t> n = {1000, r.j}, xs = x, y = y0;
    EXPECT_EQ(run(computed_text, r.name, {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(y, r.want);
  }
  // An index outside y: the first lane's access, as one thread after another would make it.
  std::vector<uint32_t> n = {1000, 1024}, y = y0;
  const std::string error = run(computed_text, "paired", {&n, &x, &y}, {1, 1, 1}, {64, 1, 1});
  EXPECT_EQ(error, "");  // l < e keeps every lane inside
  n = {2000, 1024};
  const std::string outside = run(computed_text, "paired", {&n, &x, &y}, {1, 1, 1}, {64, 1, 1});
  EXPECT_NE(outside.find("load outside buffer 2 at index 1024"), std::string::npos) << outside;
}

// Loops beside another loop or inside one: every pass runs once, as each thread's own passes
// would run it, also where the passes are many (2^19, longer than a piece of the grid's).
const std::string again_text =
    "#include \"metal_atomic\"\nusing namespace metal;\n" +
    grid_kernel("two_loops", "uint i = gid;\nuint e = n[0u];\nfor (; i < e;)\n{\ny[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\n"
                             "uint j = gid;\nfor (; j < e;)\n{\ny[j] = y[j] + x[j];\nj = j + 192u;\n}\n") +
    grid_kernel("in_outer", "uint e = n[0u];\nuint r = 0u;\nwhile (r < 2u)\n{\nuint i = gid;\nfor (; i < e;)\n{\n"
                            "y[i] = x[i] * 3u + y[i];\ni = i + 192u;\n}\nr = r + 1u;\n}\n") +
    // Two sums added by atomics.
    grid_kernel("two_sums", "uint e = n[0u];\nuint a = 0u;\nuint i = gid;\nfor (; i < e;)\n{\nuint s = a + x[i];\na = s;\n"
                            "i = i + 192u;\n}\nuint b = 0u;\nuint j = gid;\nfor (; j < e;)\n{\nuint t = b ^ x[j];\nb = t;\n"
                            "j = j + 192u;\n}\natomic_fetch_add_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n"
                            "atomic_fetch_xor_explicit((device atomic_uint*)&y[1u], b, memory_order_relaxed);\n");

TEST_F(lanes, loops_beside_another_or_inside_one_run_each_pass_once) {
  const uint32_t count = 1u << 19;
  std::vector<uint32_t> x(count), y0(count);
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7, y0[i] = i % 7;
  std::vector<uint32_t> four = y0, six = y0, sums(count, 0);
  for (uint32_t i = 0; i < count; ++i) four[i] += 4 * x[i], six[i] += 6 * x[i], sums[0] += x[i], sums[1] ^= x[i];
  const struct {
    const char* name;
    const std::vector<uint32_t>* want;
  } rows[] = {{"two_loops", &four}, {"in_outer", &six}, {"two_sums", &sums}};
  const std::string rewritten = softmetal::compiler::rewrite_source(again_text).text;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = kernel_of(rewritten, r.name);
    ASSERT_FALSE(text.empty());
    // The planner hands out to the whole grid only a loop that stands alone in its kernel.
    EXPECT_EQ(text.find("::metal::__sm::lane_piece"), std::string::npos);
    EXPECT_TRUE(runs_as_lanes(again_text, r.name));
    std::vector<uint32_t> n = {count}, xs = x, y = r.want == &sums ? std::vector<uint32_t>(count, 0) : y0;
    EXPECT_EQ(run(again_text, r.name, {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(y, *r.want);
  }
}

// Grid-stride loops that fold their passes into a value of the thread (an accumulator) with an
// associative and commutative integer operation whose value is then only combined again, by an
// atomic of every thread or a work-group reduction added by the group's first thread, take
// contiguous shares of the grid too; anything that could see which thread took which pass keeps
// the strided passes. Each thread i = gid, gid + 192, ... below n[0] = 1000 folds v = x[i].
std::string sum_kernel(const std::string& name, const std::string& start, const std::string& fold,
                       const std::string& after, const std::string& type = "uint") {
  return grid_kernel(name, "bool first = lid == ((uint)(0u));\n" + type + " a = " + start + ";\nuint e = n[0u];\nuint i = gid;\n" +
                               "for (; i < e;)\n{\nuint j = i + ((uint)(192u));\nuint v = x[i];\n" + fold +
                               "i = j;\n}\n" + after);
}
const std::string add_fold = "uint s = a + v;\na = s;\n";
const std::string to_y0 = "atomic_fetch_add_explicit((device atomic_uint*)&((device uint*)y)[((uint)(0u))], c, memory_order_relaxed);\n";
const std::string sum_text =
    "#include \"metal_atomic\"\nusing namespace metal;\n" +
    // The library's forms: a copy added atomically by every thread, or reduced and added once.
    sum_kernel("add_atomic", "((uint)(0u))", add_fold, "uint c = a;\nuint o = " + to_y0) +
    sum_kernel("add_reduce", "((uint)(0u))", add_fold,
               "uint r = work_group_reduce_add(a);\nif (first)\n{\nuint c = r;\nuint o = " + to_y0 + "}\n") +
    // Each thread's own first value, a compound assignment, the loop's index in the value.
    sum_kernel("xor_start", "gid * 7u", "a ^= x[i] + i;\n",
               "atomic_fetch_xor_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n") +
    // The operation's identity is not 0.
    sum_kernel("and_ones", "0xffffffffu", "a = (v | 0xfffff000u) & a;\n",
               "atomic_fetch_and_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n") +
    sum_kernel("int_add", "0", "int w = (int)(v);\nint s = w + a;\na = s;\n",
               "atomic_fetch_add_explicit((device atomic_int*)&((device int*)y)[0u], a, memory_order_relaxed);\n", "int") +
    // Floating-point sums depend on their order.
    sum_kernel("float_add", "0.0f", "float w = (float)(v & 255u);\nfloat s = a + w;\na = s;\n",
               "atomic_fetch_add_explicit((device atomic_float*)&((device float*)y)[1000u], a, memory_order_relaxed);\n",
               "float") +
    // Each thread's value seen: stored, added by some threads only, added at an index of the group.
    sum_kernel("stored", "0u", add_fold, "y[gid + 1u] = a;\n") +
    sum_kernel("some_threads", "0u", add_fold,
               "if (gid < 100u)\n{\natomic_fetch_add_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n}\n") +
    sum_kernel("by_group", "0u", add_fold, "atomic_fetch_add_explicit((device atomic_uint*)&y[grp], a, memory_order_relaxed);\n") +
    // A group's total seen: stored, or added by every thread of the group.
    sum_kernel("reduce_stored", "0u", add_fold, "uint r = work_group_reduce_add(a);\nif (first)\n{\ny[grp + 1u] = r;\n}\n") +
    sum_kernel("reduce_one_group", "0u", add_fold,
               "uint r = work_group_reduce_add(a);\nif (lid == grp * 64u)\n{\nuint c = r;\nuint o = " + to_y0 + "}\n") +
    sum_kernel("reduce_every", "0u", add_fold,
               "uint r = work_group_reduce_add(a);\natomic_fetch_add_explicit((device atomic_uint*)&y[0u], r, memory_order_relaxed);\n") +
    // Not a fold of one operation, or another operation after the loop.
    sum_kernel("not_a_fold", "0u", "uint s = a * 3u + v;\na = s;\n",
               "atomic_fetch_add_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n") +
    sum_kernel("two_operations", "0u", "a = a + v;\na = a ^ i;\n",
               "atomic_fetch_add_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n") +
    sum_kernel("other_operation", "0u", "a = a ^ v;\n",
               "atomic_fetch_add_explicit((device atomic_uint*)&y[0u], a, memory_order_relaxed);\n") +
    // The loop reads the buffer the atomic adds to (an element it does not read itself).
    sum_kernel("reads_target", "0u", "uint s = a + (v + y[i]);\na = s;\n",
               "atomic_fetch_add_explicit((device atomic_uint*)&y[1000u], a, memory_order_relaxed);\n");

TEST_F(lanes, grid_stride_sums_of_associative_integer_operations_run_in_contiguous_shares) {
  const uint32_t count = 1000;
  std::vector<uint32_t> x(count + 1), y0(count + 1);
  for (uint32_t i = 0; i <= count; ++i) x[i] = i * 2654435761u >> 7, y0[i] = i % 7;
  y0[0] = 0xfffffff7u, y0[count] = 0;
  auto as_float = [](uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  auto as_uint = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  // The host: each thread's value from its strided passes, then what the kernel does with them.
  using fold_fn = uint32_t (*)(uint32_t a, uint32_t v, uint32_t i, const std::vector<uint32_t>& y);
  using after_fn = void (*)(std::vector<uint32_t>& y, const std::vector<uint32_t>& parts);
  auto add = [](uint32_t a, uint32_t v, uint32_t, const std::vector<uint32_t>&) { return a + v; };
  auto to_y0 = [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
    for (const uint32_t v : p) y[0] += v;
  };
  auto groups_of = [](const std::vector<uint32_t>& p) {
    std::vector<uint32_t> g(p.size() / 64, 0);
    for (size_t t = 0; t < p.size(); ++t) g[t / 64] += p[t];
    return g;
  };
  const struct {
    const char* name;
    bool shares;
    uint32_t groups;
    uint32_t (*start)(uint32_t gid);
    fold_fn fold;
    after_fn after;
  } rows[] = {
      {"add_atomic", true, 3, [](uint32_t) { return 0u; }, add, to_y0},
      {"add_reduce", true, 3, [](uint32_t) { return 0u; }, add, to_y0},
      // The step is not the grid's thread count: each thread's own passes, some elements none.
      {"add_atomic", true, 2, [](uint32_t) { return 0u; }, add, to_y0},
      {"xor_start", true, 3, [](uint32_t g) { return g * 7u; },
       [](uint32_t a, uint32_t v, uint32_t i, const std::vector<uint32_t>&) { return a ^ (v + i); },
       [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
         for (const uint32_t v : p) y[0] ^= v;
       }},
      {"and_ones", true, 3, [](uint32_t) { return 0xffffffffu; },
       [](uint32_t a, uint32_t v, uint32_t, const std::vector<uint32_t>&) { return (v | 0xfffff000u) & a; },
       [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
         for (const uint32_t v : p) y[0] &= v;
       }},
      {"int_add", true, 3, [](uint32_t) { return 0u; }, add, to_y0},
      {"float_add", false, 3, [](uint32_t) { return 0u; },
       [](uint32_t a, uint32_t v, uint32_t, const std::vector<uint32_t>&) {
         float f;
         std::memcpy(&f, &a, 4);
         f += static_cast<float>(v & 255u);
         std::memcpy(&a, &f, 4);
         return a;
       },
       nullptr},
      {"stored", false, 3, [](uint32_t) { return 0u; }, add,
       [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
         for (size_t t = 0; t < p.size(); ++t) y[t + 1] = p[t];
       }},
      {"some_threads", false, 3, [](uint32_t) { return 0u; }, add,
       [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
         for (size_t t = 0; t < 100; ++t) y[0] += p[t];
       }},
      {"by_group", false, 3, [](uint32_t) { return 0u; }, add, nullptr},
      {"reduce_stored", false, 3, [](uint32_t) { return 0u; }, add, nullptr},
      {"reduce_one_group", false, 3, [](uint32_t) { return 0u; }, add, nullptr},
      {"reduce_every", false, 3, [](uint32_t) { return 0u; }, add,
       [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
         for (const uint32_t v : p) y[0] += 64u * v;
       }},
      {"not_a_fold", false, 3, [](uint32_t) { return 0u; },
       [](uint32_t a, uint32_t v, uint32_t, const std::vector<uint32_t>&) { return a * 3u + v; }, to_y0},
      {"two_operations", false, 3, [](uint32_t) { return 0u; },
       [](uint32_t a, uint32_t v, uint32_t i, const std::vector<uint32_t>&) { return (a + v) ^ i; }, to_y0},
      {"other_operation", false, 3, [](uint32_t) { return 0u; },
       [](uint32_t a, uint32_t v, uint32_t, const std::vector<uint32_t>&) { return a ^ v; }, to_y0},
      {"reads_target", false, 3, [](uint32_t) { return 0u; },
       [](uint32_t a, uint32_t v, uint32_t i, const std::vector<uint32_t>& y) { return a + (v + y[i]); },
       [](std::vector<uint32_t>& y, const std::vector<uint32_t>& p) {
         for (const uint32_t v : p) y[1000] += v;
       }},
  };
  const std::string rewritten = softmetal::compiler::rewrite_source(sum_text).text;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " in " + std::to_string(r.groups) + " groups");
    const std::string text = kernel_of(rewritten, r.name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("::metal::__sm::lane_piece") != std::string::npos, r.shares);
    EXPECT_TRUE(runs_as_lanes(sum_text, r.name));
    const uint32_t threads = r.groups * 64;
    std::vector<uint32_t> parts(threads);
    for (uint32_t t = 0; t < threads; ++t) {
      parts[t] = r.start(t);
      for (uint32_t i = t; i < count; i += 192) parts[t] = r.fold(parts[t], x[i], i, y0);
    }
    std::vector<uint32_t> want = y0;
    const std::string name = r.name;
    if (r.after) {
      r.after(want, parts);
    } else if (name == "float_add") {  // integers small enough to add exactly in any order
      float total = 0.0f;
      for (const uint32_t p : parts) total += as_float(p);
      want[count] = as_uint(total);
    } else if (name == "by_group") {
      const auto g = groups_of(parts);
      for (size_t k = 0; k < g.size(); ++k) want[k] += g[k];
    } else if (name == "reduce_one_group") {  // the first thread of group 0 only
      want[0] += groups_of(parts)[0];
    } else {  // reduce_stored
      const auto g = groups_of(parts);
      for (size_t k = 0; k < g.size(); ++k) want[k + 1] = g[k];
    }
    std::vector<uint32_t> n = {count}, xs = x, y = y0;
    EXPECT_EQ(run(sum_text, r.name, {&n, &xs, &y}, {r.groups, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(y, want);
  }
}

// The atomic's buffer shares its object with a buffer the loop reads (an element past the ones it
// reads): each thread keeps its strided passes, with the same total.
TEST_F(lanes, a_sum_added_into_a_buffer_the_loop_reads_keeps_the_threads_passes) {
  const uint32_t count = 1000;
  std::vector<uint32_t> both(count + 1), n = {count};
  for (uint32_t i = 0; i <= count; ++i) both[i] = i * 2654435761u >> 7;
  std::vector<uint32_t> want = both;
  for (uint32_t i = 0; i < count; ++i) want[count] += both[i];
  EXPECT_EQ(run(sum_text, "add_atomic", {&n, &both}, {3, 1, 1}, {64, 1, 1}, {{0, 0}, {1, 0}, {1, 4 * count}}), "");
  EXPECT_EQ(both, want);
}

// A flag read in its own initialiser says nothing of the thread: the search for the group's first
// thread must not follow it round in a circle (it used to recurse until the stack ran out).
TEST_F(lanes, a_flag_read_in_its_own_initialiser_keeps_the_threads_passes) {
  std::string text = "#include \"metal_atomic\"\nusing namespace metal;\n" +
                     sum_kernel("self_flag", "((uint)(0u))", add_fold,
                                "uint r = work_group_reduce_add(a);\nif (first)\n{\nuint c = r;\nuint o = " + to_y0 + "}\n");
  const std::string flag = "bool first = lid == ((uint)(0u));";
  text.replace(text.find(flag), flag.size(), "bool first = first;");
  const std::string rewritten = softmetal::compiler::rewrite_source(text).text;
  const std::string kernel = kernel_of(rewritten, "self_flag");
  ASSERT_FALSE(kernel.empty());
  EXPECT_EQ(kernel.find("::metal::__sm::lane_piece"), std::string::npos);
}

// An access outside its buffer in a share of a sum ends the run as in the strided passes.
TEST_F(lanes, a_share_of_a_sum_reports_an_access_outside_the_buffer) {
  std::vector<uint32_t> n = {1100}, x(1000, 1), y(1, 0);
  const std::string error = run(sum_text, "add_reduce", {&n, &x, &y}, {3, 1, 1}, {64, 1, 1});
  EXPECT_NE(error.find("load outside buffer 1 at index 1000"), std::string::npos) << error;
}

// Sums over many pieces (3 x 2^18 passes over 3 groups: 24 pieces of 2^15 and an empty last one),
// which the groups take in no fixed share: the totals of the threads' strided passes.
TEST_F(lanes, sums_over_pieces_of_the_grid_have_the_host_totals) {
  const uint32_t count = 3u << 18;
  std::vector<uint32_t> x(count), n = {count};
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7;
  uint32_t sum = 0, folded = 0;
  for (uint32_t t = 0; t < 192; ++t) {
    uint32_t part = t * 7u;
    for (uint32_t i = t; i < count; i += 192) sum += x[i], part ^= x[i] + i;
    folded ^= part;
  }
  const struct {
    const char* name;
    uint32_t want;
  } rows[] = {{"add_atomic", sum}, {"add_reduce", sum}, {"xor_start", folded}};
  for (const auto& r : rows)
    for (int run_number = 0; run_number < 3; ++run_number) {
      SCOPED_TRACE(std::string(r.name) + " run " + std::to_string(run_number));
      std::vector<uint32_t> xs = x, y(1, 0);
      EXPECT_EQ(run(sum_text, r.name, {&n, &xs, &y}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(y[0], r.want);
    }
}

// A group run as lanes still meets the executor at its loop tops: the watchdog ends it.
TEST_F(lanes, an_endless_loop_of_rounds_ends_on_the_watchdog) {
  const std::string endless = "using namespace metal;\n" +
                              kernel("endless", "uint i = gid;\nfor (; i < aux[0];)\n{\ni = i + aux[1];\n}\nout[gid] = i;\n");
  EXPECT_TRUE(runs_as_lanes(endless, "endless"));
  softmetal::test::set_watchdog_limit(std::chrono::milliseconds(300));
  std::vector<uint32_t> out(64, 0), aux = {100, 0};
  EXPECT_EQ(run(endless, "endless", {&out, &aux}, {1, 1, 1}, {64, 1, 1}),
            "kernel function \"endless\": ran past the watchdog limit of 300 ms");
  // The same with lanes that run together: they meet the executor once a round.
  const std::string together =
      "using namespace metal;\n" + kernel("together", "uint i = gid;\nuint e = aux[0];\nfor (; i < e;)\n{\nout[i] = 1u;\ni = i + 0u;\n}\n");
  EXPECT_NE(softmetal::compiler::rewrite_source(together).text.find("lane_covers"), std::string::npos);
  EXPECT_EQ(run(together, "together", {&out, &aux}, {1, 1, 1}, {64, 1, 1}),
            "kernel function \"together\": ran past the watchdog limit of 300 ms");
}

// Work-group reductions and scans. The nine functions of one type over in[] (each value read as
// `type` from `stored`), written to out[9 * t + f] with t = grp * info[0] + lid (info[0]: the
// group's thread count): as statements of the body (a declaration, an assignment, a call inside
// the store's expression; x and the results live across the calls), or all inside an if.
std::string group_functions(const std::string& name, const std::string& type, const std::string& stored, bool in_if) {
  static const char* const functions[] = {"reduce_add",         "reduce_min",         "reduce_max",
                                          "scan_exclusive_add", "scan_exclusive_min", "scan_exclusive_max",
                                          "scan_inclusive_add", "scan_inclusive_min", "scan_inclusive_max"};
  std::string body = "uint t = grp * info[0u] + lid;\n" + type + " x = " + type + "(in[t]);\n" + type + " r7;\n";
  if (in_if) body += "if (info[0u] > 0u)\n{\n";
  for (int f = 0; f < 9; ++f) {
    const std::string call = std::string("work_group_") + functions[f] + "(x)";
    const std::string r = "r" + std::to_string(f);
    if (f < 7) body += type + " " + r + " = " + call + ";\n";
    if (f == 7) body += r + " = " + call + ";\n";
    if (f == 8) body += "out[t * 9u + 8u] = " + stored + "(" + call + ");\n";
  }
  for (int f = 0; f < 8; ++f) body += "out[t * 9u + " + std::to_string(f) + "u] = " + stored + "(r" + std::to_string(f) + ");\n";
  if (in_if) body += "}\n";
  return "kernel void " + name + (in_if ? "_if" : "") +
         "(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
         " device const " + stored + "* in, device " + stored + "* out, device const uint* info)\n{\n" + body + "}\n";
}

std::string group_function_kernels(const std::string& name, const std::string& type, const std::string& stored) {
  return group_functions(name, type, stored, false) + group_functions(name, type, stored, true);
}

const std::string group_text = "using namespace metal;\n" + group_function_kernels("g_int", "int", "int") +
                               group_function_kernels("g_uint", "uint", "uint") +
                               group_function_kernels("g_float", "float", "float") +
                               group_function_kernels("g_long", "long", "long") +
                               group_function_kernels("g_uchar", "uchar", "uchar") +
                               group_function_kernels("g_half", "half", "float");

// Thread i's value: sums that wrap (into the high word for 64 bits); floating values of three
// magnitudes, so that the order of the additions shows, and a NaN in the second group (min and
// max pass over it); small integers for half, whose sums are exact.
template <class T>
T group_input(uint32_t i, uint32_t threads, bool small) {
  const uint32_t h = i * 2654435761u;
  if constexpr (std::is_floating_point_v<T>) {
    if (small) return T(int(h % 15) - 7);
    if (threads > 3 && i == threads + 3) return std::numeric_limits<T>::quiet_NaN();
    const float scale[3] = {1.0f, 1e-3f, 1e7f};
    return T(int(h % 41) - 20) * T(0.25) * scale[i % 3];
  } else if constexpr (sizeof(T) == 8) {
    return T((uint64_t(h) << 31) ^ h);
  } else {
    return T(h);
  }
}

// The nine results of thread t of a group, combining its values in thread order.
template <class T>
std::vector<T> group_results(const T* group, uint32_t t, uint32_t threads) {
  auto add = [](T a, T b) {
    if constexpr (std::is_integral_v<T>)
      return T(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b));
    else
      return T(a + b);
  };
  auto min = [](T a, T b) { return a != a ? b : (b != b ? a : (b < a ? b : a)); };
  auto max = [](T a, T b) { return a != a ? b : (b != b ? a : (a < b ? b : a)); };
  using lim = std::numeric_limits<T>;
  const T identity[3] = {T(0), lim::has_infinity ? lim::infinity() : lim::max(),
                         lim::has_infinity ? -lim::infinity() : lim::lowest()};
  std::vector<T> r;
  for (uint32_t form = 0; form < 3; ++form)  // reduce, exclusive, inclusive
    for (uint32_t op = 0; op < 3; ++op) {
      const uint32_t end = form == 0 ? threads : form == 1 ? t : t + 1;
      T v = end == 0 ? identity[op] : group[0];
      for (uint32_t k = 1; k < end; ++k) v = op == 0 ? add(v, group[k]) : op == 1 ? min(v, group[k]) : max(v, group[k]);
      r.push_back(v);
    }
  return r;
}

template <class T>
std::vector<uint32_t> as_words(const std::vector<T>& v) {
  std::vector<uint32_t> w((v.size() * sizeof(T) + 3) / 4 + 1, 0);
  std::memcpy(w.data(), v.data(), v.size() * sizeof(T));
  return w;
}

// Runs `name` and `name`_if (the calls inside an if) as lanes, and `name`_if with fibers, over two
// groups of `threads`; all give the host's results bit for bit. S: the element type of the buffers;
// small: the values of half.
template <class S>
void check_group_functions(lanes& fx, const char* name, softmetal::size threads, bool small = false) {
  SCOPED_TRACE(name);
  const uint32_t count = uint32_t(threads.width * threads.height * threads.depth), n = 2 * count;
  std::vector<S> in(n), want;
  for (uint32_t i = 0; i < n; ++i) in[i] = group_input<S>(i, count, small);
  for (uint32_t t = 0; t < n; ++t) {
    const std::vector<S> r = group_results(in.data() + t / count * count, t % count, count);
    want.insert(want.end(), r.begin(), r.end());
  }
  for (const auto& [in_if, fibers] : {std::pair(false, false), std::pair(true, false), std::pair(true, true)}) {
    const std::string kernel_name = std::string(name) + (in_if ? "_if" : "");
    SCOPED_TRACE(kernel_name + (fibers ? " with fibers" : ""));
    setenv("SOFTMETAL_FORCE_FIBERS", fibers ? "1" : "0", 1);
    EXPECT_EQ(fx.runs_as_lanes(group_text, kernel_name.c_str()), !fibers);
    std::vector<uint32_t> input = as_words(in), out = as_words(std::vector<S>(9 * n)), info = {count};
    ASSERT_EQ(fx.run(group_text, kernel_name.c_str(), {&input, &out, &info}, {2, 1, 1}, threads), "");
    std::vector<S> got(9 * n);
    std::memcpy(got.data(), out.data(), got.size() * sizeof(S));
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(S)), 0)
          << "thread " << k / 9 << " function " << k % 9 << ": " << +got[k] << " != " << +want[k];
  }
}

TEST_F(lanes, work_group_functions_run_as_lanes_with_the_results_of_fibers_and_host) {
  // One thread; a group whose last SIMD group is partial; lanes in a chunk of 64 and one of 32; a
  // group of two dimensions.
  for (const softmetal::size threads : {softmetal::size{1, 1, 1}, softmetal::size{40, 1, 1},
                                        softmetal::size{96, 1, 1}, softmetal::size{8, 4, 1}}) {
    SCOPED_TRACE(threads.width * threads.height);
    check_group_functions<int32_t>(*this, "g_int", threads);
    check_group_functions<uint32_t>(*this, "g_uint", threads);
    check_group_functions<float>(*this, "g_float", threads);
    check_group_functions<int64_t>(*this, "g_long", threads);
    check_group_functions<uint8_t>(*this, "g_uchar", threads);
    check_group_functions<float>(*this, "g_half", threads, true);
  }
}

// Other places of a work-group function, groups of 64 threads, x = in[t].
const std::string group_place_text =
    "#include \"metal_atomic\"\nusing namespace metal;\n" +
    // In a loop of the group, with a value of the thread across its passes.
    kernel("wg_loop", "uint x = aux[gid];\nuint acc = 0u;\nuint k = 0u;\nwhile (k < 3u)\n{\n"
                      "uint s = work_group_scan_exclusive_add(x + k);\nacc = acc + s;\nk = k + 1u;\n}\nout[gid] = acc;\n") +
    // Two calls in one statement: fibers.
    kernel("wg_two", "uint x = aux[gid];\nout[gid] = work_group_reduce_add(x) + work_group_reduce_max(x);\n") +
    // In an if: the group takes it together.
    kernel("wg_in_if", "uint x = aux[gid];\nif (x != 7u)\n{\nout[gid] = work_group_reduce_add(x);\n}\n") +
    // In a loop whose condition each thread evaluates.
    kernel("wg_thread_loop", "uint x = aux[gid];\nuint acc = 0u;\nuint k = x - x;\nwhile (k < 3u)\n{\n"
                             "uint s = work_group_scan_exclusive_add(x + k);\nacc = acc + s;\nk = k + 1u;\n}\nout[gid] = acc;\n");

TEST_F(lanes, a_work_group_function_runs_as_lanes_where_a_barrier_could) {
  std::vector<uint32_t> x(192);
  for (uint32_t i = 0; i < 192; ++i) x[i] = i * 2654435761u >> 9;
  std::vector<uint32_t> loop(192, 0), sums(192, 0), reduced(192, 0);
  for (uint32_t g = 0; g < 192; ++g) {
    const uint32_t first = g / 64 * 64;
    uint32_t sum = 0, high = 0;
    for (uint32_t j = first; j < first + 64; ++j) sum += x[j], high = std::max(high, x[j]);
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t j = first; j < g; ++j) loop[g] += x[j] + k;
    sums[g] = sum + high;
    reduced[g] = sum;
  }
  const struct {
    const char* name;
    bool lanes;
    const std::vector<uint32_t>* want;
  } rows[] = {{"wg_loop", true, &loop}, {"wg_thread_loop", true, &loop}, {"wg_two", false, &sums},
              {"wg_in_if", true, &reduced}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(runs_as_lanes(group_place_text, r.name), r.lanes);
    std::vector<uint32_t> out(192, 0), aux = x;
    EXPECT_EQ(run(group_place_text, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(out, *r.want);
  }
}

// The library's sum: a grid-stride share per thread, a work-group reduction, one atomic from the
// group's first thread. The share's loop runs its lanes together.
TEST_F(lanes, a_grid_stride_share_before_a_work_group_reduction_runs_its_lanes_together) {
  const std::string src =
      "#include \"metal_atomic\"\nusing namespace metal;\n"
      "kernel void group_sum(uint gid [[thread_position_in_grid]], uint lid [[thread_index_in_threadgroup]],\n"
      " device const uint* n, device const uint* x, device uint* y)\n{\n{\n"
      "bool first = lid == ((uint)(0u));\nuint r2 = 0u;\nuint r1 = n[0u];\nuint r5 = gid;\nfor (; r5<r1;)\n{\n"
      "uint r6 = r5;\nuint r7 = x[r6];\nuint r8 = r2 + r7;\nr2 = r8;\nuint r9 = r5 + 192u;\nr5 = r9;\n}\n"
      "uint r10 = work_group_reduce_add(r2);\nif (first)\n{\n"
      "atomic_fetch_add_explicit((device atomic_uint*)&y[0u], r10, memory_order_relaxed);\n}\n}\n}\n";
  const std::string rewritten = softmetal::compiler::rewrite_source(src).text;
  EXPECT_NE(rewritten.find("::metal::__sm::lane_covers"), std::string::npos);
  EXPECT_NE(rewritten.find("::metal::__sm::wg_lanes_put"), std::string::npos);
  EXPECT_TRUE(runs_as_lanes(src, "group_sum"));
  const uint32_t count = 1000;
  std::vector<uint32_t> x(count);
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) x[i] = i * 2654435761u >> 7, total += x[i];
  for (const softmetal::size threads : {softmetal::size{64, 1, 1}, softmetal::size{96, 1, 1}}) {
    std::vector<uint32_t> n = {count}, xs = x, y = {5};
    EXPECT_EQ(run(src, "group_sum", {&n, &xs, &y}, {192 / threads.width, 1, 1}, threads), "");
    EXPECT_EQ(y[0], total + 5) << threads.width;
  }
}

}  // namespace

// A loop of the group whose bounds come from min() of the group's values runs once for the group,
// without each thread evaluating its condition; a text that declares a min taking a reference
// (which could read memory) keeps the threads' check. Both give the host's sums.
TEST_F(lanes, loop_bounds_from_min_of_group_values_are_the_groups) {
  const std::string body =
      "uint n = 150u;\nuint size = (n + 2u) / 3u;\nuint first = min(grp * size, n);\n"
      "uint end = min(first + size, n);\nuint total = 0u;\nwhile (first < end)\n{\nuint i = first + lid;\n"
      "uint v = 0u;\nif (i < end)\n{\nv = aux[1u + i];\n}\ntotal = total + work_group_reduce_add(v);\n"
      "first = first + 64u;\n}\nout[gid] = total;\n";
  std::vector<uint32_t> aux(151), want(192, 0);
  for (uint32_t i = 0; i < 150; ++i) aux[1 + i] = i * 2654435761u >> 11;
  for (uint32_t g = 0; g < 192; ++g)
    for (uint32_t i = g / 64 * 50; i < g / 64 * 50 + 50; ++i) want[g] += aux[1 + i];
  const struct {
    const char* prelude;
    bool checked;
  } rows[] = {{"", false}, {"inline uint min(thread const uint2& a, uint b) { return a.x < b ? a.x : b; }\n", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.prelude);
    const std::string src = "using namespace metal;\n" + std::string(r.prelude) + kernel("min_chunks", body);
    const std::string rewritten = kernel_of(softmetal::compiler::rewrite_source(src).text, "min_chunks");
    EXPECT_EQ(rewritten.find("disagree on the condition") != std::string::npos, r.checked) << rewritten;
    EXPECT_TRUE(runs_as_lanes(src, "min_chunks"));
    std::vector<uint32_t> out(192, 0), in = aux;
    EXPECT_EQ(run(src, "min_chunks", {&out, &in}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(out, want);
  }
}

// A loop of the group over 8 x 8 tiles of an n x n matrix (aux[0] = n), each tile copied through
// group memory transposed: the tile's row and column are divisions of the loop's value by a size
// loaded before the loop. Those and the values set before the loop are the group's, computed once
// a pass and kept once, not by every thread from per-thread storage, also where the text declares
// an overload of min (by value; only one taking a reference could set what it is handed) and where
// the size is read as an int and counted in uint through bit casts (as_type, reinterpret: they
// take their argument by value). With fibers the same results; a matrix larger than the buffer
// ends the run with the first fault.
TEST_F(lanes, group_values_a_loop_of_the_group_reads_are_computed_once_a_pass) {
  const struct {
    const char* name;
    const char* size;  // the statements that set n from aux[0]
  } rows[] = {
      {"loaded", "uint n = aux[0];\n"},
      {"bit_casts", "int ni = as_type<int>(aux[0]);\nuint n = reinterpret<uint>(ni);\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string body =
        "threadgroup uint t[64];\n" + std::string(r.size) + "uint last = n - 1u;\nuint tiles = n / 8u;\nuint g = grp;\n"
        "for (; g < tiles * tiles;)\n{\nuint ty = g / tiles;\nuint tx = g % tiles;\nuint next = g + 3u;\ng = next;\n"
        "uint row = ty * 8u + lid / 8u;\nuint col = tx * 8u + lid % 8u;\n"
        "t[lid] = aux[min(row, last) * n + min(col + 1u, n)];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "out[row * n + col] = t[(lid % 8u) * 8u + lid / 8u] + g;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n}\n";
    const std::string src =
        "using namespace metal;\ninline uint2 min(uint2 a, uint2 b) { return uint2(min(a.x, b.x), min(a.y, b.y)); }\n"
        "template <typename TO, typename FROM> inline TO reinterpret(FROM from) { return as_type<TO>(from); }\n"
        "kernel void tiles(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
        " device uint* out, device const uint* aux)\n{\n" + body + "}\n";
    const std::string k = kernel_of(softmetal::compiler::rewrite_source(src).text, "tiles");
    EXPECT_EQ(k.find("disagree on the condition"), std::string::npos) << k;
    // Nothing of the group in per-thread storage (row and col, values of the thread computed
    // again in each region, need none either); the divisions once a pass, at its head before the
    // loop over the threads (the text left in that loop never runs).
    const size_t kept = k.find("struct __sm_lanes {");
    const std::string lanes_storage = kept == std::string::npos ? "" : k.substr(kept, k.find('}', kept) - kept);
    for (const char* name : {" ni;", " n;", " last;", " tiles;", " g;", " ty;", " tx;"})
      EXPECT_EQ(lanes_storage.find(name), std::string::npos) << name << "\n" << k;
    for (const char* division : {"divide_by<decltype((tiles))>(g , tiles)", "remainder_by<decltype((tiles))>(g , tiles)"}) {
      size_t live = 0;
      for (size_t at = k.find(division); at != std::string::npos; at = k.find(division, at + 1)) {
        const size_t line = k.rfind('\n', at);
        const std::string before = k.substr(line, at - line);
        if (before.find("if (false)") != std::string::npos) continue;
        ++live;
        EXPECT_NE(before.find("__softmetal_loop_top"), std::string::npos) << division << "\n" << k;
        EXPECT_EQ(before.find("__sm_x < __sm_w"), std::string::npos) << division << "\n" << k;
      }
      EXPECT_EQ(live, 1u) << division << "\n" << k;
    }
    const uint32_t n = 24;  // 9 tiles, 3 for each of the 3 groups
    std::vector<uint32_t> want(n * n);
    for (uint32_t row = 0; row < n; ++row)
      for (uint32_t c = 0; c < n; ++c) {
        // Thread (row % 8) * 8 + c % 8 of tile (row / 8, c / 8) reads the element at the
        // transposed place in its tile; g is the next tile of the group by then.
        const uint32_t tile = row / 8 * 3 + c / 8;
        want[row * n + c] = 1000 + (row / 8 * 8 + c % 8) * n + (c / 8 * 8 + row % 8) + tile + 3;
      }
    for (const char* force : {"0", "1"}) {
      SCOPED_TRACE(force);
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(src, "tiles"), *force == '0');
      std::vector<uint32_t> out(n * n, 0), aux(1 + n * n);
      aux[0] = n;
      for (uint32_t e = 0; e < n * n; ++e) aux[1 + e] = 1000 + e;
      EXPECT_EQ(run(src, "tiles", {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(out, want);
      // A matrix of 32 x 32 in a buffer of 24 x 24: a load past the end is the fault; as lanes the
      // first thread's in the group's order (thread 16 of tile 9 reads row 18, column 8).
      std::vector<uint32_t> big(32 * 32, 0), small = aux;
      small[0] = 32;
      const std::string error = run(src, "tiles", {&big, &small}, {1, 1, 1}, {64, 1, 1});
      EXPECT_NE(error.find(*force == '0' ? "load outside buffer 1 at index 585" : "load outside buffer 1 at index"),
                std::string::npos)
          << error;
    }
  }
}

// A value computed again in a later region is declared const there only when the group has it
// alike: the kernel header divides by a const name through its reciprocal, which pays for a
// divisor fixed over the thread loop and costs twice a division where every thread has its own.
// Both divisions stay exact, as lanes and as fibers.
TEST_F(lanes, values_computed_again_are_const_only_when_the_group_has_them_alike) {
  const std::string src = "using namespace metal;\n" +
                          kernel("recomputed",
                                 "threadgroup uint t[64];\nuint own = gid * 3u + 1u;\nuint span = grp * 5u + 7u;\n"
                                 "t[lid] = aux[gid] + own;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
                                 "uint v = t[63u - lid];\nuint q = v / own;\nuint m = v % span;\nout[gid] = q * 1000u + m;\n");
  const std::string k = kernel_of(softmetal::compiler::rewrite_source(src).text, "recomputed");
  EXPECT_NE(k.find(" uint own = gid * 3u + 1u;"), std::string::npos) << k;
  EXPECT_EQ(k.find("const uint own"), std::string::npos) << k;
  EXPECT_NE(k.find("const uint span = grp * 5u + 7u;"), std::string::npos) << k;
  std::vector<uint32_t> aux(192), want(192);
  for (uint32_t i = 0; i < 192; ++i) aux[i] = i * 2654435761u;
  for (uint32_t i = 0; i < 192; ++i) {
    const uint32_t g = i / 64, mirror = g * 64 + 63 - i % 64, v = aux[mirror] + mirror * 3 + 1;
    want[i] = v / (i * 3 + 1) * 1000u + v % (g * 5 + 7);
  }
  for (const char* force : {"0", "1"}) {
    SCOPED_TRACE(force);
    setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
    EXPECT_EQ(runs_as_lanes(src, "recomputed"), *force == '0');
    std::vector<uint32_t> out(192, 0), in = aux;
    EXPECT_EQ(run(src, "recomputed", {&out, &in}, {3, 1, 1}, {64, 1, 1}), "");
    EXPECT_EQ(out, want);
  }
}

// A loop of the group over 8 x 8 tiles of an n x n matrix (aux[0] = n): each thread loads its
// element into group memory, and after the barrier stores at its own place the element of the
// transposed place in the tile plus that of the opposite thread. The thread's row, column and
// place come from its position and the group's tile (values of the group nothing sets again): they
// are computed again after the barrier, not kept per thread. One that reads a value of the group
// set again after it (the next tile) is kept. With fibers the same results; an n larger than the
// output buffer ends the run with the first thread's fault, in the group's order.
TEST_F(lanes, values_from_the_groups_tile_are_computed_again_after_a_barrier) {
  const struct {
    const char* name;
    const char* from;  // what `at` is computed from
    bool kept;         // whether `at` goes to per-thread storage
  } rows[] = {
      {"tile_place", "row * n + col", false},
      {"next_tile_place", "row * n + col + g * 0u", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string body =
        "threadgroup uint t[64];\nuint n = aux[0];\nuint tiles = n / 8u;\nuint g = grp;\n"
        "for (; g < tiles * tiles;)\n{\nuint ty = g / tiles;\nuint tx = g % tiles;\nuint next = g + 3u;\n"
        "uint row = ty * 8u + lid / 8u;\nuint col = tx * 8u + lid % 8u;\nuint at = " + std::string(r.from) + ";\n"
        "g = next;\nt[lid] = aux[1u + at];\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "out[at] = t[(lid % 8u) * 8u + lid / 8u] + t[63u - lid];\n"
        "threadgroup_barrier(mem_flags::mem_threadgroup);\n}\n";
    const std::string src =
        "using namespace metal;\nkernel void " + std::string(r.name) +
        "(uint lid [[thread_index_in_threadgroup]], uint grp [[threadgroup_position_in_grid]],\n"
        " device uint* out, device const uint* aux)\n{\n" + body + "}\n";
    const std::string k = kernel_of(softmetal::compiler::rewrite_source(src).text, r.name);
    const size_t kept = k.find("struct __sm_lanes {");
    const std::string lanes_storage = kept == std::string::npos ? "" : k.substr(kept, k.find('}', kept) - kept);
    for (const char* name : {" row;", " col;"}) EXPECT_EQ(lanes_storage.find(name), std::string::npos) << name << "\n" << k;
    EXPECT_EQ(lanes_storage.find(" at;") != std::string::npos, r.kept) << k;
    const uint32_t n = 24;  // 9 tiles, 3 for each of the 3 groups
    std::vector<uint32_t> want(n * n);
    for (uint32_t row = 0; row < n; ++row)
      for (uint32_t col = 0; col < n; ++col) {
        const uint32_t ty = row / 8, tx = col / 8, y = row % 8, x = col % 8;
        want[row * n + col] = 2000 + (ty * 8 + x) * n + (tx * 8 + y) + (ty * 8 + 7 - y) * n + (tx * 8 + 7 - x);
      }
    for (const char* force : {"0", "1"}) {
      SCOPED_TRACE(force);
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(src, r.name), *force == '0');
      std::vector<uint32_t> out(n * n, 0), aux(1 + 32 * 32);
      aux[0] = n;
      for (uint32_t e = 0; e < n * n; ++e) aux[1 + e] = 1000 + e;
      EXPECT_EQ(run(src, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      EXPECT_EQ(out, want);
      // n = 32 with an output of 24 x 24: the group's tile 9 (rows 16 to 23, columns 8 to 15)
      // stores past the end first at row 18, column 8 (its thread 16), as lanes.
      std::vector<uint32_t> small(n * n, 0), big = aux;
      big[0] = 32;
      const std::string error = run(src, r.name, {&small, &big}, {1, 1, 1}, {64, 1, 1});
      EXPECT_NE(error.find(*force == '0' ? "store outside buffer 0 at index 584" : "store outside buffer 0 at index"),
                std::string::npos)
          << error;
    }
  }
}

// A work-group function right after a barrier starts the region that takes its result, whose
// loop over the threads the plan opens twice (the threads' values in, the result out): it reads
// group memory at the thread's position and runs with the host's results.
TEST_F(lanes, a_work_group_function_after_a_barrier_reads_group_memory_with_the_host_results) {
  const std::string src = "using namespace metal;\n" +
                          kernel("reduce_after",
                                 "threadgroup uint t[64];\nt[lid] = gid * 2u;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
                                 "out[gid] = work_group_reduce_add(lid) + t[63u - lid];\n");
  for (const char* force : {"0", "1"}) {
    SCOPED_TRACE(force);
    setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
    EXPECT_EQ(runs_as_lanes(src, "reduce_after"), *force == '0');
    std::vector<uint32_t> out(192, 0), aux(16, 0);
    EXPECT_EQ(run(src, "reduce_after", {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
    for (uint32_t g = 0; g < 192; ++g) EXPECT_EQ(out[g], 2016u + (g / 64 * 64 + 63 - g % 64) * 2) << g;
  }
}

// Statements right after a barrier that touch only their thread's values run before it. A value
// such a statement computes from the variable it sets must come from the thread's storage; one
// that does not read the variable gives the region its own copy.
TEST_F(lanes, statements_run_before_a_barrier_read_what_they_set_from_storage) {
  const struct {
    const char* name;
    const char* body;
    const char* write;  // the statement run before the middle barrier
    bool loaded;        // whether y comes from storage in that region
    uint32_t times, plus;  // out[g] = g * times + plus
  } rows[] = {
      {"reads_itself",
       "uint y = out[gid] + 1u;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\ny = y * 3u;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = gid;\n",
       "y = y * 3u;", true, 1, 0},
      {"sets_first",
       "uint y = out[gid];\nout[gid] = y + 1u;\nthreadgroup_barrier(mem_flags::mem_threadgroup);\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\ny = gid * 2u;\nuint z = y + 1u;\n"
       "threadgroup_barrier(mem_flags::mem_threadgroup);\nout[gid] = z;\n",
       "y = gid * 2u;", false, 2, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string src = "using namespace metal;\n" + kernel(r.name, r.body);
    const std::string k = kernel_of(softmetal::compiler::rewrite_source(src).text, r.name);
    const size_t write = k.find(r.write);
    ASSERT_NE(write, std::string::npos) << k;
    const size_t loop = k.rfind("const uint32_t __sm_i", write);
    ASSERT_NE(loop, std::string::npos) << k;
    EXPECT_EQ(k.substr(loop, write - loop).find("uint y = __sm_lv.y[__sm_i];") != std::string::npos, r.loaded) << k;
    for (const char* force : {"0", "1"}) {
      SCOPED_TRACE(force);
      setenv("SOFTMETAL_FORCE_FIBERS", force, 1);
      EXPECT_EQ(runs_as_lanes(src, r.name), *force == '0');
      std::vector<uint32_t> out(192, 7), aux(16, 0);
      EXPECT_EQ(run(src, r.name, {&out, &aux}, {3, 1, 1}, {64, 1, 1}), "");
      for (uint32_t g = 0; g < 192; ++g) EXPECT_EQ(out[g], g * r.times + r.plus) << g;
    }
  }
}
