#include <correlation/linking/TraceId.h>

#include <basics/random/Random.h>
#include <basics/string/Hex.h>

#include <algorithm>
#include <string_view>

namespace correlation {

namespace {

template <std::size_t N>
std::string_view asChars(const std::array<std::uint8_t, N>& bytes) noexcept
{
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

template <std::size_t N>
bool anyNonZero(const std::array<std::uint8_t, N>& bytes) noexcept
{
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

} // namespace

bool TraceId::isValid() const noexcept
{
    return anyNonZero(bytes);
}

std::string TraceId::toString() const
{
    return basics::string::toHex(asChars(bytes));
}

std::shared_ptr<TraceId> TraceId::random()
{
    auto id = std::make_shared<TraceId>();
    basics::random::Generator& generator = basics::random::threadGenerator();
    for (std::uint8_t& b : id->bytes) {
        b = static_cast<std::uint8_t>(generator.next());
    }
    return id;
}

SpanId generateRandomSpanId() noexcept
{
    SpanId id{};
    basics::random::Generator& generator = basics::random::threadGenerator();
    for (std::uint8_t& b : id) {
        b = static_cast<std::uint8_t>(generator.next());
    }
    return id;
}

bool isValidSpanId(const SpanId& spanId) noexcept
{
    return anyNonZero(spanId);
}

std::string spanIdToString(const SpanId& spanId)
{
    return basics::string::toHex(asChars(spanId));
}

std::string formatTraceParent(const TraceId& traceId, const SpanId& spanId, std::uint8_t flags)
{
    std::string text;
    text.reserve(55);
    text += "00-";
    text += traceId.toString();
    text += '-';
    text += spanIdToString(spanId);
    text += '-';
    const std::uint8_t flagByte[1] = {flags};
    text += basics::string::toHex(std::string_view(reinterpret_cast<const char*>(flagByte), 1));
    return text;
}

} // namespace correlation
