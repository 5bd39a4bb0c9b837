// The fusion stages.
#include "bits/opt/fuse.hpp"

#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

void fuse_multiply_add(op_base* x, unsigned int pass) { x->optimize_mad(pass); }

}  // namespace tamrix::impl
