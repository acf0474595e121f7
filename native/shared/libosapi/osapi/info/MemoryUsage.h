/*
 * Carries four memory amounts and a validity flag set at construction, and prints either the
 * amounts or the shared invalid text. A default-built record is invalid; one built from amounts is
 * valid unless the caller passes false.
 */
#pragma once

#include <osapi/Bytes.h>
#include <osapi/info/Invalid.h>

namespace osapi::info {

/// Physical memory or swap. Valid once an operation filled it.
class MemoryUsage {
public:
    MemoryUsage() = default;
    MemoryUsage(Bytes total, Bytes free, Bytes reclaimable, Bytes available,
                bool valid = true) noexcept
        : m_total(total), m_free(free), m_reclaimable(reclaimable), m_available(available),
          m_valid(valid)
    {
    }

    Bytes total() const noexcept { return m_total; }
    Bytes free() const noexcept { return m_free; }
    Bytes reclaimable() const noexcept { return m_reclaimable; }
    Bytes available() const noexcept { return m_available; }
    bool isValid() const noexcept { return m_valid; }

private:
    Bytes m_total{0};
    Bytes m_free{0};
    Bytes m_reclaimable{0};
    Bytes m_available{0};
    // Validity is kept apart from the amounts because zero is a real reading: a machine without
    // swap has a total of 0.
    bool m_valid = false;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::MemoryUsage> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::MemoryUsage& m, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (!m.isValid()) {
            // Passed as an argument, since the braces in the text would be parsed as a replacement
            // field in a format string.
            return fmt::format_to(ctx.out(), "{}", osapi::info::detail::INVALID_RECORD_TEXT);
        }
        return fmt::format_to(
            ctx.out(),
            R"~({{"total()": "{}", "free()": "{}", "reclaimable()": "{}", "available()": "{}"}})~",
            m.total(), m.free(), m.reclaimable(), m.available());
    }
};
