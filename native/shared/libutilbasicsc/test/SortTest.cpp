#include <zq/sort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Elements of `size` bytes whose key is the first byte; the rest is a payload that tells
// equal keys apart, so a sort that loses or duplicates elements is caught.
struct Layout {
    size_t size;
};

int compareFirstByte(const void* a, const void* b)
{
    return static_cast<int>(*static_cast<const uint8_t*>(a)) -
           static_cast<int>(*static_cast<const uint8_t*>(b));
}

std::vector<std::string> makeElements(size_t count, size_t size, int pattern, std::mt19937& rng)
{
    std::vector<std::string> elements(count, std::string(size, '\0'));
    for (size_t i = 0; i < count; ++i) {
        uint8_t key = 0;
        switch (pattern) {
        case 0:
            key = static_cast<uint8_t>(rng() % 251);
            break; // random
        case 1:
            key = static_cast<uint8_t>(i * 250 / std::max<size_t>(count, 1));
            break; // sorted
        case 2:
            key = static_cast<uint8_t>(250 - i * 250 / std::max<size_t>(count, 1));
            break;
        case 3:
            key = 17;
            break; // all equal
        case 4:
            key = static_cast<uint8_t>(rng() % 3);
            break; // few distinct
        default:
            key = static_cast<uint8_t>(i < count / 2 ? i : count - i); // organ pipe
        }
        elements[i][0] = static_cast<char>(key);
        for (size_t b = 1; b < size; ++b) {
            elements[i][b] = static_cast<char>((i >> (8 * ((b - 1) % 4))) & 0xff);
        }
    }
    return elements;
}

TEST(ZqQsort, SortsEveryShapeAndElementSize)
{
    std::mt19937 rng(12345);
    for (size_t size : {1, 4, 8, 12, 24}) {
        for (size_t count : {0, 1, 2, 6, 7, 8, 40, 41, 100, 1000}) {
            for (int pattern = 0; pattern < 6; ++pattern) {
                SCOPED_TRACE("size " + std::to_string(size) + " count " + std::to_string(count) +
                             " pattern " + std::to_string(pattern));
                const std::vector<std::string> elements = makeElements(count, size, pattern, rng);
                // 8-aligned storage, so that sizes that are multiples of 8 swap by words.
                std::vector<uint64_t> storage((count * size + 7) / 8 + 1);
                char* base = reinterpret_cast<char*>(storage.data());
                for (size_t i = 0; i < count; ++i) {
                    std::memcpy(base + i * size, elements[i].data(), size);
                }

                zq_qsort(base, count, size, compareFirstByte);

                std::vector<std::string> sorted;
                for (size_t i = 0; i < count; ++i) {
                    sorted.emplace_back(base + i * size, size);
                }
                EXPECT_TRUE(std::is_sorted(
                    sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
                        return static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0]);
                    }));
                std::vector<std::string> expected = elements;
                std::sort(expected.begin(), expected.end());
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(sorted, expected); // the same elements, none lost or torn
            }
        }
    }
}

int compareUint64(const void* a, const void* b)
{
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    return x < y ? -1 : x > y ? 1 : 0;
}

TEST(ZqQsort, UnalignedBaseSwapsBytewise)
{
    std::mt19937_64 rng(99);
    const size_t count = 500;
    std::vector<uint64_t> values(count);
    for (uint64_t& v : values) {
        v = rng();
    }
    std::vector<char> storage(count * 8 + 1);
    char* base = storage.data() + 1; // an element size of 8, but an odd address
    std::memcpy(base, values.data(), count * 8);

    zq_qsort(base, count, 8, compareUint64);

    std::sort(values.begin(), values.end());
    std::vector<uint64_t> sorted(count);
    std::memcpy(sorted.data(), base, count * 8);
    EXPECT_EQ(sorted, values);
}

// McIlroy's adversary ("A killer adversary for quicksort"), mirrored: it decides the order
// while the sort compares, so that every pivot lands among the largest elements and the part
// left of it is nearly the whole range. Tracks how deep the stack gets in the comparisons.
struct Adversary {
    std::vector<int> value;
    int gas = 0;
    int solid = 0;
    int candidate = 0;
    int top = 0;
    uintptr_t lowestFrame = UINTPTR_MAX;
    uintptr_t highestFrame = 0;
};
Adversary* g_adversary = nullptr;

int adversaryCompare(const void* pa, const void* pb)
{
    Adversary& s = *g_adversary;
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    s.lowestFrame = std::min(s.lowestFrame, frame);
    s.highestFrame = std::max(s.highestFrame, frame);

    const int x = *static_cast<const int*>(pa);
    const int y = *static_cast<const int*>(pb);
    if (s.value[x] == s.gas && s.value[y] == s.gas) {
        s.value[x == s.candidate ? x : y] = s.top - s.solid++;
    }
    if (s.value[x] == s.gas) {
        s.candidate = x;
    } else if (s.value[y] == s.gas) {
        s.candidate = y;
    }
    return s.value[x] - s.value[y];
}

TEST(ZqQsort, StackStaysShallowAgainstAnAdversary)
{
    const int count = 5000;
    Adversary adversary;
    adversary.gas = 0;
    adversary.top = count;
    adversary.value.assign(count, adversary.gas);
    std::vector<int> items(count);
    for (int i = 0; i < count; ++i) {
        items[i] = i;
    }
    g_adversary = &adversary;
    zq_qsort(items.data(), items.size(), sizeof(int), adversaryCompare);
    g_adversary = nullptr;

    for (int i = 1; i < count; ++i) {
        ASSERT_LE(adversary.value[items[i - 1]], adversary.value[items[i]]) << i;
    }
    // Recursion into the smaller part keeps the depth near log2(5000) = 13 frames; recursing
    // into the left part always would take thousands here.
    EXPECT_LT(adversary.highestFrame - adversary.lowestFrame, 64u * 1024u);
}

} // namespace
