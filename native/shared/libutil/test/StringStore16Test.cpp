#include <util/StringStore16.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

const char* const kPutFunction =
    "uint16_t util::StringStore16::StringStore16Impl::put(const std::string&)";
const char* const kGetFunction =
    "const std::string& util::StringStore16::StringStore16Impl::get(uint16_t)";

void expectAssertion(const std::function<void()>& call, const std::string& message,
                     const std::string& function)
{
    try {
        call();
        FAIL() << "no assertion: " << message;
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(message, e.getMessage());
        const auto* location = util::detail::findThrowLocation(e);
        ASSERT_NE(nullptr, location);
        EXPECT_EQ(function, location->getFunction());
    }
}

} // namespace

TEST(StringStore16Test, IdsAreDenseAndStable)
{
    util::StringStore16 store;
    EXPECT_EQ(0, store.put("alpha"));
    EXPECT_EQ(0, store.put("alpha"));
    EXPECT_EQ(1, store.put("beta"));
    EXPECT_EQ(2, store.put(""));
    EXPECT_EQ(2, store.put(std::string()));

    // Contents count, not just the C-string prefix.
    EXPECT_EQ(3, store.put(std::string("a\0b", 3)));
    EXPECT_EQ(4, store.put(std::string("a\0c", 3)));
    EXPECT_EQ(std::string("a\0c", 3), store.get(4));

    EXPECT_EQ("alpha", store.get(0));
    EXPECT_EQ("beta", store.get(1));
    EXPECT_EQ("", store.get(2));
}

TEST(StringStore16Test, ReferencesSurviveGrowth)
{
    util::StringStore16 store;
    const std::string& first = store.get(store.put("first"));
    for (int i = 0; i < 1000; ++i) {
        store.put("s" + std::to_string(i));
    }
    EXPECT_EQ("first", first);
    EXPECT_EQ(&first, &store.get(0));
}

TEST(StringStore16Test, UnknownIdFailsTheAssertion)
{
    util::StringStore16 store;
    expectAssertion([&] { store.get(0); }, "Assertion \"id < strings.size()\" failed.",
                    kGetFunction);
    store.put("x");
    EXPECT_EQ("x", store.get(0));
    expectAssertion([&] { store.get(1); }, "Assertion \"id < strings.size()\" failed.",
                    kGetFunction);
}

TEST(StringStore16Test, FullStoreRefusesOnlyNewStrings)
{
    util::StringStore16 store;
    for (int i = 0; i < 65535; ++i) {
        ASSERT_EQ(i, store.put(std::to_string(i)));
    }
    expectAssertion([&] { store.put("one more"); },
                    "Assertion \"stringMap.size() < (65535)\" failed.", kPutFunction);

    // Unchanged: known strings still resolve, the last id is still the last.
    EXPECT_EQ(12345, store.put("12345"));
    EXPECT_EQ(65534, store.put("65534"));
    EXPECT_EQ("65534", store.get(65534));
    expectAssertion([&] { store.get(65535); }, "Assertion \"id < strings.size()\" failed.",
                    kGetFunction);
    expectAssertion([&] { store.put("one more"); },
                    "Assertion \"stringMap.size() < (65535)\" failed.", kPutFunction);
}
