#pragma once
// Memory-space descriptions: what the generated source knows of a memory resource (its name,
// element type, address-space words, whether the kernel reads or writes it, the host memory
// object a kernel parameter is bound to). Memory nodes, the optimiser and the kernel source
// writer work on descriptions; the resources themselves hold them through mem_info.

#include <cstdint>
#include <string>
#include <utility>

#include "bits/lib/intrusive_ptr.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

class gpu_ti_base;
class op_base;
class texbuf;

// A memory description. Every description created during a write loop takes the next id of the
// generation state and is linked into varlist<resource_info>, the descriptions of the current
// generation, until the next reset of the generation state unlinks it.
class resource_info : public intrusive_ptr_base<resource_info>, public varlist<resource_info> {
 public:
  explicit resource_info(const gpu_ti_base* element_type);
  resource_info(const resource_info&) = delete;
  resource_info& operator=(const resource_info&) = delete;
  virtual ~resource_info();

  // The kernel-source type name of a pointer to the elements; only buffer descriptions have one.
  virtual std::string ptr_type_name() const;
  // Prefix of the source name ("gb", "lb", "pb", "image").
  virtual std::string name_prefix() const = 0;
  // The Metal address-space words: for a declaration of the memory, for a pointer into it.
  virtual std::pair<const char*, const char*> addrspace_metal() const = 0;
  virtual bool is_ptr() const { return false; }
  // 0 thread, 1 threadgroup, 2 global, 3 other (images).
  virtual std::int32_t scope() const { return 3; }

  // The source name: the prefix followed by the id in decimal.
  std::string name() const;

  texbuf* map_res = nullptr;   // host memory object a kernel parameter is bound to (no reference)
  texbuf* map_res2 = nullptr;
  std::int32_t buffer_index = 0;
  bool is_written = false;  // the kernel stores to this memory (the signature omits "const ")
  bool is_read = false;     // the kernel loads from this memory
  const gpu_ti_base* type;  // element type
  std::uint32_t id;
  std::int32_t dims = 1;
  bool is_array = false;
  std::int32_t param_slot = -1;
  std::int32_t param_base = -1;
};

// Memory that is a kernel parameter.
class param_resource_info : public virtual resource_info {
 protected:
  // The most derived class builds the resource_info part.
  param_resource_info() : resource_info(nullptr) {}
};

// The format of an image as the kernel sees it.
struct image_format {
  std::uint32_t channels = 4;
  bool normalized = false;  // integer pixel data read and written as normalised floats
};

// The description of an image parameter.
class image_resource_info : public param_resource_info {
 public:
  image_resource_info(const gpu_ti_base* element_type, image_format format, std::int32_t dims,
                      bool is_array);

  std::string name_prefix() const override { return "image"; }
  std::pair<const char*, const char*> addrspace_metal() const override {
    return {"IMAGE", "IMAGE"};
  }

  image_format format;
};

// The Metal address-space words of the memory that pointers of the given pointee type and memory
// space (0 thread, 1 threadgroup, 2 global) reach. Another space ends in internal_error.
std::pair<const char*, const char*> ptr_addrspace_metal(const gpu_ti_base* pointee,
                                                        std::int32_t space);

// The description of buffer-like memory (global, threadgroup, private, reached by pointers).
class buffer_resource_info : public virtual resource_info {
 public:
  // 32-bit words (1 or 2) of the element count the kernel receives for the buffer.
  std::uint32_t size_words = 1;

 protected:
  // The most derived class builds the resource_info part.
  buffer_resource_info() : resource_info(nullptr) {}
};

// Any memory resource a kernel can touch. Reference counted (0 when built; the creator takes the
// first reference); weak references see it destroyed.
class resource_impl : public intrusive_ptr_base<resource_impl> {
 public:
  resource_impl() = default;
  resource_impl(const resource_impl&) = delete;
  resource_impl& operator=(const resource_impl&) = delete;
  virtual ~resource_impl();

  // Records a load of the element at position pos and returns the loaded value.
  virtual intrusive_ptr<op_base> read(const intrusive_ptr<op_base>& pos) = 0;
  // Records a store of value to the element at position pos.
  virtual void write(const intrusive_ptr<op_base>& pos, const intrusive_ptr<op_base>& value) = 0;

  intrusive_ptr<resource_info> mem_info;  // the memory description
};

// Base of the buffer-like resources.
class global_buffer_base : public virtual resource_impl {};

// The reference of a variable to one element of a resource: reading the variable reads the
// element, assigning it writes the element.
class resource_ref_impl_base {
 public:
  resource_ref_impl_base() = default;
  resource_ref_impl_base(const resource_ref_impl_base&) = delete;
  resource_ref_impl_base& operator=(const resource_ref_impl_base&) = delete;

  // The element's value, as a new read.
  virtual intrusive_ptr<op_base> read() = 0;
  // Records a store of value to the element.
  virtual void write(const intrusive_ptr<op_base>& value) = 0;
  // The resource, as a new counted reference.
  virtual intrusive_ptr<resource_impl> get_resource() = 0;
  virtual ~resource_ref_impl_base() = default;
};

// The resource standing for all memory reached through pointers to the element type in memory
// space scope (0 thread, 1 threadgroup, 2 global). Pointers into memory come with the memory
// subsystem; until then this is a "Sorry, ..." EX::integrity.
intrusive_ptr<resource_impl> get_ptr_resource_info(const gpu_ti_base* element_type,
                                                   std::int32_t scope);

}  // namespace tamrix::impl
