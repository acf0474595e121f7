#include <correlation/linking/TraceContextLink.h>

#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MissingTraceParentException.h>
#include <correlation/linking/SyntaxErrorTraceParentException.h>
#include <correlation/linking/TraceParent.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>

#include <util/ThrowWithLocation.h>
#include <util/UnsupportedOperationException.h>
#include <util/ccsid/Ccsid.h>
#include <util/tracecontext/TraceContext.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace correlation {

namespace {

bool nonEmptyTraceContextLink(const char* text) noexcept
{
    return text != nullptr && text[0] != '\0';
}

bool isSeparator(char c) noexcept
{
    return c == ' ' || c == '\t' || c == ',';
}

basics::string::EncodedString ascii(std::string text)
{
    return basics::string::EncodedString(std::move(text), util::ccsid::ASCII7);
}

/// The own tag and the foreign tag as the incoming inputs give them.
struct Embedded {
    std::shared_ptr<Link> own;
    std::shared_ptr<Link> foreign;

    void take(std::unique_ptr<Link> link)
    {
        if (link && link->getLinkType() == Link::TYPE_FOREIGN) {
            foreign = std::move(link);
        } else {
            own = std::move(link);
        }
    }
};

/// Parses the value of the own tracestate entry as a vendor text; a parse that throws gives
/// nothing. The tracestate forms are read on the view; the others (rare here) from a copy.
/// (Where the W3C link is read with it, an ra4 value is read in place: OwnRa4.)
std::shared_ptr<Link> tryOwnValue(std::int32_t tenantId, std::int32_t clusterId,
                                  std::string_view value)
{
    try {
        std::shared_ptr<Link> link;
        const std::string_view start = value.substr(0, 4);
        if (start == "ra4;") {
            link = ZemboV4Link::fromTraceStateValue(tenantId, clusterId, value);
        } else if (start == "fw3;") {
            link = ZemboV3Link::fromTraceStateValue(tenantId, clusterId, value);
        } else if (start == "fw2;") {
            link = ZemboLink::fromTraceStateValue(tenantId, clusterId, value);
        } else {
            const std::string text(value);
            IncomingTags tags;
            tags.vendorTag = text.c_str();
            return Link::fromVendorText(tenantId, clusterId, tags);
        }
        if (link) {
            return link;
        }
        return ForeignLink::create(std::string(value), util::ccsid::UTF8);
    } catch (const std::exception&) {
        return nullptr;
    }
}

/// Where the own entry of a tracestate lies, and its value (a view into the tracestate).
struct OwnEntry {
    std::size_t start = util::tracecontext::NOT_FOUND;
    std::size_t end = util::tracecontext::NOT_FOUND;
    std::string_view value;
};

OwnEntry findOwnEntry(std::string_view traceState, std::string_view ownKey) noexcept
{
    // The own entry is looked for only where an entry starts: a key that merely ends like the
    // own key (another tenant's) is not taken for it.
    OwnEntry entry;
    std::tie(entry.start, entry.end) = util::tracecontext::findTraceStateEntry(traceState, ownKey);
    if (entry.start == util::tracecontext::NOT_FOUND) {
        return entry;
    }
    const std::size_t valueStart = entry.start + ownKey.size() + 1;
    // The entry ends at its comma; a blank before it ends the value. The value is long (the
    // whole own tag), so the blanks are looked for with memchr rather than char by char.
    std::size_t valueEnd = std::min(entry.end, traceState.size());
    for (const char blank : {' ', '\t'}) {
        const void* found =
            std::memchr(traceState.data() + valueStart, blank, valueEnd - valueStart);
        if (found != nullptr) {
            valueEnd =
                static_cast<std::size_t>(static_cast<const char*>(found) - traceState.data());
        }
    }
    entry.value = traceState.substr(valueStart, valueEnd - valueStart);
    return entry;
}

/// The same in a list the list check laid out (plain: no blanks to cut the value at).
OwnEntry findOwnEntry(std::string_view traceState, const util::tracecontext::TraceStateLayout& layout,
                      std::string_view ownKey) noexcept
{
    OwnEntry entry;
    const std::size_t at = layout.find(traceState, ownKey);
    if (at < layout.count) {
        entry.start = layout.starts[at];
        entry.end = layout.ends[at];
        const std::size_t valueStart = entry.start + ownKey.size() + 1;
        entry.value = {traceState.data() + valueStart, entry.end - valueStart};
    }
    return entry;
}

/// Room for the other entries of a received tracestate where they are not one piece of it.
using JoinedOthers = KeptText<512>;

/// The other entries of a received tracestate: the text before the own entry and the text after
/// it (one of them empty where the own entry comes first or last, or there is none).
struct OtherEntries {
    std::string_view first;
    std::string_view second;

    std::size_t size() const noexcept { return first.size() + second.size(); }
};

/// The tracestate without the own entry (and without a comma that would end it), bounded: in
/// the pieces of the tracestate, or in `joined` where it had to be bounded.
OtherEntries otherEntriesOf(std::string_view traceState, const OwnEntry& own, JoinedOthers& joined)
{
    OtherEntries others{traceState, {}};
    if (own.start != util::tracecontext::NOT_FOUND) {
        // Plain views (the entry lies in the list): the checked substr is called out of line.
        const std::string_view before(traceState.data(), own.start);
        const std::string_view after =
            own.end < traceState.size()
                ? std::string_view(traceState.data() + own.end + 1, traceState.size() - own.end - 1)
                : std::string_view();
        if (before.empty() || after.empty()) {
            others.first = before.empty() ? after : before;
        } else {
            others = {before, after};
        }
        std::string_view& last = others.second.empty() ? others.first : others.second;
        if (!last.empty() && last.back() == ',') {
            last.remove_suffix(1);
        }
    }
    if (others.size() > Link::MAX_STORED_TRACE_STATE) {
        std::string bounded(others.first);
        bounded += others.second;
        Link::boundTraceState(bounded);
        joined.assign(bounded);
        others = {joined.text(), {}};
    }
    return others;
}

/// The other entries of the allowed part of a received tracestate whose own entry is `own`.
OtherEntries otherEntriesOf(std::string_view traceState, std::string_view allowed,
                            std::string_view ownKey, const OwnEntry& own, JoinedOthers& joined)
{
    return otherEntriesOf(
        allowed, allowed.data() == traceState.data() ? own : findOwnEntry(allowed, ownKey), joined);
}

/// The same as one text: a view of the tracestate, or of `joined` where the own entry lay
/// between other entries.
std::string_view othersOf(std::string_view traceState, std::string_view allowed,
                          std::string_view ownKey, const OwnEntry& own, JoinedOthers& joined)
{
    const OtherEntries others = otherEntriesOf(traceState, allowed, ownKey, own, joined);
    if (others.second.empty()) {
        return others.first;
    }
    joined.assign(others.first, others.second);
    return joined.text();
}

struct ParsedTraceParent {
    bool present = false;
    bool valid = false;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    TraceId::Bytes traceId{};
    SpanId parentId{};
};

ParsedTraceParent parseTraceParent(std::string_view text)
{
    ParsedTraceParent parsed;
    parsed.present = !text.empty();
    if (parsed.present) {
        // Remembered for the outgoing calls of the request, which hand it in again.
        parsed.valid = util::tracecontext::parseTraceParentRemembered(
            text, parsed.version, parsed.traceId, parsed.parentId, parsed.flags);
    }
    return parsed;
}

constexpr std::uint32_t INCOMING_FLAGS = Link::TYPE_TRACE_CONTEXT | Link::FLAG_FORWARDS_CUSTOM_BLOB;

/// "<tenant>-<cluster>@zq=" (lower-case hex) of the ids a thread last asked for, kept.
struct OwnTraceStatePrefix {
    std::int32_t tenantId = 0;
    std::int32_t clusterId = 0;
    std::size_t size = 0; // none composed yet
    char text[32]{};
};

constinit thread_local OwnTraceStatePrefix t_ownTraceStatePrefix;

/// The own tracestate prefix; the key is the text without its "=". Read for every incoming
/// request, with the same ids in a process: composed once per thread, not per request. A
/// prefix composed anew would also be compared and copied right after its characters were
/// stored one by one, by library calls that load it in wider pieces, which wait for those
/// stores.
std::string_view ownTraceStatePrefix(std::int32_t tenantId, std::int32_t clusterId) noexcept
{
    OwnTraceStatePrefix& own = t_ownTraceStatePrefix;
    if (own.size == 0 || own.tenantId != tenantId || own.clusterId != clusterId) {
        // Eight hex digits hold each id: each conversion gets exactly that room, so that the
        // optimiser sees the text end inside the buffer whatever it inlines.
        constexpr std::ptrdiff_t HEX_DIGITS = 8;
        static_assert(sizeof own.text >= 2 * HEX_DIGITS + 5);
        char* at = std::to_chars(own.text, own.text + HEX_DIGITS,
                                 static_cast<std::uint32_t>(tenantId), 16).ptr;
        *at++ = '-';
        at = std::to_chars(at, at + HEX_DIGITS, static_cast<std::uint32_t>(clusterId), 16).ptr;
        for (const char c : {'@', 'z', 'q', '='}) {
            *at++ = c;
        }
        own.size = static_cast<std::size_t>(at - own.text);
        own.tenantId = tenantId;
        own.clusterId = clusterId;
    }
    return {own.text, own.size};
}

/// The own ra4 tag of a received tracestate, read where its W3C link keeps it (before the
/// link's own part, which takes it): the usual request's read then makes one allocation.
class OwnRa4 {
public:
    /// Reads the value of the own entry as tryOwnValue does.
    OwnRa4(std::int32_t tenantId, std::int32_t clusterId, std::string_view value)
    {
        try {
            if (ZemboV4Link::fromTraceStateValueInto(m_ra4, tenantId, clusterId, value) ==
                nullptr) {
                m_other = ForeignLink::create(std::string(value), util::ccsid::UTF8);
            }
        } catch (const std::exception&) {
            m_ra4.reset();
            m_other.reset();
        }
    }

protected:
    /// Null when the value did not parse.
    Link* ownRa4() noexcept { return m_ra4 ? &*m_ra4 : m_other.get(); }

private:
    std::optional<ZemboV4Link> m_ra4;
    std::shared_ptr<Link> m_other;
};

/// Where the own ra4 value is read from.
struct OwnRa4Value {
    std::int32_t tenantId;
    std::int32_t clusterId;
    std::string_view value;
};

/// A W3C link with the own ra4 tag it was read with, in one object.
class TraceContextLinkWithOwnRa4 final : private OwnRa4, public TraceContextLink {
public:
    template <typename... Args>
    TraceContextLinkWithOwnRa4(std::uint32_t flagWord, const OwnRa4Value& own,
                               std::shared_ptr<Link> foreign, Args&&... args)
        : OwnRa4(own.tenantId, own.clusterId, own.value),
          TraceContextLink(flagWord, ownRa4(), std::move(foreign), std::forward<Args>(args)...)
    {
    }
};

/// A `Made` link in the owner asked for: a shared one is made with its owner in one allocation.
template <typename Owner, typename Made = TraceContextLink, typename... Args>
Owner makeTraceContextLink(Args&&... args)
{
    if constexpr (std::is_same_v<Owner, std::shared_ptr<TraceContextLink>>) {
        return std::make_shared<Made>(std::forward<Args>(args)...);
    } else {
        return std::make_unique<Made>(std::forward<Args>(args)...);
    }
}

/// Another environment's entry of the own vendor, unless it is the own one.
std::unique_ptr<Link> foreignFromEntry(std::string_view ownLookupPrefix, std::string_view entry)
{
    if (entry.find(ownLookupPrefix) != std::string_view::npos) {
        return nullptr;
    }
    // The entry is stored and sent on like the tracestate: an oversized one is dropped.
    std::string text(entry);
    Link::boundTraceState(text);
    if (text.empty()) {
        return nullptr;
    }
    return ForeignLink::create(std::move(text), util::ccsid::UTF8);
}

/// foreignFromTraceStateString on a list the list check laid out, whose own entry is `own`.
std::unique_ptr<Link> foreignOfLaidOutList(std::string_view ownLookupPrefix,
                                           std::string_view traceState,
                                           const util::tracecontext::TraceStateLayout& layout,
                                           const OwnEntry& own)
{
    // As foreignFromTraceStateString: the first "zq=" of a plain list ends a member's key, as
    // no value holds "="; the list check marked the members whose keys end so. The own entry
    // is the one member that starts with the own prefix (keys are not repeated).
    if (ownLookupPrefix.empty() || layout.vendorKeys == 0) {
        return nullptr;
    }
    const auto first = static_cast<std::size_t>(std::countr_zero(layout.vendorKeys));
    const std::size_t start = layout.starts[first];
    if (layout.keyLengths[first] == 2 || start == own.start) {
        return nullptr;
    }
    return foreignFromEntry(ownLookupPrefix, traceState.substr(start, layout.ends[first] - start));
}

/// What an outgoing call needs to know of a plain received list kept whole, written into the
/// link's record field by field: a record composed apart and copied in would be loaded whole
/// from stores of its parts, which stalls.
void recordReceivedList(TraceContextLink::ReceivedList& received, std::string_view list,
                        const util::tracecontext::TraceStateLayout& layout, std::string_view ownKey,
                        const OwnEntry& own) noexcept
{
    if (ownKey.size() > sizeof received.ownKey) {
        received.known = false;
        return;
    }
    const bool hasOwn = own.start != util::tracecontext::NOT_FOUND;
    received.known = true;
    received.storedMembers = static_cast<std::uint8_t>(layout.count - (hasOwn ? 1 : 0));
    received.ownKeyLength = static_cast<std::uint8_t>(ownKey.size());
    std::memcpy(received.ownKey, ownKey.data(), ownKey.size());
    received.size = static_cast<std::uint16_t>(list.size());
    received.ownStart = static_cast<std::uint16_t>(hasOwn ? own.start : list.size());
    received.ownEnd = static_cast<std::uint16_t>(hasOwn ? own.end : list.size());
}

/// The common reading of fromTexts and fromBlob once the own tag was read.
template <typename Owner>
Owner build(std::int32_t tenantId, std::int32_t clusterId, Embedded embedded,
            std::string_view traceParent, std::string_view stateText,
            const TraceId::Bytes* givenTraceId, const SpanId* givenSpanId)
{
    const std::string_view ownPrefix = ownTraceStatePrefix(tenantId, clusterId);
    const std::string_view ownKey(ownPrefix.data(), ownPrefix.size() - 1);
    const ParsedTraceParent tp = parseTraceParent(traceParent);
    if (tp.valid) {
        // One walk of the list checks it and, for the usual plain list, tells where its members
        // lie: the own entry and another environment's entry are then looked up, not searched.
        std::string cleaned;
        util::tracecontext::TraceStateLayout layout;
        const std::string_view allowed =
            util::tracecontext::allowedTraceState(stateText, cleaned, layout);
        const OwnEntry ownEntry = layout.plain ? findOwnEntry(stateText, layout, ownKey)
                                               : findOwnEntry(stateText, ownKey);
        JoinedOthers joined;
        const OtherEntries others = otherEntriesOf(stateText, allowed, ownKey, ownEntry, joined);
        const bool readOwnRa4 = !embedded.own && ownEntry.value.size() >= 4 &&
                                std::memcmp(ownEntry.value.data(), "ra4;", 4) == 0;
        if (!embedded.own && !ownEntry.value.empty() && !readOwnRa4) {
            embedded.own = tryOwnValue(tenantId, clusterId, ownEntry.value);
        }
        if (!embedded.foreign) {
            embedded.foreign =
                layout.plain ? foreignOfLaidOutList(ownPrefix, allowed, layout, ownEntry)
                             : TraceContextLink::foreignFromTraceStateString(ownPrefix, allowed);
        }
        TraceId traceId(tp.traceId);
        SpanId parentId = tp.parentId;
        if (givenTraceId != nullptr && givenSpanId != nullptr) {
            traceId = TraceId(*givenTraceId);
            parentId = *givenSpanId;
        }
        Owner link;
        if (readOwnRa4) {
            link = makeTraceContextLink<Owner, TraceContextLinkWithOwnRa4>(
                INCOMING_FLAGS, OwnRa4Value{tenantId, clusterId, ownEntry.value},
                std::move(embedded.foreign), traceId, parentId, tp.version, tp.flags,
                std::string_view(), 1, true);
        } else {
            link = makeTraceContextLink<Owner>(INCOMING_FLAGS, embedded.own, embedded.foreign,
                                               traceId, parentId, tp.version, tp.flags,
                                               std::string_view(), 1, true);
        }
        link->setTraceState(others.first, others.second);
        if (layout.plain) {
            recordReceivedList(link->receivedListRecord(), stateText, layout, ownKey, ownEntry);
        }
        return link;
    }
    if (!tp.present && embedded.own) {
        auto ownTraceId = embedded.own->getTraceId();
        auto ownSpanId = embedded.own->getSpanId();
        if (ownTraceId && ownSpanId) {
            std::string cleaned;
            JoinedOthers joined;
            const std::string_view others =
                othersOf(stateText, util::tracecontext::allowedTraceState(stateText, cleaned),
                         ownKey, findOwnEntry(stateText, ownKey), joined);
            return makeTraceContextLink<Owner>(INCOMING_FLAGS, embedded.own, embedded.foreign,
                                               ownTraceId, *ownSpanId, 0, 0, others, 1, true);
        }
    }
    if (!embedded.own && !embedded.foreign) {
        if (tp.present) {
            UTIL_THROW(SyntaxErrorTraceParentException());
        }
        UTIL_THROW(MissingTraceParentException());
    }
    // Fallback: the own or foreign tag still correlates, under new W3C ids.
    TraceId traceId;
    SpanId parentId{};
    if (givenTraceId != nullptr && givenSpanId != nullptr) {
        traceId = TraceId(*givenTraceId);
        parentId = *givenSpanId;
    } else {
        traceId = TraceId::random();
        parentId = generateRandomSpanId();
    }
    return makeTraceContextLink<Owner>(INCOMING_FLAGS, embedded.own, embedded.foreign, traceId,
                                       parentId, 0, 0, std::string_view(), 1, true);
}

} // namespace

TraceContextLink::TraceContextLink(std::uint32_t flagWord, std::shared_ptr<Link> ownLink,
                                   std::shared_ptr<Link> foreignLink,
                                   const OptionalTraceId& traceId, const SpanId& parentId,
                                   std::uint8_t version, std::uint8_t flags,
                                   std::string_view traceState, int mode, bool forceSampled)
    : Link(flagWord), m_mode(mode), m_traceId(traceId), m_parentId(parentId), m_version(version),
      m_traceFlags(flags), m_ownLinkOwner(std::move(ownLink)), m_ownLink(m_ownLinkOwner.get()),
      m_foreignLink(std::move(foreignLink))
{
    m_traceState.assign(traceState);
    adoptOwnLink(forceSampled);
}

TraceContextLink::TraceContextLink(std::uint32_t flagWord, Link* embeddedOwnLink,
                                   std::shared_ptr<Link> foreignLink,
                                   const OptionalTraceId& traceId, const SpanId& parentId,
                                   std::uint8_t version, std::uint8_t flags,
                                   std::string_view traceState, int mode, bool forceSampled)
    : Link(flagWord), m_mode(mode), m_traceId(traceId), m_parentId(parentId), m_version(version),
      m_traceFlags(flags), m_ownLink(embeddedOwnLink), m_foreignLink(std::move(foreignLink))
{
    m_traceState.assign(traceState);
    adoptOwnLink(forceSampled);
}

void TraceContextLink::adoptOwnLink(bool forceSampled) noexcept
{
    if (m_ownLink) {
        m_flags |= m_ownLink->getFlagWord() & FLAG_NOT_IGNORED;
        m_ownLink->setFlag(FLAG_NO_W3C_PARENT);
        m_traceFlags = m_ownLink->isIgnored() ? m_traceFlags & ~1u : m_traceFlags | 1u;
    } else if (forceSampled) {
        m_traceFlags |= 1u;
    }
}

namespace {

template <typename Owner>
Owner readTexts(std::int32_t tenantId, std::int32_t clusterId, const IncomingTags& tags)
{
    Embedded embedded;
    if (nonEmptyTraceContextLink(tags.vendorTag)) {
        try {
            embedded.take(Link::fromVendorText(tenantId, clusterId, tags));
        } catch (const std::exception&) {
            embedded = {};
        }
    }
    TraceId::Bytes givenTraceId{};
    SpanId givenSpanId{};
    const bool given = tags.traceId != nullptr && tags.spanId != nullptr;
    if (given) {
        std::memcpy(givenTraceId.data(), tags.traceId, 16);
        std::memcpy(givenSpanId.data(), tags.spanId, 8);
    }
    return build<Owner>(tenantId, clusterId, std::move(embedded), tags.traceParentText(),
                        tags.traceStateText(), given ? &givenTraceId : nullptr,
                        given ? &givenSpanId : nullptr);
}

} // namespace

std::unique_ptr<TraceContextLink>
TraceContextLink::fromTexts(std::int32_t tenantId, std::int32_t clusterId, const IncomingTags& tags)
{
    return readTexts<std::unique_ptr<TraceContextLink>>(tenantId, clusterId, tags);
}

std::shared_ptr<TraceContextLink> TraceContextLink::sharedFromTexts(std::int32_t tenantId,
                                                                    std::int32_t clusterId,
                                                                    const IncomingTags& tags)
{
    return readTexts<std::shared_ptr<TraceContextLink>>(tenantId, clusterId, tags);
}

std::unique_ptr<TraceContextLink>
TraceContextLink::fromBlob(std::int32_t tenantId, std::int32_t clusterId, const IncomingBlob& blob)
{
    Embedded embedded;
    if (blob.effectiveSize() != 0) {
        try {
            embedded.take(
                Link::fromBlob(tenantId, clusterId, blob.effectiveData(), blob.effectiveSize()));
        } catch (const std::exception&) {
            embedded = {};
        }
    }
    return build<std::unique_ptr<TraceContextLink>>(
        tenantId, clusterId, std::move(embedded),
        blob.traceParent != nullptr ? blob.traceParent : "",
        blob.traceState != nullptr ? blob.traceState : "", nullptr, nullptr);
}

std::unique_ptr<TraceContextLink> TraceContextLink::create(const Link* parent,
                                                           std::shared_ptr<Link> ownLink,
                                                           const CreationOptions& options)
{
    const std::uint32_t flagWord =
        TYPE_TRACE_CONTEXT | ((options.flags & 1u) != 0 ? FLAG_FORWARDS_CUSTOM_BLOB : 0u);
    const SpanId parentId = options.spanId ? *options.spanId : generateRandomSpanId();
    const auto* tcParent =
        parent != nullptr && (parent->getFlagWord() & 0xFFu) == TYPE_TRACE_CONTEXT
            ? static_cast<const TraceContextLink*>(parent)
            : nullptr;
    if (tcParent == nullptr) {
        return std::make_unique<TraceContextLink>(
            flagWord, std::move(ownLink), nullptr, options.traceId, parentId, 0, 0,
            std::string_view(), options.traceContextMode, false);
    }
    OptionalTraceId traceId = tcParent->getTraceId();
    if (!traceId) {
        traceId = TraceId::random();
    }
    auto link = std::make_unique<TraceContextLink>(
        flagWord, std::move(ownLink), nullptr, traceId, parentId, 0, tcParent->m_traceFlags,
        tcParent->m_traceState.text(), options.traceContextMode, false);
    link->m_received = tcParent->m_received;
    const Link* const parentOwn = tcParent->m_ownLink;
    if (parentOwn) {
        const auto parentOwnTraceId = parentOwn->getTraceId();
        link->m_traceIdsDiffer =
            parentOwnTraceId && tcParent->m_traceId && *parentOwnTraceId != *tcParent->m_traceId;
    }
    return link;
}

std::pair<std::string, std::string> TraceContextLink::splitTraceState(std::string_view traceState,
                                                                      std::string_view ownKey)
{
    const OwnEntry own = findOwnEntry(traceState, ownKey);
    std::string cleaned;
    JoinedOthers joined;
    return {
        std::string(othersOf(traceState, util::tracecontext::allowedTraceState(traceState, cleaned),
                             ownKey, own, joined)),
        std::string(own.value)};
}

std::unique_ptr<Link>
TraceContextLink::foreignFromTraceStateString(std::string_view ownLookupPrefix,
                                              std::string_view traceState)
{
    if (ownLookupPrefix.empty()) {
        return nullptr;
    }
    const std::size_t at = traceState.find("zq=");
    if (at == std::string_view::npos) {
        return nullptr;
    }
    std::size_t begin = at;
    while (begin > 0 && !isSeparator(traceState[begin - 1])) {
        --begin;
    }
    if (begin == at) {
        return nullptr;
    }
    // The own entry (usually the one found) holds the prefix where it starts, and the prefix
    // has no separator: no need to walk its long value.
    if (traceState.substr(begin).starts_with(ownLookupPrefix)) {
        return nullptr;
    }
    std::size_t end = at;
    while (end < traceState.size() && !isSeparator(traceState[end])) {
        ++end;
    }
    return foreignFromEntry(ownLookupPrefix, traceState.substr(begin, end - begin));
}

namespace {

/// Whether every key of `newText` removed from `stored` leaves no entry, known without doing
/// it: true when `newText` is one entry (whose key `stored` lacks), a comma and `stored` itself,
/// and each non-empty member of `stored` is a key (not starting with "=") up to an "=". Then
/// the removal takes the stored members one by one from the front, as the outgoing list of a
/// request usually is the request's own list after the own entry. False only means: look.
bool storedIsTailOf(std::string_view newText, std::string_view stored) noexcept
{
    const std::size_t comma = newText.find(',');
    if (comma == std::string_view::npos || newText.substr(comma + 1) != stored) {
        return false;
    }
    const std::string_view first = newText.substr(0, comma);
    if (first.empty() || isSeparator(first[0]) || first[0] == '=') {
        return false;
    }
    const std::size_t equals = first.find('=', 1);
    if (equals == std::string_view::npos ||
        util::tracecontext::findTraceStateEntry(stored, first.substr(0, equals)).first !=
            util::tracecontext::NOT_FOUND) {
        return false;
    }
    for (std::size_t start = 0; start <= stored.size();) {
        const std::size_t end = std::min(stored.find(',', start), stored.size());
        std::size_t key = start;
        while (key < end && (stored[key] == ' ' || stored[key] == '\t')) {
            ++key;
        }
        if (key < end && (stored[key] == '=' || stored.substr(key + 1, end - key - 1).find('=') ==
                                                    std::string_view::npos)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

/// Appends to `newText` the members of `stored` whose keys it lacks; false when none is left.
bool appendStoredMembers(std::string& newText, std::string_view stored)
{
    if (stored.empty() || storedIsTailOf(newText, stored)) {
        return false;
    }
    // The stored list is usually the request's own, whose keys the new text already has: the
    // keys are removed from a copy on the stack, which then mostly holds nothing.
    char buffer[1024];
    std::string large;
    char* rest = buffer;
    if (stored.size() > sizeof buffer) {
        large.assign(stored);
        rest = large.data();
    } else {
        std::memcpy(buffer, stored.data(), stored.size());
    }
    const std::string_view kept(
        rest, util::tracecontext::removeTraceStateKeys(newText, rest, stored.size()));
    if (kept.find_first_not_of(" \t,") == std::string_view::npos) {
        return false;
    }
    newText += ',';
    newText += kept;
    return true;
}

/// Whether the `length` (at most 32) characters at `a` and `b` are equal: an own key is 6 to 23
/// characters, compared for every outgoing call with a few overlapping word loads rather than
/// a call of memcmp.
bool equalKey(const char* a, const char* b, std::size_t length) noexcept
{
    const auto word = [](const char* at) {
        std::uint64_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    };
    const auto differs = [&](std::size_t at) { return word(a + at) ^ word(b + at); };
    if (length >= 4 && length < 8) {
        // Small tenant and cluster ids ("7-2b@zq").
        const auto half = [](const char* at) {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        };
        return ((half(a) ^ half(b)) | (half(a + length - 4) ^ half(b + length - 4))) == 0;
    }
    if (length >= 8 && length <= 16) {
        return (differs(0) | differs(length - 8)) == 0;
    }
    if (length > 16 && length <= 32) {
        return (differs(0) | differs(8) | differs(length - 16) | differs(length - 8)) == 0;
    }
    return std::memcmp(a, b, length) == 0;
}

/// The own entry an outgoing call wrote: its text, or, from a writer that tells it, the ids of
/// its key (the entry being one member under that key).
struct OwnEntryWritten {
    std::string_view text;
    const Link::WrittenEntry* written = nullptr;
};

/// Whether the entry is one member under the own key the list was read for. (Plain compares
/// of ranges checked before: these run for every outgoing call.) A writer's key is compared
/// through the thread's composed prefix, not the characters just stored, which a load would
/// wait for.
bool hasReceivedKey(const OwnEntryWritten& entry,
                    const TraceContextLink::ReceivedList& received) noexcept
{
    const std::size_t length = received.ownKeyLength;
    if (entry.written != nullptr) {
        const std::string_view prefix =
            ownTraceStatePrefix(entry.written->keyTenantId, entry.written->keyClusterId);
        return prefix.size() == length + 1 && equalKey(prefix.data(), received.ownKey, length);
    }
    const std::string_view text = entry.text;
    return text.size() > length && equalKey(text.data(), received.ownKey, length) &&
           text[length] == '=' &&
           std::memchr(text.data() + length, ',', text.size() - length) == nullptr;
}

/// Whether the outgoing list, when `list` is the received list the stored entries came from,
/// is the own entry `entry`, then the stored entries, as putting the entry first in `list` and
/// adding the stored entries it lacks gives them. False when that is not known without a
/// search: another list, another key, or an entry that pushes a member out.
bool isEntryBeforeReceivedList(const OwnEntryWritten& entry, std::string_view list,
                               std::string_view stored,
                               const TraceContextLink::ReceivedList& received) noexcept
{
    if (!received.known || list.size() != received.size || !hasReceivedKey(entry, received)) {
        return false;
    }
    const std::string_view key(received.ownKey, received.ownKeyLength);
    const std::size_t start = received.ownStart;
    const std::size_t end = received.ownEnd;
    if (start == list.size()) {
        // No own entry: the whole list was stored, and the new entry must leave room.
        return received.storedMembers < util::tracecontext::MAX_TRACE_STATE_ENTRIES &&
               list == stored;
    }
    // An own entry, one member, where the received one was (the last, or before a member),
    // and the stored entries around it: before it with the comma that ends them, or, when it
    // was the last, without.
    const std::size_t valueStart = start + key.size() + 1;
    if (valueStart > end || end > list.size() ||
        !equalKey(list.data() + start, key.data(), key.size()) || list[start + key.size()] != '=' ||
        (end < list.size() && (list[end] != ',' || end + 1 == list.size())) ||
        std::memchr(list.data() + valueStart, ',', end - valueStart) != nullptr) {
        return false;
    }
    const std::string_view before = list.substr(0, start);
    if (end == list.size()) {
        return before.empty() ? stored.empty()
                              : before.back() == ',' &&
                                    stored == before.substr(0, before.size() - 1);
    }
    const std::string_view after = list.substr(end + 1);
    return stored.size() == before.size() + after.size() &&
           std::memcmp(stored.data(), before.data(), before.size()) == 0 &&
           std::memcmp(stored.data() + before.size(), after.data(), after.size()) == 0;
}

/// Whether the own entry `entry`, then a comma and `stored` (when not empty), is the outgoing
/// list that merging `stored` after the entry gives, known from the read's record without a
/// walk of `stored`: the stored entries are then what the read kept of a plain list it checked
/// (members with a key each, every key once, none the own key the list was read for), the entry
/// is one member of that key, and the two together stay within the member limit.
bool isEntryBeforeStoredList(const OwnEntryWritten& entry,
                             const TraceContextLink::ReceivedList& received) noexcept
{
    return received.known &&
           received.storedMembers < util::tracecontext::MAX_TRACE_STATE_ENTRIES &&
           hasReceivedKey(entry, received);
}

/// Edits the text from `start` to the end of `out` as a string of its own: in place where it
/// is all of `out`, else in a copy that then replaces it.
template <typename Edit>
void editTail(std::string& out, std::size_t start, Edit&& edit)
{
    if (start == 0) {
        edit(out);
        return;
    }
    std::string text(out, start);
    out.resize(start);
    edit(text);
    out += text;
}

} // namespace

std::string TraceContextLink::mergeTraceState(std::string newText, std::string_view stored)
{
    appendStoredMembers(newText, stored);
    util::tracecontext::limitTraceStateEntries(newText,
                                               util::tracecontext::MAX_TRACE_STATE_ENTRIES);
    return newText;
}

std::unique_ptr<Link> TraceContextLink::clone() const
{
    auto copy = std::unique_ptr<TraceContextLink>(new TraceContextLink(*this));
    copy->m_traceIdsDiffer = false;
    copy->m_foreignLink.reset();
    copy->m_handle = INVALID_LINK;
    if (m_ownLink) {
        std::shared_ptr<Link> own = m_ownLink->clone();
        if (own) {
            own->setFlag(FLAG_NO_W3C_PARENT);
        }
        copy->m_ownLink = own.get();
        copy->m_ownLinkOwner = std::move(own);
    }
    return copy;
}

std::string TraceContextLink::toDebugString() const
{
    return fmt::format("TraceContextLink[TraceParent({}), {}, TraceState({})]",
                       getTraceParent(nullptr).text(),
                       m_ownLink ? m_ownLink->toDebugString() : std::string("no-ZQ"),
                       getTraceState(nullptr, 0).text());
}

std::int32_t TraceContextLink::getServerId() const
{
    if (!m_ownLink) {
        throw util::UnsupportedOperationException("TraceContextLink doesn't provide a server ID");
    }
    return m_ownLink->getServerId();
}

bool TraceContextLink::takeForeignLink(std::shared_ptr<Link>& out)
{
    out = std::move(m_foreignLink);
    m_foreignLink.reset();
    return true;
}

OptionalTraceId TraceContextLink::getTraceId() const
{
    if (m_ownLink) {
        if (OptionalTraceId own = m_ownLink->getTraceId()) {
            return own;
        }
    }
    return m_traceId;
}

Link::SpanIdPair TraceContextLink::getSpanIdPair() const
{
    return {m_ownLink ? m_ownLink->getSpanId() : std::nullopt, m_parentId};
}

OptionalTraceId TraceContextLink::getAlternateTraceId() const
{
    if (!m_traceId || !m_traceId->isValid()) {
        return std::nullopt;
    }
    const OptionalTraceId traceId = getTraceId();
    return traceId && *traceId == *m_traceId ? std::nullopt : m_traceId;
}

std::optional<SpanId> TraceContextLink::getAlternateParentSpanId() const
{
    const std::optional<SpanId> own = m_ownLink ? m_ownLink->getSpanId() : std::nullopt;
    if (own && *own != m_parentId) {
        return m_parentId;
    }
    return std::nullopt;
}

std::optional<SpanId> TraceContextLink::getSpanId() const
{
    if (m_ownLink) {
        if (auto own = m_ownLink->getSpanId()) {
            return own;
        }
    }
    return m_parentId;
}

void TraceContextLink::setSpanId(const std::optional<SpanId>& spanId)
{
    if (m_ownLink) {
        m_ownLink->setSpanId(spanId);
    }
    if (spanId) {
        m_parentId = *spanId;
    }
}

bool TraceContextLink::hasTraceId() const noexcept
{
    if (m_ownLink && m_ownLink->hasTraceId()) {
        return true;
    }
    return m_traceId && m_traceId->isValid();
}

basics::string::EncodedString TraceContextLink::toString() const
{
    return m_ownLink ? m_ownLink->toString() : basics::string::EncodedString();
}

namespace {

bool hasExternalTexts(const Link::ExternalTraceContextData* ext) noexcept
{
    return ext != nullptr && (ext->traceParent || ext->traceState);
}

} // namespace

std::uint32_t TraceContextLink::entryOptions(const ExternalTraceContextData* ext,
                                             std::uint32_t options) const
{
    if (!hasExternalTexts(ext)) {
        return options;
    }
    const auto ownTraceId = m_ownLink->getTraceId();
    if (ext->traceId && ownTraceId && *ext->traceId == *ownTraceId) {
        return options & ~1u;
    }
    return 1;
}

bool TraceContextLink::isEntryBeforeStored(const ExternalTraceContextData* ext,
                                           std::string_view entry,
                                           const WrittenEntry* written) const noexcept
{
    const OwnEntryWritten own{entry, written};
    if (hasExternalTexts(ext)) {
        // Usually the list the request was read with: its place is known from the read.
        return ext->traceState &&
               isEntryBeforeReceivedList(own, ext->traceState.text(), m_traceState.text(),
                                         m_received);
    }
    // The usual outgoing call: the read checked the stored entries once, for all its calls.
    return !m_traceIdsDiffer && isEntryBeforeStoredList(own, m_received);
}

void TraceContextLink::mergeAfterEntry(std::string& newText,
                                       const ExternalTraceContextData* ext) const
{
    const std::string_view stored = m_traceState.text();
    if (hasExternalTexts(ext)) {
        if (ext->traceState) {
            util::tracecontext::putTraceStateEntryFirst(newText, ext->traceState.text());
        }
        // What the own entry was put before is cut to the member limit already: only stored
        // members added after it can exceed it.
        if (appendStoredMembers(newText, stored)) {
            util::tracecontext::limitTraceStateEntries(
                newText, util::tracecontext::MAX_TRACE_STATE_ENTRIES);
        }
        return;
    }
    if (m_traceIdsDiffer) {
        appendStoredMembers(newText, util::tracecontext::filterOwnTraceStateEntries(stored));
    } else {
        appendStoredMembers(newText, stored);
    }
    util::tracecontext::limitTraceStateEntries(newText,
                                               util::tracecontext::MAX_TRACE_STATE_ENTRIES);
}

template <typename WriteEntry>
void TraceContextLink::appendTraceStateWith(std::string& out, const ExternalTraceContextData* ext,
                                            std::uint32_t options, WriteEntry&& writeEntry) const
{
    // The own entry is written once and the stored list (or the request's) follows it in the
    // same string.
    const std::size_t start = writeEntry(out, entryOptions(ext, options));
    if (isEntryBeforeStored(ext, std::string_view(out).substr(start), nullptr)) {
        const std::string_view stored = m_traceState.text();
        if (!stored.empty()) {
            out += ',';
            out += stored;
        }
        return;
    }
    editTail(out, start, [&](std::string& newText) { mergeAfterEntry(newText, ext); });
}

std::size_t TraceContextLink::traceStateRoom(const ExternalTraceContextData* ext) const noexcept
{
    return 192 + std::max(m_traceState.text().size(),
                          ext != nullptr ? ext->traceState.text().size() : 0);
}

basics::string::EncodedString TraceContextLink::getTraceState(const ExternalTraceContextData* ext,
                                                              std::uint32_t options) const
{
    std::string text;
    if (m_ownLink) {
        text.reserve(traceStateRoom(ext));
    }
    appendTraceState(text, ext, options);
    return ascii(std::move(text));
}

void TraceContextLink::writeTraceStateAndVendorTag(const ExternalTraceContextData* ext,
                                                   std::uint32_t options,
                                                   basics::string::EncodedString& traceState,
                                                   basics::string::EncodedString& vendorTag) const
{
    if (!m_ownLink) {
        Link::writeTraceStateAndVendorTag(ext, options, traceState, vendorTag);
        return;
    }
    // The own link writes its entry and its vendor tag together: they share their payload.
    // Both are written in place, as getTraceState and toString would make them.
    std::string& text = traceState.text();
    text.clear();
    text.reserve(traceStateRoom(ext));
    traceState.setCcsid(util::ccsid::ASCII7);
    traceState.setFlag(false);
    appendTraceStateWith(text, ext, options, [&](std::string& out, std::uint32_t entryOptions) {
        const std::size_t start = out.size();
        m_ownLink->writeVendorTagAppendingEntry(vendorTag, out, entryOptions);
        return start;
    });
}

void TraceContextLink::appendTraceState(std::string& out, const ExternalTraceContextData* ext,
                                        std::uint32_t options) const
{
    if (!m_ownLink) {
        out += m_traceState.text();
        return;
    }
    appendTraceStateWith(out, ext, options, [this](std::string& text, std::uint32_t entryOptions) {
        const std::size_t start = text.size();
        m_ownLink->appendTagText(text, entryOptions, TAG_TEXT_ENTRY);
        return start;
    });
}

std::size_t TraceContextLink::appendVendorTagAndTraceState(std::string& out,
                                                           std::string_view between,
                                                           const ExternalTraceContextData* ext,
                                                           std::uint32_t options) const
{
    if (!m_ownLink) {
        return Link::appendVendorTagAndTraceState(out, between, ext, options);
    }
    // The own link writes its vendor tag and its entry together: they share their payload.
    std::size_t traceStateStart = 0;
    appendTraceStateWith(out, ext, options, [&](std::string& text, std::uint32_t entryOptions) {
        traceStateStart = m_ownLink->appendVendorTagAndEntry(text, between, entryOptions);
        return traceStateStart;
    });
    return traceStateStart;
}

bool TraceContextLink::writeTagTextsInPlace(TagTexts& texts, const ExternalTraceContextData* ext,
                                            std::uint32_t options, bool withTraceParent) const
{
    const std::size_t ownRoom = m_ownLink != nullptr ? m_ownLink->vendorTagAndEntryRoom() : 0;
    if (ownRoom == 0) {
        return false;
    }
    using Text = TagTexts::Text;
    // Every text is stored where it stays, one after the other (what a store writes over past
    // its text's end is written again by the next): the traceparent, the vendor tag and the
    // own entry, then the stored list after the entry.
    const bool externalParent = ext != nullptr && ext->traceParent;
    std::size_t parentLength = 0;
    if (withTraceParent) {
        parentLength = externalParent                      ? ext->traceParent.text().size()
                       : m_traceId && m_traceId->isValid() ? TRACE_PARENT_LENGTH
                                                           : 0;
    }
    const std::string_view stored = m_traceState.text();
    char* const base = texts.room(parentLength + 1 + ownRoom + 1 + stored.size() + 1);
    if (parentLength != 0) {
        if (externalParent) {
            std::memcpy(base, ext->traceParent.text().data(), parentLength);
        } else {
            writeTraceParent(std::span<char, TRACE_PARENT_LENGTH>(base, TRACE_PARENT_LENGTH),
                             *m_traceId, m_parentId, m_traceFlags);
        }
    }
    base[parentLength] = '\0';
    char* const vendor = base + parentLength + 1;
    const WrittenEntry entry = m_ownLink->writeVendorTagAndEntryAt(vendor, entryOptions(ext, options));
    texts.starts[Text::TRACE_PARENT] = 0;
    texts.lengths[Text::TRACE_PARENT] = parentLength;
    texts.starts[Text::VENDOR_TAG] = static_cast<std::size_t>(vendor - base);
    texts.lengths[Text::VENDOR_TAG] = static_cast<std::size_t>(entry.start - 1 - vendor);
    const std::size_t traceStateStart = static_cast<std::size_t>(entry.start - base);
    texts.starts[Text::TRACE_STATE] = traceStateStart;
    if (isEntryBeforeStored(ext, std::string_view(), &entry)) {
        char* end = entry.end;
        if (!stored.empty()) {
            *end++ = ',';
            std::memcpy(end, stored.data(), stored.size());
            end += stored.size();
        }
        *end = '\0';
        texts.lengths[Text::TRACE_STATE] = static_cast<std::size_t>(end - entry.start);
        return true;
    }
    // A list to merge: as a string from the entry on (the string then ends with the texts).
    std::string& bytes = texts.bytes;
    bytes.resize(static_cast<std::size_t>(entry.end - base));
    editTail(bytes, traceStateStart,
             [&](std::string& newText) { mergeAfterEntry(newText, ext); });
    texts.lengths[Text::TRACE_STATE] = bytes.size() - traceStateStart;
    bytes += '\0';
    return true;
}

void TraceContextLink::appendVendorTag(std::string& out) const
{
    if (m_ownLink) {
        m_ownLink->appendVendorTag(out);
    }
}

void TraceContextLink::appendTraceParent(std::string& out, const ExternalTraceContextData* ext) const
{
    if (ext != nullptr && ext->traceParent) {
        out += ext->traceParent.text();
        return;
    }
    if (m_traceId && m_traceId->isValid()) {
        // Written in place: a text composed on the stack and copied is read back just after its
        // stores, which then wait for them.
        const std::size_t at = out.size();
        out.resize(at + TRACE_PARENT_LENGTH);
        writeTraceParent(std::span<char, TRACE_PARENT_LENGTH>(out.data() + at, TRACE_PARENT_LENGTH),
                         *m_traceId, m_parentId, m_traceFlags);
    }
}

void TraceContextLink::writeTraceParentInto(basics::string::EncodedString& out,
                                            const ExternalTraceContextData* ext) const
{
    // In place, as getTraceParent would make it (an empty text has no character set).
    std::string& text = out.text();
    text.clear();
    out.setFlag(false);
    if (ext != nullptr && ext->traceParent) {
        text.assign(ext->traceParent.text());
        out.setCcsid(util::ccsid::UTF8);
    } else if (m_traceId && m_traceId->isValid()) {
        text.resize(TRACE_PARENT_LENGTH);
        writeTraceParent(std::span<char, TRACE_PARENT_LENGTH>(text.data(), TRACE_PARENT_LENGTH),
                         *m_traceId, m_parentId, m_traceFlags);
        out.setCcsid(util::ccsid::ASCII7);
    } else {
        out.setCcsid(util::ccsid::CCSID_INVALID);
    }
}

std::pair<basics::string::EncodedString, basics::string::EncodedString>
TraceContextLink::getTraceStateEntry(std::uint32_t options) const
{
    if (!m_ownLink) {
        return {};
    }
    const std::string entry = m_ownLink->toTagText(options, TAG_TEXT_ENTRY);
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
        return {};
    }
    return {ascii(entry.substr(0, equals)), ascii(entry.substr(equals + 1))};
}

basics::string::EncodedString TraceContextLink::getTagText() const
{
    return m_ownLink ? ascii(m_ownLink->toTagText(0, TAG_TEXT_KEY))
                     : basics::string::EncodedString();
}

basics::string::EncodedString
TraceContextLink::getTraceParent(const ExternalTraceContextData* ext) const
{
    if (ext != nullptr && ext->traceParent) {
        return ext->encodedTraceParent();
    }
    if (!m_traceId || !m_traceId->isValid()) {
        return {};
    }
    return ascii(formatTraceParent(*m_traceId, m_parentId, m_traceFlags));
}

bool TraceContextLink::isVendorTag() const noexcept
{
    if (m_ownLink) {
        return m_ownLink->isVendorTag();
    }
    if (m_foreignLink) {
        return m_foreignLink->isVendorTag();
    }
    return true;
}

Link::SerializedBlobData TraceContextLink::toBlob(std::uint32_t maxSize) const
{
    if (!m_ownLink) {
        throw util::UnsupportedOperationException(
            "TraceContextLink::toBlob: no embeddedZqLink available");
    }
    return m_ownLink->toBlob(maxSize);
}

std::string TraceContextLink::toShortString() const
{
    std::string text = "TraceContextLink(";
    if (m_ownLink) {
        text += m_ownLink->toShortString();
    }
    if (isValidSpanId(m_parentId)) {
        fmt::format_to(std::back_inserter(text), ",SpanId='{}'", toHexString(m_parentId));
    }
    text += ')';
    return text;
}

} // namespace correlation
