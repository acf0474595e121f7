/*
 * Exercises a registry that maps an integer ID and a C++ type to a list of functions, and pins its
 * exact texts. Two small payload types are registered under various IDs, then invoked either with
 * a typed object pointer or with serialized bytes plus a type hash. Lookup failures come back as
 * error results on both routes, while a throwing handler is an error for a typed call and a log
 * line for a serialized one. Expected messages embed source locations, so the tests capture those
 * first and pass them along. The last test registers functions while another thread is calling.
 */
#include "ThreadTestSupport.h"

#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>

#include <gtest/gtest.h>

#include <boost/serialization/string.hpp>

#include <fmt/format.h>

#include <atomic>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace regtest {

// The type sits in a named namespace because its qualified name appears in expected messages and
// dumps, such as 'regtest::Metric'; renaming or moving it changes those texts.
struct Metric {
    int value = 0;
    std::string name;

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        // The same expression saves and loads, so the order of the fields is the byte format:
        // value is written first and must be read first.
        archive& value& name;
    }
};

// Its single int gives it a different serialized shape from Metric, which lets a test feed Metric
// bytes to a Sample handler and expect a deserialization error.
struct Sample {
    int depth = 0;

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& depth;
    }
};

} // namespace regtest

namespace {

using basics::container::FunctionRegistry;
using threadtest::CapturingLog;

// Builds the location text expected in messages: the bare file name without a directory, then the
// line held by the argument. Taking the line from a captured location keeps expectations correct
// when code above moves.
std::string here(const std::source_location& where)
{
    return fmt::format("FunctionRegistryTest.cpp:{}", where.line());
}

// Three functions share ID 5, but the call selects by type as well, so the Sample function must
// stay silent. The two Metric functions must run in the order of registration.
TEST(BasicsFunctionRegistry, CallsTypedFunctionsInOrder)
{
    FunctionRegistry registry;
    std::vector<std::string> calls;
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(
                        5, [&](const regtest::Metric& m) { calls.push_back("first " + m.name); })
                    .isSuccess());
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(
                        5, [&](const regtest::Metric& m) { calls.push_back("second " + m.name); })
                    .isSuccess());
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Sample>(
                        5, [&](const regtest::Sample&) { calls.push_back("sample"); })
                    .isSuccess());

    const regtest::Metric metric{1, "cpu"};
    // The object travels as an untyped pointer, so the type_info passed beside it has to match the
    // real type of the object.
    const util::Result result = registry.call(5, typeid(regtest::Metric), &metric);
    EXPECT_TRUE(result.isSuccess()) << result.toString();
    EXPECT_EQ(calls, (std::vector<std::string>{"first cpu", "second cpu"}));
}

// Covers the four ways a typed call can fail: unknown ID, known ID with another type, a handler
// that throws, and an empty handler.
TEST(BasicsFunctionRegistry, CallFailuresNameWhatAndWhere)
{
    FunctionRegistry registry;
    std::vector<std::string> calls;
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(7,
                                                       [&](const regtest::Metric&) {
                                                           // Recorded before the throw, so the list shows that
                                                           // this handler ran and that the next one under the
                                                           // same ID did not.
                                                           calls.push_back("first");
                                                           throw std::runtime_error("broken");
                                                       })
                    .isSuccess());
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(
                        7, [&](const regtest::Metric&) { calls.push_back("second"); })
                    .isSuccess());
    // A null function is accepted at registration; the failure shows when it is called, as the
    // standard bad_function_call exception.
    ASSERT_TRUE(registry.registerFunction<regtest::Sample>(8, nullptr).isSuccess());

    const regtest::Metric metric;
    const regtest::Sample sample;
    // Captured once and passed to each call, so the reported line is this one and not the line of
    // the call in the loop.
    const auto where = std::source_location::current();
    struct Case {
        int id;
        // Holding a reference is fine here because type_info objects live until the program ends.
        const std::type_info& type;
        const void* object;
        std::string message;
    };
    // The second case pairs a Metric pointer with typeid(double). The lookup by type is expected
    // to fail, so no handler gets to see the mismatched pointer.
    const Case cases[] = {
        {9, typeid(regtest::Metric), &metric,
         "FunctionRegistry: No type function registered with ID 9! (called at " + here(where) +
             ")"},
        {7, typeid(double), &metric,
         "FunctionRegistry: No type function type was registered for call type 'double'! "
         "(called at " +
             here(where) + ")"},
        {7, typeid(regtest::Metric), &metric,
         "FunctionRegistry: Exception occurred in type function 'regtest::Metric' (called at " +
             here(where) + "): broken"},
        {8, typeid(regtest::Sample), &sample,
         "FunctionRegistry: Exception occurred in type function 'regtest::Sample' (called at " +
             here(where) + "): bad_function_call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const util::Result result = registry.call(c.id, c.type, c.object, where);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.message(), c.message);
    }
    // Of the four cases just the third reaches a recording handler, hence a single entry.
    EXPECT_EQ(calls, std::vector<std::string>{"first"}) << "the throw stops the list";
}

// Bytes carry no C++ type, so the caller names it by hash. Both handlers under the ID receive the
// decoded object: value 12 and name "heap" give "a heap 12", then "b heap".
TEST(BasicsFunctionRegistry, SerializedCallDeserializesForTheHandlers)
{
    FunctionRegistry registry;
    std::vector<std::string> calls;
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(3,
                                                       [&](const regtest::Metric& m) {
                                                           calls.push_back(fmt::format(
                                                               "a {} {}", m.name, m.value));
                                                       })
                    .isSuccess());
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(
                        3, [&](const regtest::Metric& m) { calls.push_back("b " + m.name); })
                    .isSuccess());

    const auto bytes = basics::serializer::serialize(regtest::Metric{12, "heap"});
    ASSERT_TRUE(bytes.has_value());
    // The log takes debug messages, the level at which handler failures are reported, so its being
    // empty afterwards shows that nothing failed quietly behind the success result.
    CapturingLog log(util::Log::LEVEL_DEBUG);
    const util::Result result =
        registry.callSerialized(3, FunctionRegistry::typeHashOf<regtest::Metric>(), *bytes, &log);
    EXPECT_TRUE(result.isSuccess()) << result.toString();
    EXPECT_EQ(calls, (std::vector<std::string>{"a heap 12", "b heap"}));
    EXPECT_TRUE(log.lines().empty());
}

// Failures to find a function are returned as errors and need no log, so null is passed for it.
// The bytes "x" are not a real Metric; the expected messages speak of the ID or the hash, not of
// unreadable data.
TEST(BasicsFunctionRegistry, SerializedCallFailuresOfTheRegistry)
{
    FunctionRegistry registry;
    ASSERT_TRUE(
        registry.registerFunction<regtest::Metric>(3, [](const regtest::Metric&) {}).isSuccess());
    const auto where = std::source_location::current();
    const std::uint64_t metricHash = FunctionRegistry::typeHashOf<regtest::Metric>();

    const util::Result noId = registry.callSerialized(4, metricHash, "x", nullptr, where);
    ASSERT_TRUE(noId.isError());
    EXPECT_EQ(noId.message(), "FunctionRegistry: No deserialization type function registered "
                              "with ID 4! (called at " +
                                  here(where) + ")");

    // ID 3 exists but holds just a Metric function, so the hash of Sample finds no match.
    const util::Result noHash = registry.callSerialized(
        3, FunctionRegistry::typeHashOf<regtest::Sample>(), "x", nullptr, where);
    ASSERT_TRUE(noHash.isError());
    EXPECT_EQ(noHash.message(), "FunctionRegistry: No registered type function type hash matches "
                                "the call type hash! (called at " +
                                    here(where) + ")");
}

// Once a function is found, trouble with the bytes or inside the handler no longer changes the
// result: the call reports success and the reason goes to the log at debug level.
TEST(BasicsFunctionRegistry, SerializedFailuresOfTheFunctionsGoToTheLog)
{
    FunctionRegistry registry;
    int handled = 0;
    // Passed explicitly to the registration, because the log line names both where the function
    // was registered and where it was called.
    const auto registeredAt = std::source_location::current();
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Sample>(
                        1,
                        [&](const regtest::Sample& s) {
                            ++handled;
                            if (s.depth < 0) {
                                throw std::runtime_error("negative depth");
                            }
                        },
                        registeredAt)
                    .isSuccess());
    const std::uint64_t hash = FunctionRegistry::typeHashOf<regtest::Sample>();
    const auto where = std::source_location::current();
    const std::string locations =
        "(registered at " + here(registeredAt) + ", called at " + here(where) + ")";

    // Well-formed bytes: they decode to depth -1 and the handler itself then throws, unlike the
    // next input, which should fail while decoding.
    const auto negative = basics::serializer::serialize(regtest::Sample{-1});
    ASSERT_TRUE(negative.has_value());
    const auto otherType = basics::serializer::serialize(regtest::Metric{1, "m"});
    ASSERT_TRUE(otherType.has_value());
    struct Case {
        std::string bytes;
        std::string logged;
        int handledCalls;
    };
    // Running the same failing decode directly yields the expected error text, so the test does
    // not depend on the wording of the serialization library.
    regtest::Sample scratch;
    const std::string otherTypeError =
        basics::serializer::deserialize(*otherType, scratch).toString();
    const Case cases[] = {
        {"",
         "FunctionRegistry: Failed to deserialize, empty string of type 'regtest::Sample' " +
             locations,
         0},
        {*otherType,
         "FunctionRegistry: Failed to deserialize '" +
             basics::serializer::detail::escapeBytes(*otherType, 200) +
             "' of type 'regtest::Sample' " + locations + ": " + otherTypeError,
         0},
        {*negative,
         "FunctionRegistry: Exception occurred in typeFunc of type 'regtest::Sample' " + locations +
             ": negative depth",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // The two further calls at the end of each round run the handler again: for the negative
        // depth the counter reaches 3 before the next round resets it.
        handled = 0;
        CapturingLog debug(util::Log::LEVEL_DEBUG);
        EXPECT_TRUE(registry.callSerialized(1, hash, c.bytes, &debug, where).isSuccess());
        EXPECT_EQ(handled, c.handledCalls);
        ASSERT_EQ(debug.lines().size(), 1U);
        EXPECT_EQ(debug.lines()[0].text, c.logged);
        EXPECT_EQ(debug.lines()[0].level, util::Log::LEVEL_DEBUG);

        // With logging switched off, or with no log at all, the failure leaves no trace but the
        // call must still succeed.
        CapturingLog quiet(util::Log::LEVEL_NONE);
        EXPECT_TRUE(registry.callSerialized(1, hash, c.bytes, &quiet, where).isSuccess());
        EXPECT_TRUE(quiet.lines().empty());
        EXPECT_TRUE(registry.callSerialized(1, hash, c.bytes, nullptr, where).isSuccess());
    }
}

// Pins the text form. IDs sort as numbers, not as strings: 12 is registered before 5 yet printed
// after it, whereas string order would put "12" first.
TEST(BasicsFunctionRegistry, DumpIsSortedJson)
{
    FunctionRegistry registry;
    EXPECT_EQ(fmt::format("{}", registry), "{}");

    auto metric = [](const regtest::Metric&) {};
    auto sample = [](const regtest::Sample&) {};
    ASSERT_TRUE(registry.registerFunction<regtest::Sample>(12, sample).isSuccess());
    ASSERT_TRUE(registry.registerFunction<regtest::Metric>(5, metric).isSuccess());
    // Registering an equal callable again adds a second entry instead of replacing the first, so
    // the count becomes 2.
    ASSERT_TRUE(registry.registerFunction<regtest::Metric>(5, metric).isSuccess());
    EXPECT_EQ(fmt::format("{}", registry),
              R"({"5": [{"type": "regtest::Metric", "registeredFunctions": 2}], )"
              R"("12": [{"type": "regtest::Sample", "registeredFunctions": 1}]})");

    ASSERT_TRUE(registry.registerFunction<regtest::Sample>(5, sample).isSuccess());
    ASSERT_TRUE(registry.registerFunction<regtest::Metric>(-1, metric).isSuccess());
    EXPECT_EQ(registry.toString(),
              R"({"-1": [{"type": "regtest::Metric", "registeredFunctions": 1}], )"
              R"("5": [{"type": "regtest::Metric", "registeredFunctions": 2}, )"
              R"({"type": "regtest::Sample", "registeredFunctions": 1}], )"
              R"("12": [{"type": "regtest::Sample", "registeredFunctions": 1}]})");
}

/// Items may arrive while functions are still being registered: calls see the lists before or
/// after a registration, never one half made, and a handler may itself register.
TEST(BasicsFunctionRegistry, CallsDuringRegistrationSeeWholeLists)
{
    FunctionRegistry registry;
    std::atomic<int> seen{0};
    std::atomic<bool> done{false};
    const std::string bytes = *basics::serializer::serialize(regtest::Sample{2});
    std::thread receiver([&] {
        // Results are ignored on purpose: until the first registration lands, ID 9 is unknown and
        // the calls return errors.
        while (!done.load()) {
            const regtest::Sample sample{1};
            (void)registry.call(9, typeid(regtest::Sample), &sample);
            (void)registry.callSerialized(9, FunctionRegistry::typeHashOf<regtest::Sample>(),
                                          bytes, nullptr);
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(registry
                        .registerFunction<regtest::Sample>(
                            9, [&seen](const regtest::Sample&) { ++seen; })
                        .isSuccess());
    }
    // Must come before the join, since the receiver loops until it sees this flag.
    done = true;
    receiver.join();

    // No lock is held while the functions run.
    ASSERT_TRUE(registry
                    .registerFunction<regtest::Metric>(
                        9,
                        [&registry](const regtest::Metric&) {
                            (void)registry.registerFunction<regtest::Metric>(
                                10, [](const regtest::Metric&) {});
                        })
                    .isSuccess());
    const regtest::Metric metric{1, "m"};
    ASSERT_TRUE(registry.call(9, typeid(regtest::Metric), &metric).isSuccess());
    // Succeeds just because the handler called one line earlier registered ID 10 from inside its
    // own call.
    EXPECT_TRUE(registry.call(10, typeid(regtest::Metric), &metric).isSuccess());

    // Drops the counts left by the receiver thread. One further call then has to reach all 200
    // functions, which proves that no concurrent registration was lost; the Metric function under
    // the same ID does not count.
    seen = 0;
    const regtest::Sample sample{1};
    ASSERT_TRUE(registry.call(9, typeid(regtest::Sample), &sample).isSuccess());
    EXPECT_EQ(seen.load(), 200);
}

} // namespace
