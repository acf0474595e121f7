#pragma once

namespace agent::communication::dispatcher {

class Connection;

/// A connection as its creator holds it; deleted through this interface.
class ISyncConnection {
public:
    virtual ~ISyncConnection() = default;
    virtual Connection& getConnection() noexcept = 0;

protected:
    ISyncConnection() = default;
    ISyncConnection(const ISyncConnection&) = default;
    ISyncConnection& operator=(const ISyncConnection&) = default;
};

} // namespace agent::communication::dispatcher
