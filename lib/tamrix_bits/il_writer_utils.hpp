#pragma once
// Control flow of kernels, written like C++:
//
//   tamrix_if (x < 10) {
//     ...
//   } tamrix_elseif (x < 20) {
//     ...
//   } tamrix_else {
//     ...
//   }
//   for (auto& i : tamrix::range(0u, n)) { ... }     // counted loop, i is a gpu_type
//   tamrix_while (k != 0u) { ... }                    // flag loop, the condition is re-evaluated
//   tamrix::gpu_break();  tamrix::gpu_continue();     // leave the innermost loop, next iteration
//
// The body of every branch and loop is recorded once; the kernel repeats it at run time. Leave
// loops with gpu_break (a C++ break or return would skip recording the loop's next condition).
// Also the thread and group ids and the sizes of the kernel being built.

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>

#include "tamrix_bits/gpu_type.hpp"

namespace tamrix {
namespace impl {

// A flag whose value may be absent (never written).
using checked_bool = std::optional<bool>;

// The calling thread's if-chain state: [0] the last closed branch was entered, [1] it completed
// and the chain may go on with an else-if or else.
checked_bool* if_chain_state();

struct elseif_tag {};
struct else_tag {};

// One branch of an if chain; the macros record its body once (while count is 0).
class gpu_if {
 public:
  // A first branch on cond.
  gpu_if(checked_bool* state, const char* file, int line, gpu_writer_base_impl* cond);
  // The next branch of the chain closed last; refused (EX::syntax) unless a completed branch that
  // does not end the chain precedes it.
  gpu_if(elseif_tag, checked_bool* state, const char* file, int line, gpu_writer_base_impl* cond);
  gpu_if(else_tag, checked_bool* state, const char* file, int line);
  gpu_if(const gpu_if&) = delete;
  gpu_if& operator=(const gpu_if&) = delete;
  // Writes the chain state and closes the branch's block.
  ~gpu_if();

  // True once, when the body is about to be recorded.
  bool enter() {
    if (count != 0) return false;
    entered = true;
    second = false;
    return true;
  }
  // The body was recorded to its end.
  void leave() {
    second = true;
    ++count;
  }

  checked_bool* state;
  checked_bool entered = false;
  checked_bool second;  // the body completed
  checked_bool third;   // the branch ends its chain (an else)
  int count = 0;
  gpu_if_impl* handle = nullptr;

 private:
  void open_next(const char* file, int line, gpu_writer_base_impl* cond);
};

inline gpu_writer_base_impl* condition_handle(const gpu_type<bool>& c) { return c.handle(); }

// A loop ends the if chain before it: an else-if after it is refused.
inline void end_if_chain() {
  checked_bool* state = if_chain_state();
  state[0] = false;
  state[1].reset();
}

// A flag loop; the macro records its body once and then its next condition.
class flag_loop {
 public:
  flag_loop(const char* file, int line, gpu_writer_base_impl* init)
      : loop(interface::tamrix_4_infloop_create(file, line, init)) {
    end_if_chain();
  }
  flag_loop(const flag_loop&) = delete;
  flag_loop& operator=(const flag_loop&) = delete;
  ~flag_loop();
  bool do_continue() const { return interface::tamrix_4_infloop_do_continue(loop); }
  // Ends the body's blocks; the macro calls it before it records the next condition.
  void end_body() { interface::tamrix_4_infloop_end_body(loop); }
  void set_next(gpu_writer_base_impl* next) { interface::tamrix_4_infloop_set_next(loop, next); }

 private:
  infinite_loop_impl* loop;
};

// work-group id × local size + local id, the local size being a constant (a new handle owned by
// the caller).
gpu_writer_base_impl* global_id();

}  // namespace impl

#define tamrix_if(c)                                                                             \
  for (::tamrix::impl::gpu_if tamrix_branch_(::tamrix::impl::if_chain_state(), __FILE__,         \
                                             __LINE__, ::tamrix::impl::condition_handle(c));     \
       tamrix_branch_.enter(); tamrix_branch_.leave())
#define tamrix_elseif(c)                                                                         \
  for (::tamrix::impl::gpu_if tamrix_branch_(::tamrix::impl::elseif_tag{},                       \
                                             ::tamrix::impl::if_chain_state(), __FILE__,         \
                                             __LINE__, ::tamrix::impl::condition_handle(c));     \
       tamrix_branch_.enter(); tamrix_branch_.leave())
#define tamrix_else                                                                              \
  for (::tamrix::impl::gpu_if tamrix_branch_(::tamrix::impl::else_tag{},                         \
                                             ::tamrix::impl::if_chain_state(), __FILE__,         \
                                             __LINE__);                                          \
       tamrix_branch_.enter(); tamrix_branch_.leave())
#define tamrix_while(c)                                                                          \
  for (::tamrix::impl::flag_loop tamrix_loop_(__FILE__, __LINE__,                                \
                                              ::tamrix::impl::condition_handle(c));              \
       tamrix_loop_.do_continue();                                                               \
       tamrix_loop_.end_body(), tamrix_loop_.set_next(::tamrix::impl::condition_handle(c)))

namespace impl {
// Refuses (EX::syntax) a range loop whose body was left by a C++ break or return.
[[noreturn]] void refuse_host_break();
}  // namespace impl

// A counted loop from `from` while the variable is below `bound`, adding `step` at the end of
// every iteration: for (auto& i : range(from, bound, step)). The loop closes with the range.
// The body is recorded once; leave the loop with gpu_break(): a C++ break or return out of the
// body is refused (EX::syntax), since the kernel would keep looping.
template <class Tp>
class range_t {
 public:
  range_t(gpu_type<Tp> from, gpu_type<Tp> bound, gpu_type<Tp> step)
      : bound(std::move(bound)), step(std::move(step)), var(std::move(from)) {}
  range_t(const range_t&) = delete;
  range_t& operator=(const range_t&) = delete;
  // The recorded body ends by the iterator's step; without it the body was left some other way.
  ~range_t() noexcept(false) {
    if (begun && !stepped && std::uncaught_exceptions() == unwinding) impl::refuse_host_break();
  }

  class iterator {
   public:
    gpu_type<Tp>& operator*() const { return r->var; }
    iterator& operator++() {
      done = true;
      r->stepped = true;
      return *this;
    }
    bool operator!=(const iterator&) const { return !done; }

   private:
    friend class range_t;
    iterator(range_t* r, bool done) : r(r), done(done) {}
    range_t* r;
    bool done;
  };
  iterator begin() {
    impl::end_if_chain();
    impl::check(impl::interface::tamrix_4E_loop_make(var.handle(), bound.handle(), step.handle(),
                                                     0));
    begun = true;
    return iterator(this, false);
  }
  iterator end() { return iterator(this, true); }

 private:
  int unwinding = std::uncaught_exceptions();
  bool begun = false;
  bool stepped = false;
  gpu_type<Tp> bound;
  gpu_type<Tp> step;
  gpu_type<Tp> var;  // destroyed first: its deletion closes the loop
};

namespace impl {
// The GPU type of a host number type: the integer type of its width and signedness (size_t is
// unsigned long long, long is long long), floating types as they are.
template <class Up, class = void>
struct gpu_number {
  using type = Up;
};
template <class Up>
struct gpu_number<Up, std::enable_if_t<std::is_integral_v<Up> && !std::is_same_v<Up, bool>>> {
  using signed_type =
      std::conditional_t<sizeof(Up) == 1, signed char,
                         std::conditional_t<sizeof(Up) == 2, short,
                                            std::conditional_t<sizeof(Up) == 4, int, long long>>>;
  using type =
      std::conditional_t<std::is_signed_v<Up>, signed_type, std::make_unsigned_t<signed_type>>;
};

// The type of a range loop's variable (see range below).
template <class Fp, class Bp>
struct range_variable {
  static_assert(is_host_number_v<Fp> && is_host_number_v<Bp>,
                "range takes GPU values and host numbers as its bounds");
  using type = typename gpu_number<std::common_type_t<Fp, Bp>>::type;
};
template <class Tp, class Bp>
struct range_variable<gpu_type<Tp>, Bp> {
  using type = Tp;
};
template <class Fp, class Tp>
struct range_variable<Fp, gpu_type<Tp>> {
  using type = Tp;
};
template <class Tp, class Bp>
struct range_variable<gpu_type<Tp>, gpu_type<Bp>> {
  static_assert(std::is_same_v<Tp, Bp>,
                "range: from and bound are GPU values of different types; convert one of them "
                "first, e.g. convert<unsigned int>(n)");
  using type = Tp;
};

// A bound or step as a value of the loop variable's type Tp.
template <class Tp, class Up>
gpu_type<Tp> range_value(const Up& host) {
  return gpu_type<Tp>(host);
}
template <class Tp, class Up>
const gpu_type<Up>& range_value(const gpu_type<Up>& v) {
  static_assert(std::is_same_v<Tp, Up>,
                "range: a GPU bound or step of another type than the loop variable; convert it "
                "first, e.g. convert<unsigned int>(n)");
  return v;
}
}  // namespace impl

// The loop variable has the type of `from` when it is a GPU value, else that of `bound` when it is
// one (range(0, n) of an unsigned GPU value n counts in unsigned int). Of two host numbers it has
// their common C++ type: range(0, n) of an unsigned int n counts in unsigned int, of a size_t n in
// unsigned long long, of an int n in int. Host numbers must be values of that type (range(-1, n)
// of an unsigned n is refused when recorded, EX::syntax).
template <class Fp, class Bp, class Sp = int>
range_t<typename impl::range_variable<Fp, Bp>::type> range(const Fp& from, const Bp& bound,
                                                         const Sp& step = 1) {
  using Tp = typename impl::range_variable<Fp, Bp>::type;
  impl::require_recording("range()");
  return range_t<Tp>(impl::range_value<Tp>(from), impl::range_value<Tp>(bound),
                    impl::range_value<Tp>(step));
}

// Leaves the innermost loop; the rest of its body is not run.
inline void gpu_break() { impl::check(impl::interface::tamrix_4E_loop_break(nullptr)); }
// Skips the rest of the innermost loop's body for this iteration.
inline void gpu_continue() { impl::check(impl::interface::tamrix_4E_loop_continue(nullptr)); }

// Thread and group ids, and the sizes of the kernel being built (host numbers).
inline gpu_type<unsigned int> local_id() {
  impl::require_recording("local_id()");
  gpu_type<unsigned int> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::interface::tamrix_4_thread_local_id(r.handle());
  return r;
}
inline gpu_type<unsigned int> group_id() {
  impl::require_recording("group_id()");
  gpu_type<unsigned int> r(impl::adopt, impl::interface::tamrix_4_gpu_type_new_impl());
  impl::interface::tamrix_4_thread_group_id(r.handle());
  return r;
}
inline gpu_type<unsigned int> global_id() {
  impl::require_recording("global_id()");
  return gpu_type<unsigned int>(impl::adopt, impl::global_id());
}
namespace impl {
inline unsigned int kernel_size(std::int32_t what) {
  std::uint32_t n = 0;
  check(interface::tamrix_4E_thread(&n, what));
  return n;
}
}  // namespace impl
inline unsigned int local_size() { return impl::kernel_size(0); }
inline unsigned int num_groups() { return impl::kernel_size(2); }
inline unsigned int global_size() { return impl::kernel_size(3); }
inline unsigned int local_memory_size() { return impl::kernel_size(4); }

}  // namespace tamrix
