/*
 * Compares the texts that the protocol library produces for types, ids, targets and send contexts
 * with literals, then tests the protobuf helpers: name and field lookup, the last unpack error and
 * the string cache. Unknown numbers mostly yield a fallback text, while null arguments to the
 * field lookup and reserved collector ids throw. The cache tests follow strings from put through
 * createMessage into a protobuf record, and one of them also packs and unpacks it. Those records
 * live in a MessageAllocator, which must outlive them and report zero bytes once they are gone.
 */
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/ProtocolTexts.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/Target.h>
#include <agent/communication/VarnholdexId.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/protobuf/EmbeddedStringCache.h>
#include <util/protobuf/LastUnpackError.h>
#include <util/protobuf/ProtobufUtil.h>

#include <me/Enumerations.pb-c.h>
#include <protocols/dispatching/String.pb-c.h>
#include <protocols/messages/shared/EmbeddedStringCache.pb-c.h>
#include <protocols/messages/shared/PathStatistics.pb-c.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace agent::communication;
using basics::string::EncodedString;

namespace {

// Stores whatever reaches log(), without looking at level or category. A test that expects no
// lines therefore relies on the filtering that happens before this call, based on the level given
// to the constructor.
class RecordingLog : public util::Log {
public:
    explicit RecordingLog(int level) : Log(level) {}
    void log(const char* message, int /*level*/, int /*category*/) override
    {
        // Copies the text, so the caller may reuse its buffer.
        lines.emplace_back(message);
    }
    std::vector<std::string> lines;
};

TEST(ProtocolTextsTest, ProcessTypeNamesWithoutPrefixAndWithFormatSpec)
{
    EXPECT_EQ(processTypeName(48), "ENVOY");
    EXPECT_EQ(processTypeName(0), "UNKNOWN");
    EXPECT_EQ(processTypeName(29), "PYTHON");
    // 48 is the highest number with a name here; the next one and a negative one both get the
    // fallback text.
    EXPECT_EQ(processTypeName(49), "invalid process type");
    EXPECT_EQ(processTypeName(-1), "invalid process type");
    const auto python = PROTOCOLS__GLOBAL__PROCESS_TYPE__PROCESS_TYPE_PYTHON;
    EXPECT_EQ(fmt::format("[{}]", python), "[PYTHON]");
    // The formatter passes the format spec on to the name: width 8 pads the six letters with two
    // spaces on the left.
    EXPECT_EQ(fmt::format("[{:>8}]", python), "[  PYTHON]");
    // Width and precision can come from arguments too: precision 3 cuts the name to PYT, and width
    // 5 then adds two spaces.
    EXPECT_EQ(fmt::format("[{:<{}.{}}]", python, 5, 3), "[PYT  ]");
}

TEST(ProtocolTextsTest, EntityTypeNamesByValueAndByIndex)
{
    EXPECT_STREQ(meTypeName(ME__METYPE_PROTO__HOST), "HOST");
    EXPECT_STREQ(meTypeName(123456), "<unknown>");
    // The position in this list is the index, which is not the enum value: PROCESS_GROUP_INSTANCE
    // has index 3 here but value 2 in the descriptor lookup further down. Inserting an entry
    // shifts all later indexes.
    const std::vector<std::string> expected = {"UNKNOWN",
                                               "HOST",
                                               "HOST_GROUP",
                                               "PROCESS_GROUP_INSTANCE",
                                               "PROCESS_GROUP",
                                               "DISK",
                                               "NETWORK_INTERFACE",
                                               "CONTAINER_GROUP",
                                               "CONTAINER_GROUP_INSTANCE",
                                               "EC2_INSTANCE",
                                               "AWS_AVAILABILITY_ZONE",
                                               "GCP_ZONE",
                                               "AZURE_VM",
                                               "AZURE_REGION",
                                               "CUSTOM_DEVICE"};
    for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
        EXPECT_EQ(meTypeNameByIndex(i), expected[static_cast<std::size_t>(i)]) << i;
    }
    // An index outside the list gives UNKNOWN, the same text as index 0, whereas an unknown enum
    // value gives <unknown>.
    EXPECT_STREQ(meTypeNameByIndex(15), "UNKNOWN");
    EXPECT_STREQ(meTypeNameByIndex(-3), "UNKNOWN");
    EXPECT_EQ(meTypeNameLowerCase(3), "process_group_instance");
}

TEST(ProtocolTextsTest, VarnholdexIdTexts)
{
    // The number is written as sixteen uppercase hex digits: 1234 is 4D2, with thirteen zeros in
    // front.
    EXPECT_EQ(VarnholdexId::forHost(1234).toString(), "HOST-00000000000004D2");
    EXPECT_EQ(VarnholdexId::forProcess(0xABCDEF0123456789).toString(), "PROCESS-ABCDEF0123456789");
    const VarnholdexId container = VarnholdexId::forContainer(1);
    EXPECT_EQ(container.toString(), "CONTAINER-0000000000000001");
    EXPECT_EQ(&container.toString(), &container.toString()); // kept once computed
    // A type outside the enum changes the prefix only; the id, here 255 as FF, is still printed.
    EXPECT_EQ(VarnholdexId(static_cast<VarnholdexType>(7), 255).toString(),
              "invalid VarnholdexType enum-00000000000000FF");
    EXPECT_STREQ(topologyTypeName(0), "HOST");
    EXPECT_STREQ(topologyTypeName(4), "NETWORK_INTERFACE");
    // An unknown topology type falls back to HOST, so callers can't tell it from a real host by
    // the name.
    EXPECT_STREQ(topologyTypeName(99), "HOST");
}

TEST(ProtocolTextsTest, NormalisingEntityIdTexts)
{
    RecordingLog log(util::Log::LEVEL_INFO);
    EXPECT_EQ(normalizeVarnholdexId("HOST-ABC", &log), "HOST-ABC");
    // The type is the part before the first dash. It is accepted in all upper or all lower case
    // and replaced by its short name, so process_group_instance becomes PROCESS.
    EXPECT_EQ(normalizeVarnholdexId("process_group_instance-0123", &log), "PROCESS-0123");
    // Everything after the first dash is kept as it is, further dashes included. The next case
    // shows that this rest may even be empty.
    EXPECT_EQ(normalizeVarnholdexId("CONTAINER_GROUP_INSTANCE-1-2", &log), "CONTAINER-1-2");
    EXPECT_EQ(normalizeVarnholdexId("network_interface-", &log), "NETWORK_INTERFACE-");
    EXPECT_TRUE(log.lines.empty());
    // Refused for three reasons: mixed case, a short name that is itself a result and not an input
    // type, and a missing dash. Feeding a PROCESS result back in therefore fails.
    for (const char* refused : {"Host-ABC", "PROCESS-1", "HOST"}) {
        EXPECT_EQ(normalizeVarnholdexId(refused, &log), "") << refused;
    }
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "Could not generate varnholdex type value from: Host-ABC");
    // At this level the refusal still returns an empty text but logs nothing, and a null log is
    // accepted as well.
    RecordingLog quiet(util::Log::LEVEL_SEVERE);
    EXPECT_EQ(normalizeVarnholdexId("x", &quiet), "");
    EXPECT_EQ(normalizeVarnholdexId("x", nullptr), "");
    EXPECT_TRUE(quiet.lines.empty());
}

TEST(ProtocolTextsTest, TargetTexts)
{
    // For type 4, and for type 3 below, the id is left out of the text.
    EXPECT_EQ((Target{4, 12345}).toString(), "all_servers");
    EXPECT_EQ((Target{3, 7}).toString(), "any_server");
    EXPECT_EQ((Target{2, 7}).toString(), "server 0x00000007");
    // Agent ids are printed with sixteen hex digits, server and collector ids with eight.
    EXPECT_EQ((Target{0, 0x1234}).toString(), "agent 0x0000000000001234");
    EXPECT_EQ((Target{0, -1}).toString(), "agent 0xffffffffffffffff");
    EXPECT_EQ((Target{1, 42}).toString(), "collector 0x0000002a");
    // Only the low 32 bits appear: 0x1234567890 loses its leading 12. Two wide collector ids can
    // thus have the same text.
    EXPECT_EQ((Target{1, 0x1234567890}).toString(), "collector 0x34567890");
    EXPECT_EQ((Target{77, 1}).toString(), "<unknown> 0x00000001");
}

TEST(ProtocolTextsTest, ACollectorTargetNamesOneServer)
{
    EXPECT_EQ(Target::Collector(42).toString(), "collector 0x0000002a");
    // 0 and -1 stand for any server and all servers, so they can't name a single collector. Each
    // is refused with the text of its own condition.
    for (const auto& [id, text] :
         {std::pair<std::int32_t, const char*>{0, "id != ANY_SERVER"}, {-1, "id != ALL_SERVERS"}}) {
        try {
            Target::Collector(id);
            ADD_FAILURE() << id;
        } catch (const util::IllegalArgumentException& e) {
            EXPECT_EQ(e.getMessage(), text);
        }
    }
}

TEST(ProtocolTextsTest, AServerIdNamesAllAnyOrOneServer)
{
    // The same two ids are valid here, and Server turns them into the matching target kinds
    // instead of refusing them.
    EXPECT_EQ(Target::Server(-1).toString(), "all_servers");
    EXPECT_EQ(Target::Server(0).toString(), "any_server");
    EXPECT_EQ(Target::Server(0x2a).toString(), "server 0x0000002a");
}

TEST(ProtocolTextsTest, SendContextTexts)
{
    SendContext context;
    // A default context: from the agent itself to any server, normal priority.
    EXPECT_EQ(context.sender, 0);
    EXPECT_EQ(context.senderId, 0u);
    EXPECT_EQ(context.getTarget().type, 3);
    EXPECT_EQ(context.getTarget().id, 0);
    EXPECT_FALSE(context.sendWhenDeactivated);
    // Target shows the id, not the type: the default target has type 3 and id 0 and prints as 0.
    EXPECT_EQ(context.toString(),
              "Target(0) Priority(2) SenderId(0x0000000000000000) No Attributes");
    context.senderId = 0xABC;
    context.target = Target{4, -1};
    context.priority = 3;
    // The key is given without a ccsid and prints as 1209 below, which is thus the default; the
    // value's 1200 is kept.
    context.attributes.push_back({EncodedString("key"), EncodedString("value", 1200)});
    context.attributes.push_back({SendContext::EnumKey{5}, SendContext::Bytes{0x01, 0xfe}});
    // 9 has no name and prints as UNKNOWN, and a value without bytes prints as the word empty
    // instead of leaving a gap after the equals sign.
    context.attributes.push_back({SendContext::EnumKey{9}, SendContext::Bytes{}});
    // Attributes are numbered from one, in the order they were added.
    EXPECT_EQ(context.toString(),
              "Target(-1) Priority(3) SenderId(0x0000000000000abc) AttributeCnt(3): "
              "1:STRKEY('key',ccsid:1209)=STRVAL('value',ccsid:1200), "
              "2:ENUMKEY(IN-IBMMQ-IMS-IGNORE-QNAME)=BYTES(01fe), 3:ENUMKEY(UNKNOWN)=BYTES(empty)");
}

TEST(ProtobufUtilTest, EnumValueNamesAndFieldLookupIgnoringCase)
{
    EXPECT_STREQ(util::protobuf::getEnumValueName(&me__metype_proto__descriptor, 2),
                 "PROCESS_GROUP_INSTANCE");
    EXPECT_STREQ(util::protobuf::getEnumValueName(&me__metype_proto__descriptor, -9), "<unknown>");
    // A null descriptor gives the same fallback as an unknown value, unlike the field lookup
    // below, which throws on null.
    EXPECT_STREQ(util::protobuf::getEnumValueName(nullptr, 1), "<unknown>");

    const ProtobufCMessageDescriptor* descriptor = &protocols__dispatching__string__descriptor;
    const ProtobufCFieldDescriptor* field =
        util::protobuf::get_field_by_name_ignore_case(descriptor, "VALUE");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field->name, "value");
    // The whole name has to match apart from case: neither a longer name nor a mere prefix finds
    // the field.
    EXPECT_EQ(util::protobuf::get_field_by_name_ignore_case(descriptor, "value2"), nullptr);
    EXPECT_EQ(util::protobuf::get_field_by_name_ignore_case(descriptor, "valu"), nullptr);
    EXPECT_THROW(util::protobuf::get_field_by_name_ignore_case(nullptr, "x"),
                 util::IllegalArgumentException);
    EXPECT_THROW(util::protobuf::get_field_by_name_ignore_case(descriptor, nullptr),
                 util::IllegalArgumentException);
}

TEST(ProtobufUtilTest, LastUnpackErrorIsKeptPerThreadAndCut)
{
    using namespace util::protobuf;
    // Starts from a known state, since an earlier test on this thread may have left an error
    // behind.
    clearLastUnpackError();
    // The text comes from a temporary that is gone after this statement, so the function has to
    // copy it. Of the 300 characters it keeps 255.
    setLastUnpackError(3, std::string(300, 'x').c_str());
    LastUnpackError error = takeLastUnpackError();
    EXPECT_EQ(lastUnpackErrorCode(error), 3);
    EXPECT_EQ(std::string(error.text), std::string(255, 'x'));
    // Taking clears it.
    error = takeLastUnpackError();
    EXPECT_EQ(error.code, 0);
    EXPECT_STREQ(error.text, "");

    setLastUnpackErrorf(7, "required field %s missing", "messageContent");
    EXPECT_STREQ(takeLastUnpackError().text, "required field messageContent missing");
}

TEST(EmbeddedStringCacheTest, EqualStringsShareAnId)
{
    // Text and ccsid together make the key. The same "a" under 1200 gets an id of its own, and
    // putting a known pair again returns its old id without adding an entry.
    util::protobuf::EmbeddedStringCache cache;
    EXPECT_EQ(cache.put(EncodedString("a", 1209)), 0);
    EXPECT_EQ(cache.put(EncodedString("a", 1209)), 0);
    EXPECT_EQ(cache.put(EncodedString("a", 1200)), 1);
    EXPECT_EQ(cache.put(EncodedString("b", 1209)), 2);
    EXPECT_EQ(cache.put(EncodedString("a", 1200)), 1);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(EmbeddedStringCacheTest, MessageListsTheStringsInIdOrder)
{
    util::protobuf::EmbeddedStringCache cache;
    for (int i = 0; i < 20; ++i) {
        // One string has a different ccsid. Further down it must be the only one of the twenty
        // whose record carries the field; 1209 is left out as the default.
        cache.put(EncodedString("s" + std::to_string(i), i == 5 ? 1200 : 1209));
    }
    // The explicit length of 8 brings the zero byte into the string. It gets id 20 and the empty
    // string after it id 21, which makes 22 entries.
    cache.put(EncodedString(std::string("cut\0here", 8), 1209));
    cache.put(EncodedString("", 1209));
    agent::communication::MessageAllocator allocator(1 << 16);
    {
        // Lives in the inner block so that it is released before the allocator's balance is read
        // at the end.
        auto message = cache.createMessage(allocator);
        ASSERT_EQ(message->n_string, 22u);
        for (std::size_t i = 0; i < 20; ++i) {
            const Protocols__Dispatching__String* s = message->string[i];
            EXPECT_EQ(std::string(reinterpret_cast<char*>(s->value.data), s->value.len),
                      "s" + std::to_string(i));
            EXPECT_EQ(s->has_ccsid, i == 5);
        }
        // Texts end at their first zero byte.
        EXPECT_EQ(message->string[20]->value.len, 3u);
        // The empty string is present with length zero; leaving out its value would make it look
        // like a missing text.
        EXPECT_TRUE(message->string[21]->has_value);
        EXPECT_EQ(message->string[21]->value.len, 0u);
        // The message packs and unpacks as the schema says.
        std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&message->base));
        protobuf_c_message_pack(&message->base, bytes.data());
        // Unpacks through the same MessageAllocator, so this copy counts towards the balance as
        // well and must be freed with that allocator, not with the default heap.
        auto* unpacked = protocols__messages__shared__embedded_string_cache__unpack(
            allocator.getProtobufCAllocator(), bytes.size(), bytes.data());
        ASSERT_NE(unpacked, nullptr);
        EXPECT_EQ(unpacked->n_string, 22u);
        EXPECT_EQ(unpacked->string[5]->ccsid, 1200);
        protocols__messages__shared__embedded_string_cache__free_unpacked(
            unpacked, allocator.getProtobufCAllocator());
    }
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(EmbeddedStringCacheTest, RefusedAllocationsLeaveNothingBehind)
{
    util::protobuf::EmbeddedStringCache cache;
    // Nine strings, one more than eight, so a list that grows in steps of eight slots has to grow
    // a second time while memory is short.
    for (int i = 0; i < 9; ++i) {
        cache.put(EncodedString("text" + std::to_string(i), 1209));
    }
    // Every limit from too small for the message record up to enough for all of it.
    bool built = false;
    // Each round allows eight bytes more, which moves the refusal from the first allocation to
    // later ones; the loop ends with the first limit that is enough.
    for (std::uint64_t limit = 0; limit < 4096 && !built; limit += 8) {
        agent::communication::MessageAllocator allocator(limit);
        try {
            auto message = cache.createMessage(allocator);
            EXPECT_EQ(message->n_string, 9u);
            built = true;
        } catch (const agent::communication::OutOfMessageBuffersException&) {
        }
        // Holds after success too, because message has already gone out of scope at the end of the
        // try block.
        EXPECT_EQ(allocator.getAllocatedSize(), 0u) << limit;
    }
    // Without this check, a cache that was refused at each limit would pass the test.
    EXPECT_TRUE(built);
}

} // namespace
