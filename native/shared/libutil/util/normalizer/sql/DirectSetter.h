#pragma once

#include <util/JsonNormalizer.h>

#include <cstddef>

namespace util::normalizer::sql {

/// Appends straight into a fixed span of bytes (the free part of the normaliser's output) and
/// silently drops whatever does not fit.
class DirectSetter : public JsonNormalizer::IStringAppender {
public:
    DirectSetter(char* destination, std::size_t limit) noexcept
        : m_destination(destination), m_limit(limit)
    {
    }

    void append(const char* text, std::size_t length) override;
    void append(char c) override;

    /// Bytes written so far.
    std::size_t count() const noexcept { return m_count; }

private:
    char* m_destination;
    std::size_t m_count = 0;
    std::size_t m_limit;
};

} // namespace util::normalizer::sql
