#pragma once

#include <mqcomm/SendingBufferQueue.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mqcomm {

/// Collects the bytes read from the socket until whole frames are present and decodes them
/// one by one into the received-message buffer. Gives refusing defaults for the writing
/// primitives, which the writer endpoints supply.
class ReceivingBufferQueue : public SendingBufferQueue {
public:
    static constexpr uint32_t MAX_PAYLOAD = 32U * 1024 * 1024;

    ReceivingBufferQueue(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                         util::Log* log, const bool* debugLogFlag, std::size_t sendBufferCapacity,
                         const uint8_t* initialBytes = nullptr, std::size_t initialLength = 0);

    bool sendRawMessage(const uint8_t* bytes, std::size_t size, bool& pending) override;
    bool checkPreviousOperationResult(std::size_t size, bool& pending) override;
    bool waitForResultOfPreviousOperation(int timeoutMs) override;
    int32_t handleReceivedBuffer(const uint8_t* bytes, std::size_t length) override;
    std::size_t getMemoryUsage() override;
    /// Appends the bytes and decodes one frame when it is complete: its sender pid, else 0.
    virtual int32_t decodeNextFrame(const uint8_t* bytes, std::size_t length);
    virtual uint8_t* allocateBuffer(std::size_t size);

    std::size_t getBytesReceivedSoFar() const noexcept { return _bytesReceivedSoFar; }

protected:
    void removeBeginningBytes(std::size_t count);
    void discardReceivedBytes() noexcept;

    std::unique_ptr<uint8_t[]> _receivedBytes;
    std::size_t _bytesReceivedSoFar = 0;
};

} // namespace mqcomm
