#include <agent/supportalert/MemoryDumpMessageSender.h>

#include <agent/Agent.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/Target.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/support/SupportAlertResponse.pb-c.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <tuple>

namespace agent::supportalert {

namespace {

using SupportAlertRequestMessage =
    communication::Message<Protocols__Messages__Support__SupportAlertRequest,
                           protocols__messages__support__support_alert_request__init>;
using SupportAlertResponseMessage =
    communication::Message<Protocols__Messages__Support__SupportAlertResponse,
                           protocols__messages__support__support_alert_response__init>;

std::string stringText(const Protocols__Dispatching__String* text)
{
    if (text == nullptr) {
        return "nullptr";
    }
    if (text->has_value && text->value.len > 0) {
        return fmt::format(
            "'{}'", std::string_view(reinterpret_cast<const char*>(text->value.data), text->value.len));
    }
    return fmt::format("({}:{})", "", 0);
}

Agent& agentOf(util::IRuntime& runtime)
{
    auto* agent = dynamic_cast<Agent*>(&runtime);
    if (agent == nullptr) {
        throw util::IllegalArgumentException("agent != nullptr");
    }
    return *agent;
}

void info(util::Log* log, const std::string& text)
{
    if (log != nullptr) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, "{}", text);
    }
}

} // namespace

std::string CollectorUriEntry::toString() const
{
    return fmt::format("(id={}, priority={}, uriIdx={}, uri='{}')", id, priority, uriIdx, uri);
}

std::vector<CollectorUriEntry> collectorUriEntries(Agent& agent)
{
    std::vector<CollectorUriEntry> entries;
    for (const auto& [id, collector] : agent.getDumpSupportingCollectors()) {
        for (std::size_t i = 0; i < collector.uris.size(); ++i) {
            entries.push_back({id, collector.priority, i, collector.uris[i]});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const CollectorUriEntry& a, const CollectorUriEntry& b) {
                  return std::tie(b.priority, a.id, a.uriIdx, a.uri) <
                         std::tie(a.priority, b.id, b.uriIdx, b.uri);
              });
    return entries;
}

std::string
supportAlertRequestText(const Protocols__Messages__Support__SupportAlertRequest& request)
{
    std::string text = fmt::format("(contentType={}, alertid={}, artifacts=[",
                                   static_cast<int>(request.contenttype), request.alertid);
    for (std::size_t i = 0; i < request.n_artifacts; ++i) {
        if (i > 0) {
            text += ", ";
        }
        const Protocols__Messages__Support__SupportAlertArtifact* artifact = request.artifacts[i];
        if (artifact == nullptr) {
            text += "nullptr";
            continue;
        }
        text += fmt::format("(name={}, size={})", stringText(artifact->name), artifact->size);
    }
    return text + "]";
}

MemoryDumpMessageSender::MemoryDumpMessageSender(util::IRuntime& runtime,
                                                 PendingAlerts* pendingAlerts,
                                                 const std::string& debugSwitchName,
                                                 communication::Dispatcher& dispatcher,
                                                 std::uint64_t periodUs, std::string name,
                                                 std::function<void()> hook)
    : TimerBase(agentOf(runtime), debugSwitchName, dispatcher, periodUs, std::move(name),
                std::move(hook)),
      m_pendingAlerts(pendingAlerts), m_agentObject(&agentOf(runtime))
{
}

MemoryDumpMessageSender::~MemoryDumpMessageSender()
{
    stop();
}

void MemoryDumpMessageSender::resetConnection(std::size_t position)
{
    if (position >= m_entries.size()) {
        info(m_passLog, "MemoryDumpMessageSender: tried all URI's");
        return;
    }
    info(m_passLog,
         "MemoryDumpMessageSender: resetting to connection " + m_entries[position].toString());
    m_connection = m_dispatcher.createPinnedSyncConnection(m_entries[position].uri);
    info(m_passLog, "MemoryDumpMessageSender: resetting done");
}

void MemoryDumpMessageSender::send()
{
    while (!m_stop) {
        Alerts taken = m_pendingAlerts->takeAll();
        if (taken.empty()) {
            break;
        }
        std::vector<std::vector<std::string>> names(taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            for (std::size_t a = 0; a < taken[i]->n_artifacts; ++a) {
                const auto* artifact = taken[i]->artifacts[a];
                if (artifact != nullptr && artifact->name != nullptr && artifact->name->has_value) {
                    names[i].emplace_back(reinterpret_cast<const char*>(artifact->name->value.data),
                                          artifact->name->value.len);
                    failedArtifacts.insert(names[i].back());
                }
            }
        }
        m_passLog = m_agent.getRuntimeConfig()
                            .registerBoolean("debugLogMemoryDumpMessageSenderNative", false)
                            .get()
                        ? getLog()
                        : nullptr;
        m_entries = collectorUriEntries(*m_agentObject);
        std::size_t entry = 0;
        resetConnection(entry);
        std::size_t request = 0;
        while (request < taken.size() && entry < m_entries.size()) {
            const CollectorUriEntry& current = m_entries[entry];
            info(m_passLog,
                 "MemoryDumpMessageSender: sending: " + supportAlertRequestText(*taken[request]) +
                     " from " + current.toString());
            std::optional<communication::MessageContext<SupportAlertResponseMessage>> response;
            try {
                communication::SendContext context;
                context.target = communication::Target::Collector(current.id);
                auto* copy = communication::MessageBase::copy(*taken[request],
                                                              m_dispatcher.getMessageAllocator());
                response =
                    m_dispatcher.sendSync<SupportAlertRequestMessage, SupportAlertResponseMessage>(
                        copy, context, m_connection.get());
            } catch (const std::exception& e) {
                info(m_passLog, "MemoryDumpMessageSender: sendSync failed with collector " +
                                    current.toString() + ": " + e.what());
                resetConnection(++entry);
                continue;
            }
            if (!response) {
                info(m_passLog,
                     "MemoryDumpMessageSender: did not receive any response from collector " +
                         current.toString());
                resetConnection(++entry);
                continue;
            }
            info(m_passLog,
                 fmt::format("MemoryDumpMessageSender: response: (contenttype={}, "
                             "alertid={})",
                             static_cast<int>((*response)->contenttype), (*response)->alertid));
            for (const std::string& name : names[request]) {
                failedArtifacts.erase(name);
            }
            ++request;
        }
        info(m_passLog, "MemoryDumpMessageSender: finished processing");
    }
}

} // namespace agent::supportalert
