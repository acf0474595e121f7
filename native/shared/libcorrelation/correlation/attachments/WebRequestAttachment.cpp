/*
 * Gathers what sensors report about one web request and turns it into node messages, span
 * attributes, a sampling key and log text. Values arrive through setField, takeField or the direct
 * setters, wait in members and are emptied as they are written, so a later message carries what is
 * new. The first message also announces whether server name, context root, application id and
 * forwarded addresses will follow; after it, one that was not announced is refused. Response
 * status, response sizes and response headers wait for the final message. Addresses, URLs and
 * credentials are masked on the way out, not when they are stored.
 */
#include <correlation/attachments/WebRequestAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/DataMasking.h>
#include <correlation/attachments/detail/HttpRecordParts.h>
#include <correlation/node/NodeSerializationContext.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>

#include <basics/net/AddressMasking.h>
#include <basics/net/IpAddress.h>
#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <protostream/Encoding.h>
#include <protostream/attachment/WebRequestAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace correlation {

WebRequestAttachment::WebRequestAttachment() : Attachment(attachmenttype::WEB_REQUEST) {}

void WebRequestAttachment::processUri(Correlation& correlation)
{
    // Without a stored URI there is nothing to process, so just the pending mark is taken back.
    if (m_uri) {
        processUriField(correlation, *m_uri);
    } else {
        setUriPending(false);
    }
}

namespace {

using protostream::protocols::messages::attachment::WebRequestAttachmentMessageEncoder;

// An unset field prints like an empty string; toUriMethodString is the one that tells the two
// apart.
std::string text(const std::optional<util::HashableString>& value)
{
    return logging::getCapturedStringText(value ? *value : util::HashableString());
}

// A value known by its hash alone counts: an empty text with hash 42 gives true.
bool hasContent(const util::HashableString& value)
{
    return !value.empty() || value.hash() != 0;
}

// Writes an engaged string and clears it; the optional stays engaged (the field counts as
// set), so nothing is written twice.
template <typename Write>
void writeAndClear(std::optional<util::HashableString>& member, Write&& write)
{
    if (member) {
        // The callback sees the member itself, not a copy, so the emptying must follow the call.
        // On a later run the engaged member hands over an empty string.
        write(*member);
        *member = util::HashableString();
    }
}

// -1 is the unset mark, so a size of 0 is written once and the -1 left behind is skipped next
// time. The writer is a plain function pointer, which is why callers pass lambdas without
// captures.
void writeInteger(std::int32_t& member,
                  void (*write)(WebRequestAttachmentMessageEncoder&, std::int32_t),
                  WebRequestAttachmentMessageEncoder& encoder)
{
    if (member != -1) {
        write(encoder, member);
        member = -1;
    }
}

template <typename Start>
void writePairs(const KeyValueMap& map, Start&& start)
{
    const auto& entries = map.entries();
    // Entries a, b are started as b, a, and within a pair the value goes in before the key. The
    // encoder fills from the back, so the wire reads a, b with the key first.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        auto pair = start();
        pair.writeValue(entry->second);
        pair.writeKey(entry->first);
    }
}

// A negative port stands for none; port 0 without an address is still worth writing.
bool worthWriting(const util::IpContainer& container)
{
    return !container.addresses().empty() || container.port() >= 0;
}

// Client-IP masking mode 1 masks every address, any other non-zero mode the public ones.
util::HashableString maskClientIp(const util::HashableString& ip, std::int32_t mode)
{
    if (mode == 0 || (ip.ccsid() != util::ccsid::ASCII7 && ip.ccsid() != util::ccsid::UTF8)) {
        return ip;
    }
    std::optional<std::string> masked = basics::net::maskAddressText(ip.bytes(), mode == 1);
    if (!masked || *masked == ip.bytes()) {
        return ip;
    }
    // Built new from the masked text with the original's character set, so the hash of the
    // unmasked text is not carried along.
    return util::HashableString(basics::string::EncodedString(std::move(*masked), ip.ccsid()));
}

// The parsed forwarding hops and the remote address are client addresses too.
util::IpContainer maskAddresses(const util::IpContainer& container, std::int32_t mode)
{
    if (mode == 0) {
        return container;
    }
    util::IpContainer masked;
    // The port is carried over as it is; masking touches the addresses alone.
    masked.setPort(container.port());
    for (const util::IpContainer::Address& address : container.addresses()) {
        basics::net::IpAddress::Raw raw;
        // Copies just the bytes the address has, 4 for IPv4 and 16 for IPv6, and passes that
        // length along with them.
        raw.length = static_cast<int>(address.size());
        std::copy_n(address.bytes().begin(), address.size(), raw.bytes.begin());
        basics::net::IpAddress ip = basics::net::IpAddress::fromRaw(raw);
        ip.mask(mode == 1);
        const basics::net::IpAddress::Raw result = ip.raw();
        // No length is handed over, just the original type, so the masked address has to keep the
        // size that belongs to this type.
        masked.addAddress(address.type(), result.bytes.data());
    }
    return masked;
}

} // namespace

namespace detail {

// nullopt stands for a conversion that failed. The callers here treat it as a missing text: the
// sampling key uses an empty string, and the header attributes leave out the name or the value.
std::optional<std::string> utf8Text(const util::HashableString& text)
{
    // ASCII text is valid UTF-8 already, so neither set needs a conversion.
    if (text.ccsid() == util::ccsid::UTF8 || text.ccsid() == util::ccsid::ASCII7) {
        return text.text();
    }
    basics::string::EncodedString utf8;
    if (util::encoding::convert::tryTo(basics::string::EncodedStringView(text.encodedString()),
                                       util::ccsid::UTF8, utf8) != 0) {
        return std::nullopt;
    }
    return std::move(utf8.text());
}

sampling::SamplingKey webRequestSamplingKey(const Correlation& correlation,
                                            sampling::AnalyzerType type,
                                            const util::HashableString* uri,
                                            const util::HashableString* query,
                                            const util::HashableString* method)
{
    // A null pointer and a text that cannot be converted both end as an empty string, so a key is
    // built in either case.
    const auto textOf = [](const util::HashableString* value) {
        std::optional<std::string> text = value != nullptr ? utf8Text(*value) : std::nullopt;
        return text ? std::move(*text) : std::string();
    };
    const std::string path = textOf(uri);
    const std::string queryText = textOf(query);
    // The view points into queryText, which therefore has to live until the key is built. One
    // leading question mark is cut, so "?a=1" and "a=1" count as the same query.
    std::string_view queryView = queryText;
    if (!queryView.empty() && queryView.front() == '?') {
        queryView.remove_prefix(1);
    }
    const std::string methodText = textOf(method);
    return sampling::buildKeyFor(correlation, type, path, queryView, methodText.c_str());
}

// The redaction test and the placeholder are handed to the map, which itself knows nothing of
// masking settings. The test refers to the settings by reference and is used during this call
// alone.
void addHeaderAttributes(const HeaderDirection& headers, SpanAttributes& attributes,
                         std::string_view prefix, SpanAttributes::OverwritePolicy policy,
                         const UrlMaskingSettings& settings)
{
    const KeyValuesMap* map = headers.get();
    if (map == nullptr) {
        return;
    }
    // Names and values are joined in UTF-8, whatever character sets the sensor mixed.
    map->toSpanAttributes(
        attributes, prefix, policy,
        [&](const util::HashableString& key) { return masking::isRedactedHeader(settings, key); },
        util::HashableString(masking::getMaskPlaceholder(settings, masking::MaskType::VALUE)));
}

} // namespace detail

// A copy gets a storage of its own even when the source was built on one from outside, so it can
// outlive that storage. Adding the values again keeps the keys in their order and several values
// under one key.
KeyValuesMap::KeyValuesMap(const KeyValuesMap& other) : m_storage(&m_ownStorage)
{
    for (const Entry& entry : other) {
        for (const StoredText& value : entry) {
            addText(entry.key(), value);
        }
    }
}

// Appends a value to the entry of its key, or puts a new entry at the end of the list. The search
// is linear and the order is that of first appearance: adding a=1, b=2, a=3 gives a with 1 and 3,
// then b with 2.
template <typename Text>
void KeyValuesMap::addText(const Text& key, const Text& value)
{
    TextArena& storage = *m_storage;
    Entry* entry = m_first;
    while (entry != nullptr && !entry->m_key.sameValue(key)) {
        entry = entry->m_next;
    }
    // Stored before the map changes: without memory the map stays as it was.
    const StoredText stored(storage, value);
    if (entry == nullptr) {
        const StoredText storedKey(storage, key);
        entry = storage.make<Entry>();
        entry->m_key = storedKey;
        // Key text and entry were both allocated before any link changes, so a failed allocation
        // leaves the list whole. In an empty map m_last is null, and the entry becomes the first
        // one.
        entry->m_previous = m_last;
        (m_last != nullptr ? m_last->m_next : m_first) = entry;
        m_last = entry;
        ++m_size;
    }
    // Doubling needs a capacity that starts above 0. From room for 1, the second value brings it
    // to 2 and the third to 4.
    if (entry->m_count == entry->m_capacity) {
        // A key with several values: their array moves to a larger one in the storage.
        const std::uint32_t capacity = entry->m_capacity * 2;
        auto* values = static_cast<StoredText*>(
            storage.allocate(sizeof(StoredText) * capacity, alignof(StoredText)));
        // Copies the handles, not the texts behind them. The old array is not given back here; its
        // room returns when the storage is reset.
        std::copy_n(entry->m_values, entry->m_count, values);
        entry->m_values = values;
        entry->m_capacity = capacity;
    }
    entry->m_values[entry->m_count++] = stored;
}

void KeyValuesMap::add(const util::HashableString& key, const util::HashableString& value)
{
    addText(key, value);
}

void KeyValuesMap::add(const TextBytes& key, const TextBytes& value)
{
    addText(key, value);
}

void KeyValuesMap::clear() noexcept
{
    m_first = nullptr;
    m_last = nullptr;
    m_size = 0;
    // A storage that came from outside may hold the texts of other maps, so it is left alone here.
    // The request attachment resets its common storage once the maps using it are empty.
    if (m_storage == &m_ownStorage) {
        m_ownStorage.reset();
    }
}

// The map is made with the first header, so a direction without headers has none and can still
// take a shared one. It is placed on the outside storage if there is one, otherwise on its own.
KeyValuesMap& HeaderDirection::entries()
{
    if (!m_entries) {
        if (m_storage != nullptr) {
            m_entries.emplace(*m_storage);
        } else {
            m_entries.emplace();
        }
    }
    return *m_entries;
}

void HeaderDirection::add(const AttachmentValue& value, const char* sharedInUse)
{
    // Single headers must not be mixed with a shared map: that one is const here and may be in use
    // elsewhere.
    UTIL_ASSERT_TEXT(!m_shared, sharedInUse);
    // Both halves are checked before the map exists, so a refused value changes nothing.
    const util::HashableString& key = value.getMapKey();
    const util::HashableString& entry = value.getMapValue();
    entries().add(key, entry);
}

void HeaderDirection::take(AttachmentValue&& value, const char* sharedInUse)
{
    UTIL_ASSERT_TEXT(!m_shared, sharedInUse);
    // Both halves are checked before anything moves, so a refused value changes nothing.
    static_cast<void>(value.getMapKey());
    static_cast<void>(value.getMapValue());
    // The bytes go into the storage; the value's own texts are released here, by the thread
    // that made them.
    entries().add(value.takeMapKey(), value.takeMapValue());
}

void HeaderDirection::add(const TextBytes& key, const TextBytes& value, const char* sharedInUse)
{
    UTIL_ASSERT_TEXT(!m_shared, sharedInUse);
    entries().add(key, value);
}

void HeaderDirection::share(const AttachmentValue& value, const char* formInUse)
{
    UTIL_ASSERT_TEXT(value.isSharedPtr(), "value.isSharedPtr()");
    // A direction gets its headers either one by one or as a shared map. An own map stays engaged
    // after consume(), so it keeps blocking this way even when it is empty.
    UTIL_ASSERT_TEXT(!m_shared && !m_entries, formInUse);
    // The exported interface hands these fields a header map and nothing else.
    m_shared = std::static_pointer_cast<const KeyValuesMap>(value.getSharedPtr());
}

void HeaderDirection::consume() noexcept
{
    // A shared map is let go, not emptied, because other owners may still read it. The own map is
    // kept empty for later headers.
    if (m_shared) {
        m_shared.reset();
    } else if (m_entries) {
        m_entries->clear();
    }
}

// Drops both forms, so unlike after consume() a direction that had its own map can take a shared
// one again.
void HeaderDirection::reset() noexcept
{
    m_shared.reset();
    m_entries.reset();
}

// The last value wins and keeps the place of the first: x=1, y=2, x=3 leaves x=3, y=2.
// KeyValuesMap, by contrast, collects the values of a repeated key.
void KeyValueMap::insertOrAssign(const util::HashableString& key, const util::HashableString& value)
{
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const Entry& e) { return e.first == key; });
    if (entry != m_entries.end()) {
        entry->second = value;
    } else {
        m_entries.emplace_back(key, value);
    }
}

// The same rule for raw text. The key is compared as it stands, so strings are built for a new key
// only; a known one has its value overwritten in place.
void KeyValueMap::insertOrAssign(const TextBytes& key, const TextBytes& value)
{
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const Entry& e) { return sameTextValue(e.first, key); });
    if (entry != m_entries.end()) {
        value.copyTo(entry->second);
    } else {
        m_entries.emplace_back(key.toHashableString(), value.toHashableString());
    }
}

// Makes at most one attribute per key, named by the prefix and the key in UTF-8. Empty values do
// not count, so the values "a", "" and "b" come out as "a, b", and a key with nothing but empty
// values is left out.
void KeyValuesMap::toSpanAttributes(
    SpanAttributes& attributes, std::string_view prefix, SpanAttributes::OverwritePolicy policy,
    const std::function<bool(const util::HashableString&)>& redacted,
    const util::HashableString& placeholder) const
{
    for (const Entry& entry : *this) {
        const StoredText* single = nullptr;
        std::size_t count = 0;
        for (const StoredText& value : entry) {
            if (!value.empty()) {
                // Keeps the first value that has a text. It is read below when the count is 1,
                // where it cannot be null.
                single = count == 0 ? &value : single;
                ++count;
            }
        }
        if (count == 0) {
            continue;
        }
        const util::HashableString key = entry.key().toHashableString();
        const std::optional<std::string> name = detail::utf8Text(key);
        // A name that cannot be converted, or is empty, would leave the bare prefix as the
        // attribute's name.
        if (!name || name->empty()) {
            continue;
        }
        util::HashableString attributeKey(std::string(prefix) + *name);
        // Decided before any value is used: one placeholder stands for the whole entry, however
        // many values it has.
        if (redacted && redacted(key)) {
            (void)attributes.add(std::move(attributeKey), CaptureValue(placeholder), policy);
            continue;
        }
        // A single value keeps its own character set; just the joining below needs a common one.
        if (count == 1) {
            (void)attributes.add(std::move(attributeKey), CaptureValue(single->toHashableString()),
                                 policy);
            continue;
        }
        std::string joined;
        for (const StoredText& value : entry) {
            if (value.empty()) {
                continue;
            }
            if (const std::optional<std::string> text = detail::utf8Text(value.toHashableString())) {
                // Empty values were skipped above, so an empty result so far means that no
                // separator is due. Values that cannot be converted are left out of the list.
                joined += joined.empty() ? "" : ", ";
                joined += *text;
            }
        }
        (void)attributes.add(std::move(attributeKey), CaptureValue(util::HashableString(joined)),
                             policy);
    }
}

std::int32_t WebRequestAttachment::getType() const noexcept
{
    return attachmenttype::WEB_REQUEST;
}

// The names also end up in error texts, such as the one checkAnnounceable raises. Ids without a
// case go to the base class.
std::string WebRequestAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case CLIENT_IP:
        return "WEBREQUEST_CLIENT_IP";
    case REQUEST_METHOD:
        return "WEBREQUEST_REQUEST_METHOD";
    case URI:
        return "WEBREQUEST_URI";
    case QUERY_STRING:
        return "WEBREQUEST_QUERY_STRING";
    case HTTP_TAG:
        return "WEBREQUEST_HTTP_TAG";
    case REQUESTED_HOSTNAME:
        return "WEBREQUEST_REQUESTED_HOSTNAME";
    case REQUEST_HEADER_SIZE:
        return "WEBREQUEST_REQUEST_HEADER_SIZE";
    case REQUEST_BODY_SIZE:
        return "WEBREQUEST_REQUEST_BODY_SIZE";
    case REQUEST_HEADERS:
        return "WEBREQUEST_REQUEST_HEADERS";
    case FORWARDED_FOR:
        return "WEBREQUEST_FORWARDED_FOR";
    case REMOTE_ADDRESS:
        return "WEBREQUEST_REMOTE_ADDRESS";
    case REQUEST_ATTRIBUTES:
        return "WEBREQUEST_REQUEST_ATTRIBUTES";
    case SESSION_ENTRIES:
        return "WEBREQUEST_SESSION_ENTRIES";
    case RESPONSE_STATUS:
        return "WEBREQUEST_RESPONSE_STATUS";
    case RESPONSE_HEADER_SIZE:
        return "WEBREQUEST_RESPONSE_HEADER_SIZE";
    case RESPONSE_BODY_SIZE:
        return "WEBREQUEST_RESPONSE_BODY_SIZE";
    case APPLICATION_ID:
        return "WEBREQUEST_APPLICATION_ID";
    case RESPONSE_HEADERS:
        return "WEBREQUEST_RESPONSE_HEADERS";
    case REQUEST_PARAMETERS:
        return "WEBREQUEST_REQUEST_PARAMETERS";
    case REQUEST_COOKIES:
        return "WEBREQUEST_REQUEST_COOKIES";
    case SERVER_VARIABLES:
        return "WEBREQUEST_SERVER_VARIABLES";
    case SERVERNAME:
        return "WEBREQUEST_SERVERNAME";
    case CONTEXTROOT:
        return "WEBREQUEST_CONTEXTROOT";
    case WILLHAVE_SERVERNAME:
        return "WEBREQUEST_WILLHAVE_SERVERNAME";
    case WILLHAVE_CONTEXTROOT:
        return "WEBREQUEST_WILLHAVE_CONTEXTROOT";
    case WILLHAVE_APPLICATIONID:
        return "WEBREQUEST_WILLHAVE_APPLICATIONID";
    case REQUEST_HEADERS_MAP_SHARED_PTR:
        return "WEBREQUEST_REQUEST_HEADERS_MAP_SHARED_PTR";
    case RESPONSE_HEADERS_MAP_SHARED_PTR:
        return "WEBREQUEST_RESPONSE_HEADERS_MAP_SHARED_PTR";
    default:
        return Attachment::getFieldName(field);
    }
}

// Until the first message is out, an announcement is accepted and sets the flag; the flag comes in
// by reference, so a const method can do so. Afterwards a field whose flag is still false is
// refused, because the message already said it would not come. A server name announced in time may
// therefore get its value after the first message, while one never mentioned throws.
void WebRequestAttachment::checkAnnounceable(ATTACHMENT_FIELD_ID field, bool& willHave) const
{
    if (m_announcementSent && !willHave) {
        throw std::invalid_argument(
            fmt::format("Field ATTACHMENT_FIELD_ID {} set too late on '{}' (already sent)",
                        getFieldName(field), getName()));
    }
    willHave = true;
}

void WebRequestAttachment::setText(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                   const TextBytes& text)
{
    // May throw, so it comes first: a field refused as too late leaves the stored text unchanged.
    announceText(field);
    storeText(correlation, field, text);
}

void WebRequestAttachment::announceText(ATTACHMENT_FIELD_ID field)
{
    switch (field) {
    case APPLICATION_ID:
        checkAnnounceable(field, m_willHaveApplicationId);
        break;
    case SERVERNAME:
        checkAnnounceable(field, m_willHaveServerName);
        break;
    case CONTEXTROOT:
        checkAnnounceable(field, m_willHaveContextRoot);
        break;
    // The other texts are not part of the announcement and may come at any time.
    default:
        break;
    }
}

// Serves both text forms, the raw one from setText and the string from setField. The member is
// looked up before anything is stored, so an id that is not a text field throws without a change.
template <typename Text>
void WebRequestAttachment::storeText(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                     const Text& text)
{
    setOptionalStringField(*this, correlation, field, textMember(field), text);
    if (field == SERVERNAME) {
        m_serverNameSet = true;
    }
}

// The cases must match the text fields that setField lists. The default branch has no return and
// relies on throwInvalidFieldId not coming back.
std::optional<util::HashableString>& WebRequestAttachment::textMember(ATTACHMENT_FIELD_ID field)
{
    switch (field) {
    case CLIENT_IP:
        return m_clientIp;
    case REQUEST_METHOD:
        return m_requestMethod;
    case URI:
        return m_uri;
    case QUERY_STRING:
        return m_queryString;
    case HTTP_TAG:
        return m_httpTag;
    case REQUESTED_HOSTNAME:
        return m_requestedHostname;
    case REMOTE_ADDRESS:
        return m_remoteAddress;
    case APPLICATION_ID:
        return m_applicationId;
    case SERVERNAME:
        return m_serverName;
    case CONTEXTROOT:
        return m_contextRoot;
    default:
        throwInvalidFieldId(field);
    }
}

// Keeps the addresses in the order given, duplicates included. The list itself is made with the
// first one.
void WebRequestAttachment::appendForwardedFor(util::HashableString address)
{
    if (!m_forwardedFor) {
        m_forwardedFor.emplace();
    }
    m_forwardedFor->push_back(std::move(address));
}

void WebRequestAttachment::takeField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                     AttachmentValue&& value)
{
    // The entries a request brings many of, each text long more often than not.
    switch (field) {
    case REQUEST_HEADERS:
        m_requestHeaders.take(std::move(value), "! requestHeadersPtr");
        break;
    case RESPONSE_HEADERS:
        m_responseHeaders.take(std::move(value), "! responseHeadersPtr");
        break;
    case REQUEST_PARAMETERS:
    case REQUEST_COOKIES:
    case SERVER_VARIABLES: {
        KeyValuesMap& map = field == REQUEST_PARAMETERS ? m_requestParameters
                            : field == REQUEST_COOKIES  ? m_requestCookies
                                                        : m_serverVariables;
        // Checks the second half before the key is moved out, so a refused value is left whole.
        static_cast<void>(value.getMapValue());
        util::HashableString key = value.takeMapKey();
        map.add(std::move(key), value.takeMapValue());
        break;
    }
    case FORWARDED_FOR:
        appendForwardedFor(value.takeString());
        break;
    default:
        // Nothing has been moved on this path, so setField reads the value intact; it also raises
        // the ids nobody knows.
        setField(correlation, field, value);
        break;
    }
}

void WebRequestAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    switch (field) {
    case CLIENT_IP:
    case REQUEST_METHOD:
    case URI:
    case QUERY_STRING:
    case HTTP_TAG:
    case REQUESTED_HOSTNAME:
    case REMOTE_ADDRESS:
    case APPLICATION_ID:
    case SERVERNAME:
    case CONTEXTROOT:
        // The announcement is checked (and raised) before the value's type.
        announceText(field);
        storeText(correlation, field, value.getString());
        break;
    case REQUEST_HEADER_SIZE:
        // -1 is the unset mark for the sizes and the status, so a sensor that reports -1 gets the
        // same result as one that reports nothing.
        m_requestHeaderSize = static_cast<std::int32_t>(value.getInteger());
        break;
    case REQUEST_BODY_SIZE:
        m_requestBodySize = static_cast<std::int32_t>(value.getInteger());
        break;
    case RESPONSE_STATUS:
        m_responseStatus = static_cast<std::int32_t>(value.getInteger());
        break;
    case RESPONSE_HEADER_SIZE:
        m_responseHeaderSize = static_cast<std::int32_t>(value.getInteger());
        break;
    case RESPONSE_BODY_SIZE:
        m_responseBodySize = static_cast<std::int32_t>(value.getInteger());
        break;
    case REQUEST_HEADERS:
        m_requestHeaders.add(value, "! requestHeadersPtr");
        break;
    case RESPONSE_HEADERS:
        m_responseHeaders.add(value, "! responseHeadersPtr");
        break;
    case REQUEST_PARAMETERS:
        m_requestParameters.add(value.getMapKey(), value.getMapValue());
        break;
    case REQUEST_COOKIES:
        m_requestCookies.add(value.getMapKey(), value.getMapValue());
        break;
    case SERVER_VARIABLES:
        m_serverVariables.add(value.getMapKey(), value.getMapValue());
        break;
    case REQUEST_ATTRIBUTES:
        // Request attributes and session entries hold one value per key, the latest, whereas
        // headers, parameters, cookies and server variables collect each value added.
        m_requestAttributes.insertOrAssign(value.getMapKey(), value.getMapValue());
        break;
    case SESSION_ENTRIES:
        m_sessionEntries.insertOrAssign(value.getMapKey(), value.getMapValue());
        break;
    case FORWARDED_FOR:
        appendForwardedFor(value.getString());
        break;
    case WILLHAVE_SERVERNAME:
        // Announces a value that is still to come. The id of the field itself is passed, so an
        // error names that field and not its announcement.
        checkAnnounceable(SERVERNAME, m_willHaveServerName);
        break;
    case WILLHAVE_CONTEXTROOT:
        checkAnnounceable(CONTEXTROOT, m_willHaveContextRoot);
        break;
    case WILLHAVE_APPLICATIONID:
        checkAnnounceable(APPLICATION_ID, m_willHaveApplicationId);
        break;
    case REQUEST_HEADERS_MAP_SHARED_PTR:
        m_requestHeaders.share(value, "! requestHeadersPtr && ! oRequestHeaders");
        break;
    case RESPONSE_HEADERS_MAP_SHARED_PTR:
        m_responseHeaders.share(value, "! responseHeadersPtr && ! oResponseHeaders");
        break;
    default:
        throwInvalidFieldId(field);
    }
}

// The client-address mode is copied and stays fixed until the next call, while the URL settings
// are fetched through the kept pointer when span attributes are made. The attachment does not own
// the config, which has to outlive it.
void WebRequestAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_clientIpMaskingMode =
        static_cast<std::int32_t>(correlation.config().current().clientIpMaskingMode.get());
    m_defaultApplicationId = !correlation.startupConfig().defaultApplicationId.empty();
    m_runtimeConfig = &correlation.config();
}

std::string WebRequestAttachment::toUriMethodString() const
{
    return fmt::format("URI='{}', METHOD='{}'",
                       m_uri ? logging::getCapturedStringText(*m_uri) : std::string("<none>"),
                       m_requestMethod ? logging::getHashableStringPreview(*m_requestMethod)
                                       : std::string("<none>"));
}

// Call it before the fields are written or handed to a span: both empty them, and the key would
// then be built from empty texts. The pointers lead into the members and are used during the call
// alone.
sampling::SamplingKey WebRequestAttachment::getSamplingKey(const Correlation& correlation) const
{
    const auto field = [](const std::optional<util::HashableString>& value) {
        return value ? &*value : nullptr;
    };
    return detail::webRequestSamplingKey(correlation, sampling::AnalyzerType::WebRequest,
                                         field(m_uri), field(m_queryString),
                                         field(m_requestMethod));
}

// Gives the request to a span instead of the node message: method, client address, URI, query and
// status are unset at the end, so a node message written later does not repeat them. The server
// name and the header maps are read but stay in place.
void WebRequestAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                      SpanAttributes::OverwritePolicy policy)
{
    // Until applyCorrelationSettings has run there is no config to ask, and the unconfigured
    // settings are used.
    const UrlMaskingSettings settings =
        m_runtimeConfig ? m_runtimeConfig->urlMaskingSettings() : masking::unconfiguredSettings();
    const auto addText = [&](const char* key, const std::optional<util::HashableString>& value,
                             auto&& transform) {
        // A value known by its hash alone has an empty text too and gives no attribute.
        if (value && !value->empty()) {
            (void)attributes.add(util::HashableString(key), CaptureValue(transform(*value)),
                                 policy);
        }
    };
    const auto asIs = [](const util::HashableString& v) { return v; };
    addText("http.request.method", m_requestMethod, asIs);
    if (m_responseStatus != -1) {
        (void)attributes.add(util::HashableString("http.response.status_code"),
                             CaptureValue(std::int64_t{m_responseStatus}), policy);
    }
    addText("client.ip", m_clientIp,
            [&](const util::HashableString& v) { return maskClientIp(v, m_clientIpMaskingMode); });
    addText("url.path", m_uri, [&](const util::HashableString& v) {
        return masking::maskedIfEnabled(masking::maskUrl, v, settings);
    });
    addText("url.query", m_queryString, [&](const util::HashableString& v) {
        return masking::maskedIfEnabled(masking::maskQueryString, v, settings);
    });
    addText("http.server_name", m_serverName, asIs);

    detail::addHeaderAttributes(m_requestHeaders, attributes, "http.request.header.", policy,
                                settings);
    detail::addHeaderAttributes(m_responseHeaders, attributes, "http.response.header.", policy,
                                settings);
    // Disengaged, not just emptied as after a node message, so these fields count as not set
    // again. This must stay behind the last read above.
    m_requestMethod.reset();
    m_clientIp.reset();
    m_uri.reset();
    m_queryString.reset();
    m_responseStatus = -1;
}

std::string WebRequestAttachment::toString() const
{
    return fmt::format("uri={}, clientIP={}, requestMethod={}, queryString={}, httpTag={}, "
                       "requestedHostname={}, requestBodySize={}, requestHeaderSize={}",
                       text(m_uri), text(m_clientIp), text(m_requestMethod), text(m_queryString),
                       text(m_httpTag), text(m_requestedHostname), m_requestBodySize,
                       m_requestHeaderSize);
}

// Both outputs are overwritten in either case, so old content of the caller does not show through.
// One forwarded entry is enough for true, even an empty one, while the remote address needs a
// text. These raw texts are not what the node message carries: it takes the parsed containers
// given to setRemoteAddressContainer and setProxyAddresses.
bool WebRequestAttachment::getForwardedForAndRemoteAddress(
    std::vector<util::HashableString>& forwardedFor, util::HashableString& remoteAddress) const
{
    forwardedFor.clear();
    if (m_forwardedFor) {
        forwardedFor.assign(m_forwardedFor->begin(), m_forwardedFor->end());
    }
    remoteAddress = m_remoteAddress ? *m_remoteAddress : util::HashableString();
    return !forwardedFor.empty() || !remoteAddress.empty();
}

// The remote address is not part of the announcement, so it may also arrive after the first
// message. Once one has been written, a later container is not sent.
void WebRequestAttachment::setRemoteAddressContainer(util::IpContainer&& container)
{
    m_remoteAddressContainer = std::move(container);
    setChanged(true);
}

void WebRequestAttachment::setProxyAddresses(std::vector<util::IpContainer> addresses)
{
    // Checked before the list is replaced, so a late call throws and changes nothing. An empty
    // list announces the addresses as well.
    checkAnnounceable(FORWARDED_FOR, m_willHaveForwardedFor);
    m_proxyAddresses = std::move(addresses);
    setChanged(true);
}

// The output is overwritten with an empty string when no name is set. Writing the node message
// empties the name, so the result is false after that until a new one is set.
bool WebRequestAttachment::getServerName(util::HashableString& serverName) const
{
    serverName = m_serverName ? *m_serverName : util::HashableString();
    return hasContent(serverName);
}

void WebRequestAttachment::setServerName(util::HashableString serverName)
{
    // Setting the name also announces it, and a refused call leaves the old name in place.
    checkAnnounceable(SERVERNAME, m_willHaveServerName);
    m_serverName = std::move(serverName);
    m_serverNameSet = true;
    setChanged(true);
}

void WebRequestAttachment::setApplicationId(util::HashableString applicationId)
{
    checkAnnounceable(APPLICATION_ID, m_willHaveApplicationId);
    m_applicationId = std::move(applicationId);
    setChanged(true);
}

void WebRequestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Written back to front: the steps below run in the reverse of the wire order.
    WebRequestAttachmentMessageEncoder message = context.nodeEncoder->startWebRequest();
    // A configured default application id counts as a promise on the first run, so an id may still
    // be set after this message. It has to come before the announcement is written below.
    if (m_unsent && !m_willHaveApplicationId && m_defaultApplicationId) {
        m_willHaveApplicationId = true;
    }
    m_unsent = false;
    if (!m_announcementSent) {
        // The announcement goes out once, and the flags are settled with it: from here on
        // checkAnnounceable refuses a field whose flag is still false.
        m_announcementSent = true;
        auto willHave = message.startWillHave();
        willHave.writeForwardedFor(m_willHaveForwardedFor);
        willHave.writeContextRoot(m_willHaveContextRoot);
        willHave.writeServerName(m_willHaveServerName);
        willHave.writeApplicationId(m_willHaveApplicationId);
        willHave.writeOne3(1);
        willHave.writeOne2(1);
        willHave.writeOne1(1);
    }
    const UrlMaskingSettings settings = context.correlation.config().urlMaskingSettings();
    // Unmasked texts are written as they are, without a copy.
    const bool maskTexts = masking::isMaskingEnabled(settings);
    writeAndClear(m_clientIp, [&](const auto& v) {
        // maskClientIp returns by value, so testing the mode here spares the unmasked case a copy.
        if (m_clientIpMaskingMode == 0) {
            message.writeClientIp(v);
        } else {
            message.writeClientIp(maskClientIp(v, m_clientIpMaskingMode));
        }
    });
    writeAndClear(m_requestMethod, [&](const auto& v) { message.writeRequestMethod(v); });
    writeAndClear(m_uri, [&](const auto& v) {
        if (maskTexts) {
            message.writeUri(masking::maskUrl(v, settings));
        } else {
            message.writeUri(v);
        }
    });
    writeAndClear(m_queryString, [&](const auto& v) {
        if (maskTexts) {
            message.writeQueryString(masking::maskQueryString(v, settings));
        } else {
            message.writeQueryString(v);
        }
    });
    writeAndClear(m_httpTag, [&](const auto& v) { message.writeHttpTag(v); });
    writeAndClear(m_requestedHostname, [&](const auto& v) { message.writeHostName(v); });
    writeInteger(
        m_requestHeaderSize, [](auto& e, std::int32_t v) { e.writeRequestHeaderSize(v); }, message);
    writeInteger(
        m_requestBodySize, [](auto& e, std::int32_t v) { e.writeRequestBodySize(v); }, message);
    // Credentials leave only as the placeholder; parameters are query values, cookies are
    // credentials themselves.
    const std::string_view placeholder =
        masking::getMaskPlaceholder(settings, masking::MaskType::VALUE);
    // The settings go in by address and the placeholder is a view, so both have to stay alive for
    // the writes below. Parameters follow the query-parameter setting, while cookies get their own
    // rule further down.
    const detail::ValueRedaction headers{false, true, &settings, placeholder};
    const detail::ValueRedaction parameters{settings.maskQueryParameters != 0, false, &settings,
                                            placeholder};
    const detail::ValueRedaction none{};
    detail::writeHeaders(
        m_requestHeaders, [&] { return message.startRequestHeaders(); }, headers);
    writePairs(m_requestAttributes, [&] { return message.startRequestAttributes(); });
    // writePairs reads the map as const and leaves it full, so without this the next message would
    // repeat the entries.
    m_requestAttributes.clear();
    writePairs(m_sessionEntries, [&] { return message.startSessionEntries(); });
    m_sessionEntries.clear();
    // The rule for the Cookie header is worked out just when there are cookies to write.
    if (!m_requestCookies.empty()) {
        const detail::ValueRedaction cookies{
            masking::isRedactedHeader(settings, util::HashableString("Cookie")), false, &settings,
            placeholder};
        detail::writeKeyValueLists(
            m_requestCookies, [&] { return message.startRequestCookies(); }, cookies);
    }
    m_requestCookies.clear();
    detail::writeKeyValueLists(
        m_serverVariables, [&] { return message.startServerVariables(); }, none);
    m_serverVariables.clear();
    detail::writeKeyValueLists(
        m_requestParameters, [&] { return message.startParameters(); }, parameters);
    m_requestParameters.clear();
    // Setting a name or context root also announces it, so these tests hold to one rule: nothing
    // goes out that the announcement denied.
    if (m_willHaveServerName) {
        writeAndClear(m_serverName, [&](const auto& v) { message.writeServerName(v); });
    }
    if (m_willHaveContextRoot) {
        writeAndClear(m_contextRoot, [&](const auto& v) { message.writeContextRoot(v); });
    }
    // The id is sent once per request. The flag is needed because the member stays engaged after
    // writing, and an id set later would otherwise go out again.
    if (m_willHaveApplicationId && m_applicationId && !m_applicationIdSent) {
        writeAndClear(m_applicationId, [&](const auto& v) { message.writeApplicationId(v); });
        m_applicationIdSent = true;
    }
    if (!m_proxyAddressesSent && m_willHaveForwardedFor && m_proxyAddresses &&
        !m_proxyAddresses->empty()) {
        // Hops 1, 2, 3 are started as 3, 2, 1, so the wire has them in the order of the list.
        for (auto it = m_proxyAddresses->rbegin(); it != m_proxyAddresses->rend(); ++it) {
            // A hop without address and port is left out. The list counts as sent even when no hop
            // was worth writing.
            if (worthWriting(*it)) {
                auto container = message.startProxyAddresses();
                if (m_clientIpMaskingMode == 0) {
                    protostream::encodeIpContainer(container, *it);
                } else {
                    protostream::encodeIpContainer(container,
                                                   maskAddresses(*it, m_clientIpMaskingMode));
                }
            }
        }
        m_proxyAddresses->clear();
        m_proxyAddressesSent = true;
    }
    // Unlike the proxy list, a container with nothing in it does not count as sent, so a better
    // one can still follow.
    if (!m_remoteAddressSent && m_remoteAddressContainer &&
        worthWriting(*m_remoteAddressContainer)) {
        auto container = message.startRemoteAddress();
        if (m_clientIpMaskingMode == 0) {
            protostream::encodeIpContainer(container, *m_remoteAddressContainer);
        } else {
            protostream::encodeIpContainer(
                container, maskAddresses(*m_remoteAddressContainer, m_clientIpMaskingMode));
        }
        m_remoteAddressContainer.reset();
        m_remoteAddressSent = true;
    }
    // Response values that came early stay in their members while more messages follow; a run that
    // is not final leaves them untouched.
    if (context.final) {
        writeInteger(
            m_responseStatus, [](auto& e, std::int32_t v) { e.writeResponseStatus(v); }, message);
        writeInteger(
            m_responseHeaderSize, [](auto& e, std::int32_t v) { e.writeResponseHeaderSize(v); },
            message);
        writeInteger(
            m_responseBodySize, [](auto& e, std::int32_t v) { e.writeResponseBodySize(v); },
            message);
        if (m_applicationId && !m_applicationIdSent) {
            writeAndClear(m_applicationId, [&](const auto& v) { message.writeApplicationId(v); });
            m_applicationIdSent = true;
        }
        detail::writeHeaders(
            m_responseHeaders, [&] { return message.startResponseHeaders(); }, headers);
    }
    // Response headers waiting for the final message still have their texts in the storage, and a
    // reset now would pull them away.
    if (storageUnused()) {
        // Everything written is consumed: a long-lived request's later entries reuse the
        // storage instead of growing it.
        m_texts.reset();
    }
}

// Tests the maps that put their texts into the common storage. A further map placed there has to
// be added here, or the reset would leave its entries pointing at reused memory. Request
// attributes and session entries are not tested because they hold strings of their own. A
// direction without a map counts as unused.
bool WebRequestAttachment::storageUnused() const noexcept
{
    const auto unused = [](const HeaderDirection& headers) {
        const KeyValuesMap* map = headers.get();
        return map == nullptr || map->empty();
    };
    return unused(m_requestHeaders) && unused(m_responseHeaders) && m_requestCookies.empty() &&
           m_serverVariables.empty() && m_requestParameters.empty();
}

} // namespace correlation
