#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace correlation {

/// The 32-bit path info of a sub-path: a random byte (bits 0-7) and the sampling exponent + 1
/// (bits 8-15); -1 means none.
namespace pathinfo {

inline constexpr std::int32_t NONE = -1;

/// What the computation needs of an incoming link.
struct IncomingLink {
    /// The link class's kind; kinds 5, 10 and 11 never carry a path info of their own, nor
    /// does a trace-context link (12) whose path info is -1.
    int kind = 0;
    std::int32_t pathInfo = NONE;
};

inline constexpr int LINK_KIND_TRACE_CONTEXT = 12;

/// The exponent that every agent derives alike from a TraceId: the trailing zero bits of a
/// wyhash-style mix of its four little-endian 32-bit words (64 when the mix is 0).
unsigned maxExponentFromTraceId(const std::array<std::uint8_t, 16>& traceId) noexcept;

/// The path info of a new sub-path: the link's own where it has one (or with tagging version
/// 2 and below, where a missing link gives -1); otherwise computed from the TraceId, when
/// given, or from a random number, with a random byte.
std::int32_t computePathInfo(std::uint8_t taggingVersion, const IncomingLink* link,
                             const std::array<std::uint8_t, 16>* traceId) noexcept;

/// "PathInfo(raw=<value>,maxExp=<bits 8-15 - 1>,rnd=<bits 0-7>)".
std::string toString(std::int32_t pathInfo);

} // namespace pathinfo

} // namespace correlation
