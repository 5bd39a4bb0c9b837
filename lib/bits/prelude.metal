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
    // The most negative value divided by -1 overflows. Its high words are then divided as int
    // (INT_MIN by -1), so that a device that checks int division reports it as it does for int;
    // elsewhere the result is the wrapped one: the dividend for /, 0 for %.
    if (SIGNED && a.lo == 0u && static_cast<uint>(a.hi) == 0x80000000u && b.lo == 0xFFFFFFFFu &&
        static_cast<uint>(b.hi) == 0xFFFFFFFFu) {
      const int h = static_cast<int>(a.hi);
      const int m = static_cast<int>(b.hi);
      return tamrix_integer64(0u, static_cast<uint>(remainder ? h % m : h / m));
    }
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

  // Shifts take the count modulo 64, as the shifts of the other integer types take theirs modulo
  // their width; a 64-bit count by its low word.
  friend tamrix_integer64 operator<<(tamrix_integer64 a, uint c)
  {
    c &= 63u;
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
    c &= 63u;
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
  template <bool S2, typename H2> friend tamrix_integer64 operator<<(tamrix_integer64 a, tamrix_integer64<S2, H2> c)
  { return a << c.lo; }
  template <bool S2, typename H2> friend tamrix_integer64 operator>>(tamrix_integer64 a, tamrix_integer64<S2, H2> c)
  { return a >> c.lo; }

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

// Narrower integers shifted by a 64-bit count: by its low word, modulo their width.
template <typename T, bool S, typename H> inline T operator<<(T a, tamrix_integer64<S, H> c)
{ return static_cast<T>(a << (c.lo & static_cast<uint>(sizeof(T) * 8u - 1u))); }
template <typename T, bool S, typename H> inline T operator>>(T a, tamrix_integer64<S, H> c)
{ return static_cast<T>(a >> (c.lo & static_cast<uint>(sizeof(T) * 8u - 1u))); }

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
