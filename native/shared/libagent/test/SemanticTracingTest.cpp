// Semantic tracing: the message writer's encodings, the wildcard matcher, and the configuration
// driven through a real structured configuration hive and a real trace, with the writers'
// output checked where it lands (the dispatcher's messages, the Nettrace file).

#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/config/structured/ConfigHub.h>
#include <agent/configuration/SemanticTracingConfiguration.h>
#include <agent/configuration/SemanticTracingMessageWriter.h>

#include <util/sto/Channel.h>
#include <util/sto/RecordedEvent.h>
#include <util/sto/SemanticLogException.h>
#include <util/sto/Trace.h>
#include <util/sto/distribution/DispatcherThread.h>
#include <util/sto/distribution/Entry.h>
#include <util/sto/distribution/MultiTargetNode.h>
#include <util/sto/serialization/FileTarget.h>
#include <util/sto/serialization/NetTraceWriter.h>

#include <protocols/messages/semantictracing/SemanticTracingMessage.pb-c.h>

#include <AgentLogTestSupport.h>
#include <NullDispatcher.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace semantictracingtest {

using agent::configuration::SemanticTracingConfiguration;
using agent::configuration::SemanticTracingMessageWriter;
using util::sto::PropertyType;

using Message = Protocols__Messages__Semantictracing__SemanticTracingMessage;

/// A dispatcher that keeps the packed bytes of every asynchronous message.
class RecordingDispatcher final : public testsupport::NullDispatcher {
public:
    using NullDispatcher::NullDispatcher;
    using NullDispatcher::sendAsync;

    // The message is only read here and stays with the caller's object, so the packed copy is all
    // that remains for a test to look at. May run on a test's own thread or on the dispatcher
    // thread of a queue.
    void sendAsync(agent::communication::DispatchableUniqueMessage&& message, const SendContext&,
                   std::uint32_t requestId) override
    {
        // Sized before packing, because packTo writes straight into the string's storage and is
        // given no length. Both steps need no lock, as they touch nothing shared.
        std::string bytes(message.getPackedSize(), '\0');
        message.packTo(reinterpret_cast<std::uint8_t*>(bytes.data()));
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back({message.getMessageType(), requestId, std::move(bytes)});
        }
        // Notified after the lock is released, so a woken waitFor can take the mutex at once.
        m_changed.notify_all();
    }

    struct Sent {
        std::int32_t type;
        std::uint32_t requestId;
        std::string bytes;
    };

    // Returns a copy taken under the lock, so a test can index and keep it while another thread
    // still appends.
    std::vector<Sent> sent() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

    // Returns true as soon as at least this many messages have arrived, also if they came before
    // the call, and false after five seconds. Needed only for events that pass through a queue;
    // without one, the message is there when the emit call returns.
    bool waitFor(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wake-ups, and comparing with >= keeps a surplus
        // message from turning into a timeout.
        return m_changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return m_sent.size() >= count; });
    }

private:
    // Mutable, like the condition variable, because the const readers lock and wait too.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Sent> m_sent;
};

/// An unpacked message, freed when it goes.
struct Unpacked {
    // Unpacking copies the strings and byte fields, so the source may be a temporary. Malformed
    // bytes give a null message rather than an exception.
    explicit Unpacked(const std::string& bytes)
        : message(protocols__messages__semantictracing__semantic_tracing_message__unpack(
              nullptr, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data())))
    {
    }
    ~Unpacked()
    {
        if (message != nullptr) {
            protocols__messages__semantictracing__semantic_tracing_message__free_unpacked(message,
                                                                                         nullptr);
        }
    }
    // A copy would free the same message a second time.
    Unpacked(const Unpacked&) = delete;
    Unpacked& operator=(const Unpacked&) = delete;
    // Does not check for null, so a test that doubts the bytes asserts on the member first.
    const Message* operator->() const { return message; }

    Message* message;
};

// Reads the first event only, so the message must hold at least one. The explicit length keeps
// zero bytes, such as the value of a false bool.
std::string dataOf(const Unpacked& message)
{
    const ProtobufCBinaryData& data = message->eventdata[0]->data;
    return std::string(reinterpret_cast<const char*>(data.data), data.len);
}

// Appends byte by byte, so bytes({0x08, 0x00}) has two characters where a plain C string would end
// at the zero. Values up to 0xff are narrowed to char, the same form in which dataOf returns them.
std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// --- message writer ---

TEST(SemanticTracingMessageWriter, EachPropertyTypeIsAZigzagVarintOfItsWidth)
{
    // One row pairs a declared property type with the write call that belongs to it. The data is
    // the expected payload; wireType is the type named in the property descriptor, not protobuf's
    // wire type, so a bool is announced as STRING although its payload is a varint.
    struct Case {
        const char* what;
        PropertyType type;
        std::function<void(util::sto::Writer&)> write;
        std::string data;
        int wireType;
    };
    // The integer write methods take an address, so the values need names, and the lambdas capture
    // them by reference, so they must live until the loop below has run. Zigzag turns n into 2n,
    // or into -2n - 1 when n is negative: -2 becomes 3.
    const std::int16_t minusTwo16 = -2;
    const std::int32_t minusOne32 = -1;
    // Zigzag makes this 600, which needs two varint bytes: the low seven bits are 0x58, sent as
    // 0xd8 with the continuation bit, and the remaining 4 follows.
    const std::int32_t big32 = 300;
    const std::int64_t minusThree64 = -3;
    // The longest case: zigzag gives 64 set bits, which take nine bytes of 0xff with seven bits
    // each and a tenth holding the last bit.
    const std::int64_t min64 = INT64_MIN;
    // Doubled to 131070, it is split into 0x7e, 0x7f and 7, giving 0xfe 0xff 0x07. Read as a
    // signed 16-bit value it would be -1 and give 0x01 instead.
    const std::uint16_t max16 = 65535;
    const std::uint32_t max32 = 4294967295U;
    const std::uint64_t max64 = UINT64_MAX;
    const std::uint64_t one64 = 1;
    // Property 0 is field 1: tag 0x08 for a varint, 0x0a for bytes.
    const std::vector<Case> cases = {
        {"bool true", PropertyType::BOOL, [](auto& w) { w.writeBool(0, true); },
         bytes({0x08, 0x01}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING},
        {"bool false", PropertyType::BOOL, [](auto& w) { w.writeBool(0, false); },
         bytes({0x08, 0x00}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING},
        {"string", PropertyType::STRING, [](auto& w) { w.writeString(0, "ab"); },
         bytes({0x0a, 0x02, 'a', 'b'}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING},
        {"empty string", PropertyType::STRING, [](auto& w) { w.writeString(0, ""); },
         bytes({0x0a, 0x00}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING},
        {"int16 -2", PropertyType::INT16, [&](auto& w) { w.writeInt16(0, &minusTwo16); },
         bytes({0x08, 0x03}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {"int32 -1", PropertyType::INT32, [&](auto& w) { w.writeInt32(0, &minusOne32); },
         bytes({0x08, 0x01}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {"int32 300", PropertyType::INT32, [&](auto& w) { w.writeInt32(0, &big32); },
         bytes({0x08, 0xd8, 0x04}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {"int64 -3", PropertyType::INT64, [&](auto& w) { w.writeInt64(0, &minusThree64); },
         bytes({0x08, 0x05}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64},
        {"int64 min", PropertyType::INT64, [&](auto& w) { w.writeInt64(0, &min64); },
         bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64},
        // Widened without sign: twice the value, 131070.
        {"uint16 max", PropertyType::UINT16, [&](auto& w) { w.writeUInt16(0, &max16); },
         bytes({0x08, 0xfe, 0xff, 0x07}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        // The same 32 bits read as -1.
        {"uint32 max", PropertyType::UINT32, [&](auto& w) { w.writeUInt32(0, &max32); },
         bytes({0x08, 0x01}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {"uint64 max", PropertyType::UINT64, [&](auto& w) { w.writeUInt64(0, &max64); },
         bytes({0x08, 0x01}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64},
        {"uint64 1", PropertyType::UINT64, [&](auto& w) { w.writeUInt64(0, &one64); },
         bytes({0x08, 0x02}), PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64},
    };
    for (const Case& c : cases) {
        // A new dispatcher for each row, so the message count and the allocator's balance at the
        // end belong to this row alone.
        RecordingDispatcher dispatcher;
        {
            // The inner scope destroys the writer before the allocator is measured, so memory it
            // still held would have to be returned by then. The dispatcher outlives it, as the
            // writer works through that reference.
            SemanticTracingMessageWriter writer(dispatcher);
            const util::sto::ChannelInfo channel{7, "agent.test"};
            const util::sto::EventType type{42, "Probe", {{c.type, "value"}}};
            // The order is fixed: beginEvent, one write for each property in turn, endEvent. The
            // message goes out by the end of the sequence, on this thread, so no wait is needed
            // below.
            writer.beginEvent(&channel, type);
            c.write(writer);
            writer.endEvent();
        }
        const auto sent = dispatcher.sent();
        // Fatal, since the lines below index the first message.
        ASSERT_EQ(1U, sent.size()) << c.what;
        EXPECT_EQ(PROTOCOLS__DISPATCHING__CONTENT__TYPE__SEMANTIC_TRACING, sent[0].type);
        EXPECT_EQ(0U, sent[0].requestId);
        Unpacked message(sent[0].bytes);
        ASSERT_NE(nullptr, message.message) << c.what;
        ASSERT_EQ(1U, message->n_eventdata);
        EXPECT_EQ(c.data, dataOf(message)) << c.what;
        ASSERT_EQ(1U, message->n_eventdescriptor);
        ASSERT_EQ(1U, message->eventdescriptor[0]->n_propertydescriptor);
        EXPECT_EQ(c.wireType, message->eventdescriptor[0]->propertydescriptor[0]->type) << c.what;
        EXPECT_STREQ("value", message->eventdescriptor[0]->propertydescriptor[0]->name);
        // Only the dispatcher's packed copy is left; everything taken from the allocator for the
        // message must be back.
        EXPECT_EQ(0U, dispatcher.getMessageAllocator().getAllocatedSize()) << c.what;
    }
}

TEST(SemanticTracingMessageWriter, EveryEventTravelsAloneWithItsDescriptorsAndReversedFields)
{
    // Declared before the writer so that it is destroyed after it.
    RecordingDispatcher dispatcher;
    SemanticTracingMessageWriter writer(dispatcher);
    const util::sto::ChannelInfo channel{3, "agent.sampling"};
    const util::sto::EventType type{9, "Sample",
                                    {{PropertyType::STRING, "a"}, {PropertyType::INT32, "b"}}};
    const util::sto::EventType empty{10, "Nothing", {}};
    const std::int32_t five = 5;
    // The same channel and type twice: the second message must carry its descriptors again, so the
    // writer may not remember what it has already described.
    for (int i = 0; i < 2; ++i) {
        writer.beginEvent(&channel, type);
        writer.writeString(0, "x");
        writer.writeInt32(1, &five);
        writer.endEvent();
    }
    // An event without properties is still sent, with no property descriptors and a payload of
    // length zero.
    writer.beginEvent(&channel, empty);
    writer.endEvent();

    const auto sent = dispatcher.sent();
    ASSERT_EQ(3U, sent.size());
    for (const auto& one : sent) {
        Unpacked message(one.bytes);
        ASSERT_NE(nullptr, message.message);
        // The content type stays at its default, not marked present.
        EXPECT_FALSE(message->has_contenttype);
        ASSERT_EQ(1U, message->n_channeldescriptor);
        ASSERT_EQ(1U, message->n_eventdescriptor);
        ASSERT_EQ(1U, message->n_eventdata);
        EXPECT_EQ(3, message->channeldescriptor[0]->id);
        EXPECT_STREQ("agent.sampling", message->channeldescriptor[0]->name);
        EXPECT_EQ(3, message->eventdata[0]->channelid);
    }
    // Descriptors keep the declared order, a then b, although the payload holds the fields in
    // reverse. A protobuf reader finds fields by number, so the two orders need not agree.
    Unpacked first(sent[0].bytes);
    EXPECT_EQ(9, first->eventdescriptor[0]->id);
    EXPECT_STREQ("Sample", first->eventdescriptor[0]->name);
    ASSERT_EQ(2U, first->eventdescriptor[0]->n_propertydescriptor);
    EXPECT_STREQ("a", first->eventdescriptor[0]->propertydescriptor[0]->name);
    EXPECT_STREQ("b", first->eventdescriptor[0]->propertydescriptor[1]->name);
    EXPECT_EQ(9, first->eventdata[0]->eventid);
    // Written a then b: b's field (2, zigzag 5 = 10) stands first.
    EXPECT_EQ(bytes({0x10, 0x0a, 0x0a, 0x01, 'x'}), dataOf(first));

    Unpacked last(sent[2].bytes);
    EXPECT_EQ(0U, last->eventdescriptor[0]->n_propertydescriptor);
    EXPECT_EQ(0U, last->eventdata[0]->data.len);
}

TEST(SemanticTracingMessageWriter, PropertyTypesMapToTheServersTypesAndUnknownOnesAreRefused)
{
    // Several types share one result: the 16-bit and 32-bit integers, signed or not, become INT32,
    // the 64-bit ones INT64, and BOOL joins STRING.
    const std::vector<std::pair<PropertyType, int>> table = {
        {PropertyType::STRING, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING},
        {PropertyType::BOOL, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING},
        {PropertyType::INT16, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {PropertyType::INT32, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {PropertyType::INT64, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64},
        {PropertyType::UINT16, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {PropertyType::UINT32, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32},
        {PropertyType::UINT64, PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64},
    };
    for (const auto& [type, expected] : table) {
        EXPECT_EQ(expected, agent::configuration::mapPropertyType(type))
            << static_cast<int>(type);
    }
    // A value outside the table throws instead of falling back to some default type.
    EXPECT_THROW(agent::configuration::mapPropertyType(static_cast<PropertyType>(8)),
                 util::sto::SemanticLogException);

    // From beginEvent, the event is refused and nothing leaks once the writer goes.
    RecordingDispatcher dispatcher;
    {
        // The writer is left in the middle of an event by the exception. Its destruction at the
        // end of this scope is the last chance to give back what beginEvent had taken, which the
        // check after the scope relies on.
        SemanticTracingMessageWriter writer(dispatcher);
        const util::sto::EventType bad{1, "Bad", {{static_cast<PropertyType>(99), "x"}}};
        EXPECT_THROW(writer.beginEvent(nullptr, bad), util::sto::SemanticLogException);
    }
    EXPECT_TRUE(dispatcher.sent().empty());
    EXPECT_EQ(0U, dispatcher.getMessageAllocator().getAllocatedSize());
}

TEST(SemanticTracingMessageWriter, AnExhaustedAllocatorLosesTheEventButNothingLeaks)
{
    // Room for the message record but not for all the descriptors.
    RecordingDispatcher dispatcher(300);
    {
        SemanticTracingMessageWriter writer(dispatcher);
        const util::sto::ChannelInfo channel{1, std::string(100, 'c')};
        const util::sto::EventType type{1, std::string(100, 'e'), {{PropertyType::STRING, "p"}}};
        EXPECT_THROW(writer.beginEvent(&channel, type),
                     agent::communication::OutOfMessageBuffersException);
        // The second attempt fails in the same way: what the first one left behind must neither
        // upset the writer nor be lost when the event is started anew.
        EXPECT_THROW(writer.beginEvent(&channel, type),
                     agent::communication::OutOfMessageBuffersException);
    }
    EXPECT_TRUE(dispatcher.sent().empty());
    EXPECT_EQ(0U, dispatcher.getMessageAllocator().getAllocatedSize());
}

// --- wildcard matcher ---

/// The plain recursive matcher, exponential on many stars: the reference for short inputs.
bool backtrackingMatch(const char* pattern, const char* name)
{
    // A used-up pattern matches only a used-up name, which anchors the match at the end: "exact"
    // does not match "exactly".
    if (*pattern == '\0') {
        return *name == '\0';
    }
    // Tested before the literal comparison, so a star in the pattern is never taken as an ordinary
    // character. A star in the name is one: "a*" does not match "*".
    if (*pattern == '*') {
        // Either the star stands for nothing more and is dropped, or it swallows one character and
        // stays. Each call shortens the pattern or the name, so the recursion ends; the check for
        // the name's end keeps the second branch from running past it.
        return backtrackingMatch(pattern + 1, name) ||
               (*name != '\0' && backtrackingMatch(pattern, name + 1));
    }
    // A question mark needs a character to consume: in "a?c" against "ac" it takes the c, and the
    // pattern's own c then meets the end of the name.
    if (*name != '\0' && (*pattern == '?' || *pattern == *name)) {
        return backtrackingMatch(pattern + 1, name + 1);
    }
    return false;
}

TEST(SemanticTracingWildcards, PatternCases)
{
    using agent::configuration::wildcardMatch;
    // The expected answers are written by hand, and both matchers are held to them.
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // Some rows need a star to give characters back. For "*a" against "aaa", pairing the a with
    // the first one would leave two over, so the star has to grow to "aa". "?*?" needs two
    // characters even though its star may be empty.
    const std::vector<Case> cases = {
        {"agent.*", "agent.", true},     {"agent.*", "agent.sampling", true},
        {"agent.*", "agent", false},     {"agent*", "agent", true},
        {"a?c", "abc", true},            {"a?c", "ac", false},
        {"a?c", "abbc", false},          {"*", "", true},
        {"*", "anything", true},         {"exact", "exact", true},
        {"exact", "exactly", false},     {"exact", "exac", false},
        {"", "", true},                  {"", "x", false},
        {"*b*", "abc", true},            {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},      {"**", "x", true},
        {"*.?", "a.b", true},            {"a*", "*", false},
        {"*a", "aaa", true},             {"?*?", "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, wildcardMatch(c.pattern, c.name)) << c.pattern << " / " << c.name;
        // The reference is checked as well, because the random comparison below is worth only as
        // much as this matcher.
        EXPECT_EQ(c.matches, backtrackingMatch(c.pattern, c.name)) << c.pattern;
    }
}

TEST(SemanticTracingWildcards, AgreesWithTheBacktrackingMatcherAndStaysFastOnManyStars)
{
    // A fixed seed makes a failure repeatable. The raw generator with a remainder is used because
    // its sequence is laid down by the standard, while that of the library's distributions is not.
    std::mt19937 random(20261216);
    // Two letters and two wildcards, so that matches are frequent and stars often meet; a larger
    // alphabet would yield mostly trivial mismatches.
    const std::string patternChars = "ab*?";
    const std::string nameChars = "ab";
    for (int i = 0; i < 20000; ++i) {
        // Lengths 0 to 7 for the pattern and 0 to 9 for the name: empty strings are covered, and
        // the recursive matcher stays affordable.
        std::string pattern(random() % 8, ' ');
        for (char& c : pattern) {
            c = patternChars[random() % patternChars.size()];
        }
        std::string name(random() % 10, ' ');
        for (char& c : name) {
            c = nameChars[random() % nameChars.size()];
        }
        // Fatal, so the first disagreement is reported with its inputs instead of thousands like
        // it.
        ASSERT_EQ(backtrackingMatch(pattern.c_str(), name.c_str()),
                  agent::configuration::wildcardMatch(pattern, name))
            << "'" << pattern << "' / '" << name << "'";
    }
    // Exponential for the recursive matcher; a few million steps here.
    std::string pattern;
    // Builds thirty times "a*" followed by a final b. Against a name of only a's, every split
    // among the stars fails at that b, which is the worst case for trying them all.
    for (int i = 0; i < 30; ++i) {
        pattern += "a*";
    }
    pattern += "b";
    EXPECT_FALSE(agent::configuration::wildcardMatch(pattern, std::string(5000, 'a')));
    // The same pattern with a b at the end must match: the speed may not come from giving up
    // early.
    EXPECT_TRUE(agent::configuration::wildcardMatch(pattern, std::string(5000, 'a') + "b"));
}

// --- configuration through the hive ---

constexpr const char* kMessageWriterOnAgentChannels = R"({
    "booleanMap": {"debugEnableSemanticTracingNative": true},
    "semanticTracingConfiguration": {
        "enableMonoTime": false,
        "componentDefinitions": [{"identifier": "server", "type": "MessageWriter"}],
        "channelDirectives": [
            {"targetIdentifier": "server", "channelMatches": [{"wildcardMatch": "agent.*"}]}
        ]
    }
})";

// Changes a single key by exact text replacement, so the two results differ in nothing else. If
// the spelling or spacing in the constant changes, find returns npos and replace throws
// std::out_of_range.
std::string withMonoTime(bool on)
{
    std::string json = kMessageWriterOnAgentChannels;
    const std::string from = R"("enableMonoTime": false)";
    json.replace(json.find(from), from.size(),
                 on ? R"("enableMonoTime": true)" : R"("enableMonoTime": false)");
    return json;
}

// Works on its own copy and touches only the switch, so it can be applied to the result of
// withMonoTime too. The text to replace must be present, or replace throws.
std::string disabled(std::string json)
{
    const std::string from = R"("debugEnableSemanticTracingNative": true)";
    json.replace(json.find(from), from.size(), R"("debugEnableSemanticTracingNative": false)");
    return json;
}

// A test calls make to tie a configuration to the hub and a trace, then update to push settings,
// and looks at the channels, the dispatcher and the log. Members are destroyed in reverse order,
// so the trace, which owns the configuration, goes before the log, hub and dispatcher that the
// configuration points to.
class SemanticTracingConfigurationTest : public ::testing::Test {
protected:
    // Can be called again in one test once the previous trace is shut down and reset. Without the
    // dispatcher the configuration gets a null pointer.
    void make(bool withDispatcher = true)
    {
        auto configuration = std::make_unique<SemanticTracingConfiguration>(
            &m_log, &m_hub, withDispatcher ? &m_dispatcher : nullptr);
        // Done before the configuration is handed to the trace. The second argument becomes the
        // stem of the trace file's name, here 4711.nettrace.
        configuration->initialize(m_directory / "traces", "4711");
        // Taken before the move, because the unique pointer is empty afterwards. It owns nothing
        // and must not be used once m_trace is reset.
        m_configuration = configuration.get();
        m_trace = std::make_unique<util::sto::Trace>(std::move(configuration));
    }

    // The configuration reacts within this call, so tests check the outcome on the next line
    // without waiting.
    void update(const std::string& json)
    {
        m_hub.resolveHive(agent::config::structured::CONFIG_HIVE_1).update(json);
    }

    // Gives the channel of that name, making it on first use; tests rely on it to see both
    // channels older and newer than the settings.
    std::shared_ptr<util::sto::Channel> channel(const std::string& name)
    {
        return m_trace->getChannel(name);
    }

    /// The nodes a channel's multi-target node holds; empty without a target.
    std::vector<std::shared_ptr<util::sto::distribution::Node>> targetsOf(const std::string& name)
    {
        // The cast also gives null for a target of another kind, so an empty result alone does not
        // prove that the channel has no target.
        auto target = std::dynamic_pointer_cast<util::sto::distribution::MultiTargetNode>(
            channel(name)->getTarget());
        return target != nullptr ? target->getTargets()
                                 : std::vector<std::shared_ptr<util::sto::distribution::Node>>{};
    }

    void emitProbe(const std::string& name, std::int32_t value = 1)
    {
        // The arguments follow the property order of m_probe: the number as text first, then the
        // number itself.
        channel(name)->emitValues(m_probe, std::to_string(value), value);
    }

    // One line for each update that failed. An empty result therefore means that no build threw,
    // which tells a deliberate "off" from a failure.
    std::vector<std::string> infoLines() const
    {
        return m_log.containing("Exception while trying to update SemanticTracingConfiguration");
    }

    void TearDown() override
    {
        // Some tests have already shut down and reset the trace themselves. Otherwise shutdown
        // comes first, while the hub and log that the configuration uses still exist.
        if (m_trace != nullptr) {
            m_trace->shutdown();
        }
        m_trace.reset();
    }

    // Declared ahead of the hub, whose initializer takes its address.
    logtest::KeepingAgentLog m_log;
    agent::config::structured::ConfigHub m_hub{&m_log};
    RecordingDispatcher m_dispatcher;
    pathtest::ScratchDirectory m_directory;
    // Text is field 1 and n is field 2 in the payload. Shared, because a recorded event holds the
    // type too.
    std::shared_ptr<const util::sto::EventType> m_probe = std::make_shared<util::sto::EventType>(
        util::sto::EventType{5, "Probe", {{PropertyType::STRING, "text"}, {PropertyType::INT32, "n"}}});
    SemanticTracingConfiguration* m_configuration = nullptr;
    std::unique_ptr<util::sto::Trace> m_trace;
};

TEST_F(SemanticTracingConfigurationTest, ChannelsAreRoutedByPatternAndEachEventIsOneMessage)
{
    make();
    auto sampling = channel("agent.sampling"); // made before the settings arrive
    EXPECT_FALSE(sampling->hasTarget());
    update(kMessageWriterOnAgentChannels);

    const auto set = m_configuration->getConfigSet();
    // On failure the whole log is printed, as the reason for a missing set is found only there.
    ASSERT_NE(nullptr, set) << testing::PrintToString(m_log.containing(""));
    ASSERT_EQ(1U, set->components.size());
    EXPECT_EQ(1U, set->components.count("server"));
    ASSERT_EQ(1U, set->channelDirectives.size());
    EXPECT_EQ(std::vector<std::string>{"agent.*"}, set->channelDirectives[0].wildcardMatches);
    EXPECT_TRUE(sampling->hasTarget());
    EXPECT_TRUE(channel("agent.other")->hasTarget()); // made after
    EXPECT_FALSE(channel("python.gc")->hasTarget());
    EXPECT_EQ(1, m_trace->getDefaultBehavior()->getFirstFlag());
    EXPECT_EQ(1, m_trace->getDefaultBehavior()->getSecondFlag());

    emitProbe("agent.sampling", -1);
    // Sent between the two routed events, so that a stray message would break both the count and
    // the positions.
    emitProbe("python.gc"); // goes nowhere
    emitProbe("agent.sampling", 2);
    // Read without waiting: with no queue in the route, the writer sends on the emitting thread.
    const auto sent = m_dispatcher.sent();
    ASSERT_EQ(2U, sent.size());
    Unpacked first(sent[0].bytes);
    ASSERT_NE(nullptr, first.message);
    EXPECT_STREQ("agent.sampling", first->channeldescriptor[0]->name);
    EXPECT_EQ(static_cast<std::int32_t>(sampling->getId()), first->eventdata[0]->channelid);
    EXPECT_EQ(5, first->eventdata[0]->eventid);
    // "n" (field 2, zigzag of -1) before "text" (field 1).
    EXPECT_EQ(bytes({0x10, 0x01, 0x0a, 0x02, '-', '1'}), dataOf(first));
}

TEST_F(SemanticTracingConfigurationTest, OnlyAChangedSettingRebuildsAndDisablingClearsEverything)
{
    make();
    update(kMessageWriterOnAgentChannels);
    // Holding the set keeps it readable after it has been replaced, and keeps its address from
    // being reused, so the later comparison of pointers is meaningful.
    const auto first = m_configuration->getConfigSet();
    ASSERT_NE(nullptr, first);
    const std::uint32_t checksum = m_configuration->getLastChecksum();
    EXPECT_NE(0U, checksum);
    // Held for the same reason: a new node cannot turn up at the address of one that is still
    // alive.
    const auto firstNode = channel("agent.x")->getTarget();

    // The same text again: set and route must be the very same objects, not equal new ones.
    update(kMessageWriterOnAgentChannels);
    EXPECT_EQ(first, m_configuration->getConfigSet());
    EXPECT_EQ(firstNode, channel("agent.x")->getTarget());

    update(withMonoTime(true)); // a key that nothing else reads still counts
    const auto second = m_configuration->getConfigSet();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_NE(checksum, m_configuration->getLastChecksum());
    // The replaced set's components were stopped: its writer node is released.
    EXPECT_EQ(nullptr,
              first->getComponent<agent::configuration::NodeComponent>("server").node);
    EXPECT_NE(firstNode, channel("agent.x")->getTarget());

    // Differs from the previous settings only in the switch, so the clearing is due to that alone.
    update(disabled(withMonoTime(true)));
    EXPECT_EQ(nullptr, m_configuration->getConfigSet());
    EXPECT_EQ(0U, m_configuration->getLastChecksum());
    EXPECT_FALSE(channel("agent.x")->hasTarget());
    EXPECT_EQ(nullptr,
              second->getComponent<agent::configuration::NodeComponent>("server").node);

    // Back on with the same settings: rebuilt, since disabling forgot the checksum.
    update(withMonoTime(true));
    EXPECT_NE(nullptr, m_configuration->getConfigSet());
    EXPECT_TRUE(channel("agent.x")->hasTarget());
    EXPECT_TRUE(infoLines().empty());
}

TEST_F(SemanticTracingConfigurationTest, WithoutTheSectionOrWithoutDirectivesNothingIsRouted)
{
    make();
    // A missing switch counts as off, without an exception.
    update(R"({"booleanMap": {}})");
    EXPECT_EQ(nullptr, m_configuration->getConfigSet());
    EXPECT_FALSE(channel("agent.x")->hasTarget());

    // There is no componentDefinitions key at all. That is no error, because a definition is
    // looked up only when a directive names it; the result is a set that exists but is empty.
    update(R"({"booleanMap": {"debugEnableSemanticTracingNative": true},
               "semanticTracingConfiguration": {"channelDirectives": []}})");
    const auto set = m_configuration->getConfigSet();
    ASSERT_NE(nullptr, set);
    EXPECT_TRUE(set->components.empty());
    EXPECT_FALSE(channel("agent.x")->hasTarget());
    EXPECT_TRUE(infoLines().empty());
}

TEST_F(SemanticTracingConfigurationTest, EveryBuildFailureDisablesWithOneInfoLine)
{
    // The definitions and directives are spliced into JSON arrays, so an empty string gives an
    // empty array and several entries need their own commas. The expected text is searched for
    // within the log line, not compared with all of it.
    struct Case {
        const char* what;
        std::string definitions;
        std::string directives;
        std::string expected;
    };
    const auto directive = [](const std::string& target) {
        return R"({"targetIdentifier": ")" + target +
               R"(", "channelMatches": [{"wildcardMatch": "*"}]})";
    };
    // A queue without a target reads as one with an empty target name, so it fails with the same
    // message as the directive whose target is empty. In the cycle of two, the walk goes from q1
    // to q2 and back, and the component reached again, q1, is the one named.
    const std::vector<Case> cases = {
        {"target without definition", "", directive("ghost"),
         "Message: Config path not found: "
         "semanticTracing/config/componentDefinitions/ghost/type"},
        {"unknown type", R"({"identifier": "w", "type": "Printer"})", directive("w"),
         "Message: invalid component definition: w"},
        {"empty target", "", directive(""), "Message: no such component: "},
        {"queue without target", R"({"identifier": "q", "type": "Queue"})", directive("q"),
         "Message: no such component: "},
        {"the dispatcher thread as target", "",
         directive(SemanticTracingConfiguration::SYSTEM_DISPATCHER_THREAD),
         "Message: invalid component type"},
        {"a queue that targets itself", R"({"identifier": "q", "type": "Queue", "target": "q"})",
         directive("q"), "Message: queue cycle through component: q"},
        {"two queues in a cycle",
         R"({"identifier": "q1", "type": "Queue", "target": "q2"},
            {"identifier": "q2", "type": "Queue", "target": "q1"})",
         directive("q1"), "Message: queue cycle through component: q1"},
        {"a directive without matches", R"({"identifier": "w", "type": "MessageWriter"})",
         R"({"targetIdentifier": "w"})", "Message: Config path not found: "},
    };
    // One trace serves all rows, so each good update also shows that the failure before it left
    // nothing that blocks a rebuild.
    make();
    for (const Case& c : cases) {
        // A good set first, so that each failure has something to stop and clear.
        update(kMessageWriterOnAgentChannels);
        ASSERT_NE(nullptr, m_configuration->getConfigSet()) << c.what;
        // Clears what came before, so the single line counted below can only stem from the failing
        // update.
        m_log.clear();
        update(R"({"booleanMap": {"debugEnableSemanticTracingNative": true},
                   "semanticTracingConfiguration": {"componentDefinitions": [)" +
               c.definitions + R"(], "channelDirectives": [)" + c.directives + "]}}");
        EXPECT_EQ(nullptr, m_configuration->getConfigSet()) << c.what;
        // Zero is also the state after disabling, in which the next enabled settings are built
        // afresh.
        EXPECT_EQ(0U, m_configuration->getLastChecksum()) << c.what;
        EXPECT_FALSE(channel("agent.x")->hasTarget()) << c.what;
        const auto lines = infoLines();
        ASSERT_EQ(1U, lines.size()) << c.what;
        EXPECT_NE(std::string::npos, lines[0].find(c.expected)) << c.what << ": " << lines[0];
    }
}

TEST_F(SemanticTracingConfigurationTest, AMessageWriterNeedsTheDispatcher)
{
    // The settings are the ones that work elsewhere; only the null dispatcher makes the build
    // fail.
    make(false);
    update(kMessageWriterOnAgentChannels);
    EXPECT_EQ(nullptr, m_configuration->getConfigSet());
    const auto lines = infoLines();
    ASSERT_EQ(1U, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("Message: cannot create MessageWriter: Dispatcher not available"));
}

TEST_F(SemanticTracingConfigurationTest, QueuesShareTheDispatcherThreadAndDuplicatesSendTwice)
{
    make();
    // The channel "twice" is matched by two directives with the same target. The second one
    // matches through "tw?ce" although its first pattern does not fit: one fitting pattern is
    // enough for a directive.
    update(R"({"booleanMap": {"debugEnableSemanticTracingNative": true},
        "semanticTracingConfiguration": {
            "componentDefinitions": [
                {"identifier": "server", "type": "MessageWriter"},
                {"identifier": "q", "type": "Queue", "target": "server", "itemLimit": 100},
                {"identifier": "unused", "type": "MessageWriter"}
            ],
            "channelDirectives": [
                {"targetIdentifier": "q", "channelMatches": [{"wildcardMatch": "queued.*"}]},
                {"targetIdentifier": "server", "channelMatches": [{"wildcardMatch": "twice"}]},
                {"targetIdentifier": "server",
                 "channelMatches": [{"wildcardMatch": "nomatch"}, {"wildcardMatch": "tw?ce"}]}
            ]}})");
    const auto set = m_configuration->getConfigSet();
    ASSERT_NE(nullptr, set) << testing::PrintToString(infoLines());
    std::vector<std::string> names;
    // The names are compared in the order in which the set lists them. The directive for q brings
    // in its target, and with the queue comes the dispatcher thread, which the settings do not
    // define.
    for (const auto& [name, component] : set->components) {
        names.push_back(name);
    }
    // Components no directive reaches are never made.
    EXPECT_EQ((std::vector<std::string>{SemanticTracingConfiguration::SYSTEM_DISPATCHER_THREAD,
                                        "q", "server"}),
              names);
    // A reference into the set, valid after the shutdown below because the local pointer keeps the
    // set alive.
    auto& thread =
        set->getComponent<agent::configuration::DispatcherThreadComponent>(
            SemanticTracingConfiguration::SYSTEM_DISPATCHER_THREAD);
    EXPECT_TRUE(thread.thread->isRunning());

    const auto twice = targetsOf("twice");
    ASSERT_EQ(2U, twice.size());
    // One writer node listed twice, not two writers: each matching directive adds an entry, and
    // duplicates are kept.
    EXPECT_EQ(twice[0], twice[1]);
    emitProbe("twice");
    EXPECT_EQ(2U, m_dispatcher.sent().size());

    // Through the queue, on the dispatcher thread.
    emitProbe("queued.one");
    // Two messages are there from "twice", so the queued one is the third. Fatal, because the next
    // line indexes it.
    ASSERT_TRUE(m_dispatcher.waitFor(3));
    Unpacked queued(m_dispatcher.sent()[2].bytes);
    EXPECT_STREQ("queued.one", queued->channeldescriptor[0]->name);

    // Stops the thread, takes the channels' targets away and unregisters from the hive, but leaves
    // the set in place, as the last check shows.
    m_trace->shutdown();
    EXPECT_FALSE(thread.thread->isRunning());
    EXPECT_FALSE(channel("twice")->hasTarget());
    EXPECT_FALSE(m_configuration->isRegistered());
    // The hive no longer reaches the configuration.
    update(disabled(kMessageWriterOnAgentChannels));
    // Had the update still arrived, the switch being off would have cleared the set to null.
    EXPECT_EQ(set, m_configuration->getConfigSet());
}

// --- Nettrace ---

std::string netTraceSettings(const std::string& itemLimit = "0")
{
    // The limit is inserted without quotes, so it must be the text of a JSON number. Changing it
    // is the smallest change that makes a rebuild happen. "file2" leaves both limits out, and the
    // channel "two" fits both directives.
    return R"({"booleanMap": {"debugEnableSemanticTracingNative": true},
        "semanticTracingConfiguration": {
            "componentDefinitions": [
                {"identifier": "file", "type": "NetTraceWriter", "itemLimit": )" +
           itemLimit + R"(, "sizeLimit": 1000000},
                {"identifier": "file2", "type": "NetTraceWriter"}
            ],
            "channelDirectives": [
                {"targetIdentifier": "file", "channelMatches": [{"wildcardMatch": "*"}]},
                {"targetIdentifier": "file2", "channelMatches": [{"wildcardMatch": "two"}]}
            ]}})";
}

// Uses the overload that reports errors instead of throwing; a missing file counts as size 0.
std::uintmax_t sizeOf(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

/// The bytes of a Nettrace file without events (a header and the end of the stream).
std::uintmax_t emptyNetTraceSize(const std::string& path)
{
    // The writer is a temporary, destroyed at the end of this statement. That ends the file, so
    // the size taken next is complete.
    util::sto::serialization::NetTraceWriter(
        std::make_shared<util::sto::serialization::FileTarget>(path), {0, 0});
    return sizeOf(path);
}

TEST_F(SemanticTracingConfigurationTest, ANetTraceTargetWritesItsFileInAPrivateDirectory)
{
    // The directory's parent does not exist yet either.
    auto configuration =
        std::make_unique<SemanticTracingConfiguration>(&m_log, &m_hub, &m_dispatcher);
    // Set up by hand rather than through make, which would use a directory one level higher.
    const std::string directory = m_directory / "dump/traces";
    configuration->initialize(directory, "4711");
    m_configuration = configuration.get();
    m_trace = std::make_unique<util::sto::Trace>(std::move(configuration));
    update(netTraceSettings());
    const std::string path = directory + "/4711.nettrace";
    EXPECT_EQ(path, m_configuration->getNetTracePath());
    {
        // The scope matters: a set still held at the end of the test could keep the writer alive
        // past the trace's reset, and the file would not be ended when its size is taken.
        const auto set = m_configuration->getConfigSet();
        ASSERT_NE(nullptr, set) << testing::PrintToString(infoLines());
        // Both components write through one writer into the one file.
        auto& file = set->getComponent<agent::configuration::WriterNodeComponent>("file");
        auto& file2 = set->getComponent<agent::configuration::WriterNodeComponent>("file2");
        EXPECT_EQ(file.node, file2.node);
    }
    struct stat status {};
    // lstat does not follow links, so the checks below are about the entry itself.
    ASSERT_EQ(0, ::lstat(directory.c_str(), &status));
    // The mask covers the setuid, setgid and sticky bits as well, so the mode must be exactly
    // 0700.
    EXPECT_EQ(0700U, status.st_mode & 07777);
    EXPECT_EQ(::geteuid(), status.st_uid);
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0600U, status.st_mode & 07777);

    emitProbe("one");
    emitProbe("two"); // twice: two directives
    m_trace->shutdown();
    m_trace.reset(); // the writer ends the file
    // Compared with a file that has no events, because a header alone already makes the size
    // greater than zero.
    EXPECT_GT(sizeOf(path), emptyNetTraceSize(m_directory / "empty.nettrace"));
    EXPECT_TRUE(infoLines().empty());
}

TEST_F(SemanticTracingConfigurationTest, ANetTraceFileIsNeverWrittenThroughWhatOthersPlanted)
{
    // Must be the same directory and file name that make passes to the configuration, or the
    // obstacles prepared here would not be in its way.
    const std::string directory = m_directory / "traces";
    const std::string path = directory + "/4711.nettrace";
    const std::string victim = m_directory / "victim";
    // The temporary stream closes at the end of the statement, so the four bytes are on disk
    // before anything else happens.
    std::ofstream(victim) << "keep";

    // A link at the file's name in our own directory: replaced, the link's target untouched.
    ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(victim.c_str(), path.c_str()));
    make();
    update(netTraceSettings());
    ASSERT_NE(nullptr, m_configuration->getConfigSet()) << testing::PrintToString(infoLines());
    struct stat status {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    m_trace->shutdown();
    // Ending the writer first brings out whatever it still had to write, before the link's target
    // is measured.
    m_trace.reset();
    EXPECT_EQ(4U, sizeOf(victim));

    // A directory that others may write, or that another user owns, or a link: refused.
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const std::string elsewhere = m_directory / "elsewhere";
    // Would be accepted if named directly, so in the last case only the link can be the reason for
    // the refusal.
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    // The cases run in order on one directory, each building on the last: the second puts the mode
    // back to 0700 so that only the owner is wrong, and the third removes the directory to free
    // its name for the link.
    const std::vector<Case> cases = {
        {"world-writable", [&] { ASSERT_EQ(0, ::chmod(directory.c_str(), 01777)); }},
        {"another owner",
         [&] {
             ASSERT_EQ(0, ::chmod(directory.c_str(), 0700));
             // The tests run as root, which may hand the directory to another user.
             ASSERT_EQ(0, ::chown(directory.c_str(), 65534, 65534));
         }},
        {"a link to a directory",
         [&] {
             std::filesystem::remove_all(directory);
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), directory.c_str()));
         }},
    };
    for (const Case& c : cases) {
        m_log.clear();
        c.prepare();
        // A new configuration for each case, after the last one was shut down, so that one update
        // yields one line in the log.
        make();
        update(netTraceSettings());
        EXPECT_EQ(nullptr, m_configuration->getConfigSet()) << c.what;
        const auto lines = infoLines();
        ASSERT_EQ(1U, lines.size()) << c.what;
        EXPECT_NE(std::string::npos, lines[0].find(directory)) << lines[0];
        m_trace->shutdown();
        m_trace.reset();
    }
    // Shows that the refusal came before any file was made through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(SemanticTracingConfigurationTest, ARebuildStartsAFreshFileWhileTheOldWriterLivesOn)
{
    make();
    update(netTraceSettings("0"));
    ASSERT_NE(nullptr, m_configuration->getConfigSet());
    const std::string path = m_configuration->getNetTracePath();
    // An event in flight keeps the old route, and with it the old writer.
    auto oldRoute = channel("one")->getTarget();
    emitProbe("one");
    struct stat before {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &before));

    // Only the item limit differs, which is enough for a new checksum and so a rebuild onto the
    // same path.
    update(netTraceSettings("1000"));
    ASSERT_NE(nullptr, m_configuration->getConfigSet());
    struct stat after {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &after));
    // A different inode shows that the path names a new file, not the old one truncated. An inode
    // number can be reused only after its file is released, so the old writer living on also keeps
    // this comparison honest.
    EXPECT_NE(before.st_ino, after.st_ino);
    util::sto::distribution::Entry late;
    std::vector<util::sto::PropertyValue> values;
    // Long enough to show clearly in the file's size if it went to the wrong file. The values
    // follow the order of the probe's properties, text and then n.
    values.emplace_back(std::string(500, 'x'));
    values.emplace_back(std::int32_t{1});
    late.event = std::make_shared<util::sto::RecordedEvent>(channel("one")->getInfo(), m_probe,
                                                            std::move(values));
    // Handed to the old node directly, since the channel already points to the new one.
    oldRoute->handle(late);
    oldRoute.reset(); // the old writer ends its file
    m_trace->shutdown();
    // The new writer must end its file before the size is compared. The only emit through the
    // channel came before the rebuild, so the new file holds no events.
    m_trace.reset();
    // Nothing of the old writer reached the new file.
    EXPECT_EQ(emptyNetTraceSize(m_directory / "empty.nettrace"), sizeOf(path));
}

} // namespace semantictracingtest
