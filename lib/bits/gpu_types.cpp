/*
 * Answers questions about element types at run time and builds the expression nodes and memory
 * resources that belong to them, through one constant descriptor object per type. Plain scalars,
 * their checknan forms, pointers to both and void each have a descriptor, and code compares types
 * by comparing descriptor addresses. Checknan descriptors hand node building to the plain
 * descriptor of T, but create resources that keep the checknan element type. Bit-level work meets
 * in create_reinterpret, create_combine and create_split, which call each other across types,
 * using unsigned int and unsigned long long as steps in between. A request that makes no sense for
 * a type ends in internal_error().
 */
#include "bits/gpu_types.hpp"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "tamrix_bits/lib/range.hpp"

namespace tamrix::impl {

namespace {

using checkrange_types::release::Tuint;
using half = half_float::half;

// Element number e of a scalar type: its position in the type index order.
template <class T> constexpr int element_number = -1;
// The numbers index the two name tables below, so their order and the order of the names must
// change together. A type without a specialisation keeps -1, which is no valid index.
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

// half is a class type, so the standard trait is false for it and it has to be named here.
template <class T>
constexpr bool is_floating = std::is_floating_point_v<T> || std::is_same_v<T, half>;

// The standard trait counts bool as integral. It is excluded here so that signed_type() and
// unsigned_type() refuse it instead of turning it into a one-byte integer.
template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The unsigned integer type of a given width in bytes.
template <unsigned W> struct uint_of_width;
// Chosen by sizeof, so types that are not integers map too: float gives unsigned int, half gives
// unsigned short.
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

// Gives compute_constant() an argument whose C++ type is exactly T; half is built from a float
// literal.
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

// The name depends on the device of the current build, so it must not be kept from one build to
// the next: element 7 is "char" on Metal and "schar" elsewhere. A build device has to be set
// before the call.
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
  // A scalar points to nothing; pointer descriptors have their own version.
  internal_error();
}

// This base is shared by T and checknan<T>, so the result is the checknan descriptor whichever of
// the two is asked, and asking twice changes nothing. release_type() is the way back and is
// equally repeatable.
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
  // These are the widths for which uint_of_width and int_of_width have a specialisation; another
  // size would leave same_width_uint_type() without an answer.
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  return sizeof(T);
}

// True for bool as well, unlike the is_integer constant above. Code that must treat bool apart has
// to compare with its descriptor.
template <class T>
bool gpu_ti_arithmetic_unrange<T>::is_integral() const {
  return std::is_integral_v<T>;
}

template <class T>
bool gpu_ti_arithmetic_unrange<T>::is_signed() const {
  // The floating test comes first because std::is_signed_v is false for the class type half. bool
  // is not signed, so it reports as integral and unsigned.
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

// The constant arrives as a double, so a 64-bit integer above 2^53 may already be rounded before
// value_from_double sees it.
template <class T>
op_ptr gpu_ti_arithmetic_unrange<T>::create_constant(double value) const {
  return op_ptr(new OP_ASSIGN<T>(value_from_double<T>(value)));
}

// Converts the value, where create_reinterpret() keeps the bits: a float 1.0 converted to unsigned
// int is 1, reinterpreted it is 0x3F800000. The node is of plain T even when a checknan descriptor
// is asked.
template <class T>
op_ptr gpu_ti_arithmetic_unrange<T>::create_convert(const op_ptr& x) const {
  return op_ptr(new OP_CONVERT<T>(x));
}

template <class T>
void gpu_ti_arithmetic_unrange<T>::genvec(int& count, vecWELL512lib_impl& lib) const {
  // The index is taken from the release type, so a checknan descriptor requests the same kind of
  // numbers as its plain type.
  well512_genvec(lib, count, type_index_of(release_type()));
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

// The basis of combining and splitting: both end here when a single part already has the full
// width.
template <class T>
op_ptr gpu_ti_arithmetic<T>::create_reinterpret(const op_ptr& x) const {
  // A bool reads as 0 or 1, and any value reads as a bool by its truth.
  if (std::is_same_v<T, bool> || x->type_info() == &gpu_ti<bool>::info)
    return op_ptr(new OP_CONVERT<T>(x));
  // Neither side is bool here, so the bits are taken over as they are.
  return op_ptr(new OP_REINTERPRET<T>(x));
}

// Joins equally wide parts into one T, the lowest part first. The vector is taken by value because
// bool parts are replaced in it. Eight bytes for an unsigned long long become two unsigned int
// halves of four bytes each, and these two are then combined as in the two-part case.
template <class T>
op_ptr gpu_ti_arithmetic<T>::create_combine(op_vector b) const {
  if constexpr (std::is_same_v<T, bool>) {
    // A bool cannot be put together from several pieces, so exactly one part is accepted and is
    // read by its truth.
    check_assertion(b.size() == 1, "lib/bits/il_writer_regs", 475, "b.size() == 1",
                    "virtual intrusive_ptr<tamrix::impl::op_base> "
                    "tamrix::impl::gpu_ti<bool>::create_combine("
                    "vector<intrusive_ptr<tamrix::impl::op_base>>) const [T = bool]",
                    "lib/bits/il_writer_regs");
    return create_reinterpret(b[0]);
  } else {
    // Must come before the next test, which reads the first part.
    if (b.empty()) internal_error();
    // Only the first part's type is examined: when it is bool, all parts are taken as bools and
    // become bytes of 0 or 1, since a bool has no bit pattern to join.
    if (b[0]->type_info() == &gpu_ti<bool>::info)
      for (op_ptr& part : b) part = op_ptr(new OP_CONVERT<unsigned char>(part));
    switch (b.size()) {
      case 1:
        return create_reinterpret(b[0]);
      case 2:
        return op_ptr(new OP_COMBINE<T, 2>(b));
      case 4:
        return op_ptr(new OP_COMBINE<T, 4>(b));
      case 8: {
        // Eight parts can only be single bytes, as no type here is wider than 8 bytes.
        assert(b[0]->width() == 1);
        const gpu_ti_base& u32 = gpu_ti<unsigned int>::info;
        // The first four bytes form the low half. Swapping the halves would break the match with
        // create_split(), which lists the low half first.
        op_ptr low = u32.create_combine(op_vector(b.begin(), b.begin() + 4));
        op_ptr high = u32.create_combine(op_vector(b.begin() + 4, b.end()));
        // Calls itself with two parts, so it ends in the two-part case.
        return create_combine(op_vector{low, high});
      }
      // Other counts, such as 3 or 6, do not correspond to any ratio of the widths 1, 2, 4 and 8.
      default:
        internal_error();
    }
  }
}

// The reverse of create_combine(): cuts x into pieces of type T, lowest first. The number of
// pieces follows from the widths, so an unsigned int split into unsigned char gives 4 / 1 = 4
// pieces, and split into unsigned short gives 2.
template <class T>
op_vector gpu_ti_arithmetic<T>::create_split(const op_ptr& x) const {
  op_vector parts;
  if constexpr (std::is_same_v<T, bool>) {
    // Each byte of x becomes one bool by its truth, so a 4-byte value gives four bools and a bool
    // gives one.
    parts = gpu_ti<unsigned char>::info.create_split(x);
    for (op_ptr& part : parts) part = op_ptr(new OP_CONVERT<bool>(part));
  } else {
    // Pointers are first read as unsigned long long, which is not a pointer, so this repeats once
    // at most.
    if (x->type_info()->is_pointer())
      return create_split(gpu_ti<unsigned long long>::info.create_reinterpret(x));
    const unsigned n = x->width() / unsigned(sizeof(T));
    switch (n) {
      // x is narrower than T, for example a 2-byte value split into float. The result is an empty
      // vector, not an error, so callers have to check the size before they use the first piece.
      case 0:
        break;
      case 1:
        parts.push_back(create_reinterpret(x));
        break;
      case 2:
        for (Tuint i = 0; i < 2; ++i) parts.push_back(op_ptr(new OP_SPLIT<T, 2>(x, i)));
        break;
      case 4:
        for (Tuint i = 0; i < 4; ++i) parts.push_back(op_ptr(new OP_SPLIT<T, 4>(x, i)));
        break;
      // Reached only for one-byte T and an 8-byte x. x is cut into two unsigned int halves and
      // each of these into four bytes, which gives bytes 0 to 3 and then 4 to 7.
      case 8: {
        const op_ptr& b = x;
        assert(b->type_info()->width() == 8);
        for (const op_ptr& half_word : gpu_ti<unsigned int>::info.create_split(b))
          for (op_ptr& part : create_split(half_word)) parts.push_back(std::move(part));
        break;
      }
      default:
        internal_error();
    }
  }
  return parts;
}

// Passes the type on to the node through the argument, a zero of type T. The checknan descriptor
// passes the same plain T.
template <class T>
bool gpu_ti_arithmetic<T>::compute_constant(op_base& op) const {
  return op.compute_constant(zero_of<T>());
}

// Goes by width alone: unsigned short gives short, and short gives short again. bool and the
// floating types have no counterpart and raise an internal error.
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

// Defined for every scalar, including those that unsigned_type() refuses: double gives unsigned
// long long, half gives unsigned short and bool gives unsigned char.
template <class T>
const gpu_ti_base* gpu_ti_arithmetic<T>::same_width_uint_type() const {
  return &gpu_ti<typename uint_of_width<sizeof(T)>::type>::info;
}

template <class T>
resource_impl* gpu_ti_arithmetic<T>::uav_create(Tuint size_words) const {
  // The branch is decided at compile time, so uav_impl<bool> is never instantiated here. The same
  // holds for the other resource factories. The two null pointers mean that no texture is
  // attached.
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    return new uav_impl<T>(size_words, nullptr, nullptr);
}

template <class T>
resource_impl* gpu_ti_arithmetic<T>::uav_create_fromtex(Tuint size_words, texbuf* tex,
                                     texbuf* tex2) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    return new uav_impl<T>(size_words, tex, tex2);
}

// The scope picks the class: thread gives private memory, threadgroup gives memory shared by the
// group. The new object is returned as a raw pointer, so the caller has to take ownership.
template <class T>
resource_impl* gpu_ti_arithmetic<T>::lds_create_fromsizescope(std::uint64_t size,
                                                              memory::scope scope) const {
  if constexpr (std::is_same_v<T, bool>) {
    internal_error();
  } else {
    if (scope == memory::thread) return new private_impl<T>(size);
    if (scope == memory::threadgroup) return new lds_impl<T>(size);
    // Any other scope ends the process; it is not reported as an exception.
    std::abort();
  }
}

// The descriptor contributes only its width; everything else is handed to the helper that scalars
// and pointers share.
template <class T>
void gpu_ti_arithmetic<T>::makeref(const op_ptr& pos, std::uint64_t offset,
                                   std::uint32_t size, intrusive_ptr<resource_impl>& resource,
                                   std::uint32_t elesize, gpu_writer_base_impl** target) const {
  makeref_common(this->width(), pos, offset, size, resource, elesize, target);
}

// Both flavours of T copy alike: the flag, not the descriptor, says whether the value is tracked.
template <class T>
void gpu_ti_arithmetic<T>::store_bytes(bool flag, const void* value, void* bytes) const {
  checked_store_bytes<T>(flag, value, bytes);
}

template <class T>
void gpu_ti_arithmetic<T>::load_bytes(bool flag, void* value, const void* bytes) const {
  checked_load_bytes<T>(flag, value, bytes);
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

// Any attempt to write a checknan type into kernel source stops here with a syntax error. Pointers
// to checknan types stop here too, because their name is built from this one.
template <class T>
std::string gpu_ti_arithmetic<checknan<T>>::type_name() const {
  message_stream(1) << "Sorry, the use of debug types is only allowed on the cpu backend.";
  throw EX::syntax();
}

template <class T>
op_ptr gpu_ti_arithmetic<checknan<T>>::create_reinterpret(const op_ptr& x) const {
  // Holds a reference of its own, so the node stays alive during the call even if the caller's
  // pointer changes.
  op_ptr held = x;
  return gpu_ti<T>::info.create_reinterpret(held);
}

// The result is a node of plain T; the checknan property is not carried by the node built here.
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

// Goes to the plain type and back: checknan<unsigned int> gives int and from that checknan<int>.
// For bool and the floating types the inner call already raises the internal error.
template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::signed_type() const {
  return gpu_ti<T>::info.signed_type()->checknan_type();
}

template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::unsigned_type() const {
  return gpu_ti<T>::info.unsigned_type()->checknan_type();
}

// Unlike the two methods above, this returns the plain unsigned type, so the result is not a
// checknan descriptor.
template <class T>
const gpu_ti_base* gpu_ti_arithmetic<checknan<T>>::same_width_uint_type() const {
  return gpu_ti<T>::info.same_width_uint_type();
}

// Here the checknan type is kept: the resource is made for checknan<T> elements, while the nodes
// above are built for T.
template <class T>
resource_impl* gpu_ti_arithmetic<checknan<T>>::uav_create(Tuint size_words) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    return new uav_impl<checknan<T>>(size_words, nullptr, nullptr);
}

template <class T>
resource_impl* gpu_ti_arithmetic<checknan<T>>::uav_create_fromtex(Tuint size_words, texbuf* tex,
                                     texbuf* tex2) const {
  if constexpr (std::is_same_v<T, bool>)
    internal_error();
  else
    return new uav_impl<checknan<T>>(size_words, tex, tex2);
}

template <class T>
resource_impl* gpu_ti_arithmetic<checknan<T>>::lds_create_fromsizescope(
    std::uint64_t size, memory::scope scope) const {
  if constexpr (std::is_same_v<T, bool>) {
    internal_error();
  } else {
    if (scope == memory::thread) return new private_impl<checknan<T>>(size);
    if (scope == memory::threadgroup) return new lds_impl<checknan<T>>(size);
    std::abort();
  }
}

template <class T>
void gpu_ti_arithmetic<checknan<T>>::makeref(const op_ptr& pos, std::uint64_t offset,
                                             std::uint32_t size, intrusive_ptr<resource_impl>& resource,
                                             std::uint32_t elesize, gpu_writer_base_impl** target) const {
  makeref_common(this->width(), pos, offset, size, resource, elesize, target);
}

// The byte copies of the plain descriptor of T.
template <class T>
void gpu_ti_arithmetic<checknan<T>>::store_bytes(bool flag, const void* value, void* bytes) const {
  checked_store_bytes<T>(flag, value, bytes);
}

template <class T>
void gpu_ti_arithmetic<checknan<T>>::load_bytes(bool flag, void* value, const void* bytes) const {
  checked_load_bytes<T>(flag, value, bytes);
}

// ---------------------------------------------------------------------------------------------
// Pointer descriptors.

namespace {
// Left undefined for anything that is not a pointer, so a wrong use fails to compile. For
// checknan<T>* the result is checknan<T>, not T.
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

// Pointers to pointers have no descriptor.
template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::pointer_type() const {
  internal_error();
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::pointee_type() const {
  return &gpu_ti<typename pointee_of<P>::type>::info;
}

// Returns the pointer type itself, as does release_type(). T* therefore does not turn into
// checknan<T>*, nor the other way round; to change that, go through pointee_type() and
// pointer_type().
template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::checknan_type() const {
  return &gpu_ti<P>::info;
}

template <class P>
const gpu_ti_base* gpu_ti_pointer<P>::release_type() const {
  return &gpu_ti<P>::info;
}

// Fixed, not taken from the host's pointer size, and in step with the unsigned long long used to
// carry the bits.
template <class P>
unsigned int gpu_ti_pointer<P>::width() const {
  return 8;
}

template <class P>
std::string gpu_ti_pointer<P>::type_name() const {
  return pointee_type()->type_name() + "*";
}

// Pointers belong to none of the four number classes, so these tests all answer false and only
// is_pointer() recognises them.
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

// There is no conversion by value to a pointer; callers must use create_reinterpret().
template <class P>
op_ptr gpu_ti_pointer<P>::create_convert(const op_ptr&) const {
  internal_error();
}

// Pointer bits travel as unsigned long long; a pointer made from other bits is global.
template <class P>
op_ptr gpu_ti_pointer<P>::create_reinterpret(const op_ptr& x) const {
  // A bool holds only a truth value, which cannot serve as an address.
  if (x->type_info() == &gpu_ti<bool>::info) internal_error();
  return op_ptr(new OP_REINTERPRET<P>(x));
}

// The parts are joined as an unsigned long long first, so the same counts are accepted as there:
// one, two, four or eight parts.
template <class P>
op_ptr gpu_ti_pointer<P>::create_combine(op_vector parts) const {
  return create_reinterpret(gpu_ti<unsigned long long>::info.create_combine(std::move(parts)));
}

template <class P>
op_vector gpu_ti_pointer<P>::create_split(const op_ptr& x) const {
  // After this step the value is 8 bytes wide, so a pointer split into pointers gives exactly one
  // piece.
  if (x->type_info()->is_pointer())
    return create_split(gpu_ti<unsigned long long>::info.create_reinterpret(x));
  op_vector parts;
  // Only an 8-byte value yields a piece. An unsigned int gives 4 / 8 = 0 and so an empty vector,
  // as in the scalar version.
  if (x->type_info()->width() / 8 == 1) parts.push_back(create_reinterpret(x));
  return parts;
}

template <class P>
bool gpu_ti_pointer<P>::compute_constant(op_base& op) const {
  // The argument is a bool, not a pointer or an unsigned long long, so the node is asked in its
  // bool form.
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
void gpu_ti_pointer<P>::makeref(const op_ptr& pos, std::uint64_t offset,
                                std::uint32_t size, intrusive_ptr<resource_impl>& resource,
                                std::uint32_t elesize, gpu_writer_base_impl** target) const {
  makeref_common(8, pos, offset, size, resource, elesize, target);
}

// A pointer is stored as its 8 bytes, whatever it points to; it is never loaded from bytes.
template <class P>
void gpu_ti_pointer<P>::store_bytes(bool flag, const void* value, void* bytes) const {
  checked_store_bytes<void*>(flag, value, bytes);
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
// void has no checknan form, so it stands for itself in both directions and callers need no
// special case.
const gpu_ti_base* gpu_ti<void>::checknan_type() const { return this; }
const gpu_ti_base* gpu_ti<void>::release_type() const { return this; }
// With width 0, splitting a void value into a scalar type gives no pieces.
unsigned int gpu_ti<void>::width() const { return 0; }

// Built from the C++ type and not from the name tables, so this works without a build device.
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
// Answers false instead of raising an error, so constant folding can ask a node without a value
// like any other.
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
// Each type needs exactly one such object, because tests such as the one for bool in
// create_reinterpret() compare addresses and never contents.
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
// The template bodies exist only here, so other translation units rely on these instantiations. A
// new scalar type has to be in the list, and it also needs an element number and a name in both
// tables.
TAMRIX_FOR_EACH_SCALAR(TAMRIX_DEFINE_DESCRIPTORS)
#undef TAMRIX_DEFINE_DESCRIPTORS

#define TAMRIX_INDEX_ENTRIES(T) &gpu_ti<T>::info, &gpu_ti<checknan<T>>::info,
#define TAMRIX_POINTER_INDEX_ENTRIES(T) &gpu_ti<T*>::info, &gpu_ti<checknan<T>*>::info,
const gpu_ti_base* const type_index_table[type_index_count] = {
    TAMRIX_FOR_EACH_SCALAR(TAMRIX_INDEX_ENTRIES)
    TAMRIX_FOR_EACH_SCALAR(TAMRIX_POINTER_INDEX_ENTRIES)};
#undef TAMRIX_INDEX_ENTRIES
#undef TAMRIX_POINTER_INDEX_ENTRIES

// Searches by address. The table holds plain and checknan descriptors in pairs, first for values
// and then for pointers: the scalar at position k of the list, counted from 0, has index 2k and
// its checknan form 2k + 1. Changing the list's order therefore changes the indices.
int type_index_of(const gpu_ti_base* t) {
  for (int i = 0; i < type_index_count; ++i)
    if (type_index_table[i] == t) return i;
  // void is not in the table and ends here, so callers must handle -1 before they use the result
  // as an index.
  return -1;
}

}  // namespace tamrix::impl
