// The vector and structure reinterpretation exports and the layer's reinterpretations: which
// nodes the values receive, in which order of parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include "bits/gpu_types.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "recording_fixture.hpp"
#include "tamrix_bits/lib/range.hpp"
#include "tamrix_bits/reinterpret.hpp"

using namespace tamrix::impl;
using namespace tamrix::impl::interface;

namespace {

using ull = unsigned long long;
using uchar = unsigned char;

// Hands a value back to the library through its own delete export, so that a unique_ptr can own
// what the creating export returned as a raw pointer.
struct record_deleter {
  void operator()(gpu_writer_base_impl* r) const { tamrix_4_delete_gpu_writer_base_impl(r); }
};
using record = std::unique_ptr<gpu_writer_base_impl, record_deleter>;

class reinterpret_exports : public tamrix::test::block_fixture {
 protected:
  // The values go before the base fixture is torn down. Left to the destructor of the member, they
  // would outlive everything block_fixture::TearDown releases.
  void TearDown() override {
    records.clear();
    block_fixture::TearDown();
  }
  // n new values of type T without a value.
  template <class T>
  std::vector<gpu_writer_base_impl*> values(std::size_t n) {
    // The returned pointers are borrowed: records owns the values until TearDown. Growth of
    // records moves the unique_ptrs but not the values they point to, so pointers from earlier
    // calls stay valid.
    std::vector<gpu_writer_base_impl*> v;
    for (std::size_t i = 0; i < n; ++i) {
      records.emplace_back(tamrix_4_gpu_type_uninit(type_index_of(&gpu_ti<T>::info), 0));
      v.push_back(records.back().get());
    }
    return v;
  }
  std::vector<record> records;
};

// Part i of a split value: the split's operand and position.
void expect_part(op_base* part, op_base* whole, Tuint pos) {
  // A failed ASSERT_NE returns from this helper only, before the null pointer is used; the calling
  // test goes on with its next check.
  auto* s = dynamic_cast<op_split*>(part);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ops[0].get(), whole);
  EXPECT_EQ(s->pos, pos);
}

// The parts of a combine in order (through the copies a combine may make of them).
std::vector<op_base*> parts_of(op_base* combine) {
  // The operands keep the order in which the combine holds them, which the tests read as least
  // significant first. One copy is looked through for each part, not a chain of copies.
  std::vector<op_base*> p;
  for (const auto& e : combine->ops) {
    op_base* part = e.get();
    if (dynamic_cast<OP_COPY*>(part)) part = part->ops[0].get();
    p.push_back(part);
  }
  return p;
}

// With equal widths each source gives one destination. The new node must have the source's node as
// its operand, so the check covers where the bits come from as well as the kind of node.
TEST_F(reinterpret_exports, equal_widths_are_reinterpreted_one_by_one) {
  auto f = values<float>(1), b = values<bool>(1), u = values<unsigned int>(1), c = values<uchar>(1);
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(u.data(), f.data(), 1), 0);
  EXPECT_EQ(typeid(*u[0]->value.get()), typeid(OP_REINTERPRET<unsigned int>));
  EXPECT_EQ(u[0]->value->ops[0].get(), f[0]->value.get());
  // A bool becomes a byte by a conversion, not by a reinterpretation of its bits as the float
  // above does.
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(c.data(), b.data(), 1), 0);
  EXPECT_EQ(typeid(*c[0]->value.get()), typeid(OP_CONVERT<uchar>));
  // Every destination its own type.
  auto i = values<int>(1);
  // The same source goes to two destinations of different types. If the type of the first
  // destination were used for the whole call, i[0] would receive an unsigned int node.
  std::vector<gpu_writer_base_impl*> dst = {u[0], i[0]}, src = {f[0], f[0]};
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(dst.data(), src.data(), 2), 0);
  EXPECT_EQ(u[0]->value->type_info(), &gpu_ti<unsigned int>::info);
  EXPECT_EQ(i[0]->value->type_info(), &gpu_ti<int>::info);
}

// The count passed is that of the sources: one 8-byte value here fills two 4-byte destinations,
// u[0] with the split at position 0 and u[1] with the split at position 1.
TEST_F(reinterpret_exports, narrower_destinations_take_the_parts_least_significant_first) {
  auto l = values<ull>(1), u = values<unsigned int>(2);
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(u.data(), l.data(), 1), 0);
  expect_part(u[0]->value.get(), l[0]->value.get(), 0);
  expect_part(u[1]->value.get(), l[0]->value.get(), 1);
}

// Destination d joins sources 2d and 2d + 1, so l[0] is made of u[0] and u[1], and l[1] of u[2]
// and u[3]. The count is 4, again that of the sources.
TEST_F(reinterpret_exports, wider_destinations_join_groups_first_value_lowest) {
  auto u = values<unsigned int>(4), l = values<ull>(2);
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(l.data(), u.data(), 4), 0);
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    op_base* joined = l[d]->value.get();
    ASSERT_NE((dynamic_cast<OP_COMBINE<ull, 2>*>(joined)), nullptr);
    EXPECT_EQ(parts_of(joined),
              (std::vector<op_base*>{u[2 * d]->value.get(), u[2 * d + 1]->value.get()}));
  }
}

// A byte swap built from two calls. The first puts the split at position i into c[i]; the second
// joins c[3], c[2], c[1], c[0], so part i of the result must be the split at position 3 - i, part
// 0 being position 3.
TEST_F(reinterpret_exports, the_bytes_of_a_value_come_back_in_reverse_order) {
  auto u = values<unsigned int>(1), c = values<uchar>(4), r = values<unsigned int>(1);
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(c.data(), u.data(), 1), 0);
  std::vector<gpu_writer_base_impl*> reversed(c.rbegin(), c.rend());
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(r.data(), reversed.data(), 4), 0);
  op_base* joined = r[0]->value.get();
  ASSERT_NE((dynamic_cast<OP_COMBINE<unsigned int, 4>*>(joined)), nullptr);
  const std::vector<op_base*> p = parts_of(joined);
  for (Tuint i = 0; i < 4; ++i) expect_part(p[i], u[0]->value.get(), 3 - i);
}

// Three sources hold 12 bytes, enough for l[0] but only half of l[1]. The call must refuse before
// it writes anything, which is why l[0] is compared too. A count of 0 gives the same code, 3,
// whereas success is 0.
TEST_F(reinterpret_exports, refused_calls_change_no_destination) {
  auto u = values<unsigned int>(3), l = values<ull>(2);
  const std::vector<op_base*> before = {l[0]->value.get(), l[1]->value.get()};
  // Three values of 4 bytes do not fill values of 8.
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(l.data(), u.data(), 3), 3);
  EXPECT_EQ(tamrix_4E_reinterpret_gpuvec(l.data(), u.data(), 0), 3);
  EXPECT_EQ(l[0]->value.get(), before[0]);
  EXPECT_EQ(l[1]->value.get(), before[1]);
}

// A buffer of unsigned int whose element reads are recorded.
struct recorded_buffer : global_buffer_base {
  struct info : buffer_resource_info {
    // resource_info is a virtual base, so this most derived class has to construct it itself; this
    // is where the buffer gets its element type.
    info() : resource_info(&gpu_ti<unsigned int>::info) {}
    std::string name_prefix() const override { return "gb"; }
    std::pair<const char*, const char*> addrspace_metal() const override {
      return {"device", "device"};
    }
  };
  recorded_buffer() { mem_info = new info(); }
  // Each read ignores the offset and returns a fresh node of the element type, kept in loads. A
  // test can thus count the reads and recognise the loaded node by its address.
  op_ptr read(const op_ptr&) override {
    loads.push_back(op_ptr(new OP_UNINITIALIZED()));
    loads.back()->set_type_info(mem_info->type);
    return loads.back();
  }
  void write(const op_ptr&, const op_ptr&) override {}
  std::vector<op_ptr> loads;
};

TEST_F(reinterpret_exports, a_value_in_memory_is_read_through_its_reference) {
  auto u = values<unsigned int>(1), f = values<float>(1);
  // The intrusive_ptr holds the buffer for the length of the test; raw stays only to reach loads,
  // which the base type does not show.
  auto* raw = new recorded_buffer();
  const intrusive_ptr<resource_impl> buffer(raw);
  make_resource_ref(*u[0], u[0]->value.node(), 0, buffer, 4, true);
  ASSERT_EQ(tamrix_4E_reinterpret_gpuvec(f.data(), u.data(), 1), 0);
  ASSERT_EQ(raw->loads.size(), 1u);
  // The element as read (the reference gives it its element type) is what is reinterpreted.
  op_base* n = f[0]->value.get();
  ASSERT_EQ(typeid(*n), typeid(OP_REINTERPRET<float>));
  while (n != raw->loads[0].get() && n->ops.size() == 1) n = n->ops[0].get();
  // The walk above goes down through nodes with a single operand and stops at the load or at the
  // first node with another number of operands. If the load is not underneath, this comparison
  // fails.
  EXPECT_EQ(n, raw->loads[0].get());
}

// ---------------------------------------------------------------------------------------------
// Structures

struct table {
  // t points into the storage of entries, so a table must outlive each use of its t, and a copy of
  // a table would still point at the entries of the original. The size is in bytes and stays 0
  // where a test gives only the places of the members.
  explicit table(std::vector<sitem_entry> e, std::uint32_t size = 0) : entries(std::move(e)) {
    t.entries = entries.data();
    t.count = std::uint32_t(entries.size());
    t.size = size;
  }
  std::vector<sitem_entry> entries;
  sitem_table_base t;
};

// Makes an entry of the plain type. The host tests below add 1 to the type index themselves to get
// the tracked one.
sitem_entry entry(std::uint32_t offset, const gpu_ti_base& type) {
  return sitem_entry{offset, std::uint32_t(type_index_of(&type)), nullptr};
}

TEST_F(reinterpret_exports, structure_bytes_are_laid_out_and_joined) {
  // Source {unsigned int at 0, float at 4}; destination {unsigned long long at 0}.
  auto u = values<unsigned int>(1), f = values<float>(1), l = values<ull>(1);
  gpu_writer_base_impl* src[2] = {u[0], f[0]};
  gpu_writer_base_impl* dst[1] = {l[0]};
  // The members tables give places in the arrays of value pointers, hence 8 for the second
  // pointer, while the layout tables give byte offsets in the structure, hence 4 for the float
  // after a 4-byte unsigned int.
  const table src_members({entry(0, gpu_ti<unsigned int>::info), entry(8, gpu_ti<float>::info)});
  const table src_layout({entry(0, gpu_ti<unsigned int>::info), entry(4, gpu_ti<float>::info)}, 8);
  const table dst_members({entry(0, gpu_ti<ull>::info)});
  const table dst_layout({entry(0, gpu_ti<ull>::info)}, 8);
  tamrix_4_reinterpret_struct(&src_members.t, &src_layout.t, &dst_members.t, &dst_layout.t, src,
                              dst, 1);
  op_base* joined = l[0]->value.get();
  ASSERT_NE((dynamic_cast<OP_COMBINE<ull, 2>*>(joined)), nullptr);
  const std::vector<op_base*> words = parts_of(joined);
  // The eight bytes are joined in two steps: four bytes to a word, then two words to the 64-bit
  // value. Word 0 holds the splits of u at positions 0 to 3 and word 1 those of f.
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    ASSERT_NE((dynamic_cast<OP_COMBINE<unsigned int, 4>*>(words[w])), nullptr);
    const std::vector<op_base*> b = parts_of(words[w]);
    for (Tuint i = 0; i < 4; ++i) expect_part(b[i], (w ? f : u)[0]->value.get(), i);
  }
}

TEST_F(reinterpret_exports, structure_bytes_of_overlaps_gaps_and_bools) {
  // Source {uchar at 1, bool at 1 (later: it wins)}; destination {unsigned short at 0, bool at 3}.
  auto c = values<uchar>(1), b = values<bool>(1), s = values<unsigned short>(1),
       d = values<bool>(1);
  gpu_writer_base_impl* src[2] = {c[0], b[0]};
  gpu_writer_base_impl* dst[2] = {s[0], d[0]};
  const table src_members({entry(0, gpu_ti<uchar>::info), entry(8, gpu_ti<bool>::info)});
  // Both members claim byte 1 of the four, and bytes 0, 2 and 3 belong to none. The short
  // therefore takes one uncovered byte and one contested byte, and the bool at 3 takes an
  // uncovered one.
  const table src_layout({entry(1, gpu_ti<uchar>::info), entry(1, gpu_ti<bool>::info)}, 4);
  const table dst_members({entry(0, gpu_ti<unsigned short>::info), entry(8, gpu_ti<bool>::info)});
  const table dst_layout({entry(0, gpu_ti<unsigned short>::info), entry(3, gpu_ti<bool>::info)}, 4);
  tamrix_4_reinterpret_struct(&src_members.t, &src_layout.t, &dst_members.t, &dst_layout.t, src,
                              dst, 1);
  const std::vector<op_base*> p = parts_of(s[0]->value.get());
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(dynamic_cast<OP_UNINITIALIZED*>(p[0]), nullptr);  // no member covers byte 0
  ASSERT_EQ(typeid(*p[1]), typeid(OP_CONVERT<uchar>));
  EXPECT_EQ(p[1]->ops[0].get(), b[0]->value.get());
  op_base* flag = d[0]->value.get();
  // A destination bool is converted from its byte even when that byte has no value, so the
  // uninitialized node is found one level down.
  ASSERT_EQ(typeid(*flag), typeid(OP_CONVERT<bool>));
  EXPECT_NE(dynamic_cast<OP_UNINITIALIZED*>(flag->ops[0].get()), nullptr);
}

// Host values: plain members are read as they are, tracked members (odd type indices) carry their
// states; bytes no member covers are initialised zeros.
TEST_F(reinterpret_exports, host_structures_carry_bits_and_states) {
  const int t_int = type_index_of(&gpu_ti<int>::info), t_float = type_index_of(&gpu_ti<float>::info);
  const int t_uchar = type_index_of(&gpu_ti<uchar>::info);
  const int t_uint = type_index_of(&gpu_ti<unsigned int>::info);
  {  // int bits as a float
    const int src = 0x3f800000;
    float dst = 0;
    const table members({sitem_entry{0, std::uint32_t(t_int), nullptr}}, 4);
    const table to({sitem_entry{0, std::uint32_t(t_float), nullptr}}, 4);
    tamrix_4_reinterpret_struct(&members.t, &members.t, &to.t, &to.t, &src, &dst, 0);
    EXPECT_EQ(dst, 1.0f);
  }
  {  // one byte at 1 of four: the others are zeros
    const uchar src = 0xab;
    // Starts at a value other than zero, so the test fails if the bytes without a member are left
    // alone. The byte 0xab at offset 1 is bits 8 to 15, giving 0xab00.
    unsigned int dst = 7;
    const table members({sitem_entry{0, std::uint32_t(t_uchar), nullptr}});
    const table layout({sitem_entry{1, std::uint32_t(t_uchar), nullptr}}, 4);
    const table to({sitem_entry{0, std::uint32_t(t_uint), nullptr}}, 4);
    tamrix_4_reinterpret_struct(&members.t, &layout.t, &to.t, &to.t, &src, &dst, 0);
    EXPECT_EQ(dst, 0xab00u);
  }
  {  // an uninitialised tracked int read as a tracked float: uninitialised, no report
    int src = 0;
    float dst = 0;
    // The state is kept apart from the contents: src holds 0 but counts as uninitialized until
    // range_write says otherwise. Each construct is paired with a destruct before the variable
    // goes out of scope.
    range_construct(&src);
    range_construct(&dst);
    const table members({sitem_entry{0, std::uint32_t(t_int + 1), nullptr}}, 4);
    const table to({sitem_entry{0, std::uint32_t(t_float + 1), nullptr}}, 4);
    tamrix_4_reinterpret_struct(&members.t, &members.t, &to.t, &to.t, &src, &dst, 0);
    EXPECT_EQ(range_peek_state(&dst), init_uninitialized);
    // Read as a plain float it is refused.
    const table plain({sitem_entry{0, std::uint32_t(t_float), nullptr}}, 4);
    // The death test runs the call in a child process, so the states here are unchanged and the
    // destructs below still have to run.
    EXPECT_DEATH(tamrix_4_reinterpret_struct(&members.t, &members.t, &plain.t, &plain.t, &src,
                                             &dst, 0),
                 "uninitialized\\.");
    range_destruct(&dst);
    range_destruct(&src);
  }
  {  // nothing to do
    // With no entries and a size of 0 the data pointers may be null.
    const table empty({}, 0);
    tamrix_4_reinterpret_struct(&empty.t, &empty.t, &empty.t, &empty.t, nullptr, nullptr, 0);
  }
}

// Unlike a value whose bytes are all uninitialized, which passes its state on silently, a mixture
// has no single state to give the destination. Only src[0] is marked as written, so the 4 bytes of
// src[1] are missing from the 8 of dst; the elements in the message are bytes.
TEST_F(reinterpret_exports, a_tracked_value_of_mixed_bytes_is_reported) {
  const int t_uint = type_index_of(&gpu_ti<unsigned int>::info);
  const int t_ull = type_index_of(&gpu_ti<ull>::info);
  unsigned int src[2] = {1, 2};
  range_construct(&src[0]);
  range_write(&src[0], init_initialized);
  range_construct(&src[1]);
  ull dst = 0;
  range_construct(&dst);
  const table members({sitem_entry{0, std::uint32_t(t_uint + 1), nullptr},
                       sitem_entry{4, std::uint32_t(t_uint + 1), nullptr}},
                      8);
  const table to({sitem_entry{0, std::uint32_t(t_ull + 1), nullptr}}, 8);
  EXPECT_DEATH(tamrix_4_reinterpret_struct(&members.t, &members.t, &to.t, &to.t, src, &dst, 0),
               "TAMRIX: reinterpret: 4 of 8 elements are uninitialized!");
  range_destruct(&dst);
  range_destruct(&src[1]);
  range_destruct(&src[0]);
}

// ---------------------------------------------------------------------------------------------
// The layer

TEST_F(reinterpret_exports, the_layer_joins_two_words_low_first) {
  // The two words need no contents: only the nodes behind their handles are compared, low first.
  const tamrix::gpu_type<unsigned int> low, high;
  const tamrix::gpu_type<ull> v = ulong_from_uint_pair(low, high);
  op_base* joined = v.handle()->value.get();
  ASSERT_NE((dynamic_cast<OP_COMBINE<ull, 2>*>(joined)), nullptr);
  EXPECT_EQ(parts_of(joined),
            (std::vector<op_base*>{low.handle()->value.get(), high.handle()->value.get()}));

  auto f = values<float>(2);
  gpu_writer_base_impl* r = uint_element_reinterpret(f.data(), 1);
  // The call returns a new value that the caller owns, so it joins records and is deleted in
  // TearDown.
  records.emplace_back(r);
  op_base* bits = r->value.get();
  while (dynamic_cast<OP_COPY*>(bits)) bits = bits->ops[0].get();
  ASSERT_EQ(typeid(*bits), typeid(OP_REINTERPRET<unsigned int>));
}

}  // namespace
