// The compiled parts of the layer's control flow and ids.
#include "tamrix_bits/il_writer_utils.hpp"

#include "bits/il_writer_utils.hpp"

namespace tamrix::impl {

// Each host thread has its own pair, so kernels recorded on two threads cannot mix up their
// chains. Both slots start empty and open_next reads an empty slot as false, so an else-if that
// comes first on a thread is refused.
checked_bool* if_chain_state() {
  thread_local checked_bool state[2];
  return state;
}

gpu_if::gpu_if(checked_bool* state, const char* file, int line, gpu_writer_base_impl* cond)
    : state(state) {
  handle = interface::tamrix_4_if_create(file, line, cond);
  state[0] = false;
  state[1] = false;
}

gpu_if::gpu_if(elseif_tag, checked_bool* state, const char* file, int line,
               gpu_writer_base_impl* cond)
    : state(state) {
  open_next(file, line, cond);
}

gpu_if::gpu_if(else_tag, checked_bool* state, const char* file, int line) : state(state) {
  const bool yes = true;
  // An else is recorded as an else-if whose condition is the constant true, so open_next serves
  // both.
  gpu_type<bool> always(adopt, interface::tamrix_4_gpu_type_assign(&yes, type_index_v<bool>));
  open_next(file, line, always.handle());
  third = true;
}

void gpu_if::open_next(const char* file, int line, gpu_writer_base_impl* cond) {
  if (!(state[0].value_or(false) && state[1].value_or(false))) {
    message_stream(1) << "error: gpu_elseif or gpu_else without a completed gpu_if or gpu_elseif "
                         "branch before it.";
    throw EX::syntax();
  }
  handle = interface::tamrix_4_elseif_create(file, line, cond);
  state[0] = false;
  state[1] = false;
}

gpu_if::~gpu_if() {
  // Chains and loops inside the body have overwritten the shared pair by now, so this branch
  // writes its own result last. A finished if leaves {true, true} and the chain may go on; a
  // finished else has third set and leaves {true, false}, so another else after it is refused.
  state[0] = entered;
  if (entered.value())
    state[1] = second.value() && !third.value_or(false);
  else
    state[1].reset();
  if (gpu_if_impl* h = handle) {
    handle = nullptr;
    interface::tamrix_4_delete_gpu_if_impl(h);
  }
}

void refuse_host_break() {
  message_stream(1) << "error: a C++ break or return left the body of a range loop; the kernel "
                       "would keep looping. Leave GPU loops with tamrix::gpu_break().";
  throw EX::syntax();
}

flag_loop::~flag_loop() { interface::tamrix_4_delete_loop_impl(static_cast<scope*>(loop)); }

gpu_writer_base_impl* global_id() {
  // Every value made so far is deleted again if a later step throws.
  gpu_type<unsigned int> g(adopt, interface::tamrix_4_gpu_type_uninit(type_index_v<unsigned>, 0));
  interface::tamrix_4_thread_group_id(g.handle());
  std::uint32_t n = 0;
  check(interface::tamrix_4E_thread(&n, 0));
  const unsigned int size = n;
  gpu_type<unsigned int> c(adopt, interface::tamrix_4_gpu_type_assign(&size, type_index_v<unsigned>));
  gpu_type<unsigned int> m(adopt, interface::tamrix_4_gpu_type_uninit(type_index_v<unsigned>, 0));
  // With 64 items per group, item 5 of group 3 gets 3 * 64 + 5 = 197.
  record_op2(op2::mul, m.handle(), g.handle(), c.handle());
  gpu_type<unsigned int> l(adopt, interface::tamrix_4_gpu_type_uninit(type_index_v<unsigned>, 0));
  interface::tamrix_4_thread_local_id(l.handle());
  gpu_type<unsigned int> r(adopt, interface::tamrix_4_gpu_type_uninit(type_index_v<unsigned>, 0));
  record_op2(op2::add, r.handle(), m.handle(), l.handle());
  // release() keeps r's handle alive for the caller, while the other four values end with this
  // scope.
  return r.release();
}

}  // namespace tamrix::impl
