#include <correlation/linking/MobileV3.h>

#include <charconv>
#include <functional>

namespace correlation {

namespace {

constexpr std::size_t MIN_LENGTH = 18;
constexpr std::size_t SERVER_ID_AT = 5;

// The decimal number at the start of the text, read as far as it goes; 0 when there is none
// or it does not fit.
std::int32_t leadingNumber(std::string_view text) noexcept
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return error == std::errc() ? value : 0;
}

// MT_3_<server>_<word>_<word>[-..|_..]: the two words joined by their underscore.
std::string mobileTagOf(std::string_view text)
{
    const std::size_t a = text.find('_', SERVER_ID_AT);
    if (a == std::string_view::npos) {
        return {};
    }
    const std::size_t b = text.find('_', a + 1);
    if (b == std::string_view::npos) {
        return {};
    }
    const std::size_t dash = text.find('-', b + 1);
    const std::size_t underscore = text.find('_', b + 1);
    const std::size_t end = dash == std::string_view::npos || underscore < dash ? underscore : dash;
    if (end == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(a + 1, end - (a + 1)));
}

} // namespace

MobileV3::MobileV3(std::string text, std::uint16_t encoding)
    : Link(TYPE_MOBILE | FLAG_FORWARDS_CUSTOM_BLOB | FLAG_NOT_IGNORED | FLAG_MOBILE_OR_FOREIGN),
      m_text(std::move(text), encoding)
{
    const std::string_view whole = m_text.bytes();
    if (whole.size() > SERVER_ID_AT) {
        m_serverId = leadingNumber(whole.substr(SERVER_ID_AT));
    }
    m_mobileTag = mobileTagOf(whole);
}

std::unique_ptr<MobileV3> MobileV3::create(std::string_view text, std::uint16_t encoding)
{
    if (encoding == 0 || text.size() < MIN_LENGTH || text.substr(0, 4) != "MT_3" ||
        text.substr(text.size() - 2) == "_0") {
        return nullptr;
    }
    return std::make_unique<MobileV3>(std::string(text), encoding);
}

std::unique_ptr<Link> MobileV3::clone() const
{
    auto copy = std::make_unique<MobileV3>(*this);
    copy->setHandle(INVALID_LINK);
    return copy;
}

std::string MobileV3::toDebugString() const
{
    return "MobileV3Link[" + m_text.text() + "]";
}

std::uint64_t MobileV3::getHash() const noexcept
{
    const auto mix = [](std::uint64_t seed, std::uint64_t value) {
        return seed ^ (value + 0x9E3779B9u + (seed << 6) + (seed >> 2));
    };
    const std::uint64_t textHash = std::hash<std::string_view>{}(m_text.bytes());
    const std::uint64_t withEncoding = mix(m_text.ccsid(), textHash);
    return mix(withEncoding, m_text.flag() ? 1u : 0u);
}

std::string MobileV3::toTagText(std::uint32_t /*options*/, int /*form*/) const
{
    return {};
}

Link::SerializedBlobData MobileV3::toBlob(std::uint32_t /*maxSize*/) const
{
    return {};
}

std::string MobileV3::toShortString() const
{
    return toDebugString();
}

} // namespace correlation
