#pragma once

#include <instrumentation/core/CaptureType.h>
#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

class AttachmentValue;

/// The small typed value of the trace model: a boolean, character, integer, floating-point
/// number, text or null; the value half of every attribute. A text is owned by the value alone
/// and deep-copied with it.
class CaptureValue {
public:
    CaptureValue() noexcept = default;
    explicit CaptureValue(bool value) noexcept;
    explicit CaptureValue(std::int64_t value) noexcept;
    explicit CaptureValue(double value) noexcept;
    explicit CaptureValue(float value) noexcept;
    explicit CaptureValue(const util::HashableString& value);
    /// Takes over the text; the source keeps its CCSID, hash and marks.
    explicit CaptureValue(util::HashableString&& value);
    /// A character (its code) or, with CAPTURE_TYPE_NULL, the null value.
    static CaptureValue character(wchar_t value) noexcept;
    static CaptureValue null() noexcept;
    /// A captured argument (or return value, index -1) of the given capture type read from an
    /// attachment value: the value's own accessor error for a value of the wrong kind,
    /// std::invalid_argument for a type outside the capture types.
    CaptureValue(std::int32_t argumentIndex, instrumentation::core::CaptureType type,
                 const AttachmentValue& value);

    CaptureValue(const CaptureValue& other);
    CaptureValue(CaptureValue&& other) noexcept;
    CaptureValue& operator=(const CaptureValue& other);
    CaptureValue& operator=(CaptureValue&& other) noexcept;
    ~CaptureValue();

    instrumentation::core::CaptureType getType() const noexcept { return m_type; }
    std::int32_t getArgumentIndex() const noexcept { return m_argumentIndex; }
    /// False for undefined and null values and for a text without a CCSID or marked
    /// unavailable; an empty text with a CCSID is a value.
    bool isValid() const noexcept;
    bool hasString() const noexcept
    {
        return m_type == instrumentation::core::CAPTURE_TYPE_STRING && m_text != nullptr;
    }

    // Each asserts its type (util::AssertionErrorException).
    bool getBool() const;
    wchar_t getWchar() const;
    std::int64_t getInt64() const;
    double getDouble() const;
    float getFloat() const;
    const util::HashableString& getString() const;

    /// Same type and value; texts compare by hash, text and unavailable mark; a NaN equals
    /// nothing.
    bool operator==(const CaptureValue& other) const;
    /// The sum of two integers, doubles or floats of one type (argument index -1); in every
    /// other case a copy of the left operand.
    CaptureValue operator+(const CaptureValue& other) const;
    /// Appends the value as JSON text; a text is quoted as it is, without escapes.
    void toJsonString(std::string& out) const;

private:
    union Payload {
        bool b;
        wchar_t c;
        std::int64_t i;
        double d;
        float f;
    };

    Payload m_payload{.i = 0};
    std::unique_ptr<util::HashableString> m_text;
    instrumentation::core::CaptureType m_type = instrumentation::core::CAPTURE_TYPE_UNDEFINED;
    std::int32_t m_argumentIndex = -1;
};

} // namespace correlation
