#pragma once

// Record attributes: the JSON text a sensor hands over for a structured span attribute, turned
// into one attribute of nested attribute lists. What the attribute model cannot carry (null
// values, empty arrays, mixed arrays, integers beyond int64, records nested deeper than
// MAX_RECORD_DEPTH, keys longer than the standard limit) is refused as a whole with a
// std::runtime_error naming the reason; string values are cut at the span-attribute value
// limit instead.

#include <correlation/node/Attributes.h>

#include <util/HashableString.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace correlation {
class Correlation;
} // namespace correlation

namespace technology::python::tracing::detail {

/// What the JSON text's root must be.
enum class RecordKind : std::int32_t {
    RECORD = 0,       ///< a JSON object
    RECORD_ARRAY = 1, ///< a non-empty JSON array of objects
};

/// The record itself is level 1; a record at level 8 is refused.
inline constexpr int MAX_RECORD_DEPTH = 7;

/// How the parser makes its texts: UTF-8, cut as the tracing core cuts (marked truncated).
class RecordTexts {
public:
    virtual ~RecordTexts() = default;
    /// A key, cut at the standard limit.
    virtual util::HashableString key(std::string_view text) const = 0;
    /// A string value, cut at the span-attribute value limit.
    virtual util::HashableString value(std::string_view text) const = 0;
};

/// The texts of the tracing core, with its current limits.
class CoreRecordTexts final : public RecordTexts {
public:
    explicit CoreRecordTexts(const correlation::Correlation& core) noexcept : m_core(core) {}
    util::HashableString key(std::string_view text) const override;
    util::HashableString value(std::string_view text) const override;

private:
    const correlation::Correlation& m_core;
};

/// Texts cut at fixed byte limits the way the core cuts them: the parser without a core (its
/// fuzz target and tests).
class FixedLimitRecordTexts final : public RecordTexts {
public:
    FixedLimitRecordTexts(std::size_t keyLimit, std::size_t valueLimit) noexcept
        : m_keyLimit(keyLimit), m_valueLimit(valueLimit)
    {
    }
    util::HashableString key(std::string_view text) const override;
    util::HashableString value(std::string_view text) const override;

private:
    std::size_t m_keyLimit;
    std::size_t m_valueLimit;
};

/// The attribute named `key` (its first `keyLength` bytes; null is empty) holding the record
/// or record array of `json`. A null `json` is util::IllegalArgumentException; every refusal
/// of the text is std::runtime_error.
correlation::Attribute parseRecordAttribute(const RecordTexts& texts, std::size_t keyLength,
                                            const char* key, const char* json, RecordKind kind);
correlation::Attribute parseRecordAttribute(const correlation::Correlation& core,
                                            std::size_t keyLength, const char* key,
                                            const char* json, RecordKind kind);

} // namespace technology::python::tracing::detail
