// The alignment rewrites.
#include "bits/opt/align.hpp"

#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

void rewrite_by_alignment(op_base* x) { x->optimize_align(); }

}  // namespace tamrix::impl
