#pragma once

// The kinds that describe a call leaving the process (outgoing web request, messaging client,
// remote-call client) or a serverless invocation entering it. The tracing core needs their
// type ids, span kinds and fields; their node-message records join with their sensors.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/WebRequestAttachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace correlation {

/// How a field of a table-driven kind takes its value.
enum class FieldValue : std::uint8_t {
    TEXT,      // a string
    INTEGER,   // an integer
    FLAG,      // an integer, kept as 1 when not 0, else 0
    ANNOUNCE,  // any value: the field is announced (kept as 1)
    BYTES,     // a byte array
    MAP_ENTRY, // a key and a value, appended to the key's list
};

/// One field a kind knows; a null name is shown as the decimal id.
struct FieldSpec {
    ATTACHMENT_FIELD_ID id;
    const char* name;
    FieldValue value;
};

/// A kind whose fields are kept by id as the table of the kind says. An id outside the table
/// throws the invalid-field error; a value of another type throws through AttachmentValue.
class FieldTableAttachment : public Attachment {
public:
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// The set fields as "NAME=value"; texts only by length and hash.
    std::string toString() const override;

    bool isSet(ATTACHMENT_FIELD_ID field) const;
    /// The text or bytes of a field; empty when unset.
    const util::HashableString& text(ATTACHMENT_FIELD_ID field) const;
    /// The number of an integer, flag or announcement field; -1 when unset.
    std::int64_t integer(ATTACHMENT_FIELD_ID field) const;
    /// The entries of a map-entry field.
    const KeyValuesMap& entries(ATTACHMENT_FIELD_ID field) const;

protected:
    explicit FieldTableAttachment(std::span<const FieldSpec> fields);

private:
    struct Value {
        util::HashableString text;
        std::int64_t integer = -1;
        KeyValuesMap entries;
        bool set = false;
    };
    /// The index of the field in the table; -1 when the kind does not know it.
    int indexOf(ATTACHMENT_FIELD_ID field) const noexcept;

    std::span<const FieldSpec> m_fields;
    std::vector<Value> m_values;
};

/// An outgoing HTTP call: URI, query, method, response code, host and port, revocation flags
/// and the headers given one by one.
class ClientWebRequestAttachment final : public FieldTableAttachment {
public:
    enum Field : ATTACHMENT_FIELD_ID {
        URI = 0,
        QUERY = 1,
        METHOD = 2,
        RESPONSECODE = 3,
        HOSTNAME = 4,
        PORTNO = 5,
        WILLWAITFORREVOKEDECISION = 6,
        ISREVOKED = 7,
        REQUEST_HEADER = 8,
        RESPONSE_HEADER = 9,
    };
    ClientWebRequestAttachment();
    const char* getName() const noexcept override { return "ClientWebRequestAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isEntryOnly() const noexcept override { return true; }
    std::int32_t getSpanKind() const noexcept override { return 3; }
};

/// A message sent to a queue or topic.
class MessagingClientAttachment final : public FieldTableAttachment {
public:
    enum Field : ATTACHMENT_FIELD_ID {
        DESTINATION = 0,
        TYPE = 1,
        SIZE = 2,
        QUEUE_VENDOR = 4,
        DESTINATION_TYPE = 6,
        HOSTNAME = 7,
        PORTNO = 8,
        TOPOLOGY = 9,
        MQ_QUEUE_MANAGER_NAME = 17,
    };
    MessagingClientAttachment();
    const char* getName() const noexcept override { return "MessagingClientAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isEntryOnly() const noexcept override { return true; }
    std::int32_t getSpanKind() const noexcept override { return 4; }
};

/// An outgoing remote procedure call (gRPC, an AWS API call or another RPC).
class RemoteCallClientAttachment final : public FieldTableAttachment {
public:
    enum Field : ATTACHMENT_FIELD_ID {
        PROTOCOL_TYPE = 0,
        PROTOCOL_NAME = 1,
        SERVICE_METHOD = 3,
        SERVICE_NAME = 4,
        SERVICE_ENDPOINT = 5,
        HOSTNAME = 6,
        PORTNO = 7,
        CHANNEL_TYPE = 8,
        CHANNEL_ENDPOINT = 9,
    };
    RemoteCallClientAttachment();
    const char* getName() const noexcept override { return "RemoteCallClientAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isEntryOnly() const noexcept override { return true; }
    std::int32_t getSpanKind() const noexcept override { return 3; }
};

/// One invocation of a serverless function on the path's entry node.
class FaasInvocationAttachment final : public FieldTableAttachment {
public:
    enum Field : ATTACHMENT_FIELD_ID {
        PRIMARY_STABLE_FUNCTION_ID = 0,
        FUNCTION_NAME = 1,
        FAAS_PLATFORM = 2,
        CLOUD_REGION = 3,
    };
    FaasInvocationAttachment();
    const char* getName() const noexcept override { return "FaasInvocationAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isEntryOnly() const noexcept override { return true; }
    std::int32_t getSpanKind() const noexcept override { return 2; }
};

} // namespace correlation
