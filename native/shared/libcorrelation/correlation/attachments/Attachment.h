#pragma once

#include <correlation/Handles.h>
#include <correlation/node/Attributes.h>
#include <correlation/sampling/SamplingKey.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace util {
class HashableString;
class IpContainer;
} // namespace util

namespace correlation {

class AttachmentValue;
class Correlation;
struct NodeSerializationContext;

/// The field number of an attachment kind; each kind counts its own fields from 0.
using ATTACHMENT_FIELD_ID = std::int32_t;

/// What a new attachment is made for: the node's serial number (0 = any), the kind's type id
/// and a value the kind keeps unchanged.
struct AttachmentCreationContext {
    SerialNo serialNo = 0;
    std::uint32_t attachmentId = 0;
    std::uint32_t creationValue = 0;
};

/// A typed record hung on a node. Every access to its fields from the tracing API happens under
/// its spin word (AttachmentLockGuard); the pool's deleter takes the same word before it
/// destroys the attachment.
class Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID NO_FIELD = INT_MIN;
    /// A span attribute the attachment hands on to another span, with the policy to add it by.
    using PropagatedSpanAttribute = std::pair<SpanAttributes, SpanAttributes::OverwritePolicy>;

    Attachment() = default;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    virtual ~Attachment() = default;

    /// An attachment made with new carries room for its shared pointer's control block ahead
    /// of itself (detail/AttachmentBlock.h): the pool's pair is one heap block. The block goes
    /// with the later of the two.
    static void* operator new(std::size_t size);
    static void operator delete(void* attachment) noexcept;

    virtual const char* getName() const noexcept = 0;
    virtual std::int32_t getType() const noexcept = 0;
    virtual bool isFinalOnly() const noexcept { return false; }
    virtual bool isEntryOnly() const noexcept { return false; }
    /// The field's name; the number in decimal for a field the kind does not know.
    virtual std::string getFieldName(ATTACHMENT_FIELD_ID field) const;
    /// Stores one field. A field the kind does not know throws std::invalid_argument
    /// "invalid ATTACHMENT_FIELD_ID <id> passed to '<name>'"; a value of the wrong type throws
    /// through AttachmentValue's accessors.
    virtual void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                          const AttachmentValue& value) = 0;
    /// setField for a value the caller hands over: a kind that keeps the value's texts may
    /// move them instead of copying; by default the same as setField.
    virtual void takeField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                           AttachmentValue&& value)
    {
        setField(correlation, field, value);
    }
    /// Called once right after allocation, with the Correlation that allocated it.
    virtual void applyCorrelationSettings(const Correlation& correlation);
    /// One line of field=value pairs for logs; captured texts appear only as length and hash.
    virtual std::string toString() const { return {}; }
    /// The span kind the attachment proposes for its node: 0 none, 2 server, 3 client,
    /// 4 producer, 5 consumer.
    virtual std::int32_t getSpanKind() const noexcept { return 0; }
    /// Whether the attachment has something for this pass of its node's message (final: the
    /// node's last pass): by default only what changed since it was last written, and the
    /// multi-instance and global attachments always. The node writer also holds the final-only
    /// kinds back until the last pass.
    virtual bool needsSerialization(bool final) const noexcept
    {
        static_cast<void>(final);
        return isChanged() || m_multi != 0 || isGlobal();
    }
    /// Writes the kind's record into the node message under the attachment's lock; what was
    /// written is consumed, so a later pass sends only what changed since. The kinds without a
    /// record of their own write nothing.
    virtual void toProtobufOutputStream(NodeSerializationContext& context);

    // What the node, host-name processing, aggregation and sampling may ask of any kind; the
    // base answers "nothing" and the kinds that have an answer override.
    /// IP masking of the addresses the kind reports: 0 none, 1 all, other: public only.
    virtual std::int32_t getIpMaskingMode() const noexcept { return 0; }
    /// "<field name>: '<value>'" of one field; empty for a kind without detail texts.
    virtual std::string toDetailString(ATTACHMENT_FIELD_ID field) const;
    /// The hash nodes aggregate by; 0 for a kind that does not aggregate by content.
    virtual std::uint64_t getAggregationHash(const Correlation& correlation) const;
    /// Turns the attachment into the rest bucket of an aggregation.
    virtual void makeOthersEntry() {}
    /// The host name to resolve, when the kind keeps one.
    virtual bool getHostname(util::HashableString& hostname) const;
    virtual bool isHostnameUri() const noexcept { return false; }
    virtual void processUri(Correlation& correlation);
    virtual bool hasResolvedHost() const noexcept { return false; }
    virtual void setResolvedHost(std::shared_ptr<const util::IpContainer> addresses);
    virtual void setPortNo(std::int32_t port);
    virtual std::string getIpContainerString() const { return {}; }
    /// The key sampling counts a root path under; no key for a kind that is no service.
    virtual sampling::SamplingKey getSamplingKey() const { return {}; }
    /// The key with the correlation's sampling rules at hand (the RPC rules of remote calls);
    /// the plain key for the kinds that need none.
    virtual sampling::SamplingKey getSamplingKey(const Correlation& correlation) const
    {
        static_cast<void>(correlation);
        return getSamplingKey();
    }
    /// Whether the attachment makes its node a call node.
    virtual bool isCallAttachment(Correlation& correlation, const std::shared_ptr<Attachment>& self,
                                  std::int32_t type) const;
    /// Whether the kind is copied into span attributes in span mode.
    virtual bool isSpanProtocolSupported() const noexcept { return false; }
    /// Whether the span copy waits for the node's last pass.
    virtual bool isSpanFinalOnly() const noexcept { return false; }
    virtual bool keepsFieldsAfterSpanCopy() const noexcept { return false; }
    /// The span attribute node-to-span synchronisation propagates; none by default.
    virtual std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const;
    /// Adds the kind's span attributes (span mode) under the policy; nothing by default.
    virtual void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                            SpanAttributes::OverwritePolicy policy);

    HAttachment handle() const noexcept { return m_handle.load(std::memory_order_relaxed); }
    void setHandle(HAttachment handle) noexcept
    {
        m_handle.store(handle, std::memory_order_relaxed);
    }
    SerialNo serialNo() const noexcept { return m_serialNo; }
    void setSerialNo(SerialNo serialNo) noexcept { m_serialNo = serialNo; }
    std::uint32_t creationValue() const noexcept { return m_creationValue; }
    void setCreationValue(std::uint32_t value) noexcept { m_creationValue = value; }
    ATTACHMENT_FIELD_ID hostnameFieldId() const noexcept { return m_hostnameFieldId; }
    ATTACHMENT_FIELD_ID portFieldId() const noexcept { return m_portFieldId; }

    /// The path handle under which fast access is open (0 = none) and the token handed out.
    HTrelline fastAccessPath() const noexcept { return m_fastAccessPath; }
    HAttachment directHandle() const noexcept { return m_directHandle; }
    void setFastAccess(HTrelline path, HAttachment token) noexcept
    {
        m_fastAccessPath = path;
        m_directHandle = token;
    }

    bool isUpdated() const noexcept { return m_updated != 0; }
    void setUpdated() noexcept { m_updated = 1; }
    bool isChanged() const noexcept { return m_changed != 0; }
    void setChanged(bool changed) noexcept { m_changed = changed ? 1 : 0; }
    bool isGlobal() const noexcept { return m_global != 0; }
    void setGlobal() noexcept { m_global = 1; }
    /// Not 0: one of several instances of the kind on the node ("MULTI" in the debug text).
    std::int32_t multi() const noexcept { return m_multi; }
    void setMulti(std::int32_t multi) noexcept { m_multi = multi; }
    /// The service-detection-semantics version the attachment was made with; 0 = none.
    std::int32_t version() const noexcept { return m_version; }
    void setVersion(std::int32_t version) noexcept { m_version = version; }

    // Per-kind state flags, written under the attachment's lock.
    /// The host name still waits for host-name processing, which rewrites the flag with the
    /// result of its first step. Set at construction for the kinds that keep a host name.
    bool isHostnameResolvable() const noexcept { return m_hostnameResolvable != 0; }
    void setHostnameResolvable(bool value) noexcept { m_hostnameResolvable = value ? 1 : 0; }
    /// A URI field waits for processUri (the web request kinds start with it set).
    bool isUriPending() const noexcept { return m_uriPending != 0; }
    void setUriPending(bool value) noexcept { m_uriPending = value ? 1 : 0; }
    /// The correlation propagates span attributes: the kind offers its propagated attribute.
    bool isSpanAttributePropagation() const noexcept { return m_spanAttributePropagation != 0; }
    void setSpanAttributePropagation(bool value) noexcept
    {
        m_spanAttributePropagation = value ? 1 : 0;
    }

    std::int32_t& lockWord() noexcept { return m_lock; }
    /// One try of the spin word; the pool's deleter uses it.
    bool tryLock() noexcept;

protected:
    /// Starts with the kind's initial flags from the kind table; a type id without a row
    /// starts with none set.
    explicit Attachment(std::int32_t type) noexcept;

    /// For the kinds that keep a host name.
    void setHostnameFields(ATTACHMENT_FIELD_ID hostnameField, ATTACHMENT_FIELD_ID portField)
    {
        m_hostnameFieldId = hostnameField;
        m_portFieldId = portField;
    }
    /// URI processing of one field: a URI the sensor gave as a string-cache key gets its text
    /// from the cache, its user information is dropped (removeUriUserInfo), one the sensor gave
    /// with a key goes back into the cache and leaves as the cache's key (unless the cache keeps
    /// strings inline or refuses it), and the URI-pending flag is cleared.
    void processUriField(Correlation& correlation, util::HashableString& uri);
    /// Throws std::invalid_argument for a field this kind does not know.
    [[noreturn]] void throwInvalidFieldId(ATTACHMENT_FIELD_ID field) const;

private:
    std::atomic<HAttachment> m_handle{0};
    HTrelline m_fastAccessPath = 0;
    HAttachment m_directHandle = 0;
    SerialNo m_serialNo = 0;
    std::uint32_t m_creationValue = 0;
    ATTACHMENT_FIELD_ID m_hostnameFieldId = NO_FIELD;
    ATTACHMENT_FIELD_ID m_portFieldId = NO_FIELD;
    std::int32_t m_version = 0;
    std::int32_t m_multi = 0;
    std::int32_t m_lock = 0;
    std::uint8_t m_updated = 0;
    std::uint8_t m_changed = 1;
    std::uint8_t m_global = 0;
    std::uint8_t m_hostnameResolvable = 0;
    std::uint8_t m_uriPending = 0;
    std::uint8_t m_spanAttributePropagation = 0;
};

/// Holds the spin word of at most one attachment and frees it at scope end.
class AttachmentLockGuard {
public:
    AttachmentLockGuard() noexcept = default;
    explicit AttachmentLockGuard(Attachment* attachment) noexcept { lock(attachment); }
    ~AttachmentLockGuard() { unlock(); }
    AttachmentLockGuard(const AttachmentLockGuard&) = delete;
    AttachmentLockGuard& operator=(const AttachmentLockGuard&) = delete;

    /// Takes the attachment's word unless the guard already holds one.
    void lock(Attachment* attachment) noexcept;
    void unlock() noexcept;
    bool holds() const noexcept { return m_attachment != nullptr; }
    Attachment* get() const noexcept { return m_attachment; }

private:
    Attachment* m_attachment = nullptr;
};

namespace logging {
/// "ATTACHMENT(<name>,<type>) " and the serial number, handle and address pieces.
std::string formatAttachment(const Attachment* attachment);
} // namespace logging

/// URI processing of the web request kinds: the URI's text loses its user information (what
/// stands between "//" and an '@' before the first slash, credentials included), re-made under
/// the correlation's truncation limit in its own character set. A URI held only as a hash, or
/// in a character set that does not convert, is left as it is.
void removeUriUserInfo(const Correlation& correlation, util::HashableString& uri);

/// Connection strings and data-source names lose their credentials the same way before they
/// are stored: an authority's user information, "user/password@" and password or pwd pairs
/// (util::normalizer::removeConnectionCredentials).
void removeConnectionStringCredentials(const Correlation& correlation, util::HashableString& text);

/// A sensor sets a field that already holds a value: one debug line (attachment-processing
/// switch) through the correlation's warning limiter. Captured values are monitored data, so both
/// show only by length and hash. The new value is kept whatever is logged.
void logSensorRewrite(const Attachment& attachment, Correlation& correlation,
                      const util::HashableString& current, const util::HashableString& proposed,
                      ATTACHMENT_FIELD_ID field);

} // namespace correlation
