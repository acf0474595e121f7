#pragma once

// The unit over which the dispatcher talks to the server: one transport, one envelope
// container filled per exchange, and a lock that serialises the exchanges on it.

#include <agent/communication/dispatcher/AgentInformation.h>
#include <agent/communication/dispatcher/ISyncConnection.h>
#include <communication/Transport.h>
#include <util/GrowingByteBuffer.h>

#include <protocols/dispatching/EnvelopeContainer.pb-c.h>

#include <memory>
#include <mutex>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace agent::communication::dispatcher {

struct ConnectionList;

class Connection {
public:
    /// Builds the envelope container with its one tenant envelope from the agent information
    /// (OutOfMessageBuffersException when the allocator refuses) and registers in the list.
    Connection(ConnectionList& list, MessageAllocator& allocator, const AgentInformation& info);
    /// Leaves the list (every entry that points here) and frees the container.
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Whether a URL switch moves this connection along.
    virtual bool followsUrlSwitch() const { return true; }

    /// Serialises exchanges and transport changes on this connection.
    std::recursive_mutex& getMutex() noexcept { return m_mutex; }
    /// May be null; use under getMutex(), or under the list's mutex for the operations a
    /// transport allows from any thread (setTimeout, interrupt).
    ::communication::Transport* getTransport() noexcept { return m_transport.get(); }
    /// Replace the transport under the list's mutex and then this connection's, so that a
    /// holder of either finds it stable; call them with neither held.
    void setTransport(std::unique_ptr<::communication::Transport> transport);
    std::unique_ptr<::communication::Transport> takeTransport();

    Protocols__Dispatching__EnvelopeContainer& getEnvelopeContainer() noexcept
    {
        return *m_container;
    }
    /// The one tenant envelope; its `message` field is filled per exchange.
    Protocols__Dispatching__TenantEnvelope& getTenantEnvelope() noexcept
    {
        return *m_container->envelope[0];
    }
    /// Where the container is packed; 1024 bytes at first, growing.
    util::GrowingByteBuffer& getBuffer() noexcept { return m_buffer; }
    MessageAllocator& getAllocator() noexcept { return m_allocator; }
    const AgentInformation& getAgentInformation() const noexcept { return m_info; }

private:
    ConnectionList& m_list;
    MessageAllocator& m_allocator;
    std::unique_ptr<::communication::Transport> m_transport;
    Protocols__Dispatching__EnvelopeContainer* m_container = nullptr;
    util::GrowingByteBuffer m_buffer{1024};
    std::recursive_mutex m_mutex;
    AgentInformation m_info;
};

/// A connection that follows the current server address, held by its creator.
class SyncConnection : public Connection, public ISyncConnection {
public:
    using Connection::Connection;
    Connection& getConnection() noexcept override { return *this; }
};

/// A connection fixed to one URL.
class PinnedSyncConnection : public SyncConnection {
public:
    using SyncConnection::SyncConnection;
    bool followsUrlSwitch() const override { return false; }
};

} // namespace agent::communication::dispatcher
