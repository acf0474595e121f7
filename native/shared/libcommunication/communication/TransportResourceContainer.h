#pragma once

namespace communication {

/// What a successful availability check hands on to the transport that switches to its URL
/// (an open connection); each kind of transport knows its own kind of container.
class TransportResourceContainer {
public:
    virtual ~TransportResourceContainer() = default;
};

} // namespace communication
