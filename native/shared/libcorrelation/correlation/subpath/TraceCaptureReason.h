#pragma once

#include <correlation/subpath/MinimalBytes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace correlation {

class Attribute;

/// Why a trace was captured: bit flags, carried as a MinimalBytes value.
class TraceCaptureReason {
public:
    enum Enum : std::uint64_t {
        ATM = 0x1,
        FIXED = 0x2,
        CUSTOM_TAGGING = 0x4,
        MAINFRAME = 0x8,
        SERVERLESS = 0x10,
        RUM = 0x20,
    };

    /// The capture reason in its byte form; 0 gives the absent value.
    static MinimalBytes fromFlags(std::uint64_t flags) noexcept
    {
        return MinimalBytes::fromUint64(flags);
    }

    /// The names of the set flags, blank-separated ("ATM FIXED"); "unknown" for none.
    static std::string toString(std::uint64_t flags);

    /// "V<version>,<names>,<flags in hex>" (V1,ATM FIXED,0x3) of a valid value, else "invalid".
    static std::string toString(const MinimalBytes& reason);

    /// The key of the span attribute that lists the reasons.
    static constexpr const char* ATTRIBUTE_KEY = "trace.capture.reasons";

    /// The values of that attribute, one per set flag in flag order ("atm", "fixed", ...);
    /// empty when no flag is set (then there is no attribute).
    static std::vector<std::string> toAttributeValues(const MinimalBytes& reason);
    /// The span attribute of those values (UTF-8 texts); null when no flag is set.
    static std::shared_ptr<Attribute> toAttribute(const MinimalBytes& reason);
    /// The same attribute, made once per set of flags and shared by every path that carries
    /// it (a path's spans only read it); null when no flag is set.
    static const std::shared_ptr<const Attribute>& sharedAttribute(const MinimalBytes& reason);
};

} // namespace correlation
