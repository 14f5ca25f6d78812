// TensorHandle: one slot reference per handle, copies add one, drops give one
// back; a handle to another pool's descriptor is refused.
#include <gtest/gtest.h>

#include "memory/tensor_handle.hpp"
#include "pool_fixture.hpp"

namespace tavik {
namespace {

const std::vector<uint64_t> kShape{2, 2};

TEST(TensorHandle, DropFreesAndTheNextAllocationRaisesTheGeneration) {
    auto pool = test::small_pool();
    ASSERT_TRUE(pool);
    Tensor first;
    {
        // The handle holds the slot's only reference. Leaving this block drops it, which frees the
        // slot and clears its bytes.
        auto h = TensorHandle::alloc(pool, kShape, TensorDtype::Float32, Device::cpu());
        ASSERT_TRUE(h);
        first = h->tensor();
        auto bytes = pool->data_slice_mut(first);
        ASSERT_TRUE(bytes);
        (*bytes)[0] = 7;
    }
    const SlotRecord& s = pool->slots().slot(first.slot_id);
    EXPECT_EQ(s.state.load(), kSlotFree);
    EXPECT_EQ(pool->data_ptr(first)[0], 0);  // cleared on return
    auto again = TensorHandle::alloc(pool, kShape, TensorDtype::Float32, Device::cpu());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tensor().slot_id, first.slot_id);
    // The freed slot is the next one handed out, one generation on, so the old descriptor no
    // longer matches it.
    EXPECT_EQ(again->tensor().generation, first.generation + 1);
}

TEST(TensorHandle, CopiesShareTheSlot) {
    auto pool = test::small_pool();
    ASSERT_TRUE(pool);
    auto h = TensorHandle::alloc(pool, kShape, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(h);
    const Tensor t = h->tensor();
    const SlotRecord& s = pool->slots().slot(t.slot_id);
    EXPECT_EQ(s.refcount.load(), 1u);
    // Moving the handle transfers its reference without adding one, and the optional lets the
    // first holder be dropped midway through the test.
    std::optional<TensorHandle> first(std::move(*h));
    TensorHandle copy = *first;
    EXPECT_EQ(s.refcount.load(), 2u);
    (*pool->data_slice_mut(t))[1] = 42;
    // Dropping one of two holders only lowers the count, and the byte written through the first
    // stays readable through the copy.
    first.reset();
    EXPECT_EQ(s.refcount.load(), 1u);
    auto bytes = pool->data_slice(copy.tensor());
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[1], 42);

    TensorHandle moved = std::move(copy);  // a move adds and drops nothing
    EXPECT_EQ(s.refcount.load(), 1u);
    { TensorHandle drop = std::move(moved); }
    EXPECT_EQ(s.state.load(), kSlotFree);
}

TEST(TensorHandle, FromOwnedRefusesAnotherPool) {
    auto pool = test::small_pool(4096, 4, 1);
    ASSERT_TRUE(pool);
    // Pool id 3 against a pool of id 1: from_owned refuses it and names both ids.
    Tensor t = Tensor::make(3, 0, 1, 0, kShape, TensorDtype::UInt8, Device::cpu());
    auto h = TensorHandle::from_owned(t, pool);
    EXPECT_EQ(test::error_text(h),
              "Invalid tensor descriptor: TensorHandle::from_owned: tensor.pool_id (3) does not match "
              "pool.pool_id (1)");
}

// Nothing else holds the pool file: it goes with its last handle.
TEST(TensorHandle, LastHandleUnmapsAndRemovesTheFile) {
    auto pool = test::small_pool();
    ASSERT_TRUE(pool);
    const std::string path = pool->path();
    std::weak_ptr<TensorPool> weak = pool;
    // The pool pointer is moved into alloc, so the handle holds the only strong reference, and the
    // weak pointer shows when the pool goes.
    auto h = TensorHandle::alloc(std::move(pool), kShape, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(h);
    EXPECT_FALSE(weak.expired());
    { TensorHandle drop = std::move(*h); }
    // Dropping the handle ended the pool, and its file went with it.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tavik
