// The attribute and support-alert records, read back through the generated unpacking code, and
// what a refusing allocator leaves behind.

#include <agent/communication/ProtocolRecords.h>
#include <util/IllegalArgumentException.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using agent::communication::MessageAllocator;
using agent::communication::OutOfMessageBuffersException;
using agent::communication::SendContext;
using basics::string::EncodedString;

// Packs the record and unpacks it with the generated code (plain heap), as a reader would.
template <class T, class Unpack>
auto recordsRoundTrip(const T* record, Unpack unpack)
{
    std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&record->base));
    protobuf_c_message_pack(&record->base, bytes.data());
    // The null allocator selects the default heap, and unpacking copies the data. The result
    // therefore depends neither on bytes, which ends with this function, nor on the
    // MessageAllocator whose balance the tests check.
    auto* read = unpack(nullptr, bytes.size(), bytes.data());
    // The deleter is a plain function pointer taking void*, so one lambda without captures serves
    // each message type. It passes the same null allocator that unpacking used; memory has to go
    // back to where it came from.
    return std::unique_ptr<std::remove_pointer_t<decltype(read)>, void (*)(void*)>(
        read, [](void* message) {
            protobuf_c_message_free_unpacked(static_cast<ProtobufCMessage*>(message), nullptr);
        });
}

// Builds the text from pointer and length, since protobuf bytes carry no terminating zero. The
// field must be present: a null text is dereferenced here.
std::string recordsText(const Protocols__Dispatching__String* text)
{
    return std::string(reinterpret_cast<const char*>(text->value.data), text->value.len);
}

// Runs build with every allocator limit from 0 up until it succeeds: each refusal must throw
// OutOfMessageBuffersException and leave nothing allocated.
void recordsUnderEveryLimit(const std::function<void(MessageAllocator&)>& build)
{
    // Raising the limit in steps of eight moves the point of refusal from the first allocation
    // towards the last, so the cleanup after each partial build is exercised. A fresh allocator
    // per round starts the balance at zero.
    for (std::uint64_t limit = 0;; limit += 8) {
        MessageAllocator allocator(limit);
        try {
            build(allocator);
            return;
        } catch (const OutOfMessageBuffersException&) {
            ASSERT_EQ(allocator.getAllocatedSize(), 0u) << "limit " << limit;
        }
        // Ends the loop with a failure if build keeps being refused, where it would otherwise run
        // forever.
        ASSERT_LT(limit, 100000u);
    }
}

} // namespace

TEST(ProtocolRecordsTest, AttributesCarryTheirKindsAndOnlyANonDefaultCcsid)
{
    MessageAllocator allocator(1 << 20);
    // The key is in UTF8 and the value is not. The checks below expect a ccsid on the value alone,
    // so a reader has to take a missing ccsid as UTF8.
    const SendContext::Attribute textual{
        EncodedString(std::string("tag-key"), util::ccsid::UTF8),
        EncodedString(std::string("tag-value"), util::ccsid::ASCII7)};
    auto record = agent::communication::createAttribute(allocator, textual);
    auto read = recordsRoundTrip(record.get(), &protocols__dispatching__attribute__unpack);
    ASSERT_EQ(read->key_case, PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_STRING_KEY);
    EXPECT_EQ(recordsText(read->stringkey), "tag-key");
    EXPECT_FALSE(read->stringkey->has_ccsid);
    ASSERT_EQ(read->value_case, PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_STRING_VALUE);
    EXPECT_EQ(recordsText(read->stringvalue), "tag-value");
    EXPECT_TRUE(read->stringvalue->has_ccsid);
    EXPECT_EQ(read->stringvalue->ccsid, util::ccsid::ASCII7);

    // The other two kinds: a numeric key and raw bytes. The leading zero byte would expose code
    // that treats the value as a C string.
    const SendContext::Attribute binary{SendContext::EnumKey{3}, SendContext::Bytes{0, 1, 255}};
    auto second = agent::communication::createAttribute(allocator, binary);
    auto secondRead = recordsRoundTrip(second.get(), &protocols__dispatching__attribute__unpack);
    ASSERT_EQ(secondRead->key_case, PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_ENUM_KEY);
    EXPECT_EQ(secondRead->enumkey, 3);
    ASSERT_EQ(secondRead->value_case, PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_BYTES_VALUE);
    // Both sides are built with an explicit length of 3; without it the literal would end at its
    // first byte and the comparison would be worthless.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(secondRead->bytesvalue.data),
                          secondRead->bytesvalue.len),
              std::string("\0\1\xff", 3));

    // Empty bytes must still select the bytes case. Otherwise an empty value could not be told
    // from an attribute without a value.
    const SendContext::Attribute empty{SendContext::EnumKey{1}, SendContext::Bytes{}};
    auto third = agent::communication::createAttribute(allocator, empty);
    EXPECT_EQ(third->value_case, PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_BYTES_VALUE);
    EXPECT_EQ(third->bytesvalue.len, 0u);

    // Releases the records by hand, because the balance can be checked only while the allocator
    // still exists and after its records are gone.
    record.reset();
    second.reset();
    third.reset();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(ProtocolRecordsTest, ATextWithoutEncodingOrARefusingAllocatorLeavesNothing)
{
    MessageAllocator allocator(1 << 20);
    // The key is valid and the value is not, so one half of the attribute is acceptable when the
    // other is refused.
    const SendContext::Attribute invalid{
        EncodedString(std::string("k"), util::ccsid::UTF8),
        EncodedString(std::string("v"), util::ccsid::CCSID_INVALID)};
    try {
        agent::communication::createAttribute(allocator, invalid);
        ADD_FAILURE() << "no exception";
    } catch (const util::IllegalArgumentException& e) {
        // The message is the text of the violated condition itself, so rewording that condition in
        // the library breaks this check.
        EXPECT_EQ(e.getMessage(), "ccsidVal != util::ccsid::CCSID_INVALID");
    }
    // The failed call must leave nothing behind, whatever it had already allocated before it
    // reached the bad value.
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);

    // A key of 100 bytes and a value of 300 spread the allocations out, so many different limits
    // fall between them.
    const SendContext::Attribute attribute{EncodedString(std::string(100, 'k'), util::ccsid::UTF8),
                                           SendContext::Bytes(300, 7)};
    recordsUnderEveryLimit([&](MessageAllocator& limited) {
        // The returned record is dropped at the end of the statement, before the helper destroys
        // the allocator it came from.
        agent::communication::createAttribute(limited, attribute);
    });
}

TEST(ProtocolRecordsTest, SupportAlertRequestsCountTheirIdsAndLeaveOutNullTexts)
{
    MessageAllocator allocator(1 << 20);
    agent::communication::SupportAlertData data;
    data.alertType = static_cast<Protocols__Messages__Support__SUPPORTALERTTYPE>(2);
    data.entityType = static_cast<Protocols__Messages__Support__SUPPORTENTITYTYPE>(1);
    data.timestamp = 1700000000000;
    data.description = "out of memory";
    data.problemCode = "OOM";
    data.pid = 4242;
    data.osiid = 0x1234;
    data.version = "1.289.0";
    data.hostname = "host-1";
    data.processName = "python3";
    // Ten entries go past the eight slots that appendRepeated allocates first. Entry 3 has no
    // name, and size and flag follow from the index, so entry 9 must read back as size 1009 and
    // not sensitive.
    for (int i = 0; i < 10; ++i) {
        data.artifacts.push_back({i == 3 ? nullptr : "dump.core", 1000u + i, i % 2 == 0});
    }
    data.properties = {{"signal", "11"}, {"thread", "main"}};

    auto first = agent::communication::createSupportAlertRequest(allocator, data);
    auto second = agent::communication::createSupportAlertRequest(allocator, data);
    // Equal data still gives two alerts with consecutive ids. The ids come from a counter that
    // outlives the call, so the test compares the difference and later just the presence of the
    // id, not its value.
    EXPECT_EQ(second->alertid, first->alertid + 1);

    auto read =
        recordsRoundTrip(first.get(), &protocols__messages__support__support_alert_request__unpack);
    EXPECT_EQ(read->contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT);
    EXPECT_TRUE(read->has_contenttype);
    EXPECT_EQ(read->alerttype, 2);
    EXPECT_EQ(read->entitytype, 1);
    EXPECT_TRUE(read->has_alertid);
    EXPECT_EQ(read->timestamp, 1700000000000u);
    EXPECT_EQ(read->pid, 4242u);
    EXPECT_EQ(read->osiid, 0x1234u);
    EXPECT_EQ(recordsText(read->description), "out of memory");
    EXPECT_EQ(recordsText(read->problemcode), "OOM");
    EXPECT_EQ(recordsText(read->version), "1.289.0");
    EXPECT_EQ(recordsText(read->hostname), "host-1");
    EXPECT_EQ(recordsText(read->processname), "python3");
    // commandline was never set in data. It must be missing from the record, not present as an
    // empty text; the same goes for the null name of artifact 3.
    EXPECT_EQ(read->commandline, nullptr);
    ASSERT_EQ(read->n_artifacts, 10u);
    EXPECT_EQ(read->artifacts[3]->name, nullptr);
    EXPECT_EQ(recordsText(read->artifacts[9]->name), "dump.core");
    EXPECT_EQ(read->artifacts[9]->size, 1009u);
    // The flag is sent even when it is false, so a reader can tell "not sensitive" from "not
    // stated".
    EXPECT_TRUE(read->artifacts[9]->has_sensitive);
    EXPECT_FALSE(read->artifacts[9]->sensitive);
    ASSERT_EQ(read->n_properties, 2u);
    EXPECT_EQ(recordsText(read->properties[1]->key), "thread");
    EXPECT_EQ(recordsText(read->properties[1]->value), "main");

    first.reset();
    second.reset();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);

    // Repeats the build for the whole request, where a refusal can also strike between artifacts
    // or properties, with some of them already attached.
    recordsUnderEveryLimit([&](MessageAllocator& limited) {
        agent::communication::createSupportAlertRequest(limited, data);
    });
}

namespace repeatedgrowthtest {

/// The capacity each growth rule leaves after n appends, seen through the allocator: an
/// array of c pointers costs c * 8 bytes plus one block header.
TEST(ProtocolRecordsTest, RepeatedFieldsGrowByDoublingOrInBlocksOfEight)
{
    struct Case {
        agent::communication::RepeatedGrowth growth;
        std::size_t appends;
        std::size_t capacity;
    };
    using agent::communication::RepeatedGrowth;
    // Capacities are counted in pointers. After 33 appends doubling has gone 8, 16, 32, 64, while
    // blocks give 40, the next multiple of eight. Eight appends still fit in eight slots: the
    // array grows when an append finds it full, not when it becomes full.
    const std::vector<Case> cases{
        {RepeatedGrowth::DOUBLING, 1, 8},
        {RepeatedGrowth::DOUBLING, 9, 16},
        {RepeatedGrowth::DOUBLING, 17, 32},
        {RepeatedGrowth::DOUBLING, 33, 64},
        {RepeatedGrowth::BLOCKS_OF_EIGHT, 1, 8},
        {RepeatedGrowth::BLOCKS_OF_EIGHT, 8, 8},
        {RepeatedGrowth::BLOCKS_OF_EIGHT, 9, 16},
        {RepeatedGrowth::BLOCKS_OF_EIGHT, 33, 40},
        {RepeatedGrowth::BLOCKS_OF_EIGHT, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.growth) << " x" << c.appends);
        agent::communication::MessageAllocator allocator(1 << 20);
        void** array = nullptr;
        std::size_t count = 0;
        // Only its address matters; it lets the loop below see that growing kept the earlier
        // entries.
        int marker = 0;
        for (std::size_t i = 0; i < c.appends; ++i) {
            agent::communication::MessageBase::appendRepeated(
                allocator, array, count, static_cast<void*>(&marker), c.growth);
        }
        EXPECT_EQ(c.appends, count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(&marker, array[i]);
        }
        // The sum allows for exactly one block. For 33 appends in blocks that is 40 pointers plus
        // a header, so an old array that was not released after growing would show up here.
        EXPECT_EQ(c.capacity * sizeof(void*) + MessageAllocator::HEADER_SIZE,
                  allocator.getAllocatedSize());
        // The array belongs to the caller and has to go back to the allocator that provided it,
        // before that allocator ends.
        allocator.free(array);
    }
    // A refused growth leaves the field as it was.
    agent::communication::MessageAllocator tight(8 * sizeof(void*) + MessageAllocator::HEADER_SIZE);
    void** array = nullptr;
    std::size_t count = 0;
    for (int i = 0; i < 8; ++i) {
        agent::communication::MessageBase::appendRepeated(
            tight, array, count, static_cast<void*>(nullptr),
            agent::communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
    // The ninth append needs sixteen slots, which exceeds the limit however the copy is done. The
    // saved pointer then shows that the old array is neither moved nor released.
    void** before = array;
    EXPECT_THROW(agent::communication::MessageBase::appendRepeated(
                     tight, array, count, static_cast<void*>(nullptr),
                     agent::communication::RepeatedGrowth::BLOCKS_OF_EIGHT),
                 OutOfMessageBuffersException);
    EXPECT_EQ(before, array);
    EXPECT_EQ(8U, count);
    // This is valid only because the refused append left array pointing at its live block.
    tight.free(array);
}

} // namespace repeatedgrowthtest
