#pragma once

#include <agent/SubPathMessageProcessor.h>

#include <util/RuntimeProperty.h>

namespace agent {

class PathAgent;

/// The processor of a process that talks to the server itself: each message goes to the
/// dispatcher's asynchronous sender as a SUB_PATH message, which takes its bytes over. Without
/// the server protocol it does nothing (the span processor is used then).
class DefaultSubPathMessageProcessor final : public SubPathMessageProcessor {
public:
    /// "pathAgent != __null" fails (util::AssertionErrorException) while no path agent is set.
    void sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                   correlation::SendState state) override;
    void visit(const communication::SendContext& sendContext,
               correlation::ISubPathMessageVisitor::Data& data) override;

    /// Set by the path agent before its sender starts; not owned.
    PathAgent* pathAgent = nullptr;

private:
    void logDispatched(const communication::SendContext& sendContext,
                       const correlation::ISubPathMessageVisitor::Data& data);

    /// "debugLogPathSendContextNative", resolved at the first message.
    const util::RuntimeProperty<bool>* m_logSendContext = nullptr;
};

} // namespace agent
