#include "InstrumentationTestSupport.h"

#include <agent/communication/OutOfMessageBuffersException.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>

#include <protocols/messages/MethodMetaDataContent.pb-c.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

using agent::communication::MessageAllocator;
using agent::communication::OutOfMessageBuffersException;
using instrumentation::core::computeClassId;
using instrumentation::core::DefaultMethodDesciptor;
using instrumentation::core::MethodMetaDataRequestMessage;
using instrumentation::core::MethodRegistry;
using instrumentationtest::DescriptorFields;
using instrumentationtest::EncodedString;
using instrumentationtest::makeDescriptor;
using instrumentationtest::readString;
using instrumentationtest::StringField;
using instrumentationtest::utf8;
using MetaDataResponse = Protocols__Messages__MethodMetaDataResponse;
using MetaDataContent = Protocols__Messages__MethodMetaDataContent;

class MethodMetaDataRequestTest : public ::testing::Test {
protected:
    agent::communication::MessageContext<MethodMetaDataRequestMessage>
    request(const std::vector<std::uint64_t>& ids)
    {
        return instrumentationtest::makeRequest<MethodMetaDataRequestMessage>(
            requestAllocator, [&](Protocols__Messages__MethodMetaDataRequest& record) {
                if (ids.empty()) {
                    return;
                }
                record.id = static_cast<std::uint64_t*>(
                    requestAllocator.alloc(ids.size() * sizeof(std::uint64_t)));
                std::memcpy(record.id, ids.data(), ids.size() * sizeof(std::uint64_t));
                record.n_id = ids.size();
            });
    }

    // The reply to the ids, as the server reads it.
    auto answer(const std::vector<std::uint64_t>& ids)
    {
        MetaDataResponse* reply = registry.handleRequest(request(ids), replyAllocator);
        EXPECT_FALSE(reply->has_contenttype);
        EXPECT_EQ(reply->contenttype, 38);
        return instrumentationtest::packAndUnpack(
            reply, &protocols__messages__method_meta_data_response__unpack);
    }

    void TearDown() override { EXPECT_EQ(replyAllocator.getAllocatedSize(), 0u); }

    MessageAllocator requestAllocator{1 << 20};
    MessageAllocator replyAllocator{1 << 20};
    MethodRegistry registry;
};

// The fields every record carries, whatever the descriptor.
void expectAlwaysPresent(const MetaDataContent& content, std::uint64_t methodId,
                         const std::string& className, bool noParam, bool noReturnValue,
                         bool agentMethod)
{
    EXPECT_EQ(content.methodid, methodId);
    EXPECT_TRUE(content.has_classid);
    EXPECT_EQ(content.classid, computeClassId(DefaultMethodDesciptor(className.c_str(), methodId)));
    EXPECT_TRUE(content.has_isnoparammethod);
    EXPECT_EQ(content.isnoparammethod, noParam);
    EXPECT_TRUE(content.has_isnoreturnvaluemethod);
    EXPECT_EQ(content.isnoreturnvaluemethod, noReturnValue);
    EXPECT_TRUE(content.has_isagentmethod);
    EXPECT_EQ(content.isagentmethod, agentMethod);
}

TEST_F(MethodMetaDataRequestTest, EveryIdIsAnsweredInRequestOrder)
{
    registry.addMethod(
        makeDescriptor(DescriptorFields(0x100)
                           .cls("com.example.Shop")
                           .method("checkout")
                           .file("shop.py")
                           .base("/srv/app")
                           .returns("Receipt")
                           .params({EncodedString("Cart", 1209), EncodedString("int", 1209)})
                           .flags(false, false, true)));
    const auto reply = answer({0x200, 0x100, MethodRegistry::EMPTY_METHOD_ID});
    ASSERT_EQ(reply->n_methodmetadata, 3u);

    // An id the registry does not hold: the "<unknown>" descriptor under the requested id.
    const MetaDataContent& unknown = *reply->methodmetadata[0];
    expectAlwaysPresent(unknown, 0x200, "<unknown>", true, true, false);
    EXPECT_EQ(readString(unknown.methodname), utf8("<unknown>"));
    EXPECT_EQ(readString(unknown.classname), utf8("<unknown>"));
    EXPECT_EQ(readString(unknown.filename), utf8("<unknown>"));
    EXPECT_EQ(unknown.basepath, nullptr);
    EXPECT_EQ(unknown.returntype, nullptr);
    EXPECT_EQ(unknown.n_signature, 0u);

    const MetaDataContent& known = *reply->methodmetadata[1];
    expectAlwaysPresent(known, 0x100, "com.example.Shop", false, false, true);
    EXPECT_EQ(known.classid, 0xf8f01bd6bb4fb21du);
    EXPECT_EQ(readString(known.methodname), utf8("checkout"));
    EXPECT_EQ(readString(known.classname), utf8("com.example.Shop"));
    EXPECT_EQ(readString(known.filename), utf8("shop.py"));
    EXPECT_EQ(readString(known.basepath), utf8("/srv/app"));
    EXPECT_EQ(readString(known.returntype), utf8("Receipt"));
    ASSERT_EQ(known.n_signature, 2u);
    EXPECT_EQ(readString(known.signature[0]), utf8("Cart"));
    EXPECT_EQ(readString(known.signature[1]), utf8("int"));

    // The fixed empty id: empty UTF-8 names (so no ccsid field) and the empty text's class id.
    const MetaDataContent& empty = *reply->methodmetadata[2];
    expectAlwaysPresent(empty, MethodRegistry::EMPTY_METHOD_ID, "", true, true, false);
    EXPECT_EQ(empty.classid, 0xd41d8cd98f00b204u);
    EXPECT_EQ(readString(empty.methodname), utf8(""));
    EXPECT_EQ(readString(empty.classname), utf8(""));
    EXPECT_EQ(readString(empty.filename), utf8(""));
}

TEST_F(MethodMetaDataRequestTest, OptionalTextsFollowTheirCcsid)
{
    struct Case {
        const char* name;
        std::uint16_t ccsid;
        std::optional<StringField> expected;
    };
    const Case cases[] = {
        {"no text set", 0, std::nullopt},
        {"UTF-8", 1209, StringField{"x.py", std::nullopt}},
        {"another CCSID", 367, StringField{"x.py", 367}},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry.addMethod(makeDescriptor(DescriptorFields(id)
                                              .method("m", c.ccsid == 0 ? 1209 : c.ccsid)
                                              .file("x.py", c.ccsid)
                                              .base("x.py", c.ccsid)));
        const auto reply = answer({id});
        ASSERT_EQ(reply->n_methodmetadata, 1u);
        EXPECT_EQ(readString(reply->methodmetadata[0]->filename), c.expected);
        EXPECT_EQ(readString(reply->methodmetadata[0]->basepath), c.expected);
        // A mandatory text carries its CCSID the same way.
        EXPECT_EQ(readString(reply->methodmetadata[0]->methodname)->ccsid,
                  c.ccsid == 367 ? std::optional<std::int32_t>(367) : std::nullopt);
        ++id;
    }
}

TEST_F(MethodMetaDataRequestTest, FlagsDecideReturnTypeAndSignature)
{
    const std::vector<EncodedString> signature = {
        EncodedString("a", 1209), EncodedString("unset", 0),
        EncodedString(std::string("b\0tail", 6), 1209), EncodedString("c", 367)};
    registry.addMethod(makeDescriptor(DescriptorFields(1).returns("r", 367).params(signature)));
    registry.addMethod(makeDescriptor(
        DescriptorFields(2).returns("r", 367).params(signature).flags(false, false, false)));
    const auto reply = answer({1, 2});
    ASSERT_EQ(reply->n_methodmetadata, 2u);

    // No parameters and no return value: neither field, whatever the descriptor holds.
    EXPECT_EQ(reply->methodmetadata[0]->returntype, nullptr);
    EXPECT_EQ(reply->methodmetadata[0]->n_signature, 0u);

    // Entries without a CCSID are skipped, the others keep their order and end at a zero byte.
    const MetaDataContent& full = *reply->methodmetadata[1];
    EXPECT_EQ(readString(full.returntype), (StringField{"r", 367}));
    ASSERT_EQ(full.n_signature, 3u);
    EXPECT_EQ(readString(full.signature[0]), utf8("a"));
    EXPECT_EQ(readString(full.signature[1]), utf8("b"));
    EXPECT_EQ(readString(full.signature[2]), (StringField{"c", 367}));
}

TEST_F(MethodMetaDataRequestTest, ManyIdsAndNone)
{
    EXPECT_EQ(answer({})->n_methodmetadata, 0u);

    // More records than one step of the repeated field's growth.
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 19; ++id) {
        registry.addMethod(makeDescriptor(DescriptorFields(id).method("m" + std::to_string(id))));
        ids.push_back(id);
    }
    const auto reply = answer(ids);
    ASSERT_EQ(reply->n_methodmetadata, ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(reply->methodmetadata[i]->methodid, ids[i]);
        EXPECT_EQ(readString(reply->methodmetadata[i]->methodname),
                  utf8("m" + std::to_string(ids[i])));
    }
}

TEST_F(MethodMetaDataRequestTest, RefusedBuffersLeaveNothingBehind)
{
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 10; ++id) {
        registry.addMethod(makeDescriptor(
            DescriptorFields(id).params({EncodedString("p", 1209)}).flags(false, false, false)));
        ids.push_back(id);
    }
    ids.push_back(0x999); // answered by the fallback
    const auto context = request(ids);
    // Every limit from too small for the response record up to enough for the whole reply.
    bool built = false;
    std::vector<std::string> refusals;
    for (std::uint64_t limit = 0; limit < (1 << 16) && !built; limit += 8) {
        MessageAllocator allocator(limit);
        try {
            MetaDataResponse* reply = registry.handleRequest(context, allocator);
            EXPECT_EQ(reply->n_methodmetadata, ids.size());
            agent::communication::freeUnpackedMessage(&reply->base);
            built = true;
        } catch (const OutOfMessageBuffersException& e) {
            if (refusals.empty() || refusals.back() != e.what()) {
                refusals.push_back(e.what());
            }
        }
        ASSERT_EQ(allocator.getAllocatedSize(), 0u) << limit;
    }
    EXPECT_TRUE(built);
    // The response record is refused first, with its size; growing a repeated field fails
    // without a count.
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals.front(),
              "out of message buffers for " + std::to_string(sizeof(MetaDataResponse)) + " bytes");
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), "out of message buffers"),
              refusals.end());
    EXPECT_NE(std::find(refusals.begin(), refusals.end(),
                        "out of message buffers for " + std::to_string(sizeof(MetaDataContent)) +
                            " bytes"),
              refusals.end());
}

TEST_F(MethodMetaDataRequestTest, DebugLinesNameEveryRequestedId)
{
    struct Case {
        const char* name;
        bool flag;
        int logLevel;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"flag on",
         true,
         util::Log::LEVEL_FINEST,
         {"MethodRegistry::handleRequest Requesting 2 entries",
          "MethodRegistry::handleRequest   RequestId(00000000000000ab) -> "
          "MethodId(0x00000000000000ab), "
          "C='cls' M='method' F='file.py'",
          "MethodRegistry::handleRequest   RequestId(0000000000000777) -> "
          "MethodId(0x0000000000000000), "
          "C='<unknown>' M='<unknown>' F='<unknown>'"}},
        {"flag off", false, util::Log::LEVEL_FINEST, {}},
        {"log above debug", true, util::Log::LEVEL_NONE, {}},
    };
    registry.addMethod(makeDescriptor(DescriptorFields(0xab)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::RecordingLog log(c.logLevel);
        util::RuntimeConfig runtimeConfig;
        runtimeConfig.setBoolean("debugLogMethodRegistryHandleRequestNative", c.flag,
                                 util::RuntimeConfig::PRIORITY_HIGHEST, false);
        registry.setLogging(&log, &runtimeConfig);
        answer({0xab, 0x777});
        std::vector<std::string> texts;
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, util::Log::LEVEL_DEBUG);
            texts.push_back(line.text);
        }
        EXPECT_EQ(texts, c.lines);
        registry.setLogging(nullptr, nullptr);
    }
}

} // namespace
