#pragma once

// Both ends of the worker-to-companion commands without a transport: a sender that keeps the
// frames the events write (and can refuse them), a companion receiver without a receive
// thread, and a builder for the bytes a frame must hold.

#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <util/RuntimeConfig.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace commandtest {

using Bytes = std::vector<unsigned char>;

/// Keeps every frame it is asked to send, in order; refuses while `refuse` says so, and the
/// next `refuseNext` sends.
class RecordingEventSender final : public agent::multiprocess::IWorkerEventSender {
public:
    Buffer& beginEvent(std::uint32_t commandId) override
    {
        startFrame(m_buffer, commandId);
        return m_buffer;
    }
    bool send() override
    {
        ++sendCalls;
        if (refuse) {
            return false;
        }
        if (refuseNext > 0) {
            --refuseNext;
            return false;
        }
        frames.push_back(m_buffer);
        return true;
    }
    bool startCommandQueue(util::Log*) override
    {
        ++startCalls;
        return startResult;
    }
    void disconnect() override { ++disconnects; }

    /// The capacity of the reused buffer, to see how often an event grew it.
    std::size_t capacity() const { return m_buffer.capacity(); }

    std::vector<Bytes> frames;
    bool refuse = false;
    int refuseNext = 0; ///< refuses this many sends, then takes them
    bool startResult = true;
    int sendCalls = 0;
    int startCalls = 0;
    int disconnects = 0;

private:
    Buffer m_buffer;
};

/// A worker's multi-process handler as far as propagated content goes: its send goes through
/// a real command sender, whose queue the test sets; `beforeSend` runs first, on the sending
/// thread.
class ContentSendingHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    explicit ContentSendingHandler(util::RuntimeConfig& config)
        : sender(agent::multiprocess::CmdSendSerializedContent::DebugLogger(
              nullptr,
              config.registerBoolean("debugLogCompanionWorkerGenericContentNative", false)))
    {
    }
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
    util::Result sendSerializedContent(agent::ContentDomain domain, std::size_t typeHash,
                                       std::string&& item) override
    {
        if (beforeSend) {
            beforeSend();
        }
        return sender.send(domain, typeHash, std::move(item));
    }

    agent::multiprocess::CmdSendSerializedContent::CommandSender sender;
    std::function<void()> beforeSend;
};

/// The dispatching half of a transport: frames go to processEvent by the test's hand.
class DirectCompanionReceiver final : public agent::multiprocess::CompanionReceiverBase {
public:
    using CompanionReceiverBase::CompanionReceiverBase;
    void start() override {}
    void stop() override {}

    bool deliver(const Bytes& frame)
    {
        return processEvent(frame.data(), frame.data() + frame.size());
    }
};

/// The expected bytes of a frame, field by field, in native byte order.
class FrameBuilder {
public:
    template <typename T>
    FrameBuilder& field(T value)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(&value);
        m_bytes.insert(m_bytes.end(), p, p + sizeof(T));
        return *this;
    }
    FrameBuilder& u32(std::uint32_t value) { return field(value); }
    FrameBuilder& i32(std::int32_t value) { return field(value); }
    FrameBuilder& u64(std::uint64_t value) { return field(value); }
    FrameBuilder& byte(std::uint8_t value) { return field(value); }
    FrameBuilder& raw(std::string_view bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    /// Count and bytes.
    FrameBuilder& text(std::string_view bytes)
    {
        u32(static_cast<std::uint32_t>(bytes.size()));
        return raw(bytes);
    }
    /// Count, bytes and CCSID.
    FrameBuilder& encoded(std::string_view bytes, std::uint16_t ccsid)
    {
        text(bytes);
        return field(ccsid);
    }

    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

} // namespace commandtest
