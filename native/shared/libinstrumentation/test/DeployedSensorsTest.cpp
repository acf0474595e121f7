#include "InstrumentationTestSupport.h"
#include "WaitUntil.h"

#include <agent/communication/OutOfMessageBuffersException.h>
#include <instrumentation/core/DeployedSensors.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/AssertionErrorException.h>

#include <protocols/messages/deployedsensors/InstrumentedMethod.pb-c.h>
#include <protocols/messages/deployedsensors/InstrumentedMethodUsingStringCache.pb-c.h>
#include <protocols/messages/deployedsensors/MethodMetaData.pb-c.h>
#include <protocols/messages/deployedsensors/MethodMetaDataUsingStringCache.pb-c.h>
#include <protocols/messages/shared/EmbeddedStringCache.pb-c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::communication::MessageAllocator;
using agent::communication::OutOfMessageBuffersException;
using instrumentation::core::DeployedSensors;
using instrumentation::core::DeployedSensorsRequestMessage;
using instrumentation::core::MethodRegistry;
using instrumentationtest::DescriptorFields;
using instrumentationtest::EncodedString;
using instrumentationtest::makeDescriptor;
using instrumentationtest::readString;
using instrumentationtest::StringField;
using instrumentationtest::utf8;
using DeployedResponse = Protocols__Messages__Deployedsensors__DeployedSensorsResponse;

// One listed method as the server reads it, with every string resolved, whichever form of the
// reply carried it.
struct Listed {
    std::optional<StringField> methodName;
    std::vector<StringField> parameterTypes;
    std::optional<StringField> returnType;
    std::optional<StringField> className;
    std::optional<StringField> fileName;
    std::vector<StringField> sensors;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed)
{
    out << "{method " << (listed.methodName ? listed.methodName->text : "<none>") << ", sensors";
    for (const auto& sensor : listed.sensors) {
        out << " " << sensor;
    }
    return out << "}";
}

// A reply unpacked, by method name (names are unique in these tests).
struct Reply {
    std::map<std::string, Listed> methods;
    bool hasTruncated = false;
    bool truncated = false;
    bool hasStringCache = false;
    // Cache ids of the sensor names, to show that equal names share one.
    std::map<std::string, std::set<std::int32_t>> sensorIds;
};

class DeployedSensorsTest : public ::testing::Test {
protected:
    agent::communication::MessageContext<DeployedSensorsRequestMessage>
    request(std::optional<bool> canHandleStringCache)
    {
        return instrumentationtest::makeRequest<DeployedSensorsRequestMessage>(
            requestAllocator,
            [&](Protocols__Messages__Deployedsensors__DeployedSensorsRequest& record) {
                if (canHandleStringCache) {
                    record.has_canhandlestringcache = 1;
                    record.canhandlestringcache = *canHandleStringCache;
                }
            });
    }

    Reply answer(std::optional<bool> canHandleStringCache)
    {
        DeployedResponse* response =
            sensors.handleRequest(registry, request(canHandleStringCache), replyAllocator);
        EXPECT_FALSE(response->has_contenttype);
        EXPECT_EQ(response->contenttype, 195);
        const auto unpacked = instrumentationtest::packAndUnpack(
            response, &protocols__messages__deployedsensors__deployed_sensors_response__unpack);
        Reply reply;
        reply.hasTruncated = unpacked->has_istruncated;
        reply.truncated = unpacked->istruncated;
        reply.hasStringCache = unpacked->stringcache != nullptr;
        for (std::size_t i = 0; i < unpacked->n_instrumentedmethod; ++i) {
            const auto& method = *unpacked->instrumentedmethod[i];
            const auto& meta = *method.methodmetadata;
            Listed listed{readString(meta.methodname), {},
                          readString(meta.returntype), readString(meta.classname),
                          readString(meta.filename),   {}};
            for (std::size_t p = 0; p < meta.n_parametertype; ++p) {
                listed.parameterTypes.push_back(*readString(meta.parametertype[p]));
            }
            for (std::size_t s = 0; s < method.n_sensor; ++s) {
                listed.sensors.push_back(*readString(method.sensor[s]));
            }
            reply.methods[listed.methodName->text] = listed;
        }
        const auto* cache = unpacked->stringcache;
        const auto lookup = [&](std::int32_t id) -> StringField {
            EXPECT_NE(cache, nullptr);
            EXPECT_GE(id, 0);
            EXPECT_LT(static_cast<std::size_t>(id), cache->n_string);
            return *readString(cache->string[id]);
        };
        for (std::size_t i = 0; i < unpacked->n_instrumentedmethodusingcache; ++i) {
            const auto& method = *unpacked->instrumentedmethodusingcache[i];
            const auto& meta = *method.methodmetadata;
            EXPECT_TRUE(meta.has_methodname);
            EXPECT_TRUE(meta.has_returntype);
            Listed listed{lookup(meta.methodname), {}, lookup(meta.returntype), {}, {}, {}};
            if (meta.has_classname) {
                listed.className = lookup(meta.classname);
            }
            if (meta.has_filename) {
                listed.fileName = lookup(meta.filename);
            }
            for (std::size_t p = 0; p < meta.n_parametertype; ++p) {
                listed.parameterTypes.push_back(lookup(meta.parametertype[p]));
            }
            for (std::size_t s = 0; s < method.n_sensor; ++s) {
                listed.sensors.push_back(lookup(method.sensor[s]));
                reply.sensorIds[listed.sensors.back().text].insert(method.sensor[s]);
            }
            reply.methods[listed.methodName->text] = listed;
        }
        return reply;
    }

    void TearDown() override { EXPECT_EQ(replyAllocator.getAllocatedSize(), 0u); }

    MessageAllocator requestAllocator{1 << 16};
    MessageAllocator replyAllocator{std::uint64_t{256} << 20};
    MethodRegistry registry;
    DeployedSensors sensors;
};

TEST_F(DeployedSensorsTest, FirstRegistrationOfAMethodWins)
{
    registry.addMethod(makeDescriptor(DescriptorFields(7).method("m7")));
    registry.addMethod(makeDescriptor(DescriptorFields(8).method("m8")));
    EXPECT_FALSE(sensors.isRegistered(7));
    sensors.registerInstrumentedMethod(7, {"b", "a"});
    sensors.registerInstrumentedMethod(7, {"c"});
    sensors.registerInstrumentedMethod(8, {"c", "a"});
    EXPECT_TRUE(sensors.isRegistered(7));

    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "string cache" : "plain");
        const Reply reply = answer(cache);
        ASSERT_EQ(reply.methods.size(), 2u);
        // The names in the set's order; the later registration of method 7 was dropped.
        EXPECT_EQ(reply.methods.at("m7").sensors, (std::vector<StringField>{utf8("a"), utf8("b")}));
        EXPECT_EQ(reply.methods.at("m8").sensors, (std::vector<StringField>{utf8("a"), utf8("c")}));
        EXPECT_FALSE(reply.hasTruncated);
        EXPECT_EQ(reply.hasStringCache, cache);
        if (cache) {
            // One cache entry for a name that two methods share.
            EXPECT_EQ(reply.sensorIds.at("a").size(), 1u);
        }
    }
}

TEST_F(DeployedSensorsTest, FieldRulesOfBothForms)
{
    const std::vector<EncodedString> signature = {
        EncodedString("int", 1209), EncodedString(std::string("str\0x", 5), 1209),
        EncodedString("u16", 1205), EncodedString("unset", 0)};
    // Flags say "no parameters, no return value": both are listed all the same.
    registry.addMethod(makeDescriptor(DescriptorFields(1)
                                          .method("full", 367)
                                          .cls("Cls")
                                          .file("f.py", 1205)
                                          .returns("R")
                                          .params(signature)));
    // Class and file name without a CCSID, or empty: left out.
    registry.addMethod(
        makeDescriptor(DescriptorFields(2).method("bare").cls("x", 0).file("").returns("")));
    sensors.registerInstrumentedMethod(1, {"Sensor-1"});
    sensors.registerInstrumentedMethod(2, {});

    const Listed full{StringField{"full", 367},
                      {utf8("int"), utf8("str"), StringField{"u16", 1205}, StringField{"unset", 0}},
                      utf8("R"),
                      utf8("Cls"),
                      StringField{"f.py", 1205},
                      {utf8("Sensor-1")}};
    const Listed bare{utf8("bare"), {}, utf8(""), std::nullopt, std::nullopt, {}};
    for (const std::optional<bool> cache :
         {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        SCOPED_TRACE(cache ? (*cache ? "string cache" : "cache refused") : "no cache field");
        const Reply reply = answer(cache);
        ASSERT_EQ(reply.methods.size(), 2u);
        EXPECT_EQ(reply.methods.at("full"), full);
        EXPECT_EQ(reply.methods.at("bare"), bare);
        EXPECT_EQ(reply.hasStringCache, cache.value_or(false));
    }
}

TEST_F(DeployedSensorsTest, MethodsTheRegistryDoesNotKnowAreLeftOut)
{
    registry.addMethod(makeDescriptor(DescriptorFields(1).method("known")));
    sensors.registerInstrumentedMethod(1, {"s"});
    sensors.registerInstrumentedMethod(2, {"s"});
    for (const bool cache : {false, true}) {
        const Reply reply = answer(cache);
        ASSERT_EQ(reply.methods.size(), 1u);
        EXPECT_TRUE(reply.methods.contains("known"));
    }
    // An empty registry of sensors gives an empty reply.
    DeployedSensors none;
    DeployedResponse* empty = none.handleRequest(registry, request(true), replyAllocator);
    EXPECT_EQ(empty->n_instrumentedmethodusingcache, 0u);
    EXPECT_FALSE(empty->has_istruncated);
    ASSERT_NE(empty->stringcache, nullptr);
    EXPECT_EQ(empty->stringcache->n_string, 0u);
    agent::communication::freeUnpackedMessage(&empty->base);
}

// Lists of methods at and around the limits of both forms. The reply is marked cut only when a
// method it could have listed was left out.
TEST_F(DeployedSensorsTest, LimitsCutTheReplyOnlyWhenAMethodIsLeftOut)
{
    struct Case {
        const char* name;
        std::optional<bool> cache;
        std::size_t known;   // recorded methods the registry knows
        std::size_t unknown; // recorded methods it does not know
        std::size_t listed;
        bool truncated;
    };
    const Case cases[] = {
        {"plain, exactly the limit", false, 5000, 0, 5000, false},
        {"plain, at the limit and unknown ones left", std::nullopt, 5000, 3, 5000, false},
        {"plain, one more", false, 5001, 0, 5000, true},
        {"cache, one more", true, 25001, 0, 25000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MethodRegistry methods;
        DeployedSensors deployed;
        for (std::size_t i = 0; i < c.known + c.unknown; ++i) {
            const std::uint64_t id = 0x1000 + i;
            if (i < c.known) {
                methods.addMethod(std::make_shared<instrumentation::core::DefaultMethodDesciptor>(
                    ("m" + std::to_string(i)).c_str(), id));
            }
            deployed.registerInstrumentedMethod(id, {"s"});
        }
        DeployedResponse* response =
            deployed.handleRequest(methods, request(c.cache), replyAllocator);
        EXPECT_EQ(response->n_instrumentedmethod + response->n_instrumentedmethodusingcache,
                  c.listed);
        EXPECT_EQ(response->has_istruncated, c.truncated);
        EXPECT_EQ(response->istruncated, c.truncated);
        EXPECT_EQ(response->stringcache != nullptr, c.cache.value_or(false));
        agent::communication::freeUnpackedMessage(&response->base);
    }
}

TEST_F(DeployedSensorsTest, RefusedBuffersLeaveNothingBehindAndFreeTheLock)
{
    for (std::uint64_t id = 1; id <= 9; ++id) {
        registry.addMethod(makeDescriptor(DescriptorFields(id)
                                              .method("m" + std::to_string(id))
                                              .params({EncodedString("p", 1209)})));
        sensors.registerInstrumentedMethod(id, {"a", "b"});
    }
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "string cache" : "plain");
        const auto context = request(cache);
        bool built = false;
        bool refusedWithoutCount = false;
        for (std::uint64_t limit = 0; limit < (1 << 16) && !built; limit += 8) {
            MessageAllocator allocator(limit);
            try {
                DeployedResponse* response = sensors.handleRequest(registry, context, allocator);
                EXPECT_EQ(response->n_instrumentedmethod + response->n_instrumentedmethodusingcache,
                          9u);
                agent::communication::freeUnpackedMessage(&response->base);
                built = true;
            } catch (const OutOfMessageBuffersException& e) {
                refusedWithoutCount |= std::string(e.what()) == "out of message buffers";
            }
            ASSERT_EQ(allocator.getAllocatedSize(), 0u) << limit;
            // The lock was released on the way out.
            EXPECT_TRUE(sensors.isRegistered(1));
        }
        EXPECT_TRUE(built);
        EXPECT_TRUE(refusedWithoutCount);
    }
}

TEST_F(DeployedSensorsTest, FullNameStoreRefusesTheMethod)
{
    std::set<std::string> names;
    for (int i = 0; i < 65535; ++i) {
        names.insert("s" + std::to_string(i));
    }
    sensors.registerInstrumentedMethod(1, names);
    try {
        sensors.registerInstrumentedMethod(2, {"one too many"});
        FAIL() << "no assertion";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("stringMap.size() < (65535)"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(sensors.isRegistered(2));
    // Names already stored still serve.
    sensors.registerInstrumentedMethod(3, {"s7"});
    EXPECT_TRUE(sensors.isRegistered(3));
}

TEST_F(DeployedSensorsTest, RepliesWhileMethodsAreRegistered)
{
    std::atomic<bool> done{false};
    std::thread registering([&] {
        for (std::uint64_t id = 1; id <= 2000; ++id) {
            registry.addMethod(
                makeDescriptor(DescriptorFields(id).method("m" + std::to_string(id))));
            sensors.registerInstrumentedMethod(id, {"s" + std::to_string(id % 7)});
        }
        done = true;
    });
    std::size_t last = 0;
    bool cache = false;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            const bool registered = done.load();
            DeployedResponse* response =
                sensors.handleRequest(registry, request(cache), replyAllocator);
            const std::size_t listed =
                response->n_instrumentedmethod + response->n_instrumentedmethodusingcache;
            EXPECT_GE(listed, last);
            last = listed;
            agent::communication::freeUnpackedMessage(&response->base);
            cache = !cache;
            return registered;
        },
        "the 2000 methods to be registered"));
    testsupport::joinWithin(registering, "the registering thread to end");
    EXPECT_EQ(answer(true).methods.size(), 2000u);
}

} // namespace
