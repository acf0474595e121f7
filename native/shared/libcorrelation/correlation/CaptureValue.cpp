#include <correlation/CaptureValue.h>

#include <util/Preconditions.h>

#include <utility>

namespace correlation {

using namespace instrumentation::core;

CaptureValue::CaptureValue(bool value) noexcept : m_type(CAPTURE_TYPE_BOOLEAN)
{
    m_payload.b = value;
}

CaptureValue::CaptureValue(std::int64_t value) noexcept : m_type(CAPTURE_TYPE_INTEGER)
{
    m_payload.i = value;
}

CaptureValue::CaptureValue(double value) noexcept : m_type(CAPTURE_TYPE_DOUBLE)
{
    m_payload.d = value;
}

CaptureValue::CaptureValue(float value) noexcept : m_type(CAPTURE_TYPE_FLOAT)
{
    m_payload.f = value;
}

CaptureValue::CaptureValue(const util::HashableString& value)
    : m_text(std::make_unique<util::HashableString>(value)), m_type(CAPTURE_TYPE_STRING)
{
}

CaptureValue::CaptureValue(util::HashableString&& value) : m_type(CAPTURE_TYPE_STRING)
{
    // The text moves; the source keeps its CCSID, hash and marks.
    const std::uint16_t ccsid = value.ccsid();
    const std::uint64_t hash = value.hash();
    const bool truncated = value.truncated();
    const bool unavailable = value.unavailable();
    m_text = std::make_unique<util::HashableString>(std::move(value));
    value = util::HashableString(basics::string::EncodedString(std::string(), ccsid), hash,
                                 truncated, unavailable);
}

CaptureValue CaptureValue::character(wchar_t value) noexcept
{
    CaptureValue result;
    result.m_type = CAPTURE_TYPE_CHARACTER;
    result.m_payload.c = value;
    return result;
}

CaptureValue CaptureValue::null() noexcept
{
    CaptureValue result;
    result.m_type = CAPTURE_TYPE_NULL;
    return result;
}

CaptureValue::CaptureValue(const CaptureValue& other)
    : m_payload(other.m_payload),
      m_text(other.hasString() ? std::make_unique<util::HashableString>(*other.m_text) : nullptr),
      m_type(other.m_type), m_argumentIndex(other.m_argumentIndex)
{
}

CaptureValue::CaptureValue(CaptureValue&& other) noexcept
    : m_payload(other.m_payload), m_text(std::move(other.m_text)), m_type(other.m_type),
      m_argumentIndex(other.m_argumentIndex)
{
    other.m_type = CAPTURE_TYPE_UNDEFINED;
}

CaptureValue& CaptureValue::operator=(const CaptureValue& other)
{
    if (this != &other) {
        CaptureValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CaptureValue& CaptureValue::operator=(CaptureValue&& other) noexcept
{
    if (this != &other) {
        m_text = std::move(other.m_text);
        m_payload = other.m_payload;
        m_type = other.m_type;
        m_argumentIndex = other.m_argumentIndex;
        other.m_payload.i = 0;
        other.m_type = CAPTURE_TYPE_UNDEFINED;
        other.m_argumentIndex = -1;
    }
    return *this;
}

CaptureValue::~CaptureValue() = default;

bool CaptureValue::getBool() const
{
    const auto type = m_type;
    // The condition is the text of the assertion message, spelled as it is.
    // clang-format off
    UTIL_ASSERT(type==instrumentation::core::CAPTURE_TYPE_BOOLEAN);
    // clang-format on
    return m_payload.b;
}

wchar_t CaptureValue::getWchar() const
{
    const auto type = m_type;
    // The condition is the text of the assertion message, spelled as it is.
    // clang-format off
    UTIL_ASSERT(type==instrumentation::core::CAPTURE_TYPE_CHARACTER);
    // clang-format on
    return m_payload.c;
}

std::int64_t CaptureValue::getInt64() const
{
    const auto type = m_type;
    // The condition is the text of the assertion message, spelled as it is.
    // clang-format off
    UTIL_ASSERT(type==instrumentation::core::CAPTURE_TYPE_INTEGER);
    // clang-format on
    return m_payload.i;
}

double CaptureValue::getDouble() const
{
    const auto type = m_type;
    // The condition is the text of the assertion message, spelled as it is.
    // clang-format off
    UTIL_ASSERT(type==instrumentation::core::CAPTURE_TYPE_DOUBLE);
    // clang-format on
    return m_payload.d;
}

float CaptureValue::getFloat() const
{
    const auto type = m_type;
    // The condition is the text of the assertion message, spelled as it is.
    // clang-format off
    UTIL_ASSERT(type==instrumentation::core::CAPTURE_TYPE_FLOAT);
    // clang-format on
    return m_payload.f;
}

const util::HashableString& CaptureValue::getString() const
{
    UTIL_ASSERT(hasString());
    return *m_text;
}

} // namespace correlation

namespace correlation {

bool CaptureValue::isValid() const noexcept
{
    if (m_type == instrumentation::core::CAPTURE_TYPE_UNDEFINED) {
        return false;
    }
    if (m_type == instrumentation::core::CAPTURE_TYPE_STRING) {
        return m_text != nullptr && !m_text->unavailable() &&
               (!m_text->empty() || m_text->hash() != 0);
    }
    return true;
}

} // namespace correlation
