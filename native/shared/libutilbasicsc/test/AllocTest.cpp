/*
 * Tests the mark that a failed allocation leaves on its thread, the functions that note a result
 * in it, and string copies through a chosen allocator. The mark stays until it is cleared, so the
 * fixture clears it around each test to keep one test's failure out of the next.
 */
#include <zq/alloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <thread>

// Under the sanitizers an impossible allocation must return null, as it does without them.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    // The sanitizer runtime finds this function by its name, hence the C linkage, the default
    // visibility and `used`.
    return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

class ZqAlloc : public testing::Test {
protected:
    void SetUp() override { zq_alloc_clearFailed(); }
    void TearDown() override { zq_alloc_clearFailed(); }
};

TEST_F(ZqAlloc, FailureIsMarkedPerThread)
{
    // No allocator can serve half the address range. The volatile pointer keeps the compiler from
    // optimising the allocation away.
    void* volatile huge = zq_malloc(SIZE_MAX / 2);
    EXPECT_EQ(huge, nullptr);
    EXPECT_TRUE(zq_alloc_failed());

    // Starts as true, so the check below passes only if the thread really read an unset mark.
    bool otherThread = true;
    std::thread([&] { otherThread = zq_alloc_failed(); }).join();
    EXPECT_FALSE(otherThread);

    void* fine = zq_malloc(16); // a success does not clear the mark
    EXPECT_NE(fine, nullptr);
    EXPECT_TRUE(zq_alloc_failed());
    zq_free(fine);

    zq_alloc_clearFailed();
    EXPECT_FALSE(zq_alloc_failed());
}

TEST_F(ZqAlloc, NoteFunctions)
{
    int x = 0;
    EXPECT_EQ(zq_note_alloc(&x), &x);
    EXPECT_EQ(zq_note_map(nullptr), nullptr); // null is a valid mapping result's neighbour
    EXPECT_FALSE(zq_alloc_failed());
    // mmap reports failure as MAP_FAILED rather than null, so the two note functions set the mark
    // on different values.
    EXPECT_EQ(zq_note_map(MAP_FAILED), MAP_FAILED);
    EXPECT_TRUE(zq_alloc_failed());
    zq_alloc_clearFailed();
    EXPECT_EQ(zq_note_alloc(nullptr), nullptr);
    EXPECT_TRUE(zq_alloc_failed());
}

TEST_F(ZqAlloc, StrdupThroughAllocator)
{
    zq_Allocator def;
    zq_allocator_default(&def);
    EXPECT_EQ(def.user, nullptr);
    char* copy = zq_strdup_with("text", def);
    EXPECT_STREQ(copy, "text");
    std::free(copy); // default memory is free()-able
    def.release(zq_strdup_with("", def), def.user);

    struct Failing {
        static void* alloc(size_t, void* user)
        {
            ++*static_cast<int*>(user);
            return nullptr;
        }
        static void release(void*, void*) {}
    };
    // The count shows that the null came from the given allocator, asked once, with its `user`
    // pointer passed through.
    int calls = 0;
    const zq_Allocator failing = {Failing::alloc, Failing::release, &calls};
    EXPECT_EQ(zq_strdup_with("text", failing), nullptr);
    EXPECT_EQ(calls, 1);
}

} // namespace
