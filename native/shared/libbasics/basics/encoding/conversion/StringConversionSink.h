#pragma once

#include <basics/encoding/conversion/IConversionSink.h>

#include <string>

namespace basics::encoding::conversion {

/// Appends to a caller's std::string (char) or std::u16string (char16_t), which must outlive
/// the conversion.
template <typename Unit>
class StringConversionSink final : public IConversionSink<Unit> {
public:
    explicit StringConversionSink(std::basic_string<Unit>& target) noexcept : m_target(&target) {}

    std::uint64_t reset() final
    {
        m_target->clear();
        return IConversionSink<Unit>::unlimited;
    }

    std::uint64_t append(const Unit* units, std::size_t count, std::size_t& accepted) final
    {
        m_target->append(units, count);
        accepted = count;
        return IConversionSink<Unit>::unlimited;
    }

    void finish() final {}

private:
    std::basic_string<Unit>* m_target;
};

} // namespace basics::encoding::conversion
