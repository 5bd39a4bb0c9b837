// Global buffers of kernels and their memory-space descriptions: names, ids, address-space words,
// kernel parameter registration (buffer indices, mapped objects), sharing per host object and
// write loop, reservation of the size words.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bits/gpu_types.hpp"
#include "bits/il_writer2.hpp"
#include "bits/kernelcore.hpp"
#include "bits/il_writer_utils.hpp"
#include "bits/resource.hpp"
#include "buffer_fixture.hpp"
#include "tamrix_bits/kernel_memory.hpp"
#include "printing_errors.hpp"

namespace {

using namespace tamrix::impl;
using buffer_test::buffer_handle;
using namespace tamrix::impl::interface;

// A new write loop: generation state and the kernel's parameter lists start empty.
void new_write_loop() {
  reset_generation_state();
  current_param_lists().clear();
}

struct MemoryResources : buffer_test::BufferTest {
  void SetUp() override {
    BufferTest::SetUp();
    set_current_build_device(device);
    new_write_loop();
  }
  void TearDown() override {
    new_write_loop();
    set_current_build_device(nullptr);
    BufferTest::TearDown();
  }
};

using res_ptr = intrusive_ptr<resource_impl>;

// A kernel of the write loop's buffer of the given type made through its descriptor.
res_ptr buffer(const gpu_ti_base* type, std::uint32_t size_words = 1, texbuf* tex = nullptr,
               texbuf* tex2 = nullptr) {
  return res_ptr(tex == nullptr && tex2 == nullptr
                     ? type->uav_create(size_words)
                     : type->uav_create_fromtex(size_words, tex, tex2));
}

TEST_F(MemoryResources, DescriptionsAnswerNamePrefixWordsAndSpace) {
  struct row {
    resource_info* info;
    const char* name;
    const char* decl;
    const char* ptr;
    std::int32_t scope;
  };
  intrusive_ptr<resource_info> pb(new buffer_resource_info_scope<0>(&gpu_ti<int>::info));
  intrusive_ptr<resource_info> lb(new buffer_resource_info_scope<1>(&gpu_ti<int>::info));
  intrusive_ptr<resource_info> gb(new buffer_resource_info_global(&gpu_ti<float>::info, 1, nullptr));
  intrusive_ptr<resource_info> image(
      new image_resource_info(&gpu_ti<float>::info, {}, 2, false));
  const row rows[] = {{pb.get(), "pb0", "", "thread", 0},
                      {lb.get(), "lb1", "threadgroup", "threadgroup", 1},
                      {gb.get(), "gb2", "device", "device", 2},
                      {image.get(), "image3", "IMAGE", "IMAGE", 3}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.info->name(), r.name);
    EXPECT_STREQ(r.info->addrspace_metal().first, r.decl);
    EXPECT_STREQ(r.info->addrspace_metal().second, r.ptr);
    EXPECT_EQ(r.info->scope(), r.scope);
    EXPECT_FALSE(r.info->is_ptr());
    EXPECT_EQ(r.info->param_slot, -1);
    EXPECT_EQ(r.info->param_base, -1);
    EXPECT_EQ(r.info->dims, r.scope == 3 ? 2 : 1);
  }
  EXPECT_EQ(gb->ptr_type_name(), "float*");
  EXPECT_EQ(lb->ptr_type_name(), gpu_ti<int*>::info.type_name());
  EXPECT_EQ(gen_state().resource_counter, 4u);
  // Ids past 9 are written in full.
  gen_state().resource_counter = 10;
  intrusive_ptr<resource_info> lb10(new buffer_resource_info_scope<1>(&gpu_ti<int>::info));
  EXPECT_EQ(lb10->name(), "lb10");
}

TEST_F(MemoryResources, BufferArgumentsAreNumberedFromMinusTwo) {
  // The kernel's parameter and gather buffers come first: -2 and -1; the first user buffer 0.
  res_ptr params = buffer(&gpu_ti<unsigned int>::info);
  res_ptr gather = buffer(&gpu_ti<unsigned int>::info);
  res_ptr user = buffer(&gpu_ti<float>::info, 2);
  res_ptr user2 = buffer(&gpu_ti<half_float::half>::info);
  const res_ptr* all[] = {&params, &gather, &user, &user2};
  for (int i = 0; i < 4; ++i) {
    resource_info& d = *(*all[i])->mem_info;
    EXPECT_EQ(d.buffer_index, i - 2);
    EXPECT_EQ(d.name(), "gb" + std::to_string(i));
    EXPECT_EQ(d.map_res, nullptr);
    EXPECT_EQ(d.scope(), 2);
    EXPECT_EQ(gen_state().unmapped_params[i].get(), &d);
    EXPECT_EQ(current_param_lists().param_infos[i].get(), &d);
  }
  EXPECT_EQ(user->mem_info->type, &gpu_ti<float>::info);
  EXPECT_EQ(dynamic_cast<buffer_resource_info&>(*user->mem_info).size_words, 2u);
  EXPECT_TRUE(gen_state().mapped_params.empty());
  EXPECT_TRUE(current_param_lists().own_buffers.empty());
  // Plain element types reserve no parameter words at creation.
  EXPECT_EQ(current_param_lists().word_count, 0);
  EXPECT_EQ(user->mem_info->param_slot, -1);
}

TEST_F(MemoryResources, BuffersOverOneHostObjectShareTheirDescriptionInAWriteLoop) {
  buffer_handle t1 = make(16), t2 = make(16);
  res_ptr a = buffer(&gpu_ti<float>::info, 1, t1.get());
  res_ptr b = buffer(&gpu_ti<float>::info, 1, t2.get());
  res_ptr c = buffer(&gpu_ti<float>::info, 1, t1.get());
  EXPECT_EQ(a->mem_info.get(), c->mem_info.get());
  EXPECT_NE(a->mem_info.get(), b->mem_info.get());
  EXPECT_EQ(a->mem_info->map_res, t1.get());
  EXPECT_EQ(b->mem_info->map_res, t2.get());
  EXPECT_EQ(a->mem_info->name(), "gb0");
  EXPECT_EQ(b->mem_info->name(), "gb1");
  EXPECT_EQ(gen_state().mapped_params.size(), 2u);
  EXPECT_TRUE(gen_state().unmapped_params.empty());
  kernel_param_lists& k = current_param_lists();
  ASSERT_EQ(k.own_buffers.size(), 2u);
  EXPECT_EQ(k.own_buffers[0].get(), t1.get());
  EXPECT_EQ(k.own_buffers[1].get(), t2.get());
  EXPECT_EQ(k.own_infos[0].get(), a->mem_info.get());
  EXPECT_EQ(k.own_infos[1].get(), b->mem_info.get());
  // The description holds no reference to the host object: the buffer is released while the
  // kernel's weak reference sees it go.
  t2.reset();
  EXPECT_FALSE(k.own_buffers[1].valid());

  // The next write loop starts over: a new description with a new id.
  intrusive_ptr<resource_info> old = a->mem_info;
  new_write_loop();
  res_ptr d = buffer(&gpu_ti<float>::info, 1, t1.get());
  EXPECT_NE(d->mem_info.get(), old.get());
  EXPECT_EQ(d->mem_info->name(), "gb0");
}

TEST_F(MemoryResources, SecondHostObjectIsRecordedOnTheParameter) {
  buffer_handle t1 = make(16), t2 = make(16);
  res_ptr a = buffer(&gpu_ti<int>::info, 1, t1.get(), t2.get());
  EXPECT_EQ(a->mem_info->map_res, t1.get());
  EXPECT_EQ(a->mem_info->map_res2, t2.get());
}

TEST_F(MemoryResources, DebugBuffersReserveTheirSizeWordsOnceAtCreation) {
  buffer_handle t1 = make(16);
  current_param_lists().word_count = 5;
  res_ptr plain = buffer(&gpu_ti<int>::info, 2);
  EXPECT_EQ(current_param_lists().word_count, 5);
  res_ptr debug = buffer(gpu_ti<int>::info.checknan_type(), 2);
  EXPECT_EQ(debug->mem_info->param_slot, 5);
  EXPECT_EQ(current_param_lists().word_count, 7);
  res_ptr mapped = buffer(gpu_ti<float>::info.checknan_type(), 1, t1.get());
  EXPECT_EQ(mapped->mem_info->param_slot, 7);
  EXPECT_EQ(current_param_lists().word_count, 8);
  // A second buffer over the same object shares the slot.
  res_ptr again = buffer(gpu_ti<float>::info.checknan_type(), 1, t1.get());
  EXPECT_EQ(again->mem_info.get(), mapped->mem_info.get());
  EXPECT_EQ(current_param_lists().word_count, 8);

  // The size query's reservation: one value per buffer, three for a two-dimensional image, five
  // for an array image.
  reserve_size_words(*plain->mem_info, 1);
  EXPECT_EQ(plain->mem_info->param_slot, 8);
  reserve_size_words(*plain->mem_info, 1);
  EXPECT_EQ(current_param_lists().word_count, 9);
  intrusive_ptr<resource_info> image(new image_resource_info(&gpu_ti<float>::info, {}, 2, false));
  intrusive_ptr<resource_info> array(new image_resource_info(&gpu_ti<float>::info, {}, 2, true));
  reserve_size_words(*image, 1);
  EXPECT_EQ(current_param_lists().word_count, 12);
  reserve_size_words(*array, 2);
  EXPECT_EQ(array->param_slot, 12);
  EXPECT_EQ(current_param_lists().word_count, 22);
}

TEST_F(MemoryResources, BuffersAreListedWhileAlive) {
  std::size_t before = 0;
  varlist<global_buffer_base>::for_each_oldest_first([&](global_buffer_base*) { ++before; });
  {
    res_ptr a = buffer(&gpu_ti<double>::info);
    std::size_t n = 0;
    varlist<global_buffer_type_base<buffer_resource_info_global>>::for_each_oldest_first(
        [&](global_buffer_type_base<buffer_resource_info_global>* b) {
          EXPECT_EQ(static_cast<resource_impl*>(b), a.get());
          ++n;
        });
    EXPECT_EQ(n, 1u);
    EXPECT_NE(dynamic_cast<uav_base*>(a.get()), nullptr);
  }
  EXPECT_TRUE(varlist<global_buffer_type_base<buffer_resource_info_global>>::empty());
  std::size_t after = 0;
  varlist<global_buffer_base>::for_each_oldest_first([&](global_buffer_base*) { ++after; });
  EXPECT_EQ(after, before);
}

TEST_F(MemoryResources, BoolHasNoBuffers) {
  EXPECT_DEATH(gpu_ti<bool>::info.uav_create(1), "TAMRIX: Internal error.");
}


// The header layer's holders give back their handle only when they own it.
TEST_F(MemoryResources, HoldersGiveBackOnlyOwnedHandles) {
  resource_impl* r = nullptr;
  ASSERT_EQ(tamrix_4E_uav_create(&r, 2, 1), 0);
  const res_ptr kept(r);  // a second reference
  const unsigned int one = 1;
  gpu_writer_base_impl* v = tamrix_4_gpu_type_assign(&one, 2);
  const op_ptr constant = v->value.get();
  EXPECT_EQ(constant->use_count(), 2);
  for (const bool owns : {false, true}) {
    SCOPED_TRACE(owns);
    {
      tamrix::impl::resource_holder h;
      h.handle = r;
      h.owns = owns;
      tamrix::impl::value_holder w(v, owns);
    }
    EXPECT_EQ(r->use_count(), owns ? 1 : 2);
    EXPECT_EQ(constant->use_count(), owns ? 1 : 2);
  }
}

// The kernel memory exports.
TEST_F(MemoryResources, ExportsHandOutCountedBuffers) {
  resource_impl* a = nullptr;
  resource_impl* b = nullptr;
  ASSERT_EQ(tamrix_4E_uav_create(&a, 2, 1), 0);
  ASSERT_EQ(tamrix_4E_uav_create(&b, 2, 1), 0);
  EXPECT_EQ(a->use_count(), 1);
  EXPECT_EQ(a->mem_info->type, &gpu_ti<unsigned int>::info);
  EXPECT_EQ(b->mem_info->id, a->mem_info->id + 1);
  EXPECT_EQ(a->mem_info->buffer_index, -2);
  EXPECT_EQ(b->mem_info->buffer_index, -1);

  buffer_handle t = make(16);
  resource_impl* c = nullptr;
  resource_impl* d = nullptr;
  ASSERT_EQ(tamrix_4E_uav_create_fromtex(&c, t.get(), nullptr, 10, 1), 0);
  ASSERT_EQ(tamrix_4E_uav_create_fromtex(&d, t.get(), nullptr, 10, 1), 0);
  EXPECT_EQ(c->mem_info.get(), d->mem_info.get());
  EXPECT_EQ(c->use_count(), 1);
  for (resource_impl* r : {a, b, c, d}) tamrix_4_delete_resource_base(r);
}

TEST_F(MemoryResources, LocalMemoryOfADebugTypeIsRefused) {
  const printing_errors printing;  // the test reads the printed messages
  resource_impl* out = reinterpret_cast<resource_impl*>(0x10);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tamrix_4E_lds_create_fromsizescope(&out, 64, 1, 3), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAMRIX: Got exception: Local memory with debug type only allowed in CPU mode.\n");
  EXPECT_EQ(std::string(tamrix_4_ex_what()),
            "Local memory with debug type only allowed in CPU mode.");
  EXPECT_EQ(out, reinterpret_cast<resource_impl*>(0x10));
}

TEST_F(MemoryResources, LdsSizeOfAGlobalBufferIsAnInternalError) {
  res_ptr a = buffer(&gpu_ti<float>::info);
  EXPECT_DEATH(tamrix_4_lds_size(a.get()), "TAMRIX: Internal error.");
}


// Every scalar type and its debug flavour makes buffers of its own descriptor.
TEST_F(MemoryResources, EveryElementTypeMakesBuffersOfItsDescriptor) {
  for (int index = 0; index < 24; ++index) {
    if (index == 16 || index == 17) continue;  // bool has no memory
    const gpu_ti_base* type = type_index_table[index];
    SCOPED_TRACE(index);
    resource_impl* raw = type->uav_create(1);
    EXPECT_EQ(raw->use_count(), 0);
    res_ptr r(raw);
    EXPECT_EQ(r->mem_info->type, type);
    EXPECT_NE(dynamic_cast<buffer_resource_info_global*>(r->mem_info.get()), nullptr);
  }
}

TEST_F(MemoryResources, SecondHostObjectsAreRecordedAndReplaced) {
  buffer_handle t = make(16), s1 = make(16), s2 = make(16);
  // Without a first object: a new unmapped description that records the second one.
  res_ptr a = buffer(&gpu_ti<int>::info, 1, nullptr, s1.get());
  EXPECT_EQ(a->mem_info->map_res, nullptr);
  EXPECT_EQ(a->mem_info->map_res2, s1.get());
  EXPECT_EQ(a->mem_info->buffer_index, -2);
  // Over one object: a later second object replaces the earlier; a null one leaves it.
  res_ptr b = buffer(&gpu_ti<int>::info, 1, t.get(), s1.get());
  res_ptr c = buffer(&gpu_ti<int>::info, 1, t.get(), s2.get());
  EXPECT_EQ(b->mem_info.get(), c->mem_info.get());
  EXPECT_EQ(b->mem_info->map_res2, s2.get());
  res_ptr d = buffer(&gpu_ti<int>::info, 1, t.get(), nullptr);
  EXPECT_EQ(d->mem_info->map_res2, s2.get());
}

}  // namespace
