// The folding stage.
#include "bits/opt/fold.hpp"

#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

void fold_and_rewrite(op_base* x) { x->optimize_base(); }

}  // namespace tamrix::impl
