// The span attachment: attribute entry by key and value calls with its caps, the record that
// sends each item once (first-record data, final-record data, events and links against their
// life-time caps), the captured span attributes of the agent's own tracer, the node handing
// span events and links to it, and the source-name list other kinds add to.

#include "AttachmentRecord.h"
#include "ConcurrentReads.h"
#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/SpanAttachment.h>
#include <correlation/node/Node.h>
#include <correlation/spanprotocol/Span.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spanattachmenttest {

using attachmentrecord::number;
using attachmentrecord::Record;
using attachmentrecord::text;
using correlation::AttachmentValue;
using correlation::SpanAttachment;
using correlation::SpanAttributes;
using correlation::SpanEvent;
using correlation::SpanLink;
using S = correlation::SpanAttachment;

// Capture types used as field ids: in a value call the field id says what kind of value follows.
// The tests also use the bare ids 4 for a double, 2 for a character, which is refused, and 9 for
// an unknown type.
constexpr correlation::ATTACHMENT_FIELD_ID BOOLEAN = 1;
constexpr correlation::ATTACHMENT_FIELD_ID INTEGER = 3;
constexpr correlation::ATTACHMENT_FIELD_ID STRING = 5;

// The time is in nanoseconds. The record carries microseconds, so an event at 1000 is read back as
// 1.
SpanEvent event(const char* name, std::int64_t time)
{
    SpanEvent e;
    e.name = util::HashableString(name);
    e.time = time;
    return e;
}

// Every byte of both ids gets the same value, so a test can recognize a link by looking at any
// single byte of its span id.
SpanLink link(std::uint8_t id)
{
    SpanLink l;
    l.traceId.fill(id);
    l.spanId.fill(id);
    return l;
}

/// The attribute keys of repeated records of one number, in wire order.
std::vector<std::string> keysOf(const Record& record, std::uint32_t number)
{
    // Each matching field is a nested key and value message, and its field 1 is the key. Fields
    // with other numbers are skipped, so the result is empty when the record has none of that
    // number.
    std::vector<std::string> keys;
    for (const wire::Field& f : record.fields) {
        if (f.number == number) {
            keys.push_back(Record{wire::parse(f.bytes)}.textOf(1));
        }
    }
    return keys;
}

// Makes span attachments against a freshly built core and drives them through the two ways in and
// out that the tests need: attribute() for the key and value calls, and write() for the record.
class SpanAttachments : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    std::unique_ptr<SpanAttachment> make() { return attachmentrecord::make<SpanAttachment>(*core); }

    void attribute(SpanAttachment& span, correlation::ATTACHMENT_FIELD_ID keyField,
                   const std::string& key, correlation::ATTACHMENT_FIELD_ID type,
                   const AttachmentValue& value)
    {
        // The key has to come first. It stays pending until the value call, which completes the
        // attribute and puts it on the list that belongs to the key field used.
        span.setField(*core, keyField, text(key.c_str()));
        span.setField(*core, type, value);
    }

    // Writing changes the attachment, because what a record carries is taken out of the pending
    // data. Calling it twice therefore does not give the same record twice. If nodeField is given,
    // it receives the number under which the node holds the message.
    Record write(SpanAttachment& span, bool final, std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, span, final, nodeField);
    }
};

TEST_F(SpanAttachments, AttributesComeAsKeyThenValue)
{
    auto span = make();
    span->setField(*core, S::SPAN_ATTRIBUTE_KEY, text("first"));
    span->setField(*core, S::SPAN_ATTRIBUTE_KEY, text("second")); // replaces the first key
    // A boolean value comes as an integer, and a number other than 1, here 5, also counts as true.
    span->setField(*core, BOOLEAN, number(5));
    span->setField(*core, INTEGER, number(9)); // no key pending: ignored
    ASSERT_EQ(span->attributes().size(), 1u);
    EXPECT_EQ(span->attributes()[0].getKey().text(), "second");
    EXPECT_TRUE(span->attributes()[0].getValue().getBool());

    // Each of the three key fields fills its own list, so these two attributes leave the size of
    // attributes() at 1.
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "s", STRING, text("v"));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_END, "e", 4, AttachmentValue::doubleValue(1.5));
    EXPECT_EQ(span->attributesAtStart().size(), 1u);
    EXPECT_EQ(span->attributesAtEnd().size(), 1u);

    try {
        // The exception is caught by hand, rather than with EXPECT_THROW, so that its message can
        // be compared as well.
        span->setField(*core, 2, number(65));
        ADD_FAILURE() << "a character value accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "character-valued attributes are not supported on SpanAttachment.");
    }
    // A failed value call keeps its key pending for the next one.
    span->setField(*core, S::SPAN_ATTRIBUTE_KEY, text("k"));
    EXPECT_THROW(span->setField(*core, 9, number(1)), std::invalid_argument);
    EXPECT_THROW(span->setField(*core, INTEGER, text("x")), util::AssertionErrorException);
    span->setField(*core, INTEGER, number(3));
    EXPECT_EQ(span->attributes().back().getKey().text(), "k");
    // Only "second" and "k" have arrived in the general list; the two failed value calls added
    // nothing.
    EXPECT_EQ(span->attributes().size(), 2u);
}

TEST_F(SpanAttachments, AttributeCapsHoldAndCountWhatTheyDrop)
{
    auto span = make();
    for (int i = 0; i < 128; ++i) {
        attribute(*span, S::SPAN_ATTRIBUTE_KEY, "a" + std::to_string(i), INTEGER, number(i));
    }
    // The 129th attribute is dropped without an exception and shows up only in the drop counter.
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "over", INTEGER, number(1));
    EXPECT_EQ(span->attributes().size(), 128u);
    EXPECT_EQ(span->dropped().attributes, 1u);

    // At span start the cap holds over the attachment's life: 100 sent and 28 pending.
    for (int i = 0; i < 100; ++i) {
        attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "s" + std::to_string(i), INTEGER,
                  number(i));
    }
    EXPECT_EQ(write(*span, false).count(10), 100u);
    for (int i = 0; i < 28; ++i) {
        attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "t" + std::to_string(i), INTEGER,
                  number(i));
    }
    // Only 28 attributes are pending here, but 100 sent and 28 pending already make 128, so this
    // one is refused. The drop counter is shared between the lists and goes from 1 to 2.
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "late", INTEGER, number(1));
    EXPECT_EQ(span->attributesAtStart().size(), 28u);
    EXPECT_EQ(span->dropped().attributes, 2u);

    // The pending lists are emptied by the final record, which makes room again.
    const Record last = write(*span, true);
    EXPECT_EQ(last.count(3), 128u);
    EXPECT_EQ(last.count(10), 28u);
    // The cap on this list counts only what is pending, unlike the one for attributes at span
    // start. The final record has emptied the list, so a new attribute is taken although 128 have
    // already been sent.
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "again", INTEGER, number(1));
    EXPECT_EQ(span->attributes().size(), 1u);
}

TEST_F(SpanAttachments, EventsAndLinksStopAt128AndCountTheRest)
{
    auto span = make();
    std::size_t refused = 0;
    for (int i = 0; i < 200; ++i) {
        // addEvent() returns false once 128 events are pending, so of 200 the last 72 are refused,
        // and each refusal is counted as a drop.
        refused += span->addEvent(event(("e" + std::to_string(i)).c_str(), i * 1000)) ? 0 : 1;
    }
    EXPECT_EQ(refused, 72u);
    EXPECT_EQ(span->dropped().events, 72u);
    const Record first = write(*span, false);
    ASSERT_EQ(first.count(13), 128u);
    // Stored order on the wire; the time in microseconds.
    const Record e0 = Record{wire::parse(first.fields.front().bytes)};
    EXPECT_EQ(e0.textOf(2), "e0");
    EXPECT_EQ(Record{wire::parse(first.fields[1].bytes)}.value(1), 1u);

    // The life-time cap is reached: later events are dropped, and counted.
    EXPECT_TRUE(span->addEvent(event("late", 0)));
    EXPECT_FALSE(write(*span, false).has(13));
    EXPECT_EQ(span->dropped().events, 73u);
    EXPECT_TRUE(span->events().empty());

    // A nameless event is neither written nor counted against the cap.
    auto other = make();
    SpanEvent nameless;
    other->addEvent(std::move(nameless));
    other->addEvent(event("named", 2500));
    const Record one = write(*other, false);
    ASSERT_EQ(one.count(13), 1u);
    EXPECT_EQ(one.sub(13).value(1), 2u) << "2500 ns truncate to 2 us";

    // Links: at most 128 sent; those nearest the front stay unsent.
    for (int round = 0; round < 2; ++round) {
        // Both rounds add 100 links, and addLink() takes them all because no more than 100 are
        // ever pending. The first record sends 100, the second has room for 128 - 100 = 28, and
        // the remaining 72 are counted as dropped.
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(other->addLink(link(static_cast<std::uint8_t>(i + 1))));
        }
        const Record links = write(*other, false);
        EXPECT_EQ(links.count(14), round == 0 ? 100u : 28u);
    }
    EXPECT_EQ(other->dropped().links, 72u);
    SpanLink stated = link(7);
    stated.traceState = "vendor=1";
    // A new attachment is needed here: the previous one has sent its 128 links and would not write
    // another.
    other = make();
    other->addLink(std::move(stated));
    const Record linked = write(*other, false).sub(14);
    // On the wire the trace id is 16 raw bytes under field 1 and the span id 8 raw bytes under
    // field 2.
    EXPECT_EQ(linked.find(1)->bytes, std::string(16, '\x07'));
    EXPECT_EQ(linked.find(2)->bytes, std::string(8, '\x07'));
    EXPECT_EQ(linked.textOf(3), "vendor=1");
}

TEST_F(SpanAttachments, RecordSendsEachItemOnce)
{
    // These attributes are set on the core, not on one span, so each span attachment created
    // afterwards sends them in its first record. The key of 70000 characters is there to go over
    // the 65536 byte limit.
    core->setOpenTelemetryResourceAttributes(
        std::make_shared<agent::OpenTelemetryPairs>(agent::OpenTelemetryPairs{
            {util::HashableString("service.name"), util::HashableString("shop")},
            {util::HashableString(std::string(70000, 'k')), util::HashableString("v")}}));
    auto span = make();
    span->setVersion(7);
    span->setField(*core, S::SPAN_TRACING_SYSTEM, number(3));
    span->setField(*core, S::SPAN_KIND, number(2));
    span->setField(*core, S::SPAN_NAME_AT_START, text("start"));
    span->setField(*core, S::SPAN_INSTRUMENTATION_LIBRARY_NAME, text("lib"));
    span->setField(*core, S::SPAN_OPERATION_NAME, text("GET /"));
    span->setField(*core, S::SPAN_STATUS_CODE, number(2));
    span->setField(*core, S::SPAN_STATUS_MESSAGE, text("boom"));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "a", INTEGER, number(1));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "b", INTEGER, number(2));
    // The kind was set as 2 and is read back as 3, since the attachment shifts the incoming kinds
    // up by one.
    EXPECT_EQ(span->getSpanKind(), 3);

    std::uint32_t nodeField = 0;
    const Record first = write(*span, false, &nodeField);
    EXPECT_EQ(nodeField, 73u);
    // The numbers are sorted before comparing, so the test does not depend on the order of fields
    // within the record. Number 12 appears twice because there are two resource attributes.
    std::vector<std::uint32_t> numbers = first.numbers();
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 4, 5, 6, 8, 12, 12}))
        << "names at end, status and attributes wait for the node's end";
    EXPECT_EQ(first.value(1), 3u);
    // Version 7 is not one the attachment knows and is sent as -1. The record holds numbers
    // unsigned, hence the cast before comparing.
    EXPECT_EQ(static_cast<std::int32_t>(first.value(4)), -1) << "an unknown semantics version";
    EXPECT_EQ(first.sub(5).textOf(1), "lib");
    const std::vector<std::string> resource = keysOf(first, 12);
    ASSERT_EQ(resource.size(), 2u);
    EXPECT_EQ(resource[0], "service.name") << "resource attributes in their order";
    EXPECT_EQ(resource[1].size(), 65536u) << "a long key goes as its first 64 KiB";
    EXPECT_EQ(span->isCaptureTracingSystem(), std::nullopt) << "the tracing system went";
    // The operation name, the status and two attributes are still held, but they do not count as
    // something to send while the node is running.
    EXPECT_FALSE(span->needsSerialization(false));

    // Nothing new: an empty record, and the first-record data do not come again.
    EXPECT_TRUE(write(*span, false).fields.empty());
    // The final record brings what was held back: the operation name under 2, the two attributes
    // under 3 and the status under 7. None of the first-record fields return.
    const Record last = write(*span, true);
    numbers = last.numbers();
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 3, 3, 7}));
    EXPECT_EQ(keysOf(last, 3), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(last.sub(7).value(1), 2u);
    EXPECT_EQ(last.sub(7).textOf(2), "boom");
    EXPECT_EQ(span->statusCode(), -1) << "the status code went with its record";

    EXPECT_TRUE(write(*span, true).fields.empty()) << "a second final record repeats nothing";

    // Every attachment's first record carries the resource attributes; version 0 is not sent.
    auto plain = make();
    EXPECT_EQ(attachmentrecord::sortedNumbers(write(*plain, false)),
              (std::vector<std::uint32_t>{12, 12}));
    // The node's end always writes a record, an empty one when nothing is left.
    EXPECT_FALSE(plain->needsSerialization(false));
    EXPECT_TRUE(plain->needsSerialization(true));
    std::uint32_t again = 0;
    // The record has no fields, yet the node still gets its field 73, so the end of a span
    // attachment can be seen in the message even when nothing is left to say.
    EXPECT_TRUE(write(*plain, true, &again).fields.empty());
    EXPECT_EQ(again, 73u);
}

TEST_F(SpanAttachments, KindsTracingSystemsAndRefusedMapping)
{
    auto span = make();
    // Pairs of the kind that is set and the kind that is read back. Values 0 to 4 move up by one,
    // so 2 becomes 3, and a value outside that range, such as -1 or 5, becomes 0.
    const std::pair<std::int64_t, std::int32_t> kinds[] = {{-1, 0}, {0, 1}, {2, 3}, {4, 5}, {5, 0}};
    for (const auto& [kind, expected] : kinds) {
        span->setField(*core, S::SPAN_KIND, number(kind));
        EXPECT_EQ(span->getSpanKind(), expected) << kind;
    }
    // Three states are told apart: no tracing system set, the agent's own tracer, which is 5 here,
    // and another tracer.
    EXPECT_EQ(span->isCaptureTracingSystem(), std::nullopt);
    span->setField(*core, S::SPAN_TRACING_SYSTEM, number(5));
    EXPECT_EQ(span->isCaptureTracingSystem(), std::optional<bool>(true));
    span->setField(*core, S::SPAN_TRACING_SYSTEM, number(3));
    EXPECT_EQ(span->isCaptureTracingSystem(), std::optional<bool>(false));
    SpanAttributes set;
    try {
        // This kind does not take part in the general attribute mapping and throws when asked to.
        // Its data reach a span through mapToSpan(), which the last tests cover.
        span->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
        ADD_FAILURE() << "mapped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SpanAttachment::addSpanProtoSpanAttributes should not be called");
    }
    EXPECT_EQ(span->getFieldName(111), "SPAN_ATTRIBUTE_KEY_AT_END");
    EXPECT_EQ(span->getFieldName(3), "3");
    span->setField(*core, S::SPAN_OPERATION_NAME, text("secret-op"));
    EXPECT_EQ(span->toString().find("secret-op"), std::string::npos) << span->toString();
    // The text shows the kind as it was set last, 5, and not the 0 that getSpanKind() makes of it.
    // The operation name above is captured data and must not appear in clear.
    EXPECT_NE(span->toString().find("kind=5, "), std::string::npos) << span->toString();
}

TEST_F(SpanAttachments, OwnTracerAttributesOnThePropagationListAreCaptured)
{
    config.setString("correlation.spanAttributePropagationList", "tenant,retries,flag",
                     util::RuntimeConfig::PRIORITY_OPTION, false);
    // Has to follow the change to the list and come before the attributes are added, so that they
    // are matched against the new list.
    core->onRuntimeConfigUpdate(std::nullopt);
    auto span = make();
    span->setField(*core, S::SPAN_TRACING_SYSTEM, number(5));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "tenant", STRING, text("acme"));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "tenant", STRING, text("later")); // first wins
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "retries", INTEGER, number(42));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_END, "flag", BOOLEAN, number(1));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY, "other", STRING, text("x"));
    const auto captured = span->getPropagatedSpanAttribute();
    ASSERT_TRUE(captured.has_value());
    // Captured values are meant to give way: under KeepExisting, a value already present in the
    // target set stays.
    EXPECT_EQ(captured->second, SpanAttributes::KeepExisting);
    const SpanAttributes& set = captured->first;
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.find(util::HashableString("tenant"))->getValue().getString().text(), "acme");
    // Captured values are kept as text whatever their type was, so the integer 42 becomes "42" and
    // the true flag becomes "1". The attribute "other" is not on the list and is missing from the
    // three.
    EXPECT_EQ(set.find(util::HashableString("retries"))->getValue().getString().text(), "42");
    EXPECT_EQ(set.find(util::HashableString("flag"))->getValue().getString().text(), "1");

    // Another tracer's attributes are not captured, and a switched tracer hides them.
    auto foreign = make();
    foreign->setField(*core, S::SPAN_TRACING_SYSTEM, number(3));
    attribute(*foreign, S::SPAN_ATTRIBUTE_KEY, "tenant", STRING, text("acme"));
    EXPECT_FALSE(foreign->getPropagatedSpanAttribute().has_value());
    // The attributes were captured while the tracing system was 5. Changing it to another tracer
    // is enough to withhold them, so the tracing system is checked again when they are read.
    span->setField(*core, S::SPAN_TRACING_SYSTEM, number(3));
    EXPECT_FALSE(span->getPropagatedSpanAttribute().has_value());
}

TEST_F(SpanAttachments, NodeHandsEventsAndLinksToItsSpanAttachment)
{
    correlation::Node owner;
    correlation::Node* node = &owner;
    // addSpanLink() puts the link on the node itself, while appendSpanLink() puts it on the span
    // attachment. The counts below depend on this: the attachment holds one link, the node reports
    // two.
    EXPECT_TRUE(node->addSpanLink(link(1), 8)) << "the node's own link";
    EXPECT_TRUE(node->appendSpanLink(*core, link(2)));
    EXPECT_TRUE(node->appendSpanEvent(*core, event("retry", 5)));
    EXPECT_TRUE(node->appendSpanEvent(*core, event("done", 6)));
    const std::shared_ptr<correlation::Attachment> held =
        node->getAttachment(correlation::attachmenttype::SPAN);
    ASSERT_NE(held, nullptr);
    // No attachment was added by hand. An append creates the span attachment if the node has none,
    // and later appends find it by its type id and reuse it.
    EXPECT_EQ(node->attachmentCount(), 1u) << "one span attachment for all of them";
    const auto& span = dynamic_cast<const SpanAttachment&>(*held);
    EXPECT_EQ(span.events().size(), 2u);
    EXPECT_EQ(span.links().size(), 1u);
    const std::vector<SpanLink> links = node->spanLinks();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].spanId[0], 1u) << "the node's own links first";
    EXPECT_EQ(links[1].spanId[0], 2u);
    ASSERT_EQ(node->spanEvents().size(), 2u);
    EXPECT_EQ(node->spanEvents()[1].name.text(), "done");
}

TEST_F(SpanAttachments, EventsCrossThreadsWithoutLossOrTear)
{
    // The tracing thread appends while the sending side reads copies and writes records: each
    // event is written once, still pending, or counted as dropped.
    correlation::Node owner;
    constexpr std::uint64_t APPENDS = 400;
    // Atomic because the reading function adds to it while running concurrently, and lost
    // additions would break the balance checked at the end.
    std::atomic<std::uint64_t> written{0};
    const int inconsistent = correlationtest::readWhileUpdating(
        [&] {
            // Goes over the events handed out by the node while the other function keeps
            // appending. All events have the name "e", so a different name means that a
            // half-written event was seen.
            for (const SpanEvent& e : owner.spanEvents()) {
                if (e.name.text() != "e") {
                    return false;
                }
            }
            const std::shared_ptr<correlation::Attachment> held =
                owner.getAttachment(correlation::attachmenttype::SPAN);
            // The attachment exists only after the first append, so a reader that comes earlier
            // finds none and has nothing to write.
            if (held) {
                // The lock must be held across the write, because writing takes events out of the
                // pending list that the appending side is adding to.
                correlation::AttachmentLockGuard lock(held.get());
                written += write(dynamic_cast<SpanAttachment&>(*held), false).count(13);
            }
            return true;
        },
        [&] {
            for (std::uint64_t i = 0; i < APPENDS; ++i) {
                owner.appendSpanEvent(*core, event("e", static_cast<std::int64_t>(i)));
            }
        },
        2, 20);
    EXPECT_EQ(inconsistent, 0);
    const std::shared_ptr<correlation::Attachment> held =
        owner.getAttachment(correlation::attachmenttype::SPAN);
    ASSERT_NE(held, nullptr);
    const auto& span = dynamic_cast<const SpanAttachment&>(*held);
    EXPECT_LE(written.load(), SpanAttachment::MAX_ENTRIES);
    // Each append must end up in exactly one of the three counts. If 128 events were written and
    // none is pending, 400 - 128 = 272 must be counted as dropped. A smaller sum means a lost
    // event, a larger one an event counted twice.
    EXPECT_EQ(written.load() + span.events().size() + span.dropped().events, APPENDS);
}

TEST_F(SpanAttachments, SourceAttachmentNamesGrowOnlyWhenAppending)
{
    const util::HashableString key("__qv.attr2att.source.attachment.names");
    // Reads the list stored under the key. A missing attribute and one that is not an array both
    // give an empty result.
    const auto names = [&](const SpanAttributes& set) {
        std::vector<std::string> out;
        const correlation::Attribute* found = set.find(key);
        if (found != nullptr && found->getArray()) {
            for (const correlation::CaptureValue& v : *found->getArray()) {
                out.push_back(v.getString().text());
            }
        }
        return out;
    };
    SpanAttributes set;
    correlation::addSourceAttachmentName(set, "", SpanAttributes::Overwrite, true);
    EXPECT_EQ(set.size(), 0u);
    correlation::addSourceAttachmentName(set, "A", SpanAttributes::KeepExisting, true);
    // The list holds "A" by now. "B" is not added because KeepExisting protects the list even
    // though appending is asked for, and "C" is not added because appending is off. An existing
    // list grows only with both Overwrite and the append flag.
    correlation::addSourceAttachmentName(set, "B", SpanAttributes::KeepExisting, true);
    correlation::addSourceAttachmentName(set, "C", SpanAttributes::Overwrite, false);
    EXPECT_EQ(names(set), (std::vector<std::string>{"A"}));
    // Names are not checked for duplicates, so a second "A" is added next to the first.
    correlation::addSourceAttachmentName(set, "A", SpanAttributes::Overwrite, true);
    EXPECT_EQ(names(set), (std::vector<std::string>{"A", "A"}));

    SpanAttributes single;
    // Puts a single number where a list is expected. The next call replaces it with a new list
    // holding just "D", since there is no list to append to.
    static_cast<void>(single.add(key, correlation::CaptureValue(std::int64_t{1})));
    correlation::addSourceAttachmentName(single, "D", SpanAttributes::Overwrite, true);
    EXPECT_EQ(names(single), (std::vector<std::string>{"D"})) << "a value that is no list";
}

/// The single text or number of a span attribute; "<none>" without one.
std::string spanValue(const correlation::span::Span& span, const char* key)
{
    const correlation::Attribute* found = span.attributes.find(util::HashableString(key));
    if (found == nullptr) {
        return "<none>";
    }
    const correlation::CaptureValue& value = found->getValue();
    // Numbers come back as decimal text, which lets the tests compare text and integer attributes
    // in the same way.
    return value.hasString() ? value.getString().text() : std::to_string(value.getInt64());
}

// Returns the texts of an array attribute in stored order, or an empty list if the attribute is
// missing or is not an array.
std::vector<std::string> spanList(const correlation::span::Span& span, const char* key)
{
    std::vector<std::string> out;
    const correlation::Attribute* found = span.attributes.find(util::HashableString(key));
    if (found != nullptr && found->getArray()) {
        for (const correlation::CaptureValue& value : *found->getArray()) {
            out.push_back(value.getString().text());
        }
    }
    return out;
}

// Exported once while running (common and start steps), then at completion (common and end
// steps): the end reconciles the attributes known at the start with those known at the end.
TEST_F(SpanAttachments, MappingReconcilesStartAndEndOntoTheSpan)
{
    auto span = make();
    span->setField(*core, S::SPAN_NAME_AT_START, text("GET"));
    span->setField(*core, S::SPAN_NAME_AT_END, text("GET /orders"));
    span->setField(*core, S::SPAN_INSTRUMENTATION_LIBRARY_NAME, text("lib"));
    span->setField(*core, S::SPAN_TRACING_SYSTEM, number(3));
    // Three cases for the end step: "same" has equal values at start and end, "changed" has
    // different ones, and "startOnly" is never given at the end.
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "same", STRING, text("x"));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "changed", STRING, text("before"));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_START, "startOnly", INTEGER, number(1));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_END, "same", STRING, text("x"));
    attribute(*span, S::SPAN_ATTRIBUTE_KEY_AT_END, "changed", STRING, text("after"));
    ASSERT_TRUE(span->addEvent(event("retry", 5)));
    ASSERT_TRUE(span->addLink(link(4)));

    correlation::span::Span out(1000);
    // This is the export of a running span. It copies the start attributes onto the span but
    // leaves them in the attachment, because the end step needs them again for its comparison.
    span->mapToSpan(out, false, log);
    ASSERT_TRUE(out.name.has_value());
    EXPECT_EQ(*out.name, "GET");
    EXPECT_EQ(spanValue(out, "changed"), "before");
    EXPECT_EQ(spanValue(out, "otel.scope.name"), "lib");
    EXPECT_EQ(spanValue(out, "__qv.attr2att.span.tracing.system"), "3");
    EXPECT_EQ(spanValue(out, "__qv.attr2att.span.sds.version"), "0")
        << "the initial semantics version is mapped";
    EXPECT_TRUE(out.events.empty()) << "events wait for the end";

    // Nothing is really exported in this test, so the sequence number is raised by hand to put the
    // span in the state it has after a first export.
    out.updateSequenceNo = 1; // exported once
    // Removed from the span so that finding it again below proves the end step wrote it, not the
    // earlier start step.
    out.attributes.erase(util::HashableString("startOnly"));
    span->mapToSpan(out, true, log);
    EXPECT_EQ(*out.name, "GET /orders");
    // The name at the end replaces the one from the start. As the two differ, the earlier name is
    // kept in an attribute of its own.
    EXPECT_EQ(spanValue(out, "__qv.attr2att.supportability.span_start.span.name"), "GET");
    EXPECT_EQ(spanValue(out, "same"), "x");
    // An extra start value is written only where it differs from the end value. For "same" there
    // is nothing to tell, while "changed" keeps "before" beside "after".
    EXPECT_EQ(spanValue(out, "supportability.span_start.same"), "<none>");
    EXPECT_EQ(spanValue(out, "changed"), "after");
    EXPECT_EQ(spanValue(out, "supportability.span_start.changed"), "before");
    EXPECT_EQ(spanValue(out, "startOnly"), "1") << "moved by the end step, not the start step";
    // Lists every attribute known at the start, in the order they were set, including those whose
    // value did not change or did not come again.
    EXPECT_EQ(spanList(out, "__qv.attr2att.supportability.span_start.attribute_names"),
              (std::vector<std::string>{"same", "changed", "startOnly"}));
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].name.text(), "retry");
    EXPECT_EQ(out.links.size(), 1u);
    // The end mapping takes the attributes and events out of the attachment, so they cannot be
    // mapped onto a span a second time.
    EXPECT_TRUE(span->attributesAtStart().empty());
    EXPECT_TRUE(span->attributesAtEnd().empty());
    EXPECT_TRUE(span->events().empty());
}

TEST_F(SpanAttachments, MappingStatusAndEqualNames)
{
    // Status codes and what the span gets for them: 0 stays 0, while 1 and 2 both become 2. The -1
    // stands for an attachment on which no status code is set, and then the span has no status
    // either.
    const struct {
        std::int64_t code;
        std::optional<std::int32_t> mapped;
    } statuses[] = {{-1, std::nullopt}, {0, 0}, {1, 2}, {2, 2}};
    for (const auto& s : statuses) {
        SCOPED_TRACE(s.code);
        auto span = make();
        if (s.code != -1) {
            span->setField(*core, S::SPAN_STATUS_CODE, number(s.code));
        }
        span->setField(*core, S::SPAN_NAME_AT_START, text("GET /"));
        span->setField(*core, S::SPAN_NAME_AT_END, text("GET /"));
        correlation::span::Span out(1000);
        span->mapToSpan(out, true, log);
        EXPECT_EQ(out.statusCode, s.mapped);
        EXPECT_EQ(*out.name, "GET /");
        // Start name and end name are equal here, so no separate start name is recorded.
        EXPECT_EQ(spanValue(out, "__qv.attr2att.supportability.span_start.span.name"), "<none>");
    }
}

} // namespace spanattachmenttest
