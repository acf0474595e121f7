// The kinds a finished node sends once: module timings, cloud-event references and response
// tagging headers; their records, their refusals, and that the response-tagging kind lets go of
// its header sets once they are written.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/NodeListAttachments.h>
#include <correlation/linking/ResponseTaggingHeaders.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nodelistkindstest {

using attachmentrecord::Record;
using attachmentrecord::text;
using correlation::AttachmentValue;
using correlation::ModuleInsightsAttachment;
using correlation::ReferenceAttachment;
using correlation::ResponseTaggingAttachment;
using correlation::ResponseTaggingHeaders;

/// The message text of what `action` throws; empty when it throws nothing.
template <typename Action>
std::string assertionText(Action action)
{
    try {
        action();
    } catch (const util::AssertionErrorException& e) {
        return e.what();
    }
    return {};
}

class NodeListKindsTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    Record record(correlation::Attachment& attachment, bool final,
                  std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }
};

TEST_F(NodeListKindsTest, ModuleTimingsAreWrittenWithTheirErrorFlags)
{
    ModuleInsightsAttachment modules;
    EXPECT_TRUE(modules.isFinalOnly());
    EXPECT_EQ(modules.toString(), "ModuleInsightsAttachment moduleTimings=null");
    std::uint32_t nodeField = 0;
    EXPECT_TRUE(record(modules, true, &nodeField).fields.empty());
    EXPECT_EQ(nodeField, 83u) << "the message is opened without a list too";

    auto timings = std::make_shared<correlation::ModuleInsightsTimings>(
        correlation::ModuleInsightsTimings{{util::HashableString("db"), 1500, 0},
                                           {util::HashableString("cache"), 20, 2},
                                           {util::HashableString("auth"), 7, 3}});
    EXPECT_NE(assertionText([&] {
                  modules.setField(*core, ModuleInsightsAttachment::MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR,
                                   text("not a list"));
              }).find("Assertion \"value.isSharedPtr()\" failed."),
              std::string::npos);
    modules.setField(*core, ModuleInsightsAttachment::MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR,
                     AttachmentValue::sharedPtr(timings));
    EXPECT_NE(assertionText([&] {
                  modules.setField(*core,
                                   ModuleInsightsAttachment::MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR,
                                   AttachmentValue::sharedPtr(timings));
              }).find("Assertion \"!moduleInsightsTimingsPtr\" failed."),
              std::string::npos)
        << "one list per attachment";
    EXPECT_THROW(modules.setField(*core, 2, AttachmentValue::sharedPtr(timings)),
                 std::invalid_argument);

    const Record out = record(modules, true);
    ASSERT_EQ(out.count(1), 3u);
    std::vector<std::string> seen;
    for (const wire::Field& f : out.fields) {
        const Record entry{wire::parse(f.bytes)};
        const std::string name = entry.textOf(1);
        seen.push_back(name);
        const Record flags = entry.sub(3);
        if (name == "db") {
            EXPECT_EQ(entry.value(2), 1500u);
            EXPECT_FALSE(entry.has(3)) << "no flags message for flags 0";
        } else if (name == "cache") {
            EXPECT_EQ(flags.numbers(), std::vector<std::uint32_t>{2}) << "bit 1 only";
        } else {
            EXPECT_EQ(flags.value(1), 1u);
            EXPECT_EQ(flags.value(2), 1u);
        }
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(record(modules, true).count(1), 3u) << "the list stays with the attachment";
    EXPECT_EQ(modules.toString().rfind("ModuleInsightsAttachment moduleTimingsCount=3, "
                                       "moduleInsightsTimings=[moduleName=",
                                       0),
              0u)
        << modules.toString();
}

TEST_F(NodeListKindsTest, ReferenceIdsGoOutInTheOrderTheyWereSetAsText)
{
    ReferenceAttachment references;
    EXPECT_TRUE(record(references, true).fields.empty());
    std::uint32_t nodeField = 0;
    record(references, true, &nodeField);
    EXPECT_EQ(nodeField, 0u) << "nothing at all for an empty list";

    for (const char* id : {"a", "b", "c"}) {
        references.setField(*core, ReferenceAttachment::CLOUD_EVENT_REF_ID, text(id));
    }
    util::HashableString hashOnly;
    hashOnly.setHash(42);
    EXPECT_NE(assertionText([&] {
                  references.setField(*core, ReferenceAttachment::CLOUD_EVENT_REF_ID,
                                      AttachmentValue::string(hashOnly));
              }).find("CLOUD_EVENT_REF_ID must be set as string, no hash allowed"),
              std::string::npos);
    EXPECT_EQ(references.ids().size(), 3u) << "the refused id leaves the list as it was";

    const Record out = record(references, true, &nodeField);
    EXPECT_EQ(nodeField, 85u);
    std::vector<std::string> ids;
    for (const wire::Field& f : out.fields) {
        const Record id = Record{wire::parse(f.bytes)}.sub(2);
        ids.push_back(id.find(2) != nullptr ? id.find(2)->bytes : "<none>");
        EXPECT_EQ(id.value(1), 1209u) << "the character set is always written";
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_NE(assertionText([&] { record(references, false); })
                  .find("Assertion \"nseCtx.isNodeFinished\" failed."),
              std::string::npos);
}

TEST_F(NodeListKindsTest, ResponseTaggingSetsAreWrittenOnceAndReleased)
{
    ResponseTaggingAttachment tagging;
    EXPECT_THROW(tagging.setField(*core, 0, text("x")), std::invalid_argument);
    EXPECT_THROW(tagging.setField(*core, 1, text("x")), std::invalid_argument);

    auto first = std::make_shared<ResponseTaggingHeaders>(
        basics::string::EncodedString("00-1-2-01"), basics::string::EncodedString("1-2@zq"));
    auto second = std::make_shared<ResponseTaggingHeaders>();
    second->add(basics::string::EncodedString("X-Zq-Tracestate"),
                basics::string::EncodedString("v1"));
    second->add(basics::string::EncodedString("x-zq-tracestate"),
                basics::string::EncodedString("v2"));
    tagging.addHeaders(first);
    tagging.addHeaders(nullptr);
    tagging.addHeaders(second);
    EXPECT_EQ(tagging.toString(), "Responses(" + first->toString() + second->toString() + ")");

    EXPECT_NE(assertionText([&] { record(tagging, false); })
                  .find("Assertion \"nseCtx.isNodeFinished\" failed."),
              std::string::npos);
    std::uint32_t nodeField = 0;
    const Record out = record(tagging, true, &nodeField);
    EXPECT_EQ(nodeField, 86u);
    ASSERT_EQ(out.count(1), 2u) << "the empty pointer is skipped";
    // First set on the wire first; its headers as name and values.
    std::vector<std::string> texts;
    for (const wire::Field& set : out.fields) {
        for (const wire::Field& header : wire::parse(set.bytes)) {
            const Record h{wire::parse(header.bytes)};
            std::string line = h.textOf(1) + "=";
            for (const wire::Field& value : h.fields) {
                if (value.number == 2) {
                    // A hashable string: its text is field 3.
                    const Record hashable{wire::parse(value.bytes)};
                    line += (hashable.has(3) ? hashable.find(3)->bytes : "<none>") + ";";
                }
            }
            texts.push_back(line);
        }
    }
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "traceresponse=00-1-2-01;"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "x-zq-tracestate=1-2@zq;"), texts.end());
    EXPECT_EQ(texts.back(), "x-zq-tracestate=v1;v2;") << "values in the order they came";

    EXPECT_TRUE(tagging.headerSets().empty());
    EXPECT_EQ(first.use_count(), 1) << "the written sets are released";
    nodeField = 0;
    record(tagging, true, &nodeField);
    EXPECT_EQ(nodeField, 0u) << "a second write has nothing left";
}

} // namespace nodelistkindstest
