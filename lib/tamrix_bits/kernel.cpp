// The compiled parts of the layer's devices and kernels.
#include "tamrix_bits/kernel.hpp"

#include <vector>

namespace tamrix {

namespace impl {

// The demangler returns a buffer together with the function that frees it, so the text is copied
// into a std::string before release runs. When it returns null, the raw typeid name is the
// fallback.
std::string type_name(const std::type_info& type) {
  void (*release)(void*) = nullptr;
  char* name = interface::tamrix_4_type_demangle_gnuc(type.name(), &release);
  if (!name) return type.name();
  std::string text(name);
  release(name);
  return text;
}

}  // namespace impl

// ---------------------------------------------------------------------------------------------
// Devices

device device::default_device() {
  impl::tamrix_device_impl* d = impl::interface::tamrix_4_get_default_device(8, 0, nullptr);
  if (!d) {
    // The library has left the reason ("error: there is no device.", and why) as the thread's
    // error text.
    impl::message_stream(1) << std::string(impl::interface::tamrix_4_ex_what());
    throw impl::EX::general();
  }
  return device(d);
}

std::vector<device> device::all() {
  const std::uint64_t n = impl::interface::tamrix_4_num_devices(8, 0, nullptr);
  // The count from the first call sizes the array that the second call fills; entries start as
  // null.
  std::vector<impl::tamrix_device_impl*> handles(n, nullptr);
  impl::interface::tamrix_4_get_devices(handles.data(), 8, 0, nullptr);
  std::vector<device> out;
  for (impl::tamrix_device_impl*& h : handles) {
    out.emplace_back(h);
    // The device just added holds its own reference, so dropping this one leaves it valid. The
    // loop variable is a reference because the release call takes the handle's address.
    impl::interface::tamrix_42_release_device(&h);  // the list's own reference
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Kernels

full_kernel::full_kernel(const std::string& name, std::uint32_t param_words,
                         std::uint32_t gather_words)
    : words(param_words) {
  // Only registers the object and its callback: program() is pure virtual here and the derived
  // part does not exist yet, so it must not run during construction. The pointer is passed as
  // full_kernel* because trampoline casts the void* back to exactly that type.
  impl::check(impl::interface::tamrix_4E_fk_new(&k, static_cast<full_kernel*>(this), &trampoline,
                                                name.c_str(), param_words, gather_words));
}

full_kernel::~full_kernel() {
  if (!k) return;
  // Runs are asynchronous and may still be using the kernel, so the wait has to come before the
  // removal.
  impl::interface::tamrix_4E_rd_wait_all(nullptr);
  impl::interface::tamrix_4_fk_remove_this(k, static_cast<full_kernel*>(this));
}

future full_kernel::run(const device& d, std::initializer_list<const tex_arg_base*> buffers,
                         std::initializer_list<param_word> params) {
  std::vector<std::uint32_t> values;
  values.reserve(params.size());
  for (const param_word& w : params) values.push_back(w.bits());
  return run_words(d, buffers, values.data(), values.size());
}

future full_kernel::run_words(const device& d, std::initializer_list<const tex_arg_base*> buffers,
                              const std::uint32_t* params, std::size_t count) {
  // The word count is not passed on to the library, so a mismatch has to be caught here. A kernel
  // built with param_words 1 and called with {1024, 2} has count 2 and throws syntax.
  if (count != words) {
    impl::message_stream(1) << "error: the kernel takes " << words << " parameter words, not "
                            << count << ".";
    throw impl::EX::syntax();
  }
  std::vector<impl::texbuf*> objects;
  // A null entry (or a handle without memory) reaches the library as null, which names it.
  for (const tex_arg_base* b : buffers) objects.push_back(b ? b->object() : nullptr);
  impl::rundata* r = nullptr;
  // A failed start throws here, so no future is made from a null run.
  impl::check(impl::interface::tamrix_4E_fk_arun(&r, d.handle(), k, objects.data(),
                                                 std::uint32_t(objects.size()), params, 1));
  return future(r);
}

// Static, so that its address can be given to the library as a plain function pointer; object is
// the pointer registered by the constructor. The word count is stored before program() starts
// recording.
void full_kernel::trampoline(void* object, std::int32_t* param_word_base) {
  auto* self = static_cast<full_kernel*>(object);
  *param_word_base = std::int32_t(self->words);
  impl::program_trampoline([self] { self->program(); });
}

}  // namespace tamrix
