// The sending cycle: finished and updated sub-paths become messages for the sender.

#include <correlation/Correlation.h>

#include <correlation/CoarseClock.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <agent/communication/IHostnameResolving.h>
#include <util/Log.h>
#include <util/Preconditions.h>

namespace correlation {

void Correlation::growLanes()
{
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    if (settings.laneCountFixed.get()) {
        m_accessor->growToConfiguredLanes(settings.subPathAccessorLaneCount.get(), m_log);
        return;
    }
    if (m_lanesExpanded) {
        return;
    }
    if (m_accessor->expandLanesOnHighLoad(settings.autoPoolAdapting.get(),
                                          m_state->hasSkippedPaths(), m_log)) {
        m_lanesExpanded = true;
        m_config.enforcePoolAdaption(m_log);
    }
}

void Correlation::sendPaths(agent::communication::MessageAllocator& allocator,
                            ISubPathMessageVisitor& visitor, SendState state)
{
    // Attachments whose last owner let go while another thread held them wait for this thread.
    m_attachmentPool->releaseDeferred();
    if (agent::communication::IHostnameResolving* resolving = hostnameResolving()) {
        resolving->process(0);
    }
    CoarseClock::update(true);
    growLanes();
    if (state.has(SendState::FINALIZE_ALL_FINALIZABLE_MAIN)) {
        m_accessor->finalizeAllFinalizableMainPaths();
    }
    const bool debug = (m_debugFlags.logPath.get() || m_debugFlags.logPathProcessing.get()) &&
                       util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG);
    const bool finishedState = state.has(SendState::FINISHED);
    const bool updatingState = state.has(SendState::UPDATED);

    if (state.has(SendState::DELETE_WITHOUT_PROCESSING)) {
        UTIL_ASSERT_TEXT(!finishedState && !updatingState, "! finishedState && ! updatingState");
        m_accessor->deleteAllWithoutProcessing(*this);
        return;
    }
    if (state.has(SendState::ENFORCE_FINALIZE_ALL_MAIN)) {
        m_accessor->enforceFinalizeAllMainPaths();
    }

    if (finishedState || updatingState || state.has(SendState::V2_UPDATED) ||
        state.has(SendState::ENFORCE_FINALIZE_ALL_MAIN)) {
        m_serializer.sendPendingMessages(*this, allocator, visitor);
    }

    if (finishedState) {
        runSamplingControllers();
        m_serializer.releasePaths(*this);
        m_accessor->takeFinishedPaths(m_cyclePaths);
        if (!m_cyclePaths.empty()) {
            if (state.has(SendState::IGNORE_DELAY)) {
                for (SubPath* path : m_cyclePaths) {
                    path->setSendDelayRounds(0);
                }
            }
            m_notProcessedPaths.clear();
            const std::uint32_t processed = m_serializer.processPathVector(
                *this, state, m_cyclePaths, allocator, visitor, &m_notProcessedPaths);
            if (debug) {
                util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                        "SENDPATHS: {}, Processed {} of {} finished paths.",
                                        logging::getSendStateString(state), processed,
                                        m_cyclePaths.size());
            }
            if (!m_notProcessedPaths.empty()) {
                if (debug) {
                    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                            "SENDPATHS: {}, Not yet processed {} finished paths.",
                                            logging::getSendStateString(state),
                                            m_notProcessedPaths.size());
                }
                m_accessor->returnUnprocessedPaths(m_notProcessedPaths);
                m_notProcessedPaths.clear();
            }
            m_cyclePaths.clear();
        }
    }

    if (updatingState || state.has(SendState::ENFORCE_FINALIZE_ALL_MAIN) ||
        state.has(SendState::V2_UPDATED)) {
        m_accessor->collectProcessingPaths(m_notProcessedPaths);
        m_serializer.selectUpdateCandidates(*this, state, m_notProcessedPaths, m_cyclePaths);
        m_notProcessedPaths.clear();
        if (!m_cyclePaths.empty()) {
            const std::uint32_t processed = m_serializer.processPathVector(
                *this, state, m_cyclePaths, allocator, visitor, nullptr);
            if (debug) {
                util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                        "SENDPATHS: {}, Processed {} of {} path(+local) paths.",
                                        logging::getSendStateString(state), processed,
                                        m_cyclePaths.size());
            }
            m_cyclePaths.clear();
        }
    }
    if (updatingState || state.has(SendState::V2_UPDATED)) {
        collectSubPathContexts();
    }

    if (finishedState) {
        m_state->logStatistics(CorrelationState::StatisticsContext{
            m_log, m_debugFlags, [this] { return m_accessor->getCurrentStateString(); },
            &m_agentId});
    }
    if (std::optional<std::string> report = m_state->takeSkippedNodeReport()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO, "{}", *report);
    }
    if (m_sharedCommonStates) {
        m_sharedCommonStates->setResourceLimitReached(false);
    }
}

} // namespace correlation
