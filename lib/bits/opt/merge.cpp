// The merging stages.
#include "bits/opt/merge.hpp"

#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

void merge_equal_nodes(op_base* x, bool same_block_only) { x->optimize_ce(same_block_only); }

}  // namespace tamrix::impl
