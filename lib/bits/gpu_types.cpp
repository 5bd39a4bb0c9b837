#include "bits/gpu_types.hpp"

#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/il_writer_opbase.hpp"

namespace tamrix::impl {

namespace {

using checkrange_types::release::Tuint;
using half = half_float::half;

// Element number e of a scalar type: its position in the type index order.
template <class T> constexpr int element_number = -1;
template <> constexpr int element_number<unsigned long long> = 0;
template <> constexpr int element_number<unsigned int> = 1;
template <> constexpr int element_number<unsigned short> = 2;
template <> constexpr int element_number<unsigned char> = 3;
template <> constexpr int element_number<long long> = 4;
template <> constexpr int element_number<int> = 5;
template <> constexpr int element_number<short> = 6;
template <> constexpr int element_number<signed char> = 7;
template <> constexpr int element_number<bool> = 8;
template <> constexpr int element_number<double> = 9;
template <> constexpr int element_number<float> = 10;
template <> constexpr int element_number<half> = 11;

template <class T>
constexpr bool is_floating = std::is_floating_point_v<T> || std::is_same_v<T, half>;

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The unsigned integer type of a given width in bytes.
template <unsigned W> struct uint_of_width;
template <> struct uint_of_width<1> { using type = unsigned char; };
template <> struct uint_of_width<2> { using type = unsigned short; };
template <> struct uint_of_width<4> { using type = unsigned int; };
template <> struct uint_of_width<8> { using type = unsigned long long; };

// The signed integer type of a width; signed char rather than char for one byte.
template <unsigned W> struct int_of_width;
template <> struct int_of_width<1> { using type = signed char; };
template <> struct int_of_width<2> { using type = short; };
template <> struct int_of_width<4> { using type = int; };
template <> struct int_of_width<8> { using type = long long; };

template <class T>
T zero_of() {
  if constexpr (std::is_same_v<T, half>)
    return T(0.0f);
  else
    return T(0);
}

// Kernel source names of the scalar types by element number: Metal, then every other backend.
const std::string metal_type_names[12] = {
    "tamrix_uint64", "uint", "ushort", "uchar", "tamrix_int64", "int",
    "short", "char", "bool", "double", "float", "half"};
const std::string other_type_names[12] = {
    "ulonglong", "uint", "ushort", "uchar", "longlong", "int",
    "short", "schar", "bool", "double", "float", "tamrix_half"};

const std::string& scalar_type_name(int e) {
  return require_build_device().backend_id == backend_metal ? metal_type_names[e]
                                                            : other_type_names[e];
}

// Factories whose node classes are not part of the library yet.
[[noreturn]] void factory_missing(const char* operation) {
  message_stream(1) << "Sorry, the type descriptor operation " << operation
                     << " is not available yet.";
  throw EX::integrity();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared by T and checknan<T>.

template <class T>
const gpu_ti_base* gpu_ti_arithmetic_unrange<T>::pointee_type() const {
  internal_error();
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic_unrange<T>::checknan_type() const {
  return &gpu_ti<checknan<T>>::info;
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic_unrange<T>::release_type() const {
  return &gpu_ti<T>::info;
}

template <class T>
unsigned int gpu_ti_arithmetic_unrange<T>::width() const {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  return sizeof(T);
}

template <class T>
bool gpu_ti_arithmetic_unrange<T>::is_integral() const {
  return std::is_integral_v<T>;
}

template <class T>
bool gpu_ti_arithmetic_unrange<T>::is_signed() const {
  return is_floating<T> || std::is_signed_v<T>;
}

template <class T>
bool gpu_ti_arithmetic_unrange<T>::is_unsigned() const {
  return std::is_integral_v<T> && !std::is_signed_v<T>;
}

template <class T>
bool gpu_ti_arithmetic_unrange<T>::is_float() const {
  return is_floating<T>;
}

template <class T>
op_ptr gpu_ti_arithmetic_unrange<T>::create_constant(double) const {
  factory_missing("create_constant");
}

template <class T>
op_ptr gpu_ti_arithmetic_unrange<T>::create_convert(const op_ptr&) const {
  factory_missing("create_convert");
}

template <class T>
void gpu_ti_arithmetic_unrange<T>::genvec(int&, vecWELL512lib_impl&) const {
  factory_missing("genvec");
}

template <class T>
void gpu_ti_arithmetic_unrange<T>::raise_internal_error() const {
  internal_error();
}

// ---------------------------------------------------------------------------------------------
// Plain scalar descriptors.

template <class T>
bool gpu_ti_arithmetic<T>::is_checknan() const {
  return false;
}

template <class T>
bool gpu_ti_arithmetic<T>::is_pointer() const {
  return false;
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<T>::pointer_type() const {
  return &gpu_ti<T*>::info;
}

template <class T>
std::string gpu_ti_arithmetic<T>::type_name() const {
  return scalar_type_name(element_number<T>);
}

template <class T>
op_ptr gpu_ti_arithmetic<T>::create_reinterpret(const op_ptr&) const {
  factory_missing("create_reinterpret");
}

template <class T>
op_ptr gpu_ti_arithmetic<T>::create_combine(op_vector) const {
  factory_missing("create_combine");
}

template <class T>
op_vector gpu_ti_arithmetic<T>::create_split(const op_ptr&) const {
  factory_missing("create_split");
}

template <class T>
bool gpu_ti_arithmetic<T>::compute_constant(op_base& op) const {
  return op.compute_constant(zero_of<T>());
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<T>::signed_type() const {
  if constexpr (is_integer<T>)
    return &gpu_ti<typename int_of_width<sizeof(T)>::type>::info;
  else
    internal_error();
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<T>::unsigned_type() const {
  if constexpr (is_integer<T>)
    return &gpu_ti<typename uint_of_width<sizeof(T)>::type>::info;
  else
    internal_error();
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<T>::same_width_uint_type() const {
  return &gpu_ti<typename uint_of_width<sizeof(T)>::type>::info;
}

template <class T>
resource_impl* gpu_ti_arithmetic<T>::uav_create(Tuint) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    factory_missing("uav_create");
}

template <class T>
resource_impl* gpu_ti_arithmetic<T>::uav_create_fromtex(Tuint, texbuf*, texbuf*) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    factory_missing("uav_create_fromtex");
}

template <class T>
resource_impl* gpu_ti_arithmetic<T>::lds_create_fromsizescope(std::uint64_t,
                                                              memory::scope) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    factory_missing("lds_create_fromsizescope");
}

template <class T>
void gpu_ti_arithmetic<T>::makeref(const op_ptr&, std::uint64_t, std::uint32_t,
                                   intrusive_ptr<resource_impl>&, std::uint32_t,
                                   gpu_writer_base_impl**) const {
  factory_missing("makeref");
}

template <class T>
void gpu_ti_arithmetic<T>::store_bytes(bool, const void*, void*) const {
  factory_missing("store_bytes");
}

template <class T>
void gpu_ti_arithmetic<T>::load_bytes(bool, void*, const void*) const {
  factory_missing("load_bytes");
}

// ---------------------------------------------------------------------------------------------
// Debug descriptors.

template <class T>
bool gpu_ti_arithmetic<checknan<T>>::is_checknan() const {
  return true;
}

template <class T>
bool gpu_ti_arithmetic<checknan<T>>::is_pointer() const {
  return false;
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::pointer_type() const {
  return &gpu_ti<checknan<T>*>::info;
}

template <class T>
std::string gpu_ti_arithmetic<checknan<T>>::type_name() const {
  message_stream(1) << "Sorry, the use of debug types is only allowed on the cpu backend.";
  throw EX::syntax();
}

template <class T>
op_ptr gpu_ti_arithmetic<checknan<T>>::create_reinterpret(const op_ptr& x) const {
  op_ptr held = x;
  return gpu_ti<T>::info.create_reinterpret(held);
}

template <class T>
op_ptr gpu_ti_arithmetic<checknan<T>>::create_combine(op_vector parts) const {
  return gpu_ti<T>::info.create_combine(std::move(parts));
}

template <class T>
op_vector gpu_ti_arithmetic<checknan<T>>::create_split(const op_ptr& x) const {
  op_ptr held = x;
  return gpu_ti<T>::info.create_split(held);
}

template <class T>
bool gpu_ti_arithmetic<checknan<T>>::compute_constant(op_base& op) const {
  return op.compute_constant(zero_of<T>());
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::signed_type() const {
  return gpu_ti<T>::info.signed_type()->checknan_type();
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::unsigned_type() const {
  return gpu_ti<T>::info.unsigned_type()->checknan_type();
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::same_width_uint_type() const {
  return gpu_ti<T>::info.same_width_uint_type();
}

template <class T>
resource_impl* gpu_ti_arithmetic<checknan<T>>::uav_create(Tuint) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    factory_missing("uav_create");
}

template <class T>
resource_impl* gpu_ti_arithmetic<checknan<T>>::uav_create_fromtex(Tuint, texbuf*,
                                                                  texbuf*) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    factory_missing("uav_create_fromtex");
}

template <class T>
resource_impl* gpu_ti_arithmetic<checknan<T>>::lds_create_fromsizescope(std::uint64_t,
                                                                        memory::scope) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    factory_missing("lds_create_fromsizescope");
}

template <class T>
void gpu_ti_arithmetic<checknan<T>>::makeref(const op_ptr&, std::uint64_t, std::uint32_t,
                                             intrusive_ptr<resource_impl>&, std::uint32_t,
                                             gpu_writer_base_impl**) const {
  factory_missing("makeref");
}

template <class T>
void gpu_ti_arithmetic<checknan<T>>::store_bytes(bool, const void*, void*) const {
  factory_missing("store_bytes");
}

template <class T>
void gpu_ti_arithmetic<checknan<T>>::load_bytes(bool, void*, const void*) const {
  factory_missing("load_bytes");
}

// ---------------------------------------------------------------------------------------------
// Pointer descriptors.

namespace {
template <class P> struct pointee_of;
template <class T> struct pointee_of<T*> { using type = T; };
}  // namespace

template <class P>
bool gpu_ti_pointer<P>::is_checknan() const {
  return false;
}

template <class P>
bool gpu_ti_pointer<P>::is_pointer() const {
  return true;
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::pointer_type() const {
  internal_error();
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::pointee_type() const {
  return &gpu_ti<typename pointee_of<P>::type>::info;
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::checknan_type() const {
  return &gpu_ti<P>::info;
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::release_type() const {
  return &gpu_ti<P>::info;
}

template <class P>
unsigned int gpu_ti_pointer<P>::width() const {
  return 8;
}

template <class P>
std::string gpu_ti_pointer<P>::type_name() const {
  return pointee_type()->type_name() + "*";
}

template <class P>
bool gpu_ti_pointer<P>::is_integral() const {
  return false;
}

template <class P>
bool gpu_ti_pointer<P>::is_signed() const {
  return false;
}

template <class P>
bool gpu_ti_pointer<P>::is_unsigned() const {
  return false;
}

template <class P>
bool gpu_ti_pointer<P>::is_float() const {
  return false;
}

template <class P>
op_ptr gpu_ti_pointer<P>::create_constant(double) const {
  internal_error();
}

template <class P>
op_ptr gpu_ti_pointer<P>::create_convert(const op_ptr&) const {
  internal_error();
}

template <class P>
op_ptr gpu_ti_pointer<P>::create_reinterpret(const op_ptr&) const {
  factory_missing("create_reinterpret");
}

template <class P>
op_ptr gpu_ti_pointer<P>::create_combine(op_vector) const {
  factory_missing("create_combine");
}

template <class P>
op_vector gpu_ti_pointer<P>::create_split(const op_ptr&) const {
  factory_missing("create_split");
}

template <class P>
bool gpu_ti_pointer<P>::compute_constant(op_base& op) const {
  return op.compute_constant(false);
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::signed_type() const {
  internal_error();
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::unsigned_type() const {
  internal_error();
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::same_width_uint_type() const {
  return &gpu_ti<unsigned long long>::info;
}

template <class P>
resource_impl* gpu_ti_pointer<P>::uav_create(Tuint) const {
  internal_error();
}

template <class P>
resource_impl* gpu_ti_pointer<P>::uav_create_fromtex(Tuint, texbuf*, texbuf*) const {
  internal_error();
}

template <class P>
resource_impl* gpu_ti_pointer<P>::lds_create_fromsizescope(std::uint64_t, memory::scope) const {
  internal_error();
}

template <class P>
void gpu_ti_pointer<P>::genvec(int&, vecWELL512lib_impl&) const {
  internal_error();
}

template <class P>
void gpu_ti_pointer<P>::raise_internal_error() const {
  internal_error();
}

template <class P>
void gpu_ti_pointer<P>::makeref(const op_ptr&, std::uint64_t, std::uint32_t,
                                intrusive_ptr<resource_impl>&, std::uint32_t,
                                gpu_writer_base_impl**) const {
  factory_missing("makeref");
}

template <class P>
void gpu_ti_pointer<P>::store_bytes(bool, const void*, void*) const {
  factory_missing("store_bytes");
}

template <class P>
void gpu_ti_pointer<P>::load_bytes(bool, void*, const void*) const {
  internal_error();
}

// ---------------------------------------------------------------------------------------------
// void.

bool gpu_ti<void>::is_checknan() const { return false; }
bool gpu_ti<void>::is_pointer() const { return false; }
const gpu_ti_base* gpu_ti<void>::pointer_type() const { internal_error(); }
const gpu_ti_base* gpu_ti<void>::pointee_type() const { internal_error(); }
const gpu_ti_base* gpu_ti<void>::checknan_type() const { return this; }
const gpu_ti_base* gpu_ti<void>::release_type() const { return this; }
unsigned int gpu_ti<void>::width() const { return 0; }

std::string gpu_ti<void>::type_name() const {
  std::ostringstream out;
  print_type_name(out, typeid(void));
  return out.str();
}

bool gpu_ti<void>::is_integral() const { return false; }
bool gpu_ti<void>::is_signed() const { return false; }
bool gpu_ti<void>::is_unsigned() const { return false; }
bool gpu_ti<void>::is_float() const { return false; }
op_ptr gpu_ti<void>::create_constant(double) const { internal_error(); }
op_ptr gpu_ti<void>::create_convert(const op_ptr&) const { internal_error(); }
op_ptr gpu_ti<void>::create_reinterpret(const op_ptr&) const { internal_error(); }
op_ptr gpu_ti<void>::create_combine(op_vector) const { internal_error(); }
op_vector gpu_ti<void>::create_split(const op_ptr&) const { internal_error(); }
bool gpu_ti<void>::compute_constant(op_base&) const { return false; }
const gpu_ti_base* gpu_ti<void>::signed_type() const { internal_error(); }
const gpu_ti_base* gpu_ti<void>::unsigned_type() const { internal_error(); }
const gpu_ti_base* gpu_ti<void>::same_width_uint_type() const { internal_error(); }
resource_impl* gpu_ti<void>::uav_create(Tuint) const { internal_error(); }
resource_impl* gpu_ti<void>::uav_create_fromtex(Tuint, texbuf*, texbuf*) const {
  internal_error();
}
resource_impl* gpu_ti<void>::lds_create_fromsizescope(std::uint64_t, memory::scope) const {
  internal_error();
}
void gpu_ti<void>::genvec(int&, vecWELL512lib_impl&) const { internal_error(); }
void gpu_ti<void>::raise_internal_error() const { internal_error(); }
void gpu_ti<void>::makeref(const op_ptr&, std::uint64_t, std::uint32_t,
                           intrusive_ptr<resource_impl>&, std::uint32_t,
                           gpu_writer_base_impl**) const {
  internal_error();
}
void gpu_ti<void>::store_bytes(bool, const void*, void*) const { internal_error(); }
void gpu_ti<void>::load_bytes(bool, void*, const void*) const { internal_error(); }

// ---------------------------------------------------------------------------------------------
// The descriptor objects: constant data, complete before any initialiser runs.

template <class T> constexpr gpu_ti<T> gpu_ti<T>::info{};
template <class T> constexpr gpu_ti<checknan<T>> gpu_ti<checknan<T>>::info{};
template <class T> constexpr gpu_ti<T*> gpu_ti<T*>::info{};
constexpr gpu_ti<void> gpu_ti<void>::info{};

#define TAMRIX_DEFINE_DESCRIPTORS(T)                     \
  template class gpu_ti_arithmetic_unrange<T>;           \
  template class gpu_ti_arithmetic<T>;                   \
  template class gpu_ti_arithmetic<checknan<T>>;         \
  template class gpu_ti_pointer<T*>;                     \
  template class gpu_ti_pointer<checknan<T>*>;           \
  template class gpu_ti<T>;                              \
  template class gpu_ti<checknan<T>>;                    \
  template class gpu_ti<T*>;                             \
  template class gpu_ti<checknan<T>*>;
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DEFINE_DESCRIPTORS)
#undef TAMRIX_DEFINE_DESCRIPTORS

#define TAMRIX_INDEX_ENTRIES(T) &gpu_ti<T>::info, &gpu_ti<checknan<T>>::info,
#define TAMRIX_POINTER_INDEX_ENTRIES(T) &gpu_ti<T*>::info, &gpu_ti<checknan<T>*>::info,
const gpu_ti_base* const type_index_table[type_index_count] = {
    TAMRIX_FOR_EACH_SCALAR(TAMRIX_INDEX_ENTRIES)
    TAMRIX_FOR_EACH_SCALAR(TAMRIX_POINTER_INDEX_ENTRIES)};
#undef TAMRIX_INDEX_ENTRIES
#undef TAMRIX_POINTER_INDEX_ENTRIES

int type_index_of(const gpu_ti_base* t) {
  for (int i = 0; i < type_index_count; ++i)
    if (type_index_table[i] == t) return i;
  return -1;
}

}  // namespace tamrix::impl
