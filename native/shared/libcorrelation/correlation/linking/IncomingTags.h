#pragma once

#include <cstdint>

namespace correlation {

/// The tags of an incoming request in text form. Null texts count as empty. Their debug texts
/// are tagoutput::formatIncomingTags and formatIncomingBlob.
struct IncomingTags {
    const char* vendorTag = nullptr;
    const char* traceParent = nullptr;
    const char* traceState = nullptr;
    std::uint8_t entryPoint = 0;
    std::uint8_t customLinkType = 255;     // 255: none
    const std::uint8_t* traceId = nullptr; // 16 bytes
    const std::uint8_t* spanId = nullptr;  // 8 bytes

    /// The vendor tag, the traceparent or the tracestate is not empty.
    bool hasTags() const noexcept;
    /// The traceparent or the tracestate is not empty, or a trace id is given.
    bool hasTraceContext() const noexcept;
};

/// An incoming binary tag (the effective blob is data + offset, size - offset bytes) with the
/// W3C texts of the request.
struct IncomingBlob {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint8_t entryPoint = 0;
    std::uint8_t customBlob = 0; // not 0: the blob is a custom tag
    std::uint8_t customLinkType = 0;
    const char* traceParent = nullptr;
    const char* traceState = nullptr;

    /// A W3C text is not empty, or there is data and the offset lies inside it.
    bool isValid() const noexcept;
    /// A W3C text is not empty.
    bool hasTraceContext() const noexcept;
    /// The bytes after the offset (none for an invalid offset).
    const std::uint8_t* effectiveData() const noexcept;
    std::uint32_t effectiveSize() const noexcept;
};

} // namespace correlation
