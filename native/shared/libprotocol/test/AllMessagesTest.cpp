// The generated older protocol messages as a whole: every message initialises with its
// declared defaults, packs, and unpacks again through a message allocator.

#include <agent/communication/MessageAllocator.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/dispatching/HashableString.pb-c.h>
#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/dispatching/String.pb-c.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" {
extern const ProtobufCMessageDescriptor* const zq_all_message_descriptors[];
extern const size_t zq_all_message_descriptor_count;
extern const ProtobufCEnumDescriptor* const zq_all_enum_descriptors[];
extern const size_t zq_all_enum_descriptor_count;
}

using agent::communication::MessageAllocator;

namespace {

std::vector<const ProtobufCMessageDescriptor*> allMessages()
{
    return {zq_all_message_descriptors,
            zq_all_message_descriptors + zq_all_message_descriptor_count};
}

template <class T>
const T& at(const ProtobufCMessage* message, unsigned offset)
{
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(message) + offset);
}

template <class T>
T& at(ProtobufCMessage* message, unsigned offset)
{
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(message) + offset);
}

std::size_t scalarSize(ProtobufCType type)
{
    switch (type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
        return 8;
    case PROTOBUF_C_TYPE_BOOL:
        return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE:
        return 0;
    default:
        return 4;
    }
}

bool inOneof(const ProtobufCFieldDescriptor& field)
{
    return (field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0;
}

// A record of the type from the allocator, initialised, with every required message field
// holding an initialised record in turn and every required text an empty one (required fields
// must be present to pack).
ProtobufCMessage* build(const ProtobufCMessageDescriptor* descriptor, MessageAllocator& allocator)
{
    auto* message = static_cast<ProtobufCMessage*>(allocator.alloc(descriptor->sizeof_message));
    if (message == nullptr) {
        return nullptr;
    }
    descriptor->message_init(message);
    for (unsigned i = 0; i < descriptor->n_fields; ++i) {
        const ProtobufCFieldDescriptor& field = descriptor->fields[i];
        if (field.label != PROTOBUF_C_LABEL_REQUIRED) {
            continue;
        }
        if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
            at<ProtobufCMessage*>(message, field.offset) =
                build(static_cast<const ProtobufCMessageDescriptor*>(field.descriptor), allocator);
        } else if (field.type == PROTOBUF_C_TYPE_STRING && field.default_value == nullptr) {
            auto* text = static_cast<char*>(allocator.alloc(1));
            text[0] = '\0';
            at<char*>(message, field.offset) = text;
        }
    }
    return message;
}

// Differences between the fields of two messages of one type that are not repeated, not
// required messages and not one-of members: presence, scalar values, strings, bytes.
std::vector<std::string> differences(const ProtobufCMessage* a, const ProtobufCMessage* b)
{
    std::vector<std::string> out;
    const ProtobufCMessageDescriptor* descriptor = a->descriptor;
    for (unsigned i = 0; i < descriptor->n_fields; ++i) {
        const ProtobufCFieldDescriptor& field = descriptor->fields[i];
        if (field.label == PROTOBUF_C_LABEL_REPEATED || inOneof(field)) {
            continue;
        }
        const std::string name = std::string(descriptor->name) + "." + field.name;
        if (field.quantifier_offset != 0 &&
            at<protobuf_c_boolean>(a, field.quantifier_offset) !=
                at<protobuf_c_boolean>(b, field.quantifier_offset)) {
            out.push_back(name + " presence");
        }
        if (const std::size_t size = scalarSize(field.type)) {
            if (std::memcmp(&at<char>(a, field.offset), &at<char>(b, field.offset), size) != 0) {
                out.push_back(name + " value");
            }
        } else if (field.type == PROTOBUF_C_TYPE_STRING) {
            const char* sa = at<const char*>(a, field.offset);
            const char* sb = at<const char*>(b, field.offset);
            if (std::string(sa ? sa : "") != std::string(sb ? sb : "")) {
                out.push_back(name + " text");
            }
        } else if (field.type == PROTOBUF_C_TYPE_BYTES) {
            if (at<ProtobufCBinaryData>(a, field.offset).len !=
                at<ProtobufCBinaryData>(b, field.offset).len) {
                out.push_back(name + " bytes");
            }
        } else if (field.label == PROTOBUF_C_LABEL_OPTIONAL &&
                   (at<ProtobufCMessage*>(a, field.offset) == nullptr) !=
                       (at<ProtobufCMessage*>(b, field.offset) == nullptr)) {
            out.push_back(name + " message");
        }
    }
    return out;
}

TEST(AllMessagesTest, SchemaHoldsEveryMessageEnumerationAndContentType)
{
    EXPECT_EQ(zq_all_message_descriptor_count, 269u);
    EXPECT_EQ(zq_all_enum_descriptor_count, 82u);
    EXPECT_EQ(protocols__dispatching__content__type__descriptor.n_values, 400u);

    std::set<std::string> names;
    unsigned withContentType = 0;
    for (const auto* descriptor : allMessages()) {
        ASSERT_EQ(descriptor->magic, PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC);
        names.insert(descriptor->name);
        const ProtobufCFieldDescriptor* field =
            protobuf_c_message_descriptor_get_field_by_name(descriptor, "contentType");
        if (field != nullptr &&
            field->descriptor == &protocols__dispatching__content__type__descriptor) {
            ++withContentType;
            if (descriptor == &protocols__dispatching__message__descriptor) {
                continue; // the envelope, INVALID until a payload is put in
            }
            // A payload that travels alone declares its own content type as the default.
            ASSERT_NE(field->default_value, nullptr) << descriptor->name;
            EXPECT_NE(*static_cast<const int*>(field->default_value), 0) << descriptor->name;
        }
    }
    EXPECT_EQ(names.size(), 269u);
    EXPECT_EQ(withContentType, 61u);
    // Nested messages keep their parent in their names.
    EXPECT_EQ(names.count("protocols.messages.attachment.SpanAttributeMessage.AttributeMap"), 1u);
    EXPECT_EQ(names.count("topology.ProcessGroupInstance.ProcessInformationEntry"), 1u);
}

TEST(AllMessagesTest, EveryMessageInitialisesPacksAndUnpacksWithItsDefaults)
{
    MessageAllocator allocator(1 << 20);
    for (const auto* descriptor : allMessages()) {
        SCOPED_TRACE(descriptor->name);
        ProtobufCMessage* message = build(descriptor, allocator);
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(message->descriptor, descriptor);
        ASSERT_TRUE(protobuf_c_message_check(message));

        // Declared defaults are in place after init.
        for (unsigned i = 0; i < descriptor->n_fields; ++i) {
            const ProtobufCFieldDescriptor& field = descriptor->fields[i];
            const std::size_t size = scalarSize(field.type);
            if (field.default_value != nullptr && size > 0 && !inOneof(field)) {
                EXPECT_EQ(std::memcmp(&at<char>(message, field.offset), field.default_value, size),
                          0)
                    << field.name;
            }
        }

        const std::size_t size = protobuf_c_message_get_packed_size(message);
        auto* bytes = static_cast<std::uint8_t*>(allocator.alloc(size + 1));
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(protobuf_c_message_pack(message, bytes), size);

        ProtobufCMessage* unpacked =
            protobuf_c_message_unpack(descriptor, allocator.getProtobufCAllocator(), size, bytes);
        ASSERT_NE(unpacked, nullptr);
        EXPECT_TRUE(allocator.isFrom(unpacked));
        EXPECT_EQ(differences(message, unpacked), std::vector<std::string>{});
        ASSERT_EQ(protobuf_c_message_get_packed_size(unpacked), size);
        std::vector<std::uint8_t> again(size + 1);
        protobuf_c_message_pack(unpacked, again.data());
        EXPECT_EQ(std::memcmp(again.data(), bytes, size), 0);

        MessageAllocator::freeMessage(unpacked, allocator);
        MessageAllocator::freeMessage(message, allocator);
        allocator.free(bytes);
        ASSERT_EQ(allocator.getAllocatedSize(), 0u);
    }
}

// Every message unpacked from allocators of every size up to what it needs: it unpacks whole
// or not at all, and a failed unpack gives back every byte it took.
TEST(AllMessagesTest, UnpackingUnderEveryShortageOfTheAllocatorTakesNothingOrAll)
{
    MessageAllocator allocator(1 << 20);
    for (const auto* descriptor : allMessages()) {
        SCOPED_TRACE(descriptor->name);
        ProtobufCMessage* message = build(descriptor, allocator);
        ASSERT_NE(message, nullptr);
        const std::size_t size = protobuf_c_message_get_packed_size(message);
        std::vector<std::uint8_t> bytes(size + 1);
        ASSERT_EQ(protobuf_c_message_pack(message, bytes.data()), size);
        MessageAllocator::freeMessage(message, allocator);

        ProtobufCMessage* whole = protobuf_c_message_unpack(
            descriptor, allocator.getProtobufCAllocator(), size, bytes.data());
        ASSERT_NE(whole, nullptr);
        const std::uint64_t needed = allocator.getAllocatedSize();
        MessageAllocator::freeMessage(whole, allocator);
        ASSERT_EQ(allocator.getAllocatedSize(), 0u);

        // The unpacker may hold scratch blocks beyond what the message keeps.
        bool unpackedOnce = false;
        for (std::uint64_t limit = 0; limit <= needed + 2048; ++limit) {
            MessageAllocator tight(limit);
            ProtobufCMessage* unpacked = protobuf_c_message_unpack(
                descriptor, tight.getProtobufCAllocator(), size, bytes.data());
            if (unpacked != nullptr) {
                ASSERT_GE(limit, needed);
                EXPECT_EQ(tight.getAllocatedSize(), needed);
                MessageAllocator::freeMessage(unpacked, tight);
                unpackedOnce = true;
            } else {
                ASSERT_FALSE(unpackedOnce) << "a larger allocator failed: " << limit;
            }
            ASSERT_EQ(tight.getAllocatedSize(), 0u) << limit;
        }
        EXPECT_TRUE(unpackedOnce);
    }
}

TEST(AllMessagesTest, DispatchingMessageStartsWithItsDeclaredDefaults)
{
    Protocols__Dispatching__Message message;
    protocols__dispatching__message__init(&message);
    EXPECT_EQ(message.sender, PROTOCOLS__DISPATCHING__ENTITY__TYPE__INVALID_ENTITY_TYPE);
    EXPECT_EQ(message.target, PROTOCOLS__DISPATCHING__ENTITY__TYPE__INVALID_ENTITY_TYPE);
    EXPECT_EQ(message.meptype, PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY);
    EXPECT_EQ(message.priority, PROTOCOLS__DISPATCHING__PRIORITY__LOW);
    EXPECT_EQ(message.errorcode, PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR);
    EXPECT_EQ(message.contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__INVALID);

    Protocols__Dispatching__String text;
    protocols__dispatching__string__init(&text);
    EXPECT_EQ(text.ccsid, 1209);
    EXPECT_FALSE(text.has_ccsid);
    Protocols__Dispatching__HashableString hashable;
    protocols__dispatching__hashable_string__init(&hashable);
    EXPECT_EQ(hashable.ccsid, 1209);
}

TEST(AllMessagesTest, DispatchingMessageWithoutContentDoesNotUnpack)
{
    MessageAllocator allocator(4096);
    // contentType IDENTIFICATION (32) and messageId 7, but no messageContent (field 10).
    const std::uint8_t withoutContent[] = {0x48, 0x20, 0x38, 0x07};
    EXPECT_EQ(protocols__dispatching__message__unpack(allocator.getProtobufCAllocator(),
                                                      sizeof withoutContent, withoutContent),
              nullptr);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);

    // The same with an empty content unpacks.
    const std::uint8_t withContent[] = {0x48, 0x20, 0x38, 0x07, 0x52, 0x00};
    Protocols__Dispatching__Message* message = protocols__dispatching__message__unpack(
        allocator.getProtobufCAllocator(), sizeof withContent, withContent);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION);
    EXPECT_EQ(message->messageid, 7u);
    EXPECT_EQ(message->messagecontent.len, 0u);
    protocols__dispatching__message__free_unpacked(message, allocator.getProtobufCAllocator());
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(AllMessagesTest, EveryRequiredFieldWithoutDefaultMustBeThereToUnpack)
{
    // The run time takes the declared default for a missing required field that has one.
    MessageAllocator allocator(1 << 16);
    unsigned checked = 0;
    for (const auto* descriptor : allMessages()) {
        bool required = false;
        for (unsigned i = 0; i < descriptor->n_fields; ++i) {
            required = required || (descriptor->fields[i].label == PROTOBUF_C_LABEL_REQUIRED &&
                                    descriptor->fields[i].default_value == nullptr);
        }
        if (!required) {
            continue;
        }
        SCOPED_TRACE(descriptor->name);
        // No bytes at all: every required field is missing.
        const std::uint8_t none = 0;
        ProtobufCMessage* unpacked =
            protobuf_c_message_unpack(descriptor, allocator.getProtobufCAllocator(), 0, &none);
        EXPECT_EQ(unpacked, nullptr);
        if (unpacked != nullptr) {
            MessageAllocator::freeMessage(unpacked, allocator);
        }
        EXPECT_EQ(allocator.getAllocatedSize(), 0u);
        ++checked;
    }
    EXPECT_GT(checked, 50u);
}

} // namespace
