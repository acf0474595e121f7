#pragma once

// Values a sensor captured from an instrumented call: its arguments, its return value and the
// return value of a DB2 or MQ call. They go out with the node's last write only; one writer of
// a captured value serves them and the service-call attributes.

#include <correlation/CaptureValue.h>
#include <correlation/attachments/Attachment.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace protostream::protocols::messages::attachment {
class CapturedValueMessageEncoder;
}

namespace correlation {

/// Writes the value into the opened message and closes it: the argument index (unless -1),
/// the capture type and the content of its type (a string value only when it holds a text).
void writeCapturedValue(const CaptureValue& value,
                        protostream::protocols::messages::attachment::CapturedValueMessageEncoder&
                            message);

/// The kinds whose values are captured arguments or return values of the node's method.
class CapturingAttachment : public Attachment {
protected:
    explicit CapturingAttachment(std::int32_t type) noexcept : Attachment(type) {}
};

/// The arguments of a call, in the order they were given (at most 31). Field 10 gives the
/// argument index of the next value, field 0 closes the list, fields 1 to 7 append a value of
/// that capture type. Written once: in the node's last write, or in the first write after it
/// was closed.
class CapturedArgumentAttachment final : public CapturingAttachment {
public:
    static constexpr std::size_t MAX_VALUES = 31;
    static constexpr ATTACHMENT_FIELD_ID END_OF_VALUES_FIELD = 0;
    static constexpr ATTACHMENT_FIELD_ID INDEX_FIELD = 10;

    CapturedArgumentAttachment() noexcept;

    const char* getName() const noexcept override { return "CapturedArgumentAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isFinalOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Ignored once closed; a value beyond the 31st closes the list and is dropped. A value of
    /// the wrong kind for its capture type throws and changes nothing.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    /// Node field 15.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    std::size_t valueCount() const noexcept { return m_valueCount; }
    const CaptureValue& value(std::size_t index) const { return m_values.at(index); }
    bool isClosed() const noexcept { return m_closed; }
    bool isSent() const noexcept { return m_sent; }

private:
    std::array<CaptureValue, MAX_VALUES> m_values;
    std::uint8_t m_valueCount = 0;
    bool m_closed = false;
    bool m_sent = false;
    std::int32_t m_pendingIndex = -1;
};

/// The one value of the return-value kinds: every field id is a capture type, the last value
/// set wins, and it goes out whenever the node writer offers the kind.
template <typename Base>
class HeldCapturedValue : public Base {
public:
    bool isFinalOnly() const noexcept override { return true; }
    /// A value of the wrong kind for its capture type throws and changes nothing.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;

    const CaptureValue& value() const noexcept { return m_value; }

protected:
    using Base::Base;

    CaptureValue m_value;
};

/// The return value of a call (node field 16).
class CapturedReturnValueAttachment final : public HeldCapturedValue<CapturingAttachment> {
public:
    CapturedReturnValueAttachment() noexcept;

    const char* getName() const noexcept override { return "CapturedReturnValueAttachment"; }
    std::int32_t getType() const noexcept override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

/// The return value of a DB2 or MQ call on the mainframe side (node field 80).
class DB2MQReturnValueAttachment final : public HeldCapturedValue<Attachment> {
public:
    DB2MQReturnValueAttachment() noexcept;

    const char* getName() const noexcept override { return "DB2MQReturnValueAttachment"; }
    std::int32_t getType() const noexcept override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

} // namespace correlation
