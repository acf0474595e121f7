// The autosensor attachment as a local link's record uses it: samples in, events out (decoded
// by the test wire reader), each sample sent once, the count limited.

#include "CorrelationFixture.h"

#include "../../libprotostream/test/WireReader.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>
#include <agent/communication/SendContext.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

using correlation::AttachmentValue;
using correlation::AutosensorAttachment;
using correlation::AutosensorSample;

namespace correlationtest {
namespace {

// Fields of the event message.
enum : std::uint32_t { E_REUSE = 1, E_STATE = 2, E_STACK = 3, E_METHOD = 5, E_CREATION = 7 };

struct Event {
    std::uint64_t reuse = 0;
    std::uint64_t state = 0;
    std::vector<std::uint64_t> stack;
    std::uint64_t methodId = 0;
    std::int64_t creationMicros = -1; // -1: not written
    std::vector<std::uint32_t> order; // field numbers in wire order
};

/// The events of an attachment message.
std::vector<Event> parseEvents(const std::string& message)
{
    std::vector<Event> events;
    for (const wire::Field& e : wire::parse(message)) {
        EXPECT_EQ(e.number, 1u);
        Event event;
        for (const wire::Field& f : wire::parse(e.bytes)) {
            event.order.push_back(f.number);
            switch (f.number) {
            case E_REUSE:
                event.reuse = f.value;
                break;
            case E_STATE:
                event.state = f.value;
                break;
            case E_STACK:
                for (std::size_t i = 0; i + 8 <= f.bytes.size(); i += 8) {
                    std::size_t pos = i;
                    event.stack.push_back(wire::readFixed(f.bytes, pos, 8));
                }
                break;
            case E_METHOD:
                event.methodId = f.value;
                break;
            case E_CREATION:
                event.creationMicros = static_cast<std::int64_t>(f.value);
                break;
            default:
                ADD_FAILURE() << "unexpected event field " << f.number;
            }
        }
        events.push_back(std::move(event));
    }
    return events;
}

AutosensorSample sample(std::initializer_list<std::uint64_t> methodsInnermostFirst,
                        std::int64_t timestamp, std::int32_t quantity = 1,
                        std::uint64_t methodId = 0, std::uint8_t state = 0)
{
    AutosensorSample s;
    for (std::uint64_t m : methodsInnermostFirst) {
        s.frames.push_back({m, 0});
    }
    s.timestamp = timestamp;
    s.quantity = quantity;
    s.methodId = methodId;
    s.state = state;
    return s;
}

class AutosensorAttachmentTest : public ::testing::Test, public CorrelationFixture {
protected:
    AutosensorAttachment attachment;

    void SetUp() override
    {
        build();
        attachment.setHandle(correlation::Correlation::INVALID_ATTACHMENT);
    }

    void add(AutosensorSample s) { attachment.setAsyncField(AttachmentValue::complex(&s)); }

    /// The record's field 4 after one write: null when nothing was written.
    std::vector<Event> write(bool* written = nullptr)
    {
        protostream::OutputBuffer buffer(0);
        {
            protostream::protocols::messages::NodeAutosensorRecordEncoder record(buffer);
            attachment.writeLocalLinkSamples(*core, record);
        }
        const std::vector<wire::Field> fields = wire::parse(wire::finished(buffer));
        if (written != nullptr) {
            *written = !fields.empty();
        }
        if (fields.empty()) {
            return {};
        }
        EXPECT_EQ(fields.size(), 1u);
        EXPECT_EQ(fields[0].number, 4u);
        return parseEvents(fields[0].bytes);
    }

    /// The events the attachment writes into the record of `node` (field 25) in one pass of
    /// `path` (null: no path).
    std::vector<Event> writeOnNode(correlation::Node& node, correlation::SubPath* path)
    {
        protostream::OutputBuffer buffer(0);
        {
            protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
            correlation::NodeProcessingContext processing;
            processing.path = path;
            agent::communication::SendContext send;
            correlation::NodeSerializationContext context(*core, processing, node, &encoder,
                                                          send, nullptr, false);
            attachment.toProtobufOutputStream(context);
        }
        std::vector<Event> events;
        for (const wire::Field& f : wire::parse(wire::finished(buffer))) {
            if (f.number == 25) {
                events = parseEvents(f.bytes);
            }
        }
        return events;
    }
};

TEST_F(AutosensorAttachmentTest, EventsInTimeOrderCarryOnlyTheFramesThatChanged)
{
    // Added out of order: the second stack shares its two outermost frames with the first.
    add(sample({30, 20, 10}, 200, 1, 0, AutosensorSample::STATE_WAITING));
    add(sample({3, 2, 1}, 100, 1, 77));
    add(sample({40, 2, 1}, 150));

    const std::vector<Event> events = write();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].reuse, 0u);
    EXPECT_EQ(events[0].stack, (std::vector<std::uint64_t>{3, 2, 1}));
    EXPECT_EQ(events[0].methodId, 77u);
    EXPECT_EQ(events[0].order, (std::vector<std::uint32_t>{E_REUSE, E_STATE, E_STACK, E_METHOD}));
    EXPECT_EQ(events[1].reuse, 2u);
    EXPECT_EQ(events[1].stack, (std::vector<std::uint64_t>{40}));
    EXPECT_EQ(events[2].reuse, 0u);
    EXPECT_EQ(events[2].stack, (std::vector<std::uint64_t>{30, 20, 10}));
    EXPECT_EQ(events[2].state, 2u);
    EXPECT_EQ(attachment.overallCount(), 3);
    EXPECT_EQ(attachment.waitingCount(), 1);
}

TEST_F(AutosensorAttachmentTest, QuantityRepeatsTheEventWithEveryFrameReused)
{
    add(sample({5, 4}, 10, 3, 0, AutosensorSample::STATE_BLOCKED));
    const std::vector<Event> events = write();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].stack, (std::vector<std::uint64_t>{5, 4}));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(events[i].reuse, 2u);
        EXPECT_TRUE(events[i].stack.empty());
        EXPECT_EQ(events[i].state, 1u);
    }
}

TEST_F(AutosensorAttachmentTest, SamplesAreSentOnceAndTheLastStaysTheBaseOfReuse)
{
    add(sample({3, 2, 1}, 100));
    add(sample({4, 2, 1}, 110));
    ASSERT_EQ(write().size(), 2u);
    EXPECT_EQ(attachment.samples().size(), 1u); // only the base is kept

    bool written = true;
    EXPECT_TRUE(write(&written).empty());
    EXPECT_FALSE(written) << "nothing new: no attachment message at all";

    add(sample({4, 2, 1}, 120));
    const std::vector<Event> events = write();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reuse, 3u) << "reused against the last sample sent before";
    EXPECT_TRUE(events[0].stack.empty());
}

TEST_F(AutosensorAttachmentTest, EmptyStackWithoutBaseIsIgnored)
{
    add(sample({}, 100));
    add(sample({9}, 110));
    const std::vector<Event> events = write();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stack, (std::vector<std::uint64_t>{9}));
}

TEST_F(AutosensorAttachmentTest, CountIsLimitedAndBadInputIsRefused)
{
    for (int i = 0; i < AutosensorAttachment::MAX_SAMPLES + 5; ++i) {
        add(sample({1}, i));
    }
    EXPECT_EQ(attachment.overallCount(), AutosensorAttachment::MAX_SAMPLES);
    EXPECT_EQ(attachment.samples().size(),
              static_cast<std::size_t>(AutosensorAttachment::MAX_SAMPLES));
    EXPECT_EQ(write().size(), static_cast<std::size_t>(AutosensorAttachment::MAX_SAMPLES));
    EXPECT_TRUE(attachment.samples().empty()) << "a full attachment drops its samples";

    AutosensorAttachment fresh;
    fresh.setHandle(correlation::Correlation::INVALID_ATTACHMENT);
    EXPECT_THROW(fresh.setAsyncField(AttachmentValue::integer(5)), util::AssertionErrorException);
    AutosensorSample s = sample({1}, 1);
    EXPECT_THROW(fresh.setField(*core, 1, AttachmentValue::complex(&s)), std::invalid_argument);
    AutosensorAttachment registered; // one a path handle names takes no asynchronous samples
    registered.setHandle(5);
    EXPECT_THROW(registered.setAsyncField(AttachmentValue::complex(&s)),
                 util::AssertionErrorException);
    EXPECT_EQ(fresh.overallCount(), 0);
}

TEST_F(AutosensorAttachmentTest, MergedSamplesCountAndStopAtTheLimit)
{
    AutosensorAttachment source;
    source.setHandle(correlation::Correlation::INVALID_ATTACHMENT);
    AutosensorSample waiting = sample({7}, 5, 1, 0, AutosensorSample::STATE_WAITING);
    source.setAsyncField(AttachmentValue::complex(&waiting));
    AutosensorSample blocked = sample({8}, 6, 1, 0, AutosensorSample::STATE_BLOCKED);
    source.setAsyncField(AttachmentValue::complex(&blocked));
    add(sample({1}, 1));
    attachment.mergeSampleData(&source);
    EXPECT_EQ(attachment.overallCount(), 3);
    EXPECT_EQ(attachment.waitingCount(), 1);
    EXPECT_EQ(attachment.blockedCount(), 1);
    EXPECT_EQ(write().size(), 3u) << "merged samples are sent like own ones";
    EXPECT_THROW(attachment.mergeSampleData(nullptr), util::AssertionErrorException);

    // Near the limit only the room left is taken.
    AutosensorAttachment full;
    full.setHandle(correlation::Correlation::INVALID_ATTACHMENT);
    for (int i = 0; i < AutosensorAttachment::MAX_SAMPLES - 1; ++i) {
        AutosensorSample s = sample({1}, i);
        full.setAsyncField(AttachmentValue::complex(&s));
    }
    full.mergeSampleData(&source);
    EXPECT_EQ(full.overallCount(), AutosensorAttachment::MAX_SAMPLES);

    // Samples without a method id take the one given; samples with one keep theirs.
    AutosensorAttachment ids;
    ids.setHandle(correlation::Correlation::INVALID_ATTACHMENT);
    AutosensorSample s = sample({1}, 1);
    ids.setAsyncField(AttachmentValue::complex(&s));
    ids.assignSampleMethodIds(99);
    EXPECT_EQ(ids.samples().front().methodId, 99u);
    ids.assignSampleMethodIds(5);
    EXPECT_EQ(ids.samples().front().methodId, 99u);
}

TEST_F(AutosensorAttachmentTest, WaitAndSyncTimesFollowTheSampleStates)
{
    constexpr std::int64_t MS = 1'000'000;
    for (int i = 0; i < 20; ++i) {
        const std::uint8_t state = i < 5 ? AutosensorSample::STATE_WAITING
                                   : i < 10 ? AutosensorSample::STATE_BLOCKED
                                            : 0;
        // The last sample was taken in another method: it counts, but is never sent on the
        // node of method 1.
        add(sample({i == 19 ? 2U : 1U}, 30 + i, 1, 0, state));
    }
    // S = 100 ms, C = 10 ms: the running half estimates 50 ms, the rest splits 25/25.
    AutosensorAttachment::WaitAndSync times = attachment.estimateWaitAndSync(100 * MS, 10 * MS);
    EXPECT_EQ(times.waitTime, 25 * MS);
    EXPECT_EQ(times.syncTime, 25 * MS);
    // A CPU time above the estimate stays.
    times = attachment.estimateWaitAndSync(100 * MS, 70 * MS);
    EXPECT_EQ(times.waitTime, 15 * MS);

    // Written on a completed node: fields 27 (wait) and 26 (sync) in microseconds, the events
    // as field 25; the node keeps the times. A sample without the node's method is dropped.
    correlation::Node node;
    node.methodId = 1;
    node.duration = 100 * MS;
    node.cpuTime = 10 * MS;
    node.markCompleted();
    ASSERT_TRUE(node.isCompleted());
    protostream::OutputBuffer buffer(0);
    {
        protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
        correlation::NodeProcessingContext processing;
        agent::communication::SendContext send;
        correlation::NodeSerializationContext context(*core, processing, node, &encoder, send,
                                                      nullptr, true);
        context.autosensorReferenceTime = 5;
        ASSERT_TRUE(attachment.needsSerialization(false));
        attachment.toProtobufOutputStream(context);
    }
    std::vector<std::uint32_t> numbers;
    std::size_t events = 0;
    for (const wire::Field& f : wire::parse(wire::finished(buffer))) {
        numbers.push_back(f.number);
        if (f.number == 27 || f.number == 26) {
            EXPECT_EQ(f.value, 25000u);
        }
        if (f.number == 25) {
            events += wire::parse(f.bytes).size();
        }
    }
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{25, 26, 27}));
    EXPECT_EQ(events, 19u) << "the sample of another method is ignored";
    EXPECT_EQ(node.waitTime, 25 * MS);
    EXPECT_EQ(node.syncTime, 25 * MS);
    EXPECT_TRUE(attachment.samples().empty()) << "released after the last pass";
    EXPECT_FALSE(attachment.needsSerialization(false));
}

// Events on a node carry their creation time in microseconds since the path's start (cut,
// not rounded); samples without a time or from before the start carry none, and a local
// link's record never does.
TEST_F(AutosensorAttachmentTest, CreationTimesCountFromThePathStart)
{
    constexpr std::int64_t START = 7'000'000'000;
    correlation::SubPathUniquePtr path(
        core->pathPool().allocate(correlation::SubPathPool::ORDINARY),
        correlation::SubPathReleaser{core.get()});
    ASSERT_TRUE(path);
    path->setTagId(core->nextTagId());
    correlation::SubPath::StartData data;
    data.osStartNanos = START;
    data.startNanos = 1'700'000'000'000'000'000;
    path->start(*core, correlation::SubPath::Type::PATH, data);
    EXPECT_EQ(path->autosensorReferenceTime(), START);

    correlation::Node node;
    node.methodId = 1;
    add(sample({1}, START + 2'500'999));
    add(sample({1}, START - 10));
    add(sample({1}, 0));
    const std::vector<Event> events = writeOnNode(node, path.get());
    ASSERT_EQ(events.size(), 3u);
    // In time order: the unstamped sample, the one before the start, then the stamped one.
    EXPECT_EQ(events[0].creationMicros, -1);
    EXPECT_EQ(events[1].creationMicros, -1);
    EXPECT_EQ(events[2].creationMicros, 2500);

    add(sample({1}, START + 5000));
    EXPECT_EQ(writeOnNode(node, nullptr).at(0).creationMicros, -1) << "no path, no reference";
    add(sample({1}, START + 6000));
    const std::vector<Event> record = write();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].creationMicros, -1) << "a local link's record carries no time";

    path->reset();
    EXPECT_EQ(path->autosensorReferenceTime(), -1) << "a recycled path has no reference";
}

// A node's samples must show its method, unless the node is artificial (flag word bit 0):
// such a node stands for no method of its own, so all its samples are sent.
TEST_F(AutosensorAttachmentTest, AnArtificialNodeKeepsSamplesOfOtherMethods)
{
    correlation::Node node;
    node.methodId = 1;
    add(sample({2, 9}, 10));
    add(sample({1, 9}, 20));
    std::vector<Event> events = writeOnNode(node, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stack, (std::vector<std::uint64_t>{1, 9}));

    correlation::Node artificial;
    artificial.methodId = 1;
    artificial.setFlagWord(0x0005'1001); // artificial, creator 1, category 5
    EXPECT_TRUE(artificial.isArtificial());
    EXPECT_EQ(artificial.methodCategory, 5);
    EXPECT_EQ(artificial.creator >> 4, 1);
    EXPECT_EQ(artificial.flagWord(), 0x0005'1001u);
    add(sample({2, 9}, 30));
    events = writeOnNode(artificial, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stack, (std::vector<std::uint64_t>{2})) << "reused against {1, 9}";
}

} // namespace
} // namespace correlationtest
