// Statement emission: register names and declarations, operand texts, vector statements, labels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_opbase.hpp"
#include "bits/il_writer_regs.hpp"
#include "bits/resource.hpp"

using namespace tamrix::impl;

namespace {

// A node whose statement is "<dst> = f(<operands>);", reading its operands through the lanes of
// the statement being written.
struct fnode : op_base {
  using op_base::op_base;
  bool is_pure() override { return true; }
  std::uint64_t hash() override { return 0; }
  bool equals(op_base&) override { return false; }
  std::int32_t calc_align_bits() override { return 0; }
  // Operands load first because loading an unwritten node appends its own statement to the body.
  // The line is put together in args and appended last, so no nested statement can land in the
  // middle of it. save() follows the loads, so an operand takes its register number before its
  // reader does.
  void calc() override {
    std::string args;
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (k) args += ", ";
      // In a scalar statement operand_lanes is empty and the operand is read whole; otherwise it
      // holds one lane list per operand, in operand order.
      args += operand_lanes.empty() ? ops[k]->load() : ops[k]->load(&operand_lanes[k]);
    }
    const std::string dst = save();
    gen_state().body << dst << " = f(" << args << ");\n";
  }
};

// The same text, but a vector group of these is written one statement per lane.
struct lanewise_node : fnode, op_per_lane_text {
  using fnode::fnode;
};

// A value whose text exists already (a constant, a parameter).
op_ptr leaf(const std::string& name, const gpu_ti_base* type = &gpu_ti<float>::info) {
  op_ptr n(new fnode());
  n->set_type_info(type);
  n->set_regstr(name);
  // Marking the node as emitted makes load() return the given name without running calc(), so a
  // leaf adds no statement to the body.
  n->emitted = true;
  return n;
}

op_ptr f(const op_ptr& a, const gpu_ti_base* type = &gpu_ti<float>::info) {
  op_ptr n(new fnode(a));
  // The type is set explicitly because a new node takes the type of its first operand: an int node
  // reading a float leaf would otherwise be float.
  n->set_type_info(type);
  return n;
}

op_ptr f(const op_ptr& a, const op_ptr& b) {
  op_ptr n(new fnode(a, b));
  n->set_type_info(&gpu_ti<float>::info);
  return n;
}

// Makes the nodes lanes 0, 1, ... of a new group of the given number of slots.
intrusive_ptr<vec_info> group_of(std::size_t slots, const std::vector<op_ptr>& lanes) {
  intrusive_ptr<vec_info> g(new vec_info);
  // Sizing the slots first lets a group be wider than its lanes, for example 8 slots with 5 nodes.
  // A null entry leaves its slot empty. Slots do not keep nodes alive, so the caller must hold on
  // to them.
  g->slots.resize(slots);
  for (std::size_t i = 0; i < lanes.size(); ++i)
    if (lanes[i]) set_vec_info(lanes[i].get(), g, static_cast<std::uint32_t>(i));
  return g;
}

// Returns all the text since the last reset, so the expected strings in a test grow with each
// load.
std::string body() { return gen_state().body.str(); }
std::string decls() { return gen_state().decls.str(); }

class emission : public testing::Test {
 protected:
  void SetUp() override {
    device.backend_id = backend_metal;
    set_current_build_device(&device);
    // Register numbers start again with the generation state, which is why each test can expect
    // its first names to be r0 and v0.
    reset_generation_state();
    reset_sequence_counters();
  }
  void TearDown() override {
    reset_generation_state();
    // The build device is a member of the fixture, so the global pointer to it is cleared before
    // the member is destroyed.
    set_current_build_device(nullptr);
  }
  tamrix_device_impl device;
};

TEST_F(emission, scalar_register_is_declared_where_first_assigned) {
  op_ptr a = leaf("a"), b = leaf("b");
  op_ptr n = f(a, b);
  EXPECT_EQ(n->load(), "r0");
  EXPECT_EQ(body(), "float r0 = f(a, b);\n");
  EXPECT_TRUE(n->emitted);
  // Writing a node releases its operands: the operand vector is emptied and the node leaves its
  // operands' user lists. An empty list head points to itself.
  EXPECT_TRUE(n->ops.empty());
  EXPECT_TRUE(a->refs_op.next == &a->refs_op);
  EXPECT_EQ(n->load(), "r0");  // written once
  EXPECT_EQ(body(), "float r0 = f(a, b);\n");
}

TEST_F(emission, an_operand_is_written_before_its_first_reader) {
  op_ptr dep = leaf("d");
  op_ptr x = f(leaf("a"), &gpu_ti<int>::info);
  op_ptr y = f(x);
  add_dependency(y.get(), dep.get());
  // Loading y writes x on the way, so x becomes r0 and y becomes r1. The dependency on a leaf adds
  // no text, but writing y still removes it from both sides and takes deps_sum back to 0.
  EXPECT_EQ(y->load(), "r1");
  EXPECT_EQ(body(), "int r0 = f(a);\nfloat r1 = f(r0);\n");
  EXPECT_TRUE(y->deps.empty());
  EXPECT_EQ(y->deps_sum, 0u);
  EXPECT_TRUE(dep->refs_dep.next == &dep->refs_dep);
}

TEST_F(emission, extensions_of_double_and_half) {
  f(leaf("a"), &gpu_ti<half_float::half>::info)->load();
  EXPECT_THAT(gen_state().extensions, testing::UnorderedElementsAre("cl_khr_fp16"));
  // This leaf is already emitted and declares nothing, yet loading it records the extension, so a
  // double that exists as text is enough to need it.
  leaf("d", &gpu_ti<double>::info)->load();
  EXPECT_THAT(gen_state().extensions, testing::UnorderedElementsAre("cl_khr_fp16", "cl_khr_fp64"));
}

TEST_F(emission, labels_are_sorted_and_cleaned) {
  struct label_case {
    std::vector<std::string> names;
    const char* comment;
  };
  // A label ends up inside a block comment, so comment marks that could close it or start a line
  // comment are split by spaces. Quotes, backslashes, tabs and non-ASCII bytes are dropped, while
  // a lone slash as in "1/2" stays.
  const label_case cases[] = {
      {{"zeta", "alpha"}, "alpha, zeta"},
      {{"a//b"}, "a / /b"},
      {{"x*/y"}, "x * /y"},
      {{"say \"hi\"\\"}, "say hi"},
      {{"caf\xc3\xa9\tx"}, "cafx"},
      {{"a/*b"}, "a/* b"},
      {{"*/*"}, " * /* "},
      {{"1/2"}, "1/2"},
  };
  for (const auto& c : cases) {
    op_ptr n = leaf("x");
    n->name_list = c.names;
    EXPECT_EQ(names_comment(*n), c.comment) << c.names[0];
  }
  op_ptr n = f(leaf("a"));
  add_name(n.get(), "b");
  add_name(n.get(), "a");
  EXPECT_EQ(n->load(), "r0");
  EXPECT_EQ(body(), "float r0 /* a, b */  = f(a);\n");
  // Writing the statement sorts the node's own list, not a copy of it.
  EXPECT_EQ(n->name_list, (std::vector<std::string>{"a", "b"}));
}

TEST_F(emission, vector_registers_are_declared_among_the_declarations) {
  struct group_case {
    std::size_t slots;
    const char* declaration;
  };
  // Slot counts without a vector type of their own round up: 5 gives float8 and 9 gives float16,
  // while 3 stays float3. A single slot is a plain scalar, so its name carries no lane selector.
  const group_case cases[] = {{1, "float v0;\n"}, {2, "float2 v0;\n"}, {3, "float3 v0;\n"},
                              {4, "float4 v0;\n"}, {5, "float8 v0;\n"}, {8, "float8 v0;\n"},
                              {9, "float16 v0;\n"}};
  for (const auto& c : cases) {
    reset_generation_state();
    op_ptr n = f(leaf("c"));
    auto g = group_of(c.slots, {n});
    EXPECT_EQ(n->save(), c.slots == 1 ? "v0" : "v0.x");
    EXPECT_EQ(decls(), c.declaration) << c.slots;
    EXPECT_EQ(body(), "");
  }
  // A group merged into another takes the other's register; void lanes are named "void".
  reset_generation_state();
  op_ptr a = f(leaf("c")), b = f(leaf("c")), v = f(leaf("c"), &gpu_ti<void>::info);
  auto ga = group_of(2, {a});
  auto gb = group_of(4, {nullptr, b});
  // With a successor set, the name and width come from the group it points to: lane 0 of ga and
  // lane 1 of gb share one float4. The second save() finds the register declared and adds nothing.
  ga->successor = gb;
  auto gv = group_of(2, {v});
  EXPECT_EQ(a->save(), "v0.x");
  EXPECT_EQ(b->save(), "v0.y");
  EXPECT_EQ(decls(), "float4 v0;\n");
  // A void lane gets a name but no declaration, so the declarations stay as they were.
  EXPECT_EQ(v->save(), "void.x");
  EXPECT_EQ(decls(), "float4 v0;\n");
}

TEST_F(emission, ready_alike_lanes_share_one_statement) {
  op_ptr c = leaf("c");
  std::vector<op_ptr> lanes{f(c), f(c), f(c)};
  auto g = group_of(3, lanes);
  // Asking for one lane writes the whole group. The statement covers all three slots, so its
  // target has no selector; each node stores the bare "v0", and load() appends the lane of the
  // node asked.
  EXPECT_EQ(lanes[1]->load(), "v0.y");
  EXPECT_EQ(decls(), "float3 v0;\n");
  EXPECT_EQ(body(), "v0 = f(c);\n");
  for (const auto& n : lanes) {
    EXPECT_TRUE(n->emitted);
    EXPECT_EQ(n->regstr(), "v0");
  }
  EXPECT_EQ(lanes[2]->load(), "v0.z");
  EXPECT_EQ(body(), "v0 = f(c);\n");
}

TEST_F(emission, five_ready_lanes_of_eight_narrow_to_the_aligned_half) {
  op_ptr c = leaf("c");
  std::vector<op_ptr> lanes{f(c), f(c), f(c), f(c), f(c)};
  auto g = group_of(8, lanes);
  // Lanes 0 to 4 are ready, but the statement takes the aligned four that hold the requested lane
  // 1, which are 0 to 3. Lane 4 stays unwritten until it is asked for.
  lanes[1]->load();
  EXPECT_EQ(body(), "v0.xyzw = f(c);\n");
  EXPECT_FALSE(lanes[4]->emitted);
  lanes[4]->load();
  EXPECT_EQ(body(), "v0.xyzw = f(c);\nv0. BAD: s=4 = f(c);\n");
}

TEST_F(emission, lanes_that_are_not_ready_or_differ_stay_out) {
  op_ptr c = leaf("c"), other = leaf("o"), unwritten = f(leaf("u"));
  // Against lane 0, lane 1 reads a different node outside any group, lane 2 reads one not written
  // yet, lane 3 has two operands, and lane 4 is given type int below.
  std::vector<op_ptr> lanes{f(c), f(other), f(unwritten), f(c, c), f(c)};
  lanes[4]->set_type_info(&gpu_ti<int>::info);
  auto g = group_of(5, lanes);
  lanes[0]->load();
  EXPECT_EQ(body(), "v0.x = f(c);\n");
  for (std::size_t i = 1; i < lanes.size(); ++i) EXPECT_FALSE(lanes[i]->emitted) << i;
}

TEST_F(emission, lanes_read_the_lanes_of_their_operands) {
  op_ptr c = leaf("c");
  std::vector<op_ptr> src{f(c), f(c)};
  auto gs = group_of(2, src);
  src[0]->load();  // v0 = f(c);
  // The operands are crossed: lane 0 reads source lane 1 and lane 1 reads source lane 0, which
  // gives the selector ".yx". Both sources were written by the single load above, so both lanes
  // are ready.
  std::vector<op_ptr> dst{f(src[1]), f(src[0])};
  auto gd = group_of(2, dst);
  dst[0]->load();
  EXPECT_EQ(body(), "v0 = f(c);\nv1 = f(v0.yx);\n");
}

// Two lanes of a statement reading lane 0 of one group: a group of one slot is declared as a
// scalar, which has no lanes to name ("v0.xx" did not compile).
TEST_F(emission, a_lane_read_in_several_lanes) {
  struct source_case {
    std::size_t slots;
    const char* text;
  };
  const source_case cases[] = {{1, "v0 = f(c);\nv1 = f(v0);\n"},
                               {2, "v0.x = f(c);\nv1 = f(v0.xx);\n"}};
  for (const auto& c : cases) {
    reset_generation_state();
    op_ptr src = f(leaf("c"));
    auto gs = group_of(c.slots, {src});
    // The source is written first so that both readers are ready and can share a statement.
    src->load();
    std::vector<op_ptr> dst{f(src), f(src)};
    auto gd = group_of(2, dst);
    dst[1]->load();
    EXPECT_EQ(body(), c.text) << c.slots;
  }
}

// Reads its first operand through the statement's lanes and its second as a whole (an index).
struct indexed_node : fnode {
  using fnode::fnode;
  void calc() override {
    const std::string a = operand_lanes.empty() ? ops[0]->load() : ops[0]->load(&operand_lanes[0]);
    // Loading the index may write a whole scalar statement while the vector statement is still
    // being built. The outer lanes must be back in place afterwards, since save() needs them to
    // name the target.
    const std::string i = load_index(*ops[1].get());
    const std::string dst = save();
    gen_state().body << dst << " = f(" << a << ", " << i << ");\n";
  }
};

TEST_F(emission, a_scalar_written_inside_a_vector_statement_keeps_its_own_lanes) {
  op_ptr c = leaf("c");
  op_ptr index = f(leaf("a"), &gpu_ti<int>::info);
  std::vector<op_ptr> lanes;
  for (int i = 0; i < 2; ++i) {
    op_ptr n(new indexed_node(c, index));
    n->set_type_info(&gpu_ti<float>::info);
    lanes.push_back(n);
  }
  auto g = group_of(2, lanes);
  lanes[0]->load();
  // The index is unwritten when lane 0 is loaded, so lane 1 is not ready and the statement covers
  // lane 0 alone. The index itself is declared as plain r0, without a selector from the outer
  // lanes.
  EXPECT_EQ(body(), "int r0 = f(a);\nv0.x = f(c, r0);\n");
  EXPECT_TRUE(lane_mask.empty());
  EXPECT_TRUE(operand_lanes.empty());
}

TEST_F(emission, split_and_combine_groups_and_other_backends_write_lane_by_lane) {
  op_ptr c = leaf("c");
  std::vector<op_ptr> lanes;
  for (int i = 0; i < 2; ++i) {
    op_ptr n(new lanewise_node(c));
    n->set_type_info(&gpu_ti<float>::info);
    lanes.push_back(n);
  }
  auto g = group_of(2, lanes);
  // Loading one lane still writes the other, but each gets its own statement, in lane order.
  lanes[0]->load();
  EXPECT_EQ(body(), "v0.x = f(c);\nv0.y = f(c);\n");

  reset_generation_state();
  device.backend_id = 0;
  std::vector<op_ptr> plain{f(c), f(c)};
  auto gp = group_of(2, plain);
  // The same holds for plain nodes on this backend: asking for lane 1 writes lane 0 first, with
  // bracketed lane numbers.
  plain[1]->load();
  EXPECT_EQ(decls(), "float2 v0;\n");
  EXPECT_EQ(body(), "v0[0] = f(c);\nv0[1] = f(c);\n");
}

TEST_F(emission, type_texts) {
  op_ptr p = leaf("p", &gpu_ti<float*>::info);
  p->pointer_scope = 2;
  EXPECT_EQ(type_str(*p), "device float*");
  p->pointer_scope = 0;
  EXPECT_EQ(type_str(*p), "thread float*");
  p->pointer_scope = 1;
  EXPECT_EQ(type_str(*p), "threadgroup float*");
  op_ptr d = leaf("d", &gpu_ti<int>::info);
  d->checknan_flag = true;
  EXPECT_EQ(type_str(*d), "checknan<int>");
  op_ptr l = leaf("l", &gpu_ti<long long>::info);
  EXPECT_EQ(type_str(*l), "tamrix_int64");

  EXPECT_EQ(vec_type_str(*l), "tamrix_int64");
  // The width is the number of lanes set, not the length of the mask: two of three set append "2"
  // to the type name, and a single one gives the scalar type.
  lane_mask = {true, false, true};
  EXPECT_EQ(vec_type_str(*l), "tamrix_int642");
  lane_mask = {false, true};
  EXPECT_EQ(vec_type_str(*l), "tamrix_int64");
  // The mask is shared with statement writing, where empty means that no vector statement is open.
  lane_mask.clear();
}

TEST_F(emission, index_texts) {
  // A float index is cast, 64-bit integers go through their two-word form, and an int is used as
  // it stands.
  EXPECT_EQ(load_index(*leaf("r1", &gpu_ti<float>::info)), "(uint)r1");
  EXPECT_EQ(load_index(*leaf("r2", &gpu_ti<long long>::info)), "as_type<size_t>(r2.to_uint2())");
  EXPECT_EQ(load_index(*leaf("r3", &gpu_ti<unsigned long long>::info)),
            "as_type<size_t>(r3.to_uint2())");
  EXPECT_EQ(load_index(*leaf("r4", &gpu_ti<int>::info)), "r4");
}

TEST_F(emission, a_register_without_name_is_an_internal_error) {
  op_ptr n = f(leaf("a"));
  const std::vector<Tuint> lanes{0};
  // The node has no group and was never written, so there is no name to attach a lane to. The
  // death test runs in a child process, which leaves the state here untouched.
  EXPECT_DEATH(n->load(&lanes), "Assertion failed: regstr\\(\\) != \"\"(.|\n)*TAMRIX: Internal error.");
}

// One write loop of a small kernel: two parameters, a few statements, a block.
std::string write_loop() {
  reset_generation_state();
  reset_sequence_counters();
  struct param : resource_info {
    explicit param(const gpu_ti_base* t) : resource_info(t) {}
    std::string ptr_type_name() const override { return type->pointer_type()->type_name(); }
    std::string name_prefix() const override { return "gb"; }
    std::pair<const char*, const char*> addrspace_metal() const override {
      return {"device", "device"};
    }
  };
  gen_state().mapped_params.emplace_back(new param(&gpu_ti<float>::info));
  gen_state().unmapped_params.emplace_back(new param(&gpu_ti<unsigned int>::info));
  op_ptr x = f(leaf("gb0[local_id]"));
  op_ptr y = f(x, leaf("2.5f"));
  std::vector<op_ptr> lanes{f(y), f(y)};
  auto g = group_of(2, lanes);
  // Writing y first makes both lanes ready, so the next load gives one statement for the pair. It
  // also fixes the numbering: x is r0 and y is r1.
  y->load();
  lanes[0]->load();
  const auto text = write_kernel_source("loop");
  return std::string(text.begin(), text.end());
}

TEST_F(emission, every_write_loop_gives_the_same_text) {
  const std::string first = write_loop();
  // The vector declaration opens the block although its register is assigned last, because
  // declarations are placed ahead of the body.
  EXPECT_NE(first.find("{\nfloat2 v0;\nfloat r0 = f(gb0[local_id]);\n"
                       "float r1 = f(r0, 2.5f);\nv0 = f(r1);\n}\n"),
            std::string::npos);
  // This compares the entire source, so a counter or declaration left over from the first loop
  // would show up here.
  EXPECT_EQ(write_loop(), first);
}

}  // namespace
