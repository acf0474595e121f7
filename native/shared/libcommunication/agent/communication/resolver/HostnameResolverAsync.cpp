/*
 * Resolves host names through c-ares and keeps the answers in a small cache with two entries per
 * bucket. queue() starts a query for a key, process() or a getIpContainer() call drives the
 * sockets, and queryCallback() writes the answer into the entry's live container, from which
 * callers get copies. The front channel takes new queries, while those behind it only finish
 * theirs. m_lock guards the cache and the channels, and the c-ares callbacks run on the thread
 * that holds it. resolveHosts() runs this whole cycle for a list of hosts, up to a deadline.
 */
#include <agent/communication/resolver/HostnameResolverAsync.h>

#include <basics/net/IpAddress.h>
#include <basics/string/AsciiCase.h>
#include <osapi/SystemIdentity.h>
#include <util/CAresException.h>
#include <util/CaseFolding.h>
#include <util/Log.h>
#include <util/Result.h>
#include <util/ThrowWithLocation.h>
#include <util/UrlParts.h>
#include <util/ccsid/Ccsid.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

namespace agent::communication {

namespace {

constexpr const char* RESOLVER_PREFIX = "HostnameResolverAsync: ";

// Nanoseconds of the steady clock, so that a change of the system time neither ages nor renews a
// cache entry. Only differences between two values mean anything.
std::int64_t resolverNowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "[::1]" becomes "::1"; a text with just one of the brackets comes back unchanged. The result
// points into the argument's characters and must not outlive them.
std::string_view stripBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

util::HashableString hostText(const basics::string::EncodedStringView& host)
{
    return util::HashableString(
        basics::string::EncodedString(host.bytes().data(), host.bytes().size(), host.ccsid()));
}

std::shared_ptr<util::IpContainer> emptyLiveResult()
{
    auto result = std::make_shared<util::IpContainer>();
    result->setText(util::HashableString(std::string_view()));
    return result;
}

// bytes points at a raw address in network order. The state is set along with the address, so that
// a family that has an address no longer counts as pending.
void addResolvedAddress(util::IpContainer& container, std::int32_t type, const void* bytes)
{
    container.addAddress(type, static_cast<const std::uint8_t*>(bytes));
    container.setState(type, util::IpContainer::State::RESOLVED);
}

} // namespace

// The state of one running query. queue() hands it to c-ares as a raw pointer and queryCallback()
// takes the ownership back. entry and channel are not owned and have to stay valid until the
// callback has run.
struct HostnameResolverAsync::QueryContext {
    ResolverCacheEntry* entry = nullptr;
    /// The container current when the query started: a late answer never lands in the
    /// container of another key that took the entry over meanwhile.
    std::shared_ptr<util::IpContainer> result;
    /// The host asked for, for the log lines (the entry may serve another host by then).
    util::HashableString host;
    util::Log* log = nullptr;
    // Null when verbose logging was off as the query started; switching it later does not change
    // the logging of this query.
    util::Log* verboseLog = nullptr;
    ResolverChannel* channel = nullptr;
};

HostnameResolverAsync::HostnameResolverAsync(util::Log* log,
                                             std::chrono::milliseconds refreshPeriod,
                                             util::RuntimeBooleanProperty verboseLogging,
                                             util::RuntimeBooleanProperty requestsDisabled,
                                             std::string nameServers)
    : m_log(log), m_refreshPeriod(refreshPeriod), m_verboseLogging(std::move(verboseLogging)),
      m_requestsDisabled(std::move(requestsDisabled)), m_nameServers(std::move(nameServers))
{
    std::string hostName;
    const util::Result read = osapi::getHostName(hostName);
    if (read.isError()) {
        UTIL_THROW(util::CAresException("Cannot get host name: " + read.message()));
    }
    m_ownHostName = util::toLowerAscii(hostName.data(), hostName.size());

    // The shared answer for each localhost request. IPv6 is marked as failed, not left pending, so
    // that a caller who waits until neither family is pending is done at once.
    auto localhost = std::make_shared<util::IpContainer>();
    localhost->setText(util::HashableString(std::string_view("localhost")));
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    addResolvedAddress(*localhost, util::IpContainer::IPv4, loopback);
    localhost->setState(util::IpContainer::IPv6, util::IpContainer::State::FAILED,
                        "no ipv6 address for localhost");
    m_localhostResult = std::move(localhost);

    for (ResolverCacheEntry& entry : m_cache) {
        entry.host = util::HashableString(std::string_view());
    }
    m_lastChannelSwitch = resolverNowNanos();
    // The first channel is made here so that a c-ares set-up error or an unusable name server list
    // shows at construction. Later failures, in refreshChannel(), are only logged.
    int status = ARES_SUCCESS;
    std::unique_ptr<ResolverChannel> first = createChannel(status);
    if (!first) {
        UTIL_THROW(util::CAresException(ares_strerror(status)));
    }
    m_channels.push_back(std::move(first));
}

HostnameResolverAsync::~HostnameResolverAsync()
{
    std::lock_guard lock(m_lock);
    // c-ares cancels the queries of a channel it destroys and runs their callbacks, which
    // still find their channel record and cache entry.
    for (std::unique_ptr<ResolverChannel>& channel : m_channels) {
        destroyChannel(channel);
    }
    m_channels.clear();
}

// Returns null on failure, with the c-ares error in status. The record exists before c-ares starts
// because its address becomes the callback data; moving the unique_ptr within m_channels leaves
// that address valid.
std::unique_ptr<ResolverChannel> HostnameResolverAsync::createChannel(int& status)
{
    auto record = std::make_unique<ResolverChannel>();
    ares_options options{};
    options.sock_state_cb = &HostnameResolverAsync::socketStateCallback;
    options.sock_state_cb_data = record.get();
    status = ares_init_options(&record->channel, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
        return nullptr;
    }
    // A list given by the owner replaces the servers that c-ares took from the system
    // configuration; without one, those stay.
    if (!m_nameServers.empty()) {
        status = ares_set_servers_ports_csv(record->channel, m_nameServers.c_str());
        if (status != ARES_SUCCESS) {
            ares_destroy(record->channel);
            return nullptr;
        }
    }
    return record;
}

// ares_destroy() runs the callbacks of the open queries and reports closed sockets, and both write
// to the record. So the record is released only after it. A null argument is accepted.
void HostnameResolverAsync::destroyChannel(std::unique_ptr<ResolverChannel>& channel)
{
    if (channel && channel->channel != nullptr) {
        ares_destroy(channel->channel);
        channel->channel = nullptr;
    }
    channel.reset();
}

// c-ares reports here which events it wants for a socket, and process() and processLocked() poll
// the map this fills. When neither direction is wanted, c-ares has finished with the socket, which
// must then leave the map, since its number may be reused for something else.
void HostnameResolverAsync::socketStateCallback(void* data, ares_socket_t socket, int readable,
                                                int writable)
{
    auto* channel = static_cast<ResolverChannel*>(data);
    try {
        short events = 0;
        if (readable != 0) {
            events |= POLLIN | POLLRDNORM;
        }
        if (writable != 0) {
            events |= POLLOUT | POLLWRNORM;
        }
        if (events == 0) {
            channel->sockets.erase(socket);
        } else {
            channel->sockets[socket] = events;
        }
    } catch (...) {
        // No exception may pass through the C code of c-ares. The socket map can now lack an
        // entry, so the flag makes processLocked() drop the whole channel.
        channel->broken = true;
    }
}

// The servers in the channel's order, joined by commas, used to compare two channels and by
// getNameServers(). The server ::1 with UDP port 5353 gives "[::1]:5353": the brackets keep the
// port apart from the colons of the address. Port 0 adds no port text.
std::string HostnameResolverAsync::serversText(ares_channel channel)
{
    // ares_get_servers_csv is newer than the c-ares we build against; this is its format.
    ares_addr_port_node* servers = nullptr;
    if (channel == nullptr || ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) {
        return {};
    }
    std::string out;
    for (const ares_addr_port_node* node = servers; node != nullptr; node = node->next) {
        char address[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(node->family, &node->addr, address, sizeof(address)) == nullptr) {
            continue;
        }
        if (!out.empty()) {
            out += ',';
        }
        const bool v6 = node->family == AF_INET6;
        out += v6 ? "[" : "";
        out += address;
        out += v6 ? "]" : "";
        if (node->udp_port != 0) {
            out += ':' + std::to_string(node->udp_port);
        }
    }
    ares_free_data(servers);
    return out;
}

// Needs m_lock. When the refresh period since the last switch is over, this builds a candidate
// channel, for which c-ares reads the system configuration anew, and puts it in front only if its
// server list differs. That is how changed name servers are picked up while the process runs. If
// there is no channel at all, the candidate is taken whatever the time.
void HostnameResolverAsync::refreshChannel()
{
    const std::int64_t now = resolverNowNanos();
    const std::int64_t period =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_refreshPeriod).count();
    if (!m_channels.empty() && now - m_lastChannelSwitch < period) {
        return;
    }
    int status = ARES_SUCCESS;
    std::unique_ptr<ResolverChannel> candidate = createChannel(status);
    if (!candidate) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "{}ares_init_options failed with {}", RESOLVER_PREFIX,
                                    ares_strerror(status));
        }
        // The present front channel, if there is one, goes on serving.
        return;
    }
    if (m_channels.empty()) {
        m_channels.push_back(std::move(candidate));
        return;
    }
    const std::string current = serversText(m_channels.front()->channel);
    std::string next = serversText(candidate->channel);
    // With MAX_CHANNELS reached the present channel stays in front, until processLocked() has
    // removed a channel and a later call gets here again.
    if (current != next && m_channels.size() < MAX_CHANNELS) {
        m_channels.push_back(std::move(candidate));
        // [A] becomes [A, B] and then [B, A]: new queries go to B, and A stays behind it until its
        // open queries have ended.
        std::swap(m_channels.front(), m_channels.back());
        m_lastChannelSwitch = now;
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO, "{}using name server(s) {}",
                                    RESOLVER_PREFIX, next);
        }
        return;
    }
    destroyChannel(candidate);
}

// Returns the entry of the key or, failing that, the entry the key may take over, so callers have
// to compare entry.key with their key. Key 0 marks a free entry. The mask needs BUCKETS to be a
// power of two: with 8 buckets, for instance, key 13 falls into bucket 5, which is entries 10 and
// 11.
ResolverCacheEntry& HostnameResolverAsync::lookup(std::uint64_t key)
{
    const std::size_t bucket = static_cast<std::size_t>(key & (BUCKETS - 1));
    ResolverCacheEntry& first = m_cache[bucket * ENTRIES_PER_BUCKET];
    ResolverCacheEntry& second = m_cache[bucket * ENTRIES_PER_BUCKET + 1];
    if (first.key == 0 || first.key == key) {
        return first;
    }
    if (second.key == 0 || second.key == key) {
        return second;
    }
    // Both entries belong to other keys here. If just one of them has no addresses, it is the one
    // given up, as no usable answer is lost with it.
    const bool firstEmpty = !first.liveResult || first.liveResult->isEmpty();
    const bool secondEmpty = !second.liveResult || second.liveResult->isEmpty();
    if (firstEmpty != secondEmpty) {
        return firstEmpty ? first : second;
    }
    // The more recently queried entry gives way: the older one keeps its long-lived answer.
    return first.lastQueryTime > second.lastQueryTime ? first : second;
}

// Starts a query unless the entry is recent enough; true means that one was handed to c-ares.
// False means localhost, a key already asked for within the refresh period, disabled requests or
// no channel, and the caller can then ask getIpContainer() for what is there.
bool HostnameResolverAsync::queue(std::uint64_t key, const basics::string::EncodedStringView& host)
{
    if (isLocalhost(host, true)) {
        return false;
    }
    std::lock_guard lock(m_lock);
    ResolverCacheEntry& entry = lookup(key);
    const std::int64_t now = resolverNowNanos();
    const std::int64_t period =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_refreshPeriod).count();
    // With a period of 60000 ms an entry queried 59 s ago is kept and one queried 61 s ago is
    // asked for again. An entry that holds another key is stale at any age.
    const bool stale = entry.key != key || now - entry.lastQueryTime > period;
    if (!stale) {
        return false;
    }
    // Put back if something below throws, so that a failed start neither displaces the other key
    // nor uses up the refresh period.
    ResolverCacheEntry saved = entry;
    try {
        // An entry of the same key that already has addresses keeps its container, so callers go
        // on getting the old answer while the refresh runs. In the other cases a new container is
        // made, and a query still running for the old one cannot write into it.
        if (entry.key != key || !entry.liveResult || entry.liveResult->isEmpty()) {
            entry.host = hostText(host);
            entry.liveResult = emptyLiveResult();
            entry.snapshot.reset();
            entry.key = key;
            entry.queried = false;
        }
        // Counts from the start of the query, not from its answer: repeated calls start no second
        // query meanwhile, and a name that failed is also left alone until the period is over.
        entry.lastQueryTime = now;

        auto context = std::make_unique<QueryContext>();
        context->entry = &entry;
        context->result = entry.liveResult;
        context->host = entry.host;
        context->log = m_log;
        context->verboseLog = m_verboseLogging.get() ? m_log : nullptr;

        if (m_requestsDisabled.get()) {
            if (m_verboseLogging.get() && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_DEBUG,
                    "HostnameResolverAsync::queue DNS requests disabled - no request for {}",
                    host.bytes());
            }
            return false;
        }
        refreshChannel();
        if (m_channels.empty()) {
            return false;
        }
        ResolverChannel& channel = *m_channels.front();
        context->channel = &channel;
        // c-ares wants the bare name as a null-terminated string, which the view does not promise.
        const std::string name(stripBrackets(host.bytes()));
        ares_addrinfo_hints hints{};
        // Without sorting, c-ares makes no trial connections to rank the addresses. AF_UNSPEC asks
        // for both families, so that one callback settles IPv4 and IPv6 together.
        hints.ai_flags = ARES_AI_NOSORT;
        hints.ai_family = AF_UNSPEC;
        // Counted before the call because ares_getaddrinfo() may run queryCallback(), which counts
        // down, before it returns.
        ++channel.openQueries;
        // The callback owns the context from here on, also when it runs at once.
        entry.queried = true;
        ares_getaddrinfo(channel.channel, name.c_str(), nullptr, &hints,
                         &HostnameResolverAsync::queryCallback, context.release());
        return true;
    } catch (...) {
        entry = std::move(saved);
        throw;
    }
}

// c-ares calls this once for a query, also when the channel is destroyed. It runs inside queue(),
// processLocked() or the destructor, which hold m_lock, so it must not take the lock itself.
void HostnameResolverAsync::queryCallback(void* arg, int status, int /*timeouts*/,
                                          ares_addrinfo* result)
{
    std::unique_ptr<QueryContext> context(static_cast<QueryContext*>(arg));
    if (context->channel != nullptr && context->channel->openQueries > 0) {
        --context->channel->openQueries;
    }
    util::IpContainer& container = *context->result;
    ResolverCacheEntry& entry = *context->entry;
    // Compares the containers, not the keys: false when the entry has been given a new container
    // since the query began. The answer then reaches only the old container, and the entry's
    // snapshot stays valid.
    const bool current = entry.liveResult == context->result;
    if (current) {
        // The live container is about to change, so the next getResult() has to copy it again.
        entry.snapshot.reset();
    }
    try {
        // Covers unknown names and time-outs as well as the cancellation by ares_destroy().
        // removeAddresses() is called only on success.
        if (status != ARES_SUCCESS) {
            const char* error = ares_strerror(status);
            if (util::Log::isLoggable(context->verboseLog, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(context->verboseLog, util::Log::LEVEL_DEBUG,
                                        "HostnameResolverAsync:callback for '{}' c-ares error: {}",
                                        context->host.bytes(), error);
            }
            container.setState(util::IpContainer::IPv4, util::IpContainer::State::FAILED, error);
            container.setState(util::IpContainer::IPv6, util::IpContainer::State::FAILED, error);
        } else {
            // A refresh writes into the container of the earlier answer, so the old addresses have
            // to go before the new ones are added.
            container.removeAddresses();
            bool v4 = false;
            bool v6 = false;
            for (const ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr;
                 node != nullptr; node = node->ai_next) {
                if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
                    const auto* address = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
                    addResolvedAddress(container, util::IpContainer::IPv4, &address->sin_addr);
                    v4 = true;
                } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
                    const auto* address = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
                    addResolvedAddress(container, util::IpContainer::IPv6, &address->sin6_addr);
                    v6 = true;
                }
            }
            // A family without addresses is failed, not pending; otherwise a host that has only
            // IPv4 would never count as done.
            if (!v4) {
                container.setState(util::IpContainer::IPv4, util::IpContainer::State::FAILED,
                                   "No IPv4 address");
            }
            if (!v6) {
                container.setState(util::IpContainer::IPv6, util::IpContainer::State::FAILED,
                                   "No IPv6 address");
            }
            if (util::Log::isLoggable(context->verboseLog, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(context->verboseLog, util::Log::LEVEL_DEBUG,
                                        "HostnameResolverAsync:callback for '{}' resolved {}",
                                        context->host.bytes(), container.toString());
            }
        }
    } catch (const std::exception& e) {
        // Exceptions end here because the caller is C code. Both families become failed, so that
        // nobody goes on waiting for this query.
        if (util::Log::isLoggable(context->log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(context->log, util::Log::LEVEL_WARNING,
                                    "HostnameResolverAsync: {}: {}", context->host.bytes(),
                                    e.what());
        }
        container.setState(util::IpContainer::IPv4, util::IpContainer::State::FAILED);
        container.setState(util::IpContainer::IPv6, util::IpContainer::State::FAILED);
    } catch (...) {
        if (util::Log::isLoggable(context->log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(context->log, util::Log::LEVEL_WARNING,
                                    "HostnameResolverAsync: {}: unknown exception",
                                    context->host.bytes());
        }
        container.setState(util::IpContainer::IPv4, util::IpContainer::State::FAILED);
        container.setState(util::IpContainer::IPv6, util::IpContainer::State::FAILED);
    }
    // c-ares leaves the list to the callback. Freeing it after the handlers covers the path
    // through an exception too.
    if (result != nullptr) {
        ares_freeaddrinfo(result);
    }
}

// Waits up to timeoutMillis for socket activity and then lets c-ares work. The limits 0 and
// 1000000 keep the value within the int that poll() takes: 5000000 becomes 1000000, and -5 becomes
// 0, which skips the wait.
void HostnameResolverAsync::process(std::int64_t timeoutMillis)
{
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(timeoutMillis, 0, 1000000));
    if (timeout > 0) {
        std::vector<pollfd> descriptors;
        {
            std::lock_guard lock(m_lock);
            for (const std::unique_ptr<ResolverChannel>& channel : m_channels) {
                for (const auto& [socket, events] : channel->sockets) {
                    descriptors.push_back(pollfd{socket, events, 0});
                }
            }
        }
        // The wait runs without the lock, so that other callers reach the cache meanwhile; it
        // only tells when to look. A socket that c-ares closes in the meantime just ends the
        // wait early, and the sockets are read under the lock below.
        if (!descriptors.empty()) {
            (void)::poll(descriptors.data(), descriptors.size(), timeout);
        }
    }
    std::lock_guard lock(m_lock);
    processLocked();
}

// Moves each channel on without waiting and then removes channels that are no longer needed. Needs
// m_lock. Answers arrive through queryCallback() during this call, so entries can change under the
// caller.
void HostnameResolverAsync::processLocked()
{
    for (std::unique_ptr<ResolverChannel>& channel : m_channels) {
        // The sockets are copied because ares_process_fd() changes channel->sockets through
        // socketStateCallback(), which would invalidate a loop over the map itself.
        m_pollDescriptors.clear();
        for (const auto& [socket, events] : channel->sockets) {
            m_pollDescriptors.push_back(pollfd{socket, events, 0});
        }
        if (!m_pollDescriptors.empty() &&
            ::poll(m_pollDescriptors.data(), m_pollDescriptors.size(), 0) > 0) {
            for (const pollfd& descriptor : m_pollDescriptors) {
                const bool readable = (descriptor.revents & (POLLIN | POLLRDNORM)) != 0;
                const bool writable = (descriptor.revents & (POLLOUT | POLLWRNORM)) != 0;
                ares_process_fd(channel->channel, readable ? descriptor.fd : ARES_SOCKET_BAD,
                                writable ? descriptor.fd : ARES_SOCKET_BAD);
            }
        } else {
            // Lets c-ares retry and time out its queries.
            ares_process_fd(channel->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }
    // Removes replaced channels whose queries have all ended. Going backwards, an erase does not
    // shift the indexes still to come. The loop ends before index 0: with three channels it visits
    // 2 and 1, so the front channel stays even when it is idle.
    for (std::size_t i = m_channels.size(); i-- > 1;) {
        if (m_channels[i]->openQueries == 0 && !m_channels[i]->broken) {
            destroyChannel(m_channels[i]);
            m_channels.erase(m_channels.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Broken channels go even with queries open, whose callbacks then report a failure, and index
    // 0 is included here. If no channel is left, refreshChannel() makes one for the next query.
    for (std::size_t i = m_channels.size(); i-- > 0;) {
        if (m_channels[i]->broken) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "{}remove channel with {} open queries", RESOLVER_PREFIX,
                                        m_channels[i]->openQueries);
            }
            destroyChannel(m_channels[i]);
            m_channels.erase(m_channels.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// For a queued name this is null until there is an address, so a lookup that failed looks the same
// as one still running.
std::shared_ptr<const util::IpContainer>
HostnameResolverAsync::getIpContainer(std::uint64_t key,
                                      const basics::string::EncodedStringView& host)
{
    return getResult(key, host, false);
}

// Differs from getIpContainer() only for a lookup that ended without an address: the caller gets
// the container with its failed states instead of null.
std::shared_ptr<const util::IpContainer>
HostnameResolverAsync::getIpContainerWhenDone(std::uint64_t key,
                                              const basics::string::EncodedStringView& host)
{
    return getResult(key, host, true);
}

// Address literals and localhost are answered first, without the key, the cache or the lock. For
// other names it handles the network events that have already arrived, but does not wait for more.
std::shared_ptr<const util::IpContainer>
HostnameResolverAsync::getResult(std::uint64_t key, const basics::string::EncodedStringView& host,
                                 bool waitForErrors)
{
    basics::net::IpAddress literal;
    if (literal.parse(stripBrackets(host.bytes()))) {
        auto result = std::make_shared<util::IpContainer>();
        result->setText(hostText(host));
        const basics::net::IpAddress::Raw raw = literal.raw();
        const std::int32_t family =
            literal.isV4() ? util::IpContainer::IPv4 : util::IpContainer::IPv6;
        addResolvedAddress(*result, family, raw.bytes.data());
        // A literal can never get an address of the other family, so that family is failed and the
        // result counts as complete.
        if (literal.isV4()) {
            result->setState(util::IpContainer::IPv6, util::IpContainer::State::FAILED,
                             "No IPv6 address");
        } else {
            result->setState(util::IpContainer::IPv4, util::IpContainer::State::FAILED,
                             "No IPv4 address");
        }
        return result;
    }
    if (isLocalhost(host, true)) {
        return m_localhostResult;
    }
    std::lock_guard lock(m_lock);
    ResolverCacheEntry& entry = lookup(key);
    // lookup() also returns entries of other keys. In that case this host was not queued or has
    // been displaced since.
    if (entry.key != key) {
        return nullptr;
    }
    processLocked();
    if (entry.key != key || !entry.liveResult) {
        return nullptr;
    }
    const util::IpContainer& live = *entry.liveResult;
    // Without addresses the result is null as long as either family is pending. Once both have
    // ended, waitForErrors decides whether the caller sees the failure.
    if (live.isEmpty()) {
        const bool ended =
            live.state(util::IpContainer::IPv4) != util::IpContainer::State::PENDING &&
            live.state(util::IpContainer::IPv6) != util::IpContainer::State::PENDING;
        if (!waitForErrors || !ended) {
            return nullptr;
        }
    }
    // Callers use the result after the lock is released, while queryCallback() may change the live
    // container, so they get a copy. Later calls share that copy until a new answer resets it.
    if (!entry.snapshot) {
        auto snapshot = std::make_shared<util::IpContainer>(live);
        snapshot->setText(entry.host);
        entry.snapshot = std::move(snapshot);
    }
    return entry.snapshot;
}

// True while a started query has no answer yet. During the refresh of a host already answered, the
// old states stand and this is false. It does not drive c-ares itself, so a loop on it needs
// process() as well. Key 0 is refused because it would match a free entry.
bool HostnameResolverAsync::isPending(std::uint64_t key)
{
    std::lock_guard lock(m_lock);
    const ResolverCacheEntry& entry = lookup(key);
    if (key == 0 || entry.key != key || !entry.queried || !entry.liveResult) {
        return false;
    }
    const util::IpContainer& live = *entry.liveResult;
    return live.state(util::IpContainer::IPv4) == util::IpContainer::State::PENDING ||
           live.state(util::IpContainer::IPv6) == util::IpContainer::State::PENDING;
}

// Applies the same time limit as queue(), which starts no new query for the key while this holds.
// A failed lookup is not fresh, however recent, since it has no address.
bool HostnameResolverAsync::hasFreshResult(std::uint64_t key)
{
    std::lock_guard lock(m_lock);
    const ResolverCacheEntry& entry = lookup(key);
    const std::int64_t period =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_refreshPeriod).count();
    return entry.key == key && key != 0 && resolverNowNanos() - entry.lastQueryTime <= period &&
           entry.liveResult && !entry.liveResult->isEmpty();
}

bool HostnameResolverAsync::isLocalhost(const basics::string::EncodedStringView& host,
                                        bool exact) const
{
    const std::string_view text = host.bytes();
    if (text == "localhost" || text == "127.0.0.1" || text == "[::1]" || text == "::1") {
        return true;
    }
    // The whole 127 network is loopback, but the prefix alone does not decide: "127.example" is a
    // host name, so the text also has to parse as an IPv4 address.
    if (text.starts_with("127.")) {
        basics::net::IpAddress address;
        if (address.parse(text) && address.isV4()) {
            return true;
        }
    }
    // An own name of "node1." is compared as "node1".
    std::string_view own = m_ownHostName;
    if (!own.empty() && own.back() == '.') {
        own.remove_suffix(1);
    }
    // An empty own name matches each text when exact is false, and otherwise just the empty one.
    if (own.empty()) {
        return !exact || text.empty();
    }
    // With exact the lengths must agree. Without it, a text that begins with the own name is
    // enough, so "node1" accepts "node1.lan".
    if (text.size() < own.size() || (exact && text.size() != own.size())) {
        return false;
    }
    return basics::equalsAsciiIgnoringCase(text.substr(0, own.size()), own);
}

// The servers the front channel really uses. They can differ from the last setNameServers() until
// a new channel has come to the front.
std::string HostnameResolverAsync::getNameServers()
{
    std::lock_guard lock(m_lock);
    return m_channels.empty() ? std::string() : serversText(m_channels.front()->channel);
}

// Reads back the settings in force on the front channel, for example "ndots: 1, timeout[ms]: 2000,
// tries: 3". Empty when there is no channel or c-ares cannot save its options.
std::string HostnameResolverAsync::getChannelOptionsText()
{
    std::lock_guard lock(m_lock);
    if (m_channels.empty()) {
        return {};
    }
    ares_options options{};
    int mask = 0;
    if (ares_save_options(m_channels.front()->channel, &options, &mask) != ARES_SUCCESS) {
        return {};
    }
    std::string out;
    try {
        // A bit in mask says that c-ares filled in the matching field; a field without its bit is
        // left out of the text.
        if ((mask & ARES_OPT_NDOTS) != 0) {
            out += "ndots: " + std::to_string(options.ndots) + ", ";
        }
        if ((mask & ARES_OPT_DOMAINS) != 0 && options.ndomains > 0) {
            out += "search: ";
            for (int i = 0; i < options.ndomains; ++i) {
                out += i == 0 ? "" : " ";
                out += options.domains[i];
            }
            out += ", ";
        }
        if ((mask & ARES_OPT_TIMEOUTMS) != 0) {
            out += "timeout[ms]: " + std::to_string(options.timeout) + ", ";
        } else if ((mask & ARES_OPT_TIMEOUT) != 0) {
            out += "timeout[s]: " + std::to_string(options.timeout) + ", ";
        }
        if ((mask & ARES_OPT_TRIES) != 0) {
            out += "tries: " + std::to_string(options.tries);
        }
    } catch (...) {
        // ares_save_options() allocated memory inside options, which has to be released also when
        // building the text throws.
        ares_destroy_options(&options);
        throw;
    }
    ares_destroy_options(&options);
    return out;
}

// Takes effect when refreshChannel() next builds a channel; existing channels keep their servers.
void HostnameResolverAsync::setNameServers(std::string nameServers)
{
    std::lock_guard lock(m_lock);
    m_nameServers = std::move(nameServers);
}

std::size_t HostnameResolverAsync::channelCount()
{
    std::lock_guard lock(m_lock);
    return m_channels.size();
}

// A URL without an authority gives a default HostAndPort. Otherwise the port is the one in the
// URL, else 443 or 80 by the scheme, else 0.
HostAndPort parseHostAndPort(std::string_view url)
{
    const util::UrlParts parts = util::splitUrl(url);
    if (!parts.hasAuthority) {
        return {};
    }
    HostAndPort out;
    out.host = std::string(stripBrackets(parts.authority.hostAndPort.host));
    std::int32_t port = 0;
    const std::string_view portText = parts.authority.hostAndPort.port;
    if (parts.authority.hostAndPort.hasPort && !portText.empty()) {
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // A number beyond 32 bits, such as 99999999999, or a text that does not start with a
        // number counts as no port, and the scheme's default applies.
        if (error != std::errc()) {
            port = 0;
        }
    }
    if (port == 0) {
        if (parts.scheme == "https") {
            port = 443;
        } else if (parts.scheme == "http") {
            port = 80;
        }
    }
    out.port = port;
    return out;
}

// Blocks until each host is settled or timeoutMs is over, and returns one element per host in the
// order of hosts. A host without an answer by then has a null result; one that failed has a
// container with the error states.
std::vector<::communication::detail::ResolvedHost>
resolveHosts(HostnameResolverAsync& resolver, const std::vector<HostAndPort>& hosts,
             std::int64_t timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    std::vector<::communication::detail::ResolvedHost> out(hosts.size());
    std::vector<std::uint64_t> keys(hosts.size());
    const auto done = [](const std::shared_ptr<const util::IpContainer>& result) {
        return result &&
               result->state(util::IpContainer::IPv4) != util::IpContainer::State::PENDING &&
               result->state(util::IpContainer::IPv6) != util::IpContainer::State::PENDING;
    };
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        out[i].port = hosts[i].port;
        // Lower case comes before the hash, so that spellings differing only in case share one key
        // and one query. If a host occurs twice, the second is not queued again and gets its
        // answer in the loop below.
        out[i].host = util::toLowerAscii(hosts[i].host.data(), hosts[i].host.size());
        keys[i] = util::HashableString::hashBytes(out[i].host.data(), out[i].host.size(), 0);
        // An empty host is neither queued nor waited for, and its result stays null.
        if (!out[i].host.empty()) {
            const basics::string::EncodedStringView view(out[i].host, 0);
            // No query was started, so there may already be an answer, as for localhost or a
            // cached name. If it is still null, the loop below asks again.
            if (!resolver.queue(keys[i], view)) {
                out[i].result = resolver.getIpContainerWhenDone(keys[i], view);
            }
        }
    }
    // Each round collects finished answers before it looks at the deadline, so a timeoutMs of 0
    // still gets one round.
    while (true) {
        bool pending = false;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (!out[i].host.empty() && !done(out[i].result)) {
                out[i].result = resolver.getIpContainerWhenDone(
                    keys[i], basics::string::EncodedStringView(out[i].host, 0));
                pending = pending || !done(out[i].result);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!pending || now >= deadline) {
            break;
        }
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Waits at most 1000 ms at a time: 2500 ms left means waits of up to 1000, 1000 and 500
        // ms. Socket activity ends a wait early, and the next round then picks up the answers.
        resolver.process(std::clamp<std::int64_t>(remaining, 0, 1000));
    }
    return out;
}

// Takes the period in seconds, so 60 becomes 60000 ms, and leaves the switch that disables
// requests at its default value.
std::unique_ptr<HostnameResolverAsync>
createHostnameResolver(util::Log* log, std::int64_t refreshPeriodSeconds,
                       util::RuntimeBooleanProperty verboseLogging)
{
    return std::make_unique<HostnameResolverAsync>(
        log, std::chrono::milliseconds(refreshPeriodSeconds * 1000), std::move(verboseLogging),
        util::RuntimeBooleanProperty());
}

} // namespace agent::communication
