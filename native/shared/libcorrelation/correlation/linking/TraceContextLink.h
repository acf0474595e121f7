#pragma once

#include <correlation/linking/Link.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace correlation {

struct IncomingTags;
struct IncomingBlob;

/// W3C trace context (link type 12): the traceparent ids and flags, the other vendors' part of
/// the tracestate, and, embedded, the agent's own link (when there is one) and a foreign link of
/// another environment of the agent's own vendor. Most operations go to the own link.
class TraceContextLink : public Link {
public:
    /// What the sub-path hands in for an outgoing link.
    struct CreationOptions {
        int traceContextMode = 1; // 1 own tag and W3C, 2 W3C only
        std::uint8_t flags = 0;   // bit 0: the new link forwards a custom blob
        OptionalTraceId traceId;
        std::optional<SpanId> spanId;
    };

    /// From the incoming texts; throws MissingTraceParentException or
    /// SyntaxErrorTraceParentException when neither W3C ids nor an own or foreign tag result.
    static std::unique_ptr<TraceContextLink>
    fromTexts(std::int32_t tenantId, std::int32_t clusterId, const IncomingTags& tags);
    /// The same made with its shared owner in one allocation, for a link that is stored.
    static std::shared_ptr<TraceContextLink>
    sharedFromTexts(std::int32_t tenantId, std::int32_t clusterId, const IncomingTags& tags);
    /// The same with the effective bytes of a blob as own tag.
    static std::unique_ptr<TraceContextLink> fromBlob(std::int32_t tenantId, std::int32_t clusterId,
                                                      const IncomingBlob& blob);
    /// An outgoing link: a child of a trace-context parent, or a plain one.
    static std::unique_ptr<TraceContextLink>
    create(const Link* parent, std::shared_ptr<Link> ownLink, const CreationOptions& options);
    /// Another environment's entry of the agent's vendor in a tracestate, as a foreign link.
    static std::unique_ptr<Link> foreignFromTraceStateString(std::string_view ownLookupPrefix,
                                                             std::string_view traceState);

    /// (other entries, own value) of an incoming tracestate for the own key.
    static std::pair<std::string, std::string> splitTraceState(std::string_view traceState,
                                                               std::string_view ownKey);
    /// The new text, then the stored entries whose keys it lacks, cut to 32 entries.
    static std::string mergeTraceState(std::string newText, std::string_view stored);

    std::unique_ptr<Link> clone() const override;
    std::uint8_t getLinkType() const noexcept override
    {
        return m_ownLink ? m_ownLink->getLinkType() : 0;
    }
    std::string toDebugString() const override;
    std::int32_t getServerId() const override;
    bool isIgnored() const noexcept override { return m_ownLink && m_ownLink->isIgnored(); }
    bool carriesServerId() const noexcept override
    {
        return m_ownLink && m_ownLink->carriesServerId();
    }
    bool hasSamplingDecision() const noexcept override
    {
        return m_ownLink && m_ownLink->hasSamplingDecision();
    }
    int getSamplingExponent() const noexcept override
    {
        return m_ownLink ? m_ownLink->getSamplingExponent() : 0;
    }
    bool takeForeignLink(std::shared_ptr<Link>& out) override;
    std::int32_t getLinkIdWord() const noexcept override
    {
        return m_ownLink ? m_ownLink->getLinkIdWord() : -1;
    }
    void setLinkIdWord(std::int32_t word) noexcept override
    {
        if (m_ownLink) {
            m_ownLink->setLinkIdWord(word);
        }
    }
    void setSampling(bool ignored, int exponent) noexcept override
    {
        if (m_ownLink) {
            m_ownLink->setSampling(ignored, exponent);
        }
    }
    bool hasNoIds() const noexcept override { return m_ownLink && m_ownLink->hasNoIds(); }
    std::uint64_t getHash() const noexcept override { return m_ownLink ? m_ownLink->getHash() : 0; }
    std::int32_t getPathInfo() const noexcept override
    {
        return m_ownLink ? m_ownLink->getPathInfo() : -1;
    }
    std::shared_ptr<const std::string> getPayloadBlob() const override
    {
        return m_ownLink ? m_ownLink->getPayloadBlob() : nullptr;
    }
    void addTo(DispatchingAttributeKey key,
               agent::communication::SendContext& context) const override
    {
        if (m_ownLink) {
            m_ownLink->addTo(key, context);
        }
    }
    SpanIdPair getSpanIdPair() const override;
    OptionalTraceId getTraceId() const override;
    OptionalTraceId getAlternateTraceId() const override;
    std::optional<SpanId> getSpanId() const override;
    std::optional<SpanId> getAlternateParentSpanId() const override;
    void setSpanId(const std::optional<SpanId>& spanId) override;
    bool hasTraceId() const noexcept override;
    TagDepthInfo getTagDepthInfo() const noexcept override
    {
        return m_ownLink ? m_ownLink->getTagDepthInfo() : TagDepthInfo{};
    }
    CaptureReasons getCaptureReasons() const noexcept override
    {
        return m_ownLink ? m_ownLink->getCaptureReasons() : CaptureReasons{};
    }
    bool isMaximumTagDepthReached(std::int32_t limit) const noexcept override
    {
        return m_ownLink && m_ownLink->isMaximumTagDepthReached(limit);
    }
    int getTraceContextMode() const noexcept override { return m_mode; }
    basics::string::EncodedString toString() const override;
    basics::string::EncodedString getTraceState(const ExternalTraceContextData* ext,
                                                std::uint32_t options) const override;
    std::pair<basics::string::EncodedString, basics::string::EncodedString>
    getTraceStateEntry(std::uint32_t options) const override;
    basics::string::EncodedString getTagText() const override;
    basics::string::EncodedString
    getTraceParent(const ExternalTraceContextData* ext) const override;
    void appendVendorTag(std::string& out) const override;
    void appendTraceParent(std::string& out, const ExternalTraceContextData* ext) const override;
    void writeTraceParentInto(basics::string::EncodedString& out,
                              const ExternalTraceContextData* ext) const override;
    void appendTraceState(std::string& out, const ExternalTraceContextData* ext,
                          std::uint32_t options) const override;
    void writeTraceStateAndVendorTag(const ExternalTraceContextData* ext, std::uint32_t options,
                                     basics::string::EncodedString& traceState,
                                     basics::string::EncodedString& vendorTag) const override;
    std::size_t appendVendorTagAndTraceState(std::string& out, std::string_view between,
                                             const ExternalTraceContextData* ext,
                                             std::uint32_t options) const override;
    bool writeTagTextsInPlace(TagTexts& texts, const ExternalTraceContextData* ext,
                              std::uint32_t options, bool withTraceParent) const override;
    std::string toTagText(std::uint32_t /*options*/, int /*form*/) const override { return {}; }
    std::string getRawTraceState() const override { return std::string(m_traceState.text()); }
    bool isVendorTag() const noexcept override;
    SerializedBlobData toBlob(std::uint32_t maxSize) const override;
    /// The same text as toDebugString.
    std::string toLogString() const override { return toDebugString(); }
    std::string toShortString() const override;
    void fillProtostream(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta) const override;
    void fillProtostream(LinkNodeVersion version,
                         protostream::protocols::messages::NodeMessageEncoder& node) const override;

    Link* ownLink() const noexcept { return m_ownLink; }
    const std::shared_ptr<Link>& foreignLink() const noexcept { return m_foreignLink; }
    const OptionalTraceId& w3cTraceId() const noexcept { return m_traceId; }
    const SpanId& parentId() const noexcept { return m_parentId; }
    std::uint8_t traceFlags() const noexcept { return m_traceFlags; }
    std::uint8_t version() const noexcept { return m_version; }

    /// Where the stored other entries came from: the received list, plain and kept whole, and
    /// the place of the own entry in it (none: ownStart == size). An outgoing call of the same
    /// request hands that list in again; the list is then known without a search.
    struct ReceivedList {
        bool known = false;
        std::uint8_t storedMembers = 0;
        std::uint8_t ownKeyLength = 0;
        char ownKey[23] = {};
        std::uint16_t size = 0;
        std::uint16_t ownStart = 0;
        std::uint16_t ownEnd = 0; // the comma after the own entry, or size
    };
    void setReceivedList(const ReceivedList& received) noexcept { m_received = received; }
    const ReceivedList& receivedList() const noexcept { return m_received; }
    ReceivedList& receivedListRecord() noexcept { return m_received; }
    /// The other vendors' entries, for a reader that has them in two pieces of the received
    /// list: stored piece by piece, not joined on the stack first and copied again.
    void setTraceState(std::string_view first, std::string_view second)
    {
        m_traceState.assign(first, second);
    }

    TraceContextLink(std::uint32_t flagWord, std::shared_ptr<Link> ownLink,
                     std::shared_ptr<Link> foreignLink, const OptionalTraceId& traceId,
                     const SpanId& parentId, std::uint8_t version, std::uint8_t flags,
                     std::string_view traceState, int mode, bool forceSampled);

protected:
    /// The same with an own link (or none) that lives in the derived object, beside this part.
    TraceContextLink(std::uint32_t flagWord, Link* embeddedOwnLink,
                     std::shared_ptr<Link> foreignLink, const OptionalTraceId& traceId,
                     const SpanId& parentId, std::uint8_t version, std::uint8_t flags,
                     std::string_view traceState, int mode, bool forceSampled);

private:
    TraceContextLink(const TraceContextLink&) = default;
    /// Takes the own link's sampling marks (the constructors' common part).
    void adoptOwnLink(bool forceSampled) noexcept;
    /// appendTraceState with an own link, whose entry `writeEntry(out, options)` appends
    /// (returning where the entry starts in `out`).
    template <typename WriteEntry>
    void appendTraceStateWith(std::string& out, const ExternalTraceContextData* ext,
                              std::uint32_t options, WriteEntry&& writeEntry) const;
    /// The options the own entry is written with for a call with the request's trace context
    /// `ext` (or without one).
    std::uint32_t entryOptions(const ExternalTraceContextData* ext, std::uint32_t options) const;
    /// Whether the outgoing tracestate is the own entry just written (its text, or what its
    /// writer tells of it), then a comma and the stored list when that is not empty, known
    /// without a merge.
    bool isEntryBeforeStored(const ExternalTraceContextData* ext, std::string_view entry,
                             const WrittenEntry* written) const noexcept;
    /// The merge of the request's list and the stored list after the own entry `newText`,
    /// where isEntryBeforeStored does not tell the result.
    void mergeAfterEntry(std::string& newText, const ExternalTraceContextData* ext) const;
    /// The room getTraceState reserves: the own entry with a usual payload, then the longer of
    /// the lists it goes before.
    std::size_t traceStateRoom(const ExternalTraceContextData* ext) const noexcept;

    int m_mode;
    OptionalTraceId m_traceId;
    SpanId m_parentId{};
    std::uint8_t m_version;
    std::uint8_t m_traceFlags;
    bool m_traceIdsDiffer = false;
    ReceivedList m_received;
    // The other vendors' entries, in place up to the size of a few vendors' entries: a link is
    // made for every request with a tracestate.
    KeptText<256> m_traceState;
    // The own link: the one m_ownLinkOwner holds, or one made inside a derived object (the own
    // ra4 tag of a received tracestate, so that a read makes one allocation, not two).
    std::shared_ptr<Link> m_ownLinkOwner;
    Link* m_ownLink = nullptr;
    std::shared_ptr<Link> m_foreignLink;
};

} // namespace correlation
