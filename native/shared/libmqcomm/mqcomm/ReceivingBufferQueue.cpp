#include <mqcomm/ReceivingBufferQueue.h>

#include <mqcomm/MQException.h>

#include <cstring>
#include <new>

namespace mqcomm {

ReceivingBufferQueue::ReceivingBufferQueue(const std::string& queueName, int32_t pid,
                                           apr_pool_t* pool, util::Log* log,
                                           const bool* debugLogFlag, std::size_t sendBufferCapacity,
                                           const uint8_t* initialBytes, std::size_t initialLength)
    : SendingBufferQueue(queueName, pid, pool, log, debugLogFlag, sendBufferCapacity)
{
    if (initialBytes != nullptr && initialLength > 0) {
        _receivedBytes = std::make_unique<uint8_t[]>(initialLength);
        std::memcpy(_receivedBytes.get(), initialBytes, initialLength);
        _bytesReceivedSoFar = initialLength;
    }
}

bool ReceivingBufferQueue::sendRawMessage(const uint8_t*, std::size_t, bool&)
{
    logAt(util::Log::LEVEL_WARNING,
          "ReceivingBufferQueue::sendRawMessage - missing writer functionality");
    return false;
}

bool ReceivingBufferQueue::checkPreviousOperationResult(std::size_t, bool&)
{
    logAt(util::Log::LEVEL_WARNING,
          "ReceivingBufferQueue::checkPreviousOperationResult - missing writer functionality");
    return false;
}

bool ReceivingBufferQueue::waitForResultOfPreviousOperation(int)
{
    logAt(util::Log::LEVEL_WARNING,
          "ReceivingBufferQueue::waitForResultOfPreviousOperation - missing writer functionality");
    return false;
}

uint8_t* ReceivingBufferQueue::allocateBuffer(std::size_t size)
{
    return new (std::nothrow) uint8_t[size];
}

void ReceivingBufferQueue::discardReceivedBytes() noexcept
{
    _receivedBytes.reset();
    _bytesReceivedSoFar = 0;
}

int32_t ReceivingBufferQueue::handleReceivedBuffer(const uint8_t* bytes, std::size_t length)
{
    debugLine("ReceivingBufferQueue::handleReceivedBuffer, received:{}, bytesReceivedSoFar:{} "
              "queue:{}",
              length, _bytesReceivedSoFar, _fullName);
    const int32_t first = decodeNextFrame(bytes, length);
    while (_bytesReceivedSoFar > 0) {
        const int32_t next = decodeNextFrame(nullptr, 0);
        if (next == 0) {
            break;
        }
        if (next > 0 && next != first) {
            if (shouldLogWarning()) {
                logAt(util::Log::LEVEL_WARNING, "Invalid message format (4) {}", _fullName);
            }
            discardReceivedBytes();
            return 0;
        }
    }
    return first;
}

int32_t ReceivingBufferQueue::decodeNextFrame(const uint8_t* bytes, std::size_t length)
{
    debugLine("ReceivingBufferQueue::handleReceivedBuffer, received:{}, bytesReceivedSoFar:{} "
              "queue:{}",
              length, _bytesReceivedSoFar, _fullName);
    if (bytes != nullptr && length > 0) {
        std::unique_ptr<uint8_t[]> combined(allocateBuffer(_bytesReceivedSoFar + length));
        if (!combined) {
            discardReceivedBytes();
            return 0;
        }
        if (_bytesReceivedSoFar > 0) {
            std::memcpy(combined.get(), _receivedBytes.get(), _bytesReceivedSoFar);
        }
        std::memcpy(combined.get() + _bytesReceivedSoFar, bytes, length);
        _receivedBytes = std::move(combined);
        _bytesReceivedSoFar += length;
    }
    if (_bytesReceivedSoFar < HEADER_SIZE) {
        debugLine("ReceivingBufferQueue::handleReceivedBuffer, received {} from expected {} bytes "
                  "of the header",
                  _bytesReceivedSoFar, HEADER_SIZE);
        return 0;
    }
    Header header;
    if (!parseHeader(_receivedBytes.get(), _bytesReceivedSoFar, header)) {
        discardReceivedBytes();
        return 0;
    }
    if (header.payloadSize < 1 || header.payloadSize > MAX_PAYLOAD) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "Invalid message size:{} received from queue:{} in "
                  "ReceivingBufferQueue::handleReceivedBuffer, message will be ignored",
                  header.payloadSize, _fullName);
        }
        discardReceivedBytes();
        return 0;
    }
    const std::size_t frameSize = header.payloadSize + HEADER_SIZE;
    if (_bytesReceivedSoFar < frameSize) {
        debugLine("ReceivingBufferQueue::handleReceivedBuffer, received {} from expected {} bytes "
                  "of the message,  realMessageSize:{}, queue:{}",
                  _bytesReceivedSoFar, frameSize, header.payloadSize, _fullName);
        return 0;
    }
    const uint8_t* payload = _receivedBytes.get() + HEADER_SIZE;
    if (computeCheckValue(payload, header.payloadSize, header.senderPid) != header.checkValue) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "ReceivingBufferQueue::handleReceivedBuffer, invalid message format (2), {}",
                  _fullName);
        }
        discardReceivedBytes();
        return 0;
    }
    if (header.kind == MQMessage::KIND_MANAGEMENT) {
        debugLine("ReceivingBufferQueue::handleReceivedBuffer management message detected, "
                  "realMessageSize:{}",
                  header.payloadSize);
    } else {
        debugLine("ReceivingBufferQueue::handleReceivedBuffer regular message detected, "
                  "realMessageSize:{}, bytesReceivedSoFar:{}",
                  header.payloadSize, _bytesReceivedSoFar);
    }
    pushReceivedMessage(decodeMessage(header.kind, payload, header.payloadSize));
    removeBeginningBytes(frameSize);
    return header.senderPid;
}

void ReceivingBufferQueue::removeBeginningBytes(std::size_t count)
{
    debugLine("ReceivingBufferQueue::removeBeginningBytes bytesToReMove:{} _bytesReceivedSoFar:{}",
              count, _bytesReceivedSoFar);
    if (count == 0 || count > _bytesReceivedSoFar || !_receivedBytes) {
        discardReceivedBytes();
        throw MQException(20, "Internal error in in ReceivingBufferQueue::removeBeginningBytes",
                          _fullName);
    }
    if (count == _bytesReceivedSoFar) {
        discardReceivedBytes();
        return;
    }
    const std::size_t remaining = _bytesReceivedSoFar - count;
    auto rest = std::make_unique<uint8_t[]>(remaining);
    std::memcpy(rest.get(), _receivedBytes.get() + count, remaining);
    _receivedBytes = std::move(rest);
    _bytesReceivedSoFar = remaining;
}

std::size_t ReceivingBufferQueue::getMemoryUsage()
{
    return SendingBufferQueue::getMemoryUsage() + _bytesReceivedSoFar + 16;
}

} // namespace mqcomm
