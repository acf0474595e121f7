#include <technology/python/sampling/AmbientSamplingBase.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/SamplingLog.h>
#include <technology/python/sampling/StackSamplingMessages.h>

#include <agent/IAgentModule.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/SendContext.h>
#include <agent/serveridlogic/ServerIdLogic.h>
#include <util/BaseException.h>
#include <util/IClockProvider.h>

#include <algorithm>
#include <exception>

namespace technology::python::sampling {

template <class Tree>
AmbientSamplingBase<Tree>::AmbientSamplingBase(agent::IAgentModule& agent,
                                               const agent::serveridlogic::ServerIdLogic* serverIds,
                                               std::shared_ptr<PythonAgentFlags> flags)
    : log(agent.getLog(), flags->debugPythonLogAmbientSampling),
      tree(flags->optionPythonStackSamplingAmbientTreeNodeLimit.get(),
           flags->optionPythonStackSamplingAmbientTreeLeafLimit.get()),
      agent(&agent), serverIds(serverIds), flags(std::move(flags))
{
    // The derived parts do not exist yet: only the base's own part.
    AmbientSamplingBase::reset();
    logIfLoggable(log.getLog(), util::Log::LEVEL_DEBUG, "AmbientSampling module created");
}

template <class Tree>
void AmbientSamplingBase<Tree>::endRun()
{
    const std::lock_guard lock(m_mutex);
    endRunLocked();
}

template <class Tree>
void AmbientSamplingBase<Tree>::pause()
{
    const std::lock_guard lock(m_mutex);
    pauseLocked();
}

template <class Tree>
void AmbientSamplingBase<Tree>::sendLastWindow()
{
    const std::lock_guard lock(m_mutex);
    if (!newRun) {
        ++runCount;
        newRun = true;
    }
    if (windowStartMillis == 0 || (tree.nodesUsed() == 0 && !truncated)) {
        return;
    }
    // The window ends now: the sampler ran until the stop, whenever its last run began.
    const std::optional<std::int64_t> now = clusterNanos();
    lastSendMillis = now.has_value() ? std::max(latestRunMillis, *now / 1000000) : latestRunMillis;
    logIfLoggable(log.getLog(), util::Log::LEVEL_DEBUG,
                  "AmbientSampling: sending the last window at shutdown. runCount: {}", runCount);
    send();
    reset();
}

template <class Tree>
void AmbientSamplingBase<Tree>::endRunLocked()
{
    ++runCount;
    logIfLoggable(log.getLog(), util::Log::LEVEL_DEBUG,
                  "AmbientSampling: Got last sample in run. runCount: {}", runCount);
    newRun = true;
    // Without an accepted sample since the start or a pause no window has begun: nothing to
    // send (a packet would claim to start at time 0).
    if (windowStartMillis == 0) {
        return;
    }
    if (latestRunMillis - windowStartMillis >= sendIntervalMillis) {
        lastSendMillis = latestRunMillis;
        send();
        reset();
    }
}

template <class Tree>
void AmbientSamplingBase<Tree>::pauseLocked()
{
    reset();
    windowStartMillis = 0;
    newRun = true;
    logIfLoggable(plainLog(), util::Log::LEVEL_INFO, "AmbientSampling paused");
}

template <class Tree>
void AmbientSamplingBase<Tree>::reset()
{
    runCount = 0;
    truncated = false;
    tree.reset();
    windowStartMillis = lastSendMillis;
    sendIntervalMillis =
        flags->optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis.get();
}

template <class Tree>
std::optional<std::int64_t> AmbientSamplingBase<Tree>::clusterNanos() const
{
    if (!agent->isClusterTimeAvailable()) {
        return std::nullopt;
    }
    const util::IClockProvider* clock = agent->getClockProvider();
    if (clock == nullptr) {
        return std::nullopt;
    }
    return clock->now().time_since_epoch().count();
}

template <class Tree>
bool AmbientSamplingBase<Tree>::startRun()
{
    if (!newRun) {
        return true;
    }
    const std::optional<std::int64_t> now = clusterNanos();
    if (!now.has_value()) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "Dropping stack sample because no cluster time is available yet");
        return false;
    }
    latestRunMillis = *now / 1000000;
    if (windowStartMillis == 0) {
        windowStartMillis = latestRunMillis;
    }
    newRun = false;
    return true;
}

template <class Tree>
std::int32_t AmbientSamplingBase<Tree>::depthLimit() const
{
    return flags->optionPythonStackSamplingAmbientStackDepthLimit.get();
}

template <class Tree>
void AmbientSamplingBase<Tree>::writeNodeThreads(const SampleTreeNode& node,
                                                 SampleNodeMessage& message,
                                                 agent::communication::MessageAllocator& allocator,
                                                 bool withProcesses)
{
    if (node.threadIndex != -1) {
        message.has_threadindex = 1;
        message.threadindex = node.threadIndex;
    }
    if (withProcesses && node.processIndex != -1) {
        message.has_processindex = 1;
        message.processindex = node.processIndex;
    }
    if (node.leaf == nullptr) {
        return;
    }
    tree.forEachThread(*node.leaf, [&](const typename Tree::ThreadEntry& entry) {
        auto thread = messages::create<messages::ThreadNode>(allocator);
        if (entry.threadIndex >= 0) {
            thread->has_threadindex = 1;
            thread->threadindex = entry.threadIndex;
        }
        thread->leafdataambient = messages::createLeafData(allocator, entry.counts.ambientCount,
                                                           entry.counts.ambientTruncated)
                                      .release();
        thread->leafdataservice = messages::createLeafData(allocator, entry.counts.serviceCount,
                                                           entry.counts.serviceTruncated)
                                      .release();
        if (withProcesses && entry.processIndex >= 0) {
            thread->has_processindex = 1;
            thread->processindex = entry.processIndex;
        }
        messages::append(allocator, message.thread, message.n_thread, thread);
    });
}

template <class Tree>
void AmbientSamplingBase<Tree>::send()
{
    agent::communication::Dispatcher* dispatcher = agent->tryGetDispatcher();
    if (dispatcher == nullptr) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "Can't get Dispatcher from Agent to send AmbientSampling.");
        return;
    }
    agent::communication::MessageAllocator& allocator = dispatcher->getMessageAllocator();
    try {
        auto packet = messages::create<messages::Packet>(allocator);
        packet->has_stacktype = 1;
        packet->stacktype = messages::STACK_TYPE;
        packet->has_agentid64 = 1;
        packet->agentid64 = agent->getAgentId().get();
        packet->has_timestampmillis = 1;
        packet->timestampmillis = windowStartMillis;
        packet->has_endtimestampmillis = 1;
        packet->endtimestampmillis = lastSendMillis;
        if (truncated) {
            packet->has_istruncated = 1;
            packet->istruncated = 1;
        }
        fillPacket(*packet, allocator);
        for (const SampleTreeNode& node : tree.nodes()) {
            auto message = messages::create<messages::SampleNode>(allocator);
            message->has_nodeid = 1;
            message->nodeid = node.nodeId;
            message->has_parentid = 1;
            message->parentid = node.parent->nodeId;
            message->has_methodid = 1;
            message->methodid = static_cast<std::int64_t>(node.methodId);
            if (node.leaf != nullptr) {
                message->leafdataambient =
                    messages::createLeafData(allocator, node.leaf->ambientCount,
                                             node.leaf->ambientTruncated)
                        .release();
                message->leafdataservice =
                    messages::createLeafData(allocator, node.leaf->serviceCount,
                                             node.leaf->serviceTruncated)
                        .release();
                fillNodeThreads(node, *message, allocator);
            }
            messages::append(allocator, packet->samplenodes, packet->n_samplenodes, message);
        }
        const std::int32_t serverId = serverIds != nullptr ? serverIds->getRandomServerId() : 0;
        if (serverId == 0) {
            logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                          "Can't get server-id (SERVER_ID_ANY) for sending AmbientSampling.");
            return;
        }
        agent::communication::SendContext context;
        context.target = agent::communication::Target::Server(serverId);
        dispatcher->sendAsync(
            agent::communication::DispatchableUniqueMessage(packet.release(), allocator), context,
            0);
        logIfLoggable(log.getLog(), util::Log::LEVEL_DEBUG,
                      "Dispatched an AmbientStackSamplingPacketMessage.");
    } catch (const agent::communication::OutOfMessageBuffersException& e) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "Out of message buffer on creating and sending "
                      "AmbientStackSamplingPacketMessage: {}",
                      e.what());
    } catch (const std::exception& e) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "Exception on sending AmbientStackSamplingPacketMessage - {}",
                      util::getExceptionMessage(e));
    }
}

template class AmbientSamplingBase<SampleTree>;
template class AmbientSamplingBase<SampleTreeMultiProcess>;

} // namespace technology::python::sampling
