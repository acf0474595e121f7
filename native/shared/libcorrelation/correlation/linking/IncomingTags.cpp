#include <correlation/linking/IncomingTags.h>

#include <basics/string/Hex.h>

#include <fmt/format.h>

#include <string_view>

namespace correlation {

namespace {

bool nonEmptyIncomingTags(const char* text) noexcept
{
    return text != nullptr && text[0] != '\0';
}

std::string_view bytes(const std::uint8_t* data, std::size_t size) noexcept
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace

bool IncomingTags::hasTags() const noexcept
{
    return nonEmptyIncomingTags(vendorTag) || nonEmptyIncomingTags(traceParent) ||
           nonEmptyIncomingTags(traceState);
}

bool IncomingTags::hasTraceContext() const noexcept
{
    return nonEmptyIncomingTags(traceParent) || nonEmptyIncomingTags(traceState) ||
           traceId != nullptr;
}

std::string IncomingTags::toString() const
{
    std::string text;
    text.reserve(500);
    fmt::format_to(std::back_inserter(text), "Incoming tags: entryPoint({}) ", entryPoint);
    if (vendorTag != nullptr) {
        fmt::format_to(std::back_inserter(text), "Vostrelan({}) ", vendorTag);
    }
    if (traceParent != nullptr) {
        fmt::format_to(std::back_inserter(text), "TraceParent({}) ", traceParent);
    }
    if (traceState != nullptr) {
        fmt::format_to(std::back_inserter(text), "TraceState({}) ", traceState);
    }
    if (customLinkType != 255) {
        fmt::format_to(std::back_inserter(text), "CustomLinkType({}) ", customLinkType);
    }
    if (traceId != nullptr) {
        fmt::format_to(std::back_inserter(text), "TraceId({}) ",
                       basics::string::toHex(bytes(traceId, 16)));
    }
    if (spanId != nullptr) {
        fmt::format_to(std::back_inserter(text), "SpanId({}) ",
                       basics::string::toHex(bytes(spanId, 8)));
    }
    return text;
}

bool IncomingBlob::isValid() const noexcept
{
    // The offset must lie inside the data: an offset at or past the size leaves nothing to
    // read (and its length would wrap).
    return hasTraceContext() || (data != nullptr && offset < size);
}

bool IncomingBlob::hasTraceContext() const noexcept
{
    return nonEmptyIncomingTags(traceParent) || nonEmptyIncomingTags(traceState);
}

const std::uint8_t* IncomingBlob::effectiveData() const noexcept
{
    return data != nullptr && offset < size ? data + offset : nullptr;
}

std::uint32_t IncomingBlob::effectiveSize() const noexcept
{
    return data != nullptr && offset < size ? size - offset : 0;
}

std::string IncomingBlob::toString() const
{
    std::string text;
    text.reserve(500);
    fmt::format_to(std::back_inserter(text), "Incoming blob: entryPoint({}) ", entryPoint);
    if (customBlob != 0) {
        fmt::format_to(std::back_inserter(text), "CustomLinkType({}) ", customLinkType);
    }
    if (hasTraceContext() || effectiveSize() != 0) {
        fmt::format_to(std::back_inserter(text), "size({}),offset({}),'{}' ", size, offset,
                       data != nullptr ? basics::string::toHex(bytes(data, size)) : "");
        if (traceParent != nullptr) {
            fmt::format_to(std::back_inserter(text), "TraceParent({}) ", traceParent);
        }
        if (traceState != nullptr) {
            fmt::format_to(std::back_inserter(text), "TraceState({}) ", traceState);
        }
    } else {
        fmt::format_to(std::back_inserter(text), "ptr({}),size({}),offset({})",
                       static_cast<const void*>(data), size, offset);
    }
    return text;
}

} // namespace correlation
