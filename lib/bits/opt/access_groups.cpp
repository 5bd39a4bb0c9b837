// The vector grouping of memory accesses.
#include "bits/opt/access_groups.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bits/dependencies.hpp"
#include "bits/device.hpp"
#include "bits/graph_walk.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/kernelcore.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

namespace {

// The bit set of every node of the memory accesses that may join a vector group and that it
// depends on, directly or through other nodes, with the automatic dependencies counted. Only those
// accesses are numbered (number_group_candidates): every node's set has a bit for each of them,
// and a set for every access of a long kernel would make the step quadratic in its size. Needs
// the index of linear accesses.
void number_memory_accesses() {
  for_each_node([](op_base* x) {
    x->mem_order = 0;
    x->pred_bits.clear();
  });
  const std::int32_t count = number_group_candidates();
  if (count == 0) return;  // no access has a partner to ask about
  set_auto_deps();
  for_each_node([](op_base* x) { x->pass_state = 0; });
  for_each_node([&](op_base* x) { compute_pred_bits(x, std::size_t(count) + 1); });
  remove_auto_dependencies();
}

}  // namespace

void group_memory_accesses() {
  const bool metal = require_build_device().backend_id == backend_metal;
  varlist<op_mem_linear>::for_each_oldest_first([](op_mem_linear* m) { m->split_address(); });
  number_memory_accesses();
  std::vector<op_ptr> reads, writes;
  varlist<op_mem_read>::for_each_oldest_first([&](op_mem_read* r) {
    auto* m = dynamic_cast<op_mem_linear*>(r);
    if (m == nullptr || m->mem_info->param_base != -1) return;
    if (metal && m->value_type()->width() > 7) return;
    reads.emplace_back(m);
  });
  varlist<op_mem_write>::for_each_oldest_first([&](op_mem_write* w) {
    auto* m = dynamic_cast<op_mem_linear*>(w);
    if (m == nullptr || (metal && m->value_type()->width() > 7)) return;
    writes.emplace_back(m);
  });
  auto pass = [](const std::vector<op_ptr>& list, std::uint32_t n, std::uint32_t m) {
    for (std::uint32_t i = 0; i < n; ++i)
      for (const op_ptr& x : list) dynamic_cast<op_mem&>(*x).group_accesses(i, n, m);
  };
  for (std::uint32_t n : {16u, 8u, 4u, 2u})
    if (!metal || n <= 4) pass(reads, n, n);
  for (std::uint32_t n : {16u, 8u, 4u})
    if (!metal || n <= 4) pass(reads, n, n - 1);
  if (!metal)
    for (std::uint32_t n : {16u, 8u}) pass(reads, n, n - 2);
  if (!metal) {
    pass(writes, 16, 16);
    pass(writes, 8, 8);
  }
  for (auto [i, n] : {std::pair<std::uint32_t, std::uint32_t>{0, 4}, {1, 4}, {2, 4}, {3, 4},
                      {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}})
    for (const op_ptr& x : writes) dynamic_cast<op_mem&>(*x).group_accesses(i, n, n);
}

}  // namespace tamrix::impl
