#pragma once

// Descriptors with every field settable, requests as the dispatcher hands them over, and
// replies packed and unpacked again as the server would read them.

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/MessageContext.h>
#include <instrumentation/core/MethodDescriptor.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/dispatching/String.pb-c.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace instrumentationtest {

using basics::string::EncodedString;

/// The values a test descriptor answers with, set in a chain: DescriptorFields(7).method("m").
struct DescriptorFields {
    explicit DescriptorFields(std::uint64_t methodId = 0) : id(methodId) {}

    DescriptorFields& cls(std::string text, std::uint16_t ccsid = 1209)
    {
        className = EncodedString(std::move(text), ccsid);
        return *this;
    }
    DescriptorFields& method(std::string text, std::uint16_t ccsid = 1209)
    {
        methodName = EncodedString(std::move(text), ccsid);
        return *this;
    }
    DescriptorFields& file(std::string text, std::uint16_t ccsid = 1209)
    {
        fileName = EncodedString(std::move(text), ccsid);
        return *this;
    }
    DescriptorFields& base(std::string text, std::uint16_t ccsid = 1209)
    {
        basePath = EncodedString(std::move(text), ccsid);
        return *this;
    }
    DescriptorFields& returns(std::string text, std::uint16_t ccsid = 1209)
    {
        returnType = EncodedString(std::move(text), ccsid);
        return *this;
    }
    DescriptorFields& params(std::vector<EncodedString> types)
    {
        signature = std::move(types);
        return *this;
    }
    DescriptorFields& flags(bool noReturnValueMethod, bool noParamMethod, bool isAgentMethod)
    {
        noReturnValue = noReturnValueMethod;
        noParam = noParamMethod;
        agentMethod = isAgentMethod;
        return *this;
    }

    std::uint64_t id;
    EncodedString className{"cls", 1209};
    EncodedString methodName{"method", 1209};
    EncodedString fileName{"file.py", 1209};
    EncodedString basePath;
    EncodedString returnType{"ret", 1209};
    std::vector<EncodedString> signature;
    bool noReturnValue = true;
    bool noParam = true;
    bool agentMethod = false;
};

class TestMethodDescriptor final : public instrumentation::core::MethodDescriptor {
public:
    explicit TestMethodDescriptor(DescriptorFields fields)
        : MethodDescriptor(fields.basePath), m_fields(std::move(fields))
    {
    }

    std::uint64_t getMethodId() const override { return m_fields.id; }
    const EncodedString& getClassName() const override { return m_fields.className; }
    const EncodedString& getMethodName() const override { return m_fields.methodName; }
    const EncodedString& getFileName() const override { return m_fields.fileName; }
    bool isNoReturnValueMethod() const override { return m_fields.noReturnValue; }
    EncodedString getReturnType() const override { return m_fields.returnType; }
    bool isNoParamMethod() const override { return m_fields.noParam; }
    bool isAgentMethod() const override { return m_fields.agentMethod; }
    void getSignature(std::vector<EncodedString>& signature) const override
    {
        signature = m_fields.signature;
    }
    bool isWorkerCacheBypassed() const override { return false; }

private:
    DescriptorFields m_fields;
};

inline std::shared_ptr<TestMethodDescriptor> makeDescriptor(DescriptorFields fields)
{
    return std::make_shared<TestMethodDescriptor>(std::move(fields));
}

/// A request of the message type M whose record the fill function sets up, wrapped in the
/// context the dispatcher hands over.
template <class M, class Fill>
agent::communication::MessageContext<M>
makeRequest(agent::communication::MessageAllocator& allocator, Fill&& fill)
{
    auto* record = M::create(allocator);
    fill(*record);
    Protocols__Dispatching__Message header;
    protocols__dispatching__message__init(&header);
    return agent::communication::MessageContext<M>(record, &allocator, &header);
}

/// The reply as the server sees it: packed, then unpacked with protobuf-c's own allocator.
/// The reply itself is freed into its allocator.
template <class T>
std::unique_ptr<T, void (*)(T*)> packAndUnpack(T* reply, T* (*unpack)(ProtobufCAllocator*, size_t,
                                                                      const uint8_t*))
{
    std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&reply->base));
    protobuf_c_message_pack(&reply->base, bytes.data());
    agent::communication::freeUnpackedMessage(&reply->base);
    T* unpacked = unpack(nullptr, bytes.size(), bytes.data());
    EXPECT_NE(unpacked, nullptr);
    return {unpacked, [](T* message) {
                if (message != nullptr) {
                    protobuf_c_message_free_unpacked(&message->base, nullptr);
                }
            }};
}

/// A String field as read back: its text and the CCSID only when the field carries one.
struct StringField {
    std::string text;
    std::optional<std::int32_t> ccsid;
    bool operator==(const StringField&) const = default;
};

inline std::optional<StringField> readString(const Protocols__Dispatching__String* field)
{
    if (field == nullptr) {
        return std::nullopt;
    }
    EXPECT_TRUE(field->has_value);
    EXPECT_FALSE(field->has_truncated);
    EXPECT_FALSE(field->has_hash);
    StringField read{
        std::string(reinterpret_cast<const char*>(field->value.data), field->value.len),
        std::nullopt};
    if (field->has_ccsid) {
        read.ccsid = field->ccsid;
    }
    return read;
}

inline std::ostream& operator<<(std::ostream& out, const StringField& field)
{
    out << "'" << field.text << "'";
    if (field.ccsid) {
        out << " ccsid " << *field.ccsid;
    }
    return out;
}

inline StringField utf8(std::string text)
{
    return {std::move(text), std::nullopt};
}

} // namespace instrumentationtest
