#include "InstrumentationTestSupport.h"

#include <instrumentation/core/DefaultMethodDesciptor.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using instrumentation::core::computeClassId;
using instrumentation::core::DefaultMethodDesciptor;
using instrumentation::core::formatMethodDescriptor;
using instrumentation::core::MethodDescriptorPtr;
using instrumentation::core::MethodRegistry;
using instrumentationtest::DescriptorFields;
using instrumentationtest::EncodedString;
using instrumentationtest::makeDescriptor;

TEST(MethodDescriptorTest, FormatShowsIdAndNames)
{
    EXPECT_EQ(formatMethodDescriptor(std::make_shared<DefaultMethodDesciptor>("<unknown>", 0)),
              "MethodId(0x0000000000000000), C='<unknown>' M='<unknown>' F='<unknown>'");
    const auto shop = makeDescriptor(
        DescriptorFields(0xfedcba9876543210).cls("Shop").method("buy").file("shop.py"));
    EXPECT_EQ(formatMethodDescriptor(shop),
              "MethodId(0xfedcba9876543210), C='Shop' M='buy' F='shop.py'");
    EXPECT_EQ(formatMethodDescriptor(nullptr), "<null>");
}

TEST(MethodDescriptorTest, ClassIdIsTheLeadingMd5BytesBigEndian)
{
    const struct {
        std::string className;
        std::uint64_t classId;
    } cases[] = {
        {"", 0xd41d8cd98f00b204},
        {"<unknown>", 0x2f6bac66cece4acf},
        {"com.example.Shop", 0xf8f01bd6bb4fb21d},
        {"caf\xc3\xa9", 0x07117fe4a1ebd544},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        EXPECT_EQ(computeClassId(*makeDescriptor(DescriptorFields().cls(c.className))), c.classId);
    }
}

TEST(MethodDescriptorTest, DefaultDescriptorNamesEverythingAlike)
{
    const DefaultMethodDesciptor named("run", 42);
    EXPECT_EQ(named.getMethodId(), 42u);
    for (const EncodedString* text :
         {&named.getClassName(), &named.getMethodName(), &named.getFileName()}) {
        EXPECT_EQ(*text, EncodedString("run", 1209));
    }
    EXPECT_EQ(named.getReturnType(), EncodedString("run", 1209));
    EXPECT_EQ(named.getBasePath().ccsid(), 0);
    EXPECT_TRUE(named.getBasePath().empty());
    EXPECT_TRUE(named.isNoReturnValueMethod());
    EXPECT_TRUE(named.isNoParamMethod());
    EXPECT_FALSE(named.isAgentMethod());
    EXPECT_FALSE(named.isWorkerCacheBypassed());
    std::vector<EncodedString> signature{EncodedString("stale", 1209)};
    named.getSignature(signature);
    EXPECT_TRUE(signature.empty());

    // A null name is the empty UTF-8 text.
    const DefaultMethodDesciptor unnamed(nullptr, 1);
    EXPECT_EQ(unnamed.getMethodName(), EncodedString("", 1209));
}

TEST(MethodRegistryTest, SecondDescriptorOfAnIdReplacesTheFirst)
{
    MethodRegistry registry;
    std::vector<MethodDescriptorPtr> seen;
    registry.addListener(&seen, [&](MethodDescriptorPtr d) { seen.push_back(std::move(d)); });

    const auto first = makeDescriptor(DescriptorFields(5).method("first"));
    const auto second = makeDescriptor(DescriptorFields(5).method("second"));
    registry.addMethod(first);
    registry.addMethod(makeDescriptor(DescriptorFields(6)));
    registry.addMethod(second);

    EXPECT_EQ(registry.size(), 2u);
    EXPECT_TRUE(registry.hasMethod(5));
    EXPECT_EQ(registry.getMethod(5), second);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], first);
    EXPECT_EQ(seen[2], second);
}

TEST(MethodRegistryTest, FixedDescriptorsAreNoEntries)
{
    MethodRegistry registry;
    for (const std::uint64_t id : {std::uint64_t{0}, MethodRegistry::EMPTY_METHOD_ID}) {
        EXPECT_FALSE(registry.hasMethod(id));
        EXPECT_EQ(registry.getMethod(id), nullptr);
    }
    EXPECT_EQ(registry.size(), 0u);
}

TEST(MethodRegistryTest, ListenersAreKeyedByTheirObject)
{
    MethodRegistry registry;
    int a = 0;
    int b = 0;
    std::vector<std::string> calls;
    const void* low = &a < &b ? static_cast<const void*>(&a) : &b;
    const void* high = low == &a ? static_cast<const void*>(&b) : &a;
    // Added high key first; they are called in ascending key order all the same.
    registry.addListener(high, [&](MethodDescriptorPtr) { calls.push_back("high"); });
    registry.addListener(low, [&](MethodDescriptorPtr) { calls.push_back("low"); });
    // A second listener under a key present keeps the first one.
    registry.addListener(low, [&](MethodDescriptorPtr) { calls.push_back("replacement"); });

    registry.addMethod(makeDescriptor(DescriptorFields(1)));
    EXPECT_EQ(calls, (std::vector<std::string>{"low", "high"}));

    calls.clear();
    registry.removeListener(low);
    registry.removeListener(&calls); // never added: nothing changes
    registry.addMethod(makeDescriptor(DescriptorFields(2)));
    EXPECT_EQ(calls, (std::vector<std::string>{"high"}));
}

TEST(MethodRegistryTest, EmptyListenerFailsAfterTheUpdateAndFreesTheLocks)
{
    MethodRegistry registry;
    registry.addListener(&registry, instrumentation::core::IMethodRegistry::Listener());
    EXPECT_THROW(registry.addMethod(makeDescriptor(DescriptorFields(9))), std::bad_function_call);
    // Both locks were released: the registry answers and accepts listeners again.
    EXPECT_TRUE(registry.hasMethod(9));
    registry.removeListener(&registry);
    registry.addMethod(makeDescriptor(DescriptorFields(10)));
    EXPECT_EQ(registry.size(), 2u);
}

TEST(MethodRegistryTest, DebugLineShowsTheSizeAfterANewId)
{
    struct Case {
        const char* name;
        bool setLogging;
        bool flag;
        int logLevel;
        std::vector<std::string> lines;
    };
    const std::string text1 =
        "MethodRegistry::addMethod(size=1) - MethodId(0x0000000000000011), C='cls' M='a' "
        "F='file.py'";
    const std::string text2 =
        "MethodRegistry::addMethod(size=2) - MethodId(0x0000000000000012), C='cls' M='b' "
        "F='file.py'";
    const std::vector<Case> cases = {
        {"flag on", true, true, util::Log::LEVEL_FINEST, {text1, text2}},
        {"flag off", true, false, util::Log::LEVEL_FINEST, {}},
        {"log above debug", true, true, util::Log::LEVEL_NONE, {}},
        {"no logging set", false, true, util::Log::LEVEL_FINEST, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::RecordingLog log(c.logLevel);
        util::RuntimeConfig runtimeConfig;
        runtimeConfig.setBoolean("debugLogMethodRegistryActivitiesNative", c.flag,
                                 util::RuntimeConfig::PRIORITY_HIGHEST, false);
        MethodRegistry registry;
        if (c.setLogging) {
            registry.setLogging(&log, &runtimeConfig);
        }
        registry.addMethod(makeDescriptor(DescriptorFields(0x11).method("a")));
        // Re-adding a registered id writes nothing.
        registry.addMethod(makeDescriptor(DescriptorFields(0x11).method("a2")));
        registry.addMethod(makeDescriptor(DescriptorFields(0x12).method("b")));
        std::vector<std::string> texts;
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, util::Log::LEVEL_DEBUG);
            texts.push_back(line.text);
        }
        EXPECT_EQ(texts, c.lines);
    }
}

TEST(MethodRegistryTest, ConcurrentAddsReachEveryListenerOnce)
{
    MethodRegistry registry;
    std::atomic<int> notified{0};
    registry.addListener(&notified, [&](MethodDescriptorPtr) { ++notified; });
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const auto id = static_cast<std::uint64_t>(t * PER_THREAD + i);
                registry.addMethod(makeDescriptor(DescriptorFields(id)));
                EXPECT_NE(registry.getMethod(id), nullptr);
                // Ids of the other threads, which may or may not be there yet.
                registry.hasMethod(id ^ 1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(registry.size(), static_cast<std::uint32_t>(THREADS * PER_THREAD));
    EXPECT_EQ(notified.load(), THREADS * PER_THREAD);
}

} // namespace
