// Value regrouping: the values that a vector store writes form a vector group.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "counting_device.hpp"
#include "optimizer_fixture.hpp"
#include "tamrix.hpp"

namespace tamrix::test {
namespace {

TEST_F(optimizer, the_values_of_a_vector_store_form_a_vector_group) {
  // out[4i + k] = in[4i + k] + c, by an addition that can be a lane or by one that cannot (its
  // value is copied into the group).
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "values that cannot be lanes" : "values that can");
    std::vector<op_ptr> reads;
    optimised(
        [&] {
          impl::current_param_lists().clear();
          res_ptr in(gpu_ti<float>::info.uav_create(1)), out(gpu_ti<float>::info.uav_create(1));
          const op_ptr i4 = shl(uint_value("gid"), 2);
          const op_ptr c = value("c");
          for (unsigned int n = 0; n < 4; ++n) {
            const op_ptr at = n ? add(i4, k(n)) : i4;
            reads.push_back(in->read(at));
            out->write(at, copied ? binary("+", reads.back(), c) : add(reads.back(), c));
          }
        },
        [&] {
          std::vector<op_base*> values(4, nullptr);
          impl::varlist<impl::op_mem_write>::for_each_oldest_first([&](impl::op_mem_write* w) {
            auto& access = dynamic_cast<impl::op_mem&>(*w);
            ASSERT_TRUE(access.vec_link);
            ASSERT_LT(access.vec_lane, 4u);
            values[access.vec_lane] = w->ops[1].get();
          });
          ASSERT_NE(values[0], nullptr);
          ASSERT_TRUE(values[0]->vec_link);
          EXPECT_NE(values[0]->vec_link.get(), reads[0]->vec_link.get());
          for (std::uint32_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            ASSERT_NE(values[n], nullptr);
            EXPECT_EQ(values[n]->vec_link.get(), values[0]->vec_link.get());
            EXPECT_EQ(values[n]->vec_lane, n);
            EXPECT_EQ(dynamic_cast<impl::OP_COPY*>(values[n]) != nullptr, copied);
          }
        });
  }
}

// ---------------------------------------------------------------------------------------------
// Kernels whose stored values are grouped, run on Soft Metal with and without optimisation and
// compared with the host.

constexpr unsigned threads = 16;

struct regroup_runs : testing::Test {
  void TearDown() override { unsetenv("TAMRIX_OPTIMIZE"); }

  // Runs the test's kernel body unoptimised, then optimised.
  void both_modes(const std::function<void()>& body) {
    for (const char* optimise : {"0", "1"}) {
      SCOPED_TRACE(optimise[0] == '1' ? "optimised" : "unoptimised");
      setenv("TAMRIX_OPTIMIZE", optimise, 1);
      body();
    }
  }
  // One group of `threads` threads.
  template <class K>
  void sized(K& k) {
    k.set_local_size(d, threads);
    k.set_global_size(d, threads);
  }
  // What a kernel K of one buffer of `count` words stores there.
  template <class K>
  std::vector<unsigned int> stored_words(std::size_t count) {
    K k;
    sized(k);
    buffer<unsigned int> b(d, count);
    k.run(d, {&b}).wait();
    return b.to_vector();
  }

  device d = device::default_device();
};

// A variable set before an if and changed inside it, stored beside other values: the block's
// writes of the variable's register belong to no group of stored values, and happen only where
// the condition holds.
struct variable_set_in_a_block : kernel<variable_set_in_a_block> {
  void program() override {
    buffer_arg<unsigned int> out;
    const gpu_type<unsigned int> t = global_id();
    gpu_type<unsigned int> v = t + 2u;
    tamrix_if (t % 2u == 0u) {
      v = v * 2u + 9u;
    }
    out[4u * t] = t;
    out[4u * t + 1u] = 0u;
    out[4u * t + 2u] = v;
    out[4u * t + 3u] = 0u;
  }
};

TEST_F(regroup_runs, a_variable_changed_in_a_block_and_stored_beside_other_values) {
  both_modes([&] {
    const std::vector<unsigned int> out = stored_words<variable_set_in_a_block>(4 * threads);
    for (unsigned t = 0; t < threads; ++t) {
      const unsigned v = t % 2 == 0 ? (t + 2) * 2 + 9 : t + 2;
      EXPECT_EQ(out[4 * t], t) << t;
      EXPECT_EQ(out[4 * t + 1], 0u) << t;
      EXPECT_EQ(out[4 * t + 2], v) << t;
      EXPECT_EQ(out[4 * t + 3], 0u) << t;
    }
  });
}

// Four sums accumulated in a counted loop and stored side by side, the last only when odd.
struct accumulated_in_a_loop : kernel<accumulated_in_a_loop> {
  void program() override {
    buffer_arg<unsigned int> out;
    const gpu_type<unsigned int> t = global_id();
    gpu_type<unsigned int> a = t, b = 1u, c = t * 3u, e = 7u;
    for (auto& i : range(0u, t % 5u)) {
      a = a + i;
      b = b * 3u;
      c = c ^ i;
      tamrix_if ((i & 1u) == 1u) {
        e = e + t;
      }
    }
    out[4u * t] = a;
    out[4u * t + 1u] = b;
    out[4u * t + 2u] = c;
    out[4u * t + 3u] = e;
  }
};

TEST_F(regroup_runs, variables_of_a_loop_stored_side_by_side) {
  both_modes([&] {
    const std::vector<unsigned int> out = stored_words<accumulated_in_a_loop>(4 * threads);
    for (unsigned t = 0; t < threads; ++t) {
      unsigned a = t, m = 1, c = t * 3, e = 7;
      for (unsigned i = 0; i < t % 5; ++i) {
        a += i;
        m *= 3;
        c ^= i;
        if (i & 1) e += t;
      }
      EXPECT_EQ(out[4 * t], a) << t;
      EXPECT_EQ(out[4 * t + 1], m) << t;
      EXPECT_EQ(out[4 * t + 2], c) << t;
      EXPECT_EQ(out[4 * t + 3], e) << t;
    }
  });
}

// Values stored side by side, and further values of other types made from each of them: a
// float, an unsigned int and a 64-bit integer.
struct users_of_other_types : kernel<users_of_other_types> {
  void program() override {
    buffer_arg<unsigned int> out, bits;
    buffer_arg<float> floats;
    buffer_arg<unsigned long long> wide;
    const gpu_type<unsigned int> t = global_id();
    gpu_type<unsigned int> a[4];
    for (unsigned k = 0; k < 4; ++k) {
      a[k] = t * 2654435761u + (k * 0x01000193u);
      out[4u * t + k] = a[k];
    }
    floats[t] = convert<float>(a[0]) * 0.5f;
    bits[t] = a[1] ^ 0x7FFFFFFFu;
    wide[t] = convert<unsigned long long>(a[2]) * 3ull;
  }
};

TEST_F(regroup_runs, users_of_grouped_values_keep_their_own_types) {
  both_modes([&] {
    users_of_other_types k;
    sized(k);
    buffer<unsigned int> out(d, 4 * threads), bits(d, threads);
    buffer<float> floats(d, threads);
    buffer<unsigned long long> wide(d, threads);
    k.run(d, {&out, &bits, &floats, &wide}).wait();
    const std::vector<unsigned int> o = out.to_vector(), b = bits.to_vector();
    const std::vector<float> f = floats.to_vector();
    const std::vector<unsigned long long> w = wide.to_vector();
    for (unsigned t = 0; t < threads; ++t) {
      unsigned a[4];
      for (unsigned k = 0; k < 4; ++k) {
        a[k] = t * 2654435761u + k * 0x01000193u;
        EXPECT_EQ(o[4 * t + k], a[k]) << t;
      }
      EXPECT_EQ(f[t], float(a[0]) * 0.5f) << t;
      EXPECT_EQ(b[t], a[1] ^ 0x7FFFFFFFu) << t;
      EXPECT_EQ(w[t], (unsigned long long)a[2] * 3ull) << t;
    }
  });
}

// Constants stored side by side (the synchronisation preamble of the kernel uses some of them).
struct stored_constants : kernel<stored_constants> {
  void program() override {
    buffer_arg<unsigned int> out;
    const gpu_type<unsigned int> t = global_id();
    const unsigned int values[6] = {1u, 8u, 0x80000000u, 8u, 64u, 0u};
    for (unsigned k = 0; k < 6; ++k) out[6u * t + k] = gpu_type<unsigned int>(values[k]);
  }
};

TEST_F(regroup_runs, constants_stored_side_by_side) {
  both_modes([&] {
    const std::vector<unsigned int> out = stored_words<stored_constants>(6 * threads);
    const unsigned values[6] = {1u, 8u, 0x80000000u, 8u, 64u, 0u};
    for (unsigned t = 0; t < threads; ++t)
      for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(out[6 * t + k], values[k]) << t << " " << k;
  });
}

// Two values stored side by side, and their products with the thread's number, which form a
// group of their own: the first product is stored after an if, the second only inside it (and
// inside an if within). The first is ready when the if opens; the scheduler writes the second's
// statement inside the if, and the first must not join it there: its lane would be computed only
// where the condition holds and read after the block in every thread.
struct lane_read_after_a_block : kernel<lane_read_after_a_block> {
  void program() override {
    buffer_arg<float> in, out, inside, after;
    const gpu_type<unsigned int> t = global_id();
    const gpu_type<float> p = in[2u * t], q = in[2u * t + 1u];
    const gpu_type<float> y = p * 3.0f, x = q * 3.0f;
    out[2u * t] = y;
    out[2u * t + 1u] = x;
    const gpu_type<float> c = convert<float>(t);
    const gpu_type<float> b = y * c, a = x * c;
    tamrix_if (c > 5.0f) {
      tamrix_if (a > 40.0f) {
        inside[t] = a;
      }
    }
    after[t] = b;
  }
};

// The brace depth at position at of a kernel body.
int depth_at(const std::string& body, std::size_t at) {
  int depth = 0;
  for (std::size_t i = 0; i < at && i < body.size(); ++i) {
    if (body[i] == '{') ++depth;
    if (body[i] == '}') --depth;
  }
  return depth;
}

TEST_F(regroup_runs, a_lane_read_after_a_block_is_not_written_inside_it) {
  // The optimised text: the statement that writes the lane read by the store after the if (the
  // last buffer, gb5) stands before it in its block, not inside the if.
  {
    setenv("TAMRIX_OPTIMIZE", "1", 1);
    impl::tamrix_device dev = impl::tamrix_device::adopt(new test_device("X"));
    dev->backend_id = impl::backend_metal;
    dev->global_sync = false;  // no synchronisation buffer: the device has no memory
    lane_read_after_a_block k;
    k.set_local_size(device(dev.get()), threads);
    k.compile(device(dev.get()));
    auto* core = dynamic_cast<counting_core*>(slot_of(*k.handle(), *dev).core.get());
    ASSERT_NE(core, nullptr);
    const std::string text(core->text.begin(), core->text.end());
    const std::size_t from = text.find("\n)\n{\n");
    ASSERT_NE(from, std::string::npos) << text;
    const std::string body = text.substr(from + 4);
    const std::size_t store = body.find("\ngb5[");
    ASSERT_NE(store, std::string::npos) << body;
    // "gb5[...]=vN.l;": register vN, lane l.
    const std::size_t read = body.find(']', store) + 2, dot = body.find('.', read);
    ASSERT_EQ(body.compare(read - 1, 2, "=v"), 0) << body;
    const std::string reg = body.substr(read, dot - read);
    const char lane = body[dot + 1];
    // The statements that write the register: "vN = ", "vN.x = ", "vN.xy = " ...
    std::size_t writes_lane = std::string::npos;
    bool written_inside = false;  // the other lane's statement, in the if: the case is reached
    for (std::size_t at = body.find("\n" + reg); at < store; at = body.find("\n" + reg, at + 1)) {
      const std::size_t end = body.find(" = ", at);
      if (end == std::string::npos || end > body.find('\n', at + 1)) continue;
      const std::string lanes = body.substr(at + 1 + reg.size(), end - at - 1 - reg.size());
      if (!lanes.empty() && lanes[0] != '.') continue;  // another register
      written_inside = written_inside || depth_at(body, at) > depth_at(body, store);
      if (lanes.empty() || lanes.find(lane) != std::string::npos) writes_lane = at;
    }
    EXPECT_TRUE(written_inside) << body;
    ASSERT_NE(writes_lane, std::string::npos) << reg << "." << lane << " is never written in\n"
                                              << body;
    EXPECT_EQ(depth_at(body, writes_lane), depth_at(body, store)) << body;
  }
  // Every thread stores its product after the if, whether the condition held or not.
  both_modes([&] {
    lane_read_after_a_block k;
    sized(k);
    std::vector<float> values(2 * threads);
    for (unsigned i = 0; i < 2 * threads; ++i) values[i] = float(i % 3) * 0.5f + 1.0f;
    const std::vector<float> unset(threads, -1.0f);
    buffer<float> in(d, values), out(d, 2 * threads), inside(d, unset), after(d, unset);
    k.run(d, {&in, &out, &inside, &after}).wait();
    const std::vector<float> o = out.to_vector(), i = inside.to_vector(), r = after.to_vector();
    for (unsigned t = 0; t < threads; ++t) {
      SCOPED_TRACE(t);
      const float y = values[2 * t] * 3.0f, x = values[2 * t + 1] * 3.0f, c = float(t);
      EXPECT_EQ(o[2 * t], y);
      EXPECT_EQ(o[2 * t + 1], x);
      EXPECT_EQ(i[t], c > 5.0f && x * c > 40.0f ? x * c : -1.0f);
      EXPECT_EQ(r[t], y * c);
    }
  });
}

std::uint32_t rotl32(std::uint32_t x, unsigned n) { return n % 32 ? x << n % 32 | x >> (32 - n % 32) : x; }
std::uint16_t rotl16(std::uint16_t x, unsigned n) {
  return std::uint16_t(n % 16 ? x << n % 16 | x >> (16 - n % 16) : x);
}

// Rotations and shifts of unsigned and narrow values by counts computed beside them, stored side
// by side.
struct rotations_and_shifts : kernel<rotations_and_shifts> {
  void program() override {
    buffer_arg<unsigned int> words, rotated;
    buffer_arg<unsigned short> narrow, shifted, turned;
    const gpu_type<unsigned int> t = global_id();
    for (unsigned k = 0; k < 4; ++k) {
      const gpu_type<unsigned int> a = t * 2654435761u + k;
      const gpu_type<unsigned int> n = (a >> 5u) & 15u;
      words[4u * t + k] = a;
      rotated[4u * t + k] = rotate(a, n);
      const gpu_type<unsigned short> s = convert<unsigned short>(a);
      narrow[4u * t + k] = s;
      shifted[4u * t + k] = s << convert<unsigned short>(n);
      turned[4u * t + k] = rotate(s, n);
    }
  }
};

TEST_F(regroup_runs, rotations_and_shifts_of_unsigned_and_narrow_values) {
  using u16 = unsigned short;
  both_modes([&] {
    rotations_and_shifts k;
    sized(k);
    buffer<unsigned int> words(d, 4 * threads), rotated(d, 4 * threads);
    buffer<u16> narrow(d, 4 * threads), shifted(d, 4 * threads), turned(d, 4 * threads);
    k.run(d, {&words, &rotated, &narrow, &shifted, &turned}).wait();
    const std::vector<unsigned int> w = words.to_vector(), r = rotated.to_vector();
    const std::vector<u16> n16 = narrow.to_vector(), s = shifted.to_vector(),
                           u = turned.to_vector();
    for (unsigned i = 0; i < 4 * threads; ++i) {
      SCOPED_TRACE(i);
      const std::uint32_t a = (i / 4) * 2654435761u + i % 4, n = (a >> 5) & 15;
      EXPECT_EQ(w[i], a);
      EXPECT_EQ(r[i], rotl32(a, n));
      EXPECT_EQ(n16[i], u16(a));
      EXPECT_EQ(s[i], u16(u16(a) << n));
      EXPECT_EQ(u[i], rotl16(u16(a), n));
    }
  });
}

}  // namespace
}  // namespace tamrix::test
