#pragma once

#include <basics/encoding/conversion/IConversionSink.h>
#include <basics/string/EncodedString.h>

#include <type_traits>

namespace basics::encoding::conversion {

/// Appends UTF-16 units to the text of an encoded string, two bytes each, exactly as they lie
/// in memory: the loop has already put them in the wanted byte order. The caller sets the
/// CCSID afterwards; the target must outlive the conversion.
template <typename Unit>
class EncodedStringConversionSink final : public IConversionSink<Unit> {
    static_assert(std::is_same_v<Unit, char16_t>, "encoded strings receive UTF-16 units only");

public:
    explicit EncodedStringConversionSink(basics::string::EncodedString& target) noexcept
        : m_target(&target)
    {
    }

    std::uint64_t reset() final
    {
        m_target->text().clear();
        m_target->setCcsid(util::ccsid::CCSID_INVALID);
        m_target->setFlag(false);
        return IConversionSink<Unit>::unlimited;
    }

    std::uint64_t append(const Unit* units, std::size_t count, std::size_t& accepted) final
    {
        m_target->text().append(reinterpret_cast<const char*>(units), count * sizeof(Unit));
        accepted = count;
        return IConversionSink<Unit>::unlimited;
    }

    void finish() final {}

private:
    basics::string::EncodedString* m_target;
};

} // namespace basics::encoding::conversion
