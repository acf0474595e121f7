// The readers of incoming tags on arbitrary bytes: the input is split at NULs into the vendor
// tag, the traceparent and the tracestate, and is also read whole as a binary tag (with the
// first byte as offset); every link read is then written out again in all its forms, into the
// sub-path and node messages, and against the same texts as the request's trace context. The
// tracestate helpers (split, foreign entry, bound) run on the tracestate part alone.

#include "../native/shared/libcorrelation/test/LinkTagTestSupport.h"

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT = 0x1a;
constexpr std::int32_t CLUSTER = 0x2b;

std::string nextPart(std::string_view& rest)
{
    const std::size_t nul = rest.find('\0');
    const std::string part(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

const Link::ExternalTraceContextData* g_requestContext = nullptr;

void writeOut(const Link& link)
{
    (void)link.toDebugString();
    (void)link.toShortString();
    (void)link.getHash();
    (void)link.getSpanIdPair();
    (void)link.getAlternateTraceId();
    (void)link.getAlternateParentSpanId();
    (void)link.getCaptureReasons();
    linktagtest::writeLinkMessages(link);
    if (g_requestContext != nullptr) {
        for (const std::uint32_t options : {0u, 1u, 0x100u}) {
            (void)link.getTraceState(g_requestContext, options);
        }
        (void)link.getTraceParent(g_requestContext);
    }
    for (int kind = 0; kind <= 4; ++kind) {
        (void)tagoutput::getTagTextByKind(link, static_cast<TagKind>(kind), kind == 2, false);
    }
    try {
        for (std::uint32_t limit : {0u, 31u, 32u, 40u, 100u, 16383u, 16384u}) {
            const auto blob = link.toBlob(limit);
            // Below 16384 a blob never exceeds its limit; from there on the whole payload goes.
            if (limit < 16384 && blob.size() > limit) {
                __builtin_trap();
            }
        }
    } catch (const std::exception&) {
        // Trace context without own tag has no binary form.
    }
    auto copy = link.clone();
    if (copy && copy->getHandle() != INVALID_LINK) {
        __builtin_trap();
    }
}

void read(const std::function<std::unique_ptr<Link>()>& parse)
{
    try {
        if (auto link = parse()) {
            writeOut(*link);
        }
    } catch (const std::exception&) {
        // Malformed tags are refused by exceptions; the reader counts them.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string vendor = nextPart(rest);
    const std::string traceParent = nextPart(rest);
    const std::string traceState = nextPart(rest);

    IncomingTags tags;
    tags.vendorTag = vendor.c_str();
    tags.traceParent = traceParent.empty() ? nullptr : traceParent.c_str();
    tags.traceState = traceState.empty() ? nullptr : traceState.c_str();
    (void)tagoutput::formatIncomingTags(tags);
    const auto context =
        Link::ExternalTraceContextData::fromTexts(tags.traceParent, tags.traceState);
    g_requestContext = &context;

    // The tracestate helpers on the text alone: the stored part never outgrows the bound or
    // the text it came from.
    const auto [others, ownValue] = TraceContextLink::splitTraceState(traceState, "1a-2b@zq");
    if (others.size() + ownValue.size() > traceState.size()) {
        __builtin_trap();
    }
    (void)TraceContextLink::foreignFromTraceStateString("1a-2b@zq=", traceState);
    std::string bounded = traceState;
    Link::boundTraceState(bounded);
    if (bounded.size() > Link::MAX_STORED_TRACE_STATE ||
        traceState.compare(0, bounded.size(), bounded) != 0) {
        __builtin_trap();
    }
    read([&] { return Link::fromIncomingTags(TENANT, CLUSTER, tags); });
    read([&] { return ZemboV4Link::fromTraceStateValue(TENANT, CLUSTER, vendor); });
    read([&] { return Link::fromBlob(TENANT, CLUSTER, data, size); });

    IncomingBlob blob;
    blob.data = data;
    blob.size = static_cast<std::uint32_t>(size);
    blob.offset = size > 0 ? data[0] : 0;
    blob.traceParent = tags.traceParent;
    blob.traceState = tags.traceState;
    (void)tagoutput::formatIncomingBlob(blob);
    if (blob.isValid()) {
        read([&] { return Link::fromIncomingBlob(TENANT, CLUSTER, blob); });
        // The same bytes as a custom tag, its type taken from the last byte.
        read([&]() -> std::unique_ptr<Link> {
            return CustomLink::create(static_cast<std::int8_t>(data[size - 1]),
                                      blob.effectiveData(), blob.effectiveSize());
        });
    }
    read([&]() -> std::unique_ptr<Link> { return MobileV3::create(vendor, 1209); });
    g_requestContext = nullptr;
    return 0;
}
