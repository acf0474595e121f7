/*
 * Builds key/value messages through the factory, encodes and decodes them as a receiver would, and
 * checks the decoded fields together with the allocator's byte count. A shared table of builder
 * functions feeds both the round-trip test and the refused-allocation test, so a new row is
 * exercised by both. Ownership runs from the factory's smart pointer, through release(), to the
 * round-trip helper or freeFromOwner, after which the allocator must be back at zero. Other tests
 * cover an empty key, an array that is moved in, and a rejected CCSID.
 */
#include <agent/module/KeyValueFactory.h>

#include <ProtobufRoundTrip.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <util/IllegalArgumentException.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace keyvaluefactorytest {

using agent::communication::MessageAllocator;
using agent::module::KeyValueFactory;

using Build = std::function<KeyValueFactory::KeyValuePointer(KeyValueFactory&)>;

std::string text(const ProtobufCBinaryData& data)
{
    // The length decides where the text ends, not a terminator, so a text with a zero in the
    // middle comes back with all 3 bytes.
    return std::string(reinterpret_cast<const char*>(data.data), data.len);
}

struct Case {
    const char* name;
    // Kept as a function so that the same entry can be built again under another allocator limit.
    // The key has to be k, as the round-trip test compares it.
    Build build;
    Protocols__Messages__AnyValue__ValueCase valueCase;
    // For text values: the bytes and the CCSID the receiver reads (0: field absent).
    std::string textValue;
    std::int32_t ccsid;
};

std::vector<Case> cases()
{
    using namespace std::string_view_literals;
    // CCSID 1209 is expected to arrive as an absent field, hence 0 in its rows, while 367 and 1208
    // are expected to arrive as given.
    return {
        {"bool true", [](KeyValueFactory& f) { return f.create("k", true); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_BOOL_VALUE, {}, 0},
        {"int min", [](KeyValueFactory& f) { return f.create("k", INT64_MIN); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_INT_VALUE, {}, 0},
        {"utf-8 text", [](KeyValueFactory& f) { return f.create("k", "v\xc3\xa4"sv); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, "v\xc3\xa4", 0},
        {"c string", [](KeyValueFactory& f) { return f.create("k", "cstr"); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, "cstr", 0},
        {"null c string", [](KeyValueFactory& f) { return f.create("k", static_cast<const char*>(nullptr)); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, "", 0},
        {"ccsid 1209 explicit", [](KeyValueFactory& f) { return f.create("k", "x"sv, 1209); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, "x", 0},
        {"ccsid 367", [](KeyValueFactory& f) { return f.create("k", "ascii"sv, 367); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, "ascii", 367},
        {"ccsid 1208", [](KeyValueFactory& f) { return f.create("k", "pua"sv, 1208); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, "pua", 1208},
        {"embedded zero kept", [](KeyValueFactory& f) { return f.create("k", "a\0b"sv, 1209); },
         PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE, std::string("a\0b", 3), 0},
    };
}

TEST(KeyValueFactoryTest, EachValueKindAndCcsidReachesTheReceiver)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new allocator for each row ties the byte count below to this row. It is declared first
        // so that it is destroyed after the factory and the entry.
        MessageAllocator allocator(1 << 16);
        KeyValueFactory factory(allocator);
        KeyValueFactory::KeyValuePointer entry = c.build(factory);
        // release() gives up the entry, so the smart pointer no longer frees it. The count is at
        // zero straight after the call although decoded is still read below, so the decoded copy
        // does not live in this allocator.
        auto decoded = testsupport::roundTrip<Protocols__Messages__KeyValue>(&entry.release()->base,
                                                                            allocator);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(allocator.getAllocatedSize(), 0u);
        ASSERT_NE(decoded->key, nullptr);
        EXPECT_EQ(text(decoded->key->value), "k");
        EXPECT_FALSE(decoded->key->has_ccsid);
        EXPECT_FALSE(decoded->key->has_truncated);
        EXPECT_FALSE(decoded->key->has_hash);
        ASSERT_NE(decoded->value, nullptr);
        ASSERT_EQ(decoded->value->value_case, c.valueCase);
        // The default branch reads the string member, so a row with a further kind of value needs
        // a branch of its own.
        switch (c.valueCase) {
        case PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_BOOL_VALUE:
            EXPECT_TRUE(decoded->value->boolvalue);
            break;
        case PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_INT_VALUE:
            EXPECT_EQ(decoded->value->intvalue, INT64_MIN);
            break;
        default: {
            const Protocols__Dispatching__String* s = decoded->value->stringvalue;
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(s->has_value);
            EXPECT_EQ(text(s->value), c.textValue);
            EXPECT_EQ(s->has_ccsid != 0, c.ccsid != 0);
            if (c.ccsid != 0) {
                EXPECT_EQ(s->ccsid, c.ccsid);
            }
            EXPECT_FALSE(s->has_truncated);
            EXPECT_FALSE(s->has_hash);
        }
        }
    }
}

TEST(KeyValueFactoryTest, EmptyKeyIsPresentWithLengthZeroAndAllocatesNoBytes)
{
    MessageAllocator allocator(1 << 16);
    KeyValueFactory factory(allocator);
    KeyValueFactory::KeyValuePointer entry = factory.create("", false);
    ASSERT_NE(entry->key, nullptr);
    EXPECT_TRUE(entry->key->has_value);
    EXPECT_EQ(entry->key->value.len, 0u);
    // Presence and content are separate: has_value is set while the length is 0 and the pointer is
    // null, so a reader must go by the length before touching data.
    EXPECT_EQ(entry->key->value.data, nullptr);
    auto decoded =
        testsupport::roundTrip<Protocols__Messages__KeyValue>(&entry.release()->base, allocator);
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(decoded->key->has_value);
    EXPECT_EQ(decoded->key->value.len, 0u);
    EXPECT_FALSE(decoded->value->boolvalue);
}

TEST(KeyValueFactoryTest, ArrayMovesIntoTheEntryWithItsTexts)
{
    MessageAllocator allocator(1 << 16);
    KeyValueFactory factory(allocator);
    KeyValueFactory::ArrayValuePointer array = factory.createArray();
    // Nine values: the array grows past its first block of eight.
    for (int i = 0; i < 9; ++i) {
        // Index 4 alone gets 367, so a CCSID that slipped to a neighbour or to the whole array
        // would show up in the loop at the end.
        factory.appendText(*array, std::to_string(i), i == 4 ? 367 : 1209);
    }
    KeyValueFactory::KeyValuePointer entry = factory.create("list", std::move(array));
    // A successful create takes the array over and leaves the caller's pointer empty, so the array
    // and its texts are freed once, with the entry.
    EXPECT_EQ(array, nullptr);
    auto decoded =
        testsupport::roundTrip<Protocols__Messages__KeyValue>(&entry.release()->base, allocator);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    ASSERT_EQ(decoded->value->value_case, PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_ARRAY_VALUE);
    const Protocols__Messages__ArrayValue* values = decoded->value->arrayvalue;
    ASSERT_EQ(values->n_values, 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        ASSERT_EQ(values->values[i]->value_case,
                  PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_STRING_VALUE);
        EXPECT_EQ(text(values->values[i]->stringvalue->value), std::to_string(i));
        EXPECT_EQ(values->values[i]->stringvalue->has_ccsid != 0, i == 4);
    }
}

TEST(KeyValueFactoryTest, InvalidCcsidThrowsAndLeavesNothingAllocated)
{
    MessageAllocator allocator(1 << 16);
    KeyValueFactory factory(allocator);
    try {
        (void)factory.create("key", std::string_view("value"), 0);
        FAIL() << "no exception";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("ccsidVal != util::ccsid::CCSID_INVALID"),
                  std::string::npos);
    }
    KeyValueFactory::ArrayValuePointer array = factory.createArray();
    // The array itself may hold bytes, so the refused append is compared with this count instead
    // of zero.
    const std::uint64_t withArray = allocator.getAllocatedSize();
    EXPECT_THROW(factory.appendText(*array, "x", 0), util::IllegalArgumentException);
    EXPECT_EQ(array->n_values, 0u);
    EXPECT_EQ(allocator.getAllocatedSize(), withArray);
    // Freed before the end of the scope so that the final count can be zero; that check also
    // covers whatever the refused create above had taken.
    array.reset();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

// Every allocation of every kind refused in turn: the exception names a size and the allocator
// is empty again, so a message under construction never leaks a half-built entry.
TEST(KeyValueFactoryTest, RefusedAllocationAtAnyStepGivesEverythingBack)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        bool built = false;
        // The limit grows as 0, 8, 16 and so on until a build fits, which moves the refusal on to
        // later and later allocations.
        for (std::uint64_t limit = 0; !built && limit < 4096; limit += 8) {
            MessageAllocator allocator(limit);
            KeyValueFactory factory(allocator);
            try {
                KeyValueFactory::KeyValuePointer entry = c.build(factory);
                // The entry is destroyed at the end of this block, so the count below must be zero
                // after a success as well as after a refusal.
                built = true;
            } catch (const agent::communication::OutOfMessageBuffersException& e) {
                EXPECT_NE(std::string(e.what()).find("out of message buffers for "),
                          std::string::npos);
            }
            EXPECT_EQ(allocator.getAllocatedSize(), 0u) << "limit " << limit;
        }
        // Without this, a row whose builds were refused at all limits up to 4088 bytes would pass.
        EXPECT_TRUE(built);
    }
    // The array form: the array given in is freed with the entry that could not be built.
    for (std::uint64_t limit = 0; limit < 4096; limit += 8) {
        MessageAllocator allocator(limit);
        KeyValueFactory factory(allocator);
        // Declared outside the try block because the refusal can come from createArray, appendText
        // or create; the reset() below clears whatever is still held in each case.
        KeyValueFactory::ArrayValuePointer array;
        try {
            array = factory.createArray();
            factory.appendText(*array, "value", 1209);
            (void)factory.create("key", std::move(array));
            break;
        } catch (const agent::communication::OutOfMessageBuffersException&) {
        }
        array.reset();
        EXPECT_EQ(allocator.getAllocatedSize(), 0u) << "limit " << limit;
    }
}

TEST(KeyValueFactoryTest, FreeFromOwnerFindsTheAllocatorAndIgnoresNull)
{
    MessageAllocator allocator(1 << 16);
    KeyValueFactory factory(allocator);
    Protocols__Messages__KeyValue* entry = factory.create("k", "v").release();
    EXPECT_GT(allocator.getAllocatedSize(), 0u);
    // No allocator is passed, so it has to be found from the message itself. The count above zero
    // just before shows that the zero afterwards comes from this call.
    MessageAllocator::freeFromOwner(&entry->base);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    MessageAllocator::freeFromOwner(nullptr);
}

} // namespace keyvaluefactorytest
