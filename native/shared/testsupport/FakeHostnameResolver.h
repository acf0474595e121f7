#pragma once
// A host-name resolver for tests of the tracing core: answers from a map of host names to
// containers, keeps a set of names whose query counts as running, and records every key and
// name it was asked to queue. One host name of the test's choice counts as local. Thread-safe.
#include <agent/communication/IHostnameResolving.h>

#include <util/IpContainer.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace correlationtest {

class FakeHostnameResolver : public agent::communication::IHostnameResolving {
public:
    explicit FakeHostnameResolver(std::string localName = {}) : m_localName(std::move(localName)) {}

    /// The answer for a host name (the name as queued, after lower-casing by the caller).
    void answer(const std::string& host, std::shared_ptr<util::IpContainer> container)
    {
        std::lock_guard lock(m_mutex);
        m_answers[host] = std::move(container);
        m_pending.erase(host);
    }
    /// The queue operation starts queries (true) or refuses them (false).
    void setQueueing(bool queueing)
    {
        std::lock_guard lock(m_mutex);
        m_queueing = queueing;
    }
    /// Marks a name's query as running.
    void setPending(const std::string& host)
    {
        std::lock_guard lock(m_mutex);
        m_pending.insert(host);
    }
    std::vector<std::string> queued() const
    {
        std::lock_guard lock(m_mutex);
        return m_queued;
    }
    std::vector<std::uint64_t> queuedKeys() const
    {
        std::lock_guard lock(m_mutex);
        return m_queuedKeys;
    }

    std::shared_ptr<const util::IpContainer>
    getIpContainer(std::uint64_t, const basics::string::EncodedStringView& host) override
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_answers.find(std::string(host.bytes()));
        return it == m_answers.end() ? nullptr : it->second;
    }
    bool queue(std::uint64_t key, const basics::string::EncodedStringView& host) override
    {
        std::lock_guard lock(m_mutex);
        m_queued.emplace_back(host.bytes());
        m_queuedKeys.push_back(key);
        m_keys[key] = std::string(host.bytes());
        if (m_queueing) {
            m_pending.insert(std::string(host.bytes()));
        }
        return m_queueing;
    }
    bool isPending(std::uint64_t key) override
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_keys.find(key);
        return it != m_keys.end() && m_pending.contains(it->second);
    }
    /// Registers the key of a name that setPending marks (the caller's hash of the name).
    void knowKey(std::uint64_t key, const std::string& host)
    {
        std::lock_guard lock(m_mutex);
        m_keys[key] = host;
    }
    bool hasFreshResult(std::uint64_t) override { return false; }
    bool isLocalhost(const basics::string::EncodedStringView& host, bool) const override
    {
        return !m_localName.empty() && host.bytes() == m_localName;
    }
    bool isAsynchronous() const override { return true; }
    void process(std::int64_t) override {}
    std::size_t getCacheCapacity() const override { return 0; }

private:
    std::string m_localName;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<util::IpContainer>> m_answers;
    std::set<std::string> m_pending;
    std::map<std::uint64_t, std::string> m_keys;
    std::vector<std::string> m_queued;
    std::vector<std::uint64_t> m_queuedKeys;
    bool m_queueing = false;
};

} // namespace correlationtest
