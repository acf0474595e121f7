#include <agent/ConcurrentCachedStrings.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigHub.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>

#include "../../libprotostream/test/WireReader.h"

#include <protocols/messages/MethodMetaDataResponse.pb-c.h>
#include <protocols/messages/StringResponse.pb-c.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::ConcurrentCachedStrings;
using agent::PreemptiveResolutionHandler;
using agent::communication::SerializedUniqueMessage;
using basics::string::EncodedString;
using instrumentation::core::MethodDescriptor;
using instrumentation::core::MethodDescriptorPtr;
using logtest::RecordingLog;
using util::Log;

// A method with parameters, a return type and texts in several character sets.
class RichDescriptor final : public MethodDescriptor {
public:
    RichDescriptor(std::uint64_t id, std::string name) : m_id(id), m_method(std::move(name), 1209)
    {
    }
    std::uint64_t getMethodId() const override { return m_id; }
    const EncodedString& getClassName() const override { return m_class; }
    const EncodedString& getMethodName() const override { return m_method; }
    const EncodedString& getFileName() const override { return m_file; }
    const EncodedString& getBasePath() const override { return m_base; }
    bool isNoReturnValueMethod() const override { return !m_returns; }
    EncodedString getReturnType() const override { return EncodedString("str", 367); }
    bool isNoParamMethod() const override { return m_params.empty(); }
    void getSignature(std::vector<EncodedString>& out) const override { out = m_params; }
    bool isAgentMethod() const override { return true; }
    bool isWorkerCacheBypassed() const override { return false; }

    bool m_returns = false;
    std::vector<EncodedString> m_params;
    EncodedString m_base;

private:
    std::uint64_t m_id;
    EncodedString m_class{"app.Handler", 1209};
    EncodedString m_method;
    EncodedString m_file{"handler.py", 1209};
};

struct SentMessage {
    std::int32_t type;
    std::vector<std::uint8_t> bytes;
};

class PreemptiveResolutionHandlerTest : public ::testing::Test {
protected:
    std::unique_ptr<PreemptiveResolutionHandler> makeHandler(bool withStrings = true,
                                                             bool byDefault = false)
    {
        PreemptiveResolutionHandler::Services services;
        services.log = &log;
        services.methodRegistry = &registry;
        services.cachedStrings = withStrings ? &strings : nullptr;
        services.configHub = &hub;
        services.allocator = &allocator;
        services.preemptByDefault = byDefault;
        services.send = [this](SerializedUniqueMessage&& message) {
            if (failSending) {
                throw std::runtime_error("server unreachable");
            }
            SentMessage sent{message.getMessageType(),
                             std::vector<std::uint8_t>(message.getPackedSize())};
            message.packTo(sent.bytes.data());
            this->sent.push_back(std::move(sent));
            held.push_back(std::move(message));
        };
        return std::make_unique<PreemptiveResolutionHandler>(std::move(services));
    }

    void configure(const char* json)
    {
        hub.resolveHive(agent::config::structured::CONFIG_HIVE_1).update(json);
    }

    static std::string text(const Protocols__Dispatching__String* field)
    {
        return field == nullptr || !field->has_value
                   ? std::string("<none>")
                   : std::string(reinterpret_cast<const char*>(field->value.data),
                                 field->value.len);
    }

    // The method ids of a sent method-metadata message, in wire order.
    std::vector<std::uint64_t> methodIds(const SentMessage& message)
    {
        EXPECT_EQ(message.type, 38);
        auto* response = protocols__messages__method_meta_data_response__unpack(
            nullptr, message.bytes.size(), message.bytes.data());
        std::vector<std::uint64_t> ids;
        if (response == nullptr) {
            ADD_FAILURE() << "does not unpack";
            return ids;
        }
        for (std::size_t i = 0; i < response->n_methodmetadata; ++i) {
            ids.push_back(response->methodmetadata[i]->methodid);
        }
        protobuf_c_message_free_unpacked(&response->base, nullptr);
        return ids;
    }

    RecordingLog log{Log::LEVEL_FINEST};
    instrumentation::core::MethodRegistry registry;
    util::RuntimeConfig runtime;
    ConcurrentCachedStrings strings{&log, 5120, 30000, &runtime, nullptr, false};
    agent::config::structured::ConfigHub hub{&log};
    agent::communication::MessageAllocator allocator{1 << 20};
    bool failSending = false;
    std::vector<SentMessage> sent;
    std::vector<SerializedUniqueMessage> held;
};

TEST_F(PreemptiveResolutionHandlerTest, OffByDefaultCollectsAndSendsNothing)
{
    auto handler = makeHandler();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":false}})");
    registry.addMethod(std::make_shared<RichDescriptor>(1, "a"));
    strings.put(5, std::make_unique<util::HashableString>("text"));
    handler->flush();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.containing("Preempting").empty());
}

TEST_F(PreemptiveResolutionHandlerTest, TheDefaultTurnsBothKindsOnAndLogsOnlyChanges)
{
    auto handler = makeHandler(true, true);
    configure("{}");
    configure("{}");
    EXPECT_TRUE(log.contains("Preempting string and method metadata.", Log::LEVEL_INFO));
    EXPECT_EQ(log.containing("Preempting method metadata enabled").size(), 1u);
    EXPECT_EQ(log.containing("Preempting strings enabled").size(), 1u);

    configure(R"({"booleanMap":{"subpathsender.preemptStrings":false}})");
    EXPECT_EQ(log.containing("Preempting strings disabled").size(), 1u);
    EXPECT_EQ(log.containing("Preempting method metadata").size(), 1u);
}

TEST_F(PreemptiveResolutionHandlerTest, MethodsCollectedWhileOnAreSentOnceEvenAfterTurningOff)
{
    auto handler = makeHandler();
    registry.addMethod(std::make_shared<RichDescriptor>(1, "before"));
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true}})");
    auto a = std::make_shared<RichDescriptor>(30, "a");
    auto b = std::make_shared<RichDescriptor>(20, "b");
    auto sameIdAsA = std::make_shared<RichDescriptor>(30, "a2");
    registry.addMethod(a);
    registry.addMethod(b);
    registry.addMethod(a); // the same object twice: once
    registry.addMethod(sameIdAsA);
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":false}})");
    registry.addMethod(std::make_shared<RichDescriptor>(40, "after"));

    handler->flush();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::uint64_t> ids = methodIds(sent[0]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{20, 30, 30}));
    EXPECT_TRUE(log.contains("Preempting method metadata enabled", Log::LEVEL_INFO));
    EXPECT_TRUE(log.contains("Preempting method metadata disabled", Log::LEVEL_INFO));

    handler->flush();
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PreemptiveResolutionHandlerTest, MethodRecordsCarryTheirFields)
{
    auto handler = makeHandler();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true}})");
    auto plain = std::make_shared<RichDescriptor>(7, "plain");
    auto rich = std::make_shared<RichDescriptor>(8, "rich");
    rich->m_returns = true;
    rich->m_params = {EncodedString("int", 1209), EncodedString("bytes", 367),
                      EncodedString("dict", 1209)};
    rich->m_base = EncodedString("/srv/app", 1209);
    registry.addMethod(plain);
    registry.addMethod(rich);
    handler->flush();
    ASSERT_EQ(sent.size(), 1u);

    auto* response = protocols__messages__method_meta_data_response__unpack(
        nullptr, sent[0].bytes.size(), sent[0].bytes.data());
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->n_methodmetadata, 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& content = *response->methodmetadata[i];
        const bool isRich = content.methodid == 8;
        EXPECT_EQ(text(content.methodname), isRich ? "rich" : "plain");
        EXPECT_EQ(text(content.classname), "app.Handler");
        EXPECT_EQ(content.classid, instrumentation::core::computeClassId(*plain));
        EXPECT_EQ(text(content.filename), "handler.py");
        EXPECT_TRUE(content.isagentmethod);
        EXPECT_EQ(content.isnoreturnvaluemethod, !isRich);
        EXPECT_EQ(content.isnoparammethod, !isRich);
        if (isRich) {
            EXPECT_EQ(text(content.returntype), "str");
            EXPECT_TRUE(content.returntype->has_ccsid);
            EXPECT_EQ(content.returntype->ccsid, 367);
            ASSERT_EQ(content.n_signature, 3u);
            EXPECT_EQ(text(content.signature[0]), "int");
            EXPECT_FALSE(content.signature[0]->has_ccsid);
            EXPECT_EQ(text(content.signature[1]), "bytes");
            EXPECT_EQ(text(content.signature[2]), "dict");
            EXPECT_EQ(text(content.basepath), "/srv/app");
        } else {
            EXPECT_EQ(content.returntype, nullptr);
            EXPECT_EQ(content.n_signature, 0u);
            EXPECT_EQ(content.basepath, nullptr); // empty text: left out
        }
    }
    protobuf_c_message_free_unpacked(&response->base, nullptr);
}

// The server reads the records as any protobuf reader does, but the writer's order is part of
// what is sent: each record back to front, and the records of a message in reverse.
TEST_F(PreemptiveResolutionHandlerTest, RecordsAndTheirFieldsAreWrittenBackToFront)
{
    auto handler = makeHandler();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true,)"
              R"("subpathsender.preemptStrings":true}})");
    auto rich = std::make_shared<RichDescriptor>(8, "rich");
    rich->m_returns = true;
    rich->m_params = {EncodedString("int", 1209), EncodedString("bytes", 367)};
    rich->m_base = EncodedString("/srv/app", 1209);
    registry.addMethod(rich);
    auto truncated = std::make_unique<util::HashableString>(EncodedString("x", 367));
    truncated->setTruncated(true);
    strings.put(3, std::move(truncated));
    handler->flush();
    ASSERT_EQ(sent.size(), 2u);

    const auto numbers = [](std::string_view bytes) {
        std::vector<std::uint32_t> out;
        for (const wire::Field& field : wire::parse(bytes)) {
            out.push_back(field.number);
        }
        return out;
    };
    const auto bytesOf = [](const SentMessage& message) {
        return std::string_view(reinterpret_cast<const char*>(message.bytes.data()),
                                message.bytes.size());
    };
    const std::vector<wire::Field> methods = wire::parse(bytesOf(sent[0]));
    ASSERT_EQ(methods.size(), 1u);
    EXPECT_EQ(methods[0].number, 2u) << "no content type: the receiver takes its default";
    // signature (first parameter first), returnType, basePath, fileName, isAgentMethod,
    // isNoReturnValueMethod, isNoParamMethod, className, classId, methodName, methodId.
    EXPECT_EQ(numbers(methods[0].bytes),
              (std::vector<std::uint32_t>{8, 8, 6, 11, 9, 10, 5, 7, 4, 3, 2, 1}));
    const std::vector<wire::Field> content = wire::parse(methods[0].bytes);
    EXPECT_EQ(wire::parse(content[0].bytes).back().bytes, "int");
    EXPECT_EQ(numbers(content[1].bytes), (std::vector<std::uint32_t>{1, 2})) << "ccsid, value";

    const std::vector<wire::Field> strings = wire::parse(bytesOf(sent[1]));
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].number, 3u);
    // hash, truncated, ccsid, value.
    EXPECT_EQ(numbers(strings[0].bytes), (std::vector<std::uint32_t>{4, 3, 1, 2}));
}

TEST_F(PreemptiveResolutionHandlerTest, StringsGoInIdOrderWithTheirIdAsHash)
{
    auto handler = makeHandler();
    configure(R"({"booleanMap":{"subpathsender.preemptStrings":true}})");
    strings.put(9, std::make_unique<util::HashableString>("nine"));
    auto truncated = std::make_unique<util::HashableString>("thr");
    truncated->setTruncated(true);
    strings.put(3, std::move(truncated));
    strings.put(static_cast<std::uint64_t>(-4), std::make_unique<util::HashableString>(""));
    handler->flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 37);
    auto* response = protocols__messages__string_response__unpack(nullptr, sent[0].bytes.size(),
                                                                  sent[0].bytes.data());
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->n_message, 3u);
    // Written in ascending id order, back to front: the wire has them descending.
    EXPECT_EQ(response->message[0]->hash, 9u);
    EXPECT_EQ(text(response->message[0]), "nine");
    EXPECT_FALSE(response->message[0]->has_truncated);
    EXPECT_FALSE(response->message[0]->has_ccsid);
    EXPECT_EQ(response->message[1]->hash, 3u);
    EXPECT_EQ(text(response->message[1]), "thr");
    EXPECT_TRUE(response->message[1]->has_truncated && response->message[1]->truncated);
    EXPECT_EQ(static_cast<std::int64_t>(response->message[2]->hash), -4);
    EXPECT_FALSE(response->message[2]->has_value); // empty and without a cached hash
    protobuf_c_message_free_unpacked(&response->base, nullptr);
}

TEST_F(PreemptiveResolutionHandlerTest, WithoutCachedStringsTheStringOptionDoesNothing)
{
    auto handler = makeHandler(false);
    configure(R"({"booleanMap":{"subpathsender.preemptStrings":true}})");
    EXPECT_TRUE(log.containing("Preempting strings").empty());
    strings.put(9, std::make_unique<util::HashableString>("nine"));
    handler->flush();
    EXPECT_TRUE(sent.empty());
}

TEST_F(PreemptiveResolutionHandlerTest, AFailedSendKeepsBothKindsForTheNextFlush)
{
    auto handler = makeHandler();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true,)"
              R"("subpathsender.preemptStrings":true}})");
    registry.addMethod(std::make_shared<RichDescriptor>(1, "a"));
    strings.put(1, std::make_unique<util::HashableString>("old"));
    failSending = true;
    handler->flush();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log.containing("kept for the next flush: server unreachable").size(), 2u);

    // Added meanwhile: a further method, and a newer string under a known id replaces nothing
    // already pending from before (the cache keeps its first string per id anyway).
    registry.addMethod(std::make_shared<RichDescriptor>(2, "b"));
    strings.put(2, std::make_unique<util::HashableString>("two"));
    failSending = false;
    handler->flush();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::uint64_t> ids = methodIds(sent[0]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
    auto* response = protocols__messages__string_response__unpack(nullptr, sent[1].bytes.size(),
                                                                  sent[1].bytes.data());
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->n_message, 2u);
    EXPECT_EQ(text(response->message[0]), "two");
    EXPECT_EQ(text(response->message[1]), "old");
    protobuf_c_message_free_unpacked(&response->base, nullptr);
}

TEST_F(PreemptiveResolutionHandlerTest, AnExhaustedAllocatorKeepsThePendingMethods)
{
    // Room for one message of three methods, not for two.
    agent::communication::MessageAllocator small(300);
    PreemptiveResolutionHandler::Services services;
    services.log = &log;
    services.methodRegistry = &registry;
    services.configHub = &hub;
    services.allocator = &small;
    services.send = [this](SerializedUniqueMessage&& message) {
        SentMessage copy{message.getMessageType(),
                         std::vector<std::uint8_t>(message.getPackedSize())};
        message.packTo(copy.bytes.data());
        sent.push_back(std::move(copy));
        held.push_back(std::move(message)); // still queued: its buffer stays allocated
    };
    PreemptiveResolutionHandler handler(std::move(services));
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true}})");
    auto addThree = [this](std::uint64_t first) {
        for (std::uint64_t id = first; id < first + 3; ++id) {
            registry.addMethod(std::make_shared<RichDescriptor>(id, "m" + std::to_string(id)));
        }
    };
    addThree(1);
    handler.flush();
    ASSERT_EQ(sent.size(), 1u);

    addThree(4);
    handler.flush();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(log.containing("sending the metadata of 3 methods failed").size(), 1u);

    held.clear(); // the dispatcher sent and freed the first message
    handler.flush();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::uint64_t> ids = methodIds(sent[1]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 5, 6}));
    held.clear(); // before the allocator goes
}

TEST_F(PreemptiveResolutionHandlerTest, RequiredServicesAndRegistrationWithTheHive)
{
    PreemptiveResolutionHandler::Services missing;
    missing.configHub = &hub;
    missing.allocator = &allocator;
    missing.send = [](SerializedUniqueMessage&&) {};
    EXPECT_THROW(PreemptiveResolutionHandler{missing}, util::IllegalArgumentException);

    auto& hive = hub.resolveHive(agent::config::structured::CONFIG_HIVE_1);
    {
        auto handler = makeHandler();
        configure(R"({"booleanMap":{"subpathsender.preemptMethods":true}})");
        EXPECT_FALSE(hive.getBoolAt(agent::config::structured::CONFIG_NODE_CURRENT_CONFIG,
                                    "booleanMap/subpathsender.preemptStrings"));
    }
    // Gone with the handler: no callback reaches a destroyed object.
    registry.addMethod(std::make_shared<RichDescriptor>(1, "a"));
    configure("{}");
    EXPECT_EQ(log.containing("Preempting method metadata").size(), 1u);
}

TEST_F(PreemptiveResolutionHandlerTest, EveryMethodAddedWhileFlushingIsSentExactlyOnce)
{
    auto handler = makeHandler();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true}})");
    constexpr std::uint64_t kPerThread = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> adders;
    for (std::uint64_t t = 0; t < 3; ++t) {
        adders.emplace_back([this, t] {
            for (std::uint64_t i = 0; i < kPerThread; ++i) {
                const std::uint64_t id = t * kPerThread + i + 1;
                registry.addMethod(std::make_shared<RichDescriptor>(id, "m"));
            }
        });
    }
    std::thread flusher([&] {
        while (!done.load()) {
            handler->flush();
        }
    });
    for (auto& adder : adders) {
        adder.join();
    }
    done = true;
    flusher.join();
    handler->flush();

    std::vector<std::uint64_t> ids;
    for (const SentMessage& message : sent) {
        for (std::uint64_t id : methodIds(message)) {
            ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 3 * kPerThread);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], i + 1);
    }
}

} // namespace
