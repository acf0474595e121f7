#include <agent/multiprocess/CompanionReceiverBase.h>

#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <utility>

namespace agent::multiprocess {

class CompanionReceiverBase::Impl {
public:
    Impl(util::Log* log, IMultiProcessHandler* handler) : mLog(log), mHandler(handler)
    {
        UTIL_ASSERT(mLog);
    }

    util::Log* const mLog;
    IMultiProcessHandler* const mHandler;
    boost::unordered_flat_map<std::uint32_t, std::shared_ptr<CompanionEventReceiverBase>>
        mReceivers;
};

CompanionReceiverBase::CompanionReceiverBase(util::Log* log, IMultiProcessHandler* handler)
    : m_impl(std::make_unique<Impl>(log, handler))
{
}

CompanionReceiverBase::~CompanionReceiverBase() = default;

bool CompanionReceiverBase::processEvent(const unsigned char* begin, const unsigned char* end)
{
    ByteView frame(begin, end);
    const auto commandId = PrimitiveSerializer::toInt<std::uint32_t>(frame);
    const bool verbose =
        m_impl->mHandler != nullptr && m_impl->mHandler->isCommunicationDebugEnabled();
    util::Log* log = m_impl->mLog;
    const auto found = m_impl->mReceivers.find(commandId);
    if (found == m_impl->mReceivers.end()) {
        if (verbose) {
            commandlog::debug(log,
                              "CompanionReceiverBase: processEvent command {}: no "
                              "processor available",
                              commandId);
        }
        return false;
    }
    CompanionEventReceiverBase& receiver = *found->second;
    if (verbose) {
        commandlog::debug(log, "CompanionReceiverBase: processEvent command {}: processing start",
                          commandId);
        receiver.process(ByteView(frame.first, frame.second), log);
        commandlog::debug(log, "CompanionReceiverBase: processEvent command {}: processing done",
                          commandId);
    } else {
        receiver.process(ByteView(frame.first, frame.second), nullptr);
    }
    return true;
}

void CompanionReceiverBase::registerReceiver(std::shared_ptr<CompanionEventReceiverBase> receiver)
{
    if (receiver == nullptr) {
        return;
    }
    const std::uint32_t id = receiver->getCommandId();
    m_impl->mReceivers.insert_or_assign(id, std::move(receiver));
}

util::Log* CompanionReceiverBase::getLog() const noexcept
{
    return m_impl->mLog;
}

IMultiProcessHandler* CompanionReceiverBase::getHandler() const noexcept
{
    return m_impl->mHandler;
}

void CompanionReceiverBase::onReceiveRound()
{
    if (m_impl->mHandler != nullptr) {
        m_impl->mHandler->updateSharedCommonStates();
    }
}

} // namespace agent::multiprocess
