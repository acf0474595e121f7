#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace correlation {

/// The tags of an incoming request in text form. Null texts count as empty. Their debug texts
/// are tagoutput::formatIncomingTags and formatIncomingBlob.
struct IncomingTags {
    /// A length not given: the text is measured where it is read.
    static constexpr std::size_t UNMEASURED = static_cast<std::size_t>(-1);

    const char* vendorTag = nullptr;
    const char* traceParent = nullptr;
    const char* traceState = nullptr;
    /// The lengths of the W3C texts where the caller has them (each text's strlen): the W3C read
    /// then does not measure them again.
    std::size_t traceParentLength = UNMEASURED;
    std::size_t traceStateLength = UNMEASURED;
    std::uint8_t entryPoint = 0;
    std::uint8_t customLinkType = 255;     // 255: none
    const std::uint8_t* traceId = nullptr; // 16 bytes
    const std::uint8_t* spanId = nullptr;  // 8 bytes

    /// The vendor tag, the traceparent or the tracestate is not empty.
    bool hasTags() const noexcept;
    /// The traceparent or the tracestate is not empty, or a trace id is given.
    bool hasTraceContext() const noexcept;
    /// The W3C texts as views (empty for a null text), of the given lengths or measured.
    std::string_view traceParentText() const noexcept
    {
        return textOf(traceParent, traceParentLength);
    }
    std::string_view traceStateText() const noexcept
    {
        return textOf(traceState, traceStateLength);
    }

private:
    static std::string_view textOf(const char* text, std::size_t length) noexcept
    {
        if (text == nullptr) {
            return ""; // a view with characters to point at: readers copy from empty ones
        }
        return length == UNMEASURED ? std::string_view(text) : std::string_view(text, length);
    }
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
