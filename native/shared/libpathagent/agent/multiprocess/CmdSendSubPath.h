#pragma once

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/WorkerEventBase.h>

#include <cstdint>

namespace agent::communication {
class Dispatcher;
} // namespace agent::communication

namespace correlation {
class SamplingRefresher;
} // namespace correlation

namespace agent::multiprocess {

/// Command 3: a worker's serialised sub-path message with the send context it would have been
/// dispatched under; the companion dispatches it in the worker's place. The message is copied
/// once on each side: into the frame, and from the frame into the companion's allocator.
class CmdSendSubPath {
public:
    static constexpr std::uint32_t COMMAND_ID = 3;
    /// SUB_PATH of the dispatching content types.
    static constexpr std::int32_t CONTENT_TYPE_SUB_PATH = 36;

    class Event : public WorkerEventBase {
    public:
        /// Owns the message bytes and gives them back to their allocator when destroyed.
        Event(const communication::SendContext& sendContext,
              communication::MessageAllocator::AutoPointer message, std::int32_t tagId,
              std::int32_t sequenceNumber);
        /// An empty message is not written and counts as sent.
        bool send(IWorkerEventSender* sender, util::Log* log) override;

    private:
        communication::SendContext m_sendContext;
        communication::MessageAllocator::AutoPointer m_message;
        std::int32_t m_tagId;
        std::int32_t m_sequenceNumber;
    };

    /// What the receiver parses a payload into.
    struct ReceivedData {
        communication::SendContext sendContext;
        std::int32_t contentType = 0;
        std::uint64_t size = 0;
        /// In the allocator given to the parse; null without a message (size 0 or the
        /// allocator refused). The caller owns it.
        void* message = nullptr;
        std::int32_t tagId = 0;
        std::int32_t sequenceNumber = 0;
    };

    class EventReceiver : public CompanionEventReceiverBase {
    public:
        /// The log takes the receiver's warnings.
        explicit EventReceiver(util::Log* log, communication::Dispatcher* dispatcher = nullptr,
                               correlation::SamplingRefresher* samplingRefresher = nullptr) noexcept
            : m_log(log), m_dispatcher(dispatcher), m_samplingRefresher(samplingRefresher)
        {
        }
        void setDispatcher(communication::Dispatcher* dispatcher) noexcept
        {
            m_dispatcher = dispatcher;
        }
        void setSamplingRefresher(correlation::SamplingRefresher* refresher) noexcept
        {
            m_samplingRefresher = refresher;
        }

        void process(ByteView payload, util::Log* log) override;
        std::uint32_t getCommandId() const override { return COMMAND_ID; }

        /// Parses the payload and copies the message into the allocator. A truncated payload,
        /// or an attribute of a kind this build does not know (whose length is unknown, so
        /// nothing after it can be read), throws util::AssertionErrorException; nothing is
        /// allocated then.
        void process(communication::MessageAllocator& allocator, ByteView& payload,
                     ReceivedData& receivedData);

    private:
        util::Log* m_log;
        communication::Dispatcher* m_dispatcher;
        correlation::SamplingRefresher* m_samplingRefresher;
    };
};

} // namespace agent::multiprocess
