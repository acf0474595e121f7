#pragma once
// A host-name resolver for tests of the tracing core: it never queries and answers nothing;
// one host name of the test's choice counts as local.
#include <agent/communication/IHostnameResolving.h>

#include <memory>
#include <string>
#include <utility>

namespace correlationtest {

class FakeHostnameResolver : public agent::communication::IHostnameResolving {
public:
    explicit FakeHostnameResolver(std::string localName = {}) : m_localName(std::move(localName))
    {
    }
    std::shared_ptr<const util::IpContainer>
    getIpContainer(std::uint64_t, const basics::string::EncodedStringView&) override
    {
        return nullptr;
    }
    bool queue(std::uint64_t, const basics::string::EncodedStringView&) override { return false; }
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
};

} // namespace correlationtest
