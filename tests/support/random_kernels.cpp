// Random programs recorded through the header layer, run on a device and compared with the host.
#include "random_kernels.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include "bits/rnd.hpp"
#include "counting_device.hpp"
#include "softmetal/exec_hooks.hpp"

namespace tamrix::test::rk {

namespace {

using half = half_float::half;
using ull = unsigned long long;
using ll = long long;

// An empty value that carries a type. The generic lambdas below receive it as tg and recover the
// type with typename decltype(tg)::type.
template <class T>
struct tag {
  using type = T;
};

// Calls f(tag<T>{}) with the host type T of t.
template <class F>
void with_type(ty t, F&& f) {
  // The type is known only at run time, so f is compiled for all eight host types, also for those
  // a given operation has no form for. That is why the lambdas passed here guard their bodies with
  // if constexpr.
  switch (t) {
    case ty::u32: f(tag<unsigned int>{}); break;
    case ty::i32: f(tag<int>{}); break;
    case ty::f32: f(tag<float>{}); break;
    case ty::f16: f(tag<half>{}); break;
    case ty::u64: f(tag<ull>{}); break;
    case ty::i64: f(tag<ll>{}); break;
    case ty::f64: f(tag<double>{}); break;
    case ty::b: f(tag<bool>{}); break;
  }
}

template <class T>
constexpr bool is_bool_v = std::is_same_v<T, bool>;
// half is a class, so std::is_floating_point_v is false for it and it has to be named.
template <class T>
constexpr bool is_floating_v = std::is_floating_point_v<T> || std::is_same_v<T, half>;
// std::is_integral_v is true for bool. Taking bool out keeps ~, %, the shifts and clz from being
// compiled for gpu<bool>.
template <class T>
constexpr bool is_integer_v = std::is_integral_v<T> && !is_bool_v<T>;

// Turns the 64-bit word in which programs and memory images keep a value into the value itself.
// For float the word 0x3F800000 gives 1.0f; bits above the type's size are ignored, except for
// bool, where any nonzero word is true.
template <class T>
T host_value(std::uint64_t bits) {
  if constexpr (is_bool_v<T>) {
    return bits != 0;
  } else if constexpr (std::is_same_v<T, half>) {
    half h;
    h.setBits(std::uint16_t(bits));
    return h;
  } else {
    T v;
    std::memcpy(&v, &bits, sizeof v);  // little-endian: the low bytes
    return v;
  }
}

// The result of an operation taken over as a value of T (the types agree by construction).
template <class T, class R>
void take(std::optional<gpu<T>>& out, gpu<R>&& r) {
  // Callers compile this for pairs of T and R that never meet in a valid program, such as a float
  // result wanted from x < y. A mismatch must therefore compile and can fail only when it is
  // reached. release() and adopt hand the result over without going through the copy constructor
  // of gpu.
  if constexpr (std::is_same_v<T, R>)
    out.emplace(impl::adopt, r.release());
  else
    throw std::logic_error("operation of another result type");
}

// The common base lets variables, pointers and arrays of different types share one kind of slot.
// The virtual destructor destroys the right type through it and makes the class polymorphic, which
// the dynamic_cast type checks of the recorder need.
struct held {
  virtual ~held() = default;
};
// A variable: its own value, or one held elsewhere (a loop's variable).
template <class T>
struct held_value final : held {
  // Filled for declared variables, with v pointing into it; empty for a loop's variable, where v
  // points at the variable of the range. Since v may point into the object itself, the object must
  // stay where it was made, which the unique_ptr in vars ensures.
  std::optional<gpu<T>> own;
  gpu<T>* v = nullptr;
};
template <class T, memory::scope S>
struct held_pointer final : held {
  std::optional<gpu_type<T*, S>> p;
};
template <class T>
struct held_array final : held {
  // Fills exactly one of the two optionals; element_at tells the kinds apart by whether local
  // holds a value. The count is in elements.
  explicit held_array(space s, unsigned count) {
    if (s == space::local)
      local.emplace(count);
    else
      priv.emplace(count);
  }
  std::optional<local_array<T>> local;
  std::optional<private_array<T>> priv;
};

// The kernel's buffers, one per type (bool outputs go to the uint buffer).
struct buffers {
  // The kernel's arguments are passed as a plain list, and run_on_device lists the buffers in the
  // order of these members. A change of order here has to be made there too.
  buffer_arg<unsigned int> u32;
  buffer_arg<int> i32;
  buffer_arg<float> f32;
  buffer_arg<half> f16;
  buffer_arg<ull> u64;
  buffer_arg<ll> i64;
  buffer_arg<double> f64;
  template <class T>
  buffer_arg<T>& of() {
    // The branches return members of different types, so the choice has to be made at compile
    // time. bool has no buffer and would not compile in the last branch; callers exclude it with
    // if constexpr before they come here.
    if constexpr (std::is_same_v<T, unsigned int>) return u32;
    else if constexpr (std::is_same_v<T, int>) return i32;
    else if constexpr (std::is_same_v<T, float>) return f32;
    else if constexpr (std::is_same_v<T, half>) return f16;
    else if constexpr (std::is_same_v<T, ull>) return u64;
    else if constexpr (std::is_same_v<T, ll>) return i64;
    else return f64;
  }
};
// initial_memory fills the buffers in this order from one random state, so reordering the entries
// changes the initial memory that belongs to a seed.
constexpr ty buffer_types[] = {ty::u32, ty::i32, ty::f32, ty::f16, ty::u64, ty::i64, ty::f64};

// Some programs (one in twelve, so that about half the batches of eight have none) reach their
// global arrays through two arguments bound to one buffer each: the kernel of a batch holding
// such a program declares every buffer twice, the call binds each buffer to both, and such a
// program's accesses of global arrays alternate between the two.
bool reaches_buffers_twice(const program& p) {
  // The product wraps modulo 2^64 and its upper half is taken modulo 12, which spreads
  // neighbouring seeds. Seed 0 gives 0 and is such a program; seed 1 gives 0x9E3779B9 % 12 = 9 and
  // is not. The answer depends on the seed alone, so the recording and the call cannot disagree
  // about it.
  return ((p.seed * 0x9E3779B97F4A7C15ull) >> 32) % 12 == 0;
}
// One such program is enough to double the argument list of the whole kernel.
// batch_kernel::program and run_on_device both ask this function, and they must get the same
// answer or the arguments passed would not match those declared.
bool reaches_buffers_twice(const std::vector<program>& ps) {
  return std::any_of(ps.begin(), ps.end(), [](const program& p) { return reaches_buffers_twice(p); });
}

// The kernel's images when a program of the batch uses images (see random_program.hpp).
struct images {
  // The order of these members is the order in which run_on_device passes the images, after the
  // buffers.
  image_arg<float> fin;
  image_arg<unsigned int> uin;
  image_arg<float> fout;
  image_arg<unsigned int> uout;
};

// Records one program through the header layer.
class recorder {
 public:
  // Everything but the two flags of state is kept by reference or pointer and must outlive the
  // recorder. out_base holds one start index per type. imgs is null when no program of the batch
  // uses images, generator when none draws random numbers, and again when this program does not
  // alternate between two sets.
  recorder(const program& p, const geometry& g, const std::vector<std::uint64_t>& out_base,
           buffers& bufs, images* imgs, const WELL512* generator, buffers* again = nullptr)
      : p(p), g(g), out_base(out_base), bufs(bufs), imgs(imgs), generator(generator), again(again) {}

  void run() {
    // A global array leaves its slot null, because its elements lie in the shared buffer from
    // arr.base on. The slots exist all the same, so that a program's array number is its index
    // here.
    arrays.resize(p.arrays.size());
    for (std::size_t a = 0; a < p.arrays.size(); ++a) {
      const array& arr = p.arrays[a];
      if (arr.s == space::global) continue;
      with_type(arr.t, [&](auto tg) {
        using T = typename decltype(tg)::type;
        // A threadgroup array is shared by the group and needs a slice for each of its threads; a
        // private array is one thread's slice. With a local size of 8 and a slice of 4 that is 32
        // elements against 4.
        if constexpr (!is_bool_v<T>)
          arrays[a] = std::make_unique<held_array<T>>(
              arr.s, arr.s == space::local ? g.local_size * arr.slice : arr.slice);
      });
    }
    make_exchange_arrays(p.body);
    // The slots start null and are filled when the declaring statement is recorded. A use outside
    // the scope of a variable therefore finds null and throws in variable().
    vars.resize(p.vars.size());
    pointers.resize(p.pointers.size());
    // Programs that draw nothing pass this by, so generator is not dereferenced when it is null;
    // run_on_device makes a generator as soon as one program of the batch draws.
    if (p.uses_rnd) rnd.emplace(*generator);
    // The outermost statements are recorded here and not through body(), because outputs() must
    // still find their variables. close_scope() may release them only after that.
    scopes.emplace_back();
    for (const stmt& s : p.body.stmts) statement(s);
    outputs();
    close_scope();
    // The generator state was made after the arrays and goes first, then the exchange arrays, then
    // the program's own arrays from the last to the first. The loop is written out because
    // std::vector promises no order in which it destroys its elements.
    rnd.reset();
    for (auto& a : exchange_arrays) a.reset();
    for (auto a = arrays.rbegin(); a != arrays.rend(); ++a) a->reset();
  }

 private:
  // --- values ---------------------------------------------------------------------------------
  template <class T>
  gpu<T>& variable(std::uint64_t id) {
    // A slot that is null, because the variable is not in scope, fails the cast just as one of
    // another type does. An id past the end throws from at().
    auto* v = dynamic_cast<held_value<T>*>(vars.at(id).get());
    if (!v) throw std::logic_error("variable of another type");
    return *v->v;
  }

  // An operand: a variable or element of memory itself, else a new value.
  template <class T>
  class operand {
   public:
    // Variables and elements of memory are used in place, so the operation is recorded on them
    // directly and no copy comes between. A guarded neighbour load is the exception among the
    // loads: its result is a select and not an element, so it takes the last branch.
    operand(recorder& r, const expr& e) {
      if (e.kind == expr::var) {
        ref = &r.variable<T>(e.bits);
      } else if ((e.kind == expr::load && !guarded(e)) || e.kind == expr::ptr_load) {
        ref = &r.element<T>(e);
      } else {
        r.value<T>(e, tmp);
        ref = &*tmp;
      }
    }
    const gpu<T>& get() const { return *ref; }

   private:
    // ref may point at the value in tmp, so an operand must not be copied or moved. The recorder
    // makes each one as a local variable and uses it there.
    std::optional<gpu<T>> tmp;
    const gpu<T>* ref = nullptr;
  };

  // The value of e (of type T) into out.
  template <class T>
  void value(const expr& e, std::optional<gpu<T>>& out) {
    // Each case either fills out or leaves by an exception; callers such as fresh() release the
    // value without asking whether there is one. T must be the type of e, as nothing here
    // converts.
    switch (e.kind) {
      case expr::konst: out.emplace(host_value<T>(e.bits)); return;
      case expr::var: out.emplace(variable<T>(e.bits)); return;
      case expr::load:
        if (guarded(e)) return guarded_neighbour<T>(e, out);
        out.emplace(element<T>(e));
        return;
      case expr::ptr_load: out.emplace(element<T>(e)); return;
      case expr::image_read: image_value<T>(e, out); return;
      case expr::tid:
        if constexpr (std::is_same_v<T, unsigned int>) {
          // bits selects the id: 0 is the global one, 1 the local one, and any other value the
          // group's. All three are unsigned, so another T is an error.
          take(out, e.bits == 0 ? global_id() : e.bits == 1 ? local_id() : group_id());
          return;
        }
        throw std::logic_error("thread id of another type");
      case expr::unary: unary<T>(e, out); return;
      case expr::binary: binary<T>(e, out); return;
      case expr::ternary: ternary<T>(e, out); return;
    }
  }

  template <class T>
  void unary(const expr& e, std::optional<gpu<T>>& out) {
    // Two types are at work: T is the type of the result and S that of the operand, as in isnan
    // with S = float and T = bool. A pairing that a guard below excludes leaves out empty, and the
    // check after the lambda turns this into an exception that names the operation.
    with_type(e.args[0].t, [&](auto tg) {
      using S = typename decltype(tg)::type;
      const operand<S> a(*this, e.args[0]);
      switch (e.o) {
        case op::convert: take(out, convert<T>(a.get())); break;
        case op::neg:
          if constexpr (!is_bool_v<S>) take(out, -a.get());
          break;
        case op::bitnot:
          if constexpr (is_integer_v<S>) take(out, ~a.get());
          break;
        case op::boolnot: take(out, !a.get()); break;
        case op::abs:
          if constexpr (!is_bool_v<S>) take(out, tamrix::abs(a.get()));
          break;
        case op::floor:
          if constexpr (is_floating_v<S>) take(out, tamrix::floor(a.get()));
          break;
        case op::ceil:
          if constexpr (is_floating_v<S>) take(out, tamrix::ceil(a.get()));
          break;
        case op::round:
          if constexpr (is_floating_v<S>) take(out, tamrix::round(a.get()));
          break;
        case op::clz:
          if constexpr (is_integer_v<S>) take(out, tamrix::clz(a.get()));
          break;
        case op::popcount:
          if constexpr (is_integer_v<S>) take(out, tamrix::popcount(a.get()));
          break;
        case op::isfinite:
          if constexpr (is_floating_v<S>) take(out, tamrix::isfinite(a.get()));
          break;
        case op::isnan:
          if constexpr (is_floating_v<S>) take(out, tamrix::isnan(a.get()));
          break;
        case op::isnormal:
          if constexpr (is_floating_v<S>) take(out, tamrix::isnormal(a.get()));
          break;
        default: break;
      }
    });
    if (!out) throw std::logic_error(std::string("no operation ") + op_name(e.o));
  }

  template <class T>
  void binary(const expr& e, std::optional<gpu<T>>& out) {
    // S is taken from the first operand and used for both, so the two operands must have one type,
    // shift and rotate counts included. The result type T may differ from S, as it does for
    // comparisons.
    with_type(e.args[0].t, [&](auto tg) {
      using S = typename decltype(tg)::type;
      const operand<S> a(*this, e.args[0]), b(*this, e.args[1]);
      const gpu<S>& x = a.get();
      const gpu<S>& y = b.get();
      // The operations are split into guarded groups because, for example, % does not compile for
      // floating operands. A return leaves just the lambda; an operation that a group does not
      // know falls through to the next one.
      if constexpr (!is_bool_v<S>) {
        switch (e.o) {
          case op::add: take(out, x + y); return;
          case op::sub: take(out, x - y); return;
          case op::mul: take(out, x * y); return;
          case op::div: take(out, x / y); return;
          case op::lt: take(out, x < y); return;
          case op::le: take(out, x <= y); return;
          case op::gt: take(out, x > y); return;
          case op::ge: take(out, x >= y); return;
          case op::min: take(out, tamrix::min(x, y)); return;
          case op::max: take(out, tamrix::max(x, y)); return;
          default: break;
        }
      }
      if constexpr (is_integer_v<S>) {
        switch (e.o) {
          case op::mod: take(out, x % y); return;
          case op::band: take(out, x & y); return;
          case op::bor: take(out, x | y); return;
          case op::bxor: take(out, x ^ y); return;
          case op::shl: take(out, x << y); return;
          case op::shr: take(out, x >> y); return;
          case op::rotate: take(out, tamrix::rotate(x, y)); return;
          default: break;
        }
      }
      if constexpr (is_bool_v<S>) {
        switch (e.o) {
          case op::land: take(out, x && y); return;
          case op::lor: take(out, x || y); return;
          default: break;
        }
      }
      // Equality stands outside the guards because it is recorded for every operand type, bool
      // included.
      if (e.o == op::eq) take(out, x == y);
      if (e.o == op::ne) take(out, x != y);
    });
    if (!out) throw std::logic_error(std::string("no operation ") + op_name(e.o));
  }

  template <class T>
  void ternary(const expr& e, std::optional<gpu<T>>& out) {
    // The condition of a select is bool whatever T is. Any other ternary operation is recorded as
    // a clamp, with all three operands of type T.
    if (e.o == op::select) {
      const operand<bool> c(*this, e.args[0]);
      const operand<T> a(*this, e.args[1]), b(*this, e.args[2]);
      take(out, tamrix::select(c.get(), a.get(), b.get()));
      return;
    }
    const operand<T> x(*this, e.args[0]), lo(*this, e.args[1]), hi(*this, e.args[2]);
    take(out, tamrix::clamp(x.get(), lo.get(), hi.get()));
  }

  // Gives a value of its own even when e is a plain variable or an element of memory, where
  // operand would refer to the original. Use it where the value must not follow later changes of
  // its source, such as a loop's bound.
  template <class T>
  gpu<T> fresh(const expr& e) {
    std::optional<gpu<T>> v;
    value<T>(e, v);
    return gpu<T>(impl::adopt, v->release());
  }
  gpu<unsigned int> u32(const expr& e) { return fresh<unsigned int>(e); }

  // --- memory ---------------------------------------------------------------------------------
  gpu<unsigned int> slice_start(int a) {
    // The first element of the calling thread's slice. A global array shares its buffer with
    // others and adds its base: with base 32 and slice 4, thread 3 starts at 3 * 4 + 32 = 44. A
    // threadgroup array is an object of its own and counts from 0 by local id, and a private array
    // has one slice only.
    const array& arr = p.arrays[a];
    switch (arr.s) {
      case space::global: return global_id() * arr.slice + gpu<unsigned int>(unsigned(arr.base));
      case space::local: return local_id() * arr.slice;
      default: return gpu<unsigned int>(0u);
    }
  }
  gpu<unsigned int> place(int a, access mode, const expr& raw_expr) {
    const array& arr = p.arrays[a];
    const gpu<unsigned int> raw = u32(raw_expr);
    switch (mode) {
      // The mask keeps the index inside the slice only if the slice is a power of two. With base
      // 32, slice 4, thread 3 and raw 7 the place is 44 + (7 & 3) = 47. own_mod reaches the same
      // range by a remainder and works for any slice but zero.
      case access::own_mask: return slice_start(a) + (raw & (arr.slice - 1u));
      case access::own_mod: return slice_start(a) + raw % arr.slice;
      case access::pass:
      // Nothing limits raw for these two modes: the loop whose variable it is must keep it inside
      // the array.
      case access::row: return raw + unsigned(arr.base);
      // Any thread may reach any element of the array here. The number of threads need not be a
      // power of two, hence a remainder and not a mask.
      case access::anywhere: return raw % (g.threads() * arr.slice) + unsigned(arr.base);
      // Counts from the array's end: with base 32, 16 threads and slice 4, raw 0 gives 95 and raw
      // 63 gives 32. raw must stay below threads times slice, or the place falls below the base.
      case access::mirrored: return gpu<unsigned int>(unsigned(arr.base) + g.threads() * arr.slice - 1u) - raw;
      default: {
        // The remaining modes reach an element anywhere in the group's part of the array. With a
        // local size of 8 and slice 4 a part has 32 elements, so raw 35 in group 2 of a global
        // array gives 2 * 32 + base + 3. The mask needs part to be a power of two.
        const unsigned part = g.local_size * arr.slice;
        if (arr.s == space::global)
          return group_id() * part + unsigned(arr.base) + (raw & (part - 1u));
        return raw & (part - 1u);
      }
    }
  }

  // The argument of the buffer of T through which a global array is reached: with a second set,
  // every other access takes it.
  template <class T>
  buffer_arg<T>& global_buffer() {
    // The counter moves only when there is a second set, because && stops at a null again. The
    // first access takes the first set, the second access the second set, and so on in the order
    // of recording.
    if (again && (accesses++ & 1) != 0) return again->of<T>();
    return bufs.of<T>();
  }

  // The element at index of array a, bound to memory.
  template <class T>
  gpu<T>& element_at(int a, const gpu<unsigned int>& index) {
    const array& arr = p.arrays[a];
    // Callers instantiate this for bool too, since they come through with_type or take T from an
    // expression. The refusal must therefore be an exception at run time and not a failed
    // compilation.
    if constexpr (is_bool_v<T>) {
      throw std::logic_error("bool memory");
    } else {
      if (arr.s == space::global) return global_buffer<T>()[index];
      auto* h = dynamic_cast<held_array<T>*>(arrays.at(a).get());
      if (!h) throw std::logic_error("array of another type");
      return h->local ? (*h->local)[index] : (*h->priv)[index];
    }
  }

  template <class T, memory::scope S>
  gpu_type<T*, S>& pointer_of(int id) {
    // The scope is part of the type that is checked, so a pointer to the same T in another address
    // space fails the cast as well.
    auto* h = dynamic_cast<held_pointer<T, S>*>(pointers.at(id).get());
    if (!h) throw std::logic_error("pointer of another type");
    return *h->p;
  }

  // Calls f(tag<T>, integral_constant<scope>) for the element type and space of array a.
  template <class F>
  void with_array(int a, F&& f) {
    const array& arr = p.arrays[a];
    with_type(arr.t, [&](auto tg) {
      using T = typename decltype(tg)::type;
      // For a bool array f is not called. For the other types it is compiled with each of the
      // three scopes, and the scope arrives as a type so that decltype(sc)::value can serve as a
      // template argument.
      if constexpr (!is_bool_v<T>) {
        switch (arr.s) {
          case space::global: f(tg, std::integral_constant<memory::scope, memory::global>{}); break;
          case space::local: f(tg, std::integral_constant<memory::scope, memory::threadgroup>{}); break;
          case space::priv: f(tg, std::integral_constant<memory::scope, memory::thread>{}); break;
        }
      }
    });
  }

  // --- neighbours, exchanges and images ------------------------------------------------------
  static bool guarded(const expr& e) { return e.mode == access::neighbour && (e.sub & 4); }

  // The local id n of the neighbour sub, as an int.
  gpu<int> neighbour_id(unsigned sub) {
    // The arithmetic is signed so that a neighbour before thread 0 becomes a negative number,
    // which inside_group and clamped can recognise. As an unsigned number it would wrap to a huge
    // one.
    return convert<int>(local_id()) + gpu<int>(neighbour_offset(sub, g.local_size));
  }
  gpu<bool> inside_group(const gpu<int>& n) {
    return n >= gpu<int>(0) && n < gpu<int>(int(g.local_size));
  }
  gpu<unsigned int> clamped(const gpu<int>& n) {
    // Brings an id outside the group to the nearest thread inside it: with a local size of 8, -1
    // becomes 0 and 9 becomes 7.
    return convert<unsigned int>(tamrix::clamp(n, gpu<int>(0), gpu<int>(int(g.local_size) - 1)));
  }
  // Element (raw & (m - 1)) of the slice of local id n in the group's part of array a.
  gpu<unsigned int> slice_of(int a, const gpu<unsigned int>& n, const expr& raw) {
    // With a local size of 8 and slice 4, neighbour 5 and raw 6 give 5 * 4 + (6 & 3) = 22; a
    // global array adds 32 for each earlier group, and its base. n must already be inside the
    // group, and the slice must be a power of two.
    const array& arr = p.arrays[a];
    gpu<unsigned int> at = n * arr.slice + (u32(raw) & (arr.slice - 1u));
    if (arr.s == space::global) at = at + group_id() * (g.local_size * arr.slice) + unsigned(arr.base);
    return at;
  }
  // A guarded neighbour load: 0 where the neighbour lies outside the group. (A value, not an if:
  // an expression may be the condition of an else-if or a while, where no statement can stand.)
  template <class T>
  void guarded_neighbour(const expr& e, std::optional<gpu<T>>& out) {
    if constexpr (!is_bool_v<T>) {
      const gpu<int> n = neighbour_id(e.sub);
      // The element is read whether or not the neighbour exists, since select takes both values.
      // That is why the index uses the clamped id: the read stays inside the group's part, and the
      // select then replaces its value by 0.
      const gpu<T>& x = element_at<T>(int(e.bits), slice_of(int(e.bits), clamped(n), e.args[0]));
      take(out, tamrix::select(inside_group(n), x, gpu<T>(T(0))));
    }
  }

  template <class T>
  void image_value(const expr& e, std::optional<gpu<T>>& out) {
    // The masks keep the pixel inside the image and rely on both sizes being powers of two.
    const gpu<unsigned int> x = u32(e.args[0]) & (image_width - 1u);
    const gpu<unsigned int> y = u32(e.args[1]) & (image_height - 1u);
    // sub packs three fields: bits 0 and 1 hold the form of the read, bits 2 and 3 the channel,
    // bits 4 and 5 the horizontal shift plus one. A sub of 29 (binary 011101) is form 1, channel 3
    // and a shift of 0. The shift runs from -1 to 2, so a sample can lie beyond the border, where
    // the sampler clamps to the edge.
    const unsigned c = (e.sub >> 2) & 3;
    const float dx = float(int((e.sub >> 4) & 3) - 1);
    if constexpr (std::is_same_v<T, float>) {
      const gpu<float> cy = convert<float>(y) + 0.5f;
      switch (image_form(e.sub & 3)) {
        case image_form::read: out.emplace(imgs->fin.read(x, y)[c]); break;
        case image_form::sample_nearest:
          // Adding 0.5 aims at the centre of the pixel, away from the borders at which the nearest
          // pixel would change.
          out.emplace(imgs->fin.sample(address_clamp_to_edge | filter_nearest,
                                       convert<float>(x) + (0.5f + dx), cy)[c]);
          break;
        default:
          // Adding 1.0 and not 0.5 puts the sample on the border between two pixels, so the linear
          // filter weighs both by one half. cy is the centre of a row, so the rows above and below
          // do not take part.
          out.emplace(imgs->fin.sample(address_clamp_to_edge | filter_linear,
                                       convert<float>(x) + (1.0f + dx), cy)[c]);
          break;
      }
    } else if constexpr (std::is_same_v<T, unsigned int>) {
      out.emplace(imgs->uin.read(x, y)[c]);
    } else {
      throw std::logic_error("image read of another type");
    }
  }

  // The threadgroup arrays of the program's exchanges, one per type, made before its statements.
  void make_exchange_arrays(const block& b) {
    // Exchanges may stand inside branches and loops, so the nested blocks are searched as well.
    // This way the arrays are made at the top of the kernel and not inside the control flow that
    // uses them.
    for (const stmt& s : b.stmts) {
      if (s.kind == stmt::exchange) {
        // x refers to the slot itself. Later exchanges of the same type find it filled and share
        // the array, which is why an exchange begins with a barrier.
        auto& x = exchange_arrays[int(p.vars[s.id].t)];
        if (!x)
          with_type(p.vars[s.id].t, [&](auto tg) {
            using T = typename decltype(tg)::type;
            if constexpr (!is_bool_v<T>) x = std::make_unique<held_array<T>>(space::local, g.local_size);
          });
      }
      for (const block& c : s.blocks) make_exchange_arrays(c);
    }
  }

  template <class T>
  void declare_value(int id, const gpu<T>& v) {
    // Makes variable id with a copy of v and enters it in the current scope, so that close_scope()
    // releases it. v is set only once own holds its value, as it points there.
    auto h = std::make_unique<held_value<T>>();
    h->own.emplace(v);
    h->v = &*h->own;
    vars[id] = std::move(h);
    scopes.back().push_back(id);
  }

  // Atomics, work-group functions, exchanges and image writes.
  void group_statement(const stmt& s) {
    switch (s.kind) {
      case stmt::atomic:
        with_type(p.arrays[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned int>) {
            const operand<T> v(*this, s.e[1]);
            // Atomics ignore any mode of the statement and use shared_mask, so several threads of
            // a group can meet at one element. The mask limits them to their own group's part of
            // the array.
            gpu<T>& x = element_at<T>(s.id, place(s.id, access::shared_mask, s.e[0]));
            switch (atomic_op(s.aux)) {
              case atomic_op::add: atomic_add(x, v.get()); break;
              case atomic_op::band: atomic_and(x, v.get()); break;
              case atomic_op::bor: atomic_or(x, v.get()); break;
              case atomic_op::bxor: atomic_xor(x, v.get()); break;
              case atomic_op::min: atomic_min(x, v.get()); break;
              case atomic_op::max: atomic_max(x, v.get()); break;
            }
          } else if constexpr (std::is_same_v<T, float>) {
            // Floats have the two atomics min and max only; any operation but min is recorded as
            // max.
            const operand<T> v(*this, s.e[1]);
            gpu<T>& x = element_at<T>(s.id, place(s.id, access::shared_mask, s.e[0]));
            if (atomic_op(s.aux) == atomic_op::min)
              atomic_min(x, v.get());
            else
              atomic_max(x, v.get());
          }
        });
        break;
      case stmt::group_fn:
        with_type(p.vars[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned int>) {
            // Only the two 32-bit integer types are recorded. The result becomes the new variable
            // s.id, so the statement is a declaration as well.
            const operand<T> x(*this, s.e[0]);
            switch (group_function(s.aux)) {
              case group_function::reduce_add: declare_value(s.id, work_group_reduce_add(x.get())); break;
              case group_function::reduce_min: declare_value(s.id, work_group_reduce_min(x.get())); break;
              case group_function::reduce_max: declare_value(s.id, work_group_reduce_max(x.get())); break;
              case group_function::scan_inclusive_add:
                declare_value(s.id, work_group_scan_inclusive_add(x.get()));
                break;
              case group_function::scan_inclusive_min:
                declare_value(s.id, work_group_scan_inclusive_min(x.get()));
                break;
              case group_function::scan_inclusive_max:
                declare_value(s.id, work_group_scan_inclusive_max(x.get()));
                break;
              case group_function::scan_exclusive_add:
                declare_value(s.id, work_group_scan_exclusive_add(x.get()));
                break;
            }
          }
        });
        break;
      case stmt::exchange:
        with_type(p.vars[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          if constexpr (!is_bool_v<T>) {
            auto& xa = *dynamic_cast<held_array<T>&>(*exchange_arrays[int(p.vars[s.id].t)]).local;
            const operand<T> v(*this, s.e[0]);
            // The array may have served an earlier exchange of the same type, and other threads
            // may still be reading it. This barrier lets them finish before the thread overwrites
            // its element; the one after the store makes the new values visible before a neighbour
            // is read.
            barrier(xa);
            xa[local_id()] = v.get();
            barrier(xa);
            const gpu<int> n = neighbour_id(unsigned(s.aux));
            // Bit 2 of aux asks for the guarded form. This is a statement, so a real branch can be
            // recorded, unlike in guarded_neighbour: r stays 0 outside the group, and inside the
            // branch n needs no clamping. Without the bit the nearest thread of the group is read.
            if (s.aux & 4) {
              gpu<T> r(T(0));
              tamrix_if (inside_group(n)) {
                r = xa[convert<unsigned int>(n)];
              }
              declare_value(s.id, r);
            } else {
              declare_value(s.id, gpu<T>(xa[clamped(n)]));
            }
          }
        });
        break;
      case stmt::image_write: {
        // Each thread writes the pixel of its own column, so two threads do not write the same
        // one. The row is counted from the rows given to this program by place_images. s.id
        // chooses the image: 0 is the float one, anything else the unsigned one.
        const gpu<unsigned int> row(unsigned(p.image_row) + unsigned(s.aux));
        if (s.id == 0)
          imgs->fout.write(pixel<float>{fresh<float>(s.e[0]), fresh<float>(s.e[1]), fresh<float>(s.e[2]),
                                        fresh<float>(s.e[3])},
                           global_id(), row);
        else
          imgs->uout.write(pixel<unsigned int>{u32(s.e[0]), u32(s.e[1]), u32(s.e[2]), u32(s.e[3])},
                           global_id(), row);
        break;
      }
      default: throw std::logic_error("no statement of this kind");
    }
  }

  // The element of array a an access finds. A grid-stride loop's pass reaches its own element of an
  // array at the start of its buffer by the loop's variable itself, as a kernel indexes its data,
  // and a row its elements by the row's counter.
  template <class T>
  gpu<T>& element_of(int a, access mode, const expr& raw) {
    // For these two modes raw must be a plain unsigned variable, since its bits are read as the
    // variable's id. With a base other than 0 the index is no longer the bare variable, and
    // place() adds the base.
    if ((mode == access::pass || mode == access::row) && p.arrays[a].base == 0)
      return element_at<T>(a, variable<unsigned int>(raw.bits));
    return element_at<T>(a, place(a, mode, raw));
  }

  // The element a load reads (of type T), bound to memory.
  // The place of a sweep's read: start of the group's part + x, written as i + (the rest) when x
  // is i + d, so that the index is the sweep's variable plus an offset alike in the group.
  gpu<unsigned int> swept_place(const expr& e) {
    const array& arr = p.arrays[e.bits];
    const unsigned part = g.local_size * arr.slice, w = std::max(g.local_size / 2, 1u);
    // The second argument is a constant whose bits are read while recording: c is a number of the
    // host and goes into the kernel text as one.
    const unsigned c = unsigned(e.args[1].bits);
    const gpu<unsigned int> i = variable<unsigned int>(e.args[0].bits);
    // Folds the offset d into the constant part of the index. An offset that stands for a negative
    // number wraps as unsigned and comes out right in the final sum.
    const auto start = [&](unsigned d) {
      return arr.s == space::global ? group_id() * part + (unsigned(arr.base) + d) : gpu<unsigned int>(d);
    };
    gpu<unsigned int> x(0u);
    switch (sweep_form(e.sub)) {
      case sweep_form::offset: {
        // c picks one of five offsets: -1, +1, -w, +w or 0, the negative ones in wrapped form.
        // They need no mask, because the sweep runs from w up to w short of the part's end. With a
        // local size of 8 and slice 4, w is 4 and i lies in 4 to 27, so i - 4 and i + 4 stay
        // within 0 to 31.
        const unsigned d[] = {~0u, 1u, 0u - w, w, 0u};
        if (arr.s == space::local && c == 4) return i;
        return i + start(d[c]);
      }
      // i and c must both lie below part, a power of two, for the result to stay below it. The
      // left shift and the product can leave the part and are masked; the right shift only makes i
      // smaller.
      case sweep_form::flip: x = i ^ c; break;
      case sweep_form::shift_up: x = (i << c) & (part - 1u); break;
      case sweep_form::shift_down: x = i >> c; break;
      default: x = (i * c) & (part - 1u); break;
    }
    return arr.s == space::global ? x + start(0) : x;
  }

  template <class T>
  gpu<T>& element(const expr& e) {
    // Must not be used for a guarded neighbour, whose guard would be lost: this gives the clamped
    // neighbour's element. operand and value() test guarded() first for that reason.
    if (e.kind == expr::load && e.mode == access::swept) return element_at<T>(int(e.bits), swept_place(e));
    if (e.kind == expr::load && e.mode == access::neighbour)
      return element_at<T>(int(e.bits), slice_of(int(e.bits), clamped(neighbour_id(e.sub)), e.args[0]));
    if (e.kind == expr::load) return element_of<T>(int(e.bits), e.mode, e.args[0]);
    gpu<T>* out = nullptr;
    const int a = p.pointers[e.bits].array;
    with_array(a, [&](auto tg, auto sc) {
      using U = typename decltype(tg)::type;
      if constexpr (std::is_same_v<U, T>) {
        auto& ptr = pointer_of<U, decltype(sc)::value>(int(e.bits));
        // The pointer was set to one of the first slice / 2 elements of the slice, and the index
        // is again below slice / 2, so their sum stays inside. With slice 8 both are at most 3 and
        // the furthest element is 6.
        out = &ptr[u32(e.args[0]) & (p.arrays[a].slice / 2 - 1u)];
      }
    });
    if (!out) throw std::logic_error("pointer of another type");
    return *out;
  }

  template <class T, memory::scope S>
  gpu_type<T*, S> array_pointer(int a) {
    // Points at the start of the whole buffer and not of array a. The caller adds slice_start(a),
    // which contains the base of a global array.
    if constexpr (S == memory::global) {
      return address_of(global_buffer<T>());
    } else {
      auto* h = dynamic_cast<held_array<T>*>(arrays.at(a).get());
      if constexpr (S == memory::threadgroup)
        return h->local->data();
      else
        return h->priv->data();
    }
  }

  // --- statements -----------------------------------------------------------------------------
  void declare(int id, const expr& init) {
    with_type(p.vars[id].t, [&](auto tg) {
      using T = typename decltype(tg)::type;
      auto h = std::make_unique<held_value<T>>();
      if (init.kind == expr::var) {
        h->own.emplace(variable<T>(init.bits));
      } else {
        std::optional<gpu<T>> v;
        value<T>(init, v);
        h->own.emplace(impl::adopt, v->release());
      }
      h->v = &*h->own;
      // The slot is filled only after the initialiser has been recorded, so the initialiser cannot
      // refer to the variable it creates.
      vars[id] = std::move(h);
    });
    scopes.back().push_back(id);
  }

  void close_scope() {
    // Releases in the reverse order of declaration. Pointers share the list with variables as -1 -
    // id: pointer 0 is stored as -1 and pointer 2 as -3, and -1 - (-3) gives 2 again.
    for (auto v = scopes.back().rbegin(); v != scopes.back().rend(); ++v) {
      if (*v >= 0)
        vars[*v].reset();
      else
        pointers[-1 - *v].reset();
    }
    scopes.pop_back();
  }

  // Each recorded block has a scope of its own, so its variables are released before the recording
  // leaves the branch or loop around it.
  void body(const block& b) {
    scopes.emplace_back();
    for (const stmt& s : b.stmts) statement(s);
    close_scope();
  }

  gpu<bool> condition(const expr& e) { return fresh<bool>(e); }
  gpu<bool> while_condition(const stmt& s) {
    std::optional<gpu<bool>> c;
    with_type(p.vars[s.id].t, [&](auto tg) {
      using T = typename decltype(tg)::type;
      if constexpr (is_integer_v<T>) {
        // The optional second expression can end the loop early but cannot prolong it, because it
        // is joined by && with the test of the counter.
        if (s.e.size() > 1) {
          const operand<bool> extra(*this, s.e[1]);
          take(c, variable<T>(s.id) != gpu<T>(T(0)) && extra.get());
        } else {
          take(c, variable<T>(s.id) != gpu<T>(T(0)));
        }
      }
    });
    return gpu<bool>(impl::adopt, c->release());
  }

  void statement(const stmt& s) {
    switch (s.kind) {
      case stmt::decl: declare(s.id, s.e[0]); break;
      case stmt::assign:
        with_type(p.vars[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          const operand<T> v(*this, s.e[0]);
          variable<T>(s.id) = v.get();
        });
        break;
      case stmt::store:
        with_type(p.arrays[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          const operand<T> v(*this, s.e[1]);
          element_of<T>(s.id, s.mode, s.e[0]) = v.get();
        });
        break;
      case stmt::vstore:
        with_type(p.arrays[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          // Writes k values side by side at a multiple of k. With a slice of 8 and k = 4, raw 3
          // gives (3 & 1) * 4 = 4, so elements 4 to 7 of the slice are written. slice / k must be
          // a power of two for the mask to hold.
          const unsigned k = unsigned(s.e.size() - 1), m = p.arrays[s.id].slice;
          const gpu<unsigned int> at = slice_start(s.id) + (u32(s.e[0]) & (m / k - 1u)) * k;
          for (unsigned j = 0; j < k; ++j) {
            const operand<T> v(*this, s.e[1 + j]);
            element_at<T>(s.id, at + j) = v.get();
          }
        });
        break;
      case stmt::ptr_decl:
      case stmt::ptr_set: {
        const int a = p.pointers[s.id].array;
        with_array(a, [&](auto tg, auto sc) {
          using T = typename decltype(tg)::type;
          constexpr memory::scope S = decltype(sc)::value;
          // Only the first half of the slice can be pointed at. The other half is room for the
          // index that ptr_load and ptr_store add.
          const gpu<unsigned int> offset =
              slice_start(a) + (u32(s.e[0]) & (p.arrays[a].slice / 2 - 1u));
          gpu_type<T*, S> q = array_pointer<T, S>(a) + offset;
          if (s.kind == stmt::ptr_set) {
            // An existing pointer is assigned and keeps the scope that declared it. A declaration
            // goes on below, fills the slot and enters the pointer in the current scope.
            pointer_of<T, S>(s.id) = q;
            return;
          }
          auto h = std::make_unique<held_pointer<T, S>>();
          h->p.emplace(impl::adopt, q.release());
          pointers[s.id] = std::move(h);
          scopes.back().push_back(-1 - s.id);
        });
        break;
      }
      case stmt::ptr_store: {
        const int a = p.pointers[s.id].array;
        with_array(a, [&](auto tg, auto sc) {
          using T = typename decltype(tg)::type;
          const operand<T> v(*this, s.e[1]);
          auto& q = pointer_of<T, decltype(sc)::value>(s.id);
          q[u32(s.e[0]) & (p.arrays[a].slice / 2 - 1u)] = v.get();
        });
        break;
      }
      case stmt::chain: {
        // There is one block for each condition, in the same order, and with has_else one more at
        // the end. The conditions after the first are recorded between two branches, so they must
        // be pure values.
        tamrix_if (condition(s.e[0])) {
          body(s.blocks[0]);
        }
        for (std::size_t i = 1; i < s.e.size(); ++i) {
          tamrix_elseif (condition(s.e[i])) {
            body(s.blocks[i]);
          }
        }
        if (s.has_else) {
          tamrix_else {
            body(s.blocks.back());
          }
        }
        break;
      }
      case stmt::loop:
        with_type(p.vars[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          if constexpr (is_integer_v<T>) {
            // Both limits are taken as fresh values before the loop, so the body may change the
            // variables they came from without changing the number of passes.
            const gpu<T> from = fresh<T>(s.e[0]);
            const gpu<T> bound = fresh<T>(s.e[1]);
            for (auto& i : range(from, bound, gpu<T>(T(s.step)))) {
              auto h = std::make_unique<held_value<T>>();
              // The held value has no variable of its own and refers to the one of the range. It
              // is not entered in a scope, so the slot must be cleared by hand after the body,
              // before i is gone.
              h->v = &i;
              vars[s.id] = std::move(h);
              body(s.blocks[0]);
              vars[s.id].reset();
            }
          }
        });
        break;
      case stmt::wloop:
        // The counter belongs to the scope around the loop and can still be read after it.
        declare(s.id, s.e[0]);
        tamrix_while (while_condition(s)) {
          with_type(p.vars[s.id].t, [&](auto tg) {
            using T = typename decltype(tg)::type;
            if constexpr (is_integer_v<T>) {
              gpu<T>& c = variable<T>(s.id);
              // Counting down comes before the body, so a continue in the body cannot skip it and
              // the loop ends. A counter that starts at n allows at most n passes.
              c = c - gpu<T>(T(1));
            }
          });
          body(s.blocks[0]);
        }
        break;
      case stmt::sweep: {
        // Leaves a margin of w elements at both ends of the swept part, which swept_place needs
        // for its offsets of up to w. The lower limit of 1 matters for a local size of 1, where
        // half would be 0.
        const unsigned w = std::max(g.local_size / 2, 1u);
        const gpu<unsigned int> end(g.local_size * unsigned(s.aux) - w);
        const auto pass = [&](gpu<unsigned int>& i) {
          auto h = std::make_unique<held_value<unsigned int>>();
          h->v = &i;
          vars[s.id] = std::move(h);
          body(s.blocks[0]);
          vars[s.id].reset();
        };
        if (s.group) {
          // All threads of the group walk the same values here. With a local size of 8 and aux 4
          // these are 4, 6, and so on up to 26. The step is at least 1, since a quarter of a small
          // group would round to 0 and the loop would not advance.
          for (auto& i : range(gpu<unsigned int>(w), end, gpu<unsigned int>(std::max(g.local_size / 4, 1u)))) pass(i);
        } else {
          // Here the threads of the group share the range out among themselves. With a local size
          // of 8 and aux 4 the end is 28, and thread 1 visits 5, 13 and 21; no other thread of its
          // group visits these.
          for (auto& i : range(local_id() + w, end, gpu<unsigned int>(g.local_size))) pass(i);
        }
        break;
      }
      case stmt::grid: {
        const unsigned top = g.threads() * unsigned(s.aux);
        // step is no stride here but the number of elements left out at the end; the stride is the
        // number of threads. min keeps the difference from wrapping below 0. With 16 threads, aux
        // 4 and step 3 the bound is 61: thread 2 visits 2, 18, 34 and 50, thread 14 stops after
        // 46.
        const unsigned bound = top - std::min(top, unsigned(s.step));
        for (auto& i : range(global_id(), gpu<unsigned int>(bound), global_size())) {
          auto h = std::make_unique<held_value<unsigned int>>();
          h->v = &i;
          vars[s.id] = std::move(h);
          body(s.blocks[0]);
          vars[s.id].reset();
        }
        break;
      }
      case stmt::brk: gpu_break(); break;
      case stmt::cont: gpu_continue(); break;
      case stmt::barrier:
        if (s.aux < 0) {
          barrier();
        } else {
          // aux is the number of an array. The barrier then names that array's buffer or
          // threadgroup memory; for a private array none is recorded.
          with_array(s.aux, [&](auto tg, auto sc) {
            using T = typename decltype(tg)::type;
            constexpr memory::scope S = decltype(sc)::value;
            if constexpr (S == memory::global) {
              barrier(bufs.of<T>());
            } else if constexpr (S == memory::threadgroup) {
              barrier(*dynamic_cast<held_array<T>&>(*arrays.at(s.aux)).local);
            }
          });
        }
        break;
      case stmt::draw:
        with_type(p.vars[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          if constexpr (is_floating_v<T>) {
            const gpu<T> d = rnd->next<T>();
            // Rounds the draw down to a multiple of 1/64 and scales it, which leaves a multiple of
            // a quarter: 0.3 becomes 19.2, then 19, then 4.75. Integers are taken as drawn.
            variable<T>(s.id) = tamrix::floor(d * gpu<T>(T(64))) * gpu<T>(T(0.25));
          } else {
            variable<T>(s.id) = rnd->next<T>();
          }
        });
        break;
      case stmt::draw_store:
        with_type(p.arrays[s.id].t, [&](auto tg) {
          using T = typename decltype(tg)::type;
          const unsigned k = unsigned(s.aux), m = p.arrays[s.id].slice;
          // Uses the same aligned groups of k elements as vstore, with k draws taken in the order
          // of the elements.
          const gpu<unsigned int> at = slice_start(s.id) + (u32(s.e[0]) & (m / k - 1u)) * k;
          for (unsigned j = 0; j < k; ++j) element_at<T>(s.id, at + j) = rnd->next<T>();
        });
        break;
      default: group_statement(s); break;
    }
  }

  void outputs() {
    // n counts the outputs of each buffer type beforehand, because the side-by-side layout needs
    // the count as its stride. k numbers them while they are written.
    std::vector<unsigned> n(type_count, 0), k(type_count, 0);
    const auto out_type = [&](int v) { return p.vars[v].t == ty::b ? ty::u32 : p.vars[v].t; };
    for (int v : p.outputs) ++n[int(out_type(v))];
    for (int v : p.outputs) {
      const ty t = out_type(v);
      const unsigned j = k[int(t)]++;
      const auto base = unsigned(out_base[int(t)]);
      // Side by side, a thread's values of one type are neighbours; otherwise each output has a
      // run of one element per thread. With base 32, two outputs, 16 threads, thread 3 and j = 1
      // the places are 3 * 2 + 33 = 39 and 3 + 48 = 51. describe() inverts both forms and must
      // change along with this.
      const gpu<unsigned int> at = p.side_by_side
                                       ? global_id() * n[int(t)] + (base + j)
                                       : global_id() + (base + j * g.threads());
      if (p.vars[v].t == ty::b) {
        // Outputs are written through the first set of arguments directly. They do not go through
        // global_buffer() and so do not take part in the alternation.
        bufs.u32[at] = convert<unsigned int>(variable<bool>(std::uint64_t(v)));
        continue;
      }
      with_type(t, [&](auto tg) {
        using T = typename decltype(tg)::type;
        if constexpr (!is_bool_v<T>) bufs.of<T>()[at] = variable<T>(std::uint64_t(v));
      });
    }
  }

  const program& p;
  const geometry& g;
  const std::vector<std::uint64_t>& out_base;
  buffers& bufs;
  images* imgs;
  const WELL512* generator;
  buffers* again;          // the second arguments of the same buffers, or null
  unsigned accesses = 0;  // of global arrays, with a second set
  // Indexed by the ids the program uses. A null entry is something not yet declared, already
  // released, or, among the arrays, a global one.
  std::vector<std::unique_ptr<held>> vars, pointers, arrays;
  // Indexed by type; null for types the program does not exchange.
  std::unique_ptr<held> exchange_arrays[type_count];
  std::vector<std::vector<int>> scopes;  // variable ids, -1 - id for pointers
  std::optional<WELL512lib> rnd;
};

// A kernel of a batch of programs.
struct batch_kernel : kernel<batch_kernel> {
  // The programs, the bases and the geometry are kept by reference and must live as long as the
  // kernel object, since program() reads them when the kernel is built.
  batch_kernel(const std::vector<rk::program>& ps,
               const std::vector<std::vector<std::uint64_t>>& bases,
               const geometry& g, const WELL512* generator)
      : ps(ps), bases(bases), g(g), generator(generator) {}
  void program() override {
    // The first set of buffers, the second set and the images are made in this order, the one in
    // which run_on_device lists the arguments. The programs follow each other in one kernel body
    // and share these arguments.
    buffers bufs;
    std::optional<buffers> again;
    if (reaches_buffers_twice(ps)) again.emplace();
    std::optional<images> imgs;
    if (uses_images(ps)) imgs.emplace();
    for (std::size_t i = 0; i < ps.size(); ++i) {
      // In a kernel with two sets, the programs that do not alternate get null and keep to the
      // first.
      buffers* second = reaches_buffers_twice(ps[i]) ? &*again : nullptr;
      recorder(ps[i], g, bases[i], bufs, imgs ? &*imgs : nullptr, generator, second).run();
    }
  }
  static bool uses_images(const std::vector<rk::program>& ps) {
    return std::any_of(ps.begin(), ps.end(), [](const rk::program& p) { return p.uses_images; });
  }
  const std::vector<rk::program>& ps;
  const std::vector<std::vector<std::uint64_t>>& bases;
  const geometry& g;
  const WELL512* generator;
};

// Output places of every program, and the elements of each type the batch needs.
struct layout {
  std::vector<std::vector<std::uint64_t>> bases;  // [program][type]
  std::vector<std::uint64_t> size;                // [type]
  unsigned image_rows = 0;                        // of the output images
};

// Lays the programs out one after another in the shared buffers, for each one its outputs and then
// its arrays. The programs are changed on the way, as they receive their array and image places,
// so this must come before recording, interpreting or describing them.
layout place(std::vector<program>& ps, const geometry& g) {
  layout l;
  l.size.assign(type_count, 0);
  for (program& p : ps) {
    const std::vector<std::uint64_t> n = output_words(p, g);
    std::vector<std::uint64_t> base(type_count);
    for (int t = 0; t < type_count; ++t) {
      // Rounds up to a multiple of 16: after 35 elements the next program's outputs begin at 48.
      base[t] = (l.size[t] + 15) / 16 * 16;
      l.size[t] = base[t] + n[t];
    }
    place_arrays(p, g, l.size);
    place_images(p, l.image_rows);
    l.bases.push_back(std::move(base));
  }
  // No buffer is left empty: a type the batch does not use still gets 16 elements, and a size of
  // 35 becomes 48.
  for (auto& s : l.size) s = (std::max<std::uint64_t>(s, 16) + 15) / 16 * 16;
  return l;
}

// A run of the batch on the device: the memory after it, or the failure's text.
struct run_outcome {
  memory_image mem;
  std::string error;
};

// The device's generator and the host's states are both seeded with these words, so both sides
// draw the same numbers.
std::vector<std::uint32_t> rnd_seed(std::uint64_t s) {
  return {std::uint32_t(s), std::uint32_t(s >> 32) ^ 0x9E3779B9u, 12345u};
}

// The variable belongs to the whole process and holds while the object lives. The destructor
// removes it; it does not bring back a value that was set before.
struct env_setting {
  explicit env_setting(bool optimise) { setenv("TAMRIX_OPTIMIZE", optimise ? "1" : "0", 1); }
  ~env_setting() { unsetenv("TAMRIX_OPTIMIZE"); }
};

// While it lives, Soft Metal compiles every kernel so that each thread of a work-group runs as a
// fiber of its own, instead of the lanes its planner makes. The switch is read when a kernel is
// compiled, not when it is dispatched: the fibers run builds a kernel object of its own under it
// (run_on_device), since a kernel object keeps the form it compiled first.
struct forced_fibers {
  forced_fibers() { setenv("SOFTMETAL_FORCE_FIBERS", "1", 1); }
  ~forced_fibers() { unsetenv("SOFTMETAL_FORCE_FIBERS"); }
};

// Takes the low sizeof(T) bytes of each word, which relies on little-endian order as host_value
// does.
template <class T>
std::vector<T> to_host(const std::vector<std::uint64_t>& bits) {
  std::vector<T> v(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) std::memcpy(static_cast<void*>(&v[i]), &bits[i], sizeof(T));
  return v;
}
template <class T>
std::vector<std::uint64_t> from_host(const std::vector<T>& v) {
  // The words start as zero, so the bytes above a narrow type stay clear. same_value can then
  // compare whole words.
  std::vector<std::uint64_t> bits(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i)
    std::memcpy(&bits[i], static_cast<const void*>(&v[i]), sizeof(T));
  return bits;
}

// Runs the batch on the device, built optimised or not, in the form Soft Metal chooses (lanes) and
// with fibers built once more the same way with its work-groups forced to fibers: the outcomes of
// the runs in that order, each from the initial memory.
std::vector<run_outcome> run_on_device(const std::vector<program>& ps, const layout& l,
                                       const geometry& g, const device& d, bool optimise,
                                       const memory_image& initial, std::uint64_t seed, bool lanes,
                                       bool fibers) {
  // With both forms asked for, the lanes run is the first entry and the fibers run the last; with
  // one form there is a single entry.
  std::vector<run_outcome> out(unsigned(lanes) + unsigned(fibers));
  try {
    const env_setting env(optimise);
    std::optional<WELL512> generator;
    if (std::any_of(ps.begin(), ps.end(), [](const program& p) { return p.uses_rnd; }))
      generator.emplace(d);
    for (run_outcome& o : out) {
      std::optional<forced_fibers> as_fibers;
      // The fibers run is the last entry whenever it is asked for. The switch stays on to the end
      // of this pass, past the first run of the kernel, which compiles it.
      if (fibers && &o == &out.back()) as_fibers.emplace();
      // A kernel object of its own for each run: the fibers run compiles its kernel under the
      // switch (the first call builds it).
      batch_kernel k(ps, l.bases, g, generator ? &*generator : nullptr);
      k.set_local_size(d, g.local_size);
      k.set_global_size(d, g.threads());
      // A failure here is kept in the outcome of this run, and the next form is still tried. The
      // outer handler is for failures in setting up and marks the outcomes of both forms.
      try {
        // The generator is shared by the runs, and drawing advances it. Seeding it again makes
        // each run draw the same numbers.
        if (generator) generator->seed(rnd_seed(seed));
        buffer<unsigned int> u32(d, to_host<unsigned int>(initial.buf[int(ty::u32)]));
        buffer<int> i32(d, to_host<int>(initial.buf[int(ty::i32)]));
        buffer<float> f32(d, to_host<float>(initial.buf[int(ty::f32)]));
        buffer<half> f16(d, to_host<half>(initial.buf[int(ty::f16)]));
        buffer<ull> u64(d, to_host<ull>(initial.buf[int(ty::u64)]));
        buffer<ll> i64(d, to_host<ll>(initial.buf[int(ty::i64)]));
        buffer<double> f64(d, to_host<double>(initial.buf[int(ty::f64)]));
        const bool twice = reaches_buffers_twice(ps);
        if (batch_kernel::uses_images(ps)) {
          image<float> fin(d, {image_width, image_height}), fout(d, {g.threads(), l.image_rows});
          image<unsigned int> uin(d, {image_width, image_height}), uout(d, {g.threads(), l.image_rows});
          fin.copy_from_host(to_host<float>(initial.image_in[0]).data());
          uin.copy_from_host(to_host<unsigned int>(initial.image_in[1]).data());
          // The same buffers are listed a second time and the images come last, as
          // batch_kernel::program() declares them. wait() must return before the results are read
          // back.
          if (twice)
            k.run(d, {&u32, &i32, &f32, &f16, &u64, &i64, &f64, &u32, &i32, &f32, &f16, &u64, &i64,
                      &f64, &fin, &uin, &fout, &uout})
                .wait();
          else
            k.run(d, {&u32, &i32, &f32, &f16, &u64, &i64, &f64, &fin, &uin, &fout, &uout}).wait();
          o.mem.image_out[0] = from_host(fout.to_vector());
          o.mem.image_out[1] = from_host(uout.to_vector());
        } else if (twice) {
          k.run(d, {&u32, &i32, &f32, &f16, &u64, &i64, &f64, &u32, &i32, &f32, &f16, &u64, &i64,
                    &f64})
              .wait();
        } else {
          k.run(d, {&u32, &i32, &f32, &f16, &u64, &i64, &f64}).wait();
        }
        o.mem.buf.assign(type_count, {});
        o.mem.buf[int(ty::u32)] = from_host(u32.to_vector());
        o.mem.buf[int(ty::i32)] = from_host(i32.to_vector());
        o.mem.buf[int(ty::f32)] = from_host(f32.to_vector());
        o.mem.buf[int(ty::f16)] = from_host(f16.to_vector());
        o.mem.buf[int(ty::u64)] = from_host(u64.to_vector());
        o.mem.buf[int(ty::i64)] = from_host(i64.to_vector());
        o.mem.buf[int(ty::f64)] = from_host(f64.to_vector());
      } catch (const std::exception& e) {
        o.error = std::string(impl::type_name(typeid(e))) + ": " + e.what();
      }
    }
  } catch (const std::exception& e) {
    for (run_outcome& o : out) o.error = std::string(impl::type_name(typeid(e))) + ": " + e.what();
  }
  return out;
}

bool same_value(ty t, std::uint64_t a, std::uint64_t b) {
  // NaNs are equal only if their bits agree. This also settles the integer types, for which any
  // other pair of words differs.
  if (a == b) return true;
  // Zeros of either sign are equal.
  if (t == ty::f32) return ((a | b) & 0x7FFFFFFFu) == 0;
  // The mask drops the sign bit. The rest of a | b is zero only if both values are zeros, so
  // 0x8000 and 0x0000 compare equal.
  if (t == ty::f16) return ((a | b) & 0x7FFFu) == 0;
  if (t == ty::f64) return ((a | b) & 0x7FFFFFFFFFFFFFFFull) == 0;
  return false;
}

// What element at of buffer t holds for program p, readably.
std::string describe(const program& p, const std::vector<std::uint64_t>& base, const geometry& g,
                     ty t, std::uint64_t at) {
  std::ostringstream s;
  for (std::size_t a = 0; a < p.arrays.size(); ++a) {
    const array& arr = p.arrays[a];
    if (arr.s == space::global && arr.t == t && at >= arr.base &&
        at < arr.base + std::uint64_t(arr.slice) * g.threads()) {
      // The offset divided by the slice is the thread whose slice holds the element: offset 14
      // with slice 4 belongs to thread 3.
      const std::uint64_t i = at - arr.base;
      s << "G" << a << "[" << i << "] (thread " << i / arr.slice << ")";
      return s.str();
    }
  }
  std::vector<int> outs;
  for (int v : p.outputs)
    if ((p.vars[v].t == ty::b ? ty::u32 : p.vars[v].t) == t) outs.push_back(v);
  if (!outs.empty() && at >= base[int(t)] && at < base[int(t)] + outs.size() * g.threads()) {
    const std::uint64_t i = at - base[int(t)];
    // Inverts the layouts of outputs(). With base 32, two outputs and 16 threads, element 51 has i
    // = 19, which gives thread 3 and output 1; side by side, element 39 has i = 7 and gives the
    // same pair.
    const std::uint64_t thread = p.side_by_side ? i / outs.size() : i % g.threads();
    const std::uint64_t k = p.side_by_side ? i % outs.size() : i / g.threads();
    s << "v" << outs[k] << " of thread " << thread;
    return s.str();
  }
  // The empty text means that the element is not part of this program; in_program() depends on
  // that.
  return "";
}

bool in_program(const program& p, const std::vector<std::uint64_t>& base, const geometry& g, ty t,
                std::uint64_t at) {
  return !describe(p, base, g, t, at).empty();
}

// The runs of a batch beside the host's.
struct runs {
  // Null stands for a run that was not asked for.
  const run_outcome* unopt = nullptr;
  const run_outcome* opt = nullptr;
  const run_outcome* fibers = nullptr;
};

// Marks the programs' outcomes with the elements where a run differs from the host.
void compare(const std::vector<program>& ps, const layout& l, const geometry& g,
             const memory_image& host, const runs& r, std::vector<outcome>& out) {
  std::vector<int> shown(ps.size(), 0);
  // A run that failed may have no memory at all, so it must be left out before its elements are
  // looked at.
  const auto usable = [](const run_outcome* o) { return o && o->error.empty(); };
  // Element `at` of the memory `of` (a buffer or an image) of type t, which belongs to program i.
  const auto check = [&](ty t, std::uint64_t at, const auto& of, const auto& owner, const auto& name) {
    const std::uint64_t want = of(host)[at];
    const auto differs = [&](const run_outcome* o) { return usable(o) && !same_value(t, want, of(o->mem)[at]); };
    const bool u = differs(r.unopt), o = differs(r.opt), f = differs(r.fibers);
    // Looking for the owner walks through the programs, so it is put off until a difference has
    // been found.
    if (!u && !o && !f) return;
    const int i = owner(at);
    // Elements between the programs' areas, which come from rounding the sizes, belong to nobody
    // and do not count.
    if (i < 0) return;
    out[i].unopt_differs |= u;
    out[i].opt_differs |= o;
    out[i].fiber_differs |= f;
    // The marks above are set for any number of differences; just the text stops after twelve
    // elements for each program.
    if (++shown[i] > 12) return;
    std::ostringstream s;
    s << "  " << type_name(t) << " " << name(i, at) << ": host " << format_value(t, want);
    if (usable(r.unopt)) s << ", unoptimised " << format_value(t, of(r.unopt->mem)[at]);
    if (usable(r.opt)) s << ", optimised " << format_value(t, of(r.opt->mem)[at]);
    if (usable(r.fibers)) s << ", fibers " << format_value(t, of(r.fibers->mem)[at]);
    out[i].differences += s.str() + "\n";
  };
  for (ty t : buffer_types) {
    const auto of = [t](const memory_image& m) -> const std::vector<std::uint64_t>& { return m.buf[int(t)]; };
    const auto owner = [&](std::uint64_t at) {
      for (std::size_t i = 0; i < ps.size(); ++i)
        if (in_program(ps[i], l.bases[i], g, t, at)) return int(i);
      return -1;
    };
    const auto name = [&](int i, std::uint64_t at) { return describe(ps[i], l.bases[i], g, t, at); };
    for (std::uint64_t at = 0; at < host.buf[int(t)].size(); ++at) check(t, at, of, owner, name);
  }
  for (int k = 0; k < 2; ++k) {
    const ty t = k == 0 ? ty::f32 : ty::u32;
    const auto of = [k](const memory_image& m) -> const std::vector<std::uint64_t>& { return m.image_out[k]; };
    // An image is stored as four channels per pixel and one pixel per thread in a row. With 16
    // threads, element 140 is channel 0 of pixel 35, which is column 3 of row 2.
    const auto row = [&](std::uint64_t at) { return at / 4 / g.threads(); };
    const auto owner = [&](std::uint64_t at) {
      for (std::size_t i = 0; i < ps.size(); ++i)
        if (ps[i].uses_images && row(at) >= ps[i].image_row && row(at) < ps[i].image_row + image_rows)
          return int(i);
      return -1;
    };
    const auto name = [&](int, std::uint64_t at) {
      return std::string(k == 0 ? "Fout" : "Uout") + " pixel (" + std::to_string(at / 4 % g.threads()) +
             ", " + std::to_string(row(at)) + ") channel " + std::to_string(at % 4);
    };
    // Without images in the batch the host's vector is empty and nothing is looked at, so the runs
    // need no image memory either.
    for (std::uint64_t at = 0; at < host.image_out[k].size(); ++at) check(t, at, of, owner, name);
  }
}

memory_image initial_memory(const layout& l, const geometry& g, std::uint64_t seed) {
  memory_image m;
  m.buf.assign(type_count, {});
  // A single state runs through all buffers and then the input images. The contents therefore
  // depend on the seed and on the sizes of the layout.
  std::uint64_t state = seed ^ 0xA5A5A5A5A5A5A5A5ull;
  for (ty t : buffer_types) {
    m.buf[int(t)].resize(l.size[int(t)]);
    for (auto& e : m.buf[int(t)]) e = random_element(t, state);
  }
  if (l.image_rows != 0) {
    for (int k = 0; k < 2; ++k) {
      m.image_in[k].resize(std::size_t(image_width) * image_height * 4);
      for (auto& e : m.image_in[k]) e = random_element(k == 0 ? ty::f32 : ty::u32, state);
      m.image_out[k].assign(std::size_t(g.threads()) * l.image_rows * 4, 0);
    }
  }
  return m;
}

// One batch: host, unoptimised, optimised and fibers runs; built: no run failed.
std::vector<outcome> run_batch(std::vector<program>& ps, const device& d, const geometry& g,
                               unsigned modes, bool& built) {
  // Sets the places inside the programs themselves; the interpreter, the kernel and the comparison
  // all read them afterwards.
  layout l = place(ps, g);
  // The first program's seed stands for the whole batch, so a program that is run again alone can
  // start from other memory and other random states.
  const std::uint64_t seed = ps.front().seed;
  const memory_image initial = initial_memory(l, g, seed);
  memory_image host = initial;
  rnd_states rnd{impl::well512_seed_words(rnd_seed(seed).data(), 3, g.threads())};
  std::vector<outcome> out(ps.size());
  // The programs are interpreted in the order in which the kernel records them, on one memory and
  // one set of random states. Each one goes on from where the one before left off, as on the
  // device.
  for (std::size_t i = 0; i < ps.size(); ++i) out[i].host_error = interpret(ps[i], g, l.bases[i], host, rnd);
  std::vector<run_outcome> unopt, opt;
  if (modes & unoptimised) unopt = run_on_device(ps, l, g, d, false, initial, seed, true, false);
  // The lanes and fibers runs are both built optimised and come from one call. front() is the
  // lanes run if it was asked for and back() the fibers run; with one of the two they are the same
  // entry.
  if (modes & (optimised | fibers))
    opt = run_on_device(ps, l, g, d, true, initial, seed, modes & optimised, modes & fibers);
  runs r;
  if (modes & unoptimised) r.unopt = &unopt[0];
  if (modes & optimised) r.opt = &opt.front();
  if (modes & fibers) r.fibers = &opt.back();
  built = true;
  for (const run_outcome* o : {r.unopt, r.opt, r.fibers}) built = built && (!o || o->error.empty());
  // A failed kernel says nothing about which of its programs is at fault, so the errors are not
  // handed to any of them. The caller sees built and runs the programs one by one.
  if (!built && ps.size() > 1) return out;
  compare(ps, l, g, host, r, out);
  for (outcome& o : out) {
    if (r.unopt) o.unopt_error = r.unopt->error;
    if (r.opt) o.opt_error = r.opt->error;
    if (r.fibers) o.fiber_error = r.fibers->error;
  }
  return out;
}

// Builds the programs' kernel on a device that keeps the texts and compiles nothing (it has no
// memory: not for programs that draw random numbers), unoptimised and then optimised, and hands
// each build's form to seen with the CPU time the build took on this thread, or the failure's
// text.
template <class F>
void build_both_ways(std::vector<program> ps, const geometry& g, F&& seen) {
  // Placing changes the programs, which is why ps is taken by value.
  const layout l = place(ps, g);
  auto dev = impl::tamrix_device::adopt(new test_device("random kernels"));
  dev->backend_id = impl::backend_metal;
  dev->global_sync = false;
  for (bool optimise : {false, true}) {
    try {
      const env_setting env(optimise);
      device dv(dev.get());
      batch_kernel k(ps, l.bases, g, nullptr);
      k.set_local_size(dv, g.local_size);
      k.set_global_size(dv, g.threads());
      // The clock is read around compile() alone, so placing the programs and making the kernel
      // object are not counted.
      const double before = thread_cpu_seconds();
      k.compile(dv);
      const double ms = (thread_cpu_seconds() - before) * 1e3;
      // The form lives as long as the kernel object.
      seen(optimise, dynamic_cast<counting_core*>(slot_of(*k.handle(), *dev).core.get()), ms, std::string());
    } catch (const std::exception& e) {
      // On failure the form is null and the text set, so seen must check before it uses the form.
      // The other build is still made.
      seen(optimise, nullptr, 0.0, std::string(e.what()));
    }
  }
}

}  // namespace

std::vector<program> make_programs(std::uint64_t first_seed, unsigned count, const std::string& kind,
                                   const features& f) {
  std::vector<program> ps;
  // The seeds are consecutive, so a reported program can be made again alone: its own seed as
  // first_seed, a count of 1 and the same kind and features.
  for (unsigned i = 0; i < count; ++i) ps.push_back(generate(first_seed + i, kind, f));
  return ps;
}

std::string kernel_texts(const program& p, const geometry& g) {
  if (p.uses_rnd) return "(no kernel texts: the program draws random numbers, whose states need a device with memory)\n";
  std::string out;
  build_both_ways({p}, g, [&](bool optimise, const counting_core* core, double, const std::string& error) {
    out += optimise ? "--- optimised kernel text\n" : "--- unoptimised kernel text\n";
    if (!error.empty()) out += "(no text: " + error + ")\n";
    else if (core) out += std::string(core->text.begin(), core->text.end());
  });
  return out;
}

build_cost build_cost_of(const std::vector<program>& programs, const geometry& g) {
  build_cost c;
  if (std::any_of(programs.begin(), programs.end(), [](const program& p) { return p.uses_rnd; }))
    return c;
  // Starts as true and is cleared if either build fails or yields no form, so it ends true only
  // when both succeeded.
  c.built = true;
  build_both_ways(programs, g, [&](bool optimise, const counting_core* core, double ms, const std::string& error) {
    if (!error.empty() || !core) {
      c.built = false;
      c.error = error;
      return;
    }
    (optimise ? c.optimised_ms : c.unoptimised_ms) = ms;
    if (optimise) c.text_bytes = core->text.size();
  });
  return c;
}

// Groups failures that are alike. Messages are cut at the first line break and lose their digits,
// so "error 12 at 7" and "error 3 at 41" give the same text. The marks for differing runs carry no
// element or value.
std::string outcome::signature() const {
  const auto plain = [](const std::string& text) {
    std::string out;
    for (char c : text.substr(0, text.find('\n')))
      if (!(c >= '0' && c <= '9')) out += c;
    return out;
  };
  std::string s;
  if (!host_error.empty()) s += "host: " + plain(host_error) + "; ";
  if (!unopt_error.empty()) s += "unoptimised: " + plain(unopt_error) + "; ";
  if (!opt_error.empty()) s += "optimised: " + plain(opt_error) + "; ";
  if (!fiber_error.empty()) s += "fibers: " + plain(fiber_error) + "; ";
  if (unopt_differs) s += "unoptimised differs; ";
  if (opt_differs) s += "optimised differs; ";
  if (fiber_differs) s += "fibers differs; ";
  return s;
}

check_result check_programs(std::vector<program> programs, const device& d, const geometry& g,
                            bool texts, unsigned modes) {
  // A generated kernel runs in well under a second; one that does not end is a fault to report.
  softmetal::test::set_watchdog_limit(std::chrono::milliseconds(20000));
  check_result r;
  r.programs = unsigned(programs.size());
  r.outcomes.resize(programs.size());
  // A grid-stride loop runs in a kernel of its own (the whole kernel one loop, as kernels that walk
  // their data are); the other programs together.
  std::vector<program> batch;
  // The position of each batched program in the caller's list, needed to put its outcome back in
  // the right place once the grid programs have been taken out.
  std::vector<std::size_t> in_batch;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (is_grid_program(programs[i])) {
      std::vector<program> one{programs[i]};
      bool b = true;
      r.outcomes[i] = run_batch(one, d, g, modes, b)[0];
      programs[i] = std::move(one[0]);  // as placed, for the report
      continue;
    }
    batch.push_back(programs[i]);
    in_batch.push_back(i);
  }
  // Stays true when there is no batch, so that the retry below is passed over.
  bool built = true;
  std::vector<outcome> together;
  if (!batch.empty()) together = run_batch(batch, d, g, modes, built);
  // A batch of one is not repeated, as run_batch has already given it its errors. In the retries b
  // is not looked at, because a failure is then recorded in the outcome itself.
  if (!built && batch.size() > 1) {
    // One program keeps the batch from building or running: each alone.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::vector<program> one{batch[i]};
      bool b = true;
      together[i] = run_batch(one, d, g, modes, b)[0];
    }
  }
  // Puts outcomes and programs back in the caller's order. The programs come from the batch
  // because they carry the places that the report prints.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    r.outcomes[in_batch[i]] = std::move(together[i]);
    programs[in_batch[i]] = std::move(batch[i]);
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const outcome& o = r.outcomes[i];
    // Programs that passed add nothing to the report. For the others it gives the signature, the
    // errors, the differing elements and the program's text, and the kernel texts if asked for,
    // which builds the kernel twice more.
    if (!o.failed()) continue;
    ++r.failed;
    std::ostringstream s;
    s << "=== seed " << programs[i].seed << " (" << programs[i].kind << ") fails: "
      << o.signature() << "\n";
    if (!o.host_error.empty()) s << "  the host run failed (a generator fault): " << o.host_error << "\n";
    if (!o.unopt_error.empty()) s << "  unoptimised: " << o.unopt_error << "\n";
    if (!o.opt_error.empty()) s << "  optimised: " << o.opt_error << "\n";
    if (!o.fiber_error.empty()) s << "  fibers: " << o.fiber_error << "\n";
    s << o.differences << to_text(programs[i]);
    if (texts) s << kernel_texts(programs[i], g);
    r.report += s.str();
  }
  return r;
}

}  // namespace tamrix::test::rk
