#pragma once

// One hop of a distributed trace: the ids an incoming tag delivered, or the ids an outgoing call
// is to carry. Links are made on the heap by the factories below or by their kinds and are
// shared (std::shared_ptr) from then on.

#include <correlation/Handles.h>
#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>

#include <basics/string/EncodedString.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protostream::protocols::messages {
class NodeMessageEncoder;
class SubPathMetaDataMessageEncoder;
} // namespace protostream::protocols::messages

namespace agent::communication {
struct SendContext;
}

namespace correlation {

/// A copy of a text, held in place up to `Capacity` characters (the usual sizes), so that
/// the texts of a request and a link cost no allocation of their own.
template <std::size_t Capacity>
class KeptText {
public:
    KeptText() = default;
    // Only the characters in use are copied.
    KeptText(const KeptText& other) { *this = other; }
    KeptText& operator=(const KeptText& other)
    {
        if (this != &other) {
            store(other.text());
            m_present = other.m_present;
        }
        return *this;
    }

    void assign(std::string_view text)
    {
        store(text);
        m_present = true;
    }
    /// The two texts one after the other.
    void assign(std::string_view first, std::string_view second)
    {
        m_size = first.size() + second.size();
        if (m_size <= Capacity) {
            // An empty view may have no characters to copy from at all.
            if (!first.empty()) {
                std::memcpy(m_inline, first.data(), first.size());
            }
            if (!second.empty()) {
                std::memcpy(m_inline + first.size(), second.data(), second.size());
            }
        } else {
            m_large.reserve(m_size);
            m_large.assign(first).append(second);
        }
        m_present = true;
    }
    explicit operator bool() const noexcept { return m_present; }
    std::string_view text() const noexcept
    {
        return m_size <= Capacity ? std::string_view(m_inline, m_size) : std::string_view(m_large);
    }

private:
    void store(std::string_view text)
    {
        m_size = text.size();
        if (m_size == 0) {
            return;
        }
        if (m_size <= Capacity) {
            std::memcpy(m_inline, text.data(), m_size);
        } else {
            m_large.assign(text);
        }
    }

    bool m_present = false;
    std::size_t m_size = 0;
    char m_inline[Capacity];
    std::string m_large;
};

struct IncomingTags;
struct IncomingBlob;

/// A key of the envelope's dispatching attributes (protocols.dispatching.ATTRIBUTE_KEY).
using DispatchingAttributeKey = std::int32_t;

/// The layout of the link part of a link node: version 1 leaves a link node's span id to the
/// node unless the link is marked as having a span id of its own (byte 3 of the flag word).
enum class LinkNodeVersion : std::uint8_t { V0 = 0, V1 = 1 };

class Link {
public:
    // Link types (byte 0 of the flag word).
    static constexpr std::uint8_t TYPE_FW2 = 2;
    static constexpr std::uint8_t TYPE_FW3 = 3;
    static constexpr std::uint8_t TYPE_RA4 = 4;
    static constexpr std::uint8_t TYPE_MOBILE = 5;
    static constexpr std::uint8_t TYPE_CUSTOM = 10;
    static constexpr std::uint8_t TYPE_FOREIGN = 11;
    static constexpr std::uint8_t TYPE_TRACE_CONTEXT = 12;

    // Flags (bits 8-11 of the flag word).
    static constexpr std::uint32_t FLAG_MOBILE_OR_FOREIGN = 0x100;
    static constexpr std::uint32_t FLAG_NOT_IGNORED = 0x200;
    static constexpr std::uint32_t FLAG_NO_W3C_PARENT = 0x400;
    static constexpr std::uint32_t FLAG_FORWARDS_CUSTOM_BLOB = 0x800;

    /// Who made the link (byte 2 of the flag word).
    enum Origin : std::uint8_t {
        ORIGIN_NONE = 0,
        ORIGIN_CREATE_LINK = 1,
        ORIGIN_CREATE_ADD_SERIALIZE = 2,
        ORIGIN_INCOMING = 3,
        ORIGIN_SUBPATH_CONTEXT = 4,
    };

    /// Whether an outgoing link may take the span id of its path's current node.
    enum class SpanIdUniqueness : std::uint8_t { DEFAULT = 0, ENFORCED = 1 };

    /// Bits of what the ra4 optional payload leaves out.
    enum SerializationOptions : std::uint32_t {
        OMIT_CUSTOM_BLOB = 1,
        OMIT_TAG_DEPTH = 2,
        OMIT_TRACE_CONTEXT = 4,
        OMIT_CAPTURE_REASONS = 8,
        OMIT_TRACE_ID = 0x100,
    };

    /// Forms of toTagText: the whole own tracestate entry, or its key alone.
    static constexpr int TAG_TEXT_ENTRY = 1;
    static constexpr int TAG_TEXT_KEY = 4;

    /// Ids handed in by the caller for an outgoing link.
    struct ExternalData {
        std::int32_t linkId = -1; // -1: the path assigns the next link id
        SpanId spanId{};
        bool hasSpanId = false;

        /// "ExternalData(empty)" or "ExternalData(linkId(<id>), SpanId(<hex or null>)".
        std::string toString() const;
    };

    /// The W3C trace context of the request being handled.
    struct ExternalTraceContextData {
        KeptText<64> traceParent; // a version 00 traceparent has 55 characters
        std::optional<TraceId> traceId;
        KeptText<512> traceState;

        /// The traceparent is kept only when it parses (with its trace id); the tracestate when
        /// it is not empty, and of a list the W3C recommendation does not allow only the
        /// members such a list may hold (as where a link reads it). Null texts count as empty.
        static ExternalTraceContextData fromTexts(const char* traceParent, const char* traceState);
        /// The same for texts whose lengths the caller has (not measured again).
        static ExternalTraceContextData fromTexts(std::string_view traceParent,
                                                  std::string_view traceState);
        /// The kept traceparent as the tag writers send it on.
        basics::string::EncodedString encodedTraceParent() const;
        /// "ExternalTraceContextData(traceparent=<text or empty>, tracestate=<text or empty>)".
        std::string toString() const;
    };

    /// A binary tag: its bytes, and whether optional parts were left out to fit the limit.
    struct SerializedBlobData {
        std::string bytes;
        bool omitted = false;

        bool empty() const noexcept { return bytes.empty(); }
        std::size_t size() const noexcept { return bytes.size(); }
    };

    /// Where the tag writers put their outputs; a null target is not wanted.
    struct SerializationData {
        basics::string::EncodedString* vendorTag = nullptr;
        /// Filled only while its bytes are empty.
        SerializedBlobData* blob = nullptr;
        std::uint32_t blobSizeLimit = 16384;
        basics::string::EncodedString* traceParent = nullptr;
        basics::string::EncodedString* traceState = nullptr;
        basics::string::EncodedString* traceStateKey = nullptr;   // with traceStateValue
        basics::string::EncodedString* traceStateValue = nullptr; // with traceStateKey
    };

    /// The vendor tag, the traceparent and the tracestate of an outgoing call in one string,
    /// each ended by a NUL (a text not written is empty): a caller that keeps it between calls
    /// keeps its capacity, so a steady caller writes its tags without an allocation, and a
    /// caller that hands them on as C strings takes their addresses. The texts stand in the
    /// string in any order (the writer puts them where it writes them best), and the string
    /// may go on after them: a writer that stores its texts in place keeps the string at the
    /// size it wrote them in, which a string grown again would first fill.
    struct TagTexts {
        enum Text : std::size_t { VENDOR_TAG = 0, TRACE_PARENT, TRACE_STATE, COUNT };
        std::string bytes;
        std::array<std::size_t, COUNT> starts{};
        std::array<std::size_t, COUNT> lengths{};

        std::string_view text(Text which) const noexcept
        {
            return bytes.empty() ? std::string_view()
                                 : std::string_view(bytes).substr(starts[which], lengths[which]);
        }
        const char* data(Text which) const noexcept { return bytes.data() + starts[which]; }
        /// The string's characters with at least `size` of them to write over (what they held
        /// is left as it was).
        char* room(std::size_t size)
        {
            if (bytes.size() < size) {
                bytes.resize(size);
            }
            return bytes.data();
        }
    };

    /// Where writeVendorTagAndEntryAt put the own tracestate entry, and the ids its key is
    /// made of: the entry is one member under the key of those ids, known without reading it
    /// back.
    struct WrittenEntry {
        char* start;
        char* end;
        std::int32_t keyTenantId;
        std::int32_t keyClusterId;
    };

    /// The span id of the own tag (first) and the W3C parent id (second), where a kind has them.
    using SpanIdPair = std::pair<std::optional<SpanId>, std::optional<SpanId>>;
    /// The trace capture reasons: 9 data bytes, then the count of those used.
    using CaptureReasons = std::array<std::uint8_t, 10>;

    /// Tag depth, entry agent id and entry tag id of an ra4 payload.
    struct TagDepthInfo {
        std::int32_t tagDepth = 0;
        std::uint32_t entryAgentId = 0xFFFFFFFFu;
        std::int32_t entryTagId = -1;
        friend bool operator==(const TagDepthInfo&, const TagDepthInfo&) = default;
    };

    virtual ~Link() = default;
    Link& operator=(const Link&) = delete;

    // ----- Factories of incoming tags (owning pointer; null: no link). The parsers of the
    // kinds throw util::IllegalArgumentException for malformed fixed fields, and the W3C
    // readers MissingTraceParentException or SyntaxErrorTraceParentException.
    static std::unique_ptr<Link> fromIncomingTags(std::int32_t tenantId, std::int32_t clusterId,
                                                  const IncomingTags& tags);
    /// The same for a link that is to be shared: a W3C link is made with its owner.
    static std::shared_ptr<Link>
    sharedFromIncomingTags(std::int32_t tenantId, std::int32_t clusterId, const IncomingTags& tags);
    /// The agent's own tag in one of its text forms, chosen by its first four characters;
    /// anything else (or a tag of another tenant or cluster) becomes a foreign link. Null only
    /// for an empty text.
    static std::unique_ptr<Link> fromVendorText(std::int32_t tenantId, std::int32_t clusterId,
                                                const IncomingTags& tags);
    /// The header forms ("FW2;", "FW3;", "RA4;") of the first `length` characters only.
    static std::unique_ptr<Link> fromString(std::int32_t tenantId, std::int32_t clusterId,
                                            const char* text, std::size_t length);
    /// fw2, fw3, ra4 binary forms, then the header forms of the bytes, then a foreign link.
    static std::unique_ptr<Link> fromBlob(std::int32_t tenantId, std::int32_t clusterId,
                                          const std::uint8_t* data, std::size_t size);
    /// The caller has checked the blob (offset < size, or W3C texts present).
    static std::unique_ptr<Link> fromIncomingBlob(std::int32_t tenantId, std::int32_t clusterId,
                                                  const IncomingBlob& blob);

    // ----- What every kind answers (defaults for kinds that do not).
    virtual std::unique_ptr<Link> clone() const = 0;
    virtual std::uint8_t getLinkType() const noexcept { return m_flags & 0xFFu; }
    virtual std::string toDebugString() const = 0;
    /// Problems met while reading an ra4 payload; null when none.
    virtual const char* getPayloadProblems() const noexcept { return nullptr; }
    virtual std::uint32_t getAgentId() const noexcept { return 0; }
    /// Throws util::UnsupportedOperationException for kinds without server id.
    virtual std::int32_t getServerId() const = 0;
    virtual bool isIgnored() const noexcept { return false; }
    virtual int getSamplingExponent() const noexcept { return 0; }
    /// Hands the foreign link of a trace-context link to the caller.
    virtual bool takeForeignLink(std::shared_ptr<Link>& /*out*/) { return false; }
    virtual std::int32_t getLinkIdWord() const noexcept { return -1; }
    virtual void setLinkIdWord(std::int32_t /*word*/) noexcept {}
    virtual void setSampling(bool /*ignored*/, int /*exponent*/) noexcept {}
    virtual bool hasNoIds() const noexcept { return false; }
    virtual std::int32_t getTagId() const noexcept { return 0; }
    virtual std::int32_t getTagDepth() const noexcept { return 0; }
    /// 0: the kind has no hash.
    virtual std::uint64_t getHash() const noexcept = 0;
    virtual std::int32_t getPathInfo() const noexcept { return -1; }
    virtual std::shared_ptr<const std::string> getPayloadBlob() const { return {}; }
    /// The custom link type of a custom tag; -1 for other kinds.
    virtual std::int8_t getCustomLinkType() const noexcept { return -1; }
    /// A custom tag's type byte followed by its bytes; empty for other kinds.
    virtual std::shared_ptr<const std::string> getTypedCustomBlob() const { return {}; }
    /// Appends the dispatching attribute the link forwards (a custom tag) for `key`.
    virtual void addTo(DispatchingAttributeKey /*key*/,
                       agent::communication::SendContext& /*context*/) const
    {
    }
    virtual SpanIdPair getSpanIdPair() const { return {}; }
    virtual OptionalTraceId getTraceId() const { return std::nullopt; }
    /// The W3C trace id where it differs from getTraceId.
    virtual OptionalTraceId getAlternateTraceId() const { return std::nullopt; }
    virtual std::optional<SpanId> getSpanId() const { return std::nullopt; }
    /// The W3C parent id where it differs from the own tag's span id.
    virtual std::optional<SpanId> getAlternateParentSpanId() const { return std::nullopt; }
    virtual void setSpanId(const std::optional<SpanId>& /*spanId*/) {}
    virtual bool hasTraceId() const noexcept { return false; }
    virtual void setTraceId(const OptionalTraceId& /*traceId*/) {}
    virtual TagDepthInfo getTagDepthInfo() const noexcept { return {}; }
    /// All zero when the kind carries none.
    virtual CaptureReasons getCaptureReasons() const noexcept { return {}; }
    virtual bool isMaximumTagDepthReached(std::int32_t /*limit*/) const noexcept { return false; }
    /// 0 own tag only, 1 own tag and W3C, 2 W3C only.
    virtual int getTraceContextMode() const noexcept { return 0; }
    /// The vendor tag (header form).
    virtual basics::string::EncodedString toString() const = 0;
    virtual basics::string::EncodedString getTraceState(const ExternalTraceContextData* /*ext*/,
                                                        std::uint32_t /*options*/) const
    {
        return {};
    }
    virtual std::pair<basics::string::EncodedString, basics::string::EncodedString>
    getTraceStateEntry(std::uint32_t /*options*/) const
    {
        return {};
    }
    /// The own tracestate key.
    virtual basics::string::EncodedString getTagText() const { return {}; }
    virtual basics::string::EncodedString
    getTraceParent(const ExternalTraceContextData* /*ext*/) const
    {
        return {};
    }
    /// The own tracestate entry (TAG_TEXT_ENTRY) or its key (TAG_TEXT_KEY).
    virtual std::string toTagText(std::uint32_t options, int form) const = 0;

    // The same texts appended to `out`, where an outgoing call's tags are written one after the
    // other into one string. The kinds written for every outgoing call write in place; the
    // others append what the methods above return.
    /// toString's bytes.
    virtual void appendVendorTag(std::string& out) const { out += toString().text(); }
    /// getTraceParent's bytes.
    virtual void appendTraceParent(std::string& out, const ExternalTraceContextData* ext) const
    {
        out += getTraceParent(ext).text();
    }
    /// getTraceState's bytes.
    virtual void appendTraceState(std::string& out, const ExternalTraceContextData* ext,
                                  std::uint32_t options) const
    {
        out += getTraceState(ext, options).text();
    }
    /// toTagText's text.
    virtual void appendTagText(std::string& out, std::uint32_t options, int form) const
    {
        out += toTagText(options, form);
    }
    /// toString into `vendorTag` (replacing what it held), and the own tracestate entry
    /// (appendTagText's TAG_TEXT_ENTRY form) appended to `entry`: a kind whose two forms share
    /// parts writes those once.
    virtual void writeVendorTagAppendingEntry(basics::string::EncodedString& vendorTag,
                                              std::string& entry, std::uint32_t options) const
    {
        appendTagText(entry, options, TAG_TEXT_ENTRY);
        vendorTag = toString();
    }
    /// appendVendorTag, then `between`, then the own tracestate entry (appendTagText's
    /// TAG_TEXT_ENTRY form), all appended to `out`; returns where the entry starts. A kind whose
    /// two forms share parts writes those once.
    virtual std::size_t appendVendorTagAndEntry(std::string& out, std::string_view between,
                                                std::uint32_t options) const
    {
        return appendVendorTagThen(out, between,
                                   [&] { appendTagText(out, options, TAG_TEXT_ENTRY); });
    }
    /// appendVendorTag, then `between`, then appendTraceState, all appended to `out`, as an
    /// outgoing call asks for both into one string; returns where the tracestate starts.
    virtual std::size_t appendVendorTagAndTraceState(std::string& out, std::string_view between,
                                                     const ExternalTraceContextData* ext,
                                                     std::uint32_t options) const
    {
        return appendVendorTagThen(out, between, [&] { appendTraceState(out, ext, options); });
    }
    /// appendVendorTag and `between`, then what `then()` appends; returns where that starts.
    template <typename Then>
    std::size_t appendVendorTagThen(std::string& out, std::string_view between, Then&& then) const
    {
        appendVendorTag(out);
        out += between;
        const std::size_t start = out.size();
        then();
        return start;
    }
    /// The most characters writeVendorTagAndEntryAt stores (0: the kind or this link has no
    /// such writer).
    virtual std::size_t vendorTagAndEntryRoom() const noexcept { return 0; }
    /// The vendor tag, a NUL and the own tracestate entry (appendTagText's TAG_TEXT_ENTRY
    /// form) stored from `at`, within vendorTagAndEntryRoom() characters, any of which may be
    /// written over; only where that room is not 0.
    virtual WrittenEntry writeVendorTagAndEntryAt(char* at, std::uint32_t options) const
    {
        (void)options;
        return {at, at, 0, 0};
    }
    /// The three texts of an outgoing call that wants them all (the traceparent only with
    /// `withTraceParent`), as writeOutgoingTags writes them, stored into `texts` in place;
    /// false, with nothing written, where the link has no such writer.
    virtual bool writeTagTextsInPlace(TagTexts& /*texts*/, const ExternalTraceContextData* /*ext*/,
                                      std::uint32_t /*options*/, bool /*withTraceParent*/) const
    {
        return false;
    }
    /// getTraceParent into `out` (replacing what it held).
    virtual void writeTraceParentInto(basics::string::EncodedString& out,
                                      const ExternalTraceContextData* ext) const
    {
        out = getTraceParent(ext);
    }
    /// getTraceState and toString into the two outputs, as an outgoing call asks for both.
    virtual void writeTraceStateAndVendorTag(const ExternalTraceContextData* ext,
                                             std::uint32_t options,
                                             basics::string::EncodedString& traceState,
                                             basics::string::EncodedString& vendorTag) const
    {
        traceState = getTraceState(ext, options);
        vendorTag = toString();
    }
    virtual std::string getRawTraceState() const { return {}; }
    virtual bool isVendorTag() const noexcept { return false; }
    /// The binary tag within maxSize bytes; throws util::UnsupportedOperationException for a
    /// trace-context link without own link.
    virtual SerializedBlobData toBlob(std::uint32_t maxSize) const = 0;
    /// The ids of the link as the agent log shows them.
    virtual std::string toLogString() const = 0;
    virtual std::string toShortString() const = 0;
    /// The tag id part of a mobile tag (possibly empty); none for other kinds.
    virtual std::optional<std::string_view> getMobileTag() const noexcept { return std::nullopt; }
    virtual bool isTagFlagSet() const noexcept { return false; }

    // ----- What a path start asks of its incoming link.
    /// The link byte's bits (bits 24-31 of the flag word).
    static constexpr std::uint8_t LINK_BYTE_STARTS_TRACE = 1;
    static constexpr std::uint8_t LINK_BYTE_HAS_SERVER_ID = 2;
    std::uint8_t getLinkByte() const noexcept { return (m_flags >> 24) & 0xFFu; }
    void setLinkByte(std::uint8_t bits) noexcept
    {
        m_flags = (m_flags & 0x00FFFFFFu) | static_cast<std::uint32_t>(bits) << 24;
    }
    /// 2, 3 or 4 for the agent's own tags; 0 for any other kind.
    virtual int getTagVersion() const noexcept
    {
        const std::uint8_t type = getLinkType();
        return type == TYPE_FW2 || type == TYPE_FW3 || type == TYPE_RA4 ? type : 0;
    }
    /// The link begins a new trace: the path it starts is a root path.
    bool isRootPath() const noexcept { return (getLinkByte() & LINK_BYTE_STARTS_TRACE) != 0; }
    /// The root-path gate applies to the path the link starts (bit 0 of the link byte).
    bool isGateFlagSet() const noexcept { return (getLinkByte() & LINK_BYTE_STARTS_TRACE) != 0; }
    /// The link's own server id may choose the path's server.
    virtual bool carriesServerId() const noexcept
    {
        return (getLinkByte() & LINK_BYTE_HAS_SERVER_ID) != 0;
    }
    /// Whether the sender's sampling decision travels with the link (isIgnored and
    /// getSamplingExponent answer it).
    virtual bool hasSamplingDecision() const noexcept { return false; }
    /// -1 without a decision; else the ignored mark in bit 4 and the exponent in bits 0-3.
    int getSamplingDecision() const noexcept
    {
        if (!hasSamplingDecision()) {
            return -1;
        }
        return (isIgnored() ? 0x10 : 0) | (getSamplingExponent() & 0xF);
    }
    /// An ra4 tag whose sender also set W3C trace context, received without it.
    virtual bool hasCanaryBitMismatch() const noexcept { return false; }
    /// Writes what this link contributes to the metadata of the sub-path it starts: the parent
    /// ids of an incoming link, the tag of a foreign one. Nothing by default.
    virtual void
    fillProtostream(protostream::protocols::messages::SubPathMetaDataMessageEncoder& /*meta*/) const
    {
    }
    /// Writes the link part of the link node that carries this link. Nothing by default.
    virtual void
    fillProtostream(LinkNodeVersion /*version*/,
                    protostream::protocols::messages::NodeMessageEncoder& /*node*/) const
    {
    }

    // ----- Fields the tracing core keeps on every link.
    std::uint32_t getFlagWord() const noexcept { return m_flags; }
    bool hasFlag(std::uint32_t flag) const noexcept { return (m_flags & flag) != 0; }
    void setFlag(std::uint32_t flag) noexcept { m_flags |= flag; }
    void clearFlag(std::uint32_t flag) noexcept { m_flags &= ~flag; }
    HLink getHandle() const noexcept { return m_handle; }
    void setHandle(HLink handle) noexcept { m_handle = handle; }
    std::int64_t getCreationTime() const noexcept { return m_creationTime; }
    /// Tests age a link with it (the coarse clock cannot be moved).
    void setCreationTime(std::int64_t time) noexcept { m_creationTime = time; }
    std::uint8_t getOrigin() const noexcept { return (m_flags >> 16) & 0xFFu; }
    void setOrigin(Origin origin) noexcept { m_flags = (m_flags & ~0xFF0000u) | origin << 16; }
    SpanIdUniqueness getUniqueness() const noexcept { return m_uniqueness; }
    void setUniqueness(SpanIdUniqueness uniqueness) noexcept { m_uniqueness = uniqueness; }
    /// The received tracestate, kept when the trace-state write mode asks for it.
    const std::optional<std::string>& getKeptTraceState() const noexcept
    {
        return m_keptTraceState;
    }
    /// Bounded by boundTraceState; of a list the W3C recommendation does not allow, only the
    /// members such a list may hold, as where a link reads it.
    void keepTraceState(std::string text);

    /// The longest incoming tracestate text a link stores (and sends on).
    static constexpr std::size_t MAX_STORED_TRACE_STATE = 8192;
    /// What boundTraceState dropped in this process: texts cut, bytes dropped.
    struct TraceStateDrops {
        std::uint64_t texts = 0;
        std::uint64_t bytes = 0;
    };
    /// Cuts a received tracestate to its leading whole entries within MAX_STORED_TRACE_STATE
    /// bytes (nothing when the first entry alone is longer) and counts what it drops: the text
    /// comes from the network and would otherwise be kept and forwarded at any length.
    static void boundTraceState(std::string& text) noexcept;
    static TraceStateDrops droppedTraceState() noexcept;

    /// The key of the repeated-use check of incoming links: the link's hash mixed with the
    /// sensor id, never 0; -1 for a link without hash (not checked).
    std::int64_t hashForSensor(std::int32_t sensorId) const noexcept;

    /// The ignored link of this kind's sampling text: "IGNORED", "EXP=<n>" or empty.
    static std::string formatSamplingExponent(const Link& link);
    /// Link id in bits 0-26, exponent (0..15, 15 for larger or negative; 0 when ignored) in
    /// bits 27-30, ignored in bit 31.
    static std::int32_t makeLinkIdWord(std::int32_t linkId, bool ignored, int exponent) noexcept;
    /// Types 2, 3, 4 and 12.
    static bool isTaggingLinkType(std::uint8_t type) noexcept;

protected:
    /// Flag word from the type and flags; the creation time is the coarse clock's now.
    explicit Link(std::uint32_t flagWord) noexcept;
    Link(const Link& other) = default;

    std::uint32_t m_flags;
    HLink m_handle = INVALID_LINK;
    std::int64_t m_creationTime;
    SpanIdUniqueness m_uniqueness = SpanIdUniqueness::DEFAULT;
    std::optional<std::string> m_keptTraceState;
};

} // namespace correlation
