// Random valid programs: generation, the readable text, and the host interpreter.
#include "random_program.hpp"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tamrix::test::rk {

// ---------------------------------------------------------------------------------------------
// Types and values

const char* type_name(ty t) {
  // The enumerator's value is the index here, so the names must stand in the order in which ty
  // declares its types. A type inserted in the middle without its name would shift the text of
  // those after it.
  static const char* const names[] = {"uint", "int", "float", "half", "ulong", "long", "double",
                                      "bool"};
  return names[int(t)];
}
bool is_float(ty t) { return t == ty::f32 || t == ty::f16 || t == ty::f64; }
bool is_int(ty t) { return t == ty::u32 || t == ty::i32 || t == ty::u64 || t == ty::i64; }
bool is_signed_int(ty t) { return t == ty::i32 || t == ty::i64; }
// Bits of a value, from which type_mask, the shift counts and the bit counting are derived. A bool
// counts as one bit, which makes its mask 1; u32, i32 and f32 share the default.
int width(ty t) {
  switch (t) {
    case ty::f16: return 16;
    case ty::u64: case ty::i64: case ty::f64: return 64;
    case ty::b: return 1;
    default: return 32;
  }
}

const char* op_name(op o) {
  // Looked up by the enumerator's value, so the order has to follow op. The printer sets these
  // strings between two operands or in front of a parenthesised list, which is why the operators
  // appear as symbols and the functions as words.
  static const char* const names[] = {
      "neg", "~", "!", "abs", "floor", "ceil", "round", "clz", "popcount", "isfinite", "isnan",
      "isnormal", "convert", "+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "rotate", "&&",
      "||", "==", "!=", "<", "<=", ">", ">=", "min", "max", "select", "clamp"};
  return names[int(o)];
}

namespace {

// A value is kept in the low bits of a 64-bit word, and this mask covers the bits its type owns: 1
// for a bool, 0xFFFF for a half, 0xFFFFFFFF for a 32-bit type. Wide types get all ones directly,
// because shifting a 64-bit one by 64 is undefined.
std::uint64_t type_mask(ty t) {
  const int w = width(t);
  return w >= 64 ? ~0ull : (1ull << w) - 1;
}
// An i32 sits in its word with zeros above it, so it has to pass through 32 bits for its sign to
// spread. The bits 0xFFFFFFFF give -1 on this path, where the plain cast used for i64 would give
// 4294967295.
std::int64_t signed_value(ty t, std::uint64_t bits) {
  if (t == ty::i32) return std::int32_t(std::uint32_t(bits));
  return std::int64_t(bits);
}
// The bits are copied rather than read through a cast pointer, which keeps within the language's
// aliasing rules. What lies above the low 32 bits of the word is dropped first.
float f32_of(std::uint64_t bits) {
  float f;
  const std::uint32_t w = std::uint32_t(bits);
  std::memcpy(&f, &w, 4);
  return f;
}
double f64_of(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
// Widening a half to float loses nothing, so half arithmetic can be done in float and rounded once
// on the way back by half_bits.
float f16_of(std::uint64_t bits) {
  Imath::half h;
  h.setBits(std::uint16_t(bits));
  return float(h);
}
std::uint64_t bits_of(float f) {
  std::uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
std::uint64_t bits_of(double d) {
  std::uint64_t w;
  std::memcpy(&w, &d, 8);
  return w;
}
// This is the rounding step of half results: the float goes to the nearest half before its 16 bits
// are taken.
std::uint64_t half_bits(float f) { return Imath::half(f).bits(); }

// A floating value as double (exact for every type).
double float_value(ty t, std::uint64_t bits) {
  switch (t) {
    case ty::f32: return f32_of(bits);
    case ty::f16: return f16_of(bits);
    default: return f64_of(bits);
  }
}
// The bits of a floating value of type t that the value rounds to (as the kernel converts:
// double to half goes through float).
std::uint64_t float_bits(ty t, double v) {
  // A half takes the value through float first, so a double may be rounded twice on its way. Doing
  // it in one step could give another last bit than a conversion that passes through float.
  switch (t) {
    case ty::f32: return bits_of(float(v));
    case ty::f16: return half_bits(float(v));
    default: return bits_of(v);
  }
}

// An integer value of type t as its bits.
std::uint64_t int_bits(ty t, std::uint64_t v) { return v & type_mask(t); }

// Saturating truncation of a floating value into an integer type; NaN gives 0. Narrow signed and
// unsigned 32-bit targets saturate to their own range.
std::uint64_t float_to_int(ty to, double d) {
  // NaN is the one value that differs from itself. It has to be caught first, since it fails the
  // ordered comparisons below and an i32 target would then give its lowest value instead of 0.
  if (d != d) return 0;
  switch (to) {
    case ty::u32:
      // The lower limit is -1 and not 0 because truncation goes towards zero: -0.5 passes on and
      // becomes 0 by the cast, while -1 and below saturate to 0. The range tests come before the
      // cast, which is undefined for a value that does not fit.
      if (!(d > -1.0)) return 0;
      if (d >= 4294967296.0) return 0xFFFFFFFFu;
      return std::uint32_t(d);
    case ty::i32:
      // The limit lies one below the lowest i32, as -2147483648.5 still truncates to a value in
      // range. At -2147483649 and below the result is the lowest value, masked to its 32 bits.
      if (!(d > -2147483649.0)) return int_bits(to, std::uint64_t(std::int64_t(INT32_MIN)));
      if (d >= 2147483648.0) return 0x7FFFFFFFu;
      return int_bits(to, std::uint64_t(std::int64_t(std::int32_t(d))));
    case ty::u64:
      if (!(d > -1.0)) return 0;
      if (d >= 18446744073709551616.0) return ~0ull;
      return std::uint64_t(d);
    case ty::i64:
      // A double cannot hold the number one below the lowest i64, so the test is made at the
      // lowest value itself. That value fails the comparison and returns the same bits that its
      // conversion would give.
      if (!(d > -9223372036854775808.0)) return 1ull << 63;
      if (d >= 9223372036854775808.0) return (1ull << 63) - 1;
      return std::uint64_t(std::int64_t(d));
    default: throw std::logic_error("float_to_int");
  }
}

// value of bits of type from, converted to type to, as the kernel converts.
std::uint64_t convert_value(ty to, ty from, std::uint64_t bits) {
  // Same type means the word passes through untouched, so even the payload of a NaN survives.
  if (to == from) return bits;
  if (to == ty::b) {
    // The comparison with 0.0 is made on the value, so -0 gives false although its bits are not
    // zero, and a NaN gives true.
    if (is_float(from)) return float_value(from, bits) != 0.0 ? 1 : 0;
    return (bits & type_mask(from)) != 0 ? 1 : 0;
  }
  if (from == ty::b) return is_float(to) ? float_bits(to, bits ? 1.0 : 0.0) : (bits ? 1 : 0);
  if (is_float(from)) {
    const double d = float_value(from, bits);
    if (is_float(to)) return float_bits(to, to == ty::f16 ? double(float(d)) : d);
    return float_to_int(to, d);
  }
  // from an integer
  if (is_int(to)) {
    // The source type decides how the value is widened, the target only how much is kept. An i32
    // of -1 spreads its sign and gives all ones as u64, while the same bits as u32 give
    // 4294967295.
    const std::uint64_t v =
        is_signed_int(from) ? std::uint64_t(signed_value(from, bits)) : (bits & type_mask(from));
    return int_bits(to, v);
  }
  // integer to floating: rounded once to nearest (to half through float)
  float f;
  double d;
  switch (from) {
    // The float and the double are each made straight from the integer, so the double does not
    // suffer the float's rounding. For 16777217 the float is 16777216 and the double still
    // 16777217.
    case ty::u32: f = float(std::uint32_t(bits)); d = double(std::uint32_t(bits)); break;
    case ty::i32: f = float(std::int32_t(bits)); d = double(std::int32_t(bits)); break;
    case ty::u64: f = float(bits); d = double(bits); break;
    default: f = float(std::int64_t(bits)); d = double(std::int64_t(bits)); break;
  }
  switch (to) {
    case ty::f32: return bits_of(f);
    case ty::f16: return half_bits(f);
    default: return bits_of(d);
  }
}

// Up to this magnitude each integer has an exact value in the type: 2^11 for half, 2^24 for float
// and 2^53 for double. It is compared with a bound scaled to whole numbers, see fits.
double limit_of(ty t) {
  switch (t) {
    case ty::f16: return 2048.0;
    case ty::f32: return 16777216.0;
    default: return 9007199254740992.0;
  }
}

// Largest fractional bits of a floating expression the generator keeps.
constexpr int max_frac = 6;

// A bound on a floating expression's values: |v| <= m, v a multiple of 2^-f.
struct bound {
  double m;
  int f;
};
// Scaling by 2^f turns the largest value into a count of its smallest steps, which must fit the
// significand. Two halves of bound {64, 2} multiply to {4096, 4}: 4096 * 16 = 65536 is over 2048,
// so the product is refused. Their sum {128, 2} gives 512 and passes.
bool fits(ty t, bound b) { return b.f <= max_frac && std::ldexp(b.m, b.f) <= limit_of(t); }

// Counts the doublings until the value is whole: 0.25 needs two, 0.0625 four, and a whole number
// none. The cap of 64 also ends the loop for a NaN, which equals nothing, its own floor included.
int frac_bits(double v) {
  int f = 0;
  v = std::fabs(v);
  while (v != std::floor(v) && f < 64) {
    v *= 2;
    ++f;
  }
  return f;
}

// Largest magnitude of an integer expression (for conversions to floating types).
double int_range(const program& p, const expr& e);
bound float_bound(const program& p, const expr& e);

double full_range(ty t) {
  switch (t) {
    case ty::u32: return 4294967296.0;
    case ty::i32: return 2147483648.0;
    case ty::u64: return 18446744073709551616.0;
    case ty::b: return 1.0;
    default: return 9223372036854775808.0;
  }
}

// An upper limit found from the shape of the expression alone, never from running it. A shape that
// is not recognised gets the full range of its type, so the answer may be too large but a caller
// can rely on it not being too small.
double int_range(const program& p, const expr& e) {
  const double full = full_range(e.t);
  switch (e.kind) {
    case expr::konst:
      return std::fabs(is_signed_int(e.t) ? double(signed_value(e.t, e.bits)) : double(e.bits));
    case expr::binary:
      // Masking with a constant that is not negative leaves a result between 0 and that constant,
      // even for a negative operand: x & 7 is at most 7. A negative mask could keep the sign bit,
      // so it falls back to the full range.
      if (e.o == op::band && e.args[1].kind == expr::konst &&
          (!is_signed_int(e.t) || signed_value(e.t, e.args[1].bits) >= 0))
        return double(e.args[1].bits);
      // An unsigned minimum is no larger than either operand. For a signed type this would not
      // hold, as the smaller operand may be the one of greater magnitude: min(-1000, 3) is -1000.
      if (e.o == op::min && !is_signed_int(e.t))
        return std::min(int_range(p, e.args[0]), int_range(p, e.args[1]));
      return full;
    case expr::ternary:
      // The clamped operand does not matter here. The result is the upper bound or lies between
      // the two, also when the bounds are in the wrong order, so the larger magnitude of the two
      // limits it.
      if (e.o == op::clamp) return std::max(int_range(p, e.args[1]), int_range(p, e.args[2]));
      if (e.o == op::select) return std::max(int_range(p, e.args[1]), int_range(p, e.args[2]));
      return full;
    case expr::unary:
      if (e.o == op::convert && e.args[0].t == ty::b) return 1.0;
      if (e.o == op::convert && is_float(e.args[0].t))  // truncated (and saturated)
        return std::min(full, std::ceil(float_bound(p, e.args[0]).m));
      // A count of bits is at most the operand's width, and 64 covers the widest operand.
      if (e.o == op::clz || e.o == op::popcount) return 64.0;
      return full;
    default: return full;
  }
}

// Works out magnitude and fractional bits from the operands upwards. The generator uses it to
// refuse arithmetic that would round and to decide when a value needs quantise; the validator
// applies the same bounds to a finished or reduced program. An operation it does not know raises
// an error instead of passing with a guess.
bound float_bound(const program& p, const expr& e) {
  switch (e.kind) {
    case expr::konst: {
      const double v = float_value(e.t, e.bits);
      return {std::fabs(v), frac_bits(v)};
    }
    // Variables and memory are taken to hold multiples of 1/4 within the type's range. This rule
    // is what lets an expression be judged without its history, and value_of and value_on_grid
    // exist to keep it at the points where values are stored.
    case expr::var:
    case expr::load:
    case expr::ptr_load: return {float_range(e.t), 2};
    case expr::image_read:  // the mean of two pixels has one fractional bit more
      return {float_range(e.t), image_form(e.sub & 3) == image_form::sample_linear ? 3 : 2};
    case expr::unary:
      switch (e.o) {
        case op::neg:
        case op::abs: return float_bound(p, e.args[0]);
        case op::floor:
        case op::ceil:
        // Rounding to a whole number can go away from zero by less than one, so the magnitude is
        // rounded up: the floor of -2.25 is -3, and the bound 2.25 becomes 3. No fractional bits
        // remain.
        case op::round: return {std::ceil(float_bound(p, e.args[0]).m), 0};
        case op::convert: {
          const ty from = e.args[0].t;
          if (is_float(from)) return float_bound(p, e.args[0]);
          return {int_range(p, e.args[0]), 0};
        }
        default: throw std::logic_error("float_bound unary");
      }
    case expr::binary: {
      const bound a = float_bound(p, e.args[0]), b = float_bound(p, e.args[1]);
      switch (e.o) {
        case op::add:
        case op::sub: return {a.m + b.m, std::max(a.f, b.f)};
        case op::mul: return {a.m * b.m, a.f + b.f};
        case op::div: {
          // by a power of two constant
          const int j = std::ilogb(b.m);  // |b| = 2^j
          return {std::ldexp(a.m, -j), a.f + std::max(j, 0)};
        }
        case op::min:
        case op::max: return {std::max(a.m, b.m), std::max(a.f, b.f)};
        default: throw std::logic_error("float_bound binary");
      }
    }
    case expr::ternary: {
      // A select has its condition first, and that is a bool for which this function has no bound,
      // so the first branch is used in its place. A clamp has the clamped value first, and its
      // fractional bits count, as it may pass through unchanged.
      const bound x = float_bound(p, e.args[e.o == op::select ? 1 : 0]);
      const bound lo = float_bound(p, e.args[1]), hi = float_bound(p, e.args[2]);
      if (e.o == op::select) return {std::max(lo.m, hi.m), std::max(lo.f, hi.f)};
      return {std::max(lo.m, hi.m), std::max({x.f, lo.f, hi.f})};
    }
    default: throw std::logic_error("float_bound");
  }
}

// Random numbers: splitmix64.
struct rng {
  // The whole state of a stream is this one word, so copying or swapping an rng moves its position
  // in the sequence along with it.
  std::uint64_t s;
  explicit rng(std::uint64_t seed) : s(seed ^ 0x5DEECE66Dull) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be 0, as it is the divisor. Callers check that a list has entries before they pick
  // from it, or pass a fixed count.
  unsigned below(std::size_t n) { return unsigned(next() % n); }
  // One number is drawn even when percent is 0, so a shape with weight 0 still moves the stream on
  // if the chance is asked. With 100 or more the answer is yes.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class V>
  auto pick(const V& v) -> decltype(v[0]) {
    // The result can be a reference into v, so a pick from a temporary list has to be copied or
    // used within the same expression, as the callers here do.
    return v[below(v.size())];
  }
};

// ---------------------------------------------------------------------------------------------
// Expression builders

expr konst(ty t, std::uint64_t bits) {
  // Masking at the point of creation lets callers pass sign-extended or over-wide numbers:
  // 0x123456789ABCDEF0 becomes 0x9ABCDEF0 as a 32-bit constant.
  expr e;
  e.kind = expr::konst;
  e.t = t;
  e.bits = bits & type_mask(t);
  return e;
}
expr float_konst(ty t, double v) { return konst(t, float_bits(t, v)); }
// The cast spreads the sign over 64 bits and konst cuts it to the type, so -8 as u32 becomes
// 0xFFFFFFF8, the same bits as the i32.
expr int_konst(ty t, std::int64_t v) { return konst(t, std::uint64_t(v)); }
// An operation of kind k on its operands.
template <class... Args>
expr operation(expr::kind_t k, op o, ty t, Args... args) {
  // The operands are appended from left to right, so args[0] is the left operand, the condition of
  // a select or the value of a clamp. Readers of the tree rely on these positions.
  expr e;
  e.kind = k;
  e.o = o;
  e.t = t;
  (e.args.push_back(std::move(args)), ...);
  return e;
}
expr unary(op o, ty t, expr a) { return operation(expr::unary, o, t, std::move(a)); }
expr binary(op o, ty t, expr a, expr b) {
  return operation(expr::binary, o, t, std::move(a), std::move(b));
}
expr ternary(op o, ty t, expr a, expr b, expr c) {
  return operation(expr::ternary, o, t, std::move(a), std::move(b), std::move(c));
}
expr convert_to(ty t, expr a) { return unary(op::convert, t, std::move(a)); }

// Maps an unsigned integer type to the signed one of its width and leaves the others as they are.
// The absolute value needs it: its result is unsigned and its operand signed.
ty signed_of(ty t) { return t == ty::u32 ? ty::i32 : t == ty::u64 ? ty::i64 : t; }

// ---------------------------------------------------------------------------------------------
// The generator

class generator {
 public:
  // Each stream starts from the seed with a multiplier and an offset of its own. The offsets keep
  // the streams apart even for seed 0, where the products are all 0.
  generator(std::uint64_t seed, const std::string& kind, const features& f)
      : r(seed * 0x2545F4914F6CDD1Dull + 17),
        exits_stream(seed * 0x9FB21C651E98DF25ull + 41),
        sweeps_stream(seed * 0xD6E8FEB86659FD93ull + 43),
        pointers_stream(seed * 0xA0761D6478BD642Full + 47),
        while_stream(seed * 0xE7037ED1A0B428DBull + 53),
        walks_stream(seed * 0x8EBC6AF09C88C6E3ull + 59),
        grids_stream(seed * 0xC2B2AE3D27D4EB4Full + 61),
        float_atomics_stream(seed * 0x94D049BB133111EBull + 67),
        rows_stream(seed * 0xBF58476D1CE4E5B9ull + 71),
        f(f) {
    p.seed = seed;
    p.kind = kind;
    p.side_by_side = f.side_by_side;
    // A drawn number picks a type by its place in this list, so the order and the length both
    // shape the programs. Adding a type in the middle gives other programs for the same seed.
    values = {ty::u32, ty::i32, ty::b};
    if (f.floats) values.push_back(ty::f32);
    if (f.halves) values.push_back(ty::f16);
    if (f.int64) {
      values.push_back(ty::u64);
      values.push_back(ty::i64);
    }
    if (f.doubles) values.push_back(ty::f64);
    // Arrays hold the same types except bool, which has no buffer type of its own here: outputs of
    // type bool are stored as u32 words.
    for (ty t : values)
      if (t != ty::b) memory.push_back(t);
  }

  // Builds the program top down: arrays, the writes that fill them, a few variables to work with,
  // then the statements. The result is moved out at the end, so one generator object makes one
  // program.
  program run() {
    // The first scope is the top level and stays open for the whole run. Its variables become the
    // outputs, and keep_pointer takes its targets from it.
    scopes.emplace_back();
    pscopes.emplace_back();
    if (f.grid_loops && f.global_mem) {
      bool grid = false;
      // A grid-stride loop takes the place of the whole program. When the chance fails, the main
      // stream has not moved, so the ordinary program that follows is the one this seed gives
      // without such loops.
      on_later_stream(grids_stream, [&] {
        if (r.chance(unsigned(f.w_grid))) {
          make_grid_program();
          grid = true;
        }
      });
      if (grid) return std::move(p);
    }
    make_arrays();
    block& top = p.body;
    fill_arrays(top);
    // Three to six variables are declared up front, so that the first statements have something to
    // read and assign.
    const int decls = 3 + int(r.below(4));
    for (int i = 0; i < decls; ++i) top.stmts.push_back(make_decl(r.pick(values)));
    // For a size of 10 this gives 5 to 14 statements, and a very small size still gives two. The
    // size must be at least 1 because it is also the argument of below.
    const int n = std::max(2, f.size / 2 + int(r.below(unsigned(f.size))));
    for (int i = 0; i < n; ++i) {
      // The order of these appends matters. The later shapes see the variables and the phase left
      // by the statement just made, a barrier included, and are placed directly after it.
      top.stmts.push_back(make_stmt());
      if (f.sweeps) on_later_stream(sweeps_stream, [&] {
          stmt s;
          if (r.chance(12) && make_sweep(s)) top.stmts.push_back(std::move(s));
        });
      if (f.kept_pointers) on_later_stream(pointers_stream, [&] { keep_pointer(top); });
      maybe_group_while(top);
    }
    // Taken after the last statement, so it lists the variables declared at the top level along
    // the way, among them results of work-group functions and exchanges and the counters of flag
    // loops of single threads. Variables of inner blocks are gone by now.
    p.outputs = scopes.front();
    return std::move(p);
  }

 private:
  // --- arrays --------------------------------------------------------------------------------
  void make_arrays() {
    // p.arrays and the three vectors filled below share their indices, so each array must push
    // exactly one entry to each of them.
    const auto add = [&](space s, int count) {
      for (int i = 0; i < count; ++i) {
        array a;
        a.s = s;
        a.t = r.pick(memory);
        // (Atomics need arrays of 4-byte integers, or of floats for the minimum and maximum.)
        if (s != space::priv && f.atomics && r.chance(25)) a.t = r.chance(50) ? ty::u32 : ty::i32;
        // Drawn from a stream of its own and laid over the choice already made, so that allowing
        // float atomics does not move the main stream.
        if (s != space::priv && f.atomics && f.float_atomics && f.floats)
          on_later_stream(float_atomics_stream, [&] {
            if (r.chance(20)) a.t = ty::f32;
          });
        // Slices are powers of two, which the masks depend on: an index is brought into the slice
        // by raw & (slice - 1), and pointers and vector stores divide the slice further in halves
        // and groups.
        a.slice = r.chance(50) ? 4 : 8;
        p.arrays.push_back(a);
        // Threadgroup arrays start written by their own threads (they are filled first); global
        // ones hold the buffer's contents and may be read across the work-group at once.
        shared.push_back(s == space::global && f.barriers && r.chance(30));
        // A global array may start in an atomic phase because its buffer already has contents.
        // Threadgroup arrays start without one, as their elements are first written by their own
        // threads and may be shared only after a barrier.
        atomics_on.push_back(s == space::global && !shared.back() && atomic_phase(a.t));
        atomic_kind.push_back(int(r.below(atomic_op_count)));
      }
    };
    if (f.global_mem) add(space::global, int(r.below(3)));
    if (f.local_mem) add(space::local, int(r.below(3)));
    if (f.private_mem) add(space::priv, int(r.below(3)));
  }

  // Every thread fills its slice of the threadgroup and private arrays first (from values that
  // read no memory: nothing is written yet).
  void fill_arrays(block& top) {
    // Keeps leaf from choosing a load while the fills are made. A value read here could come from
    // an element that its thread has not written yet.
    no_loads = true;
    for (int a = 0; a < int(p.arrays.size()); ++a) {
      const array& arr = p.arrays[a];
      if (arr.s == space::global) continue;
      if (!f.vector_stores) {
        // A loop over the slice: no stores side by side.
        stmt s;
        s.kind = stmt::loop;
        // The mark tells the reduction to leave this statement and its places alone; see list_cuts
        // and list_expr_cuts.
        s.fill = true;
        s.e.push_back(int_konst(ty::u32, 0));
        s.e.push_back(int_konst(ty::u32, arr.slice));
        scopes.emplace_back();
        s.id = new_var(ty::u32, false);
        stmt st;
        st.kind = stmt::store;
        st.id = a;
        st.fill = true;
        // For a counter below the slice's length the mask changes nothing, so turn j writes
        // element j and the whole slice is covered after the last turn.
        st.mode = access::own_mask;
        st.e.push_back(var_ref(s.id));
        // A scope for the body inside the scope of the counter. Both are closed again below, so no
        // later statement can name the fill's counter.
        scopes.emplace_back();
        st.e.push_back(value_of(arr.t, 1));
        scopes.pop_back();
        scopes.pop_back();
        s.blocks.emplace_back();
        s.blocks[0].stmts.push_back(std::move(st));
        top.stmts.push_back(std::move(s));
      } else if (r.chance(60)) {
        stmt s;
        s.kind = stmt::vstore;
        s.id = a;
        s.fill = true;
        s.e.push_back(int_konst(ty::u32, 0));
        // As many values as the slice has elements makes this one store of the full width. Its
        // group index is masked with slice / slice - 1 = 0, so it starts at the slice's first
        // element whatever the index says.
        for (unsigned j = 0; j < arr.slice; ++j) s.e.push_back(value_of(arr.t, 1));
        top.stmts.push_back(std::move(s));
      } else {
        for (unsigned j = 0; j < arr.slice; ++j) {
          stmt s;
          s.kind = stmt::store;
          s.id = a;
          s.fill = true;
          s.mode = access::own_mask;
          s.e.push_back(int_konst(ty::u32, j));
          s.e.push_back(value_of(arr.t, 1));
          top.stmts.push_back(std::move(s));
        }
      }
    }
    no_loads = false;
  }

  // A thread may write its own slice only while no other thread reads or updates the array.
  // Otherwise the result would depend on which thread came first, and the interpreter runs them in
  // one fixed order.
  bool writable(int a) const { return !shared[a] && !atomics_on[a]; }
  std::vector<int> arrays_of(ty t, bool for_write) const {
    std::vector<int> out;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (p.arrays[a].t == t && !atomics_on[a] && (!for_write || writable(a))) out.push_back(a);
    return out;
  }
  // Whether an array of type t is updated by atomics in a new phase (else written or read).
  bool atomic_phase(ty t) {
    if (t == ty::f32) {
      bool on = false;
      // Floats ask their own stream, so an f32 array leaves the main stream untouched here. Types
      // other than f32, u32 and i32 give false.
      if (f.atomics && f.float_atomics) on_later_stream(float_atomics_stream, [&] { on = r.chance(50); });
      return on;
    }
    return f.atomics && (t == ty::u32 || t == ty::i32) && r.chance(50);
  }
  // The atomic operation of array a's phase: floats take only the minimum or the maximum.
  int atomic_kind_of(int a) const {
    if (p.arrays[a].t != ty::f32) return atomic_kind[a];
    // Arrays get a kind drawn from the full list, and for floats it is folded onto the two allowed
    // ones: an even kind becomes the minimum, an odd one the maximum.
    return int(atomic_kind[a] % 2 == 0 ? atomic_op::min : atomic_op::max);
  }

  // --- variables ------------------------------------------------------------------------------
  int new_var(ty t, bool assignable) {
    // Ids are positions in p.vars and are not reused after a scope closes, so a number names one
    // variable in the whole program. The caller has to make the initial value before calling this,
    // or the value could mention the variable itself.
    p.vars.push_back({t, assignable});
    const int id = int(p.vars.size()) - 1;
    scopes.back().push_back(id);
    return id;
  }
  std::vector<int> visible(ty t, bool for_assign) const {
    std::vector<int> out;
    // Searches from the outermost scope inwards. While uniform_only is set, variables that may
    // differ between the threads of a group are left out, which is how gen_uniform restricts whole
    // expressions.
    for (const auto& s : scopes)
      for (int v : s)
        if (p.vars[v].t == t && (!for_assign || p.vars[v].assignable) &&
            (!uniform_only || p.vars[v].uniform))
          out.push_back(v);
    return out;
  }
  std::vector<int> visible_pointers() const {
    std::vector<int> out;
    for (const auto& s : pscopes) out.insert(out.end(), s.begin(), s.end());
    return out;
  }

  // --- expressions ----------------------------------------------------------------------------
  expr random_konst(ty t) {
    switch (t) {
      case ty::b: return konst(t, r.below(2));
      case ty::f32:
      case ty::f16:
      case ty::f64: {
        const double R = float_range(t);
        // Small whole numbers, quarters from -4 to 4, a short list, and multiples of 1/4 across
        // the whole range. The list includes 0.125 and 0.0625, which lie off the grid, so
        // expressions arise that value_of has to bring back.
        switch (r.below(4)) {
          case 0: return float_konst(t, double(int(r.below(17)) - 8));
          case 1: return float_konst(t, double(int(r.below(33)) - 16) * 0.25);
          case 2: return float_konst(t, r.pick(std::vector<double>{0.5, 0.125, -0.25, 0.0625, 2, -1}));
          default: return float_konst(t, std::floor((double(r.next() % 2000001) / 1e6 - 1) * R * 4) / 4);
        }
      }
      default: {
        switch (r.below(5)) {
          case 0:
          case 1: return int_konst(t, std::int64_t(r.below(17)) - 8);
          case 2: return int_konst(t, std::int64_t(r.below(64)));
          case 3: {
            // h is the sign bit of the type, so h and h - 1 are the lowest and the highest signed
            // values. Entries wider than 32 bits are cut down by konst when the type is narrow.
            const std::uint64_t h = width(t) == 64 ? 1ull << 63 : 1ull << 31;
            return konst(t, r.pick(std::vector<std::uint64_t>{0, 1, ~0ull, h, h - 1, 0xFF, 0xFFFF,
                                                              0x8000, 0xDEADBEEFull,
                                                              0x123456789ABCDEF0ull}));
          }
          default: return konst(t, r.next());
        }
      }
    }
  }

  // The id of the variable travels in bits, the field that holds the value of a constant. Code
  // that reads bits has to look at the kind first.
  expr var_ref(int v) {
    expr e;
    e.kind = expr::var;
    e.t = p.vars[v].t;
    e.bits = std::uint64_t(v);
    return e;
  }

  // The index is any u32 and is not limited here. The statement or load that uses it brings it
  // into range according to its access mode, so the index expression itself can be arbitrary.
  expr raw_index(int d) {
    // Small values alias often; thread ids and variables make the place depend on the thread.
    switch (r.below(4)) {
      case 0: return int_konst(ty::u32, r.below(16));
      case 1: {
        expr e;
        e.kind = expr::tid;
        e.t = ty::u32;
        // Number 2 is the group id, the one of the three that is the same in every thread of a
        // work-group. It is forced when the expression has to be uniform.
        e.bits = uniform_only ? 2 : r.below(3);
        return e;
      }
      default: return gen(ty::u32, std::min(d, 2));
    }
  }

  // A read of an element of an array of type t, or nothing.
  bool make_load(ty t, int d, expr& out) {
    // The loop being made comes before everything else, since grid-stride loops and sweeps each
    // have stricter rules on what may be read. Outside them the choice is among images, arrays and
    // pointers. The caller has to cope with a false, which means that nothing of this type can be
    // read now.
    if (grid_var >= 0) return make_grid_load(t, d, out);
    // A sweep reads its arrays only at indices of its variable: the rounds of its threads touch
    // neighbouring elements together.
    if (sweep_var >= 0) return make_swept_load(t, out);
    if (f.images && (t == ty::u32 || t == ty::f32) && r.chance(10)) {
      out = image_read(t, d);
      return true;
    }
    // Arrays in an atomic phase are excluded both directly and through pointers into them, as a
    // value read there would depend on how many updates had already happened.
    const std::vector<int> as = arrays_of(t, false);
    std::vector<int> ps;
    if (f.pointers)
      for (int q : visible_pointers())
        if (p.arrays[p.pointers[q].array].t == t && !atomics_on[p.pointers[q].array]) ps.push_back(q);
    if (as.empty() && ps.empty()) return false;
    expr e;
    e.t = t;
    // With both kinds available a pointer is used in 40 of 100 cases; with only one kind there is
    // nothing to choose.
    if (!ps.empty() && (as.empty() || r.chance(40))) {
      e.kind = expr::ptr_load;
      e.bits = std::uint64_t(r.pick(ps));
    } else {
      const int a = r.pick(as);
      e.kind = expr::load;
      e.bits = std::uint64_t(a);
      e.mode = read_mode(a);
      // The low two bits choose the direction and distance of the neighbour, the bit worth 4
      // whether a thread without such a neighbour reads 0 or the one at the edge.
      if (e.mode == access::neighbour) e.sub = std::uint8_t(r.below(8));
    }
    e.args.push_back(raw_index(d - 1));
    out = std::move(e);
    return true;
  }
  access read_mode(int a) {
    // Only a shared array may be read in other threads' parts, and even then some reads stay in
    // the thread's own slice. Private arrays take the last line at all times.
    if (p.arrays[a].s != space::priv && shared[a] && r.chance(70))
      return f.neighbours && r.chance(50) ? access::neighbour : access::shared_mask;
    return r.chance(70) ? access::own_mask : access::own_mod;
  }

  expr leaf(ty t, int d) {
    // Draws again until a pick can be satisfied. Constants need nothing and take 4 of the 20
    // numbers, so the loop comes to an end even when no variable, array or thread id is usable.
    const std::vector<int> vs = visible(t, false);
    for (;;) {
      const unsigned pick = r.below(20);
      if (pick < 4) return random_konst(t);
      if (pick < 7) {
        expr e;
        // A load spends one level on its index, so it is refused at depth 0. Without that limit an
        // index could hold a load whose index holds a load, and so on.
        if (d > 0 && !no_loads && make_load(t, d, e)) return e;
        continue;
      }
      if (pick < 9) {
        // Thread ids are u32 and are left out in a grid-stride loop, whose passes are told apart
        // by the loop's own variable.
        if (t != ty::u32 || grid_var >= 0) continue;
        expr e;
        e.kind = expr::tid;
        e.t = t;
        e.bits = uniform_only ? 2 : r.below(3);
        return e;
      }
      if (!vs.empty()) return var_ref(r.pick(vs));
    }
  }

  // An expression of type t of at most d levels of operations (in a plain loop, of operators
  // only, else a leaf).
  expr gen(ty t, int d) {
    if (!plain) return gen_any(t, d);
    // In plain mode an expression with a function call is thrown away and made anew, up to six
    // times. After that a leaf of one level takes its place, which keeps the loop bounded.
    for (int tries = 0; tries < 6; ++tries) {
      expr e = gen_any(t, d);
      if (!calls(e)) return e;
    }
    return leaf(t, 1);
  }
  // Whether e holds an operation written as a call of a function.
  static bool calls(const expr& e) {
    // Conversions do not count as calls, and neither do the symbol operators. The search goes
    // through the operands too, so a call in the index of a load is found as well.
    if (e.kind == expr::unary || e.kind == expr::binary || e.kind == expr::ternary)
      switch (e.o) {
        case op::abs: case op::floor: case op::ceil: case op::round: case op::clz: case op::popcount:
        case op::isfinite: case op::isnan: case op::isnormal: case op::rotate: case op::min: case op::max:
        case op::select: case op::clamp: return true;
        default: break;
      }
    return std::any_of(e.args.begin(), e.args.end(), [](const expr& a) { return calls(a); });
  }
  expr gen_any(ty t, int d) {
    // Stopping early in 30 of 100 cases keeps trees uneven in depth, with leaves beside deep
    // branches.
    if (d <= 0 || r.chance(30)) return leaf(t, d);
    if (t == ty::b) return gen_bool(d);
    if (is_float(t)) {
      // gen_float may refuse a pick because its result would not be exact, so the attempts are
      // limited and a leaf is the fallback. The integer loop below needs no limit, as its most
      // frequent picks are accepted with no condition.
      for (int tries = 0; tries < 8; ++tries) {
        expr e;
        if (gen_float(t, d, e)) return e;
      }
      return leaf(t, d);
    }
    for (;;) {
      expr e;
      if (gen_int(t, d, e)) return e;
    }
  }

  ty other_type() { return r.pick(values); }
  ty int_type() {
    return f.int64 ? r.pick(std::vector<ty>{ty::u32, ty::i32, ty::u64, ty::i64})
                   : r.pick(std::vector<ty>{ty::u32, ty::i32});
  }

  // Sorted constant bounds, or (with unordered clamps) any two expressions.
  void clamp_bounds(ty t, int d, expr& lo, expr& hi) {
    // With unordered clamps allowed the bounds may be full expressions whose order nobody knows.
    // The interpreter gives the upper bound when they cross, see the clamp in eval.
    if (f.unordered_clamp && r.chance(40)) {
      lo = gen(t, d);
      hi = gen(t, d);
      return;
    }
    expr a = random_konst(t), b = random_konst(t);
    bool swap;
    // The order has to be judged in the type's own terms. As bare bits, -1 in an i32 is 0xFFFFFFFF
    // and would sort above 5.
    if (is_float(t))
      swap = float_value(t, b.bits) < float_value(t, a.bits);
    else if (is_signed_int(t))
      swap = signed_value(t, b.bits) < signed_value(t, a.bits);
    else
      swap = b.bits < a.bits;
    if (swap && !f.unordered_clamp) std::swap(a, b);
    lo = std::move(a);
    hi = std::move(b);
  }

  // A divisor of type t that is never 0 (nor -1 for signed types).
  expr divisor(ty t, int d) {
    // Four ways to avoid a zero divisor, and -1 for signed types, since the lowest value divided
    // by -1 overflows: a constant, a masked value plus one, a maximum with one, or a select that
    // replaces the bad values. The interpreter reports either case as a failure of the program.
    switch (r.below(4)) {
      case 0: {
        std::vector<std::int64_t> cs = {1, 2, 3, 5, 7, 8, 16, 1000};
        if (is_signed_int(t)) cs.insert(cs.end(), {-2, -3, -8});
        return int_konst(t, r.pick(cs));
      }
      case 1:
        // The masked value lies between 0 and 15, also for a negative operand, so the divisor lies
        // between 1 and 16.
        return binary(op::add, t, binary(op::band, t, gen(t, d), int_konst(t, 15)),
                      int_konst(t, 1));
      case 2: return binary(op::max, t, gen(t, d), int_konst(t, 1));
      default: {
        // The same expression tree is copied into the tests and into the result, so all copies
        // give the same value within one evaluation. If it is 0, or -1 for a signed type, the
        // divisor becomes 7.
        expr g = gen(t, d);
        expr zero = binary(op::eq, ty::b, g, int_konst(t, 0));
        if (is_signed_int(t))
          zero = binary(op::lor, ty::b, std::move(zero), binary(op::eq, ty::b, g, int_konst(t, -1)));
        return ternary(op::select, t, std::move(zero), int_konst(t, 7), g);
      }
    }
  }

  // A thread id as a value of integer type t: never a constant.
  expr thread_term(ty t) {
    expr id;
    id.kind = expr::tid;
    id.t = ty::u32;
    id.bits = uniform_only ? 2 : r.below(3);
    return t == ty::u32 ? id : convert_to(t, std::move(id));
  }

  // A shift or rotation count of type t: below the width (unless wide counts are asked for); a
  // constant only when constant counts are asked for (a constant count of the width or more is
  // refused, so wide counts are never constants).
  expr count(ty t, int d) {
    const int w = width(t);
    if (f.wide_shift_counts && r.chance(25))
      return binary(op::add, t, thread_term(t), binary(op::mul, t, gen(t, d), int_konst(t, 64)));
    if (f.constant_shift_counts && r.chance(40)) return int_konst(t, r.below(unsigned(w)));
    // (A thread id plus a constant never folds; x ^ id could, with x the same id.)
    expr c = f.constant_shift_counts
                 ? gen(t, d)
                 : binary(op::add, t, thread_term(t), int_konst(t, std::int64_t(r.below(64))));
    // The mask w - 1 keeps the count between 0 and one below the width, 31 or 63.
    return binary(op::band, t, std::move(c), int_konst(t, w - 1));
  }

  bool gen_int(ty t, int d, expr& out) {
    const bool wide = width(t) == 64;
    // The numbers that share a body make it more frequent: sums take two of twenty, conversions
    // the five that reach the default. A false means that the features or the types do not allow
    // this pick, and gen_any draws again.
    switch (r.below(20)) {
      case 0:
      case 1: out = binary(op::add, t, gen(t, d - 1), gen(t, d - 1)); return true;
      case 2: out = binary(op::sub, t, gen(t, d - 1), gen(t, d - 1)); return true;
      case 3: out = binary(op::mul, t, gen(t, d - 1), gen(t, d - 1)); return true;
      case 4: out = unary(r.chance(50) ? op::neg : op::bitnot, t, gen(t, d - 1)); return true;
      case 5:
      case 6: {
        const op o = r.pick(std::vector<op>{op::band, op::bor, op::bxor});
        out = binary(o, t, gen(t, d - 1), gen(t, d - 1));
        return true;
      }
      case 7:
        if (!f.division) return false;
        out = binary(r.chance(50) ? op::div : op::mod, t, gen(t, d - 1), divisor(t, d - 1));
        return true;
      case 8:
        if (!f.shifts || (wide && !f.shift64)) return false;
        out = binary(r.chance(50) ? op::shl : op::shr, t, gen(t, d - 1), count(t, d - 1));
        return true;
      case 9:
        if (!f.rotations || (wide && !f.shift64)) return false;
        out = binary(op::rotate, t, gen(t, d - 1), count(t, d - 1));
        return true;
      case 10:
        out = binary(r.chance(50) ? op::min : op::max, t, gen(t, d - 1), gen(t, d - 1));
        return true;
      case 11: {
        expr lo, hi;
        clamp_bounds(t, d - 1, lo, hi);
        out = ternary(op::clamp, t, gen(t, d - 1), std::move(lo), std::move(hi));
        return true;
      }
      case 12:
        out = ternary(op::select, t, gen(ty::b, d - 1), gen(t, d - 1), gen(t, d - 1));
        return true;
      case 13:
        // Made for unsigned results only, from the signed type of the same width. That way the
        // absolute value of the lowest i32, 2147483648, has a place to go.
        if (!f.math || is_signed_int(t)) return false;
        out = unary(op::abs, t, gen(signed_of(t), d - 1));
        return true;
      case 14: {
        if (!f.math || t == ty::u64) return false;
        ty from = t;
        // A u32 may count the bits of a 64-bit operand, so operand and result differ in type here.
        // The interpreter takes the width from the operand, not from the result.
        if (t == ty::u32 && f.int64 && r.chance(30)) from = ty::u64;
        out = unary(r.chance(50) ? op::clz : op::popcount, t, gen(from, d - 1));
        return true;
      }
      default: {
        const ty from = other_type();
        if (from == t) return false;
        out = convert_to(t, gen(from, d - 1));
        return true;
      }
    }
  }

  expr gen_bool(int d) {
    // A break leaves only the switch, so a pick that the features do not allow starts another turn
    // of this loop.
    for (;;) {
      switch (r.below(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const ty s = other_type();
          std::vector<op> ops = {op::eq, op::ne};
          // Bools are compared for equality only; the ordered comparisons are added for the other
          // types.
          if (s != ty::b) ops.insert(ops.end(), {op::lt, op::le, op::gt, op::ge});
          return binary(r.pick(ops), ty::b, gen(s, d - 1), gen(s, d - 1));
        }
        case 4:
        case 5:
          return binary(r.chance(50) ? op::land : op::lor, ty::b, gen(ty::b, d - 1),
                        gen(ty::b, d - 1));
        case 6: return unary(op::boolnot, ty::b, gen(ty::b, d - 1));
        case 7:
          return ternary(op::select, ty::b, gen(ty::b, d - 1), gen(ty::b, d - 1),
                         gen(ty::b, d - 1));
        case 8: {
          if (!f.math) break;
          std::vector<ty> fs;
          for (ty t : values)
            if (is_float(t)) fs.push_back(t);
          // Without a floating type there is nothing to classify, and a pick from an empty list
          // would divide by zero.
          if (fs.empty()) break;
          const op o = r.pick(std::vector<op>{op::isfinite, op::isnan, op::isnormal});
          return unary(o, ty::b, gen(r.pick(fs), d - 1));
        }
        default: {
          const ty s = other_type();
          if (s == ty::b) break;
          return convert_to(ty::b, gen(s, d - 1));
        }
      }
    }
  }

  // A floating expression; false when the pick does not stay exact.
  bool gen_float(ty t, int d, expr& out) {
    // Set for the four operations whose result can need more bits than the operands had. The other
    // picks either keep within the operands' bounds or check their operand before they convert it.
    // An exact result leaves no rounding in which the kernel and the host could differ.
    bool arithmetic = false;
    switch (r.below(16)) {
      case 0:
      case 1:
      case 2:
        out = binary(op::add, t, gen(t, d - 1), gen(t, d - 1));
        arithmetic = true;
        break;
      case 3:
        out = binary(op::sub, t, gen(t, d - 1), gen(t, d - 1));
        arithmetic = true;
        break;
      case 4:
      case 5:
        out = binary(op::mul, t, gen(t, d - 1), gen(t, d - 1));
        arithmetic = true;
        break;
      case 6:
        // The divisors are powers of two, which float_bound requires, so the quotient changes its
        // exponent and not its digits.
        out = binary(op::div, t, gen(t, d - 1),
                     float_konst(t, r.pick(std::vector<double>{2, 4, -2, 0.5})));
        arithmetic = true;
        break;
      case 7: out = unary(op::neg, t, gen(t, d - 1)); break;
      case 8:
        if (!f.math) return false;
        out = unary(r.pick(std::vector<op>{op::abs, op::floor, op::ceil, op::round}), t,
                    gen(t, d - 1));
        break;
      case 9: out = binary(r.chance(50) ? op::min : op::max, t, gen(t, d - 1), gen(t, d - 1)); break;
      case 10: {
        expr lo, hi;
        clamp_bounds(t, d - 1, lo, hi);
        out = ternary(op::clamp, t, gen(t, d - 1), std::move(lo), std::move(hi));
        break;
      }
      case 11:
        out = ternary(op::select, t, gen(ty::b, d - 1), gen(t, d - 1), gen(t, d - 1));
        break;
      case 12:
      case 13: {
        // from an integer: half holds only small ones
        const ty from = int_type();
        expr a = gen(from, d - 1);
        // Above 2048 a half no longer holds each integer. A larger operand is limited first,
        // signed ones to between -2048 and 2048 and unsigned ones from above; int_range recognises
        // both forms and then reports 2048.
        if (t == ty::f16 && int_range(p, a) > 2048) {
          if (is_signed_int(from))
            a = ternary(op::clamp, from, std::move(a), int_konst(from, -2048), int_konst(from, 2048));
          else
            a = binary(op::min, from, std::move(a), int_konst(from, 2048));
        }
        out = convert_to(t, std::move(a));
        break;
      }
      case 14: {
        ty from = other_type();
        if (!is_float(from) || from == t) return false;
        expr a = gen(from, d - 1);
        // The conversion has to be exact in the target type. A float bounded by {256, 2} fits a
        // half, as 256 * 4 = 1024 is below 2048, while {1024, 2} gives 4096 and is refused.
        if (!fits(t, float_bound(p, a))) return false;
        out = convert_to(t, std::move(a));
        break;
      }
      default: out = convert_to(t, gen(ty::b, d - 1)); break;
    }
    // The bound is taken on the finished expression, so a refusal throws away the operands too.
    // The draws they used are not given back.
    return !arithmetic || fits(t, float_bound(p, out));
  }

  // A value for a variable or an element of memory of type t: floating values are brought to the
  // grid (multiples of 1/4 within ±R) when they may leave it.
  expr value_of(ty t, int d) {
    // The one gate through which values for variables and memory pass when they are not copied
    // from memory. Integers and bools need no care; a floating value has to meet the bound that
    // float_bound assumes for variables and loads.
    expr e = gen(t, d);
    if (!is_float(t)) return e;
    const bound b = float_bound(p, e);
    const double R = float_range(t);
    // A value already on the grid is stored as it is in most cases and sometimes sent through
    // quantise all the same, which puts clamps and roundings into more programs.
    if (b.m <= R && b.f <= 2 && (plain || r.chance(70))) return e;
    if (plain) {  // a leaf on the grid (quantise would clamp)
      // Plain programs use no calls, and quantise needs a clamp. So a leaf on the grid is looked
      // for, a few times, with the constant 0 as the last resort.
      for (int tries = 0; tries < 8; ++tries) {
        expr l = leaf(t, 1);
        const bound lb = float_bound(p, l);
        if (lb.m <= R && lb.f <= 2) return l;
      }
      return float_konst(t, 0);
    }
    return quantise(t, std::move(e), b);
  }
  expr quantise(ty t, expr e, bound b) {
    // The clamp's radius is halved until four times the value is still exact. For a half with 6
    // fractional bits the radius goes from 64 to 8, where 8 * 4 * 64 = 2048 just fits. The bound
    // must not have more than max_frac fractional bits, as fits would then refuse each radius and
    // the loop would not end.
    double rad = float_range(t);
    while (!fits(t, {rad * 4, b.f})) rad /= 2;
    expr c = ternary(op::clamp, t, std::move(e), float_konst(t, -rad), float_konst(t, rad));
    expr c4 = binary(op::mul, t, std::move(c), float_konst(t, 4));
    expr q;
    // Four of the five numbers round with a function, the last truncates through an integer type.
    // Without the math feature only the integer way is left.
    const unsigned form = f.math ? r.below(5) : 4;
    switch (form) {
      case 0:
      case 1: q = unary(op::floor, t, std::move(c4)); break;
      case 2: q = unary(op::ceil, t, std::move(c4)); break;
      case 3: q = unary(op::round, t, std::move(c4)); break;
      default: {
        std::vector<ty> is = {ty::i32, ty::u32};
        if (f.int64 && t != ty::f16) is.push_back(ty::i64);
        q = convert_to(t, convert_to(r.pick(is), std::move(c4)));
        break;
      }
    }
    // After the rounding the value is a whole number of quarters no larger than 4 * rad, so
    // multiplying by 0.25 gives the bound {rad, 2}. That is exact and on the grid, whichever form
    // was taken.
    return binary(op::mul, t, std::move(q), float_konst(t, 0.25));
  }

  // --- statements -----------------------------------------------------------------------------
  stmt make_decl(ty t) {
    stmt s;
    s.kind = stmt::decl;
    // The value is made before the variable exists, so the declaration cannot refer to itself.
    s.e.push_back(value_of(t, 3));
    s.id = new_var(t, true);
    return s;
  }

  // A block of n statements; a block of a group statement runs at group level (it may hold
  // barriers, work-group functions and exchanges), another one in each thread alone.
  block make_block(int n, bool group = false) {
    block b;
    scopes.emplace_back();
    pscopes.emplace_back();
    ++depth;
    const bool outer = group_level;
    // Group level holds only while each enclosing block is reached by the whole group: once a
    // block belongs to a single thread, nothing inside it can be group level again, whatever it
    // asks for.
    group_level = group_level && group;
    for (int i = 0; i < n; ++i) {
      b.stmts.push_back(make_stmt());
      maybe_group_while(b);
    }
    group_level = outer;
    --depth;
    // Closing both scopes takes the block's variables and pointers out of reach of the statements
    // after it, as in the kernel's own text.
    scopes.pop_back();
    pscopes.pop_back();
    return b;
  }

  std::vector<int> writable_arrays() const {
    std::vector<int> out;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (writable(a)) out.push_back(a);
    return out;
  }

  stmt make_stmt() {
    if (grid_var >= 0) return make_grid_stmt();
    const bool top = depth == 0;
    for (;;) {
      // One number chooses the kind by ranges that move with the weights. With w_memory 6 the
      // memory statements take 36 to 41, control 42 to 65, break and continue 66 to 71, group
      // statements 72 to 81, and draws the next w_rnd numbers. A number past the last range, or a
      // kind not possible here, is drawn again.
      const unsigned pick = r.below(100);
      stmt s;
      if (pick < 30) {  // assignment
        if (make_assign(s)) return s;
        continue;
      }
      if (pick < 36) return make_decl(r.pick(values));
      if (pick < 36 + unsigned(f.w_memory)) {
        if (make_memory_stmt(s)) return s;
        continue;
      }
      if (pick < 60 + unsigned(f.w_memory)) {
        // Nesting gets rarer as it goes deeper: no refusals at the top, 30 of 100 at depth 1, 60
        // at depth 2, and none made from depth 3 on.
        if (depth >= 3 || r.chance(unsigned(30 * depth))) continue;
        if (make_control_stmt(s)) return s;
        continue;
      }
      if (pick < 66 + unsigned(f.w_memory)) {
        // loop_depth counts loops that a thread may leave alone. It is 0 directly in a loop of the
        // work-group, whose exits are made by add_group_exit instead.
        if (!f.break_continue || loop_depth == 0) continue;
        s.kind = r.chance(50) ? stmt::brk : stmt::cont;
        return s;
      }
      if (pick < 76 + unsigned(f.w_memory)) {
        if (!group_level) continue;
        if (make_group_stmt(s)) return s;
        continue;
      }
      if (pick < 76 + unsigned(f.w_memory + f.w_rnd)) {
        // Draws stand at the top level, where each thread makes the same number of them in the
        // same order.
        if (!top || !f.rnd) continue;
        if (make_draw(s)) return s;
        continue;
      }
    }
  }

  // An assignment to a variable in scope, or nothing.
  bool make_assign(stmt& s) {
    std::vector<int> vs;
    // Loop counters and results of reductions are not assignable and drop out here. That keeps the
    // number of turns fixed and keeps uniform variables uniform.
    for (const auto& sc : scopes)
      for (int v : sc)
        if (p.vars[v].assignable) vs.push_back(v);
    if (vs.empty()) return false;
    s.kind = stmt::assign;
    s.id = r.pick(vs);
    s.e.push_back(value_of(p.vars[s.id].t, 3));
    return true;
  }

  bool make_memory_stmt(stmt& s) {
    const std::vector<int> ws = writable_arrays();
    switch (r.below(9)) {
      case 6:
      case 7: return make_atomic(s);
      case 8: return make_image_write(s);
      case 0:
      case 1: {
        if (ws.empty()) return false;
        s.kind = stmt::store;
        s.id = r.pick(ws);
        // Both modes stay within the thread's own slice, so two threads do not store to the same
        // element.
        s.mode = r.chance(70) ? access::own_mask : access::own_mod;
        s.e.push_back(raw_index(2));
        s.e.push_back(value_of(p.arrays[s.id].t, 3));
        return true;
      }
      case 2: {
        if (ws.empty() || !f.vector_stores) return false;
        s.kind = stmt::vstore;
        s.id = r.pick(ws);
        const unsigned m = p.arrays[s.id].slice;
        // A vector store writes k neighbouring elements and the slice holds m / k such groups. For
        // a slice of 8 and k = 2 there are four groups, so the index 7 chooses group 7 & 3 = 3,
        // elements 6 and 7.
        const unsigned k = r.pick(std::vector<unsigned>{2, 4, m});
        s.e.push_back(raw_index(1));
        for (unsigned j = 0; j < k; ++j) s.e.push_back(value_of(p.arrays[s.id].t, 2));
        return true;
      }
      case 3: {
        if (!f.pointers || p.arrays.empty()) return false;
        // A pointer may start in the first half of the slice, and an access through it adds less
        // than half a slice again. For a slice of 8 the furthest element is 3 + 3 = 6, so no check
        // is needed at the access.
        s.kind = stmt::ptr_decl;
        const int a = int(r.below(p.arrays.size()));
        s.aux = a;
        s.e.push_back(raw_index(2));
        p.pointers.push_back({a});
        s.id = int(p.pointers.size()) - 1;
        // The pointer is known only in the innermost block, in step with the variable scopes.
        pscopes.back().push_back(s.id);
        return true;
      }
      case 4: {
        const std::vector<int> ps = visible_pointers();
        if (ps.empty()) return false;
        // Moves an existing pointer within the array it was declared for. The array does not
        // change, so code that asks for the pointer's array or type can look it up once in
        // p.pointers.
        s.kind = stmt::ptr_set;
        s.id = r.pick(ps);
        s.e.push_back(raw_index(2));
        return true;
      }
      default: {
        std::vector<int> ps;
        // The phase of the array behind the pointer counts, not the phase in which the pointer was
        // set: after a barrier the same pointer may no longer be written through.
        for (int q : visible_pointers())
          if (writable(p.pointers[q].array)) ps.push_back(q);
        if (ps.empty()) return false;
        s.kind = stmt::ptr_store;
        s.id = r.pick(ps);
        s.e.push_back(raw_index(2));
        s.e.push_back(value_of(p.arrays[p.pointers[s.id].array].t, 3));
        return true;
      }
    }
  }

  bool make_control_stmt(stmt& s) {
    if (group_level && f.group_control && r.chance(40)) return make_group_control(s);
    switch (r.below(4)) {
      case 0:
      case 1: {
        if (!f.ifs) return false;
        s.kind = stmt::chain;
        const int n = 1 + int(r.below(3));
        s.has_else = r.chance(50);
        for (int i = 0; i < n; ++i) {
          // Condition i belongs to block i, and an else adds one block at the end without a
          // condition. The printer, the interpreter, the validator and the cuts rely on these
          // counts.
          s.e.push_back(gen(ty::b, 3));
          s.blocks.push_back(make_block(1 + int(r.below(3))));
        }
        if (s.has_else) s.blocks.push_back(make_block(1 + int(r.below(3))));
        return true;
      }
      case 2: {
        if (!f.loops || loop_depth >= 2) return false;
        // This call opens a scope for the counter, which the pop after the body closes.
        counted_loop_head(s, false);
        ++loop_depth;
        s.blocks.push_back(make_block(1 + int(r.below(4))));
        --loop_depth;
        scopes.pop_back();
        return true;
      }
      default: {
        if (!f.while_loops || loop_depth >= 2) return false;
        s.kind = stmt::wloop;
        const ty t = r.chance(60) ? ty::u32 : ty::i32;
        const bool division = f.division;
        // The feature is switched off for the length of the loop's two expressions and then put
        // back, so that divisions still appear in the body.
        f.division = division && f.division_in_loop_conditions;
        s.e.push_back(binary(op::band, t, gen(t, 2), int_konst(t, 7)));
        // The counter is declared between the two expressions: the starting count cannot mention
        // it, while the extra condition can. It belongs to the scope around the loop, so it can
        // still be read after the loop ends.
        s.id = new_var(t, false);
        if (r.chance(50)) s.e.push_back(gen(ty::b, 2));
        f.division = division;
        ++loop_depth;
        s.blocks.push_back(make_block(1 + int(r.below(4))));
        --loop_depth;
        return true;
      }
    }
  }

  // The head of a counted loop (kind, first value, bound of a few turns, step) and its variable
  // in a new scope; the bound of a loop of the work-group is the group's.
  void counted_loop_head(stmt& s, bool group) {
    s.kind = stmt::loop;
    const ty t = r.chance(60) ? ty::u32 : ty::i32;
    const bool sgn = t == ty::i32;
    // Signed loops start between -2 and 1, unsigned ones between 0 and 2. With the bound at most 7
    // and a step of at least 1 the longest loop, from -2 up to 7, makes 9 turns.
    s.e.push_back(int_konst(t, sgn ? std::int64_t(r.below(4)) - 2 : r.below(3)));
    expr bnd = binary(op::band, t, group ? gen_uniform(t, 2) : gen(t, 2), int_konst(t, 7));
    if (sgn && r.chance(50)) bnd = binary(op::sub, t, std::move(bnd), int_konst(t, 2));
    s.e.push_back(std::move(bnd));
    s.step = 1 + r.below(3);
    // The bound is finished before the counter exists, and the caller has to close this scope
    // after it has made the body.
    scopes.emplace_back();
    s.id = new_var(t, false);
  }

  // At group level: a barrier, a work-group function or an exchange.
  bool make_group_stmt(stmt& s) {
    switch (r.below(4)) {
      case 0:
      case 1:
        if (!f.barriers) return false;
        return depth == 0 ? make_barrier(s) : make_inner_barrier(s);
      case 2: return make_group_function(s);
      default: return make_exchange(s);
    }
  }

  // A barrier below the top level: threads meet, and the arrays' phases stay as they are.
  bool make_inner_barrier(stmt& s) {
    std::vector<int> shareable;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (p.arrays[a].s != space::priv) shareable.push_back(a);
    s.kind = stmt::barrier;
    // With -1 the barrier names no array and stands for all of them. The flags for sharing and
    // atomics are not touched, so statements after it still follow the phase that the last barrier
    // at the top level began.
    s.aux = shareable.empty() || r.chance(30) ? -1 : r.pick(shareable);
    return true;
  }

  // A value the same in every thread of the work-group: from constants, the group id and the
  // work-group's variables, without loads.
  expr gen_uniform(ty t, int d) {
    // Both flags are saved and put back, so this can be called while either is already set. Loads
    // are excluded whatever their index, as their value cannot be seen to agree between threads.
    const bool outer_uniform = uniform_only, outer_loads = no_loads;
    uniform_only = no_loads = true;
    expr e = gen(t, d);
    uniform_only = outer_uniform;
    no_loads = outer_loads;
    return e;
  }

  // An if or a counted loop of the work-group, its blocks at group level.
  bool make_group_control(stmt& s) {
    s.group = true;
    if (r.chance(50)) {
      s.kind = stmt::chain;
      const int n = 1 + int(r.below(2));
      s.has_else = r.chance(50);
      for (int i = 0; i < n; ++i) {
        s.e.push_back(gen_uniform(ty::b, 2));
        s.blocks.push_back(make_block(1 + int(r.below(3)), true));
      }
      if (s.has_else) s.blocks.push_back(make_block(1 + int(r.below(3)), true));
      return true;
    }
    counted_loop_head(s, true);
    // The validator asks for this mark on the counters of loops of the group, and visible then
    // offers the counter to uniform expressions in the body.
    p.vars[s.id].uniform = true;
    group_loop_block(s, 1 + int(r.below(4)));
    scopes.pop_back();
    return true;
  }

  // The block of a loop of the work-group, at group level. A break or continue of a thread alone
  // leaves only loops inside it; the loop itself is left by ifs of the group (add_group_exit).
  void group_loop_block(stmt& s, int n) {
    const int outer_loops = loop_depth;
    loop_depth = 0;
    s.blocks.push_back(make_block(n, true));
    loop_depth = outer_loops;
    // A walk of the group at the block's end: every thread reads the same elements in turn.
    if (f.sweeps) on_later_stream(walks_stream, [&] {
        stmt w;
        if (r.chance(70) && make_sweep(w)) {
          // The mark turns the sweep into a walk: without the thread's id in its start, all
          // threads visit the same indices.
          w.group = true;
          s.blocks[0].stmts.push_back(std::move(w));
        }
      });
    if (f.group_exits) on_later_stream(exits_stream, [&] {
        if (r.chance(40)) add_group_exit(s.blocks[0]);
      });
  }

  // At the top level: a pointer into the thread's slice of a threadgroup or private array, or,
  // after a barrier, a read or store through one declared before it, which the thread then keeps
  // across the barrier. The variables and pointers the rest of the program picks stay as they were.
  // Stores through such a pointer are rare: each keeps the whole kernel of its batch on fibers.
  void keep_pointer(block& top) {
    if (!f.pointers || !r.chance(25)) return;
    // Two passes over the statements so far: the first counts the barriers, the second keeps
    // pointers declared when fewer than that had been seen, so that at least one barrier follows
    // them. Only the top level is searched, where the pointers are still in scope.
    std::size_t barriers = 0;
    for (const stmt& s : top.stmts) barriers += s.kind == stmt::barrier;
    std::vector<int> before;  // pointers declared before the last barrier
    std::size_t seen = 0;
    for (const stmt& s : top.stmts) {
      seen += s.kind == stmt::barrier;
      if (s.kind == stmt::ptr_decl && seen < barriers && !atomics_on[p.pointers[s.id].array]) before.push_back(s.id);
    }
    stmt s;
    if (!before.empty() && r.chance(70)) {
      const int q = r.pick(before);
      const int a = p.pointers[q].array;
      if (writable(a) && r.chance(10)) {
        s.kind = stmt::ptr_store;
        s.id = q;
        s.e.push_back(raw_index(2));
        s.e.push_back(value_of(p.arrays[a].t, 2));
      } else {
        std::vector<int> vs;
        for (int v : scopes.front())
          if (p.vars[v].assignable && p.vars[v].t == p.arrays[a].t) vs.push_back(v);
        expr x;
        x.kind = expr::ptr_load;
        x.t = p.arrays[a].t;
        x.bits = std::uint64_t(q);
        x.args.push_back(raw_index(1));
        // Without a variable of the array's type there is nowhere to put the value, and the
        // statement is dropped after its draws have been made.
        if (vs.empty()) return;
        s.kind = stmt::assign;
        s.id = r.pick(vs);
        // Stored without passing through value_of, since what is loaded from memory is taken to be
        // on the grid already.
        s.e.push_back(std::move(x));
      }
    } else {
      std::vector<int> as;
      for (int a = 0; a < int(p.arrays.size()); ++a)
        if (p.arrays[a].s != space::global && !atomics_on[a]) as.push_back(a);
      if (as.empty()) return;
      s.kind = stmt::ptr_decl;
      s.aux = r.pick(as);
      s.e.push_back(raw_index(2));
      p.pointers.push_back({s.aux});
      s.id = int(p.pointers.size()) - 1;  // (not among the pointers the rest of the program picks)
    }
    top.stmts.push_back(std::move(s));
  }

  // At group level, at times: a flag loop of the work-group (its counter and condition the
  // group's), whose block may hold barriers, work-group functions and exits of the group.
  void maybe_group_while(block& b) {
    if (!f.group_while || !group_level || !f.group_control || !f.while_loops) return;
    on_later_stream(while_stream, [&] {
      // Tried after each statement of a block at group level, so the chance is small: 4 of 100 at
      // the top and 2 below.
      if (depth >= 3 || !r.chance(depth == 0 ? 4 : 2)) return;
      stmt s;
      s.kind = stmt::wloop;
      s.group = true;
      const ty t = r.chance(60) ? ty::u32 : ty::i32;
      s.e.push_back(binary(op::band, t, gen_uniform(t, 2), int_konst(t, 7)));
      scopes.emplace_back();  // the counter is the loop's alone for the rest of the program
      s.id = new_var(t, false);
      p.vars[s.id].uniform = true;
      if (r.chance(50)) s.e.push_back(gen_uniform(ty::b, 2));
      group_loop_block(s, 1 + int(r.below(3)));
      scopes.pop_back();
      b.stmts.push_back(std::move(s));
    });
  }

  // Runs f with the stream of a shape added later in place of the current one, so that what it
  // draws leaves the rest of the program, and the other such shapes, as they were without it.
  template <class F>
  void on_later_stream(rng& stream, F&& f) {
    std::swap(r, stream);
    f();
    std::swap(r, stream);
  }

  // Into the block of a loop of the work-group (or of an if of the work-group in it): an if of the
  // work-group that breaks or continues, after a barrier or an assignment at times. Made after
  // the block, it sees the variables outside the loop and the loop's own.
  void add_group_exit(block& b) {
    // The candidates are the loop's block and the blocks of the group's ifs directly in it. The
    // pointers stay valid because nothing is inserted until the last line, and then into the one
    // chosen block.
    std::vector<block*> places = {&b};
    for (stmt& s : b.stmts)
      if (s.kind == stmt::chain && s.group)
        for (block& c : s.blocks) places.push_back(&c);
    block& in = *r.pick(places);
    stmt c;
    c.kind = stmt::chain;
    c.group = true;
    c.e.push_back(gen_uniform(ty::b, 2));
    c.blocks.emplace_back();
    block& then = c.blocks[0];
    if (f.barriers && r.chance(40)) {
      stmt s;
      make_inner_barrier(s);
      then.stmts.push_back(std::move(s));
    }
    if (r.chance(30)) {
      std::vector<int> vs;
      for (const auto& sc : scopes)
        for (int v : sc)
          if (p.vars[v].assignable) vs.push_back(v);
      if (!vs.empty()) {
        stmt s;
        s.kind = stmt::assign;
        s.id = r.pick(vs);
        s.e.push_back(value_of(p.vars[s.id].t, 2));
        then.stmts.push_back(std::move(s));
      }
    }
    stmt x;
    x.kind = r.chance(50) ? stmt::brk : stmt::cont;
    then.stmts.push_back(std::move(x));
    // Any position will do, the end included. The block's own scope is already closed, so the new
    // if names no variable declared in it and may even stand before its first declaration.
    in.stmts.insert(in.stmts.begin() + std::ptrdiff_t(r.below(in.stmts.size() + 1)), std::move(c));
  }

  // --- grid-stride loops ------------------------------------------------------------------------
  // A program of one grid-stride loop over 2 to 4 global arrays, as kernels walk their data: each
  // pass stores to the arrays it writes at its own element (some at the element of another pass,
  // mirrored), reads them there only, and reads the others at its element, at indices loaded from
  // memory, at an inner loop's counter or at any value, summing some into the pass's variables.
  // Arrays of one type share its buffer: each after the first is reached at an offset in it.
  void make_grid_program() {
    // Half of them plain: 32-bit values and operators only, as simple kernels are written.
    plain = r.chance(50);
    if (plain) {
      // Replaces the lists made in the constructor, so the types left out appear neither as
      // variables nor as arrays in a plain program.
      values = {ty::u32, ty::i32, ty::b};
      if (f.floats) values.push_back(ty::f32);
      memory = {ty::u32, ty::i32};
      if (f.floats) memory.push_back(ty::f32);
    }
    // The first array is written, some others too; most arrays read are of types the loop writes
    // nowhere (else they share a buffer with one it writes).
    const int n = 2 + int(r.below(3));
    std::vector<ty> written;
    for (int i = 0; i < n; ++i) {
      array a;
      a.s = space::global;
      a.slice = r.chance(50) ? 4 : 8;
      int role = grid_read;
      // The first array is written in any case, which leaves make_grid_store at least one to
      // choose from. The others are written in 25 of 100 cases, and 8 of 100 written arrays are
      // mirrored.
      if (i == 0 || r.chance(25)) role = r.chance(8) ? grid_mirrored : grid_stored;
      std::vector<ty> apart;
      for (ty t : memory)
        if (std::find(written.begin(), written.end(), t) == written.end()) apart.push_back(t);
      // In 80 of 100 cases the type is one that no earlier array of this program writes, if such a
      // type is left. The test looks back only, so a later written array can still share its type
      // with an earlier one that is read.
      a.t = !apart.empty() && r.chance(80) ? r.pick(apart) : r.pick(memory);
      if (role != grid_read) written.push_back(a.t);
      p.arrays.push_back(a);
      grid_role.push_back(role);
      shared.push_back(false);
      atomics_on.push_back(false);
      atomic_kind.push_back(0);
    }
    stmt s;
    s.kind = stmt::grid;
    // The loop runs up to G * aux, G being the threads of the grid. As aux is at most 4 and a
    // slice at least 4 elements per thread, the pass's index stays inside each array.
    s.aux = 1 + int(r.below(4));
    // For this kind of statement the step is not an increment but the amount taken off the bound,
    // 0 to 7 here; the loop itself advances by the number of threads.
    s.step = r.chance(50) ? 0 : std::int64_t(r.below(8));
    scopes.emplace_back();
    s.id = new_var(ty::u32, false);
    grid_var = s.id;
    bool row = false;
    if (f.grid_rows && f.loops) on_later_stream(rows_stream, [&] { row = r.chance(50) && make_row_pass(s); });
    if (!row) s.blocks.push_back(make_block(2 + int(r.below(5))));
    // Every loop writes something.
    block& b = s.blocks[0];
    // Only stores directly in the pass's block count. One inside an if may not run, so such a loop
    // gets a plain store at its end as well.
    if (std::none_of(b.stmts.begin(), b.stmts.end(), [](const stmt& x) { return x.kind == stmt::store; })) {
      scopes.emplace_back();
      ++depth;
      stmt st;
      make_grid_store(st);
      b.stmts.push_back(std::move(st));
      --depth;
      scopes.pop_back();
    }
    grid_var = -1;
    plain = false;
    scopes.pop_back();
    p.body.stmts.push_back(std::move(s));
    // The variables belong to the passes and are gone after the loop, so the written arrays alone
    // carry the result.
    p.outputs.clear();
  }

  // A pass that is a row alone: `T a = v; for (uint j = lo; j < hi; j += 1) a = a (+|^) R[j]; W[i] = a;`
  // with lo and hi read at the pass's element and masked to below 8, R a 32-bit integer array the
  // loop only reads, W one it stores to: the shape of a sparse product's rows.
  bool make_row_pass(stmt& grid) {
    // Both lists are checked before anything is built, so a false leaves the program unchanged and
    // the caller makes an ordinary pass. Mirrored arrays are not in the list, as the store here
    // goes to the pass's own element.
    std::vector<int> read, stored;
    for (int a = 0; a < int(p.arrays.size()); ++a) {
      if (grid_role[a] == grid_read && (p.arrays[a].t == ty::u32 || p.arrays[a].t == ty::i32)) read.push_back(a);
      if (grid_role[a] == grid_stored && (p.arrays[a].t == ty::u32 || p.arrays[a].t == ty::i32)) stored.push_back(a);
    }
    if (read.empty() || stored.empty()) return false;
    const int from = r.pick(read), to = r.pick(stored);
    const ty t = p.arrays[from].t;
    block b;
    scopes.emplace_back();
    ++depth;
    auto load = [&](int a, access mode, int index) {
      expr e;
      e.kind = expr::load;
      e.bits = std::uint64_t(a);
      e.t = p.arrays[a].t;
      e.mode = mode;
      e.args.push_back(var_ref(index));
      return e;
    };
    // Bounds read at the pass's element of an integer array, as a row's extent is.
    auto bound = [&] {
      const int a = r.chance(50) ? from : r.pick(read);
      expr e = load(a, access::pass, grid_var);
      if (e.t != ty::u32) e = convert_to(ty::u32, std::move(e));
      // Each end of the row is masked separately to 0 to 7, so the start may lie at or after the
      // end, and the row is then empty.
      return binary(op::band, ty::u32, std::move(e), int_konst(ty::u32, 7));
    };
    stmt acc = make_decl(t);
    const int a = acc.id;
    b.stmts.push_back(std::move(acc));
    stmt loop;
    loop.kind = stmt::loop;
    loop.e.push_back(bound());
    loop.e.push_back(bound());
    loop.step = 1;
    scopes.emplace_back();
    loop.id = new_var(ty::u32, false);
    expr x = load(from, access::row, loop.id);
    stmt sum;
    sum.kind = stmt::assign;
    sum.id = a;
    // Both operators work on integers that wrap, so the accumulated value has the same bits
    // however large it grows.
    sum.e.push_back(binary(r.chance(70) ? op::add : op::bxor, t, var_ref(a), std::move(x)));
    loop.blocks.emplace_back();
    loop.blocks[0].stmts.push_back(std::move(sum));
    scopes.pop_back();
    b.stmts.push_back(std::move(loop));
    stmt st;
    st.kind = stmt::store;
    st.id = to;
    st.mode = access::pass;
    st.e.push_back(var_ref(grid_var));
    // The accumulator has the type of the row's array. The target may be the other 32-bit integer
    // type, and then the value is converted.
    st.e.push_back(p.arrays[to].t == t ? var_ref(a) : convert_to(p.arrays[to].t, var_ref(a)));
    b.stmts.push_back(std::move(st));
    --depth;
    scopes.pop_back();
    grid.blocks.push_back(std::move(b));
    return true;
  }

  void make_grid_store(stmt& s) {
    std::vector<int> as;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (grid_role[a] != grid_read) as.push_back(a);
    s.kind = stmt::store;
    s.id = r.pick(as);
    // The role given to the array fixes the mode for the whole program. An array stored in both
    // ways would have two passes that reach the same element.
    s.mode = grid_role[s.id] == grid_mirrored ? access::mirrored : access::pass;
    s.e.push_back(var_ref(grid_var));
    s.e.push_back(value_of(p.arrays[s.id].t, 3));
  }

  // A statement of a grid-stride loop's passes.
  stmt make_grid_stmt() {
    for (;;) {
      const unsigned pick = r.below(100);
      stmt s;
      if (pick < 22) {  // assignment to a variable of the pass
        if (make_assign(s)) return s;
        continue;
      }
      // Variables mostly of the arrays' types, which loads then give them.
      if (pick < 40) return make_decl(r.chance(60) ? p.arrays[r.below(p.arrays.size())].t : r.pick(values));
      if (pick < 62) {
        make_grid_store(s);
        return s;
      }
      if (pick < 74) {
        if (make_row_sum(s)) return s;
        continue;
      }
      if (pick < 94) {
        // The pass's own block is already depth 1, so the refusals are counted from there: none in
        // it, 30 of 100 one level further in.
        if (depth >= 3 || r.chance(unsigned(30 * (depth - 1)))) continue;
        if (make_control_stmt(s)) return s;
        continue;
      }
      if (!f.break_continue || loop_depth == 0) continue;
      s.kind = r.chance(50) ? stmt::brk : stmt::cont;
      return s;
    }
  }

  // An inner loop over a row, as of a sparse matrix: for (j = a; j < (extent & 7); j += step)
  // v = v + (an element at an index of j), the extent often loaded at the pass's element.
  bool make_row_sum(stmt& s) {
    // Sums of the elements of an array the loop only reads, into a variable of its type.
    std::vector<int> vs, of_read;
    for (const auto& sc : scopes)
      for (int v : sc)
        if (p.vars[v].assignable && p.vars[v].t != ty::b) {
          vs.push_back(v);
          // A variable enters the second list once, as soon as an array of its type is found that
          // the loop only reads. Sums over such arrays are preferred, as they can walk elements
          // other than the pass's own.
          for (int a = 0; a < int(p.arrays.size()); ++a)
            if (grid_role[a] == grid_read && p.arrays[a].t == p.vars[v].t) {
              of_read.push_back(v);
              break;
            }
        }
    if (vs.empty() || loop_depth >= 2 || !f.loops) return false;
    const int acc = r.pick(of_read.empty() || r.chance(20) ? vs : of_read);
    const ty t = p.vars[acc].t;
    s.kind = stmt::loop;
    s.e.push_back(int_konst(ty::u32, r.below(3)));
    expr extent;
    // The extent is loaded in 60 of 100 cases, if an array of the drawn type can be read; if not,
    // it is any shallow u32 expression. The mask below keeps it under 8 in either case.
    if (!(r.chance(60) && make_grid_load(r.pick(std::vector<ty>{ty::u32, ty::i32}), 1, extent))) extent = gen(ty::u32, 1);
    if (extent.t != ty::u32) extent = convert_to(ty::u32, std::move(extent));
    s.e.push_back(binary(op::band, ty::u32, std::move(extent), int_konst(ty::u32, 7)));
    s.step = r.chance(75) ? 1 : 2;
    scopes.emplace_back();
    s.id = new_var(ty::u32, false);
    ++loop_depth;
    // Set only while the summand is made, which lets grid_index offer the row's counter. It is
    // cleared before the next expression, where the counter would be out of place.
    row_var = s.id;
    expr x;
    if (!make_grid_load(t, 2, x)) x = gen(t, 2);
    row_var = -1;
    expr sum = binary(r.chance(70) || is_float(t) ? op::add : op::bxor, t, var_ref(acc), std::move(x));
    stmt a;
    a.kind = stmt::assign;
    a.id = acc;
    if (is_float(t)) {
      // Adding to a variable can leave the range: two floats of bound {256, 2} give {512, 2},
      // exact but above 256. Such a sum is quantised, or in plain mode replaced by another value,
      // as quantise would put in a clamp.
      const bound b = float_bound(p, sum);
      if (!fits(t, b)) sum = value_of(t, 2);
      else if (!(b.m <= float_range(t) && b.f <= 2)) sum = plain ? value_of(t, 2) : quantise(t, std::move(sum), b);
    }
    a.e.push_back(std::move(sum));
    s.blocks.emplace_back();
    s.blocks[0].stmts.push_back(std::move(a));
    --loop_depth;
    scopes.pop_back();
    return true;
  }

  // A read in a grid-stride loop of an array of type t: at the pass's element, or (of an array
  // the loop stores to nowhere) at any index.
  bool make_grid_load(ty t, int d, expr& out) {
    std::vector<int> as;
    // Mirrored arrays are not read at all: the element at the pass's index is the one that another
    // pass stores.
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (p.arrays[a].t == t && grid_role[a] != grid_mirrored) as.push_back(a);
    if (as.empty()) return false;
    expr e;
    e.kind = expr::load;
    e.t = t;
    e.bits = std::uint64_t(r.pick(as));
    // An array that the loop stores to is read only at the pass's own element, which no other pass
    // writes. Arrays that are only read may be reached anywhere, and inside a row sum this is done
    // more often.
    if (grid_role[e.bits] == grid_read && r.chance(row_var >= 0 ? 90 : 65)) {
      e.mode = access::anywhere;
      e.args.push_back(grid_index(d - 1));
    } else {
      e.mode = access::pass;
      e.args.push_back(var_ref(grid_var));
    }
    out = std::move(e);
    return true;
  }
  // An index of any element: a neighbour of the pass's, one of an inner loop's counter, one
  // loaded from memory, or any value.
  expr grid_index(int d) {
    // The fifth choice exists only inside a row sum, so the range of the draw grows with it. The
    // index may run past the end of the array, as the access mode takes its remainder by the
    // array's length.
    const unsigned pick = r.below(row_var >= 0 ? 5 : 4);
    expr e;
    if (pick == 0) return binary(op::add, ty::u32, var_ref(grid_var), int_konst(ty::u32, 1 + r.below(4)));
    // An index read from another array makes the access indirect. When no array of the type can be
    // read, control falls through to a general expression.
    if (pick == 1 && d > 0) {
      const ty it = r.pick(std::vector<ty>{ty::u32, ty::i32, ty::u32});
      if (make_grid_load(it, d - 1, e)) return it == ty::u32 ? e : convert_to(ty::u32, std::move(e));
    }
    if (pick == 4) {  // the row's counter, from the pass's start or as read at it
      expr j = var_ref(row_var);
      if (r.chance(50)) return binary(op::add, ty::u32, binary(op::mul, ty::u32, var_ref(grid_var), int_konst(ty::u32, 1 + r.below(8))), std::move(j));
      if (d > 0 && make_grid_load(ty::u32, 0, e)) return binary(op::add, ty::u32, std::move(e), std::move(j));
      return j;
    }
    return gen(ty::u32, std::min(d, 2));
  }

  // Arrays a sweep may read now: shared in this phase, of slices of at least m.
  std::vector<int> sweepable(ty t, unsigned m) const {
    std::vector<int> out;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (p.arrays[a].s != space::priv && shared[a] && !atomics_on[a] && p.arrays[a].t == t &&
          p.arrays[a].slice >= m)
        out.push_back(a);
    return out;
  }

  // A sweep: a loop over the work-group's part of the arrays it reads, each thread taking every
  // L-th element, whose block folds what it reads into variables of the thread.
  bool make_sweep(stmt& s) {
    std::vector<ty> ts;
    for (ty t : memory)
      if (!sweepable(t, 4).empty()) ts.push_back(t);
    if (ts.empty()) return false;
    s.kind = stmt::sweep;
    s.aux = r.chance(50) ? 4 : 8;
    // When no array has slices as long as the drawn length, the sweep falls back to 4, for which
    // the list above has at least one type.
    if (std::none_of(ts.begin(), ts.end(), [&](ty t) { return !sweepable(t, unsigned(s.aux)).empty(); }))
      s.aux = 4;
    scopes.emplace_back();
    s.id = new_var(ty::u32, false);
    // The variable of an enclosing sweep is saved and put back, so that loads made after this one
    // use the right counter.
    const int outer = sweep_var;
    sweep_var = s.id;
    sweep_slice = unsigned(s.aux);
    s.blocks.emplace_back();
    const int n = 1 + int(r.below(3));
    for (int i = 0; i < n; ++i) {
      std::vector<int> vs;
      // The last scope is the sweep's own and is skipped. A variable also needs a shared array of
      // its type, so the load made for it below finds one.
      for (std::size_t k = 0; k + 1 < scopes.size(); ++k)
        for (int v : scopes[k])
          if (p.vars[v].assignable && p.vars[v].t != ty::b && !sweepable(p.vars[v].t, sweep_slice).empty())
            vs.push_back(v);
      if (vs.empty()) break;
      stmt a;
      a.kind = stmt::assign;
      a.id = r.pick(vs);
      const ty t = p.vars[a.id].t;
      // The variable folded with one read at least: min and max keep floating values on the grid.
      std::vector<op> ops = {op::min, op::max};
      // Integers wrap, so they may be summed and combined bit by bit. For floats a sum over many
      // turns would leave the range, while a minimum or maximum of two grid values stays one of
      // them.
      if (!is_float(t)) ops.insert(ops.end(), {op::add, op::bxor, op::bor, op::sub});
      expr x;
      make_swept_load(t, x);
      a.e.push_back(binary(r.pick(ops), t, r.chance(50) ? var_ref(a.id) : value_of(t, 2), std::move(x)));
      s.blocks[0].stmts.push_back(std::move(a));
    }
    sweep_var = outer;
    scopes.pop_back();
    // A block without statements means that no variable matched. The statement is then only partly
    // built, and callers drop it.
    return !s.blocks[0].stmts.empty();
  }

  // A read of the work-group's part of an array of type t at an index of the sweep's variable.
  bool make_swept_load(ty t, expr& out) {
    const std::vector<int> as = sweepable(t, sweep_slice);
    if (as.empty()) return false;
    expr e;
    e.kind = expr::load;
    e.t = t;
    e.mode = access::swept;
    e.bits = std::uint64_t(r.pick(as));
    // The first form gets 40 of 100 draws outright and its share of the rest. The constant must
    // suit the form: a place in the table of five offsets, a flip below the slice, a shift of 1 to
    // 3, or an odd factor from 1 to 15.
    const auto form = sweep_form(r.below(100) < 40 ? 0 : r.below(sweep_form_count));
    e.sub = std::uint8_t(form);
    std::uint64_t c = 0;
    switch (form) {
      case sweep_form::offset: c = r.below(5); break;
      case sweep_form::flip: c = 1 + r.below(sweep_slice - 1); break;
      case sweep_form::shift_up:
      case sweep_form::shift_down: c = 1 + r.below(3); break;
      case sweep_form::scaled: c = 1 + 2 * r.below(8); break;
    }
    e.args.push_back(var_ref(sweep_var));
    e.args.push_back(int_konst(ty::u32, std::int64_t(c)));
    out = std::move(e);
    return true;
  }

  bool make_group_function(stmt& s) {
    if (!f.group_functions) return false;
    const ty t = r.chance(50) ? ty::u32 : ty::i32;
    s.kind = stmt::group_fn;
    s.aux = int(r.below(group_function_count));
    s.e.push_back(gen(t, 3));
    // The reductions come first among the functions, so one comparison separates them from the
    // scans. A reduction gives all threads the same value and its variable is uniform, and it is
    // not assignable, or a thread could change it alone. A scan differs by thread.
    const bool reduction = s.aux <= int(group_function::reduce_max);
    s.id = new_var(t, !reduction);
    p.vars[s.id].uniform = reduction;
    return true;
  }

  bool make_exchange(stmt& s) {
    if (!f.neighbours) return false;
    std::vector<ty> ts = {ty::u32, ty::i32};
    if (f.floats) ts.push_back(ty::f32);
    const ty t = r.pick(ts);
    s.kind = stmt::exchange;
    // The same eight codes as for a neighbour load: direction and distance in the low two bits,
    // the guard in the next.
    s.aux = int(r.below(8));
    s.e.push_back(value_of(t, 3));
    s.id = new_var(t, true);
    return true;
  }

  bool make_atomic(stmt& s) {
    std::vector<int> as;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (atomics_on[a]) as.push_back(a);
    if (as.empty()) return false;
    s.kind = stmt::atomic;
    s.id = r.pick(as);
    // All updates of one phase use the array's one operation. Adding 1 and flipping bit 0 of the
    // value 1 gives 3 or 1 depending on which goes first, while updates of a single kind agree in
    // any order.
    s.aux = atomic_kind_of(s.id);
    s.e.push_back(raw_index(2));
    const ty t = p.arrays[s.id].t;
    // (abs: never -0, see the top of the header.)
    s.e.push_back(t == ty::f32 ? unary(op::abs, t, gen(t, 2)) : gen(t, 3));
    return true;
  }

  expr image_read(ty t, int d) {
    expr e;
    e.kind = expr::image_read;
    e.t = t;
    e.bits = t == ty::f32 ? 0 : 1;
    const unsigned form = t == ty::f32 ? r.below(3) : 0;
    // Three fields in one number: the form in bits 0 and 1, the channel in bits 2 and 3, the shift
    // in x plus one in bits 4 and 5. Form 2, channel 3 and no shift give 2 + 12 + 16 = 30. The
    // unsigned image is only read directly, so its form is 0.
    e.sub = std::uint8_t(form | r.below(4) << 2 | r.below(3) << 4);
    e.args.push_back(raw_index(d - 1));
    e.args.push_back(raw_index(d - 1));
    p.uses_images = true;
    return e;
  }

  bool make_image_write(stmt& s) {
    if (!f.images) return false;
    s.kind = stmt::image_write;
    s.id = f.floats && r.chance(50) ? 0 : 1;
    // The row is one of the program's own and the column is the thread's global id, so two threads
    // never write the same pixel.
    s.aux = int(r.below(image_rows));
    for (int c = 0; c < 4; ++c) s.e.push_back(value_of(s.id == 0 ? ty::f32 : ty::u32, 2));
    p.uses_images = true;
    return true;
  }

  bool make_barrier(stmt& s) {
    std::vector<int> shareable;
    for (int a = 0; a < int(p.arrays.size()); ++a)
      if (p.arrays[a].s != space::priv) shareable.push_back(a);
    if (shareable.empty()) return false;
    s.kind = stmt::barrier;
    s.aux = r.chance(30) ? -1 : r.pick(shareable);
    for (int a : shareable) {
      // A barrier on one global array also covers the other global arrays of its type, since these
      // live in the same buffer. Threadgroup arrays are covered only by name or by a barrier of
      // everything.
      const bool covered =
          s.aux == -1 || a == s.aux ||
          (p.arrays[a].s == space::global && p.arrays[s.aux].s == space::global &&
           p.arrays[a].t == p.arrays[s.aux].t);
      if (covered) {
        // The barrier ends the old phase of each covered array and a new one is drawn: shared
        // reading, atomic updates, or reads and stores of the thread's own slice. Arrays not
        // covered keep their phase, because their earlier accesses may still be under way.
        shared[a] = r.chance(50);
        atomics_on[a] = !shared[a] && atomic_phase(p.arrays[a].t);
        atomic_kind[a] = int(r.below(atomic_op_count));
      }
    }
    return true;
  }

  bool make_draw(stmt& s) {
    std::vector<ty> ts = {ty::u32, ty::i32, ty::b};
    if (f.int64) ts.insert(ts.end(), {ty::u64, ty::i64});
    if (f.rnd_floats) {
      ts.push_back(ty::f32);
      if (f.halves) ts.push_back(ty::f16);
      if (f.doubles) ts.push_back(ty::f64);
    }
    // (Several draws stored side by side are a vector-width store.)
    if (f.vector_stores && r.chance(25)) {
      std::vector<int> gs;
      for (int a : writable_arrays())
        if (p.arrays[a].s == space::global &&
            std::find(ts.begin(), ts.end(), p.arrays[a].t) != ts.end())
          gs.push_back(a);
      if (gs.empty()) return false;
      s.kind = stmt::draw_store;
      s.id = r.pick(gs);
      const unsigned m = p.arrays[s.id].slice;
      // The same widths as for a vector store, two, four or the whole slice, and the index chooses
      // the group in the same way.
      s.aux = int(r.pick(std::vector<unsigned>{2, 4, m}));
      s.e.push_back(raw_index(1));
      p.uses_rnd = true;
      return true;
    }
    std::vector<int> vs;
    for (const auto& sc : scopes)
      for (int v : sc)
        if (p.vars[v].assignable && std::find(ts.begin(), ts.end(), p.vars[v].t) != ts.end())
          vs.push_back(v);
    if (vs.empty()) return false;
    s.kind = stmt::draw;
    s.id = r.pick(vs);
    // Without this flag the interpreter neither loads nor saves the threads' generator states.
    p.uses_rnd = true;
    return true;
  }

  rng r;
  rng exits_stream, sweeps_stream, pointers_stream, while_stream, walks_stream, grids_stream,
      float_atomics_stream, rows_stream;  // of the shapes added later
  features f;
  program p;
  std::vector<ty> values, memory;
  std::vector<std::vector<int>> scopes, pscopes;
  std::vector<bool> shared;  // per array: read across threads in this phase (no writes)
  std::vector<bool> atomics_on;  // per array: updated by atomics in this phase (no reads, writes)
  std::vector<int> atomic_kind;  // per array: the one atomic operation of this phase (operations
                                 // of one kind give the same in any order, two kinds do not)
  int depth = 0, loop_depth = 0;
  int sweep_var = -1;       // the variable of the sweep being made, or -1
  unsigned sweep_slice = 4; // its slice
  // A grid-stride loop being made: its variable (or -1), the innermost row sum's counter (or -1),
  // and per array whether the loop only reads it, stores to it at the pass's element or at the
  // mirrored one.
  enum { grid_read, grid_stored, grid_mirrored };
  int grid_var = -1, row_var = -1;
  std::vector<int> grid_role;
  bool plain = false;  // expressions of operators only (see gen)
  bool no_loads = false;
  bool group_level = true;    // statements made now are reached by every thread of a group
  bool uniform_only = false;  // expressions made now are the same in every thread of a group
};

}  // namespace

double float_range(ty t) {
  switch (t) {
    // Small enough to leave room for arithmetic: with two fractional bits a half uses 64 * 4 = 256
    // of its 2048 exact steps, and a float 1024 of 16777216. Larger ranges would make fits refuse
    // more of the generated expressions.
    case ty::f16: return 64;
    case ty::f32: return 256;
    default: return 4096;
  }
}

const std::vector<std::string>& kinds() {
  // Each of these names has to be accepted by features_of, which throws for a name it does not
  // know.
  static const std::vector<std::string> k = {"mixed", "int", "float", "memory", "rnd"};
  return k;
}

features features_of(const std::string& kind) {
  // Starts from the defaults and changes only what sets the kind apart, so a new feature applies
  // to each kind until it is switched off here. The kind mixed takes the defaults as they are.
  features f;
  if (kind == "int") {
    f.halves = f.doubles = f.floats = false;
    f.rnd = false;
    f.w_memory = 6;
  } else if (kind == "float") {
    f.division = f.shifts = f.rotations = false;
    f.rnd = false;
    f.w_memory = 6;
  } else if (kind == "memory") {
    f.w_memory = 24;
    f.rnd = false;
  } else if (kind == "rnd") {
    f.w_rnd = 16;
  } else if (kind != "mixed") {
    throw std::invalid_argument("no generator kind " + kind);
  }
  return f;
}

program generate(std::uint64_t seed, const std::string& kind, const features& f) {
  // The result depends on the seed, the kind and the features and on no other state, so a failing
  // program can be made again from these three.
  return generator(seed, kind, f).run();
}

bool is_grid_program(const program& p) {
  return std::any_of(p.body.stmts.begin(), p.body.stmts.end(), [](const stmt& s) { return s.kind == stmt::grid; });
}

int neighbour_offset(unsigned sub, unsigned local_size) {
  // Half a group, but at least one thread, so a group of one still has an offset that is not zero.
  // The guard bit of sub is masked away; the caller deals with threads at the edge.
  const int w = int(std::max(local_size / 2, 1u));
  switch (sub & 3) {
    case 0: return -1;
    case 1: return 1;
    case 2: return -w;
    default: return w;
  }
}

std::uint32_t sweep_index(sweep_form f, std::uint32_t c, std::uint32_t i, unsigned local_size, unsigned slice) {
  const std::uint32_t w = std::max(local_size / 2, 1u), part = local_size * slice;
  switch (f) {
    case sweep_form::offset: {
      // Unsigned additions wrap, so adding ~0u subtracts one and 0u - w subtracts w. A sweep keeps
      // w elements away from both ends: with 8 threads and 4 elements each it runs from 4 to 27,
      // and an offset of 4 either way reaches 0 to 31.
      const std::uint32_t d[] = {~0u, 1u, 0u - w, w, 0u};
      return i + d[c];
    }
    case sweep_form::flip: return i ^ c;
    // The mask works as a remainder only when the part's length is a power of two, so the group's
    // size has to be one for this form and the scaled one. Shifting down needs no mask, as it can
    // only make the index smaller.
    case sweep_form::shift_up: return (i << c) & (part - 1);
    case sweep_form::shift_down: return i >> c;
    default: return (i * c) & (part - 1);
  }
}

namespace {

// Indexed by aux of an atomic statement. The interpreter holds its operations in a table of the
// same order, so the three, with atomic_op, have to change together.
const char* const atomic_names[] = {"atomic_add", "atomic_and", "atomic_or", "atomic_xor",
                                    "atomic_min", "atomic_max"};
// Indexed by the value of group_function, reductions before scans; make_group_function relies on
// that order too.
const char* const group_function_names[] = {
    "work_group_reduce_add",         "work_group_reduce_min",         "work_group_reduce_max",
    "work_group_scan_inclusive_add", "work_group_scan_inclusive_min", "work_group_scan_inclusive_max",
    "work_group_scan_exclusive_add"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text

std::string format_value(ty t, std::uint64_t bits) {
  std::ostringstream s;
  // Seventeen significant digits are enough to tell any two doubles apart, so a printed constant
  // can be read back to the same value.
  s.precision(17);
  switch (t) {
    case ty::u32: s << std::uint32_t(bits) << "u"; break;
    case ty::i32: s << std::int32_t(std::uint32_t(bits)); break;
    case ty::u64: s << bits << "ull"; break;
    case ty::i64: s << std::int64_t(bits) << "ll"; break;
    case ty::f32: s << f32_of(bits) << "f"; break;
    case ty::f16: s << "half(" << f16_of(bits) << ")"; break;
    case ty::f64: s << f64_of(bits); break;
    case ty::b: s << (bits ? "true" : "false"); break;
  }
  return s.str();
}

namespace {

class printer {
 public:
  explicit printer(const program& p) : p(p) {}

  std::string run() {
    // The seed and kind come first because they are what generate needs to make the program again.
    s << "// program " << p.seed << " (" << p.kind << ")\n";
    for (std::size_t a = 0; a < p.arrays.size(); ++a) {
      const array& arr = p.arrays[a];
      const char* where = arr.s == space::global ? "global" : arr.s == space::local ? "threadgroup" : "private";
      s << where << " " << type_name(arr.t) << " " << array_name(int(a)) << "[" << arr.slice
        << (arr.s == space::priv ? "" : " per thread") << "];";
      if (arr.s == space::global) s << "  // at " << arr.base;
      s << "\n";
    }
    if (p.uses_rnd) s << "WELL512lib rnd(generator);\n";
    body(p.body, 0);
    s << "// outputs" << (p.side_by_side ? " side by side:" : ":");
    for (int v : p.outputs) s << " v" << v;
    s << "\n";
    return s.str();
  }

 private:
  std::string array_name(int a) const {
    // A letter for the address space and the array's position in the program. The number alone is
    // already unique, since it runs over all arrays together.
    const char c = p.arrays[a].s == space::global ? 'G' : p.arrays[a].s == space::local ? 'L' : 'P';
    return std::string(1, c) + std::to_string(a);
  }
  // The first element of the thread's slice of an array.
  std::string slice(int a) const {
    const array& arr = p.arrays[a];
    const std::string m = std::to_string(arr.slice);
    switch (arr.s) {
      case space::global: return std::to_string(arr.base) + " + global_id() * " + m;
      case space::local: return "local_id() * " + m;
      default: return "0";
    }
  }
  std::string place(int a, access mode, const expr& raw) const {
    const array& arr = p.arrays[a];
    const std::string m = std::to_string(arr.slice);
    // Must say the same as place in the interpreter, mode by mode; a text that differs would
    // mislead whoever compares a failing program with its kernel.
    switch (mode) {
      case access::own_mask: return slice(a) + " + (" + text(raw) + " & " + std::to_string(arr.slice - 1) + "u)";
      case access::own_mod: return slice(a) + " + " + text(raw) + " % " + m + "u";
      case access::neighbour: return "(neighbour)";  // see neighbour_text
      case access::pass:
      case access::row: return std::to_string(arr.base) + " + " + text(raw);
      case access::anywhere: return std::to_string(arr.base) + " + " + text(raw) + " % (G * " + m + ")";
      case access::mirrored: return std::to_string(arr.base) + " + G * " + m + " - 1 - " + text(raw);
      default: {
        const std::string start =
            arr.s == space::global ? std::to_string(arr.base) + " + group_id() * " +
                                         std::to_string(8 * arr.slice) + "  /*L m*/ "
                                   : "";
        return start + "(" + text(raw) + " & (L * " + m + " - 1))";
      }
    }
  }

  std::string text(const expr& e) const {
    switch (e.kind) {
      case expr::konst: return format_value(e.t, e.bits);
      case expr::var: return "v" + std::to_string(e.bits);
      case expr::tid: return e.bits == 0 ? "global_id()" : e.bits == 1 ? "local_id()" : "group_id()";
      case expr::load:
        if (e.mode == access::neighbour) return neighbour_text(e);
        if (e.mode == access::swept) return swept_text(e);
        return array_name(int(e.bits)) + "[" + place(int(e.bits), e.mode, e.args[0]) + "]";
      case expr::image_read: return image_text(e);
      case expr::ptr_load: {
        const array& arr = p.arrays[p.pointers[e.bits].array];
        return "p" + std::to_string(e.bits) + "[" + text(e.args[0]) + " & " +
               std::to_string(arr.slice / 2 - 1) + "u]";
      }
      case expr::unary:
        switch (e.o) {
          // The sign is put directly before the operand's text, while binary operations bring
          // their own parentheses. No operator precedence has to be worked out anywhere in this
          // printer.
          case op::neg: return "-" + text(e.args[0]);
          case op::bitnot:
          case op::boolnot: return std::string(op_name(e.o)) + text(e.args[0]);
          case op::convert: return std::string("convert<") + type_name(e.t) + ">(" + text(e.args[0]) + ")";
          default: return std::string(op_name(e.o)) + "(" + text(e.args[0]) + ")";
        }
      case expr::binary:
        switch (e.o) {
          case op::rotate:
          case op::min:
          case op::max:
            return std::string(op_name(e.o)) + "(" + text(e.args[0]) + ", " + text(e.args[1]) + ")";
          default:
            return "(" + text(e.args[0]) + " " + op_name(e.o) + " " + text(e.args[1]) + ")";
        }
      default:
        return std::string(op_name(e.o)) + "(" + text(e.args[0]) + ", " + text(e.args[1]) + ", " +
               text(e.args[2]) + ")";
    }
  }

  // The neighbour n = local_id() + d of a neighbour load or exchange.
  static std::string neighbour_name(unsigned sub) {
    static const char* const ds[] = {"- 1", "+ 1", "- L/2", "+ L/2"};
    return std::string("local_id() ") + ds[sub & 3] + ((sub & 4) ? " (guarded: 0 outside)" : " (clamped)");
  }
  std::string neighbour_text(const expr& e) const {
    const array& arr = p.arrays[e.bits];
    const std::string m = std::to_string(arr.slice);
    const std::string start = arr.s == space::global ? std::to_string(arr.base) + " + group_id() * L * " + m + " + " : "";
    return array_name(int(e.bits)) + "[" + start + "n * " + m + " + (" + text(e.args[0]) + " & " +
           std::to_string(arr.slice - 1) + "u)  /* n = " + neighbour_name(e.sub) + " */]";
  }
  std::string swept_text(const expr& e) const {
    const array& arr = p.arrays[e.bits];
    const std::string i = text(e.args[0]), c = text(e.args[1]);
    const std::string part = "L * " + std::to_string(arr.slice);
    const std::string start = arr.s == space::global ? std::to_string(arr.base) + " + group_id() * " + part + " + " : "";
    std::string x;
    switch (sweep_form(e.sub)) {
      case sweep_form::offset: {
        static const char* const ds[] = {" - 1", " + 1", " - L/2", " + L/2", ""};
        // Guards the table: a constant of 5 or more prints as no offset instead of reading past
        // the five entries.
        x = i + ds[e.args[1].bits < 5 ? e.args[1].bits : 4];
        break;
      }
      case sweep_form::flip: x = i + " ^ " + c; break;
      case sweep_form::shift_up: x = "(" + i + " << " + c + ") & (" + part + " - 1)"; break;
      case sweep_form::shift_down: x = i + " >> " + c; break;
      default: x = "(" + i + " * " + c + ") & (" + part + " - 1)"; break;
    }
    return array_name(int(e.bits)) + "[" + start + "(" + x + ")]";
  }
  std::string image_text(const expr& e) const {
    const std::string img = e.bits == 0 ? "Fin" : "Uin";
    const std::string x = "(" + text(e.args[0]) + " & " + std::to_string(image_width - 1) + "u)";
    const std::string y = "(" + text(e.args[1]) + " & " + std::to_string(image_height - 1) + "u)";
    const std::string c = "[" + std::to_string((e.sub >> 2) & 3) + "]";
    const int dx = int((e.sub >> 4) & 3) - 1;
    switch (image_form(e.sub & 3)) {
      case image_form::read: return img + ".read(" + x + ", " + y + ")" + c;
      case image_form::sample_nearest:
        // Pixel x has its centre at x + 0.5, so adding the shift in whole pixels samples the
        // centre of pixel x + dx.
        return img + ".sample(clamp_to_edge | nearest, float" + x + " + " + std::to_string(0.5 + dx) +
               ", float" + y + " + 0.5)" + c;
      default:
        // One whole pixel instead of a half puts the sample on the border between pixels x + dx
        // and x + dx + 1. A linear filter then weighs them equally, which is the mean that the
        // interpreter computes.
        return img + ".sample(clamp_to_edge | linear, float" + x + " + " + std::to_string(1 + dx) +
               ", float" + y + " + 0.5)" + c;
    }
  }

  void indent(int n) { s << std::string(std::size_t(2 * n), ' '); }

  void body(const block& b, int n) {
    for (const stmt& st : b.stmts) statement(st, n);
  }

  void statement(const stmt& st, int n) {
    // Indents the first line only. Statements of several lines indent their other lines
    // themselves.
    indent(n);
    switch (st.kind) {
      case stmt::decl:
        s << type_name(p.vars[st.id].t) << " v" << st.id << " = " << text(st.e[0]) << ";\n";
        break;
      case stmt::assign: s << "v" << st.id << " = " << text(st.e[0]) << ";\n"; break;
      case stmt::store:
        s << array_name(st.id) << "[" << place(st.id, st.mode, st.e[0]) << "] = " << text(st.e[1])
          << ";\n";
        break;
      case stmt::vstore: {
        const unsigned k = unsigned(st.e.size() - 1), m = p.arrays[st.id].slice;
        // The mask m / k - 1 chooses a group of k elements and the product turns it into an
        // offset. For a slice of 8 in pairs it reads & 3 and * 2.
        s << array_name(st.id) << "[" << slice(st.id) << " + (" << text(st.e[0]) << " & "
          << (m / k - 1) << "u) * " << k << " + 0.." << k - 1 << "] = {";
        for (unsigned j = 0; j < k; ++j) s << (j ? ", " : "") << text(st.e[1 + j]);
        s << "};\n";
        break;
      }
      case stmt::ptr_decl:
      case stmt::ptr_set: {
        const int a = st.kind == stmt::ptr_decl ? st.aux : p.pointers[st.id].array;
        if (st.kind == stmt::ptr_decl) s << type_name(p.arrays[a].t) << "* ";
        s << "p" << st.id << " = " << array_name(a) << ".data() + " << slice(a) << " + ("
          << text(st.e[0]) << " & " << (p.arrays[a].slice / 2 - 1) << "u);\n";
        break;
      }
      case stmt::ptr_store: {
        const array& arr = p.arrays[p.pointers[st.id].array];
        s << "p" << st.id << "[" << text(st.e[0]) << " & " << (arr.slice / 2 - 1)
          << "u] = " << text(st.e[1]) << ";\n";
        break;
      }
      case stmt::chain:
        for (std::size_t i = 0; i < st.e.size(); ++i) {
          if (i) indent(n);
          s << (i ? "} else if (" : "if (") << text(st.e[i]) << (st.group ? ") {  // the group's\n" : ") {\n");
          body(st.blocks[i], n + 1);
        }
        if (st.has_else) {
          indent(n);
          s << "} else {\n";
          body(st.blocks.back(), n + 1);
        }
        indent(n);
        s << "}\n";
        break;
      case stmt::loop:
        s << "for (" << type_name(p.vars[st.id].t) << " v" << st.id << " = " << text(st.e[0])
          << "; v" << st.id << " < " << text(st.e[1]) << " /*once*/; v" << st.id
          << " += " << st.step << (st.group ? ") {  // the group's\n" : ") {\n");
        body(st.blocks[0], n + 1);
        indent(n);
        s << "}\n";
        break;
      case stmt::wloop:
        s << type_name(p.vars[st.id].t) << " v" << st.id << " = " << text(st.e[0]) << ";\n";
        indent(n);
        s << "while (v" << st.id << " != 0";
        if (st.e.size() > 1) s << " && " << text(st.e[1]);
        s << (st.group ? ") {  // the group's\n" : ") {\n");
        indent(n + 1);
        // The decrement is the first thing in the body, so a continue does not skip it and the
        // loop still ends.
        s << "v" << st.id << " -= 1;\n";
        body(st.blocks[0], n + 1);
        indent(n);
        s << "}\n";
        break;
      case stmt::sweep:
        if (st.group)
          s << "for (uint v" << st.id << " = L/2; v" << st.id << " < L * " << st.aux << " - L/2; v" << st.id
            << " += max(L/4, 1)) {  // a walk of the group\n";
        else
          s << "for (uint v" << st.id << " = local_id() + L/2; v" << st.id << " < L * " << st.aux
            << " - L/2; v" << st.id << " += L) {  // a sweep\n";
        body(st.blocks[0], n + 1);
        indent(n);
        s << "}\n";
        break;
      case stmt::grid:
        s << "for (uint v" << st.id << " = global_id(); v" << st.id << " < G * " << st.aux << " - " << st.step << "; v"
          << st.id << " += G) {  // a grid-stride loop, G the threads of the grid\n";
        body(st.blocks[0], n + 1);
        indent(n);
        s << "}\n";
        break;
      case stmt::brk: s << "break;\n"; break;
      case stmt::cont: s << "continue;\n"; break;
      case stmt::barrier:
        s << "barrier(" << (st.aux < 0 ? std::string() : array_name(st.aux)) << ");\n";
        break;
      case stmt::draw: {
        const ty t = p.vars[st.id].t;
        if (is_float(t))
          s << "v" << st.id << " = floor(rnd.next<" << type_name(t) << ">() * 64) * 0.25;\n";
        else
          s << "v" << st.id << " = rnd.next<" << type_name(t) << ">();\n";
        break;
      }
      case stmt::draw_store: {
        const unsigned k = unsigned(st.aux), m = p.arrays[st.id].slice;
        s << array_name(st.id) << "[" << slice(st.id) << " + (" << text(st.e[0]) << " & "
          << (m / k - 1) << "u) * " << k << " + j] = rnd.next<" << type_name(p.arrays[st.id].t)
          << ">();  // j < " << k << "\n";
        break;
      }
      default: group_statement(st); break;
    }
  }

  void group_statement(const stmt& st) {
    switch (st.kind) {
      case stmt::atomic:
        s << atomic_names[st.aux] << "(" << array_name(st.id) << "["
          << place(st.id, access::shared_mask, st.e[0]) << "], " << text(st.e[1]) << ");\n";
        break;
      case stmt::group_fn:
        s << type_name(p.vars[st.id].t) << " v" << st.id << " = " << group_function_names[st.aux]
          << "(" << text(st.e[0]) << ");\n";
        break;
      case stmt::exchange:
        s << type_name(p.vars[st.id].t) << " v" << st.id << " = exchange(" << text(st.e[0])
          << ") of n = " << neighbour_name(unsigned(st.aux)) << ";\n";
        break;
      case stmt::image_write:
        s << (st.id == 0 ? "Fout" : "Uout") << ".write({" << text(st.e[0]) << ", " << text(st.e[1])
          << ", " << text(st.e[2]) << ", " << text(st.e[3]) << "}, global_id(), "
          << p.image_row + unsigned(st.aux) << ");\n";
        break;
      default: break;
    }
  }

  const program& p;
  std::ostringstream s;
};

}  // namespace

std::string to_text(const program& p) { return printer(p).run(); }

// ---------------------------------------------------------------------------------------------
// Layout of outputs

std::vector<std::uint64_t> output_words(const program& p, const geometry& g) {
  std::vector<std::uint64_t> n(type_count, 0);
  for (int v : p.outputs) {
    // A bool output takes a u32 word, so it is counted with the u32 variables. With 64 threads,
    // two u32 outputs and a bool ask for 3 * 64 = 192 words of that type.
    const ty t = p.vars[v].t == ty::b ? ty::u32 : p.vars[v].t;
    n[int(t)] += g.threads();
  }
  return n;
}

namespace {
// Rounds up to a multiple of 16 by integer division: 17 gives 32, while 16 and 0 stay as they are.
std::uint64_t round16(std::uint64_t n) { return (n + 15) / 16 * 16; }
}  // namespace

void place_images(program& p, unsigned& rows) {
  if (!p.uses_images) return;
  // rows runs on across the programs of a batch, so each one that uses images gets a band of its
  // own and the others take no space.
  p.image_row = rows;
  rows += image_rows;
}

void place_arrays(program& p, const geometry& g, std::vector<std::uint64_t>& base) {
  for (array& a : p.arrays) {
    if (a.s != space::global) continue;
    // base counts the elements handed out so far for each type and goes on from one program to the
    // next. From 5, an array of slice 4 with 64 threads starts at 16 and leaves 16 + 256 = 272 for
    // the next, so no two arrays overlap.
    base[int(a.t)] = round16(base[int(a.t)]);
    a.base = base[int(a.t)];
    base[int(a.t)] += std::uint64_t(a.slice) * g.threads();
  }
}

std::uint64_t random_element(ty t, std::uint64_t& state) {
  // The first number drawn becomes the state for the next call, and the rest of this call's draws
  // make the value. A buffer's contents therefore follow from the first state, however many
  // numbers a single element uses.
  rng r(state);
  state = r.next();
  if (is_float(t)) {
    const double R = float_range(t);
    // Multiples of 1/4 within the type's range, the same form as the generator's constants. Bounds
    // for loads assume exactly this of memory.
    const double v = std::floor((double(r.next() % 2000001) / 1e6 - 1) * R * 4) / 4;
    return float_bits(t, v);
  }
  // Half of the integers lie between -16 and 16, wrapped for unsigned types, so comparisons and
  // small divisors often meet interesting values. The others use all bits.
  if (r.chance(50)) return int_bits(t, std::uint64_t(std::int64_t(r.below(33)) - 16));
  return int_bits(t, r.next());
}

// ---------------------------------------------------------------------------------------------
// The interpreter

namespace {

struct gen_state {
  // The sixteen words and the position i are the generator proper. The reservoir holds the unused
  // bits of a word while halves and bools are made, and the batch holds finished values of one
  // type that wait to be drawn.
  std::uint32_t S[16] = {};
  unsigned i = 0;
  bool has_reservoir = false;
  std::uint32_t reservoir = 0;
  unsigned reservoir_bits = 0;
  std::vector<std::uint64_t> batch;  // front first
  std::size_t next = 0;
  int batch_type = -1;
};

struct thread_state {
  unsigned gid = 0, lid = 0, group = 0;
  std::vector<std::uint64_t> vars;
  std::vector<std::vector<std::uint64_t>> priv;
  // Pointers are kept as element positions: within the type's buffer for a global array, within
  // the group's or the thread's own copy for the others. The array comes from the program, so a
  // position alone is enough.
  std::vector<std::uint64_t> ptr;
  gen_state rnd;
};

// A fault of the program itself, such as a division by zero, which interpret returns as text.
// Broken generator rules raise logic_error instead and pass through interpret to the caller.
struct run_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class flow { normal, brk, cont };

std::uint32_t well_step(gen_state& g) {
  std::uint32_t* S = g.S;
  const unsigned i = g.i;
  // a and last are references into the state and change below, while b, c and z0 are copies of the
  // old words. The new a is stored before last is computed because last depends on it.
  std::uint32_t& a = S[i];
  const std::uint32_t b = S[(i + 13) % 16], c = S[(i + 9) % 16];
  std::uint32_t& last = S[(i + 15) % 16];
  const std::uint32_t z0 = last;
  const std::uint32_t z1 = (a ^ (a << 16)) ^ (b ^ (b << 15));
  const std::uint32_t z2 = c ^ (c >> 11);
  a = z1 ^ z2;
  last = (z0 ^ (z0 << 2)) ^ (z1 ^ (z1 << 18)) ^ (z2 << 28) ^ (a ^ ((a << 5) & 0xDA442D24u));
  g.i = (i + 15) % 16;
  // The position moves one step back around the ring, to the word just written through last, so
  // that word is the output.
  return S[g.i];
}

std::uint32_t take_bits(gen_state& g, unsigned b) {
  // Bits come from the low end of a word, and a new word is taken when too few are left. The two
  // widths used, 16 and 1, divide 32, so a batch of either leaves nothing over. b has to be below
  // 32 for the mask's shift to be defined.
  if (g.reservoir_bits < b) {
    g.reservoir = well_step(g);
    g.has_reservoir = true;
    g.reservoir_bits = 32;
  }
  const std::uint32_t v = g.reservoir & ((1u << b) - 1u);
  g.reservoir >>= b;
  g.reservoir_bits -= b;
  if (g.reservoir_bits == 0) g.has_reservoir = false;
  return v;
}

// One batch of values of type t (a full turn of the state), as the kernel library makes it.
void well_batch(gen_state& g, ty t) {
  g.batch.clear();
  g.next = 0;
  // Runs until the position is back at 0 and no bits are left over. A full turn is 16 words: 16
  // values of a 32-bit type, 8 of a 64-bit one, 32 halves or 512 bools.
  do {
    switch (t) {
      case ty::u32:
      case ty::i32: g.batch.push_back(well_step(g)); break;
      case ty::f32: {
        const float scale = f32_of(0x2F7FFFFFu);
        g.batch.push_back(bits_of(float(well_step(g)) * scale));
        break;
      }
      case ty::u64:
      case ty::i64:
      case ty::f64: {
        // Two separate statements, because the first word drawn has to be the low half. In a
        // single expression the order of the two calls would not be fixed.
        const std::uint64_t low = well_step(g);
        const std::uint64_t w = low | std::uint64_t(well_step(g)) << 32;
        if (t == ty::f64)
          g.batch.push_back(bits_of(double(w) * f64_of(0x3BEFFFFFFFFFFFFFull)));
        else
          g.batch.push_back(w);
        break;
      }
      case ty::f16: {
        // Capped at the largest finite half, so that the conversion on the next line cannot give
        // infinity.
        const std::uint32_t w = std::min<std::uint32_t>(take_bits(g, 16), 65504u);
        const float h = f16_of(half_bits(float(w)));
        g.batch.push_back(half_bits(h * f16_of(0x0100)));
        break;
      }
      case ty::b: g.batch.push_back(take_bits(g, 1) != 0 ? 1 : 0); break;
    }
  } while (!(g.i == 0 && g.reservoir_bits == 0));
  g.batch_type = int(t);
}

std::uint64_t well_draw(gen_state& g, ty t) {
  // A batch serves one type only. If a u32 is drawn and then a float, the 15 values left are
  // thrown away and a new batch is made; leaving them in place would hand out integers as floats.
  if (g.next < g.batch.size() && g.batch_type != int(t)) g.next = g.batch.size();  // dropped
  if (g.next == g.batch.size()) well_batch(g, t);
  return g.batch[g.next++];
}

// The type chooses the order: by sign, by value or as unsigned bits. As i32 the bits 0xFFFFFFFF
// sort below 0, as u32 above it. The other comparisons and the loops are built on this one.
bool less(ty t, std::uint64_t a, std::uint64_t b) {
  if (is_signed_int(t)) return signed_value(t, a) < signed_value(t, b);
  if (is_float(t)) return float_value(t, a) < float_value(t, b);
  return (a & type_mask(t)) < (b & type_mask(t));
}

// Floating arithmetic in the type: float and double natively, half in float rounded after
// every operation.
template <class F>
std::uint64_t float_op(ty t, std::uint64_t a, std::uint64_t b, F f) {
  // f is called with two floats or two doubles, so the lambdas passed in are generic. Unary
  // operations pass 0 as the second operand and ignore it.
  switch (t) {
    case ty::f32: return bits_of(float(f(f32_of(a), f32_of(b))));
    case ty::f16: return half_bits(float(f(f16_of(a), f16_of(b))));
    default: return bits_of(double(f(f64_of(a), f64_of(b))));
  }
}

int leading_zeros(std::uint64_t v, int w) {
  // Counts down from the type's top bit, so the width matters: 1 has 31 leading zeros as a 32-bit
  // value and 63 as a 64-bit one. For 0 the result is the width.
  int n = 0;
  for (int i = w - 1; i >= 0 && !((v >> i) & 1); --i) ++n;
  return n;
}

class interpreter {
 public:
  interpreter(const program& p, const geometry& g, const std::vector<std::uint64_t>& out_base,
              memory_image& mem, rnd_states& rnd)
      : p(p), g(g), out_base(out_base), mem(mem), rnd(rnd) {}

  void run() {
    // Groups run one after another and have no memory in common but the global buffers. Within a
    // group the threads advance together, statement by statement, see group_block.
    for (unsigned group = 0; group < g.groups; ++group) {
      // Threadgroup memory is made afresh for each group, so nothing carries over. Its elements
      // and those of private arrays start with a filler until their thread writes them.
      local.assign(p.arrays.size(), {});
      for (std::size_t a = 0; a < p.arrays.size(); ++a)
        if (p.arrays[a].s == space::local)
          local[a].assign(std::size_t(g.local_size) * p.arrays[a].slice, 0xBADBADBADull);
      std::vector<thread_state> ts(g.local_size);
      for (unsigned lid = 0; lid < g.local_size; ++lid) {
        thread_state& th = ts[lid];
        th.lid = lid;
        th.group = group;
        th.gid = group * g.local_size + lid;
        th.vars.assign(p.vars.size(), 0);
        th.ptr.assign(p.pointers.size(), 0);
        th.priv.resize(p.arrays.size());
        for (std::size_t a = 0; a < p.arrays.size(); ++a)
          if (p.arrays[a].s == space::priv) th.priv[a].assign(p.arrays[a].slice, 0xBADBADBADull);
        // Each thread owns sixteen words at its global id. They are written back after the run, so
        // the next run goes on where this one stopped. The position is not saved, as a batch ends
        // with it at 0, and values left in a batch are lost.
        if (p.uses_rnd)
          for (int k = 0; k < 16; ++k) th.rnd.S[k] = rnd.words[std::size_t(th.gid) * 16 + k];
      }
      group_block(p.body, ts);
      for (thread_state& th : ts) {
        outputs(th);
        if (p.uses_rnd)
          for (int k = 0; k < 16; ++k) rnd.words[std::size_t(th.gid) * 16 + k] = th.rnd.S[k];
      }
    }
  }

 private:
  void outputs(thread_state& th) {
    // n counts the outputs of each type and k those already written, as outputs of different types
    // go to different buffers.
    std::vector<std::uint64_t> n(type_count, 0), k(type_count, 0);
    for (int v : p.outputs) ++n[int(p.vars[v].t == ty::b ? ty::u32 : p.vars[v].t)];
    for (int v : p.outputs) {
      const ty t = p.vars[v].t == ty::b ? ty::u32 : p.vars[v].t;
      // Side by side, a thread's outputs are neighbours; otherwise each output has a run of one
      // word per thread. For thread 3 of 64 with two outputs of a type, the second lands at 3 * 2
      // + 1 = 7 in the first layout and at 64 + 3 = 67 in the second, both after the base.
      const std::uint64_t at = p.side_by_side ? out_base[int(t)] + th.gid * n[int(t)] + k[int(t)]
                                              : out_base[int(t)] + k[int(t)] * g.threads() + th.gid;
      ++k[int(t)];
      mem.buf[int(t)].at(at) = th.vars[v];
    }
  }

  std::uint64_t slice_start(int a, const thread_state& th) const {
    const array& arr = p.arrays[a];
    switch (arr.s) {
      // Global slices are counted by the global id from the array's base, threadgroup slices by
      // the local id from 0. A private array is the thread's alone and is its own slice.
      case space::global: return arr.base + std::uint64_t(th.gid) * arr.slice;
      case space::local: return std::uint64_t(th.lid) * arr.slice;
      default: return 0;
    }
  }
  std::uint64_t place(int a, access mode, std::uint32_t raw, const thread_state& th) const {
    const array& arr = p.arrays[a];
    switch (mode) {
      // The mask gives the remainder because slices are powers of two. For index 13 and a slice of
      // 8 both this and the modulo give 5.
      case access::own_mask: return slice_start(a, th) + (raw & (arr.slice - 1));
      case access::own_mod: return slice_start(a, th) + raw % arr.slice;
      case access::pass:
      case access::row: return arr.base + raw;
      // The length is computed in 64 bits, and the index is then reduced by the array's whole
      // length over all threads, not by one slice.
      case access::anywhere: return arr.base + raw % (std::uint64_t(g.threads()) * arr.slice);
      // Counts from the far end: index 0 reaches the last element. Different passes have different
      // indices, so their mirrored elements differ too.
      case access::mirrored: return arr.base + std::uint64_t(g.threads()) * arr.slice - 1 - raw;
      default: {
        // The group's part of the array, one slice for each of its threads. Threadgroup memory
        // holds just that part and starts at 0, while a global array needs the group's start
        // added.
        const std::uint64_t part = std::uint64_t(g.local_size) * arr.slice;
        const std::uint64_t start = arr.s == space::global ? arr.base + th.group * part : 0;
        return start + (raw & (part - 1));
      }
    }
  }
  std::uint64_t& element(int a, std::uint64_t at, thread_state& th) {
    const array& arr = p.arrays[a];
    // Expects a position that place or slice_start has already worked out. The access is checked,
    // so an index outside the buffer raises an error instead of touching a neighbour's data.
    switch (arr.s) {
      case space::global: return mem.buf[int(arr.t)].at(at);
      case space::local: return local[a].at(at);
      default: return th.priv[a].at(at);
    }
  }

  // Statements at group level, which every thread of the group reaches: a statement holding no
  // barrier runs in each thread before the next statement starts, which gives what any order of
  // the threads gives, as threads share memory in a phase only where the order does not matter.
  // Ifs and loops of the group run once for the group; barriers are the points where the
  // threads meet, so there is nothing left for them to do.
  // A break or continue of a loop of the group, which its threads take together, ends the block.
  flow group_block(const block& b, std::vector<thread_state>& ts) {
    for (const stmt& s : b.stmts) {
      const flow f = group_statement(s, ts);
      if (f != flow::normal) return f;
    }
    return flow::normal;
  }

  // The value of e in every thread, which must agree (else the generator broke its rule).
  std::uint64_t group_value(const expr& e, std::vector<thread_state>& ts) {
    // Evaluating an expression changes no state, so the first thread can be asked twice without
    // effect on the run.
    const std::uint64_t v = eval(e, ts.front());
    for (thread_state& th : ts)
      if (eval(e, th) != v) throw std::logic_error("a condition of the work-group differs between its threads");
    return v;
  }

  flow group_statement(const stmt& s, std::vector<thread_state>& ts) {
    switch (s.kind) {
      case stmt::barrier: return flow::normal;
      case stmt::brk: return flow::brk;
      case stmt::cont: return flow::cont;
      case stmt::chain:
        // A chain that belongs to single threads leaves the switch and is executed per thread at
        // the end of this function. The loops below make the same distinction.
        if (!s.group) break;
        for (std::size_t i = 0; i < s.e.size(); ++i)
          if (group_value(s.e[i], ts)) return group_block(s.blocks[i], ts);
        if (s.has_else) return group_block(s.blocks.back(), ts);
        return flow::normal;
      case stmt::loop: {
        if (!s.group) break;
        const ty t = p.vars[s.id].t;
        std::uint64_t v = group_value(s.e[0], ts);
        const std::uint64_t bound = group_value(s.e[1], ts);
        for (int n = 0; less(t, v, bound); ++n) {
          if (n > 100000) throw std::logic_error("endless counted loop");
          // The counter is copied into every thread before the body, as the body reads it there.
          // The loop itself goes on from its own copy v.
          for (thread_state& th : ts) th.vars[s.id] = v;
          // Only a break ends the loop. A continue has already ended the block, so it needs
          // nothing more and the next turn follows.
          if (group_block(s.blocks[0], ts) == flow::brk) break;
          v = int_bits(t, v + std::uint64_t(s.step));
        }
        return flow::normal;
      }
      case stmt::wloop: {
        if (!s.group) break;
        const ty t = p.vars[s.id].t;
        std::uint64_t c = group_value(s.e[0], ts);
        for (int n = 0;; ++n) {
          if (n > 100000) throw std::logic_error("endless flag loop");
          // The condition may read the counter, so the counter has to be in place before the
          // condition is evaluated, and then once more after the decrement for the body.
          for (thread_state& th : ts) th.vars[s.id] = c;
          if (c == 0 || (s.e.size() > 1 && !group_value(s.e[1], ts))) break;
          c = int_bits(t, c - 1);
          for (thread_state& th : ts) th.vars[s.id] = c;
          if (group_block(s.blocks[0], ts) == flow::brk) break;
        }
        return flow::normal;
      }
      case stmt::group_fn: {
        std::vector<std::uint64_t> x;
        // The operands of all threads are gathered before any result is written. They stand in the
        // order of the local ids, which is the order in which the scans accumulate.
        for (thread_state& th : ts) x.push_back(eval(s.e[0], th));
        const std::vector<std::uint64_t> r = group_function_of(group_function(s.aux), p.vars[s.id].t, x);
        for (std::size_t i = 0; i < ts.size(); ++i) ts[i].vars[s.id] = r[i];
        return flow::normal;
      }
      case stmt::exchange: {
        std::vector<std::uint64_t> x;
        for (thread_state& th : ts) x.push_back(eval(s.e[0], th));
        for (thread_state& th : ts) {
          bool inside = false;
          const unsigned n = neighbour(unsigned(s.aux), th.lid, inside);
          // x holds each thread's value by local id. Without the guard a thread at the edge takes
          // the clamped neighbour's value, which may be its own; with the guard it gets 0.
          th.vars[s.id] = inside || !(s.aux & 4) ? x[n] : 0;
        }
        return flow::normal;
      }
      default: break;
    }
    // The statement runs to its end in one thread before the next thread starts it. A break or
    // continue that comes out of it would mean that one thread leaves a loop of the group alone,
    // which the generator must not make.
    for (thread_state& th : ts)
      if (exec(s, th) != flow::normal) throw std::logic_error("break of a thread alone at group level");
    return flow::normal;
  }

  // The local id of the neighbour sub of thread lid, clamped into the group; inside: it is there.
  unsigned neighbour(unsigned sub, unsigned lid, bool& inside) const {
    // For thread 0 and the offset -1, n is -1: inside becomes false and the result is thread 0
    // itself. The signed type is needed for the comparison with 0.
    const int n = int(lid) + neighbour_offset(sub, g.local_size);
    inside = n >= 0 && n < int(g.local_size);
    return unsigned(std::clamp(n, 0, int(g.local_size) - 1));
  }

  static std::vector<std::uint64_t> group_function_of(group_function f, ty t,
                                                      const std::vector<std::uint64_t>& x) {
    const op o = f == group_function::reduce_min || f == group_function::scan_inclusive_min ? op::min
                 : f == group_function::reduce_max || f == group_function::scan_inclusive_max ? op::max
                                                                                              : op::add;
    std::vector<std::uint64_t> out(x.size());
    // Starts from the first thread's value and not from a neutral element, so minimum and maximum
    // need no special start. The list must not be empty.
    std::uint64_t acc = x.front();
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i) acc = apply2(o, t, acc, x[i]);
      out[i] = acc;  // inclusive
    }
    switch (f) {
      // For the values 3, 1, 4 and addition the running results are 3, 4, 8. A reduction then
      // gives 8 to every thread and the inclusive scan stays as it is.
      case group_function::reduce_add:
      case group_function::reduce_min:
      case group_function::reduce_max: std::fill(out.begin(), out.end(), acc); break;
      case group_function::scan_exclusive_add:
        // Moves the results one thread up, from the end so that none is overwritten before it is
        // used. 3, 4, 8 becomes 0, 3, 4.
        for (std::size_t i = out.size(); i-- > 0;) out[i] = i ? out[i - 1] : 0;
        break;
      default: break;
    }
    return out;
  }

  // Channel c of the pixel of an input image at masked coordinates, as a kernel reads it.
  std::uint64_t image_value(const expr& e, thread_state& th) {
    const auto at = [&](int x, int y, unsigned c) {
      // Only x is clamped: the shift and the second tap can take it one or two pixels past the
      // edge, while y comes straight from its mask.
      x = std::clamp(x, 0, int(image_width) - 1);
      return mem.image_in[e.bits].at((std::size_t(y) * image_width + std::size_t(x)) * 4 + c);
    };
    // The mask keeps the coordinate inside the image, which calls for a width that is a power of
    // two; the height is treated alike.
    const int x = int(std::uint32_t(eval(e.args[0], th)) & (image_width - 1));
    const int y = int(std::uint32_t(eval(e.args[1], th)) & (image_height - 1));
    const unsigned c = (e.sub >> 2) & 3;
    const int dx = int((e.sub >> 4) & 3) - 1;
    switch (image_form(e.sub & 3)) {
      case image_form::read: return at(x, y, c);
      case image_form::sample_nearest: return at(x + dx, y, c);
      default: {  // taps x + dx and x + dx + 1, half each
        const float a = f32_of(at(x + dx, y, c)), b = f32_of(at(x + dx + 1, y, c));
        return bits_of(0.5f * a + 0.5f * b);
      }
    }
  }

  flow exec_block(const block& b, thread_state& th) {
    for (const stmt& s : b.stmts) {
      const flow f = exec(s, th);
      if (f != flow::normal) return f;
    }
    return flow::normal;
  }

  flow exec(const stmt& s, thread_state& th) {
    switch (s.kind) {
      case stmt::decl:
      // Both write the value into the thread's slot for that variable. Slots exist for the whole
      // run, so a variable declared in a loop is simply written again on each turn.
      case stmt::assign: th.vars[s.id] = eval(s.e[0], th); break;
      case stmt::store: {
        const std::uint64_t v = eval(s.e[1], th);
        const auto raw = std::uint32_t(eval(s.e[0], th));
        element(s.id, place(s.id, s.mode, raw, th), th) = v;
        break;
      }
      case stmt::vstore: {
        const unsigned k = unsigned(s.e.size() - 1), m = p.arrays[s.id].slice;
        const auto raw = std::uint32_t(eval(s.e[0], th));
        // The index is first reduced to one of the m / k groups and then scaled, so the k elements
        // stay inside the slice and start at a multiple of k.
        const std::uint64_t at = slice_start(s.id, th) + (raw & (m / k - 1)) * k;
        // Each value is evaluated and stored before the next, so a later value that loads from
        // this array sees the elements already written.
        for (unsigned j = 0; j < k; ++j) element(s.id, at + j, th) = eval(s.e[1 + j], th);
        break;
      }
      case stmt::ptr_decl:
      case stmt::ptr_set: {
        const int a = p.pointers[s.id].array;
        const auto raw = std::uint32_t(eval(s.e[0], th));
        // The offset is below half a slice, and an access adds less than another half, so the sum
        // stays inside the slice.
        th.ptr[s.id] = slice_start(a, th) + (raw & (p.arrays[a].slice / 2 - 1));
        break;
      }
      case stmt::ptr_store: {
        const int a = p.pointers[s.id].array;
        const std::uint64_t v = eval(s.e[1], th);
        const auto raw = std::uint32_t(eval(s.e[0], th));
        element(a, th.ptr[s.id] + (raw & (p.arrays[a].slice / 2 - 1)), th) = v;
        break;
      }
      case stmt::chain:
        for (std::size_t i = 0; i < s.e.size(); ++i)
          if (eval(s.e[i], th)) return exec_block(s.blocks[i], th);
        if (s.has_else) return exec_block(s.blocks.back(), th);
        break;
      case stmt::grid: {
        const std::uint64_t G = g.threads(), top = G * std::uint64_t(s.aux);
        // The smaller of the two is subtracted, so the unsigned bound stops at 0 instead of
        // wrapping. With one pass over 4 threads and a step of 7, nothing runs.
        const std::uint64_t bound = top - std::min(top, std::uint64_t(s.step));
        // Starting at the global id and advancing by the number of threads gives each index below
        // the bound to exactly one thread.
        for (std::uint64_t i = th.gid; i < bound; i += G) {
          th.vars[s.id] = i;
          if (exec_block(s.blocks[0], th) == flow::brk) break;
        }
        break;
      }
      case stmt::loop: {
        const ty t = p.vars[s.id].t;
        std::uint64_t v = eval(s.e[0], th);
        const std::uint64_t bound = eval(s.e[1], th);
        // The bound was evaluated once before the first turn, so changes made in the body do not
        // move it. The limit on turns only catches a program that breaks the generator's own
        // rules.
        for (int n = 0; less(t, v, bound); ++n) {
          if (n > 100000) throw std::logic_error("endless counted loop");
          th.vars[s.id] = v;
          if (exec_block(s.blocks[0], th) == flow::brk) break;
          v = int_bits(t, th.vars[s.id] + std::uint64_t(s.step));
        }
        break;
      }
      case stmt::wloop: {
        const ty t = p.vars[s.id].t;
        th.vars[s.id] = eval(s.e[0], th);
        for (int n = 0; th.vars[s.id] != 0 && (s.e.size() < 2 || eval(s.e[1], th)); ++n) {
          if (n > 100000) throw std::logic_error("endless flag loop");
          // Decremented before the body, so that a continue cannot leave the counter unchanged.
          // The body therefore sees one less than the condition did.
          th.vars[s.id] = int_bits(t, th.vars[s.id] - 1);
          if (exec_block(s.blocks[0], th) == flow::brk) break;
        }
        break;
      }
      case stmt::sweep: {
        // With 8 threads and slices of 4, w is 4 and end is 28. Thread 0 visits 4, 12 and 20,
        // thread 7 visits 11, 19 and 27, and together the threads cover 4 to 27 once. A walk of
        // the group starts at 4 in every thread and takes steps of 2.
        const std::uint32_t w = std::max(g.local_size / 2, 1u), end = g.local_size * unsigned(s.aux) - w;
        const std::uint32_t step = s.group ? std::max(g.local_size / 4, 1u) : g.local_size;
        for (std::uint32_t i = (s.group ? 0 : th.lid) + w; i < end; i += step) {
          th.vars[s.id] = i;
          if (exec_block(s.blocks[0], th) == flow::brk) break;
        }
        break;
      }
      case stmt::brk: return flow::brk;
      case stmt::cont: return flow::cont;
      case stmt::barrier: break;
      case stmt::atomic: {
        // The position in this table is the statement's aux, in the order that the printer's names
        // use. No locking is needed here, since the threads run in turn.
        static const op ops[] = {op::add, op::band, op::bor, op::bxor, op::min, op::max};
        const ty t = p.arrays[s.id].t;
        const auto raw = std::uint32_t(eval(s.e[0], th));
        const std::uint64_t v = eval(s.e[1], th);
        std::uint64_t& x = element(s.id, place(s.id, access::shared_mask, raw, th), th);
        x = int_bits(t, apply2(ops[s.aux], t, x, v));
        break;
      }
      case stmt::image_write: {
        const std::size_t row = std::size_t(p.image_row) + std::size_t(s.aux);
        // A pixel has four channels, and a row is as wide as the grid has threads. The row is the
        // program's first one plus the one chosen by the statement.
        for (unsigned c = 0; c < 4; ++c)
          mem.image_out[s.id].at((row * g.threads() + th.gid) * 4 + c) = eval(s.e[c], th);
        break;
      }
      case stmt::group_fn:
      // These need the values of all threads and are handled at group level; reaching them here
      // means that they were placed in a block that a thread runs alone.
      case stmt::exchange: throw std::logic_error("work-group statement in a thread alone");
      case stmt::draw: {
        const ty t = p.vars[s.id].t;
        std::uint64_t v = well_draw(th.rnd, t);
        if (is_float(t)) {
          // A draw of 0.3 becomes 19.2, then 19, then 4.75, a multiple of 1/4. Each step is
          // rounded in the variable's own type, so a half goes through the same roundings as a
          // kernel that computes in half.
          v = float_op(t, v, float_bits(t, 64), [](auto a, auto b) { return a * b; });
          v = float_bits(t, std::floor(float_value(t, v)));
          v = float_op(t, v, float_bits(t, 0.25), [](auto a, auto b) { return a * b; });
        }
        th.vars[s.id] = v;
        break;
      }
      case stmt::draw_store: {
        const unsigned k = unsigned(s.aux), m = p.arrays[s.id].slice;
        const auto raw = std::uint32_t(eval(s.e[0], th));
        const std::uint64_t at = slice_start(s.id, th) + (raw & (m / k - 1)) * k;
        for (unsigned j = 0; j < k; ++j)
          element(s.id, at + j, th) = well_draw(th.rnd, p.arrays[s.id].t);
        break;
      }
    }
    return flow::normal;
  }

  std::uint64_t eval(const expr& e, thread_state& th) {
    switch (e.kind) {
      case expr::konst: return e.bits;
      case expr::var: return th.vars[e.bits];
      // The three ids by number: global, local and group. make_load, thread_term and the printer
      // use the same numbers.
      case expr::tid: return e.bits == 0 ? th.gid : e.bits == 1 ? th.lid : th.group;
      case expr::load: {
        const auto raw = std::uint32_t(eval(e.args[0], th));
        if (e.mode == access::neighbour) {
          const array& arr = p.arrays[e.bits];
          bool inside = false;
          const unsigned n = neighbour(e.sub, th.lid, inside);
          // The guarded form gives 0 before memory is touched. Without the guard, n has been
          // clamped and the edge thread's slice is read.
          if (!inside && (e.sub & 4)) return 0;
          const std::uint64_t part = std::uint64_t(g.local_size) * arr.slice;
          const std::uint64_t start = arr.s == space::global ? arr.base + th.group * part : 0;
          return element(int(e.bits), start + std::uint64_t(n) * arr.slice + (raw & (arr.slice - 1)), th);
        }
        if (e.mode == access::swept) {
          const array& arr = p.arrays[e.bits];
          const std::uint64_t part = std::uint64_t(g.local_size) * arr.slice;
          const std::uint64_t start = arr.s == space::global ? arr.base + th.group * part : 0;
          const std::uint32_t x = sweep_index(sweep_form(e.sub), std::uint32_t(e.args[1].bits), raw, g.local_size, arr.slice);
          // The forms are chosen so that the index stays inside, and this stops a program for
          // which that fails before it reads another group's elements.
          if (x >= part) throw std::logic_error("sweep index outside the work-group's part");
          return element(int(e.bits), start + x, th);
        }
        return element(int(e.bits), place(int(e.bits), e.mode, raw, th), th);
      }
      case expr::image_read: return image_value(e, th);
      case expr::ptr_load: {
        const int a = p.pointers[e.bits].array;
        const auto raw = std::uint32_t(eval(e.args[0], th));
        return element(a, th.ptr[e.bits] + (raw & (p.arrays[a].slice / 2 - 1)), th);
      }
      case expr::unary: return apply1(e, eval(e.args[0], th));
      case expr::binary: {
        const std::uint64_t a = eval(e.args[0], th);
        // The operand's type is passed, not the result's: a comparison has the result type bool,
        // but its operands need their own type to be ordered correctly.
        return apply2(e.o, e.args[0].t, a, eval(e.args[1], th));
      }
      default: {
        const std::uint64_t a = eval(e.args[0], th), b = eval(e.args[1], th),
                            c = eval(e.args[2], th);
        // Both branches have been evaluated by now, so a division by zero in the branch not taken
        // still counts as a failure of the program.
        if (e.o == op::select) return a ? b : c;
        // The maximum with the lower bound comes first and the minimum with the upper bound last,
        // so the upper one wins when they cross: the value 5 between 8 and 2 gives 2.
        return apply2(op::min, e.t, apply2(op::max, e.t, a, b), c);
      }
    }
  }

  static std::uint64_t apply1(const expr& e, std::uint64_t a) {
    // The operand's type and the result's can differ, as in a conversion, a bit count or an
    // absolute value. s says how to read a, t how to write the result.
    const ty s = e.args[0].t;
    const ty t = e.t;
    switch (e.o) {
      case op::convert: return convert_value(t, s, a);
      case op::boolnot: return a ? 0 : 1;
      case op::bitnot: return int_bits(t, ~a);
      case op::neg:
        if (is_float(t)) return float_op(t, a, 0, [](auto x, auto) { return -x; });
        // Subtracting from 0 in unsigned arithmetic wraps, so the lowest signed value gives itself
        // without overflow.
        return int_bits(t, 0 - a);
      case op::abs:
        if (is_float(t)) return float_op(t, a, 0, [](auto x, auto) { return std::fabs(x); });
        if (is_signed_int(s)) {
          const std::int64_t v = signed_value(s, a);
          // The negation is done on the unsigned word for the same reason: the lowest i32 gives
          // 2147483648, which its unsigned result type can hold.
          return int_bits(t, v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v));
        }
        return a;
      case op::floor: return float_op(t, a, 0, [](auto x, auto) { return std::floor(x); });
      case op::ceil: return float_op(t, a, 0, [](auto x, auto) { return std::ceil(x); });
      case op::round: return float_op(t, a, 0, [](auto x, auto) { return std::round(x); });
      case op::clz: return int_bits(t, std::uint64_t(leading_zeros(a & type_mask(s), width(s))));
      case op::popcount:
        return int_bits(t, std::uint64_t(__builtin_popcountll(a & type_mask(s))));
      case op::isfinite: return std::isfinite(float_value(s, a)) ? 1 : 0;
      case op::isnan: return std::isnan(float_value(s, a)) ? 1 : 0;
      case op::isnormal: {
        const double v = std::fabs(float_value(s, a));
        // Each type has to be judged by its own smallest normal value. A subnormal half or float
        // is a normal number once widened to double, so a test on the double alone would call it
        // normal.
        if (s == ty::f16) return v >= 6.103515625e-05 && v <= 65504.0 ? 1 : 0;
        if (s == ty::f32) return std::isnormal(float(v)) ? 1 : 0;
        return std::isnormal(v) ? 1 : 0;
      }
      default: throw std::logic_error("apply1");
    }
  }

  // o of a and b, both of type t (comparisons give bool).
  static std::uint64_t apply2(op o, ty t, std::uint64_t a, std::uint64_t b) {
    switch (o) {
      case op::eq:
        // Floats are compared by value, so 0 and -0 are equal and a NaN differs from itself.
        // Integers compare as whole words, which their masked form allows.
        return is_float(t) ? float_value(t, a) == float_value(t, b) : a == b;
      case op::ne:
        return is_float(t) ? float_value(t, a) != float_value(t, b) : a != b;
      case op::lt: return less(t, a, b);
      case op::gt: return less(t, b, a);
      case op::le: return !less(t, b, a);
      case op::ge: return !less(t, a, b);
      case op::land: return (a && b) ? 1 : 0;
      case op::lor: return (a || b) ? 1 : 0;
      case op::min:
        // On a tie the first operand is returned. The comparison is false for a NaN, so a NaN in
        // the second place is passed over.
        if (is_float(t)) return float_op(t, a, b, [](auto x, auto y) { return y < x ? y : x; });
        return less(t, b, a) ? b : a;
      case op::max:
        if (is_float(t)) return float_op(t, a, b, [](auto x, auto y) { return x < y ? y : x; });
        return less(t, a, b) ? b : a;
      default: break;
    }
    if (is_float(t)) {
      switch (o) {
        case op::add: return float_op(t, a, b, [](auto x, auto y) { return x + y; });
        case op::sub: return float_op(t, a, b, [](auto x, auto y) { return x - y; });
        case op::mul: return float_op(t, a, b, [](auto x, auto y) { return x * y; });
        case op::div: return float_op(t, a, b, [](auto x, auto y) { return x / y; });
        default: throw std::logic_error("apply2 float");
      }
    }
    const int w = width(t);
    const bool sgn = is_signed_int(t);
    switch (o) {
      case op::add: return int_bits(t, a + b);
      case op::sub: return int_bits(t, a - b);
      // The low bits of a product are the same for signed and unsigned operands, so one unsigned
      // multiplication, cut to the width, serves all integer types without signed overflow.
      case op::mul: return int_bits(t, a * b);
      case op::div:
      case op::mod: {
        if (int_bits(t, b) == 0) throw run_error("integer division by zero");
        if (sgn) {
          const std::int64_t x = signed_value(t, a), y = signed_value(t, b);
          const std::int64_t lowest = w == 64 ? INT64_MIN : INT32_MIN;
          // The one quotient that does not fit its type. It is reported before the division, which
          // would be undefined in C++ for 64 bits.
          if (x == lowest && y == -1) throw run_error("integer division overflow");
          return int_bits(t, std::uint64_t(o == op::div ? x / y : x % y));
        }
        const std::uint64_t x = int_bits(t, a), y = int_bits(t, b);
        return o == op::div ? x / y : x % y;
      }
      // The operands have zeros above their width, so the result has them too and needs no mask.
      case op::band: return a & b;
      case op::bor: return a | b;
      case op::bxor: return a ^ b;
      // The count is reduced to the type's width, so a 32-bit shift by 33 shifts by 1. This gives
      // wide shift counts a defined result.
      case op::shl: return int_bits(t, a << (b & std::uint64_t(w - 1)));
      case op::shr: {
        const unsigned c = unsigned(b & std::uint64_t(w - 1));
        // The value is widened with its sign first, so copies of the sign move in from the left.
        // The unsigned path below brings in zeros.
        if (sgn) return int_bits(t, std::uint64_t(signed_value(t, a) >> c));
        return int_bits(t, a) >> c;
      }
      case op::rotate: {
        const unsigned c = unsigned(b & std::uint64_t(w - 1));
        const std::uint64_t x = int_bits(t, a);
        // A count of 0 returns early, because the second shift below would then be by the full
        // width, which is undefined for 64 bits. Rotating the 32-bit value 0x80000001 by 1 gives
        // 3: the top bit comes back at the bottom.
        if (c == 0) return x;
        return int_bits(t, (x << c) | (x >> (unsigned(w) - c)));
      }
      default: throw std::logic_error("apply2 int");
    }
  }

  const program& p;
  const geometry& g;
  const std::vector<std::uint64_t>& out_base;
  memory_image& mem;
  rnd_states& rnd;
  std::vector<std::vector<std::uint64_t>> local;
};

}  // namespace

std::string interpret(const program& p, const geometry& g, const std::vector<std::uint64_t>& out_base,
                      memory_image& mem, rnd_states& rnd) {
  try {
    // Memory and generator states are changed in place, so after a failure they hold whatever the
    // run had written until then.
    interpreter(p, g, out_base, mem, rnd).run();
  } catch (const run_error& e) {
    return e.what();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Validity and reduction

namespace {

class validator {
 public:
  explicit validator(const program& p) : p(p) {}

  std::string run() {
    // Checks are written as straight-line code that throws a string at the first broken rule, and
    // here it becomes the return value. An empty string means that the program keeps the rules.
    try {
      top();
    } catch (const std::string& why) {
      return why;
    }
    return {};
  }

 private:
  [[noreturn]] static void fail(const std::string& why) { throw why; }

  void top() {
    scopes.emplace_back();
    pscopes.emplace_back();
    const std::size_t n = p.arrays.size();
    // For each array, epoch counts the barriers that have covered it and the flags record how the
    // current phase uses it. Accesses in blocks that may not run count as well, so the check asks
    // for rules that hold on every path.
    epoch.assign(n, 0);
    shared_read.assign(n, false);
    written.assign(n, false);
    own_read.assign(n, false);
    updated.assign(n, false);
    update_kind.assign(n, -1);
    for (const stmt& s : p.body.stmts) {
      if (s.kind == stmt::barrier) {
        if (s.aux >= int(n)) fail("barrier of no array");
        for (std::size_t a = 0; a < n; ++a) {
          const array& arr = p.arrays[a];
          if (arr.s == space::priv) continue;
          // The same coverage as in make_barrier: the named array, all arrays for a negative
          // number, or the global arrays that share the named one's buffer and type.
          const bool covered = s.aux < 0 || int(a) == s.aux ||
                               (arr.s == space::global && p.arrays[s.aux].s == space::global &&
                                arr.t == p.arrays[s.aux].t);
          if (!covered) continue;
          ++epoch[a];
          // A new phase begins with no uses recorded, so an array that was written may now be read
          // across threads, and the other way round.
          shared_read[a] = written[a] = own_read[a] = updated[a] = false;
        }
        continue;
      }
      statement(s, 0, true);
    }
    for (int v : p.outputs)
      if (std::find(scopes.front().begin(), scopes.front().end(), v) == scopes.front().end())
        fail("output v" + std::to_string(v) + " not declared at the top level");
  }

  bool visible(int v) const {
    for (const auto& s : scopes)
      if (std::find(s.begin(), s.end(), v) != s.end()) return true;
    return false;
  }
  bool visible_pointer(int q) const {
    for (const auto& s : pscopes)
      if (std::find(s.begin(), s.end(), q) != s.end()) return true;
    return false;
  }

  void read_shared(int a) {
    const array& arr = p.arrays[a];
    if (arr.s == space::priv) fail("private array read across threads");
    // Before the first barrier another thread may not have filled its slice yet. A global array
    // needs no such test, as its buffer has contents from the start.
    if (arr.s == space::local && epoch[a] == 0) fail("threadgroup array read across threads before a barrier");
    if (written[a]) fail("array " + std::to_string(a) + " written and read across threads in one phase");
    not_updated(a);
    shared_read[a] = true;
  }
  void write(int a) {
    if (a < 0 || a >= int(p.arrays.size())) fail("no array");
    if (shared_read[a]) fail("array " + std::to_string(a) + " written and read across threads in one phase");
    not_updated(a);
    written[a] = true;
  }
  void read_own(int a) {
    not_updated(a);
    // A thread may read and write its own slice in one phase, so own reads are recorded only to
    // rule out atomics on the same array.
    own_read[a] = true;
  }
  void not_updated(int a) const {
    if (updated[a]) fail("array " + std::to_string(a) + " updated by atomics and read or written in one phase");
  }
  void update(int a, int kind) {
    if (a < 0 || a >= int(p.arrays.size())) fail("no array");
    const array& arr = p.arrays[a];
    if (arr.s == space::priv) fail("atomic on an array of private memory");
    if (arr.t == ty::f32) {
      if (kind != int(atomic_op::min) && kind != int(atomic_op::max)) fail("float atomic other than minimum and maximum");
    } else if (arr.t != ty::u32 && arr.t != ty::i32) {
      fail("atomic on an array of neither 4-byte integers nor floats");
    }
    if (updated[a] && update_kind[a] != kind) fail("array " + std::to_string(a) + " updated by two atomic operations in one phase");
    update_kind[a] = kind;
    if (arr.s == space::local && epoch[a] == 0) fail("threadgroup array updated across threads before a barrier");
    // Mixing is refused in both orders: here when an update follows another use, and by
    // not_updated when the use follows the update.
    if (shared_read[a] || written[a] || own_read[a])
      fail("array " + std::to_string(a) + " updated by atomics and read or written in one phase");
    updated[a] = true;
  }

  // Whether e is the same in every thread of a work-group.
  bool uniform(const expr& e) const {
    switch (e.kind) {
      case expr::konst: return true;
      case expr::tid: return e.bits == 2;
      case expr::var: return p.vars[e.bits].uniform;
      case expr::load:
      case expr::ptr_load:
      case expr::image_read: return false;
      default:
        for (const expr& a : e.args)
          if (!uniform(a)) return false;
        return true;
    }
  }

  void value_on_grid(ty t, const expr& e) {
    check(e);
    if (e.t != t) fail("value of another type");
    if (!is_float(t)) return;
    const bound b = float_bound(p, e);
    // The stored value must fit the bound that float_bound assumes for variables and loads. If
    // this were let through, the bounds of expressions that use it later would be wrong.
    if (!(b.m <= float_range(t) && b.f <= 2)) fail("floating value off the grid");
  }

  void check(const expr& e) {
    // Operands first: the bounds taken further down rely on operands that have already passed,
    // such as a constant divisor that is a power of two.
    for (const expr& a : e.args) check(a);
    switch (e.kind) {
      case expr::konst:
      case expr::tid: return;
      case expr::var:
        if (!visible(int(e.bits)) || p.vars[e.bits].t != e.t) fail("variable out of scope");
        return;
      case expr::load: {
        if (e.bits >= p.arrays.size() || p.arrays[e.bits].t != e.t) fail("load of no array");
        // Inside a grid-stride loop each load goes through the stricter rules, and a load of such
        // a mode outside one is sent there too, to be refused.
        if (grid_var >= 0 || grid_mode(e.mode)) return grid_access(e.bits, e.mode, e.args[0], false);
        if (e.mode == access::swept) swept(e);
        if (e.mode == access::shared_mask || e.mode == access::neighbour || e.mode == access::swept)
          read_shared(int(e.bits));
        else
          read_own(int(e.bits));
        return;
      }
      case expr::ptr_load:
        if (grid_var >= 0) fail("pointer in a grid-stride loop");
        if (!visible_pointer(int(e.bits)) || p.arrays[p.pointers[e.bits].array].t != e.t)
          fail("pointer out of scope");
        read_own(p.pointers[e.bits].array);
        return;
      case expr::image_read:
        if (grid_var >= 0) fail("image in a grid-stride loop");
        if (!p.uses_images || e.bits > 1 || e.t != (e.bits == 0 ? ty::f32 : ty::u32) ||
            (e.sub & 3) > 2 || ((e.sub >> 4) & 3) > 2 || (e.bits == 1 && (e.sub & 3) != 0))
          fail("bad image read");
        return;
      default: break;
    }
    if (!is_float(e.t)) {
      if (e.o == op::div || e.o == op::mod) {
        // a constant divisor must not be 0 (nor -1 for signed types)
        const expr& d = e.args[1];
        if (d.kind == expr::konst &&
            (int_bits(d.t, d.bits) == 0 || (is_signed_int(d.t) && signed_value(d.t, d.bits) == -1)))
          fail("constant divisor 0 or -1");
      }
      return;
    }
    switch (e.o) {
      case op::add:
      case op::sub:
      case op::mul:
        if (!fits(e.t, float_bound(p, e))) fail("inexact floating arithmetic");
        return;
      case op::div: {
        const expr& d = e.args[1];
        if (d.kind != expr::konst) fail("floating division by a variable");
        const double v = std::fabs(float_value(d.t, d.bits));
        // Rebuilds the power of two from the exponent and compares. For 6 the exponent is 2, and 4
        // differs from 6; 0.5 gives 0.5 again. Zero is tested first, having no usable exponent.
        if (v == 0 || std::ldexp(1.0, std::ilogb(v)) != v) fail("floating division by no power of two");
        if (!fits(e.t, float_bound(p, e))) fail("inexact floating arithmetic");
        return;
      }
      case op::convert: {
        const ty from = e.args[0].t;
        if (is_float(from) && !fits(e.t, float_bound(p, e.args[0]))) fail("inexact floating conversion");
        // Repeats the generator's limit for integers going to half. A cut that removes the clamp
        // around such an integer is refused by this line.
        if (e.t == ty::f16 && is_int(from) && int_range(p, e.args[0]) > 2048) fail("integer too large for half");
        return;
      }
      default: return;
    }
  }

  // Whether an access of this mode belongs to a grid-stride loop.
  static bool grid_mode(access m) {
    return m == access::pass || m == access::anywhere || m == access::mirrored || m == access::row;
  }

  // An access of array a in a grid-stride loop: of a global array, at the pass's element (index
  // the loop's variable), at any element (reads), or at the mirrored one (stores). What the loop
  // stores to it reads at the pass's element only; what it stores mirrored it reads nowhere.
  void grid_access(std::uint64_t a, access mode, const expr& raw, bool store) {
    if (grid_var < 0) fail("access of a grid-stride loop outside one");
    if (a >= p.arrays.size() || p.arrays[a].s != space::global) fail("grid-stride loop reaching no global array");
    const bool own = mode == access::pass || mode == access::mirrored;
    if (!(mode == access::pass || ((mode == access::anywhere || mode == access::row) && !store) ||
          (mode == access::mirrored && store)))
      fail("bad access in a grid-stride loop");
    // A row access adds the index to the array's base without a remainder, so the index must be
    // the counter of a surrounding counted loop, whose bounds small has checked.
    if (mode == access::row && (raw.kind != expr::var || std::find(counters.begin(), counters.end(), int(raw.bits)) == counters.end()))
      fail("row access of no loop's counter");
    if (own && (raw.kind != expr::var || int(raw.bits) != grid_var)) fail("access of no pass's element");
    // The loop runs up to grid_top elements per thread, so an array with a shorter slice would be
    // overrun.
    if (p.arrays[a].slice < unsigned(grid_top)) fail("grid-stride loop past its arrays");
    unsigned& k = grid_uses[a];
    // Uses add up over the whole loop, so the order of the statements does not matter: a read
    // after a store is judged like a store after a read, since another pass may run at the same
    // time.
    k |= store ? (mode == access::pass ? 4u : 8u) : (mode == access::pass ? 1u : 2u);
    if ((k & 2u) && (k & 12u)) fail("array " + std::to_string(a) + " read at any element and stored in a grid-stride loop");
    if ((k & 8u) && (k & 5u)) fail("array " + std::to_string(a) + " stored mirrored and reached at the pass's element");
  }

  // A read of a sweep: of the innermost sweep's variable, at an index inside the work-group's part.
  void swept(const expr& e) const {
    if (sweep_var < 0) fail("sweep read outside a sweep");
    // The index has to be exactly the sweep's variable with a constant as its second operand,
    // because the range of the index is known only for that shape.
    if (e.args.size() != 2 || e.args[0].kind != expr::var || int(e.args[0].bits) != sweep_var ||
        e.args[1].kind != expr::konst || e.args[1].t != ty::u32 || e.sub >= sweep_form_count)
      fail("bad sweep read");
    // The sweep runs over the part of an array with slices of its own length. A longer slice has
    // room to spare, a shorter one does not.
    if (p.arrays[e.bits].slice < sweep_slice) fail("sweep read of an array of a smaller part");
    const std::uint64_t c = e.args[1].bits;
    bool ok = true;
    switch (sweep_form(e.sub)) {
      case sweep_form::offset: ok = c < 5; break;
      case sweep_form::flip: ok = c < sweep_slice; break;
      case sweep_form::shift_up:
      case sweep_form::shift_down: ok = c >= 1 && c <= 3; break;
      case sweep_form::scaled: ok = c < 16; break;
    }
    if (!ok) fail("sweep index that may leave the work-group's part");
  }

  // A loop bound: x & 7, (x & 7) - 2, or a constant in [-8, 8].
  static bool small(const expr& e) {
    if (e.kind == expr::konst) {
      const std::int64_t v = is_signed_int(e.t) ? signed_value(e.t, e.bits) : std::int64_t(e.bits);
      return v >= -8 && v <= 8;
    }
    // Both sides of a subtraction are judged on their own, which admits (x & 7) - 2. With a step
    // of at least 1 this limits the number of turns, whatever x is.
    if (e.kind == expr::binary && e.o == op::sub) return small(e.args[0]) && small(e.args[1]);
    return e.kind == expr::binary && e.o == op::band && e.args[1].kind == expr::konst &&
           e.args[1].bits == 7;
  }

  void body(const block& b, int depth, bool group) {
    // Declarations of the block are visible until its end and then dropped, as in make_block.
    scopes.emplace_back();
    pscopes.emplace_back();
    for (const stmt& s : b.stmts) statement(s, depth, group);
    scopes.pop_back();
    pscopes.pop_back();
  }

  // A statement of the work-group: an if or loop of the group, a barrier, a work-group function or
  // an exchange (the new variable's declaration is checked here too).
  void group_statement(const stmt& s, int depth, bool group) {
    // The flag is handed down from the top level and lost in the first block that a thread runs
    // alone, so this one test covers any depth of nesting.
    if (!group) fail("statement of the work-group where not every thread of the group comes");
    switch (s.kind) {
      case stmt::chain:
        if (s.e.empty() || s.blocks.size() != s.e.size() + (s.has_else ? 1 : 0)) fail("bad chain");
        for (const expr& c : s.e) {
          // A condition is checked before the blocks, and the blocks of the group's chain stay at
          // group level, so they may hold barriers.
          check(c);
          if (!uniform(c)) fail("condition of the work-group that may differ between its threads");
        }
        for (const block& b : s.blocks) body(b, depth + 1, true);
        return;
      case stmt::loop: {
        check(s.e[0]);
        check(s.e[1]);
        if (!small(s.e[0]) || !small(s.e[1]) || s.step < 1 || s.step > 3) fail("loop of many turns");
        if (!uniform(s.e[0]) || !uniform(s.e[1]) || !p.vars[s.id].uniform)
          fail("trip count of the work-group that may differ between its threads");
        scopes.emplace_back(std::vector<int>{s.id});
        const int outer = loops;
        const bool outer_exits = exits;
        loops = 0;  // only a break or continue of the group's ifs leaves it
        exits = true;
        body(s.blocks[0], depth + 1, true);
        loops = outer;
        exits = outer_exits;
        scopes.pop_back();
        return;
      }
      case stmt::wloop: {
        check(s.e[0]);
        if (!small(s.e[0])) fail("loop of many turns");
        if (!uniform(s.e[0]) || !p.vars[s.id].uniform)
          fail("trip count of the work-group that may differ between its threads");
        // The counter is added before the extra condition is checked, since that condition may use
        // it.
        scopes.back().push_back(s.id);
        if (s.e.size() > 1) {
          check(s.e[1]);
          if (!uniform(s.e[1])) fail("condition of the work-group that may differ between its threads");
        }
        const int outer = loops;
        const bool outer_exits = exits;
        loops = 0;
        exits = true;
        body(s.blocks[0], depth + 1, true);
        loops = outer;
        exits = outer_exits;
        return;
      }
      case stmt::barrier: return;
      case stmt::group_fn:
        check(s.e[0]);
        if (s.aux < 0 || s.aux >= group_function_count || s.e[0].t != p.vars[s.id].t ||
            (s.e[0].t != ty::u32 && s.e[0].t != ty::i32))
          fail("bad work-group function");
        // Keeps the mark on the variable in step with the function: a reduction must carry it and
        // a scan must not. The expressions checked later trust the mark.
        if (p.vars[s.id].uniform != (s.aux <= int(group_function::reduce_max)))
          fail("scan taken as the same in every thread");
        scopes.back().push_back(s.id);
        return;
      default:  // exchange
        value_on_grid(p.vars[s.id].t, s.e[0]);
        if (p.vars[s.id].uniform) fail("exchanged value taken as the same in every thread");
        scopes.back().push_back(s.id);
        return;
    }
  }

  void statement(const stmt& s, int depth, bool group) {
    // A grid-stride loop admits a short list of statements only; pointers, barriers, atomics,
    // images and draws are refused before their own rules are looked at.
    if (grid_var >= 0 && !(s.kind == stmt::decl || s.kind == stmt::assign || s.kind == stmt::store ||
                           s.kind == stmt::chain || s.kind == stmt::loop || s.kind == stmt::wloop ||
                           s.kind == stmt::brk || s.kind == stmt::cont))
      fail("statement of another kind in a grid-stride loop");
    // (A walk of the work-group is a sweep that every thread takes alike: checked as one.)
    if ((s.group && s.kind != stmt::sweep) || s.kind == stmt::group_fn || s.kind == stmt::exchange ||
        (s.kind == stmt::barrier && depth > 0))
      return group_statement(s, depth, group);
    switch (s.kind) {
      case stmt::decl:
        // The value is checked before the name is added, so a declaration that uses its own
        // variable is refused.
        value_on_grid(p.vars[s.id].t, s.e[0]);
        if (p.vars[s.id].uniform && !uniform(s.e[0])) fail("variable of the work-group that may differ between its threads");
        scopes.back().push_back(s.id);
        break;
      case stmt::assign:
        if (!visible(s.id) || !p.vars[s.id].assignable) fail("assignment to no variable");
        value_on_grid(p.vars[s.id].t, s.e[0]);
        break;
      case stmt::store:
        check(s.e[0]);
        value_on_grid(p.arrays.at(s.id).t, s.e[1]);
        if (grid_var >= 0 || grid_mode(s.mode)) {
          grid_access(std::uint64_t(s.id), s.mode, s.e[0], true);
          break;
        }
        if (s.mode == access::shared_mask) fail("store across threads");
        write(s.id);
        break;
      case stmt::vstore: {
        check(s.e[0]);
        const std::size_t k = s.e.size() - 1;
        // k & (k - 1) is 0 for powers of two only. The interpreter masks with slice / k - 1, which
        // needs k to divide the slice into a power of two of groups.
        if (k == 0 || (k & (k - 1)) != 0 || k > p.arrays.at(s.id).slice) fail("bad vector store");
        for (std::size_t j = 1; j < s.e.size(); ++j) value_on_grid(p.arrays[s.id].t, s.e[j]);
        write(s.id);
        break;
      }
      case stmt::ptr_decl:
        check(s.e[0]);
        pscopes.back().push_back(s.id);
        break;
      case stmt::ptr_set:
        if (!visible_pointer(s.id)) fail("pointer out of scope");
        check(s.e[0]);
        break;
      case stmt::ptr_store:
        if (!visible_pointer(s.id)) fail("pointer out of scope");
        check(s.e[0]);
        value_on_grid(p.arrays[p.pointers[s.id].array].t, s.e[1]);
        write(p.pointers[s.id].array);
        break;
      case stmt::chain:
        if (s.e.empty() || s.blocks.size() != s.e.size() + (s.has_else ? 1 : 0)) fail("bad chain");
        for (const expr& c : s.e) check(c);
        for (const block& b : s.blocks) body(b, depth + 1, false);
        break;
      case stmt::loop:
        check(s.e[0]);
        check(s.e[1]);
        if (!small(s.e[0]) || !small(s.e[1]) || s.step < 1 || s.step > 3) fail("loop of many turns");
        if (p.vars[s.id].uniform) fail("loop variable taken as the same in every thread");
        scopes.emplace_back(std::vector<int>{s.id});
        ++loops;
        // Recorded only while the body is checked, so a row access can name the counter of a loop
        // around it but not one of a loop that has ended.
        counters.push_back(s.id);
        body(s.blocks[0], depth + 1, false);
        counters.pop_back();
        --loops;
        scopes.pop_back();
        break;
      case stmt::wloop:
        check(s.e[0]);
        if (!small(s.e[0])) fail("loop of many turns");
        scopes.back().push_back(s.id);
        if (s.e.size() > 1) check(s.e[1]);
        ++loops;
        body(s.blocks[0], depth + 1, false);
        --loops;
        break;
      case stmt::brk:
      case stmt::cont:
        // loops counts the loops a thread may leave on its own. At 0 the statement belongs to a
        // loop of the work-group, if there is one, and then it has to stand where the whole group
        // comes.
        if (loops == 0 && !exits) fail("break or continue outside a loop");
        if (loops == 0 && !group) fail("break or continue of a loop of the work-group where its threads may differ");
        break;
      case stmt::sweep: {
        if (p.vars[s.id].t != ty::u32 || p.vars[s.id].uniform || (s.aux != 4 && s.aux != 8) || s.blocks.size() != 1)
          fail("bad sweep");
        // The sweep's variable gets a scope around the body and is not assignable to loads of an
        // outer sweep: while the body is checked, only the innermost variable counts.
        scopes.emplace_back(std::vector<int>{s.id});
        const int outer = sweep_var;
        const unsigned outer_slice = sweep_slice;
        sweep_var = s.id;
        sweep_slice = unsigned(s.aux);
        ++loops;
        body(s.blocks[0], depth + 1, false);
        --loops;
        sweep_var = outer;
        sweep_slice = outer_slice;
        scopes.pop_back();
        break;
      }
      case stmt::grid: {
        // The loop must be the whole program, so no barrier or other statement can come before or
        // after its accesses.
        if (depth != 0 || p.body.stmts.size() != 1) fail("grid-stride loop beside other statements");
        if (p.vars[s.id].t != ty::u32 || p.vars[s.id].uniform || s.aux < 1 || s.aux > 4 || s.step < 0 ||
            s.blocks.size() != 1)
          fail("bad grid-stride loop");
        scopes.emplace_back(std::vector<int>{s.id});
        grid_var = s.id;
        grid_top = s.aux;
        grid_uses.assign(p.arrays.size(), 0);
        body(s.blocks[0], depth + 1, false);
        grid_var = -1;
        scopes.pop_back();
        break;
      }
      case stmt::barrier: break;  // at the top level; below it a statement of the work-group
      case stmt::atomic:
        check(s.e[0]);
        check(s.e[1]);
        if (s.aux < 0 || s.aux >= atomic_op_count || s.e[1].t != p.arrays.at(s.id).t) fail("bad atomic");
        // 0 and -0 compare equal, so a minimum or maximum of the two could keep either, depending
        // on the order of the updates. An absolute value, or a constant other than -0, rules this
        // out.
        if (s.e[1].t == ty::f32 && !(s.e[1].kind == expr::unary && s.e[1].o == op::abs) &&
            !(s.e[1].kind == expr::konst && s.e[1].bits != 0x80000000u))
          fail("float atomic of a value that may be -0");
        update(s.id, s.aux);
        break;
      case stmt::image_write:
        if (!p.uses_images || s.id < 0 || s.id > 1 || s.aux < 0 || s.aux >= int(image_rows) || s.e.size() != 4)
          fail("bad image write");
        for (const expr& c : s.e) value_on_grid(s.id == 0 ? ty::f32 : ty::u32, c);
        break;
      case stmt::group_fn:
      case stmt::exchange: break;  // statements of the work-group
      case stmt::draw:
        // Draws stay at the top level, as the generator places them, so a cut cannot move one into
        // a branch that some threads skip.
        if (depth != 0 || !p.uses_rnd) fail("draw below the top level");
        if (!visible(s.id) || !p.vars[s.id].assignable) fail("draw into no variable");
        break;
      case stmt::draw_store:
        if (depth != 0 || !p.uses_rnd) fail("draw below the top level");
        check(s.e[0]);
        write(s.id);
        break;
    }
  }

  const program& p;
  std::vector<std::vector<int>> scopes, pscopes;
  std::vector<int> epoch;
  std::vector<bool> shared_read, written;  // in the current phase of each array
  std::vector<bool> own_read, updated;      // read in a thread's own slice; updated by atomics
  std::vector<int> update_kind;             // the atomic operation of the phase
  int loops = 0;
  bool exits = false;  // in a loop of the work-group, whose ifs of the group may leave it
  int sweep_var = -1;  // the innermost sweep's variable and slice
  unsigned sweep_slice = 4;
  int grid_var = -1, grid_top = 1;   // the grid-stride loop's variable and aux
  std::vector<int> counters;         // the variables of the counted loops around (below 8)
  std::vector<unsigned> grid_uses;   // per array: 1 read at the pass's element, 2 at any, 4 stored
                                     // at the pass's element, 8 mirrored
};

// --- reduction steps ---------------------------------------------------------------------------

struct cut {
  // A cut names one small simplification by its kind and by a position in pre-order. It holds no
  // pointers, so a list made from one copy of a program can be applied to another copy.
  enum kind_t { erase, splice, drop_branch, drop_else, unloop, drop_output, to_operand, to_konst };
  kind_t kind;
  std::size_t n;    // statement, output or expression (pre-order)
  std::size_t arg;  // block, branch, operand or constant
};

// Calls f(block, index) for the n-th statement (pre-order); false when there are fewer.
template <class F>
bool at_statement(block& b, std::size_t& n, F&& f) {
  for (std::size_t i = 0; i < b.stmts.size(); ++i) {
    // n is shared through the recursion and counts down over all nested blocks. It has to number
    // the statements as list_cuts does, or a cut would hit another statement. f may change the
    // list, so the search returns at once after it.
    if (n-- == 0) {
      f(b, i);
      return true;
    }
    for (block& c : b.stmts[i].blocks)
      if (at_statement(c, n, f)) return true;
  }
  return false;
}

// Calls f(e) for the n-th expression (pre-order over the statements' expressions).
template <class F>
bool at_expr(expr& e, std::size_t& n, F&& f) {
  // An expression comes before its operands, the same order in which list_expr_cuts counts.
  if (n-- == 0) {
    f(e);
    return true;
  }
  for (expr& a : e.args)
    if (at_expr(a, n, f)) return true;
  return false;
}
template <class F>
bool at_expr(block& b, std::size_t& n, F&& f) {
  for (stmt& s : b.stmts) {
    for (expr& e : s.e)
      if (at_expr(e, n, f)) return true;
    for (block& c : s.blocks)
      if (at_expr(c, n, f)) return true;
  }
  return false;
}

void list_cuts(const block& b, std::size_t& n, std::vector<cut>& out) {
  for (const stmt& s : b.stmts) {
    // The number is used up for each statement, also for one that offers no cuts, since
    // at_statement counts them all.
    const std::size_t here = n++;
    if (s.fill) {  // kept whole: every element is written before it is read
      for (const block& c : s.blocks) list_cuts(c, n, out);
      continue;
    }
    out.push_back({cut::erase, here, 0});
    for (std::size_t k = 0; k < s.blocks.size(); ++k) {
      // Replaces the whole if by the statements of one of its blocks, so a failure inside a branch
      // can be brought out of it.
      if (s.kind == stmt::chain) out.push_back({cut::splice, here, k});
    }
    // With a single block there is nothing to drop but the whole statement, which erase and splice
    // already cover.
    if (s.kind == stmt::chain && s.blocks.size() > 1) {
      for (std::size_t k = 0; k < s.e.size(); ++k) out.push_back({cut::drop_branch, here, k});
      if (s.has_else) out.push_back({cut::drop_else, here, 0});
    }
    if (s.kind == stmt::loop || s.kind == stmt::wloop) out.push_back({cut::unloop, here, 0});
    for (const block& c : s.blocks) list_cuts(c, n, out);
  }
}

void list_expr_cuts(const expr& e, std::size_t& n, std::vector<cut>& out) {
  const std::size_t here = n++;
  if (e.kind != expr::konst) {
    // An operand may stand in for the whole expression only when the types agree. So a comparison
    // of integers cannot shrink to one of its sides, but a sum can.
    for (std::size_t k = 0; k < e.args.size(); ++k)
      if (e.args[k].t == e.t) out.push_back({cut::to_operand, here, k});
    out.push_back({cut::to_konst, here, 0});
    out.push_back({cut::to_konst, here, 1});
  }
  for (const expr& a : e.args) list_expr_cuts(a, n, out);
}
void list_expr_cuts(const block& b, std::size_t& n, std::vector<cut>& out) {
  for (const stmt& s : b.stmts) {
    for (std::size_t i = 0; i < s.e.size(); ++i) {
      if (s.fill && (i == 0 || s.kind == stmt::loop)) {  // the places and turns of a fill stay
        // The cuts go into a list that is thrown away, but the walk is still needed to move n past
        // these expressions and keep the numbering right.
        std::vector<cut> ignored;
        list_expr_cuts(s.e[i], n, ignored);
        continue;
      }
      list_expr_cuts(s.e[i], n, out);
    }
    for (const block& c : s.blocks) list_expr_cuts(c, n, out);
  }
}

std::vector<cut> cuts_of(const program& p) {
  std::vector<cut> out;
  std::size_t n = 0;
  // Statements come first, then outputs, then expressions, so going through the list from its
  // start tries the cuts that can remove the most before the fine ones.
  list_cuts(p.body, n, out);
  for (std::size_t k = 0; k < p.outputs.size(); ++k) out.push_back({cut::drop_output, k, 0});
  // Expressions are numbered from 0 again, separately from the statements.
  n = 0;
  list_expr_cuts(p.body, n, out);
  return out;
}

program apply_cut(const program& p, const cut& c) {
  // Works on a copy, so a cut that turns out badly costs nothing. The result is not checked here:
  // a break may have lost its loop or a use its declaration, which check_valid finds.
  program q = p;
  std::size_t n = c.n;
  switch (c.kind) {
    case cut::drop_output: q.outputs.erase(q.outputs.begin() + std::ptrdiff_t(c.n)); break;
    case cut::to_operand:
      at_expr(q.body, n, [&](expr& e) {
        // The operand is moved out to a local first. It lives inside e, so assigning it directly
        // would destroy the source while it is being read.
        expr a = std::move(e.args[c.arg]);
        e = std::move(a);
      });
      break;
    case cut::to_konst:
      at_expr(q.body, n, [&](expr& e) {
        const ty t = e.t;
        // arg is 0 or 1 and serves as the value itself, converted for floating types and taken as
        // bits for the others.
        e = is_float(t) ? float_konst(t, double(c.arg)) : konst(t, c.arg);
      });
      break;
    default:
      at_statement(q.body, n, [&](block& b, std::size_t i) {
        // The statement is moved out of the list, so each case has to erase the slot or fill it
        // again. Insertions use a fresh iterator, because erasing makes the old one invalid.
        stmt s = std::move(b.stmts[i]);
        const auto at = b.stmts.begin() + std::ptrdiff_t(i);
        switch (c.kind) {
          case cut::erase: b.stmts.erase(at); break;
          case cut::splice: {
            b.stmts.erase(at);
            auto& inner = s.blocks[c.arg].stmts;
            b.stmts.insert(b.stmts.begin() + std::ptrdiff_t(i), inner.begin(), inner.end());
            break;
          }
          case cut::drop_branch:
            // Condition and block go together, so that the pairs behind them keep matching and an
            // else stays last.
            s.e.erase(s.e.begin() + std::ptrdiff_t(c.arg));
            s.blocks.erase(s.blocks.begin() + std::ptrdiff_t(c.arg));
            if (s.e.empty()) {  // only the else is left: its statements
              b.stmts.erase(at);
              auto& inner = s.blocks.back().stmts;
              b.stmts.insert(b.stmts.begin() + std::ptrdiff_t(i), inner.begin(), inner.end());
            } else {
              b.stmts[i] = std::move(s);
            }
            break;
          case cut::drop_else:
            s.has_else = false;
            s.blocks.pop_back();
            b.stmts[i] = std::move(s);
            break;
          default: {  // unloop: the variable declared with its first value, then the body
            stmt d;
            d.kind = stmt::decl;
            // The new declaration reuses the loop variable's id, so the body's uses of it stay
            // valid. The body then runs once with the first value, and the loop's bound or extra
            // condition is dropped.
            d.id = s.id;
            d.e.push_back(std::move(s.e[0]));
            b.stmts[i] = std::move(d);
            auto& inner = s.blocks[0].stmts;
            b.stmts.insert(b.stmts.begin() + std::ptrdiff_t(i) + 1, inner.begin(), inner.end());
            break;
          }
        }
      });
      break;
  }
  return q;
}

}  // namespace

// Meant for generated and for reduced programs alike, since a cut can break rules that the
// generator keeps.
std::string check_valid(const program& p) { return validator(p).run(); }

std::size_t shrink_steps(const program& p) { return cuts_of(p).size(); }

// The list is worked out anew and k is a position in it, so k must come from shrink_steps of this
// same program. A k past the end raises an error.
program shrink_step(const program& p, std::size_t k) { return apply_cut(p, cuts_of(p).at(k)); }

}  // namespace tamrix::test::rk
