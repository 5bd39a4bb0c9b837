// Memory-space descriptions: the part the kernel source writer relies on.
#include "bits/resource.hpp"

#include "bits/debug.hpp"
#include "bits/il_writer2.hpp"

namespace tamrix::impl {

resource_info::resource_info(const gpu_ti_base* element_type)
    : type(element_type), id(gen_state().resource_counter++) {}

resource_info::~resource_info() = default;

std::string resource_info::ptr_type_name() const { internal_error(); }

std::string resource_info::name() const { return name_prefix() + std::to_string(id); }

image_resource_info::image_resource_info(const gpu_ti_base* element_type, image_format format,
                                         std::int32_t dims, bool is_array)
    : resource_info(element_type), format(format) {
  this->dims = dims;
  this->is_array = is_array;
}

std::pair<const char*, const char*> ptr_addrspace_metal(const gpu_ti_base*, std::int32_t space) {
  switch (space) {
    case 0: return {"", "thread"};
    case 1: return {"threadgroup", "threadgroup"};
    case 2: return {"device", "device"};
    default: internal_error();
  }
}

resource_impl::~resource_impl() = default;

intrusive_ptr<resource_impl> get_ptr_resource_info(const gpu_ti_base*, std::int32_t scope) {
  if (scope > 2) internal_error();
  message_stream(1) << "Sorry, memory reached through pointers is not available yet.";
  throw EX::integrity();
}

}  // namespace tamrix::impl
