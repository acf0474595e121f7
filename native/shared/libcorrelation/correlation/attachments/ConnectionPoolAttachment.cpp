// The connection-pool attachment: its special fields, message, aggregation hash, host items
// and span attributes.

#include <correlation/attachments/AttachmentKinds.h>

#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/HostnameResolvableAttachment.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/Encoding.h>
#include <protostream/attachment/ConnectionPoolAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/IpContainer.h>

#include <util/IpContainer.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>

namespace correlation {

namespace connectionpool {

constexpr std::int32_t LOCAL_TOPOLOGY = 5;

bool hasValue(const util::HashableString& text) noexcept
{
    return !text.empty() || text.hash() != 0;
}

/// Every address of `part` (family and bytes) is in `whole`.
bool containedIn(const util::IpContainer& part, const util::IpContainer& whole)
{
    return std::all_of(part.addresses().begin(), part.addresses().end(),
                       [&](const util::IpContainer::Address& address) {
                           return std::find(whole.addresses().begin(), whole.addresses().end(),
                                            address) != whole.addresses().end();
                       });
}

void addText(SpanAttributes& attributes, const char* key, const util::HashableString& value,
             SpanAttributes::OverwritePolicy policy)
{
    if (!value.empty()) {
        static_cast<void>(attributes.add(util::HashableString(key), CaptureValue(value), policy));
    }
}

void addNumber(SpanAttributes& attributes, const char* key, std::int64_t value,
               SpanAttributes::OverwritePolicy policy)
{
    static_cast<void>(attributes.add(util::HashableString(key), CaptureValue(value), policy));
}

} // namespace connectionpool

void ConnectionPoolAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    setSpanAttributePropagation(correlation.config().getSpanAttributePropagationSet() != nullptr);
}

void ConnectionPoolAttachment::setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                               const AttachmentValue& value)
{
    switch (field) {
    case URL: {
        // Data-source names often carry credentials; they never reach the attachment.
        util::HashableString url = value.getString();
        removeConnectionStringCredentials(correlation, url);
        setTextField(*this, correlation, field, m_url, url);
        return;
    }
    case DBHOST:
        if (m_topology == connectionpool::LOCAL_TOPOLOGY || hostnameFieldId() == NO_FIELD) {
            if (!m_unresolvableHost) {
                m_unresolvableHost.emplace();
            }
            setTextField(*this, correlation, field, *m_unresolvableHost, value.getString());
        } else {
            setTextField(*this, correlation, field, m_dbHost, value.getString());
        }
        return;
    case TOPOLOGY:
        m_topology = std::max<std::int32_t>(static_cast<std::int32_t>(value.getInteger()), 0);
        if (m_topology == connectionpool::LOCAL_TOPOLOGY) {
            m_dbHost = util::HashableString("localhost");
        }
        return;
    case DBHOST_NOT_RESOLVABLE:
        // No resolution for a host the sensor knows to be unresolvable.
        if (value.getInteger() != 0) {
            setHostnameFields(NO_FIELD, NO_FIELD);
        } else {
            setHostnameFields(HOST_FIELD, PORT_FIELD);
        }
        setHostnameResolvable(true);
        return;
    default:
        throwInvalidFieldId(field);
    }
}

bool ConnectionPoolAttachment::deriveServiceType() noexcept
{
    if (m_methodType >= 232) {
        return false;
    }
    if (const std::optional<std::int32_t> serviceType = serviceTypeOfMethodType(m_methodType)) {
        m_serviceType = *serviceType;
        return true;
    }
    m_serviceType = 200;
    setChanged(true);
    return false;
}

std::string ConnectionPoolAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("serviceType={}, methodType={}, poolName={}, dbName={}, dbType={}, url={}, "
                       "instanceName={}, collectionName={}, hostname={}, aggregationMechanism={}",
                       serviceTypeName(m_serviceType), methodTypeName(m_methodType),
                       getCapturedStringText(m_name), getCapturedStringText(m_db),
                       getCapturedStringText(m_dbType), getCapturedStringText(m_url),
                       getCapturedStringText(m_instanceName),
                       getCapturedStringText(m_collectionName), getCapturedStringText(m_dbHost),
                       aggregationMechanismName(m_aggregationMechanism));
}

std::uint64_t ConnectionPoolAttachment::getAggregationHash(const Correlation&) const
{
    if (m_aggregationHash != 0) {
        return m_aggregationHash;
    }
    const std::uint64_t base = m_name.getHash() + m_db.getHash() +
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(m_methodType));
    m_aggregationHash = base;
    const auto mechanism =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(m_aggregationMechanism));
    switch (m_aggregationMechanism) {
    case 1:
    case 3:
    case 6:
    case 8:
        m_aggregationHash = base + m_url.getHash() + m_instanceName.getHash() +
                            m_collectionName.getHash() + m_dbHost.getHash();
        break;
    case 15:
    case 16:
        m_aggregationHash = base + mechanism + m_instanceName.getHash();
        break;
    case 2:
    case 4:
        m_aggregationHash = base + mechanism + m_instanceName.getHash() + m_collectionName.getHash();
        break;
    case 9:
    case 10:
        m_aggregationHash = base + mechanism + m_url.getHash() + m_instanceName.getHash() +
                            m_collectionName.getHash();
        break;
    default:
        break;
    }
    return m_aggregationHash;
}

void ConnectionPoolAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    namespace attachment = protostream::protocols::messages::attachment;
    auto message = context.nodeEncoder->startConnectionPool();
    if ((m_unsent || multi() != 0 || isGlobal()) && version() != 0) {
        const std::int32_t version = this->version();
        message.writeServiceDetectionSemanticsVersion(
            static_cast<attachment::CONNECTION_POOL_ATTACHMENT_SDS_VERSION>(
                version >= 1 && version <= 3 ? version : -1));
    }
    m_unsent = false;
    if (m_serviceType == -1) {
        m_serviceType = m_methodType;
    }
    message.writeServiceType(m_serviceType);
    if (m_id >= 0) {
        message.writeId(m_id);
    }
    if (m_size >= 0) {
        message.writePoolSize(m_size);
    }
    message.writePoolName(m_name);
    message.writeDbName(m_db);
    message.writeUrl(m_url);
    message.writeDbInstanceName(m_instanceName);
    message.writeCollectionName(m_collectionName);
    message.writeDbHost(m_unresolvableHost ? *m_unresolvableHost : m_dbHost);
    message.writeDbType(m_dbType);
    message.writePoolUsername(m_poolUsername);
    message.writePath(m_path);
    if (m_poolType != -1) {
        message.writePoolType(m_poolType);
    }
    if (m_occupiedPoolSize >= 0) {
        message.writeOccupiedPoolSize(m_occupiedPoolSize);
    }
    message.writeUsername(m_username);
    message.writeTopology(static_cast<attachment::CONNECTION_POOL_TOPOLOGY>(m_topology));
    auto container = message.startHostIpContainer();
    protostream::encodeIpContainers(container, m_hostItems, m_portNo);
}

bool ConnectionPoolAttachment::getHostname(util::HashableString& hostname) const
{
    if (!connectionpool::hasValue(m_dbHost)) {
        return false;
    }
    hostname = m_dbHost;
    return true;
}

bool ConnectionPoolAttachment::hasResolvedHost() const noexcept
{
    return std::any_of(m_hostItems.begin(), m_hostItems.end(), [](const auto& item) {
        return item && (!item->addresses().empty() || item->port() >= 0);
    });
}

void ConnectionPoolAttachment::setResolvedHost(std::shared_ptr<const util::IpContainer> addresses)
{
    if (!addresses) {
        return;
    }
    for (std::shared_ptr<const util::IpContainer>& item : m_hostItems) {
        if (!item) {
            continue;
        }
        if (connectionpool::containedIn(*addresses, *item) ||
            connectionpool::containedIn(*item, *addresses)) {
            if (addresses->addresses().size() >= item->addresses().size()) {
                item = std::move(addresses);
                setChanged(true);
            }
            return;
        }
    }
    m_hostItems.push_back(std::move(addresses));
    setChanged(true);
}

std::string ConnectionPoolAttachment::getIpContainerString() const
{
    std::string text;
    for (const auto& item : m_hostItems) {
        if (!text.empty()) {
            text += ", ";
        }
        text += ipContainerText(item.get());
    }
    return text;
}

std::optional<Attachment::PropagatedSpanAttribute>
ConnectionPoolAttachment::getPropagatedSpanAttribute() const
{
    const std::optional<std::string_view> operation = operationNameOfMethodType(m_methodType);
    if (!isSpanAttributePropagation() || !operation) {
        return std::nullopt;
    }
    SpanAttributes attributes;
    static_cast<void>(attributes.add(util::HashableString("db.operation.name"),
                                     CaptureValue(util::HashableString(*operation)),
                                     SpanAttributes::Overwrite));
    return PropagatedSpanAttribute{std::move(attributes), SpanAttributes::Overwrite};
}

void ConnectionPoolAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                          SpanAttributes::OverwritePolicy policy)
{
    using connectionpool::addNumber;
    using connectionpool::addText;
    // The host fields stay in the attachment: the pool keeps them after a span copy.
    if (connectionpool::hasValue(m_dbHost)) {
        static_cast<void>(
            attributes.add(util::HashableString("server.address"), CaptureValue(m_dbHost), policy));
    }
    if (m_portNo != -1) {
        addNumber(attributes, "server.port", m_portNo, policy);
    }
    addNumber(attributes, "__qv.attr2att.cp.attachment.sds.version",
              version() != 0 ? version() : 2, policy);
    addNumber(attributes, "__qv.attr2att.cp.attachment.topology", m_topology, policy);
    if (!m_db.empty() && !m_instanceName.empty()) {
        addText(attributes, "db.namespace",
                util::HashableString(fmt::format("{}.{}", m_db.bytes(), m_instanceName.bytes())),
                policy);
    } else {
        addText(attributes, "db.namespace", m_db.empty() ? m_instanceName : m_db, policy);
    }
    if (const std::optional<std::string_view> system = dbSystemOfDbType(m_dbType.bytes())) {
        addText(attributes, "db.system", util::HashableString(*system), policy);
        if (*system != m_dbType.bytes()) {
            addText(attributes, "__qv.attr2att.cp.attachment.db.type", m_dbType, policy);
        }
    } else {
        addText(attributes, "db.system", m_dbType, policy);
    }
    addText(attributes, "__qv.attr2att.cp.attachment.username", m_username, policy);
    addText(attributes, "__qv.attr2att.cp.attachment.pool.username", m_poolUsername, policy);
    addText(attributes, "__qv.attr2att.cp.attachment.db.name", m_db, policy);
    addText(attributes, "__qv.attr2att.cp.attachment.instance.name", m_instanceName, policy);
    if (const std::optional<std::string_view> operation = operationNameOfMethodType(m_methodType)) {
        addText(attributes, "db.operation.name", util::HashableString(*operation), policy);
    }
    addText(attributes, "db.connection_string", m_url, policy);
    addText(attributes, "db.collection.name", m_collectionName, policy);
    addNumber(attributes, "__qv.attr2att.cp.attachment.service.type", m_serviceType, policy);
    if (m_hostItems.size() == 1 && m_hostItems.front() &&
        !m_hostItems.front()->addresses().empty()) {
        std::vector<CaptureValue> ips;
        for (const util::IpContainer::Address& address : m_hostItems.front()->addresses()) {
            ips.emplace_back(util::HashableString(ipAddressText(address.type(), address.bytes().data())));
        }
        static_cast<void>(attributes.add(
            Attribute(util::HashableString("server.resolved_ips"), std::move(ips)), policy));
    }
}

std::shared_ptr<Attachment> cloneConnectionPoolAttachment(const ConnectionPoolAttachment& source,
                                                          Correlation& correlation)
{
    try {
        std::shared_ptr<Attachment> made = correlation.allocateAttachment(attachmenttype::CONNECTION_POOL);
        auto* copy = dynamic_cast<ConnectionPoolAttachment*>(made.get());
        if (copy == nullptr) {
            return nullptr;
        }
        copy->setVersion(source.version());
        copy->copyFieldsFrom(source);
        copy->setHostnameFields(source.hostnameFieldId(), source.portFieldId());
        copy->setHostnameResolvable(source.isHostnameResolvable());
        copy->m_serviceType = source.m_serviceType;
        copy->m_topology = source.m_topology;
        copy->m_url = source.m_url;
        copy->m_dbHost = source.m_dbHost;
        copy->m_unresolvableHost = source.m_unresolvableHost;
        copy->m_hostItems = source.m_hostItems;
        return made;
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace correlation
