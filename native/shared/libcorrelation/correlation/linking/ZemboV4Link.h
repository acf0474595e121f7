#pragma once

#include <correlation/linking/ZemboLinkBase.h>

#include <util/tlv/IDataHolder.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util::tlv {
class ISerializer;
}

namespace correlation {

struct IncomingTags;

/// The agent's fourth-generation tag (ra4, link type 4): the fw3 ids and an optional payload of
/// numbered elements (1 forwarded custom blob, 2-4 tag depth and entry ids, 5 tag flags, 6 trace
/// id, 7 span id, 8 capture reasons). Header form "RA4;" with seven decimal fields and the text
/// payload, tracestate value "ra4;" with hexadecimal fields and the text payload, binary form of
/// 32 big-endian bytes and the binary payload. A payload that fails to read never loses the
/// link: the problems are kept (getPayloadProblems).
class ZemboV4Link : public ZemboLinkBase, private util::tlv::IDataHolder {
public:
    static constexpr std::size_t MAX_TEXT_PAYLOAD = 32768;
    static constexpr std::size_t MAX_BINARY_PAYLOAD = 16384;

    struct Payload {
        std::shared_ptr<const std::string> blob; // first byte: the custom link type
        TagDepthInfo tagDepth;
        std::int32_t tagFlags = 0;
        OptionalTraceId traceId;
        std::optional<SpanId> spanId;
        CaptureReasons captureReasons{}; // 9 data bytes, then their count
    };

    ZemboV4Link(const IdBlock& ids, Payload payload) noexcept;
    /// The same with an empty payload, made in place (a link read from a tag text starts so).
    explicit ZemboV4Link(const IdBlock& ids) noexcept;

    /// An outgoing ra4 link; the payload blob and the trace id come from the parent link.
    static std::unique_ptr<ZemboV4Link> create(const OutgoingTagIds& ids, std::int32_t linkIdWord,
                                               std::int32_t pathInfo, const TagDepthInfo& depth,
                                               std::int32_t tagFlags, const Link* parent,
                                               const OptionalTraceId& traceId,
                                               std::optional<SpanId> spanId,
                                               const std::array<std::uint8_t, 10>& captureReasons);

    /// The header form of the vendor tag of `tags`. Null for another version or another
    /// tenant or cluster; throws util::IllegalArgumentException for malformed fixed fields.
    static std::unique_ptr<Link> fromHeaderText(std::int32_t tenantId, std::int32_t clusterId,
                                                const IncomingTags& tags);
    /// The value of an own tracestate entry; tenant and cluster are those of its key.
    static std::unique_ptr<Link> fromTraceStateValue(std::int32_t tenantId, std::int32_t clusterId,
                                                     std::string_view value);
    /// The same read into `out` (made there), for a link that lives inside another object (the
    /// own entry of every incoming tracestate, inside its W3C link); null where
    /// fromTraceStateValue gives null.
    static ZemboV4Link* fromTraceStateValueInto(std::optional<ZemboV4Link>& out,
                                                std::int32_t tenantId, std::int32_t clusterId,
                                                std::string_view value);
    static std::unique_ptr<Link> fromBinary(std::int32_t tenantId, std::int32_t clusterId,
                                            const std::uint8_t* data, std::size_t size);

    std::unique_ptr<Link> clone() const override;
    const char* getPayloadProblems() const noexcept override
    {
        return m_problems ? m_problems->c_str() : nullptr;
    }
    bool hasNoIds() const noexcept override;
    void fillProtostream(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta) const override;
    void fillProtostream(LinkNodeVersion version,
                         protostream::protocols::messages::NodeMessageEncoder& node) const override;
    /// Key 1 only: the forwarded custom blob without its type byte, under the key its type
    /// selects (IBMMQ 3, IBMMQ_IMS_IGNORE_QNAME 5, others 1).
    void addTo(DispatchingAttributeKey key,
               agent::communication::SendContext& context) const override;
    SpanIdPair getSpanIdPair() const override;
    CaptureReasons getCaptureReasons() const noexcept override { return m_payload.captureReasons; }
    std::int32_t getTagDepth() const noexcept override { return m_payload.tagDepth.tagDepth; }
    std::shared_ptr<const std::string> getPayloadBlob() const override { return m_payload.blob; }
    OptionalTraceId getTraceId() const override { return m_payload.traceId; }
    std::optional<SpanId> getSpanId() const override { return m_payload.spanId; }
    void setSpanId(const std::optional<SpanId>& spanId) override { m_payload.spanId = spanId; }
    bool hasTraceId() const noexcept override
    {
        return m_payload.traceId && m_payload.traceId->isValid();
    }
    void setTraceId(const OptionalTraceId& traceId) override { m_payload.traceId = traceId; }
    TagDepthInfo getTagDepthInfo() const noexcept override { return m_payload.tagDepth; }
    bool isMaximumTagDepthReached(std::int32_t limit) const noexcept override
    {
        return m_payload.tagDepth.tagDepth > 0 && m_payload.tagDepth.tagDepth >= limit;
    }
    basics::string::EncodedString toString() const override;
    basics::string::EncodedString
    getTraceParent(const ExternalTraceContextData* ext) const override;
    std::string toTagText(std::uint32_t options, int form) const override;
    void appendVendorTag(std::string& out) const override;
    void appendTagText(std::string& out, std::uint32_t options, int form) const override;
    void writeVendorTagAppendingEntry(basics::string::EncodedString& vendorTag, std::string& entry,
                                      std::uint32_t options) const override;
    std::size_t appendVendorTagAndEntry(std::string& out, std::string_view between,
                                        std::uint32_t options) const override;
    std::size_t vendorTagAndEntryRoom() const noexcept override;
    WrittenEntry writeVendorTagAndEntryAt(char* at, std::uint32_t options) const override;
    SerializedBlobData toBlob(std::uint32_t maxSize) const override;
    std::string toLogString() const override;
    std::string toShortString() const override;
    bool isTagFlagSet() const noexcept override { return (m_payload.tagFlags & 1) != 0; }
    bool hasCanaryBitMismatch() const noexcept override { return isTagFlagSet(); }

    const Payload& payload() const noexcept { return m_payload; }
    std::int32_t tagFlags() const noexcept { return m_payload.tagFlags; }
    /// Whether a payload is to be written: mode 1 the tracestate form, 0 the others.
    bool hasOptionalPayload(int mode) const noexcept;
    /// Writes the payload elements that the options do not leave out.
    void serializeOptionalPayload(util::tlv::ISerializer* serializer, std::uint32_t options) const;

protected:
    const char* name() const noexcept override { return "VostrelanV4Link"; }

private:
    // Payload reading.
    std::string* bytesTarget(int id) override;
    std::int64_t* int64Target(int id) override;
    std::int32_t* int32Target(int id) override;
    /// Decodes element `id` from the bytes just read into `value`; throws
    /// util::IllegalArgumentException for a value the element cannot hold.
    void onValue(int id, std::string* value) override;
    void addProblem(std::string_view problem);
    /// Reads a text or binary payload, recording every failure as a problem.
    void readPayload(std::string_view payload, bool binary, const char* form);
    /// Reads a well-formed text payload without temporaries; false (nothing read) for one the
    /// general reader must see.
    bool readTextPayloadQuickly(std::string_view text);
    /// A tracestate value read into the link that `make` builds from the fixed fields (null,
    /// or the throw, as fromTraceStateValue).
    template <typename Make>
    static auto traceStateValueInto(std::int32_t tenantId, std::int32_t clusterId,
                                    std::string_view value, Make make) -> decltype(make(IdBlock{}));
    void appendTextPayload(std::string& out, std::uint32_t options) const;
    /// Whether the payload carries a forwarded custom blob, which the two forms write by rules
    /// of their own (not composed together).
    bool forwardsBlobText() const noexcept;
    /// The vendor tag and the own tracestate entry composed together on the stack (they share
    /// the payload's values), handed to `write(vendor, entry)`; without a forwarded blob only.
    template <typename Write>
    void composeVendorTagAndEntry(std::uint32_t options, Write&& write) const;
    /// ";" and four checksum digits, every element but a blob (119 characters), and the room
    /// the last element's eight-digit store may write over.
    static constexpr std::size_t PAYLOAD_ROOM = 5 + 160;
    /// The entry's key, "=ra4;" and its fixed fields.
    void appendEntryFixedPart(std::string& text) const;
    /// The key, "@zq=ra4;", four ids, three short fields and their separators, and the room the
    /// last field's eight-digit store may write over.
    static constexpr std::size_t MAX_ENTRY_FIXED_PART = 96;
    /// The same into a buffer of MAX_ENTRY_FIXED_PART characters; returns the end.
    char* writeEntryFixedPart(char* buffer) const noexcept;

    Payload m_payload;
    std::string m_readBlob;
    std::string m_scratch;
    std::optional<std::string> m_problems;
};

/// The tag depth, entry ids and tag flags an outgoing ra4 tag carries on from the incoming
/// one: depth + 1 (1 for a negative depth), the incoming entry ids or, where it had none, this
/// agent's id and this path's tag id. Not enabled: no depth and no flags.
std::pair<Link::TagDepthInfo, std::int32_t>
deriveOutgoingTagIds(bool enabled, const ZemboLinkBase::OutgoingTagIds& ids,
                     const Link::TagDepthInfo& incoming, std::int32_t incomingTagFlags) noexcept;

/// The ra4 tag flags a parent link hands on: its own, or those of the ra4 link a trace-context
/// link embeds; 0 for every other kind and for no link.
std::int32_t incomingTagFlags(const Link* parent) noexcept;

} // namespace correlation
