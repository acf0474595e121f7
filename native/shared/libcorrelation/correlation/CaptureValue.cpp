#include <correlation/CaptureValue.h>

#include <correlation/AttachmentValue.h>

#include <util/Preconditions.h>

#include <fmt/format.h>

#include <iterator>
#include <stdexcept>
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

CaptureValue::CaptureValue(std::int32_t argumentIndex, CaptureType type,
                           const AttachmentValue& value)
    : m_type(type), m_argumentIndex(argumentIndex)
{
    switch (type) {
    case CAPTURE_TYPE_BOOLEAN:
        m_payload.b = value.getInteger() != 0;
        break;
    case CAPTURE_TYPE_CHARACTER:
        m_payload.c = static_cast<wchar_t>(static_cast<std::uint32_t>(value.getInteger()));
        break;
    case CAPTURE_TYPE_INTEGER:
        m_payload.i = value.getInteger();
        break;
    case CAPTURE_TYPE_DOUBLE:
        m_payload.d = value.getDouble();
        break;
    case CAPTURE_TYPE_STRING:
        m_text = std::make_unique<util::HashableString>(value.getString());
        break;
    case CAPTURE_TYPE_NULL:
        break;
    case CAPTURE_TYPE_FLOAT:
        m_payload.f = value.getFloat();
        break;
    default:
        throw std::invalid_argument(
            "unknown field in captured argument or return value attachment");
    }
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
    using namespace instrumentation::core;
    switch (m_type) {
    case CAPTURE_TYPE_UNDEFINED:
    case CAPTURE_TYPE_NULL:
        return false;
    case CAPTURE_TYPE_STRING:
        return m_text != nullptr && m_text->ccsid() != 0 && !m_text->unavailable();
    default:
        return true;
    }
}

bool CaptureValue::operator==(const CaptureValue& other) const
{
    using namespace instrumentation::core;
    if (m_type != other.m_type) {
        return false;
    }
    if (other.m_text != nullptr) {
        return m_text != nullptr && m_text->getHash() == other.m_text->getHash() &&
               *m_text == *other.m_text && m_text->unavailable() == other.m_text->unavailable();
    }
    switch (m_type) {
    case CAPTURE_TYPE_BOOLEAN:
        return m_payload.b == other.m_payload.b;
    case CAPTURE_TYPE_CHARACTER:
        return m_payload.c == other.m_payload.c;
    case CAPTURE_TYPE_INTEGER:
        return m_payload.i == other.m_payload.i;
    case CAPTURE_TYPE_DOUBLE:
        return m_payload.d == other.m_payload.d;
    case CAPTURE_TYPE_FLOAT:
        return m_payload.f == other.m_payload.f;
    case CAPTURE_TYPE_UNDEFINED:
    case CAPTURE_TYPE_NULL:
        return true;
    default:
        return false; // a string without text on both sides
    }
}

CaptureValue CaptureValue::operator+(const CaptureValue& other) const
{
    using namespace instrumentation::core;
    if (m_type == other.m_type) {
        switch (m_type) {
        case CAPTURE_TYPE_INTEGER:
            // Wraps instead of overflowing: a sum of counters is not worth undefined behaviour.
            return CaptureValue(
                static_cast<std::int64_t>(static_cast<std::uint64_t>(m_payload.i) +
                                          static_cast<std::uint64_t>(other.m_payload.i)));
        case CAPTURE_TYPE_DOUBLE:
            return CaptureValue(m_payload.d + other.m_payload.d);
        case CAPTURE_TYPE_FLOAT:
            return CaptureValue(m_payload.f + other.m_payload.f);
        default:
            break;
        }
    }
    return *this;
}

void CaptureValue::toJsonString(std::string& out) const
{
    using namespace instrumentation::core;
    auto it = std::back_inserter(out);
    switch (m_type) {
    case CAPTURE_TYPE_UNDEFINED:
        out += "\"\"";
        break;
    case CAPTURE_TYPE_BOOLEAN:
        out += m_payload.b ? "true" : "false";
        break;
    case CAPTURE_TYPE_CHARACTER:
        fmt::format_to(it, "{}", static_cast<std::int32_t>(m_payload.c));
        break;
    case CAPTURE_TYPE_INTEGER:
        fmt::format_to(it, "{}", m_payload.i);
        break;
    case CAPTURE_TYPE_DOUBLE:
        fmt::format_to(it, "{}", m_payload.d);
        break;
    case CAPTURE_TYPE_STRING:
        out += '"';
        out += getString().bytes();
        out += '"';
        break;
    case CAPTURE_TYPE_NULL:
        out += "null";
        break;
    case CAPTURE_TYPE_FLOAT:
        fmt::format_to(it, "{}", m_payload.f);
        break;
    default:
        break;
    }
}

} // namespace correlation
