#pragma once

#include <correlation/linking/Link.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace correlation {

/// What the agent's own tags (fw2, fw3, ra4) share: the id block of 32-bit words (version,
/// agent id, tag id, link id word, server id, cluster id, tenant id and, from fw3 on, path info),
/// its number forms and its validation.
class ZemboLinkBase : public Link {
public:
    enum Word : std::size_t {
        VERSION = 0,
        AGENT_ID,
        TAG_ID,
        LINK_ID_WORD,
        SERVER_ID,
        CLUSTER_ID,
        TENANT_ID,
        PATH_INFO,
    };
    using IdBlock = std::array<std::int32_t, 8>;

    /// The outgoing ids of a path, from which outgoing tags are made.
    struct OutgoingTagIds {
        std::int32_t tagId = 0;
        std::int32_t serverId = 0;
        std::uint64_t agentId = 0; // the tags carry its low 32 bits
        std::int32_t clusterId = 0;
        std::int32_t tenantId = 0;

        /// The id block of an outgoing tag (the version word is set by the kind).
        IdBlock toIdBlock(std::int32_t linkIdWord, std::int32_t pathInfo) const noexcept
        {
            return {0,        static_cast<std::int32_t>(static_cast<std::uint32_t>(agentId)),
                    tagId,    linkIdWord,
                    serverId, clusterId,
                    tenantId, pathInfo};
        }
    };

    const IdBlock& ids() const noexcept { return m_ids; }

    std::uint32_t getAgentId() const noexcept override
    {
        return static_cast<std::uint32_t>(m_ids[AGENT_ID]);
    }
    std::int32_t getServerId() const override { return m_ids[SERVER_ID]; }
    bool isIgnored() const noexcept override { return m_ids[LINK_ID_WORD] < 0; }
    // The id block always holds a checked server id and the sender's sampling decision.
    bool carriesServerId() const noexcept override { return true; }
    bool hasSamplingDecision() const noexcept override { return true; }
    int getSamplingExponent() const noexcept override
    {
        return static_cast<int>((static_cast<std::uint32_t>(m_ids[LINK_ID_WORD]) >> 27) & 0xFu);
    }
    std::int32_t getLinkIdWord() const noexcept override { return m_ids[LINK_ID_WORD]; }
    void setLinkIdWord(std::int32_t word) noexcept override { m_ids[LINK_ID_WORD] = word; }
    void setSampling(bool ignored, int exponent) noexcept override
    {
        m_ids[LINK_ID_WORD] = makeLinkIdWord(m_ids[LINK_ID_WORD], ignored, exponent);
    }
    std::int32_t getTagId() const noexcept override { return m_ids[TAG_ID]; }
    std::uint64_t getHash() const noexcept override;
    std::int32_t getPathInfo() const noexcept override
    {
        return m_wordCount > PATH_INFO ? m_ids[PATH_INFO] : -1;
    }
    bool isVendorTag() const noexcept override { return true; }
    void fillProtostream(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta) const override;
    /// The link id word (field 11), whatever the version.
    void fillProtostream(LinkNodeVersion version,
                         protostream::protocols::messages::NodeMessageEncoder& node) const override;
    std::string toDebugString() const override;
    std::string toShortString() const override;
    /// "<name>[agentId(0x…)tagId(…)linkId(…)]".
    std::string toLogString() const override;

    /// "<tenant hex>-<cluster hex>".
    static std::string traceStateKey(std::int32_t tenantId, std::int32_t clusterId);
    static void appendTraceStateKey(std::string& out, std::int32_t tenantId,
                                    std::int32_t clusterId);
    /// The longest key: two numbers of 8 digits and the "-".
    static constexpr std::size_t MAX_TRACE_STATE_KEY = 17;
    /// The key into a buffer of MAX_TRACE_STATE_KEY characters; returns the end.
    static char* writeTraceStateKey(char* out, std::int32_t tenantId,
                                    std::int32_t clusterId) noexcept;
    /// The own-vendor validation of a parsed tag: an ignored link must be of the tenant, any
    /// other one of the tenant and the cluster. Throws util::IllegalArgumentException for a
    /// server id 0 or -1 (when checked) and a negative tag id; `text` (may be null) is quoted.
    static bool validate(const IdBlock& ids, std::int32_t tenantId, std::int32_t clusterId,
                         bool checkServerId, const char* name, const std::string* text);

    /// The ids of a tracestate value's fields (server id, agent id, tag id, link id, ignored
    /// flag, exponent, path info) and the key's tenant and cluster.
    static IdBlock idsFromTraceStateFields(const std::int32_t (&fields)[7], std::int32_t tenantId,
                                           std::int32_t clusterId) noexcept;

protected:
    ZemboLinkBase(std::uint8_t type, const IdBlock& ids, std::size_t wordCount) noexcept;
    /// "<server>;<agent>;<tag>;<link id>" in hexadecimal, as the tracestate values begin.
    void appendTraceStateIds(std::string& text) const;
    /// The longest ids: four numbers of 8 digits and their separators.
    static constexpr std::size_t MAX_TRACE_STATE_IDS = 35;
    /// The same into a buffer of MAX_TRACE_STATE_IDS characters; returns the end.
    char* writeTraceStateIds(char* out) const noexcept;
    ZemboLinkBase(const ZemboLinkBase&) = default;

    virtual const char* name() const noexcept = 0;
    /// "<prefix><version>;<cluster>;<server>;<agent>;<tag>;<link id word>;<tenant>[;<path info>]".
    std::string headerForm(const char* prefix) const;
    /// The same appended to `out`.
    void appendHeaderForm(std::string& out, const char* prefix) const;
    /// A prefix of at most 16 characters and eight words of at most 11 and their separators.
    static constexpr std::size_t MAX_HEADER_FORM = 128;
    /// The same into a buffer of MAX_HEADER_FORM characters (all may be written over); returns
    /// the end. `prefix` is a literal: its address names it in the thread's memo of the words
    /// that every tag of the process shares.
    char* writeHeaderForm(char* buffer, const char* prefix) const noexcept;
    /// The key, "@zq=", the literal `valueStart` (at most 8 characters, such as "ra4;") and
    /// writeTraceStateIds's ids: the start of a tracestate entry.
    static constexpr std::size_t MAX_ENTRY_START = 80;
    /// The same into a buffer of MAX_ENTRY_START characters (all may be written over); returns
    /// the end.
    char* writeEntryStart(char* buffer, const char* valueStart) const noexcept;
    /// The fixed words as big-endian numbers.
    void appendBinary(std::string& out) const;

    IdBlock m_ids{};
    std::size_t m_wordCount;
};

namespace tagparsing {

/// The fixed id words of a big-endian binary tag of `words` words (the caller checked size).
ZemboLinkBase::IdBlock readBinaryWords(const std::uint8_t* data, std::size_t words) noexcept;

} // namespace tagparsing

} // namespace correlation
