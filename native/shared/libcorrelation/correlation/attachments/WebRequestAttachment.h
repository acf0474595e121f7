#pragma once

// The incoming HTTP request a path serves, on the path's root node.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/TextArena.h>

#include <util/HashableString.h>
#include <util/IpContainer.h>

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace correlation {

class AttachmentValue;
class CorrelationRuntimeConfig;

/// Header-like entries: each key keeps its values in the order they were added. Keys, values and
/// the entries themselves live in a TextArena (the owner's, or the map's own), so a request's
/// headers cost no allocation per text.
class KeyValuesMap {
public:
    /// One key and its values, in the order they were added.
    class Entry {
    public:
        const StoredText& key() const noexcept { return m_key; }
        std::size_t size() const noexcept { return m_count; }
        const StoredText* begin() const noexcept { return m_values; }
        const StoredText* end() const noexcept { return m_values + m_count; }
        const Entry* next() const noexcept { return m_next; }
        const Entry* previous() const noexcept { return m_previous; }

    private:
        friend class KeyValuesMap;
        StoredText m_key;
        /// Nearly every header has one value: it lives in the entry.
        StoredText m_first;
        StoredText* m_values = &m_first;
        std::uint32_t m_count = 0;
        std::uint32_t m_capacity = 1;
        Entry* m_previous = nullptr;
        Entry* m_next = nullptr;
    };

    class Iterator {
    public:
        explicit Iterator(const Entry* entry) noexcept : m_entry(entry) {}
        const Entry& operator*() const noexcept { return *m_entry; }
        const Entry* operator->() const noexcept { return m_entry; }
        Iterator& operator++() noexcept
        {
            m_entry = m_entry->next();
            return *this;
        }
        bool operator==(const Iterator& other) const noexcept = default;

    private:
        const Entry* m_entry;
    };

    /// Texts in the map's own storage.
    KeyValuesMap() noexcept : m_storage(&m_ownStorage) {}
    /// Texts in the owner's storage, which outlives the map and is reset only while the map is
    /// empty.
    explicit KeyValuesMap(TextArena& storage) noexcept : m_storage(&storage) {}
    /// A copy in its own storage.
    KeyValuesMap(const KeyValuesMap& other);
    KeyValuesMap& operator=(const KeyValuesMap&) = delete;

    /// Appends the value to the key's list, creating the key at its first value.
    void add(const util::HashableString& key, const util::HashableString& value);
    /// add straight from the caller's bytes.
    void add(const TextBytes& key, const TextBytes& value);
    Iterator begin() const noexcept { return Iterator(m_first); }
    Iterator end() const noexcept { return Iterator(nullptr); }
    /// The last entry, for the writers that go back to front; null when empty.
    const Entry* last() const noexcept { return m_last; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    /// Removes every entry; the map's own storage is freed with them.
    void clear() noexcept;

    /// One span attribute per key that has a non-empty value: the prefix and the key (in UTF-8)
    /// as its key, the value, or all non-empty values joined by ", ". The values of a key that
    /// `redacted` names are given as `placeholder` instead.
    void toSpanAttributes(SpanAttributes& attributes, std::string_view prefix,
                          SpanAttributes::OverwritePolicy policy,
                          const std::function<bool(const util::HashableString&)>& redacted = {},
                          const util::HashableString& placeholder = {}) const;

private:
    template <typename Text>
    void addText(const Text& key, const Text& value);

    TextArena m_ownStorage;
    TextArena* m_storage;
    Entry* m_first = nullptr;
    Entry* m_last = nullptr;
    std::size_t m_size = 0;
};

/// The headers of one direction of a request: given entry by entry or handed over as one shared
/// map (which the sensor may still hold; it is only read), never both.
class HeaderDirection {
public:
    /// Entries in their own storage, or in the owner's (which outlives the direction).
    explicit HeaderDirection(TextArena* storage = nullptr) noexcept : m_storage(storage) {}
    /// Appends one entry (a map-entry value); fails the assertion `sharedInUse` while the shared
    /// form is in use. A refused value changes nothing.
    void add(const AttachmentValue& value, const char* sharedInUse);
    /// add with the entry's texts moved out of the value.
    void take(AttachmentValue&& value, const char* sharedInUse);
    /// add straight from the caller's bytes.
    void add(const TextBytes& key, const TextBytes& value, const char* sharedInUse);
    /// Takes the shared map; fails "value.isSharedPtr()" for another value and `formInUse`
    /// while either form is in use.
    void share(const AttachmentValue& value, const char* formInUse);
    /// The headers of whichever form holds them; null without any.
    const KeyValuesMap* get() const noexcept
    {
        return m_shared ? m_shared.get() : m_entries ? &*m_entries : nullptr;
    }
    /// After a record: the shared map is released, the entries are removed (their form stays).
    void consume() noexcept;
    /// Neither form.
    void reset() noexcept;

private:
    KeyValuesMap& entries();

    TextArena* m_storage;
    std::optional<KeyValuesMap> m_entries;
    std::shared_ptr<const KeyValuesMap> m_shared;
};

/// Entries with one value per key: a later value replaces the earlier one.
class KeyValueMap {
public:
    using Entry = std::pair<util::HashableString, util::HashableString>;
    /// A request brings one or two of these (a request id) if any: they live in the
    /// attachment, so that filling a request's start allocates nothing for them.
    using Entries = boost::container::small_vector<Entry, 2>;

    void insertOrAssign(const util::HashableString& key, const util::HashableString& value);
    /// insertOrAssign straight from the caller's bytes.
    void insertOrAssign(const TextBytes& key, const TextBytes& value);
    const Entries& entries() const noexcept { return m_entries; }
    void clear() noexcept { m_entries.clear(); }

private:
    Entries m_entries;
};

/// What a request's start brings in one go (the texts still the caller's): the attachment takes
/// it under one lock instead of a field write and a value record per text.
struct WebRequestEnterFill {
    static constexpr std::size_t TEXTS = 9;
    /// The fields of `texts`, in the order they are set.
    static constexpr ATTACHMENT_FIELD_ID TEXT_FIELDS[TEXTS] = {0, 1, 2, 3, 4, 5, 18, 26, 27};

    /// Each cut by `limit` as it is stored, keeping its character set (empty when not given).
    TextBytes texts[TEXTS];
    /// Each a text of its own (null: empty), appended in order.
    const char* const* forwardedFor = nullptr;
    std::size_t forwardedForCount = 0;
    TextBytes remoteAddress;
    /// Entries of a key and its values, null-ended; an entry or key that is null is left out.
    const char* const* const* requestHeaders = nullptr;
    std::size_t requestHeaderCount = 0;
    const char* const* const* requestAttributes = nullptr;
    std::size_t requestAttributeCount = 0;
    /// The cut of the caller's texts, as for createHashableString.
    std::int32_t limit = 0;
};

/// The header and parameter arrays of a request's end (the texts still the caller's), taken as
/// a WebRequestEnterFill takes its arrays.
struct WebRequestExitFill {
    const char* const* const* responseHeaders = nullptr;
    std::size_t responseHeaderCount = 0;
    const char* const* const* requestParameters = nullptr;
    std::size_t requestParameterCount = 0;
    /// The cut of the caller's texts, as for createHashableString.
    std::int32_t limit = 0;
};

/// Which parts of a WebRequestEnterFill were taken.
struct WebRequestEnterOutcome {
    bool texts[WebRequestEnterFill::TEXTS] = {};
    bool remoteAddress = false;
    /// A forwarded-for text was refused; the ones after it were not tried.
    bool forwardedForRefused = false;
};

/// One incoming HTTP request: URI, method, query, client address, host names, headers and the
/// other request maps, response status and sizes, the proxy chain and the web application's
/// identity. Fields that arrive late (server name, context root, application id, the proxy
/// chain) must be announced before the first message of the node ("will have"); once that
/// message went out, an unannounced one is refused. The record written into the node message
/// consumes what it writes, so each later message carries only what was set since.
class WebRequestAttachment final : public Attachment {
public:
    /// Bytes of header texts and entries the attachment holds without a heap block: a request
    /// with a dozen usual headers.
    static constexpr std::size_t INLINE_TEXT = 1536;

    WebRequestAttachment();
    enum Field : ATTACHMENT_FIELD_ID {
        CLIENT_IP = 0,
        REQUEST_METHOD = 1,
        URI = 2,
        QUERY_STRING = 3,
        HTTP_TAG = 4,
        REQUESTED_HOSTNAME = 5,
        REQUEST_HEADER_SIZE = 6,
        REQUEST_BODY_SIZE = 7,
        REQUEST_HEADERS = 8,
        FORWARDED_FOR = 9,
        REMOTE_ADDRESS = 10,
        REQUEST_ATTRIBUTES = 11,
        SESSION_ENTRIES = 12,
        RESPONSE_STATUS = 14,
        RESPONSE_HEADER_SIZE = 15,
        RESPONSE_BODY_SIZE = 16,
        APPLICATION_ID = 18,
        RESPONSE_HEADERS = 19,
        REQUEST_PARAMETERS = 20,
        REQUEST_COOKIES = 21,
        SERVER_VARIABLES = 22,
        SERVERNAME = 26,
        CONTEXTROOT = 27,
        WILLHAVE_SERVERNAME = 29,
        WILLHAVE_CONTEXTROOT = 30,
        WILLHAVE_APPLICATIONID = 31,
        REQUEST_HEADERS_MAP_SHARED_PTR = 118,
        RESPONSE_HEADERS_MAP_SHARED_PTR = 129,
    };

    const char* getName() const noexcept override { return "WebRequestAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isEntryOnly() const noexcept override { return true; }
    std::int32_t getSpanKind() const noexcept override { return 2; }
    bool isSpanProtocolSupported() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Stores one field. Unknown ids and announced-too-late fields throw
    /// std::invalid_argument; a header direction given both entry by entry and as one shared
    /// map fails an assertion.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// setField that moves the texts of header, map and forwarded-for entries in.
    void takeField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                   AttachmentValue&& value) override;
    void applyCorrelationSettings(const Correlation& correlation) override;

    // What a fill sets without a value record, each as setField would (and throwing as it).

    /// One of the text fields (ids 0 to 5, 10, 18, 26, 27).
    void setText(Correlation& correlation, ATTACHMENT_FIELD_ID field, const TextBytes& text);
    void appendForwardedFor(util::HashableString address);
    void addRequestHeader(const TextBytes& key, const TextBytes& value)
    {
        m_requestHeaders.add(key, value, "! requestHeadersPtr");
    }
    void addResponseHeader(const TextBytes& key, const TextBytes& value)
    {
        m_responseHeaders.add(key, value, "! responseHeadersPtr");
    }
    void addRequestParameter(const TextBytes& key, const TextBytes& value)
    {
        m_requestParameters.add(key, value);
    }
    void setRequestAttribute(const TextBytes& key, const TextBytes& value)
    {
        m_requestAttributes.insertOrAssign(key, value);
    }

    /// Drops the user information from the URI and clears the URI-pending flag.
    void processUri(Correlation& correlation) override;
    std::string toString() const override;
    /// The record of the node message (masked as configured); consumes what it writes.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    std::int32_t getIpMaskingMode() const noexcept override { return m_clientIpMaskingMode; }
    /// Method, status, client address, path, query, server name and headers as span attributes,
    /// masked as in the node message; the request's own fields are consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
    /// "URI='<uri>', METHOD='<method>'" for the analyzer's log; the URI by length and hash only.
    std::string toUriMethodString() const;
    /// The URL sampling key of the request's path, query and method (a missing one counts as
    /// empty; texts that do not convert to UTF-8 too).
    using Attachment::getSamplingKey;
    sampling::SamplingKey getSamplingKey(const Correlation& correlation) const override;

    // What the sending thread's attachment processing reads and completes.

    /// The forwarded-for texts and the remote address; true when there is either.
    bool getForwardedForAndRemoteAddress(std::vector<util::HashableString>& forwardedFor,
                                         util::HashableString& remoteAddress) const;
    /// The remote-address text, null without one.
    const util::HashableString* remoteAddress() const noexcept
    {
        return m_remoteAddress ? &*m_remoteAddress : nullptr;
    }
    /// The forwarded-for texts, in the order they came.
    std::span<const util::HashableString> forwardedFor() const noexcept
    {
        if (!m_forwardedFor) {
            return {};
        }
        return {m_forwardedFor->data(), m_forwardedFor->size()};
    }
    void setRemoteAddressContainer(util::IpContainer&& container);
    /// The parsed forwarding chain; needs the forwarded-for announcement while the first
    /// message is out.
    void setProxyAddresses(std::vector<util::IpContainer> addresses);
    /// The server name; true when it has text or a hash.
    bool getServerName(util::HashableString& serverName) const;
    /// The URI; none until a sensor set it.
    const std::optional<util::HashableString>& uri() const noexcept { return m_uri; }
    void setServerName(util::HashableString serverName);
    /// The application id, null without one.
    const util::HashableString* applicationId() const noexcept
    {
        return m_applicationId ? &*m_applicationId : nullptr;
    }
    void setApplicationId(util::HashableString applicationId);
    /// Whether the path end must still give the announced server name.
    bool needsAnnouncedServerName() const noexcept
    {
        return m_willHaveServerName && !m_serverNameSet;
    }

    std::int32_t responseStatus() const noexcept { return m_responseStatus; }
    const std::optional<util::IpContainer>& remoteAddressContainer() const noexcept
    {
        return m_remoteAddressContainer;
    }
    const std::optional<std::vector<util::IpContainer>>& proxyAddresses() const noexcept
    {
        return m_proxyAddresses;
    }

private:
    /// Raises the announcement flag, or refuses a field announced too late.
    void checkAnnounceable(ATTACHMENT_FIELD_ID field, bool& willHave) const;
    /// setText's two steps: the announcement of a late field (none for the others), the store.
    void announceText(ATTACHMENT_FIELD_ID field);
    /// From a hashable string (setField) or a caller's bytes (a fill).
    template <typename Text>
    void storeText(Correlation& correlation, ATTACHMENT_FIELD_ID field, const Text& text);
    /// The member of a text field; throws for another field.
    std::optional<util::HashableString>& textMember(ATTACHMENT_FIELD_ID field);

    /// Whether no map holds a text of the storage any more.
    bool storageUnused() const noexcept;

    /// The texts of the header-like maps: a usual request's fit the inline block, a larger
    /// one takes one heap block (rarely two). The attachment is destroyed by the thread that
    /// sends it, so the request thread never reuses memory the sending thread freed per text.
    alignas(std::max_align_t) std::byte m_inlineText[INLINE_TEXT];
    TextArena m_texts{m_inlineText, sizeof m_inlineText};
    HeaderDirection m_requestHeaders{&m_texts};
    HeaderDirection m_responseHeaders{&m_texts};
    KeyValueMap m_requestAttributes;
    KeyValueMap m_sessionEntries;
    KeyValuesMap m_requestCookies{m_texts};
    KeyValuesMap m_serverVariables{m_texts};
    KeyValuesMap m_requestParameters{m_texts};
    std::optional<util::HashableString> m_clientIp;
    std::optional<util::HashableString> m_requestMethod;
    std::optional<util::HashableString> m_uri;
    std::optional<util::HashableString> m_queryString;
    std::optional<util::HashableString> m_httpTag;
    std::optional<util::HashableString> m_requestedHostname;
    std::optional<util::HashableString> m_applicationId;
    std::optional<util::HashableString> m_serverName;
    std::optional<util::HashableString> m_contextRoot;
    std::optional<util::HashableString> m_remoteAddress;
    std::optional<util::IpContainer> m_remoteAddressContainer;
    /// One or two hops as a rule: no allocation for them.
    std::optional<boost::container::small_vector<util::HashableString, 2>> m_forwardedFor;
    std::optional<std::vector<util::IpContainer>> m_proxyAddresses;
    std::int32_t m_requestBodySize = -1;
    std::int32_t m_requestHeaderSize = -1;
    std::int32_t m_responseStatus = -1;
    std::int32_t m_responseHeaderSize = -1;
    std::int32_t m_responseBodySize = -1;
    std::int32_t m_clientIpMaskingMode = 0;
    bool m_willHaveApplicationId = false;
    bool m_willHaveServerName = false;
    bool m_willHaveContextRoot = false;
    bool m_willHaveForwardedFor = false;
    bool m_announcementSent = false;
    bool m_serverNameSet = false;
    bool m_applicationIdSent = false;
    bool m_remoteAddressSent = false;
    bool m_proxyAddressesSent = false;
    bool m_unsent = true;
    /// Whether the correlation gives paths a default application id.
    bool m_defaultApplicationId = false;
    /// Where the masking settings come from; the attachment lives no longer than its pool.
    const CorrelationRuntimeConfig* m_runtimeConfig = nullptr;
};

} // namespace correlation
