#include <correlation/linking/TraceId.h>

#include <correlation/LoggingFacilities.h>

#include <basics/random/Random.h>

#include <algorithm>

namespace correlation {

TraceId TraceId::random() noexcept
{
    auto& generator = basics::random::threadGenerator();
    Bytes bytes{};
    do {
        for (std::size_t i = 0; i < SIZE; i += 8) {
            std::uint64_t value = generator.next();
            for (std::size_t j = 0; j < 8; ++j, value >>= 8) {
                bytes[i + j] = static_cast<std::uint8_t>(value);
            }
        }
    } while (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    return TraceId(bytes);
}

bool TraceId::isValid() const noexcept
{
    return std::any_of(m_bytes.begin(), m_bytes.end(), [](std::uint8_t b) { return b != 0; });
}

std::string TraceId::toString() const
{
    return logging::getTraceIdString(m_bytes);
}

} // namespace correlation
