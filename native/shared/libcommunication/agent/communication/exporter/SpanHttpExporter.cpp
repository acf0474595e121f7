/*
 * Posts span exports over one HTTP transport, with headers that say who sends. The constructor
 * sets the client host and authorization headers once; send() adds the content type, and the first
 * send() also the user agent, because the agent id may be drawn later than construction. m_mutex
 * serialises send() and setVerbose(), while the time-out calls reach the transport without it.
 */
#include <agent/communication/exporter/SpanHttpExporter.h>

#include <communication/detail/HttpTransport.h>

#include <fmt/format.h>

#include <utility>

namespace agent::communication::exporter {

SpanHttpExporter::SpanHttpExporter(const std::shared_ptr<::communication::detail::CurlShare>& share,
                                   const ::communication::TransportSettings& settings,
                                   Identity identity, util::Log* log)
    : m_transport(std::make_unique<::communication::detail::HttpTransport>(share, settings, log)),
      m_agentId(std::move(identity.agentId)),
      m_versionText(versionText(identity.versionNumbers, identity.versionBuild)),
      m_clientHost(std::move(identity.clientHost))
{
    // Reads m_clientHost because identity.clientHost has already been moved from.
    m_transport->setHeaders(
        {{"X-Client-Host", m_clientHost}, {"Authorization", std::move(identity.authorization)}});
}

SpanHttpExporter::~SpanHttpExporter() = default;

// {1, 4, 0} with build "rc" gives "1.4.0.rc", {-3, 2} gives "-1.2", and no numbers at all give
// "-1".
std::string SpanHttpExporter::versionText(const std::vector<std::int64_t>& numbers,
                                          const std::optional<std::string>& build)
{
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i == 0) {
            text = numbers[0] < 0 ? "-1" : std::to_string(numbers[0]);
        } else {
            text += '.';
            text += std::to_string(numbers[i]);
        }
    }
    if (text.empty()) {
        text = "-1";
    }
    if (build && !build->empty()) {
        text += "." + *build;
    }
    return text;
}

void SpanHttpExporter::setVerbose(bool verbose)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transport->setVerbose(verbose);
}

void SpanHttpExporter::setConnectTimeout(apr_interval_time_t timeout)
{
    m_transport->setConnectTimeout(timeout);
}

void SpanHttpExporter::setTimeout(apr_interval_time_t timeout)
{
    m_transport->setTimeout(timeout);
}

apr_interval_time_t SpanHttpExporter::getConnectTimeout() const
{
    return m_transport->getConnectTimeout();
}

apr_interval_time_t SpanHttpExporter::getTimeout() const
{
    return m_transport->getTimeout();
}

void SpanHttpExporter::setTimeouts(apr_interval_time_t connectTimeout, apr_interval_time_t timeout)
{
    m_transport->setTimeouts(connectTimeout, timeout);
}

void SpanHttpExporter::send(const void* bytes, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_userAgentSet) {
        // Throws for a deferred id that nobody drew yet.
        const std::uint64_t id = m_agentId.get();
        // The id is padded to 16 hex digits: 255 becomes 0x00000000000000ff.
        m_transport->setUserAgent(
            fmt::format("{}/{} 0x{:016x} {}", "sorbanix", m_versionText, id, m_clientHost));
        // Set last, so that a send() that throws above leaves the next one to try again.
        m_userAgentSet = true;
    }
    m_transport->setHeaders({{"Content-Type", CONTENT_TYPE}});
    m_transport->send(static_cast<const char*>(bytes), size);
}

} // namespace agent::communication::exporter
