#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace agent::communication::dispatcher {

class Connection;

/// Every connection of the dispatcher registers here. Whoever needs several connections at
/// once takes `mutex` first, then the connections' own mutexes in list order.
struct ConnectionList {
    std::mutex mutex;
    std::vector<Connection*> connections;
    std::size_t count = 0;
};

} // namespace agent::communication::dispatcher
