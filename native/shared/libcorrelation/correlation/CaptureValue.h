#pragma once

#include <instrumentation/core/CaptureType.h>
#include <util/HashableString.h>

#include <cstdint>
#include <memory>

namespace correlation {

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

    CaptureValue(const CaptureValue& other);
    CaptureValue(CaptureValue&& other) noexcept;
    CaptureValue& operator=(const CaptureValue& other);
    CaptureValue& operator=(CaptureValue&& other) noexcept;
    ~CaptureValue();

    instrumentation::core::CaptureType getType() const noexcept { return m_type; }
    std::int32_t getArgumentIndex() const noexcept { return m_argumentIndex; }
    /// False for an undefined type and for a text that is empty or unavailable.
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
