#include <correlation/linking/IncomingTags.h>

namespace correlation {

namespace {

bool nonEmptyIncomingTags(const char* text) noexcept
{
    return text != nullptr && text[0] != '\0';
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

} // namespace correlation
