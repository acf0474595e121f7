#pragma once

#include <agent/SubPathMessageProcessor.h>

#include <util/RuntimeProperty.h>

namespace util {
class Log;
} // namespace util

namespace agent {

class PathAgent;

namespace communication {
class Dispatcher;
} // namespace communication

/// The processor of a process that talks to the server itself: each message goes to the
/// dispatcher's asynchronous sender as a SUB_PATH message, which takes its bytes over. Without
/// the server protocol it does nothing (the span processor is used then).
///
/// It runs on the sub-path sender thread, which may still make its last cycles while the agent
/// is being destroyed (a switched-off agent joins the thread in its own destructor): everything
/// it needs of the agent is read once, when it is attached, and the thread makes no call on the
/// agent.
class DefaultSubPathMessageProcessor final : public SubPathMessageProcessor {
public:
    /// "pathAgent != __null" fails (util::AssertionErrorException) while no path agent is set.
    void sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                   correlation::SendState state) override;
    void visit(const communication::SendContext& sendContext,
               correlation::ISubPathMessageVisitor::Data& data) override;

    /// Binds the processor to its agent before the sender starts (on the starting thread): takes
    /// the agent's protocol choice, dispatcher, log and the "debugLogPathSendContextNative"
    /// property. The dispatcher must outlive the sender (the agent ends its messaging only after
    /// the sender).
    void attach(PathAgent& agent);
    /// The attached agent (not owned); null before attach.
    PathAgent* pathAgent() const noexcept { return m_pathAgent; }

private:
    void logDispatched(const communication::SendContext& sendContext,
                       const correlation::ISubPathMessageVisitor::Data& data);

    PathAgent* m_pathAgent = nullptr;
    bool m_usesProtocol = false;
    /// Null when the agent had no messaging at the attachment.
    communication::Dispatcher* m_dispatcher = nullptr;
    util::Log* m_log = nullptr;
    const util::RuntimeProperty<bool>* m_logSendContext = nullptr;
};

} // namespace agent
