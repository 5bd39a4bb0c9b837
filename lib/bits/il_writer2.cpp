// The generation state, its reset, the Metal prelude and the kernel source writer.
#include "bits/il_writer2.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>
#include <iostream>
#include <cfloat>
#include <deque>
#include <ios>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/pointer.hpp"
#include "bits/resource.hpp"
#include "bits/scope.hpp"

namespace tamrix::impl {

namespace {

template <class Set>
void fresh_hash_set(Set& set) {
  Set().swap(set);
  set.max_load_factor(1.0f);
}

template <class Vector>
void fresh_vector(Vector& v) {
  Vector().swap(v);
}

// Ahead of every Metal kernel. A real Metal compiler must accept it as it stands: it relies only
// on the standard Metal library (as_type, clz, popcount, mulhi, vector types, address spaces).
constexpr char prelude_text[] = R"PRELUDE(
#define METAL_WORKAROUND 1
using namespace metal;

template <bool SIGNED, typename HI> class tamrix_integer64;
typedef tamrix_integer64<true, int> tamrix_int64;
typedef tamrix_integer64<false, uint> tamrix_uint64;
inline tamrix_uint64 abs(tamrix_int64 a);
inline tamrix_uint64 abs(tamrix_uint64 a);

#if METAL_WORKAROUND
template <typename T> inline T make_vec(T a) { return a; }
template <typename RET, typename A, typename B> inline RET make_vec(A a, B b)
{ RET r; r.x = a; r.y = b; return r; }
template <typename RET, typename A, typename B, typename C> inline RET make_vec(A a, B b, C c)
{ RET r; r.x = a; r.y = b; r.z = c; return r; }
template <typename RET, typename A, typename B, typename C, typename D> inline RET make_vec(A a, B b, C c, D d)
{ RET r; r.x = a; r.y = b; r.z = c; r.w = d; return r; }
#endif

template <bool B> struct tamrix_bool_tag {};

// Long division of m digits by n digits, base 65536, least significant digit first; m >= n > 0.
template <int m, int n>
inline void divmnu(thread ushort *q, thread ushort *r, thread const ushort *u, thread const ushort *v)
{
  const uint b = 65536u;
  if (n == 1) {
    uint k = 0u;
    for (int j = m - 1; j >= 0; j--) {
      uint t = k * b + u[j];
      q[j] = static_cast<ushort>(t / v[0]);
      k = t - q[j] * static_cast<uint>(v[0]);
    }
    r[0] = static_cast<ushort>(k);
    return;
  }
  int s = static_cast<int>(clz(v[n - 1]));
  ushort vn[n];
  ushort un[m + 1];
  for (int i = n - 1; i > 0; i--)
    vn[i] = static_cast<ushort>((static_cast<uint>(v[i]) << s) | (static_cast<uint>(v[i - 1]) >> (16 - s)));
  vn[0] = static_cast<ushort>(static_cast<uint>(v[0]) << s);
  un[m] = static_cast<ushort>(static_cast<uint>(u[m - 1]) >> (16 - s));
  for (int i = m - 1; i > 0; i--)
    un[i] = static_cast<ushort>((static_cast<uint>(u[i]) << s) | (static_cast<uint>(u[i - 1]) >> (16 - s)));
  un[0] = static_cast<ushort>(static_cast<uint>(u[0]) << s);
  for (int j = m - n; j >= 0; j--) {
    uint top = un[j + n] * b + un[j + n - 1];
    uint qhat = top / vn[n - 1];
    uint rhat = top - qhat * vn[n - 1];
    while (qhat >= b || qhat * vn[n >= 2 ? n - 2 : 0] > b * rhat + un[j + (n >= 2 ? n - 2 : 0)]) {
      qhat -= 1u;
      rhat += vn[n - 1];
      if (rhat >= b) break;
    }
    int k = 0;
    int t;
    for (int i = 0; i < n; i++) {
      uint p = qhat * vn[i];
      t = static_cast<int>(un[i + j]) - k - static_cast<int>(p & 0xFFFFu);
      un[i + j] = static_cast<ushort>(t);
      k = static_cast<int>(p >> 16) - (t >> 16);
    }
    t = static_cast<int>(un[j + n]) - k;
    un[j + n] = static_cast<ushort>(t);
    q[j] = static_cast<ushort>(qhat);
    if (t < 0) {
      q[j] = static_cast<ushort>(q[j] - 1u);
      k = 0;
      for (int i = 0; i < n; i++) {
        t = static_cast<int>(un[i + j]) + static_cast<int>(vn[i]) + k;
        un[i + j] = static_cast<ushort>(t);
        k = t >> 16;
      }
      un[j + n] = static_cast<ushort>(un[j + n] + k);
    }
  }
  for (int i = 0; i < n; i++)
    r[i] = static_cast<ushort>((static_cast<uint>(un[i]) >> s) | (static_cast<uint>(un[i + 1]) << (16 - s)));
}

// A 64-bit integer held in two 32-bit words, for GPUs without native 64-bit integers.
template <bool SIGNED, typename HI>
class tamrix_integer64 {
public:
  uint lo;
  HI hi;

  tamrix_integer64() = default;
  tamrix_integer64(uint l, uint h) : lo(l), hi(static_cast<HI>(h)) {}
  tamrix_integer64(bool v) : lo(v ? 1u : 0u), hi(static_cast<HI>(0u)) {}
  tamrix_integer64(char v) : lo(static_cast<uint>(static_cast<int>(v))), hi(static_cast<HI>(v < 0 ? 0xFFFFFFFFu : 0u)) {}
  tamrix_integer64(uchar v) : lo(v), hi(static_cast<HI>(0u)) {}
  tamrix_integer64(short v) : lo(static_cast<uint>(static_cast<int>(v))), hi(static_cast<HI>(v < 0 ? 0xFFFFFFFFu : 0u)) {}
  tamrix_integer64(ushort v) : lo(v), hi(static_cast<HI>(0u)) {}
  tamrix_integer64(int v) : lo(static_cast<uint>(v)), hi(static_cast<HI>(v < 0 ? 0xFFFFFFFFu : 0u)) {}
  tamrix_integer64(uint v) : lo(v), hi(static_cast<HI>(0u)) {}
  tamrix_integer64(float v) { set_integer_part(v); }
  tamrix_integer64(half v) { set_integer_part(static_cast<float>(v)); }
  template <typename F> explicit tamrix_integer64(F v) { set_integer_part(v); }
  template <bool S2, typename H2> explicit tamrix_integer64(tamrix_integer64<S2, H2> v)
    : lo(v.lo), hi(static_cast<HI>(v.hi)) {}

  uint2 to_uint2() const { return make_vec<uint2>(lo, static_cast<uint>(hi)); }
  static tamrix_integer64 from_uint2(uint2 v) { return tamrix_integer64(v.x, v.y); }

  bool is_negative() const { return SIGNED && static_cast<int>(hi) < 0; }

  explicit operator bool() const { return (lo | static_cast<uint>(hi)) != 0u; }
  explicit operator char() const { return static_cast<char>(lo); }
  explicit operator uchar() const { return static_cast<uchar>(lo); }
  explicit operator short() const { return static_cast<short>(lo); }
  explicit operator ushort() const { return static_cast<ushort>(lo); }
  explicit operator int() const { return static_cast<int>(lo); }
  explicit operator uint() const { return lo; }
  template <typename F> explicit operator F() const { return to_floating<F>(tamrix_bool_tag<(sizeof(F) >= 8)>()); }

  friend tamrix_integer64 operator+(tamrix_integer64 a, tamrix_integer64 b)
  {
    tamrix_integer64 r;
    r.lo = a.lo + b.lo;
    r.hi = static_cast<HI>(static_cast<uint>(a.hi) + static_cast<uint>(b.hi) + (r.lo < b.lo ? 1u : 0u));
    return r;
  }
  friend tamrix_integer64 operator-(tamrix_integer64 a) { return ~a + tamrix_integer64(1u, 0u); }
  friend tamrix_integer64 operator-(tamrix_integer64 a, tamrix_integer64 b) { return a + -b; }
  friend tamrix_integer64 operator*(tamrix_integer64 a, tamrix_integer64 b)
  {
    tamrix_integer64 r;
    r.lo = a.lo * b.lo;
    r.hi = static_cast<HI>(mulhi(a.lo, b.lo) + static_cast<uint>(a.hi) * b.lo + a.lo * static_cast<uint>(b.hi));
    return r;
  }

  static tamrix_integer64 divmod(tamrix_integer64 a, tamrix_integer64 b, bool remainder)
  {
    bool negative = remainder ? a.is_negative() : a.is_negative() != b.is_negative();
    ushort4 ud = as_type<ushort4>(abs(a).to_uint2());
    ushort4 vd = as_type<ushort4>(abs(b).to_uint2());
    ushort u[4] = {ud.x, ud.y, ud.z, ud.w};
    ushort v[4] = {vd.x, vd.y, vd.z, vd.w};
    ushort q[4] = {0, 0, 0, 0};
    ushort r[4] = {0, 0, 0, 0};
    if (v[3] != 0) divmnu<4, 4>(q, r, u, v);
    else if (v[2] != 0) divmnu<4, 3>(q, r, u, v);
    else if (v[1] != 0) divmnu<4, 2>(q, r, u, v);
    else divmnu<4, 1>(q, r, u, v);
    thread ushort *d = remainder ? r : q;
    tamrix_integer64 res = from_uint2(as_type<uint2>(make_vec<ushort4>(d[0], d[1], d[2], d[3])));
    return negative ? -res : res;
  }
  friend tamrix_integer64 operator/(tamrix_integer64 a, tamrix_integer64 b) { return divmod(a, b, false); }
  friend tamrix_integer64 operator%(tamrix_integer64 a, tamrix_integer64 b) { return divmod(a, b, true); }

  friend tamrix_integer64 operator<<(tamrix_integer64 a, uint c)
  {
#if METAL_WORKAROUND
    if (c == 0u) return a;
#endif
    tamrix_integer64 r;
    if (c >= 32u) {
      r.hi = static_cast<HI>(a.lo << ((c - 32u) & 31u));
      r.lo = 0u;
    } else {
      r.hi = static_cast<HI>((static_cast<uint>(a.hi) << c) | (a.lo >> ((32u - c) & 31u)));
      r.lo = a.lo << c;
    }
    return r;
  }
  friend tamrix_integer64 operator>>(tamrix_integer64 a, uint c)
  {
#if METAL_WORKAROUND
    if (c == 0u) return a;
#endif
    tamrix_integer64 r;
    if (c >= 32u) {
      r.lo = static_cast<uint>(a.hi >> ((c - 32u) & 31u));
      r.hi = static_cast<HI>(a.is_negative() ? 0xFFFFFFFFu : 0u);
    } else {
      r.lo = (a.lo >> c) | (static_cast<uint>(a.hi) << ((32u - c) & 31u));
      r.hi = a.hi >> c;
    }
    return r;
  }

  friend tamrix_integer64 operator&(tamrix_integer64 a, tamrix_integer64 b)
  { return tamrix_integer64(a.lo & b.lo, static_cast<uint>(a.hi & b.hi)); }
  friend tamrix_integer64 operator|(tamrix_integer64 a, tamrix_integer64 b)
  { return tamrix_integer64(a.lo | b.lo, static_cast<uint>(a.hi | b.hi)); }
  friend tamrix_integer64 operator^(tamrix_integer64 a, tamrix_integer64 b)
  { return tamrix_integer64(a.lo ^ b.lo, static_cast<uint>(a.hi ^ b.hi)); }
  friend tamrix_integer64 operator~(tamrix_integer64 a) { return tamrix_integer64(~a.lo, ~static_cast<uint>(a.hi)); }

  friend bool operator==(tamrix_integer64 a, tamrix_integer64 b) { return a.lo == b.lo && a.hi == b.hi; }
  friend bool operator!=(tamrix_integer64 a, tamrix_integer64 b) { return a.lo != b.lo || a.hi != b.hi; }
  friend bool operator<(tamrix_integer64 a, tamrix_integer64 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
  friend bool operator>(tamrix_integer64 a, tamrix_integer64 b) { return b < a; }
  friend bool operator<=(tamrix_integer64 a, tamrix_integer64 b) { return !(b < a); }
  friend bool operator>=(tamrix_integer64 a, tamrix_integer64 b) { return !(a < b); }

private:
  template <typename F> F to_floating(tamrix_bool_tag<true>) const
  { return static_cast<F>(hi) * static_cast<F>(4294967296.0f) + static_cast<F>(lo); }
  // Narrow floating types: round the magnitude once, with the dropped bits kept as a sticky bit.
  template <typename F> F to_floating(tamrix_bool_tag<false>) const
  {
    tamrix_integer64 m = is_negative() ? -*this : *this;
    uint mhi = static_cast<uint>(m.hi);
    float f;
    if (mhi == 0u) {
      f = static_cast<float>(m.lo);
    } else {
      uint s = clz(mhi);
      uint top = s == 0u ? mhi : (mhi << s) | (m.lo >> (32u - s));
      if ((m.lo << s) != 0u) top |= 1u;
      f = static_cast<float>(top) * as_type<float>((159u - s) << 23);
    }
    return static_cast<F>(is_negative() ? -f : f);
  }
  // The integer part of a floating value; out of range it saturates, NaN gives 0.
  template <typename F> void set_integer_part(F v)
  {
    const F two63 = static_cast<F>(9223372036854775808.0f);
    if (!(v == v)) {
      lo = 0u;
      hi = static_cast<HI>(0u);
      return;
    }
    if (SIGNED ? v >= two63 : v >= two63 + two63) {
      lo = 0xFFFFFFFFu;
      hi = static_cast<HI>(SIGNED ? 0x7FFFFFFFu : 0xFFFFFFFFu);
      return;
    }
    if (SIGNED ? v <= -two63 : v < static_cast<F>(0)) {
      lo = 0u;
      hi = static_cast<HI>(SIGNED ? 0x80000000u : 0u);
      return;
    }
    bool negative = v < static_cast<F>(0);
    F m = negative ? -v : v;
    uint h = static_cast<uint>(m / static_cast<F>(4294967296.0f));
    lo = static_cast<uint>(m - static_cast<F>(h) * static_cast<F>(4294967296.0f));
    hi = static_cast<HI>(h);
    if (negative) *this = -*this;
  }
};

template <typename T> inline device T *operator+(device T *p, tamrix_int64 o)
{ return p + as_type<ptrdiff_t>(o.to_uint2()); }
template <typename T> inline threadgroup T *operator+(threadgroup T *p, tamrix_int64 o)
{ return p + as_type<ptrdiff_t>(o.to_uint2()); }
template <typename T> inline thread T *operator+(thread T *p, tamrix_int64 o)
{ return p + as_type<ptrdiff_t>(o.to_uint2()); }

template <bool S, typename H> inline tamrix_integer64<S, H> tamrix_rotate64(tamrix_integer64<S, H> a, uint b)
{
  b &= 63u;
#if METAL_WORKAROUND
  if (b == 0u) return a;
  if (b == 32u) return tamrix_integer64<S, H>(static_cast<uint>(a.hi), a.lo);
#endif
  uint l = a.lo, h = static_cast<uint>(a.hi);
  if (b > 32u) { uint t = l; l = h; h = t; b -= 32u; }
  return tamrix_integer64<S, H>((l << b) | (h >> (32u - b)), (h << b) | (l >> (32u - b)));
}
inline tamrix_int64 rotate(tamrix_int64 a, uint b) { return tamrix_rotate64(a, b); }
inline tamrix_int64 rotate(tamrix_int64 a, int b) { return tamrix_rotate64(a, static_cast<uint>(b)); }
inline tamrix_uint64 rotate(tamrix_uint64 a, uint b) { return tamrix_rotate64(a, b); }
inline tamrix_uint64 rotate(tamrix_uint64 a, int b) { return tamrix_rotate64(a, static_cast<uint>(b)); }

inline uint tamrix_clz64(uint l, uint h)
{
#if METAL_WORKAROUND
  if ((l | h) == 0u) return 64u;
#endif
  return h != 0u ? clz(h) : 32u + clz(l);
}
inline uint clz(tamrix_int64 a) { return tamrix_clz64(a.lo, static_cast<uint>(a.hi)); }
inline uint clz(tamrix_uint64 a) { return tamrix_clz64(a.lo, a.hi); }
inline uint popcount(tamrix_int64 a) { return popcount(a.lo) + popcount(static_cast<uint>(a.hi)); }
inline uint popcount(tamrix_uint64 a) { return popcount(a.lo) + popcount(a.hi); }

inline tamrix_uint64 abs(tamrix_uint64 a) { return a; }
inline tamrix_uint64 abs(tamrix_int64 a) { return tamrix_uint64(a.is_negative() ? -a : a); }
inline tamrix_int64 min(tamrix_int64 a, tamrix_int64 b) { return a < b ? a : b; }
inline tamrix_uint64 min(tamrix_uint64 a, tamrix_uint64 b) { return a < b ? a : b; }
inline tamrix_int64 max(tamrix_int64 a, tamrix_int64 b) { return a < b ? b : a; }
inline tamrix_uint64 max(tamrix_uint64 a, tamrix_uint64 b) { return a < b ? b : a; }
inline tamrix_int64 clamp(tamrix_int64 x, tamrix_int64 lo, tamrix_int64 hi) { return min(max(x, lo), hi); }
inline tamrix_uint64 clamp(tamrix_uint64 x, tamrix_uint64 lo, tamrix_uint64 hi) { return min(max(x, lo), hi); }

template <typename TO, typename FROM> inline TO reinterpret_help(TO, FROM from) { return as_type<TO>(from); }
template <typename TO, bool S, typename H> inline TO reinterpret_help(TO, tamrix_integer64<S, H> from)
{ return as_type<TO>(from.to_uint2()); }
template <bool S, typename H, typename FROM>
inline tamrix_integer64<S, H> reinterpret_help(tamrix_integer64<S, H>, FROM from)
{ return tamrix_integer64<S, H>::from_uint2(as_type<uint2>(from)); }
template <bool S1, typename H1, bool S2, typename H2>
inline tamrix_integer64<S1, H1> reinterpret_help(tamrix_integer64<S1, H1>, tamrix_integer64<S2, H2> from)
{ return tamrix_integer64<S1, H1>(from); }
template <typename TO, typename FROM> inline TO reinterpret(FROM from) { return reinterpret_help(TO(), from); }
)PRELUDE";

}  // namespace

generation_state::generation_state() {
  for (auto* set : {&extensions, &includes}) set->max_load_factor(1.0f);
  declared_samplers.max_load_factor(1.0f);
  const auto all = std::ios::badbit | std::ios::failbit | std::ios::eofbit;
  decls.exceptions(all);
  body.exceptions(all);
  body.precision(20);
}

generation_state::~generation_state() = default;

generation_state& gen_state() noexcept {
  static generation_state state;
  return state;
}

namespace {
// The state exists from load on, before any kernel is built.
[[maybe_unused]] const bool state_made_at_load = (gen_state(), true);
}  // namespace

void reset_generation_state() {
  generation_state& g = gen_state();
  fresh_vector(g.unmapped_params);
  fresh_vector(g.mapped_params);
  fresh_hash_set(g.extensions);
  fresh_hash_set(g.includes);
  fresh_hash_set(g.declared_samplers);
  g.union_counter = 0;
  g.scope_counter = 0;
  g.reg_counter = 0;
  g.resource_counter = 0;
  fresh_vector(g.decl_writers);
  fresh_vector(g.body_writers);
  for (auto& pools : g.lds_pools) std::remove_reference_t<decltype(pools)>().swap(pools);
  for (auto& table : g.ptr_resources) std::remove_reference_t<decltype(table)>().swap(table);
  fresh_vector(g.local_decl_writers);
  fresh_vector(g.private_decl_writers);
  std::string().swap(g.gather_buffer_name);
  g.decls.str(std::string());
  g.body.str(std::string());
  auto& head = varlist<resource_info>::head;
  while (head.linked()) head.next->unlink();
}

std::string_view metal_prelude() noexcept {
  // The raw string starts with a line break that only keeps the source readable.
  return std::string_view(prelude_text + 1, sizeof prelude_text - 2);
}

const char* image_channel_word(const image_resource_info& image) {
  if (image.type->is_float() || image.format.normalized) return "float";
  return image.type->is_signed() ? "int" : "uint";
}

namespace {

const char* image_access_word(const image_resource_info& image) {
  if (!image.is_written) return "access::sample";
  return image.is_read ? "access::read_write" : "access::write";
}

void write_parameter(std::ostream& out, const resource_info& resource) {
  if (auto* image = dynamic_cast<const image_resource_info*>(&resource)) {
    out << "texture" << image->dims << "d" << (image->is_array ? "_array" : "") << "<"
        << image_channel_word(*image) << ", " << image_access_word(*image) << "> "
        << image->name();
    return;
  }
  out << resource.addrspace_metal().second << " " << (resource.is_written ? "" : "const ")
      << resource.ptr_type_name() << " " << resource.name();
}

}  // namespace

std::vector<char> write_kernel_source(std::string_view kernel_name) {
  generation_state& g = gen_state();
  std::ostringstream out;
  out.exceptions(std::ios::badbit | std::ios::failbit);
  out << "// Kernel: " << kernel_name << "\n\n";

  std::vector<std::string> includes(g.includes.begin(), g.includes.end());
  std::sort(includes.begin(), includes.end());
  for (const auto& name : includes) out << "#include \"" << name << "\"\n";

  out << metal_prelude();
  out << "using namespace metal;\n"
         "kernel void tamrix_kernel(uint local_id [[thread_index_in_threadgroup]],\n"
         "uint group_id [[threadgroup_position_in_grid]]";

  // Parameters bound to host memory objects first, then the kernel's own, all on one line.
  const auto mapped = g.mapped_params;
  const auto unmapped = g.unmapped_params;
  // A kernel without memory parameters ends its parameter list here.
  out << (mapped.empty() && unmapped.empty() ? "\n" : ",\n");
  bool first = true;
  for (const auto* list : {&mapped, &unmapped}) {
    for (const auto& resource : *list) {
      if (!first) out << ", ";
      first = false;
      write_parameter(out, *resource);
    }
  }
  out << "\n)\n{\n";

  for (const auto& w : g.local_decl_writers) w(out);
  for (const auto& w : g.decl_writers) w(out);
  out << g.decls.str();
  for (const auto& w : g.private_decl_writers) w(out);
  for (const auto& w : g.body_writers) w(out);
  out << g.body.str();
  out << "}\n";

  const std::string text = out.str();
  return std::vector<char>(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------------
// Graph passes

bool optimise_pass = false;
bool final_writeloop = false;

namespace {

template <class F>
void for_each_node(F&& f) {
  varlist<op_base>::for_each_oldest_first(std::forward<F>(f));
}

template <class F>
void for_each_dep_user(op_base* node, F&& f) {
  walk_oldest_first(node->refs_dep, &dep_link::member, [&](dep_link* l) { f(l->THIS); });
}

OP_SCOPE_ENTRY* as_entry(op_base* node) { return dynamic_cast<OP_SCOPE_ENTRY*>(node); }

void move_to_stage(op_base* node, int stage) noexcept {
  node->opti_base::link_into(optimize_stage_list[stage]);
  node->optimisation_stage = stage;
}

// Stage 1. A node attached to the block it was recorded in executes there and stays there: users
// in enclosing blocks are ordered after that whole block by the automatic dependencies. A node
// nobody attached goes to the innermost block that holds every block in which a user needs it.
// Either way the block that declares a register (the node that writes no other node's register)
// must also hold every node that writes it, however long the chain of writers; a writer itself
// stays where it is: moving it out of its block would make a conditional write unconditional.
void place(op_base* x) {
  OP_SCOPE_ENTRY* position = x->recorded_in.get();
  if (position == nullptr) {
    for_each_user(x, [&](op_base* user) {
      position = common_scope(position, user->placement.get());
    });
  }
  if (!x->replace) {
    std::vector<op_base*> writers{x};
    while (!writers.empty()) {
      op_base* w = writers.back();
      writers.pop_back();
      walk_oldest_first(w->refs_replace, &replace_link::member, [&](replace_link* link) {
        if (link->THIS != x) position = common_scope(position, link->THIS->placement.get());
        writers.push_back(link->THIS);
      });
    }
  }
  if (position == x->placement.get()) return;
  if (position != nullptr && static_cast<op_base*>(position) == x) return;  // its own block
  if (position == nullptr)
    x->placement.clear();
  else
    x->placement.set(weak_intrusive_ptr<OP_SCOPE_ENTRY>(position), position->placed_members);
  // The operands' placement depends on this node's.
  requeue_optimize(x);
  for (operand_link& op : x->ops) requeue_optimize(op.get());
}

}  // namespace

OP_SCOPE_ENTRY* common_scope(OP_SCOPE_ENTRY* a, OP_SCOPE_ENTRY* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  while (a->depth > b->depth) a = a->parent_entry.get();
  while (b->depth > a->depth) b = b->parent_entry.get();
  while (a != b) {
    a = a->parent_entry.get();
    b = b->parent_entry.get();
  }
  return a;
}

void run_stage(int stage, const std::function<void(op_base*)>& work) {
  varlist_core<opti_base>& below = optimize_stage_list[stage - 1];
  while (below.linked()) {
    const op_ptr node(stage_member(below.prev));  // the one that has waited longest
    move_to_stage(node.get(), stage);
    work(node.get());
  }
}

void optimize_global_storage() {
  for_each_node([](op_base* node) { requeue_optimize(node); });
  run_stage(1, place);
  if (!optimise_pass) return;
  optimize_after_placement();
}

namespace {

void remove_auto_dependencies() noexcept;

// Marks live (pass_state 1) every node that a node with a side effect needs, through operands,
// shared registers and the blocks it was recorded in; drops the rest from the block exits and
// unlinks them, so that they die. The outermost block stays whatever it holds: the kernel
// generator holds its exit, so it could not die.
void remove_dead_nodes() {
  std::vector<op_base*> stack;
  for_each_node([&](op_base* x) {
    x->pass_state = 0;
    if (!x->is_pure()) stack.push_back(x);
    if (OP_SCOPE_ENTRY* entry = as_entry(x); entry != nullptr && !entry->parent_entry)
      stack.push_back(x);
  });
  while (!stack.empty()) {
    op_base* n = stack.back();
    stack.pop_back();
    if (n->pass_state == 1) continue;
    n->pass_state = 1;
    if (OP_SCOPE_ENTRY* entry = as_entry(n)) entry->exit.get()->pass_state = 1;
    for (operand_link& op : n->ops) stack.push_back(op.get());
    walk_oldest_first(n->refs_replace, &replace_link::member,
                      [&](replace_link* link) { stack.push_back(link->THIS); });
    if (n->replace) stack.push_back(n->replace.get());
    if (n->recorded_in.is_set()) stack.push_back(n->recorded_in.get());
  }

  std::vector<op_ptr> exits;
  varlist<OP_SCOPE_EXIT>::for_each_oldest_first([&](OP_SCOPE_EXIT* x) { exits.emplace_back(x); });
  for (const op_ptr& x : exits) {
    for (std::size_t i = 0; i < x->ops.size();) {
      op_base* operand = x->ops[i].get();
      if (operand->pass_state == 1) {
        ++i;
        continue;
      }
      put_back_to_stage0(operand);
      if (i + 1 != x->ops.size()) operand_link_assign(x->ops[i], x->ops.back());
      x->ops.pop_back();
      requeue_optimize(x.get());
    }
  }

  // The dead nodes are held until every link between them is gone, so that none dies while
  // another is being unlinked.
  std::vector<op_ptr> dead;
  for_each_node([&](op_base* x) {
    if (x->pass_state == 0) dead.emplace_back(x);
  });
  for (const op_ptr& x : dead) {
    x->ops.clear();
    replace_link_assign_op(x.get(), nullptr);
    std::vector<op_base*> writers;
    walk_oldest_first(x->refs_replace, &replace_link::member,
                      [&](replace_link* link) { writers.push_back(link->THIS); });
    for (op_base* w : writers) replace_link_assign_op(w, nullptr);
  }
  dead.clear();
  // A dead node that a holder outside the graph still keeps (a handle of the caller) is left to
  // it, alone, as its death would have left the graph: nothing waits for it any more (what waited
  // for a memory access now waits for what the access waited for).
  std::vector<op_base*> kept;
  for_each_node([&](op_base* x) {
    if (x->pass_state == 0) kept.push_back(x);
  });
  for (op_base* x : kept) {
    std::vector<op_base*> waiting;
    for_each_dep_user(x, [&](op_base* user) { waiting.push_back(user); });
    for (op_base* user : waiting) {
      remove_dependency(user, x);
      if (x->as_op_mem() == nullptr) continue;
      for (dep_link* d : x->deps)
        if (d->key != user && d->key->pass_state == 1) add_dependency(user, d->key);
    }
    x->deps.clear();
    x->deps_sum = 0;
  }
}

// The resources every pointer value may point to (storage_bits, one bit per memory id): its own
// for an address taken, every one of its memory space for a pointer made from bits, the union of
// the sources for the rest; then the resource set of every memory access.
void analyse_storage() {
  const std::size_t n = gen_state().resource_counter;
  boost::dynamic_bitset<> space[4];
  for (auto& bits : space) bits.resize(n);
  varlist<resource_info>::for_each_oldest_first([&](resource_info* r) {
    const std::int32_t s = r->scope();
    if (s >= 0 && s < 4 && r->id < n) space[s].set(r->id);
  });
  std::deque<op_base*> queue;
  for_each_node([&](op_base* x) {
    x->storage_bits.clear();
    x->storage_bits.resize(n);
    if (!x->type_info()->is_pointer()) return;
    queue.push_back(x);
    const bool from_bits =
        (dynamic_cast<op_reinterpret*>(x) != nullptr && !x->ops.empty() &&
         !x->ops[0]->type_info()->is_pointer()) ||
        dynamic_cast<op_combine*>(x) != nullptr || dynamic_cast<op_split*>(x) != nullptr ||
        dynamic_cast<op_assignment*>(x) != nullptr;
    if (from_bits && x->pointer_scope >= 0 && x->pointer_scope < 4)
      x->storage_bits = space[x->pointer_scope];
    else if (auto* address = dynamic_cast<OP_GET_PTR*>(x))
      if (address->info->id < n) x->storage_bits.set(address->info->id);
  });
  auto join = [&](op_base* from, op_base* to) {
    const boost::dynamic_bitset<> joined = to->storage_bits | from->storage_bits;
    if (joined == to->storage_bits) return;
    to->storage_bits = joined;
    queue.push_back(to);
  };
  while (!queue.empty()) {
    op_base* x = queue.front();
    queue.pop_front();
    for_each_user(x, [&](op_base* user) {
      if (user->type_info()->is_pointer()) join(x, user);
    });
    if (x->replace) join(x, x->replace.get());
  }
  varlist<op_mem>::for_each_oldest_first([](op_mem* m) { m->set_resource_set(); });
}

// Every node's bit set of the memory accesses it depends on, directly or through other nodes
// (the accesses numbered 1 to n, oldest first), with the automatic dependencies counted.
void number_memory_accesses() {
  for_each_node([](op_base* x) { x->mem_order = 0; });
  std::int32_t count = 0;
  varlist<op_mem>::for_each_oldest_first([&](op_mem* m) { m->mem_order = ++count; });
  set_auto_deps();
  for_each_node([](op_base* x) { x->pass_state = 0; });
  for_each_node([&](op_base* x) { compute_pred_bits(x, std::size_t(count) + 1); });
  remove_auto_dependencies();
}

// Merges neighbouring linear accesses into vector groups, the largest groups first (on Metal
// reads of at most 4 lanes, and no 8-byte values).
void group_memory_accesses() {
  const bool metal = require_build_device().backend_id == backend_metal;
  varlist<op_mem_linear>::for_each_oldest_first([](op_mem_linear* m) { m->split_address(); });
  std::vector<op_ptr> reads, writes;
  varlist<op_mem_read>::for_each_oldest_first([&](op_mem_read* r) {
    auto* m = dynamic_cast<op_mem_linear*>(r);
    if (m == nullptr || m->mem_info->param_base != -1) return;
    if (metal && m->value_type()->width() > 7) return;
    reads.emplace_back(m);
  });
  varlist<op_mem_write>::for_each_oldest_first([&](op_mem_write* w) {
    auto* m = dynamic_cast<op_mem_linear*>(w);
    if (m == nullptr || (metal && m->value_type()->width() > 7)) return;
    writes.emplace_back(m);
  });
  auto pass = [](const std::vector<op_ptr>& list, std::uint32_t n, std::uint32_t m) {
    for (std::uint32_t i = 0; i < n; ++i)
      for (const op_ptr& x : list) dynamic_cast<op_mem&>(*x).group_accesses(i, n, m);
  };
  for (std::uint32_t n : {16u, 8u, 4u, 2u})
    if (!metal || n <= 4) pass(reads, n, n);
  for (std::uint32_t n : {16u, 8u, 4u})
    if (!metal || n <= 4) pass(reads, n, n - 1);
  if (!metal)
    for (std::uint32_t n : {16u, 8u}) pass(reads, n, n - 2);
  if (!metal) {
    pass(writes, 16, 16);
    pass(writes, 8, 8);
  }
  for (auto [i, n] : {std::pair<std::uint32_t, std::uint32_t>{0, 4}, {1, 4}, {2, 4}, {3, 4},
                      {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}})
    for (const op_ptr& x : writes) dynamic_cast<op_mem&>(*x).group_accesses(i, n, n);
}

// The ordered memory operations drop the orderings that the resource sets show to be needless.
void order_memory() {
  std::vector<op_ptr> nodes;
  varlist<op_mem_deporder>::for_each_oldest_first(
      [&](op_mem_deporder* m) { nodes.emplace_back(dynamic_cast<op_base*>(m)); });
  for (const op_ptr& node : nodes) node->as_op_mem()->order_deps();
}

// Last step: copies whose users can read the copied value directly go.
void remove_copies() {
  std::vector<op_ptr> copies;
  varlist<OP_COPY>::for_each_oldest_first([&](OP_COPY* c) { copies.emplace_back(c); });
  for (const op_ptr& c : copies) OP_COPY::eliminate_copy(dynamic_cast<OP_COPY*>(c.get()), true);
}

// Whether node may become a lane of a group that regrouping makes. Memory accesses keep the
// groups their merging gave them (a read joined to a group of values would become a vector
// read of other addresses).
bool joins_value_group(op_base* node) {
  return node->can_vectorize() && node->as_op_mem() == nullptr;
}

// Makes the two groups' lane-slot vectors equally long.
void equalise_slots(vec_info& a, vec_info& b) {
  const std::size_t n = std::max(a.slots.size(), b.slots.size());
  a.slots.resize(n);
  b.slots.resize(n);
}

op_base* slot_node(const weak_intrusive_ptr<op_base>& slot) {
  if (!slot.valid()) {
    std::cerr << "Calling get() on invalid weak_intrusive_ptr!" << std::endl;
    std::abort();
  }
  return slot.get();
}

// Whether another live node holds the lane of the group. One lane is one place in the group's
// register: a second node there would overwrite the first one's value, and the scheduler, which
// finds a group's nodes through its slots, would never see the first one written.
bool lane_taken(const vec_info& group, std::uint32_t lane, const op_base* node) {
  return lane < group.slots.size() && group.slots[lane].valid() && group.slots[lane].get() != node;
}

// When some nodes are the lanes of one vector register, their users become the same lanes of a
// parallel group, and the registers the lanes are written into (replace targets) a partner group
// with the same lanes; so on for the groups made, each group once.
void regroup(vec_info* first) {
  std::vector<intrusive_ptr<vec_info>> todo{intrusive_ptr<vec_info>(first)};
  std::unordered_set<vec_info*> done;
  while (!todo.empty()) {
    const intrusive_ptr<vec_info> v = std::move(todo.back());
    todo.pop_back();
    if (!done.insert(v.get()).second) continue;
    if (!v->partner_back.valid()) {
      intrusive_ptr<vec_info> w;
      for (std::size_t i = 0; i < v->slots.size(); ++i) {
        if (!v->slots[i].valid()) continue;
        op_base* n = v->slots[i].get();
        std::vector<op_ptr> users;
        for_each_user(n, [&](op_base* u) { users.emplace_back(u); });
        for (const op_ptr& u : users) {
          if (!joins_value_group(u.get())) continue;
          if (!w) w = u->vec_link ? u->vec_link : intrusive_ptr<vec_info>(new vec_info);
          if (lane_taken(*w, n->vec_lane, u.get())) continue;
          set_vec_info(u.get(), w, n->vec_lane);
        }
        slot_node(v->slots[i]);
      }
      if (w) todo.push_back(w);
    } else {
      equalise_slots(*v, *v->partner_back.get());
    }
    if (!v->partner) {
      intrusive_ptr<vec_info> a;
      for (const weak_intrusive_ptr<op_base>& slot : v->slots) {
        if (!slot.valid()) continue;
        op_base* n = slot.get();
        op_base* target = n->replace.get();
        if (target == nullptr || !joins_value_group(target)) continue;
        if (!a) a = target->vec_link ? target->vec_link : intrusive_ptr<vec_info>(new vec_info);
        if (lane_taken(*a, n->vec_lane, target)) continue;
        set_vec_info(target, a, n->vec_lane);
      }
      if (a) {
        v->partner = a;
        a->partner_back = weak_intrusive_ptr<vec_info>(v.get());
        todo.push_back(a);
      }
    } else {
      equalise_slots(*v->partner, *v);
    }
  }
}

// After copy removal: the values written by one vector store become a vector group of their own
// (a value already in another group, or one that cannot be a lane, is copied first), and the
// groups follow from it through regroup.
void regroup_written_values() {
  std::vector<intrusive_ptr<vec_info>> groups;
  varlist<vec_info>::for_each_oldest_first([&](vec_info* g) { groups.emplace_back(g); });
  for (const intrusive_ptr<vec_info>& g : groups) {
    std::vector<op_ptr> writes;
    for (const weak_intrusive_ptr<op_base>& slot : g->slots) {
      if (!slot.valid()) continue;
      op_base* w = slot.get();
      if (dynamic_cast<op_mem_write*>(w) != nullptr && w->ops.size() > 1 && !w->ops[1]->vec_link)
        writes.emplace_back(w);
    }
    if (writes.size() < 2) continue;
    const intrusive_ptr<vec_info> v(new vec_info);
    for (const op_ptr& w : writes) {
      op_ptr x = w->ops[1].ptr;
      if (x->vec_link == v) continue;
      if (x->vec_link || !x->can_vectorize()) {
        const op_ptr copy = make_op_copy(x);
        put_back_to_stage0(x.get());
        operand_link_assign(w->ops[1], copy);
        copy->placement.assign(w->placement);
        x = copy;
      }
      set_vec_info(x.get(), v, dynamic_cast<op_mem&>(*w).vec_lane);
    }
    std::size_t members = 0;
    op_base* last = nullptr;
    for (const weak_intrusive_ptr<op_base>& slot : v->slots)
      if (slot.valid()) {
        ++members;
        last = slot.get();
      }
    if (members == 1) {
      last->vec_link->slots[last->vec_lane].reset();
      last->vec_link.reset();
    } else {
      regroup(v.get());
    }
  }
}

}  // namespace

void optimize_after_placement() {
  const auto pending = [] { return optimize_stage_list[0].linked(); };
  bool storage_done = false;
  bool grouping_done = false;
  for (;;) {
    run_stage(1, place);
    run_stage(2, [](op_base* x) { x->optimize_base(); });
    run_stage(3, [](op_base* x) { x->optimize_ce(true); });
    if (pending()) continue;
    run_stage(4, [](op_base* x) { x->optimize_ce(false); });
    if (pending()) continue;
    if (!storage_done) remove_dead_nodes();
    run_stage(5, [](op_base* x) { x->optimize_align(); });
    if (!storage_done) analyse_storage();
    if (!grouping_done) {
      order_memory();
      storage_done = true;
      if (pending()) continue;
      number_memory_accesses();
      group_memory_accesses();
    }
    storage_done = grouping_done = true;
    if (!pending()) break;
  }
  // What these steps put back into stage 0 is not looked at again.
  run_stage(6, [](op_base* x) { x->optimize_mad(0); });
  run_stage(7, [](op_base* x) { x->optimize_mad(1); });
  remove_copies();
  regroup_written_values();
  check_assertion(!gb_contains_loops(), "lib/bits/il_writer2", 1099, "!gb_contains_loops()",
                  "void tamrix::impl::optimize_global_storage()", "lib/bits/il_writer2");
  clear_ce_candidates();
  clear_linear_access_index();
}

// ---------------------------------------------------------------------------------------------
// Automatic dependencies

namespace {

// x must come after y: the one dependency that says so at the level of their common block.
void auto_order(op_base* x, op_base* y) {
  if (!y->placement.is_set()) return;
  OP_SCOPE_ENTRY* bx = x->placement.entry.get();  // an unplaced x is fatal
  OP_SCOPE_ENTRY* by = y->placement.get();
  // Walk both blocks up to their common block, keeping the child of it on each side.
  OP_SCOPE_ENTRY *a = bx, *b = by, *kx = nullptr, *ky = nullptr;
  while (a->depth > b->depth) {
    kx = a;
    a = a->parent_entry.get();
  }
  while (b->depth > a->depth) {
    ky = b;
    b = b->parent_entry.get();
  }
  while (a != b) {
    kx = a;
    ky = b;
    a = a->parent_entry.get();
    b = b->parent_entry.get();
  }
  if (kx == nullptr && ky == nullptr) return;  // one block: the links order them
  if (kx == nullptr) {
    // y is in a block nested in x's: x comes after that whole block.
    op_base* closing = ky->exit.get();
    if (closing == x || !y->recorded_in.is_set()) return;
    add_auto_dependency(x, closing);
    return;
  }
  if (ky == nullptr) {
    // x is in a block nested in y's: that block opens after y.
    if (static_cast<op_base*>(kx) == y) return;
    add_auto_dependency(kx, y);
    return;
  }
  // Sibling blocks: x's opens after y's has closed, or after y itself.
  if (y->recorded_in.is_set())
    add_auto_dependency(kx, ky->exit.get());
  else
    add_auto_dependency(kx, y);
}

enum class walk_mark { fresh, on_path, done };

// Walks the predecessors of start (operands, then dependencies) depth first, without recursion.
// mark(node) tells where a node stands; enter(node) puts it on the current path, leave(node) is
// called once all its predecessors are left. Returns false at the first predecessor found on the
// current path (a cycle), true when the walk is complete.
template <class Mark, class Enter, class Leave>
bool walk_predecessors(op_base* start, Mark mark, Enter enter, Leave leave) {
  struct frame {
    op_base* node;
    std::size_t next_op;
    dep_set::iterator next_dep;
  };
  std::vector<frame> path;
  enter(start);
  path.push_back({start, 0, start->deps.begin()});
  while (!path.empty()) {
    frame& f = path.back();
    op_base* next;
    if (f.next_op < f.node->ops.size()) {
      next = f.node->ops[f.next_op++].get();
    } else if (f.next_dep != f.node->deps.end()) {
      next = (*f.next_dep)->key;
      ++f.next_dep;
    } else {
      leave(f.node);
      path.pop_back();
      continue;
    }
    switch (mark(next)) {
      case walk_mark::on_path:
        return false;
      case walk_mark::done:
        continue;
      case walk_mark::fresh:
        enter(next);
        path.push_back({next, 0, next->deps.begin()});
    }
  }
  return true;
}

// Depth-first search for a cycle through operands and dependencies. Marks: 0 not visited, 1 on the
// current path, 2 finished.
bool has_cycle(op_base* start) {
  if (start->auto_deps_visited == 1) return true;
  if (start->auto_deps_visited == 2) return false;
  return !walk_predecessors(
      start,
      [](op_base* n) {
        return n->auto_deps_visited == 1   ? walk_mark::on_path
               : n->auto_deps_visited == 2 ? walk_mark::done
                                           : walk_mark::fresh;
      },
      [](op_base* n) { n->auto_deps_visited = 1; },
      [](op_base* n) { n->auto_deps_visited = 2; });
}

void remove_auto_dependencies() noexcept {
  for_each_node([](op_base* node) {
    for (op_base* dep : node->auto_deps) remove_dependency(node, dep);
    node->auto_deps.clear();
  });
}

}  // namespace

void set_auto_deps() {
  // Writers of a register after the nodes that still read and pass on the old value.
  for_each_node([](op_base* x) {
    if (!x->replace) return;
    op_base* target = x->replace.get();
    walk_oldest_first(target->refs_op, &operand_link::member, [&](operand_link* link) {
      check_assertion(link->THIS != nullptr, "lib/bits/il_writer2", 381, "link.THIS != nullptr",
                      "void tamrix::impl::set_auto_deps()", "lib/bits/il_writer2");
      op_base* user = link->THIS;
      if (user == x || dynamic_cast<OP_SCOPE_EXIT*>(user) != nullptr) return;
      if (!user->refs_op.linked()) return;
      add_auto_dependency(x, user);
    });
    add_auto_dependency(x, target);
  });
  // Order across blocks.
  for_each_node([](op_base* x) {
    if (!x->placement.is_set()) return;
    for (std::size_t i = 0; i < x->ops.size(); ++i) auto_order(x, x->ops[i].get());
    std::vector<op_base*> deps;
    deps.reserve(x->deps.size());
    for (dep_link* d : x->deps) deps.push_back(d->key);
    for (op_base* d : deps) auto_order(x, d);
    if (x->replace) auto_order(x, x->replace.get());
  });
}

bool gb_contains_loops() {
  struct restore {
    int saved_verbosity = verbosity_level;
    ~restore() {
      remove_auto_dependencies();
      verbosity_level = saved_verbosity;
    }
  } restore;
  verbosity_level = 0;
  set_auto_deps();
  for_each_node([](op_base* node) { node->auto_deps_visited = 0; });
  bool found = false;
  for (varlist_core<op_base>* n = varlist<op_base>::head.prev; n != &varlist<op_base>::head;
       n = n->prev) {
    if (has_cycle(varlist<op_base>::member(n))) {
      found = true;
      break;
    }
  }
  return found;
}

void compute_pred_bits(op_base* start, std::size_t nbits) {
  if (start->pass_state == 1) return;
  if (start->pass_state == 2) internal_error();
  // pass_state: 2 while a node's set is being built, 1 when it is finished.
  const bool complete = walk_predecessors(
      start,
      [](op_base* n) {
        return n->pass_state == 2   ? walk_mark::on_path
               : n->pass_state == 1 ? walk_mark::done
                                    : walk_mark::fresh;
      },
      [nbits](op_base* n) {
        n->pass_state = 2;
        n->pred_bits.clear();
        n->pred_bits.resize(nbits);
      },
      [](op_base* node) {
        // Every predecessor is finished: join their sets.
        auto join = [node](op_base* pred) {
          node->pred_bits |= pred->pred_bits;
          node->pred_bits.set(static_cast<std::size_t>(pred->mem_order));
        };
        for (operand_link& op : node->ops) join(op.get());
        for (dep_link* d : node->deps) join(d->key);
        node->pass_state = 1;
      });
  if (!complete) internal_error();  // a cycle: the sets would never be finished
}

void release_dependencies() {
  for_each_node([](op_base* node) {
    node->deps.clear();
    node->deps_sum = 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Scheduling

namespace {

using sched_pair = std::pair<float, op_ptr>;

// A heap of (priority, node) pairs with the smallest priority on top. Written out rather than
// taken from the standard algorithms: the order of equal priorities reaches the kernel text and
// must not depend on the library.
class sched_heap {
 public:
  bool empty() const noexcept { return items.empty(); }
  void push(float priority, op_ptr node) {
    items.emplace_back(priority, std::move(node));
    std::size_t i = items.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(items[parent].first > items[i].first)) break;
      std::swap(items[parent], items[i]);
      i = parent;
    }
  }
  sched_pair pop() {
    sched_pair top = std::move(items.front());
    if (items.size() > 1) items.front() = std::move(items.back());
    items.pop_back();
    const std::size_t n = items.size();
    std::size_t i = 0;
    for (;;) {
      const std::size_t left = 2 * i + 1, right = left + 1;
      if (left >= n) break;
      std::size_t child = left;
      if (right < n && items[right].first < items[left].first) child = right;
      if (!(items[child].first < items[i].first)) break;
      std::swap(items[child], items[i]);
      i = child;
    }
    return top;
  }

 private:
  std::vector<sched_pair> items;
};

void init_pending_counts() {
  for_each_node([](op_base* node) {
    node->pass_state = static_cast<std::int32_t>(node->ops.size() + node->deps.size());
    node->sched_priority = FLT_MAX;
  });
}

// Before entry e is written: every unwritten node placed in block s, or in s's other sub-blocks
// at any depth, will wait for e's exit (e's text adds that dependency, see OP_SCOPE_ENTRY::calc).
void collect_scope_ops(OP_SCOPE_ENTRY* s, OP_SCOPE_ENTRY* e) {
  std::vector<OP_SCOPE_ENTRY*> todo{s};
  while (!todo.empty()) {
    OP_SCOPE_ENTRY* block = todo.back();
    todo.pop_back();
    walk_oldest_first(block->placed_members, &scope_link::member, [&](scope_link* link) {
      op_base* m = link->THIS;
      if (m->emitted || m == static_cast<op_base*>(e)) return;
      op_base* closing = e->exit.get();
      if (m == closing) return;
      if (!m->deps.contains(closing)) ++m->pass_state;
    });
    std::vector<OP_SCOPE_ENTRY*> blocks;
    for_each_user(block, [&](op_base* user) {
      OP_SCOPE_ENTRY* sub = as_entry(user);
      if (sub != nullptr && sub != e) blocks.push_back(sub);
    });
    todo.insert(todo.end(), blocks.rbegin(), blocks.rend());
  }
}

void before_emission(op_base* node) {
  if (OP_SCOPE_ENTRY* e = as_entry(node))
    if (e->parent_entry) collect_scope_ops(e->parent_entry.get(), e);
}

// Writes a ready node (with the ready lanes of its vector group) and calls done for every node
// that was written.
template <class Done>
void emit(op_base* node, Done&& done) {
  before_emission(node);
  if (!node->vec_link) {
    node->load();
    done(node);
    return;
  }
  std::vector<op_ptr> lanes;
  for (const auto& slot : node->vec_link->slots)
    if (slot.valid() && !slot.get()->emitted) lanes.emplace_back(slot.get());
  node->load();
  for (const op_ptr& lane : lanes)
    if (lane->emitted) done(lane.get());
}

// The plain strategy's release of one waiting node.
void sched_release(std::deque<op_ptr>& stack, op_base* node) {
  if (--node->pass_state != 0) return;
  if (!node->vec_link) {
    stack.emplace_back(node);
    return;
  }
  for (const auto& slot : node->vec_link->slots) {
    if (!slot.valid()) continue;
    op_base* lane = slot.get();
    if (lane->pass_state == 0 && !lane->emitted) stack.emplace_back(lane);
  }
}

void sched_push(sched_heap& heap, op_base* node) {
  const float priority = sched_priority_of(*node);
  if (priority == node->sched_priority) return;
  node->sched_priority = priority;
  heap.push(priority, op_ptr(node));
}

void sched_finish(sched_heap& heap, op_base* node) {
  auto release = [&heap](op_base* user) {
    if (--user->pass_state == 0) sched_push(heap, user);
  };
  for_each_user(node, release);
  for_each_dep_user(node, release);
  node->sched_priority = FLT_MAX;
}

void sched_emit(sched_heap& heap, op_base* node) {
  emit(node, [&heap](op_base* written) { sched_finish(heap, written); });
}

void push_ready(sched_heap& heap) {
  std::vector<op_base*> ready;
  for_each_node([&](op_base* node) {
    if (!node->emitted && node->pass_state == 0) ready.push_back(node);
  });
  for (op_base* node : ready) sched_push(heap, node);
}

}  // namespace

float sched_priority_of(op_base& node) {
  if (node.is_scope_marker()) {
    if (auto* entry = dynamic_cast<OP_SCOPE_ENTRY*>(&node))
      return dynamic_cast<op_loop_entry*>(entry) != nullptr ? 1e10f : -1e10f;
    if (auto* closing = dynamic_cast<OP_SCOPE_EXIT*>(&node)) {
      if (!closing->entry) return 1e10f;
      return dynamic_cast<op_loop_entry*>(closing->entry.get()) != nullptr ? -1e10f : 1e10f;
    }
  }
  if (node.vec_link) {
    for (const auto& slot : node.vec_link->slots)
      if (slot.valid() && slot.get()->pass_state != 0) return 1e9f;
  }
  const float a = node.sched_weight0;
  const float b = node.sched_weight1;
  if (b > 0 && a == 0) return -1 - b;
  if (b == 0 && a > 0) return a + 1;
  const float difference = a - b;
  const float sum = a + b;
  return static_cast<float>(static_cast<double>(difference) / (static_cast<double>(sum) + 1e-30));
}

void sched_weight_pass() {
  std::vector<op_base*> stack;
  for_each_node([&](op_base* node) {
    node->sched_weight0 = 0;
    node->sched_weight1 = 0;
    std::int32_t successors = 0;
    for_each_user(node, [&](op_base*) { ++successors; });
    for_each_dep_user(node, [&](op_base*) { ++successors; });
    node->deps_mark = successors;
    if (successors == 0) stack.push_back(node);
  });
  varlist<OP_SCOPE_ENTRY>::for_each_oldest_first([](OP_SCOPE_ENTRY* entry) {
    if (dynamic_cast<OP_IF_ENTRY*>(entry) != nullptr)
      entry->sched_weight1 = 1.0f;
    else
      entry->sched_weight0 = 1.0f;
  });
  while (!stack.empty()) {
    op_base* x = stack.back();
    stack.pop_back();
    const std::size_t predecessors = x->deps.size() + x->ops.size();
    if (predecessors == 0) continue;
    const float share = 0.999f / static_cast<float>(predecessors);
    auto pass_on = [&](op_base* target) {
      target->sched_weight0 += share * x->sched_weight0;
      target->sched_weight1 += share * x->sched_weight1;
      if (--target->deps_mark == 0) stack.push_back(target);
    };
    for (operand_link& op : x->ops) pass_on(op.get());
    for (dep_link* d : x->deps) pass_on(d->key);
  }
}

void schedule_plain() {
  init_pending_counts();
  std::deque<op_ptr> stack;
  for_each_node([&](op_base* node) { stack.emplace_back(node); });
  while (!stack.empty()) {
    const op_ptr node = std::move(stack.back());
    stack.pop_back();
    if (node->emitted || node->pass_state != 0) continue;
    emit(node.get(), [&stack](op_base* written) {
      for_each_user(written, [&](op_base* user) { sched_release(stack, user); });
      for_each_dep_user(written, [&](op_base* user) { sched_release(stack, user); });
      written->sched_priority = FLT_MAX;
    });
  }
}

void schedule_optimized() {
  init_pending_counts();
  sched_heap heap;
  std::deque<op_ptr> fallback;
  sched_weight_pass();
  push_ready(heap);
  for (;;) {
    if (heap.empty()) {
      if (fallback.empty()) {
        for_each_node([&](op_base* node) {
          if (!node->emitted && node->pass_state == 0) fallback.emplace_back(node);
        });
        if (fallback.empty()) break;
      }
      while (!fallback.empty() && heap.empty()) {
        const op_ptr node = std::move(fallback.front());
        fallback.pop_front();
        if (!node->emitted && node->pass_state == 0) sched_emit(heap, node.get());
      }
      continue;
    }
    const sched_pair top = heap.pop();
    op_base* node = top.second.get();
    if (top.first != node->sched_priority) continue;  // stale
    if (node->pass_state != 0) {
      node->sched_priority = FLT_MAX;  // pushed again once it is ready
      continue;
    }
    if (node->emitted) continue;
    sched_emit(heap, node);
    if (as_entry(node) != nullptr) {
      sched_weight_pass();
      push_ready(heap);
    }
  }
}

void check_schedule_complete() {
  // A node not written whose value leads to a side effect is a statement missing from the kernel;
  // a block whose opening was written and whose closing was not leaves its braces unbalanced.
  std::vector<op_base*> todo;
  for_each_node([&](op_base* node) {
    node->auto_deps_visited = 0;
    if (!node->emitted) todo.push_back(node);
  });
  for (op_base* node : todo) {
    auto* closing = dynamic_cast<OP_SCOPE_EXIT*>(node);
    if (closing != nullptr && closing->entry && closing->entry->emitted) internal_error();
  }
  while (!todo.empty()) {
    op_base* node = todo.back();
    todo.pop_back();
    if (node->emitted || node->auto_deps_visited != 0) continue;
    node->auto_deps_visited = 1;
    if (!node->is_pure()) internal_error();
    for_each_user(node, [&](op_base* user) { todo.push_back(user); });
    for_each_dep_user(node, [&](op_base* user) { todo.push_back(user); });
    walk_oldest_first(node->refs_replace, &replace_link::member,
                      [&](replace_link* link) { todo.push_back(link->THIS); });
  }
}

void schedule(bool optimise) {
  set_auto_deps();
  for_each_node([](op_base* node) { std::vector<op_base*>().swap(node->auto_deps); });
  if (optimise)
    schedule_optimized();
  else
    schedule_plain();
  check_schedule_complete();
}

}  // namespace tamrix::impl
