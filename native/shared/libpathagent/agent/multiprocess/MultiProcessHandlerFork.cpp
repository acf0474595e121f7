#include <agent/multiprocess/MultiProcessHandler.h>

// Fork handling and the worker's initialisation. Neutral answers until the worker side is
// built: a forked child stays uninitialised and sends nothing.

namespace agent::multiprocess {

void MultiProcessHandler::makeWorkerParts() {}

void MultiProcessHandler::onPathStarted(correlation::Correlation& /*correlation*/) {}

void MultiProcessHandler::initializeWorker() {}

bool MultiProcessHandler::initializeWorkerInternal(bool /*lazy*/)
{
    return false;
}

void MultiProcessHandler::atfork_prepare() {}

void MultiProcessHandler::atfork_parent()
{
    ++m_forkCount;
    if (m_agent->getProcessType() != ProcessType::MASTER) {
        m_agent->setProcessType(ProcessType::MASTER);
    }
}

void MultiProcessHandler::atfork_child()
{
    if (m_agent->getProcessType() != ProcessType::COMPANION) {
        m_agent->setProcessType(ProcessType::WORKER);
    }
}

bool MultiProcessHandler::startWorkerThreads()
{
    return m_workerThreadsStarted.load();
}

bool MultiProcessHandler::sendProcessGroupTech(std::int32_t /*technology*/,
                                               const basics::string::EncodedString& /*edition*/,
                                               const basics::string::EncodedString& /*version*/)
{
    return false;
}

instrumentation::core::IMethodRegistry* MultiProcessHandler::getWorkerProxyMethodRegistry()
{
    return nullptr;
}

instrumentation::core::IDeployedSensors* MultiProcessHandler::getWorkerProxyDeployedSensors()
{
    return nullptr;
}

void MultiProcessHandler::stopCommandQueueing() {}

void MultiProcessHandler::syncSubPathResourceAttributes() {}

} // namespace agent::multiprocess
