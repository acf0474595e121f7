#include <agent/communication/dispatcher/Connection.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/detail/EnvelopePacker.h>

#include <protocols/dispatching/TenantEnvelope.pb-c.h>
#include <protocols/dispatching/Version.pb-c.h>

#include <algorithm>
#include <cstring>

namespace agent::communication::dispatcher {

namespace {

using EnvelopeContainerMessage = Message<Protocols__Dispatching__EnvelopeContainer,
                                         protocols__dispatching__envelope_container__init>;
using TenantEnvelopeMessage =
    Message<Protocols__Dispatching__TenantEnvelope, protocols__dispatching__tenant_envelope__init>;
using VersionMessage =
    Message<Protocols__Dispatching__Version, protocols__dispatching__version__init>;

/// The build time stamp is plain ASCII.
constexpr std::uint16_t CCSID_ASCII = 367;

char* copyText(MessageAllocator& allocator, const std::string& text)
{
    auto* copy = static_cast<char*>(allocator.alloc(text.size() + 1));
    if (copy == nullptr) {
        throw OutOfMessageBuffersException(text.size() + 1);
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

/// The container with its one tenant envelope and the header fields every exchange repeats.
UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer>
createContainer(MessageAllocator& allocator, const AgentInformation& info)
{
    UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer> container(
        EnvelopeContainerMessage::create(allocator));
    auto** slots = static_cast<Protocols__Dispatching__TenantEnvelope**>(
        allocator.alloc(sizeof(Protocols__Dispatching__TenantEnvelope*)));
    if (slots == nullptr) {
        throw OutOfMessageBuffersException(sizeof(Protocols__Dispatching__TenantEnvelope*));
    }
    container->envelope = slots;
    slots[0] = TenantEnvelopeMessage::create(allocator);
    container->n_envelope = 1;
    Protocols__Dispatching__TenantEnvelope& tenant = *slots[0];
    if (!info.tenantUUID.empty()) {
        tenant.tenantuuid = copyText(allocator, info.tenantUUID);
    }
    if (!info.tenantToken.empty()) {
        tenant.tenanttoken = copyText(allocator, info.tenantToken);
    }
    if (info.shardKey != 0) {
        tenant.has_stickyroutingshardkey = true;
        tenant.stickyroutingshardkey = static_cast<std::int64_t>(info.shardKey);
    }
    tenant.senderversion = VersionMessage::create(allocator);
    tenant.senderversion->major_ = static_cast<std::uint32_t>(info.version.major);
    tenant.senderversion->minor_ = static_cast<std::uint32_t>(info.version.minor);
    tenant.senderversion->revision = static_cast<std::uint32_t>(info.version.revision);
    tenant.senderversion->timestamp = MessageBase::createString(
        allocator, info.version.timestamp.data(), info.version.timestamp.size(), CCSID_ASCII);
    return container;
}

} // namespace

Connection::Connection(ConnectionList& list, MessageAllocator& allocator,
                       const AgentInformation& info)
    : m_list(list), m_allocator(allocator), m_info(info)
{
    m_container = createContainer(allocator, info).release();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.connections.push_back(this);
    ++list.count;
}

Connection::~Connection()
{
    {
        std::lock_guard<std::mutex> lock(m_list.mutex);
        std::erase(m_list.connections, this);
        m_list.count = m_list.connections.size();
    }
    // Records of an exchange that never finished may live in other allocators.
    detail::clearMessages(getTenantEnvelope());
    MessageAllocator::freeMessage(&m_container->base, m_allocator);
}

void Connection::setTransport(std::unique_ptr<::communication::Transport> transport)
{
    // The old transport ends outside the locks.
    std::unique_ptr<::communication::Transport> old = std::move(transport);
    std::lock_guard<std::mutex> listLock(m_list.mutex);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_transport.swap(old);
}

std::unique_ptr<::communication::Transport> Connection::takeTransport()
{
    std::lock_guard<std::mutex> listLock(m_list.mutex);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return std::move(m_transport);
}

} // namespace agent::communication::dispatcher
