// Blocks, if and else-if chains, counted and flag loops, break and continue: graph shape, texts
// and runs of the generated kernels on Soft Metal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "death_text.hpp"
#include "generator_fixture.hpp"
#include "softmetal/softmetal.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;
using namespace tamrix::test;

namespace {

// Handle type of every value in these tests. The creating calls return a raw pointer that the test
// must give back with drop(). A loop variable also owns the loop made on it, through owned_loop,
// so dropping that handle closes the loop if it is still open.
using var = gpu_writer_base_impl*;

// Passes the address of v together with the type index of T, so the kernel type follows from the
// template argument: constant<int>(0) and constant<unsigned>(0) are different kernel types.
template <class T>
var constant(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    // A bool is handed over as one byte holding exactly 0 or 1.
    const unsigned char b = v ? 1 : 0;
    return tamrix_4_gpu_type_assign(&b, type_index_of(&gpu_ti<bool>::info));
  } else {
    return tamrix_4_gpu_type_assign(&v, type_index_of(&gpu_ti<T>::info));
  }
}

// "bool rN = a <op> b;"
struct test_compare : test_node {
  test_compare(std::string op, const op_ptr& a, const op_ptr& b)
      : op_base(a, b), op(std::move(op)) {
    // The result is bool whatever the operands are; comparing two ints must not yield an int
    // register.
    set_type_info(&gpu_ti<bool>::info);
  }
  bool is_pure() override { return true; }
  void calc() override {
    // Both operand texts are fetched before save() names the destination, and the statement is
    // written last. The text from save() has to carry the declaration, since only " = a op b;" is
    // added here.
    const std::string a = ops[0]->load();
    const std::string b = ops[1]->load();
    const std::string dst = save();
    gen_state().body << dst << " = " << a << " " << op << " " << b << ";\n";
  }
  std::string op;
};

// A bool var holding a <op> b.
var compare(const std::string& op, var a, var b) {
  // The handle starts without a value and gets the comparison node through assign(). The nodes of
  // a and b are read at the call, which is why the flag loops below compute a new comparison at
  // the end of their body instead of using the first one again.
  var r = tamrix_4_gpu_type_uninit(type_index_of(&gpu_ti<bool>::info), 0);
  op_ptr v(new test_compare(op, a->read(), b->read()));
  r->assign(v);
  return r;
}
// A bool var from a kernel expression.
var condition(const std::string& text) {
  var r = tamrix_4_gpu_type_uninit(type_index_of(&gpu_ti<bool>::info), 0);
  // The text goes into the kernel as given. Names such as "c" or "t" will do where only the graph
  // or the text is checked; a kernel that is compiled needs an expression valid there, such as one
  // on local_id.
  op_ptr v = value(text, &gpu_ti<bool>::info);
  r->assign(v);
  return r;
}
// x = x + y.
void add_to(var x, var y) {
  // x is read before it is assigned, so the sum uses its old value; the handle x stays the same
  // and then stands for the new node.
  op_ptr v(new OP_ADD(x->read(), y->read()));
  x->assign(v);
}
void set(var x, var y) { tamrix_4_gpu_type_copyassign(x, y); }
// For a loop variable the order of drops matters: what is recorded before the drop is still in the
// loop body, what comes after it is behind the loop.
void drop(var r) { tamrix_4_delete_gpu_writer_base_impl(r); }

// Adds execution to the recording and text helpers of generator_fixture. A test passes a program
// to build(), which gives kernel source, and run() compiles that source, copies the buffers in,
// dispatches one group and copies the buffers back. The members are public so that the free
// function run_loop_table can call them.
class control_flow : public generator_fixture {
 public:
  // One thread; buffer 0 receives a count, buffer 1 two values.
  template <class T>
  bool run_for_table(const std::string& source, int& count, T (&values)[2]) {
    // The order of the two buffers must match the order in which record_loop adds its parameters:
    // counts first, then values.
    return run(source, 1, {{&count, sizeof count}, {values, sizeof values}});
  }

  // The kernel text of one build of program, run on one group of `threads` threads with the
  // given buffers (bound in order). False when this Soft Metal has no kernel compiler.
  bool run(const std::string& source, std::size_t threads,
           const std::vector<std::pair<void*, std::size_t>>& buffers) {
    using softmetal::ref;
    auto dev = ref<softmetal::device>::adopt(softmetal::create_system_default_device());
    EXPECT_TRUE(dev);
    // A raw pointer, unlike the ref objects around it, so it is released by hand once its texts
    // have been copied.
    softmetal::error* error = nullptr;
    auto library = ref<softmetal::library>::adopt(dev->new_library_with_source(source, &error));
    // Copies into a std::string and maps a null string to an empty one, so the texts outlive the
    // error object.
    const auto text = [](const softmetal::string* s) { return s ? s->str() : std::string(); };
    const std::string description = error ? text(error->localized_description()) : "";
    const std::string reason = error ? text(error->localized_failure_reason()) : "";
    softmetal::release(error);
    // Only this exact description counts as a missing compiler and lets the caller skip. Any other
    // failure to build the library is reported as a test failure with the source attached.
    if (!library && description == "kernel compiler not available") return false;
    EXPECT_TRUE(library) << description << "\n" << reason << "\n" << source;
    // The failure is already recorded. Returning true keeps the caller from turning it into a
    // skip; its comparisons then see the initial buffer contents.
    if (!library) return true;
    // The name must be the one the generated source gives its kernel function.
    auto function = ref<softmetal::function>::adopt(library->new_function("tamrix_kernel"));
    auto pipeline = ref<softmetal::compute_pipeline_state>::adopt(
        dev->new_compute_pipeline_state(function.get(), nullptr));
    // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(pipeline);
    std::vector<ref<softmetal::buffer>> gpu;
    // Host contents are copied in before the run, so a slot the kernel does not write comes back
    // with its initial value, such as the -1 the tests put there.
    for (auto& [host, size] : buffers) {
      gpu.push_back(ref<softmetal::buffer>::adopt(
          dev->new_buffer(size, softmetal::resource_options{})));
      std::memcpy(gpu.back()->contents(), host, size);
    }
    auto queue = ref<softmetal::command_queue>::adopt(dev->new_command_queue(1));
    auto cb = ref<softmetal::command_buffer>::adopt(queue->command_buffer());
    auto enc = ref<softmetal::compute_command_encoder>::adopt(cb->compute_command_encoder());
    enc->set_compute_pipeline_state(pipeline.get());
    // The position in the list is the binding index: the first entry is the buffer of the first
    // add_buffer_parameter call.
    for (std::size_t i = 0; i < gpu.size(); ++i) enc->set_buffer(gpu[i].get(), 0, i);
    // A single group, so local_id alone tells the threads apart and runs from 0 to threads - 1.
    enc->dispatch_threadgroups({1, 1, 1}, {threads, 1, 1});
    enc->end_encoding();
    cb->commit();
    // The contents may be read only after the command buffer has finished; the copies back to the
    // host below depend on this wait.
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), softmetal::command_buffer_status::completed);
    for (std::size_t i = 0; i < gpu.size(); ++i)
      std::memcpy(buffers[i].first, gpu[i]->contents(), buffers[i].second);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Blocks

TEST_F(control_flow, an_if_block_opens_on_its_condition_and_closes_with_its_handle) {
  record(
      [&] {
        var c = condition("c");
        const op_ptr cond = c->read();
        scope* parent = current;
        // One if block takes two numbers from this counter: the block's serial is before + 1, and
        // after closing the counter stands at before + 2.
        const std::uint32_t before = gen_state().scope_counter;
        gpu_if_impl* branch = tamrix_4_if_create("src/k/kernel.cpp", 42, c);
        scope* s = current;
        ASSERT_EQ(s, branch->block.get());
        EXPECT_EQ(s->parent, parent);
        EXPECT_EQ(s->scope_serial, before + 1);
        auto* e = dynamic_cast<OP_IF_ENTRY*>(s->entry.get());
        ASSERT_NE(e, nullptr);
        // The entry node has the condition as its first operand and the entry of the enclosing
        // block as its second, which ties the nesting into the graph.
        EXPECT_EQ(e->ops[0].get(), cond.get());
        EXPECT_EQ(e->ops[1].get(), parent->entry.get());
        EXPECT_EQ(e->depth, parent->entry->depth + 1);
        // Only the last path component is kept, joined with the given number: "src/k/kernel.cpp"
        // and 42 give "kernel.cpp: 42".
        EXPECT_EQ(e->name_list, std::vector<std::string>{"kernel.cpp: 42"});
        EXPECT_FALSE(e->chain_condition);
        // Opening a block moves last_marker to its entry and closing moves it to its exit. An
        // else-if depends on this to find the branch it follows.
        EXPECT_EQ(last_marker.get(), static_cast<op_base*>(e));
        // Fetched while the block can still be reached through branch; the handle is gone after
        // the delete.
        OP_SCOPE_EXIT* x = s->exit.get();
        tamrix_4_delete_gpu_if_impl(branch);
        EXPECT_EQ(current, parent);
        EXPECT_EQ(last_marker.get(), static_cast<op_base*>(x));
        EXPECT_EQ(gen_state().scope_counter, before + 2);
        drop(c);
      },
      false, false);
}

TEST_F(control_flow, opening_a_block_gives_live_values_registers_of_their_own) {
  record(
      [&] {
        var a = constant<int>(1);             // a constant: copied
        var b = tamrix_4_gpu_type_new_impl();  // no value: skipped
        var c = condition("c");               // already a copy: kept
        // The nodes are held from before the block opens, so that the reads afterwards can be
        // compared with them by identity.
        const op_ptr a0 = a->read(), c0 = c->read();
        gpu_if_impl* branch = tamrix_4_if_create("k.cpp", 1, c);
        // The old constant becomes the operand of a copy. An assignment in the branch then has a
        // register to write to, which the code after the block reads whether or not the branch
        // ran.
        auto* copy = dynamic_cast<OP_COPY*>(a->read().get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->ops[0].get(), a0.get());
        EXPECT_FALSE(b->read());
        EXPECT_EQ(c->read(), c0);
        // The condition itself was not copied again, so the entry still tests the very node read
        // before.
        EXPECT_EQ(current->entry->ops[0].get(), c0.get());
        tamrix_4_delete_gpu_if_impl(branch);
        for (var r : {a, b, c}) drop(r);
      },
      false, false);
}

TEST_F(control_flow, the_head_comment_is_written_only_in_optimised_text) {
  // One program is built twice. The condition needs local_id only to be a valid expression; the
  // store after the block keeps x in use.
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var c = condition("local_id == 0u");
    var x = constant<int>(0);
    gpu_if_impl* branch = tamrix_4_if_create("a/b/c.cpp", 7, c);
    var one = constant<int>(1);
    set(x, one);
    tamrix_4_delete_gpu_if_impl(branch);
    store(out + "[local_id]", x->read());
    for (var r : {c, x, one}) drop(r);
  };
  // The two texts number their registers differently, r1 against r0 for the same condition, so
  // each form has its own expected string.
  const std::string plain = body_of(build(program, false));
  const std::string optimised = body_of(build(program, true));
  EXPECT_THAT(plain, testing::HasSubstr("if (r1)\n{\n"));
  EXPECT_THAT(optimised, testing::HasSubstr("if (r0)   // c.cpp: 7\n{\n"));
}

// A loop containing an if containing an if; a break in the inner if.
TEST_F(control_flow, a_break_marks_the_blocks_it_leaves_and_they_are_reentered_when_children_close) {
  record(
      [&] {
        var i = constant<int>(0), n = constant<int>(4), one = constant<int>(1);
        var c = condition("c"), d = condition("d");
        // The calls for loops, break and continue return 0 on success. Everything recorded from
        // here on belongs to the loop body until the loop of i is closed.
        ASSERT_EQ(tamrix_4E_loop_make(i, n, one, 0), 0);
        scope* loop = current;
        gpu_if_impl* outer = tamrix_4_if_create("k.cpp", 1, c);
        gpu_if_impl* inner = tamrix_4_if_create("k.cpp", 2, d);
        // Kept to show that the break leaves last_marker where it was, on the entry of the inner
        // if, although it opens another block.
        const weak_intrusive_ptr<op_base> marker = last_marker;
        // Null means that no loop variable is to be moved; the loop is then left through its flag
        // alone.
        ASSERT_EQ(tamrix_4E_loop_break(nullptr), 0);
        // The rest of the inner if is dead; the outer if and the loop are marked.
        EXPECT_EQ(last_marker.get(), marker.get());
        EXPECT_FALSE(inner->block->broken);
        // The block holding the break needs no broken mark, because the if that takes its
        // remaining statements is opened at once. The outer blocks are only marked, and get theirs
        // when the child inside them closes.
        ASSERT_TRUE(inner->block->break_if);
        EXPECT_EQ(current, inner->block->break_if.get());
        // This if tests the false flag, for statements that can never run. The ifs opened later
        // test a run flag and are the ones with is_breaker_if set.
        EXPECT_FALSE(current->is_breaker_if);
        // The flags' values were copied when the block opened.
        const auto operand_of_copy = [](gpu_writer_base_impl* flag) {
          auto* copy = dynamic_cast<OP_COPY*>(flag->read().get());
          return copy ? copy->ops[0].get() : nullptr;
        };
        EXPECT_EQ(current->entry->ops[0].get(), operand_of_copy(inner->block->false_flag.get()));
        EXPECT_TRUE(outer->block->broken);
        EXPECT_TRUE(loop->broken);
        EXPECT_FALSE(outer->block->break_if);
        EXPECT_EQ(static_cast<op_loop_entry*>(loop->entry.get())->stop_flag_operand, 3);

        OP_SCOPE_EXIT* inner_exit = inner->block->exit.get();
        tamrix_4_delete_gpu_if_impl(inner);
        // The rest of the outer if goes into an if on its run flag; else-if still sees the
        // inner branch.
        ASSERT_TRUE(outer->block->break_if);
        EXPECT_EQ(current, outer->block->break_if.get());
        EXPECT_TRUE(current->is_breaker_if);
        EXPECT_EQ(current->entry->ops[0].get(), outer->block->run_flag->read().get());
        EXPECT_EQ(last_marker.get(), static_cast<op_base*>(inner_exit));
        tamrix_4_delete_gpu_if_impl(outer);
        // ... and so does the rest of the loop.
        ASSERT_TRUE(loop->break_if);
        EXPECT_EQ(current, loop->break_if.get());
        // Closes the loop together with the if opened for the rest of its body. The loop belongs
        // to i, so the pointer named loop must not be used after this.
        i->owned_loop.reset();
        EXPECT_EQ(current_loop, nullptr);
        for (var r : {i, n, one, c, d}) drop(r);
      },
      false, false);
}

TEST_F(control_flow, garbage_is_deleted_oldest_first_when_the_block_closes) {
  // Static so that the deleter lambda can reach it without a capture.
  static std::vector<int> deleted;
  // A static keeps its contents when the test is repeated in one process.
  deleted.clear();
  {
    // Leaving the braces destroys this scope, which runs the deleters; the check after them sees
    // the finished order.
    scope outer;
    for (int* v : {new int(1), new int(2), new int(3)})
      outer.garbage.emplace_back(v, [](void* p) {
        // The number is noted before the object holding it is freed.
        deleted.push_back(*static_cast<int*>(p));
        delete static_cast<int*>(p);
      });
  }
  EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
  // The scope was made directly and not through record(), so the test clears the graph itself.
  drop_graph();
}

// ---------------------------------------------------------------------------------------------
// Else-if

using control_flow_death = control_flow;

TEST_F(control_flow_death, an_else_if_that_follows_no_if_branch_ends_the_process) {
  // Each case runs in a child process: EXPECT_EXIT expects it to end by SIGABRT with the message,
  // so neither the abort nor the half-built graph reaches this process. The callback sets up what
  // stands directly before the else-if.
  const auto expect_mismatch = [&](const std::function<void()>& before) {
    EXPECT_EXIT(record(
                    [&] {
                      before();
                      var t = condition("t");
                      tamrix_4_elseif_create("k.cpp", 1, t);
                    },
                    false, false),
                testing::KilledBySignal(SIGABRT),
                thrown_out_of_an_export("TAMRIX: gpu_elseif mismatch!"));
  };
  expect_mismatch([] {});  // the last marker is an entry
  // A closed block that is not an if branch does not count either.
  expect_mismatch([] { scope plain; });
  // Dropping i closes the loop, so the else-if directly follows the end of a loop.
  expect_mismatch([] {
    var i = constant<int>(0), n = constant<int>(1);
    tamrix_4E_loop_make(i, n, n, 0);
    drop(i);
  });
}

TEST_F(control_flow, else_if_branches_chain_the_conditions_of_the_earlier_ones) {
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var x = constant<int>(0);
    var a = condition("a"), b = condition("b"), c = condition("c");
    gpu_if_impl* first = tamrix_4_if_create("k.cpp", 1, a);
    store(out + "[1]", x->read());  // (a block without side effect would be removed)
    tamrix_4_delete_gpu_if_impl(first);
    gpu_if_impl* second = tamrix_4_elseif_create("k.cpp", 2, b);
    auto* e2 = static_cast<OP_IF_ENTRY*>(second->block->entry.get());
    // From the second branch on, the entry carries a chain condition; a plain if has none.
    EXPECT_TRUE(e2->chain_condition);
    store(out + "[2]", x->read());
    tamrix_4_delete_gpu_if_impl(second);
    // Each link must include the earlier ones. With a true, r0 = 1, r1 = !r0 = 0 and r3 = r1 && r2
    // = 0. The third branch tests r6 = !r3 && r1 = 1 && 0 = 0, so it stays closed; with !r3 alone
    // it would run as soon as c held, beside the first branch.
    gpu_if_impl* third = tamrix_4_elseif_create("k.cpp", 3, c);
    auto* e3 = static_cast<OP_IF_ENTRY*>(third->block->entry.get());
    EXPECT_EQ(e3->name_list, std::vector<std::string>{"k.cpp: 3"});
    store(out + "[3]", x->read());
    tamrix_4_delete_gpu_if_impl(third);
    store(out + "[0]", x->read());
    for (var r : {x, a, b, c}) drop(r);
  };
  // k2 = !a, t2 = k2 && b; k3 = !t2 && k2, t3 = k3 && c.
  EXPECT_EQ(body_of(build(program, true)),
            "{\n"
            "{\n"
            "bool r0 = a;\n"
            "if (r0)   // k.cpp: 1\n"
            "{\n"
            "gb0[1] = ((int)(0));\n"
            "}\n"
            "bool r1 = !r0;\n"
            "bool r2 = b;\n"
            "bool r3 = r1 && r2;\n"
            "if (r3)   // k.cpp: 2\n"
            "{\n"
            "gb0[2] = ((int)(0));\n"
            "}\n"
            "bool r4 = c;\n"
            "bool r5 = !r3;\n"
            "bool r6 = r5 && r1;\n"
            "bool r7 = r6 && r4;\n"
            "if (r7)   // k.cpp: 3\n"
            "{\n"
            "gb0[3] = ((int)(0));\n"
            "}\n"
            "gb0[0] = ((int)(0));\n"
            "}\n"
            "}\n");
}

// ---------------------------------------------------------------------------------------------
// Loops

TEST_F(control_flow, counted_loop_heads_and_trip_hints) {
  for (int cmp = 0; cmp <= 5; ++cmp) {
    SCOPED_TRACE(cmp);
    const auto program = [cmp] {
      const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
      var i = constant<int>(0), n = constant<int>(4), one = constant<int>(1);
      ASSERT_EQ(tamrix_4E_loop_make(i, n, one, cmp), 0);
      // The comparison code is stored unchanged; it is also the index into texts below.
      EXPECT_EQ(static_cast<forloop_impl*>(current)->cmp, cmp);
      EXPECT_EQ(current_loop, current);
      EXPECT_EQ(i->loop(), current);
      // This hint is no iteration count: the loop from 0 below 4 with constant operands gives the
      // same value.
      EXPECT_EQ(current->entry->trip_hint(), 0xFFFFFFFFu);
      i->owned_loop.reset();
      store(out + "[0]", i->read());
      for (var r : {i, n, one}) drop(r);
    };
    // Order of the comparison codes 0 to 5. compare_host follows the same order.
    const char* texts[] = {"<", "<=", ">", ">=", "==", "!="};
    const std::string body = body_of(build(program, false));
    // The head has no increment part. The step is added by the last two statements of the body,
    // which is why a continue has to leave them reachable.
    EXPECT_EQ(body, std::string("int r0 = ((int)(1));\n{\n{\nint r1 = ((int)(0));\nfor (; r1") +
                        texts[cmp] +
                        "((int)(4));)\n{\nint r2 = r1 + r0;\nr1 = r2;\n}\ngb0[0] = r1;\n}\n}\n");
  }
  // Opens a loop from 0 to bound with step 1 and returns its hint. The type comes from the
  // argument, so 0u and 0 test different rules. The hint is copied out before dropping i closes
  // the loop.
  const auto hint = [](auto bound, int cmp) {
    std::uint32_t h = 0;
    var i = constant<decltype(bound)>(0), n = constant(bound), one = constant<decltype(bound)>(1);
    EXPECT_EQ(tamrix_4E_loop_make(i, n, one, cmp), 0);
    h = current->entry->trip_hint();
    for (var r : {i, n, one}) drop(r);
    return h;
  };
  record(
      [&] {
        // No unsigned value is below 0. The other cases can run: 0 < 1, 0 <= 0, and for a signed
        // type a negative variable is below 0.
        EXPECT_EQ(hint(0u, 0), 0u);  // can never run
        EXPECT_EQ(hint(1u, 0), 0xFFFFFFFFu);
        EXPECT_EQ(hint(0u, 1), 0xFFFFFFFFu);
        EXPECT_EQ(hint(0, 0), 0xFFFFFFFFu);
      },
      false, false);
}

TEST_F(control_flow, a_break_adds_the_run_flag_to_the_head_and_moves_the_variable_to_the_end) {
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var i = constant<int>(0), n = constant<int>(4), one = constant<int>(1);
    ASSERT_EQ(tamrix_4E_loop_make(i, n, one, 0), 0);
    // Passing i asks for the variable to be moved. With bound 4 and step 1 the text computes r3 =
    // 4 + (-1) = 3 and stores it in r0; the increment then gives 4. Both parts of the head, r0 < 4
    // and the cleared r1, are false, and the store after the loop writes 4.
    ASSERT_EQ(tamrix_4E_loop_break(i), 0);
    i->owned_loop.reset();
    store(out + "[0]", i->read());
    for (var r : {i, n, one}) drop(r);
  };
  // The break sets the variable to bound - step and clears the loop's own flag, which the head
  // tests; the increment still follows.
  EXPECT_EQ(body_of(build(program, true)),
            "{\n"
            "{\n"
            "int r0 = ((int)(0));\n"
            "bool r1 = ((bool)(1));\n"
            "int r2 = ((int)(4));\n"
            "int r3 = r2 + ((int)(-1));\n"
            "for (; r0<((int)(4)) && r1;)\n"
            "{\n"
            "r0 = r3;\n"
            "r1 = ((bool)(0));\n"
            "int r4 = r0 + ((int)(1));\n"
            "r0 = r4;\n"
            "}\n"
            "gb0[0] = r0;\n"
            "}\n"
            "}\n");
}

TEST_F(control_flow, break_and_continue_outside_a_loop_and_break_with_equality_fail) {
  record(
      [&] {
        // Without an open loop both calls return 3.
        EXPECT_EQ(tamrix_4E_loop_break(nullptr), 3);
        EXPECT_EQ(tamrix_4E_loop_continue(nullptr), 3);
        var i = constant<int>(0), n = constant<int>(4);
        // An equality loop (code 4) can be made and continued, but not broken out of. Moving its
        // variable to the bound would make the head v == bound true instead of false.
        ASSERT_EQ(tamrix_4E_loop_make(i, n, n, 4), 0);
        EXPECT_EQ(tamrix_4E_loop_break(nullptr), 3);
        // The refused break must leave no mark behind, or closing blocks would look for a run
        // flag.
        EXPECT_FALSE(current->broken);
        EXPECT_EQ(tamrix_4E_loop_continue(nullptr), 0);
        drop(i);
        drop(n);
      },
      false, false);
}

TEST_F(control_flow, a_flag_loop_records_its_body_once) {
  const auto program = [] {
    var c = condition("local_id < 4u");
    infinite_loop_impl* loop = tamrix_4_infloop_create("x/y.cpp", 3, c);
    EXPECT_EQ(current_loop, loop);
    EXPECT_EQ(loop->entry->name_list, std::vector<std::string>{"y.cpp: 3"});
    // The first call answers true and the second false, so a host while loop around it records the
    // body exactly once, however often the kernel will repeat it.
    EXPECT_TRUE(tamrix_4_infloop_do_continue(loop));
    var f = constant<bool>(false);
    // Gives the condition for the next iteration; the one passed to create only decides about the
    // first.
    tamrix_4_infloop_set_next(loop, f);
    store("sink", c->read());  // (a loop without side effect would be removed)
    EXPECT_FALSE(tamrix_4_infloop_do_continue(loop));
    // Deleting the handle closes the loop. No loop surrounds it, so current_loop becomes null.
    tamrix_4_delete_loop_impl(loop);
    EXPECT_EQ(current_loop, nullptr);
    drop(c);
    drop(f);
  };
  EXPECT_THAT(body_of(build(program, true)), testing::HasSubstr("while (r"));
}

// ---------------------------------------------------------------------------------------------
// Runs on Soft Metal

TEST_F(control_flow, an_else_if_chain_takes_exactly_one_branch) {
  // Thread t tests bits 0, 1 and 2 of t; the last branch is an else-if on a constant true. Each
  // branch appends its number as a decimal digit.
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var x = constant<int>(0), ten = constant<int>(10);
    var conditions[] = {condition("(local_id & 1u) != 0u"), condition("(local_id & 2u) != 0u"),
                        condition("(local_id & 4u) != 0u"), constant<bool>(true)};
    for (int b = 0; b < 4; ++b) {
      gpu_if_impl* branch = b == 0 ? tamrix_4_if_create("k.cpp", b, conditions[b])
                                   : tamrix_4_elseif_create("k.cpp", b, conditions[b]);
      var digit = constant<int>(b + 1);
      // x = x * 10 + digit shows every branch taken and their order. Thread 3 has bits 0 and 1
      // set: the right result is 1, while running both branches would give 12.
      op_ptr v(new OP_ADD(op_ptr(new OP_MUL(x->read(), ten->read())), digit->read()));
      x->assign(v);
      drop(digit);
      // The branch must be closed before the next pass creates its else-if, which is accepted only
      // directly after an if branch.
      tamrix_4_delete_gpu_if_impl(branch);
    }
    store(out + "[local_id]", x->read());
    for (var r : conditions) drop(r);
    drop(x);
    drop(ten);
  };
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    // Eight ints, 32 bytes, one per thread. The -1 cannot come from any branch and so exposes a
    // thread that stored nothing.
    std::vector<int> result(8, -1);
    if (!run(build(program, optimise), 8, {{result.data(), 32}}))
      GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
    for (int t = 0; t < 8; ++t)
      EXPECT_EQ(result[t], (t & 1) ? 1 : (t & 2) ? 2 : (t & 4) ? 3 : 4) << t;
  }
}

// What happens in iteration break_count: nothing special, a break, or a continue.
enum class loop_mode { plain, break_at_k, continue_at_k };

template <class T>
struct loop_case {
  // The step is added in T. An unsigned loop counts down with ~0u, since 9u + ~0u wraps to 8u.
  T start, bound, step;
  int cmp;
  loop_mode mode;
};

// Host side of the comparison codes. The default stands for 5, "!="; loop_table never produces 4.
template <class T>
bool compare_host(T a, T b, int cmp) {
  switch (cmp) {
    case 0: return a < b;
    case 1: return a <= b;
    case 2: return a > b;
    case 3: return a >= b;
    default: return a != b;
  }
}

constexpr int break_count = 3;  // the iteration in which break or continue runs

// What the kernel must compute: iterations, sum of the loop variable over the iterations that
// reach the end of the body, the variable after the loop.
template <class T>
void host_reference(const loop_case<T>& c, int& count, T& sum, T& v) {
  // Worked for start 0, bound 6, step 1 and "<": plain gives count 6, sum 0+1+2+3+4+5 = 15 and v
  // 6. A break in the third iteration gives count 3, sum 0+1 = 1 and v 5 + 1 = 6. A continue there
  // leaves out only the 2: count 6, sum 13, v 6.
  count = 0;
  sum = T(0);
  v = c.start;
  bool running = true;
  while (compare_host(v, c.bound, c.cmp) && running) {
    ++count;
    const bool hit = count == break_count;
    // For "<=" and ">=" the variable is put on the bound itself, because the increment must carry
    // it past the bound: with bound 6 and step 1 it ends at 7. For the other codes bound - step is
    // enough, as the increment reaches the bound.
    if (hit && c.mode == loop_mode::break_at_k) {
      // The variable moves to where the increment ends the loop; the loop's flag ends it anyway.
      v = (c.cmp == 1 || c.cmp == 3) ? c.bound : T(c.bound + T(c.step * T(-1)));
      running = false;
    } else if (!(hit && c.mode == loop_mode::continue_at_k)) {
      sum = T(sum + v);
    }
    // Runs after a break and a continue too, just as the kernel's increment does. The casts to T
    // keep the host arithmetic in the kernel's type.
    v = T(v + c.step);
  }
}

// The loop of the case, in a kernel that stores count, sum and the variable.
template <class T>
void record_loop(const loop_case<T>& c) {
  // The first parameter becomes buffer 0 and the second buffer 1, the order run_for_table binds
  // them in.
  const std::string counts = add_buffer_parameter(&gpu_ti<int>::info);
  const std::string values = add_buffer_parameter(&gpu_ti<T>::info);
  var v = constant<T>(c.start), bound = constant<T>(c.bound), step = constant<T>(c.step);
  var count = constant<int>(0), one = constant<int>(1), k = constant<int>(break_count);
  var sum = constant<T>(T(0));
  ASSERT_EQ(tamrix_4E_loop_make(v, bound, step, c.cmp), 0);
  // Counted before the comparison with k, so the branch is taken in the third iteration and count
  // includes that one.
  add_to(count, one);
  if (c.mode != loop_mode::plain) {
    var hit = compare("==", count, k);
    gpu_if_impl* branch = tamrix_4_if_create("k.cpp", 1, hit);
    // The break gets v so that the variable is moved; the continue needs no variable, as the
    // increment still runs.
    ASSERT_EQ(c.mode == loop_mode::break_at_k ? tamrix_4E_loop_break(v)
                                              : tamrix_4E_loop_continue(nullptr),
              0);
    tamrix_4_delete_gpu_if_impl(branch);
    drop(hit);
  }
  // Recorded behind the branch, so an iteration that breaks or continues adds nothing to sum.
  add_to(sum, v);
  // Closes the loop but keeps the handle v. The stores then stand behind the loop and see the
  // final values.
  v->owned_loop.reset();
  store(counts + "[0]", count->read());
  store(values + "[0]", sum->read());
  store(values + "[1]", v->read());
  for (var r : {v, bound, step, count, one, k, sum}) drop(r);
}

template <class T>
std::vector<loop_case<T>> loop_table(T up_start, T up_bound, T up_step, T down_start,
                                     T down_bound, T down_step) {
  std::vector<loop_case<T>> table;
  // Three modes times five codes give 15 cases. Code 4 is left out because a break in an equality
  // loop is refused.
  for (loop_mode mode : {loop_mode::plain, loop_mode::break_at_k, loop_mode::continue_at_k})
    for (int cmp : {0, 1, 2, 3, 5}) {
      // ">" and ">=" need the falling range. "!=" uses the rising one, where repeated steps must
      // hit the bound exactly or the loop would not end there.
      if (cmp == 2 || cmp == 3)
        table.push_back({down_start, down_bound, down_step, cmp, mode});
      else
        table.push_back({up_start, up_bound, up_step, cmp, mode});
    }
  return table;
}

template <class T>
void run_loop_table(control_flow& f, const std::vector<loop_case<T>>& table,
                    const std::function<std::string(const std::function<void()>&, bool)>& build,
                    bool& skipped) {
  for (const loop_case<T>& c : table) {
    for (bool optimise : {false, true}) {
      // The enum class has no stream output of its own, hence the cast; the unary plus prints a
      // small integer type as a number.
      SCOPED_TRACE(testing::Message() << "cmp " << c.cmp << " mode " << int(c.mode) << " start "
                                      << +c.start << " bound " << +c.bound << " step "
                                      << +c.step << (optimise ? " optimised" : " plain"));
      int count = -1;
      T values[2] = {T(0), T(0)};
      const std::string source = build([&] { record_loop(c); }, optimise);
      if (!f.run_for_table(source, count, values)) {
        // Reported through a flag because GTEST_SKIP only returns from the function it stands in;
        // the calling test does the skip.
        skipped = true;
        return;
      }
      int want_count;
      T want_sum, want_v;
      host_reference(c, want_count, want_sum, want_v);
      // Exact comparisons, for float as well: the host reference has to round the way the kernel
      // does.
      EXPECT_EQ(count, want_count);
      EXPECT_EQ(values[0], want_sum);
      EXPECT_EQ(values[1], want_v);
    }
  }
}

// The table compiles some thirty kernels per type: one test per type lets them build side by side.
TEST_F(control_flow, counted_int_loops_match_the_host_in_iterations_and_final_values) {
  // run_loop_table is not a member of the fixture, so build() is handed to it as a function
  // object.
  const auto builder = [this](const std::function<void()>& p, bool o) { return build(p, o); };
  bool skipped = false;
  run_loop_table<int>(*this, loop_table<int>(0, 6, 1, 6, 0, -1), builder, skipped);
  if (skipped) GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
}

TEST_F(control_flow, counted_unsigned_loops_match_the_host_in_iterations_and_final_values) {
  const auto builder = [this](const std::function<void()>& p, bool o) { return build(p, o); };
  bool skipped = false;
  // The falling range stops at 2 and not at 0: an unsigned v >= 0 always holds, whereas here v
  // goes from 9 down to 1 and fails v >= 2.
  run_loop_table<unsigned>(*this, loop_table<unsigned>(0u, 6u, 1u, 9u, 2u, ~0u), builder,
                           skipped);
  // A break ends the loop whatever the arithmetic: bound + step wraps to 0 at the limit of an
  // unsigned type.
  run_loop_table<unsigned>(*this, {{~0u - 9u, ~0u, 1u, 1, loop_mode::break_at_k}}, builder,
                           skipped);
  if (skipped) GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
}

TEST_F(control_flow, counted_float_loops_match_the_host_in_iterations_and_final_values) {
  const auto builder = [this](const std::function<void()>& p, bool o) { return build(p, o); };
  bool skipped = false;
  // Multiples of 0.5 are exact in binary floating point, so "!=" meets 2.5 after five steps and
  // the sums carry no rounding.
  run_loop_table<float>(*this, loop_table<float>(0.0f, 2.5f, 0.5f, 2.5f, 0.0f, -0.5f), builder,
                        skipped);
  // A break ends the loop whatever the arithmetic: bound - step + step stays below the bound in
  // floating point.
  run_loop_table<float>(*this, {{0.0f, 0.1f, 0.02f, 0, loop_mode::break_at_k}}, builder,
                        skipped);
  if (skipped) GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
}

TEST_F(control_flow, a_break_in_a_nested_loop_ends_the_inner_loop_only) {
  // for (i = 0; i < 4; ++i) { for (j = 0; j < 5; ++j) { n += 1; if (j == 2) break; } m += 1; }
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var i = constant<int>(0), four = constant<int>(4), one = constant<int>(1);
    var n = constant<int>(0), m = constant<int>(0), two = constant<int>(2);
    ASSERT_EQ(tamrix_4E_loop_make(i, four, one, 0), 0);
    // Created inside the outer body, so j starts again at 0 in each outer iteration.
    var j = constant<int>(0), five = constant<int>(5);
    ASSERT_EQ(tamrix_4E_loop_make(j, five, one, 0), 0);
    add_to(n, one);
    var hit = compare("==", j, two);
    gpu_if_impl* branch = tamrix_4_if_create("k.cpp", 1, hit);
    // The break applies to the innermost open loop, here that of j. With null j is not moved, and
    // the run flag alone ends the loop.
    ASSERT_EQ(tamrix_4E_loop_break(nullptr), 0);
    tamrix_4_delete_gpu_if_impl(branch);
    drop(hit);
    // Must come before the count in m, which belongs to the outer body and would otherwise be
    // skipped by the break.
    drop(j);  // closes the inner loop
    drop(five);
    add_to(m, one);
    i->owned_loop.reset();
    store(out + "[0]", n->read());
    store(out + "[1]", m->read());
    store(out + "[2]", i->read());
    for (var r : {i, four, one, n, m, two}) drop(r);
  };
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    int result[3] = {-1, -1, -1};
    if (!run(build(program, optimise), 1, {{result, sizeof result}}))
      GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
    // The inner loop runs for j = 0, 1 and 2, so n is 4 * 3 = 12; m and i reach 4 because the
    // outer loop is not cut short.
    EXPECT_EQ(result[0], 12);
    EXPECT_EQ(result[1], 4);
    EXPECT_EQ(result[2], 4);
  }
}

TEST_F(control_flow, a_flag_loop_runs_until_its_condition_fails_or_a_break) {
  // x = 0; while (x < 10) { x += 1; if (x == 4) break; }  with the condition as x != 10.
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var x = constant<int>(0), ten = constant<int>(10), one = constant<int>(1);
    var four = constant<int>(4);
    var go = compare("!=", x, ten);
    infinite_loop_impl* loop = tamrix_4_infloop_create("k.cpp", 1, go);
    // Loops on the host only while recording: one pass through the body.
    while (tamrix_4_infloop_do_continue(loop)) {
      add_to(x, one);
      var hit = compare("==", x, four);
      gpu_if_impl* branch = tamrix_4_if_create("k.cpp", 2, hit);
      EXPECT_EQ(tamrix_4E_loop_break(nullptr), 0);
      tamrix_4_delete_gpu_if_impl(branch);
      drop(hit);
      // Taken after x has changed; go still describes x before the loop.
      var next = compare("!=", x, ten);
      tamrix_4_infloop_set_next(loop, next);
      drop(next);
    }
    tamrix_4_delete_loop_impl(loop);
    store(out + "[0]", x->read());
    for (var r : {x, ten, one, four, go}) drop(r);
  };
  for (bool optimise : {false, true}) {
    int result = -1;
    if (!run(build(program, optimise), 1, {{&result, sizeof result}}))
      GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
    // Without the break the loop would end at 10, so 4 shows that the break was taken.
    EXPECT_EQ(result, 4) << optimise;
  }
}

TEST_F(control_flow, break_and_continue_in_the_loops_own_block) {
  // for (i = 0; i < 5; ++i) { n += 1; continue; m += 1; }  and  for (j = 0; j < 5; ++j) { p += 1;
  // break; q += 1; }: the continue keeps the increment, the break ends the loop.
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var zero = constant<int>(0), five = constant<int>(5), one = constant<int>(1);
    var n = constant<int>(0), m = constant<int>(0), p = constant<int>(0), q = constant<int>(0);
    var i = constant<int>(0), j = constant<int>(0);
    ASSERT_EQ(tamrix_4E_loop_make(i, five, one, 0), 0);
    add_to(n, one);
    // Stands directly in the loop body and not in an if, so the rest of the body, the count in m,
    // never runs. The increment does, or the loop would not end.
    ASSERT_EQ(tamrix_4E_loop_continue(i), 0);
    add_to(m, one);
    i->owned_loop.reset();
    ASSERT_EQ(tamrix_4E_loop_make(j, five, one, 0), 0);
    add_to(p, one);
    ASSERT_EQ(tamrix_4E_loop_break(j), 0);
    add_to(q, one);
    j->owned_loop.reset();
    int slot = 0;
    // Result slots in list order: n, m, i for the continue loop, then p, q, j for the break loop.
    for (var r : {n, m, i, p, q, j}) store(out + "[" + std::to_string(slot++) + "]", r->read());
    for (var r : {zero, five, one, n, m, p, q, i, j}) drop(r);
  };
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    int result[6] = {-1, -1, -1, -1, -1, -1};
    if (!run(build(program, optimise), 1, {{result, sizeof result}}))
      GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
    EXPECT_EQ(result[0], 5);
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(result[2], 5);
    EXPECT_EQ(result[3], 1);
    EXPECT_EQ(result[4], 0);
    EXPECT_EQ(result[5], 5);  // bound - step, then the increment
  }
}

TEST_F(control_flow, a_continue_in_a_flag_loop_still_takes_the_next_condition) {
  // x = 0; y = 0; while (x < 6) { x += 1; if (x == 6) continue; y += 1; }: a condition left
  // from before the continue would run a seventh iteration.
  const auto program = [] {
    const std::string out = add_buffer_parameter(&gpu_ti<int>::info);
    var x = constant<int>(0), y = constant<int>(0), six = constant<int>(6);
    var one = constant<int>(1);
    var go = compare("<", x, six);
    infinite_loop_impl* loop = tamrix_4_infloop_create("k.cpp", 1, go);
    while (tamrix_4_infloop_do_continue(loop)) {
      add_to(x, one);
      var hit = compare("==", x, six);
      gpu_if_impl* branch = tamrix_4_if_create("k.cpp", 2, hit);
      // Skips the count in y for this iteration but not the condition given to set_next below,
      // although both are recorded after it.
      EXPECT_EQ(tamrix_4E_loop_continue(nullptr), 0);
      tamrix_4_delete_gpu_if_impl(branch);
      drop(hit);
      add_to(y, one);
      var next = compare("<", x, six);
      tamrix_4_infloop_set_next(loop, next);
      drop(next);
    }
    tamrix_4_delete_loop_impl(loop);
    store(out + "[0]", x->read());
    store(out + "[1]", y->read());
    for (var r : {x, y, six, one, go}) drop(r);
  };
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    int result[2] = {-1, -1};
    if (!run(build(program, optimise), 1, {{result, sizeof result}}))
      GTEST_SKIP() << "this Soft Metal build has no kernel compiler";
    // In the iteration with x == 6 the new condition 6 < 6 is false, so x stays at 6; y misses
    // that one iteration and ends at 5.
    EXPECT_EQ(result[0], 6);
    EXPECT_EQ(result[1], 5);
  }
}

}  // namespace
