// A small kernel generator for tests: one write loop as a kernel build runs it (reset, two plain
// blocks around the recording, the graph passes, the schedule in the last loop, the text), on a
// device that reports the Metal backend. Also a few node classes with statement texts, for
// recordings that do not need the library's operation classes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bits/dependencies.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/kernel.hpp"
#include "bits/kernelcore.hpp"
#include "bits/lib/varlist.hpp"
#include "bits/opt/pipeline.hpp"
#include "bits/resource.hpp"
#include "bits/schedule.hpp"
#include "bits/scope.hpp"

namespace tamrix::test {

using impl::op_base;
using impl::op_ptr;

// ---------------------------------------------------------------------------------------------
// Node classes with texts.

// Shared defaults: never merged, nothing known about the value, never a vector lane (the texts
// are written for one lane).
struct test_node : virtual op_base {
  bool can_vectorize() override { return false; }
  std::uint64_t hash() override { return reinterpret_cast<std::uintptr_t>(this); }
  bool equals(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }
};

// "<type> rN = <text>;": a value without operands (a literal, a parameter expression).
struct test_value : test_node {
  explicit test_value(std::string text, const impl::gpu_ti_base* type = &impl::gpu_ti<float>::info)
      : op_base(), text(std::move(text)) {
    set_type_info(type);
  }
  bool is_pure() override { return true; }
  void calc() override {
    const std::string dst = save();
    impl::gen_state().body << dst << " = " << text << ";\n";
  }
  std::string text;
};

// "rN = a <op> b;", typed like a.
struct test_binary : test_node {
  test_binary(std::string op, const op_ptr& a, const op_ptr& b)
      : op_base(a, b), op(std::move(op)) {}
  bool is_pure() override { return true; }
  void calc() override {
    const std::string a = ops[0]->load();
    const std::string b = ops[1]->load();
    const std::string dst = save();
    impl::gen_state().body << dst << " = " << a << " " << op << " " << b << ";\n";
  }
  std::string op;
};

// "<target> = <value>;": a side effect (a store); its register is never named.
struct test_store : test_node {
  test_store(std::string target, const op_ptr& value) : op_base(value), target(std::move(target)) {
    set_type_info(&impl::gpu_ti<void>::info);
  }
  bool is_pure() override { return false; }
  void calc() override { impl::gen_state().body << target << " = " << ops[0]->load() << ";\n"; }
  std::string target;
};

// The entry of an if block: "if (<condition>)" and the block opening.
struct test_if_entry : impl::OP_IF_ENTRY {
  explicit test_if_entry(const op_ptr& condition) : op_base() {
    impl::push_operand(this, condition);
  }
  void calc() override {
    impl::gen_state().body << "if (" << ops[0]->load() << ")\n";
    OP_SCOPE_ENTRY::calc();
  }
};

// The entry of a loop block: "while (<condition>)" and the block opening.
struct test_loop_entry : impl::op_loop_entry {
  explicit test_loop_entry(const op_ptr& condition) : op_base() {
    impl::push_operand(this, condition);
  }
  void calc() override {
    impl::gen_state().body << "while (" << ops[0]->load() << ")\n";
    OP_SCOPE_ENTRY::calc();
  }
};

inline op_ptr value(const std::string& text,
                    const impl::gpu_ti_base* type = &impl::gpu_ti<float>::info) {
  return op_ptr(new test_value(text, type));
}
inline op_ptr binary(const std::string& op, const op_ptr& a, const op_ptr& b) {
  return op_ptr(new test_binary(op, a, b));
}
// A store attached to the current block.
inline op_ptr store(const std::string& target, const op_ptr& v) {
  op_ptr s(new test_store(target, v));
  impl::current->add_op(s);
  return s;
}
inline std::unique_ptr<impl::scope> open_if(const op_ptr& condition) {
  return std::make_unique<impl::scope>(
      impl::intrusive_ptr<impl::OP_SCOPE_ENTRY>(new test_if_entry(condition)),
      impl::intrusive_ptr<impl::OP_SCOPE_EXIT>(new impl::OP_SCOPE_EXIT));
}
inline std::unique_ptr<impl::scope> open_loop(const op_ptr& condition) {
  return std::make_unique<impl::scope>(
      impl::intrusive_ptr<impl::OP_SCOPE_ENTRY>(new test_loop_entry(condition)),
      impl::intrusive_ptr<impl::OP_SCOPE_EXIT>(new impl::OP_SCOPE_EXIT));
}
// Whether later waits for earlier through operands and dependencies.
inline bool waits_for(op_base* later, op_base* earlier) {
  std::vector<op_base*> todo{later};
  std::set<op_base*> seen;
  while (!todo.empty()) {
    op_base* n = todo.back();
    todo.pop_back();
    if (n == earlier) return true;
    if (!seen.insert(n).second) continue;
    for (impl::operand_link& op : n->ops) todo.push_back(op.get());
    for (impl::dep_link* d : n->deps) todo.push_back(d->key);
  }
  return false;
}
// The two markers of a block.
inline impl::OP_SCOPE_ENTRY* entry_of(impl::scope& s) { return s.entry.get(); }
inline op_base* exit_of(impl::scope& s) { return s.exit.get(); }

// A global buffer of the kernel ("gb<n>", "device float*"), for recordings that store results.
struct test_buffer_info : impl::resource_info {
  explicit test_buffer_info(const impl::gpu_ti_base* type) : resource_info(type) {}
  std::string ptr_type_name() const override { return type->pointer_type()->type_name(); }
  std::string name_prefix() const override { return "gb"; }
  std::pair<const char*, const char*> addrspace_metal() const override {
    return {"device", "device"};
  }
};
// Adds a written buffer parameter to the kernel being recorded; returns its source name. In a
// kernel build it is a buffer the caller passes with every call.
inline std::string add_buffer_parameter(
    const impl::gpu_ti_base* type = &impl::gpu_ti<float>::info) {
  impl::intrusive_ptr<impl::resource_info> r(new test_buffer_info(type));
  r->is_written = true;
  impl::gen_state().unmapped_params.push_back(r);
  if (impl::generation_globals.kernel) impl::current_param_lists().param_infos.push_back(r);
  return r->name();
}

// A kernel program (for tamrix_4E_fk_new) of operation classes on constants and variables, with
// one written buffer parameter: x = 1.5 and y = 2; x = x + y; gb0[2 * local_id] = x; then in a
// nested block x = x * y; gb0[2 * local_id + 1] = x. Stores 3.5 and 7.
inline void operations_program(void*, std::int32_t*) {
  using record_ptr = std::unique_ptr<impl::gpu_writer_base_impl>;
  const int type_float = impl::type_index_of(&impl::gpu_ti<float>::info);
  const std::string out = add_buffer_parameter();
  const float a = 1.5f, b = 2.0f;
  record_ptr x(impl::interface::tamrix_4_gpu_type_assign(&a, type_float));
  record_ptr y(impl::interface::tamrix_4_gpu_type_assign(&b, type_float));
  op_ptr sum(new impl::OP_ADD(x->read(), y->read()));
  x->assign(sum);
  store(out + "[2u * local_id]", x->read());
  {
    impl::scope nested;
    op_ptr product(new impl::OP_MUL(x->read(), y->read()));
    x->assign(product);
  }
  store(out + "[2u * local_id + 1u]", x->read());
}

// ---------------------------------------------------------------------------------------------
// The generator.

class generator_fixture : public testing::Test {
 protected:
  void SetUp() override {
    device.backend_id = impl::backend_metal;
    impl::set_current_build_device(&device);
    clear_recording_state();
  }
  void TearDown() override {
    drop_graph();
    EXPECT_EQ(impl::current, nullptr);
    clear_recording_state();
    impl::set_current_build_device(nullptr);
  }

  // The steps of one write loop, for tests that look at the graph between them.

  // Resets the counters and the generation state and records the program inside the generator's
  // two plain blocks. The graph stays alive (hanging from the outermost block's exit) until
  // drop_graph.
  void record(const std::function<void()>& program, bool optimise, bool last_loop) {
    drop_graph();
    impl::reset_sequence_counters();
    impl::reset_generation_state();
    impl::optimise_pass = optimise;
    impl::final_writeloop = last_loop;
    impl::scalar_reg_counter.counter = 0;
    {
      impl::scope outer;
      outermost_exit = outer.exit;
      outermost_entry = outer.entry.get();
      impl::scope inner;
      kernel_entry = inner.entry.get();
      program();
    }
    // As the kernel generator does: the conditions that else-if branches keep are of no further
    // use once the program has been recorded.
    std::vector<op_ptr> conditions;
    impl::varlist<impl::OP_SCOPE_ENTRY>::for_each_oldest_first([&](impl::OP_SCOPE_ENTRY* e) {
      if (auto* branch = dynamic_cast<impl::OP_IF_ENTRY*>(e))
        conditions.push_back(std::move(branch->chain_condition));
    });
  }
  void passes() { impl::optimize_global_storage(); }
  // As the kernel generator does: earlier write loops write nothing, their graph dies as it is.
  void emit() {
    if (impl::final_writeloop) impl::schedule(impl::optimise_pass);
  }
  std::string text() {
    EXPECT_TRUE(impl::varlist<impl::gpu_writer_base_impl>::empty())
        << "a variable record outlives the generation";
    const std::vector<char> source = impl::write_kernel_source(kernel_name);
    return std::string(source.begin(), source.end());
  }
  // Releases the graph of the write loop.
  void drop_graph() {
    outermost_exit.reset();
    outermost_entry = kernel_entry = nullptr;
    impl::order_marker.reset();
    impl::last_marker.reset();
  }

  // One write loop; returns its text.
  std::string write_loop(const std::function<void()>& program, bool optimise, bool last_loop) {
    record(program, optimise, last_loop);
    passes();
    emit();
    std::string t = text();
    drop_graph();
    return t;
  }

  // The write loops of a build (two): the first writes no statements; returns the last one's text.
  std::string build(const std::function<void()>& program, bool optimise) {
    write_loop(program, false, false);
    return write_loop(program, optimise, true);
  }

  // The statements of a kernel text: what its body holds after the declarations ("{" of the
  // entry function up to its final "}").
  static std::string body_of(const std::string& kernel_text) {
    const std::string marker = "\n)\n{\n";
    const auto start = kernel_text.find(marker);
    if (start == std::string::npos) return "<no body>";
    const auto from = start + marker.size();
    return kernel_text.substr(from, kernel_text.size() - from - 2);  // without "}\n"
  }

  impl::tamrix_device_impl device;
  std::string kernel_name = "test_kernel";
  impl::intrusive_ptr<impl::OP_SCOPE_EXIT> outermost_exit;
  impl::OP_SCOPE_ENTRY* outermost_entry = nullptr;
  impl::OP_SCOPE_ENTRY* kernel_entry = nullptr;  // the inner block: where the program records

 private:
  static void clear_recording_state() {
    impl::reset_generation_state();
    impl::order_marker.reset();
    impl::last_marker.reset();
    impl::optimise_pass = false;
    impl::final_writeloop = false;
  }
};

// For programs that create memory resources: every recording starts from empty kernel parameter
// lists, and none are left behind.
class memory_generator_fixture : public generator_fixture {
 protected:
  // The body of the last write loop of a program (not optimised).
  std::string body(const std::function<void()>& program) {
    return body_of(build(
        [&] {
          impl::current_param_lists().clear();
          program();
        },
        false));
  }
  // Records the program in an unoptimised, not final write loop; its checks run inside, while
  // the graph lives. The graph is dropped afterwards.
  void inspect(const std::function<void()>& program) {
    record(
        [&] {
          impl::current_param_lists().clear();
          program();
        },
        false, false);
    drop_graph();
  }
  void TearDown() override {
    generator_fixture::TearDown();
    impl::current_param_lists().clear();
  }
};

}  // namespace tamrix::test
