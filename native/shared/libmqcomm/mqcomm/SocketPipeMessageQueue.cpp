/*
 * Holds what the socket endpoints share: the factory that creates them, the queue of received
 * messages, the decoding of frames and the timing of retries and warnings. Received bytes pass
 * through parseHeader, the size and check value tests and decodeMessage, and pushReceivedMessage
 * then stores the result until one of the pop methods or moveMessagesTo takes it out. The mutex
 * guards that queue. Operations that depend on the kind of endpoint have defaults here that return
 * a neutral value, log a warning or throw, and the derived classes override those they support.
 */
#include <mqcomm/SocketPipeMessageQueue.h>

#include <mqcomm/MQException.h>
#include <mqcomm/SocketPipeMessageQueueReaderImpl.h>
#include <mqcomm/SocketPipeMessageQueueWriterImpl.h>
#include <mqcomm/SocketPipeReaderWithWriterImpl.h>
#include <mqcomm/SocketPipeWriterWithReaderImpl.h>

#include <util/Result.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace mqcomm {

namespace {

constexpr const char* kDiscoveryQueueName = "discovery_entry_point";

// The header fields start at offsets 2, 6 and 14, where a direct typed read could be misaligned.
// The caller must make sure that sizeof(T) bytes are present.
template <typename T>
T readUnaligned(const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

} // namespace

// The type numbers come from SocketPipeBidirectionalMessageQueue::determineTypeOfQueue. The caller
// owns the new endpoint, which is not yet created or connected.
std::unique_ptr<SocketPipeMessageQueue> SocketPipeMessageQueue::newInstance(
    const std::string& name, int32_t pid, int type, apr_pool_t* pool, util::Log* log,
    const bool* debugLogFlag, std::size_t sendBufferCapacity, IUnixDomainSocketProxy* socketProxy)
{
    switch (type) {
    case 0:
        return std::make_unique<SocketPipeMessageQueueWriterImpl>(
            name, pid, pool, log, debugLogFlag, sendBufferCapacity, socketProxy);
    case 1:
        return std::make_unique<SocketPipeMessageQueueReaderImpl>(
            name, pid, pool, log, debugLogFlag, sendBufferCapacity, socketProxy);
    case 2:
        return std::make_unique<SocketPipeWriterWithReaderImpl>(name, pid, pool, log, debugLogFlag,
                                                                sendBufferCapacity, socketProxy);
    case 3:
        return std::make_unique<SocketPipeReaderWithWriterImpl>(name, pid, pool, log, debugLogFlag,
                                                                sendBufferCapacity, socketProxy);
    default:
        throw MQException(20, "Unsupported queue type in SocketPipeMessageQueue::newInstance",
                          name);
    }
}

// The discovery name is mapped to a file in the agent's configuration directory; any other queue
// name already serves as the path and is returned unchanged.
std::string SocketPipeMessageQueue::socketPathFor(const std::string& queueName)
{
    if (queueName == kDiscoveryQueueName) {
        return std::string(pg_getAgentConfigDir()) + "/" + kDiscoveryQueueName;
    }
    return queueName;
}

// The mutex exists only when a pool is given. Methods such as popMessage lock it without a test,
// so a queue that is to hold messages needs a pool.
SocketPipeMessageQueue::SocketPipeMessageQueue(const std::string& queueName, int32_t pid,
                                               apr_pool_t* pool, util::Log* log,
                                               const bool* debugLogFlag)
    : MessageQueue(queueName, pid),
      _scratchBuffer(std::make_unique<uint8_t[]>(SCRATCH_BUFFER_SIZE)),
      _mutex(pool != nullptr ? std::make_unique<util::Mutex>(pool) : nullptr), _log(log), _pid(pid),
      _debugLogFlag(debugLogFlag)
{
}

SocketPipeMessageQueue::~SocketPipeMessageQueue() = default;

// The steady clock does not follow changes of the system time. Its values have no calendar meaning
// and serve only to measure differences.
int64_t SocketPipeMessageQueue::nowNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Used by defaults whose call can be survived: they log and return -1, null or an empty list.
// Defaults without a sensible result throw MQException 20 instead.
void SocketPipeMessageQueue::invalidCall(const char* operation) const
{
    logAt(util::Log::LEVEL_WARNING, "Invalid call to SocketPipeMessageQueue::{}", operation);
}

void SocketPipeMessageQueue::create()
{
    invalidCall("create");
}

void SocketPipeMessageQueue::connect()
{
    invalidCall("connect");
}

void SocketPipeMessageQueue::disconnect()
{
    invalidCall("disconnect");
}

bool SocketPipeMessageQueue::onByeFromClient()
{
    return false;
}

std::size_t SocketPipeMessageQueue::countReceivedMessages()
{
    std::lock_guard lock(*_mutex);
    return _receivedMessages.size();
}

// The message is taken over by value, so it is destroyed here although nothing was sent.
bool SocketPipeMessageQueue::sendMessage(std::unique_ptr<MQMessage>)
{
    return false;
}

// Null means that the queue is empty or that the entry itself was null, which decodeMessage yields
// for a management type it does not know.
std::unique_ptr<MQMessage> SocketPipeMessageQueue::popMessage()
{
    std::lock_guard lock(*_mutex);
    if (_receivedMessages.empty()) {
        return nullptr;
    }
    auto message = std::move(_receivedMessages.front());
    _receivedMessages.pop_front();
    return message;
}

// Empties the queue in one step under the lock, keeping the order of arrival and labelling each
// message with this queue's second name. Entries already in the target stay in front.
void SocketPipeMessageQueue::moveMessagesTo(std::vector<LabelledMessage>& target)
{
    std::lock_guard lock(*_mutex);
    target.reserve(target.size() + _receivedMessages.size());
    for (auto& message : _receivedMessages) {
        target.emplace_back(_secondName, std::move(message));
    }
    _receivedMessages.clear();
}

// Takes the head only if it is a management message. A regular message or a null entry at the head
// stays there and gives null, so the order of arrival is kept.
std::unique_ptr<MQMessage> SocketPipeMessageQueue::popManagementMessage()
{
    std::lock_guard lock(*_mutex);
    if (_receivedMessages.empty() || _receivedMessages.front() == nullptr ||
        _receivedMessages.front()->getKind() != MQMessage::KIND_MANAGEMENT) {
        return nullptr;
    }
    auto message = std::move(_receivedMessages.front());
    _receivedMessages.pop_front();
    return message;
}

bool SocketPipeMessageQueue::isConnected()
{
    return false;
}

bool SocketPipeMessageQueue::canSend()
{
    return false;
}

bool SocketPipeMessageQueue::canReceive()
{
    return false;
}

void SocketPipeMessageQueue::readFromSocketPipeWithoutReceiverThread()
{
    throw MQException(20, "Invalid call to MessageQueue::readFromSocketPipeWithoutReceiverThread",
                      _fullName);
}

std::size_t SocketPipeMessageQueue::getMemoryUsage()
{
    if (!_mutex) {
        throw MQException(20, "Missing mutex in SocketPipeMessageQueue", _fullName);
    }
    std::lock_guard lock(*_mutex);
    std::size_t usage = 65720 + _fullName.capacity() + _secondName.capacity();
    for (const auto& message : _receivedMessages) {
        // Null entries can be in the queue and count as zero.
        usage += message ? message->getMemorySize() : 0;
    }
    return usage;
}

bool SocketPipeMessageQueue::hasNewDiscoveredQueue()
{
    return false;
}

// Queues without discovery answer false in hasNewDiscoveredQueue, so a caller that asks there
// first does not get this exception.
std::unique_ptr<SocketPipeMessageQueue> SocketPipeMessageQueue::getNewDiscoveredQueue(int32_t, int)
{
    throw MQException(20, "Invalid call to SocketPipeMessageQueue::getNewDiscoveredQueue",
                      _fullName);
}

int32_t SocketPipeMessageQueue::processReceiveBuffer(std::size_t length)
{
    // The length is capped so that decoding cannot run past the scratch buffer. The call is
    // virtual, which lets a derived class collect partial frames instead of decoding at once.
    return handleReceivedBuffer(_scratchBuffer.get(), std::min(length, SCRATCH_BUFFER_SIZE));
}

void SocketPipeMessageQueue::lockAndSendBufferedMessages()
{
    throw MQException(20, "Invalid call to SocketPipeMessageQueue::lockAndSendBufferedMessages",
                      _fullName);
}

std::size_t SocketPipeMessageQueue::countMessagesInSendingBuffer()
{
    throw MQException(20, "Invalid call to SocketPipeMessageQueue::countMessagesInSendingBuffer",
                      _fullName);
}

int SocketPipeMessageQueue::getAcceptedConnection()
{
    invalidCall("getAcceptedConnection");
    return -1;
}

std::vector<int> SocketPipeMessageQueue::getAllConnections()
{
    invalidCall("getAllConnections");
    return {};
}

int SocketPipeMessageQueue::getMainSocket()
{
    invalidCall("getMainSocket");
    return -1;
}

void SocketPipeMessageQueue::addAcceptedConnection(int)
{
    invalidCall("addAcceptedConnection");
}

void SocketPipeMessageQueue::forceCloseAcceptedConnection(int)
{
    invalidCall("forceCloseAcceptedConnection");
}

void* SocketPipeMessageQueue::getSocketAddressAsVoid()
{
    invalidCall("getSocketAddressAsVoid");
    return nullptr;
}

void* SocketPipeMessageQueue::getEventAsVoid()
{
    invalidCall("getEventAsVoid");
    return nullptr;
}

void* SocketPipeMessageQueue::getPipeInstAsVoid()
{
    invalidCall("getPipeInstAsVoid");
    return nullptr;
}

bool SocketPipeMessageQueue::isConnectionEstablished()
{
    return false;
}

// Expects whole frames and decodes them one after another, returning the pid of the last sender or
// 0 when a frame is refused. For two frames with payloads of 100 and 40 bytes, the first pass
// queues the 100 bytes, calls itself with the remaining 40 + HEADER_SIZE bytes and returns the
// second pid. Frames queued before a refusal or an exception stay queued.
int32_t SocketPipeMessageQueue::handleReceivedBuffer(const uint8_t* bytes, std::size_t length)
{
    debugLine("SocketPipeMessageQueue::handleReceivedBuffer bytesReceived:{}", length);
    Header header;
    if (!parseHeader(bytes, length, header)) {
        return 0;
    }
    // The size comes from the peer, so its range is tested before it is used to find the end of
    // the frame.
    if (header.payloadSize < 1 || header.payloadSize > MAX_UNBUFFERED_PAYLOAD) {
        throw MQException(20,
                          fmt::format("Invalid message size:{} received in "
                                      "SocketPipeMessageQueue::handleReceivedBuffer, max allowed "
                                      "message size:{}",
                                      header.payloadSize, MAX_UNBUFFERED_PAYLOAD),
                          _fullName);
    }
    const std::size_t frameSize = header.payloadSize + HEADER_SIZE;
    if (length < frameSize) {
        throw MQException(20,
                          "Incomplete message received through socket/pipe in "
                          "SocketPipeMessageQueue::handleReceivedBuffer, queue ",
                          _fullName);
    }
    const uint8_t* payload = bytes + HEADER_SIZE;
    // On a mismatch the rest of the buffer is given up along with this frame.
    if (computeCheckValue(payload, header.payloadSize, header.senderPid) != header.checkValue) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "SocketPipeMessageQueue::handleReceivedBuffer, invalid message format (2), {}",
                  _fullName);
        }
        return 0;
    }
    if (header.kind == MQMessage::KIND_MANAGEMENT) {
        debugLine("SocketPipeMessageQueue::handleReceivedBuffer management message detected, "
                  "realMessageSize:{}",
                  header.payloadSize);
    } else {
        debugLine("SocketPipeMessageQueue::handleReceivedBuffer regular message detected, "
                  "realMessageSize:{}",
                  header.payloadSize);
    }
    // The payload is decoded before the mutex is taken; pushReceivedMessage locks only for the
    // insertion.
    pushReceivedMessage(decodeMessage(header.kind, payload, header.payloadSize));
    if (length > frameSize) {
        return handleReceivedBuffer(bytes + frameSize, length - frameSize);
    }
    return header.senderPid;
}

void SocketPipeMessageQueue::sleepBeforeRetry()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// True tells the caller to give up on the operation and reconnect. A missing start time or one
// that lies in the future also counts as expired, so a bad mark cannot keep the queue waiting
// forever.
bool SocketPipeMessageQueue::pendingIOOperationTimeoutReached()
{
    if (_lastTimeIOWasPending == 0) {
        logAt(util::Log::LEVEL_WARNING, "SocketPipeMessageQueue::pendingIOOperationTimeoutReached "
                                        "_lastTimeIOWasPending equal to zero");
        return true;
    }
    const int64_t now = nowNanos();
    if (now < _lastTimeIOWasPending) {
        logAt(util::Log::LEVEL_WARNING,
              "SocketPipeMessageQueue::pendingIOOperationTimeoutReached _lastTimeIOWasPending:{} "
              "later than current time:{}",
              _lastTimeIOWasPending, now);
        return true;
    }
    const int64_t pending = now - _lastTimeIOWasPending;
    // A wait of exactly the limit is still accepted.
    if (pending <= PENDING_IO_TIMEOUT_NS) {
        return false;
    }
    logAt(util::Log::LEVEL_INFO, "Reconnecting after I/O operation lasted {} ms, queue:{}",
          pending / 1'000'000, _fullName);
    return true;
}

// Must run when an operation becomes pending, since pendingIOOperationTimeoutReached measures from
// this moment.
void SocketPipeMessageQueue::markIOPending()
{
    _lastTimeIOWasPending = nowNanos();
}

void SocketPipeMessageQueue::pushReceivedMessage(std::unique_ptr<MQMessage> message)
{
    std::lock_guard lock(*_mutex);
    // When the queue is full the oldest entry gives way, so a slow consumer loses old messages and
    // not the newest.
    if (_receivedMessages.size() >= RECEIVED_MESSAGES_CAPACITY) {
        _receivedMessages.pop_front();
    }
    // Null entries are stored as well but carry no connection.
    if (message) {
        message->setConnection(_receivingConnection);
    }
    _receivedMessages.push_back(std::move(message));
}

// Too few bytes throw, while an unknown format or an unexpected sender returns false. After false
// the header may be only partly filled and must not be used. The payload size is not tested here;
// that is left to the caller.
bool SocketPipeMessageQueue::parseHeader(const uint8_t* bytes, std::size_t length, Header& header)
{
    if (length < HEADER_SIZE) {
        throw MQException(
            20,
            fmt::format(
                "Too short message received in SocketPipeMessageQueue::parseHeader:{} bytes",
                length),
            _fullName);
    }
    if (bytes[0] != 1 && bytes[0] != 2) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_INFO,
                  "Unrecognized message received through socket/pipe in "
                  "SocketPipeMessageQueue::parseHeader, first byte:{}, queue {}, bytesReceived {}",
                  static_cast<int>(bytes[0]), _fullName, length);
        }
        return false;
    }
    header.kind = bytes[1];
    header.payloadSize = readUnaligned<uint32_t>(bytes + 2);
    // The pid takes eight bytes in the frame but is handled as 32 bits.
    header.senderPid = static_cast<int32_t>(readUnaligned<int64_t>(bytes + 6));
    const int32_t ownPid = static_cast<int32_t>(::getpid());
    // A queue carrying this process's own pid accepts any sender; otherwise the sender must be the
    // process the queue belongs to. In process 500, a queue for pid 700 takes frames from 700 and
    // refuses 701, while a queue for pid 500 takes both.
    if (_pid != ownPid && _pid != header.senderPid) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "SocketPipeMessageQueue::handleReceivedBuffer, invalid message format (invalid "
                  "pid), {}, {}, {}, {}",
                  _fullName, _pid, ownPid, header.senderPid);
        }
        return false;
    }
    header.checkValue = readUnaligned<uint32_t>(bytes + 14);
    return true;
}

// Sender and receiver both compute this value, so any change breaks the exchange with peers that
// use the old rule. For pid 100 and the bytes 1 to 6 the start is 120 (0x78). Bytes 1 to 4 form
// 0x01020304, which is mixed in when byte 5 is reached, and byte 6 forms the last word, giving
// 0x0102037A. An empty payload gives pid + 20.
uint32_t SocketPipeMessageQueue::computeCheckValue(const uint8_t* payload, std::size_t size,
                                                   int64_t pid)
{
    // Only the low 32 bits of the pid count, so the sender's 64-bit value and the receiver's
    // narrowed one lead to the same result.
    uint32_t accumulator = static_cast<uint32_t>(pid) + 20;
    uint32_t word = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0 && i % 4 == 0) {
            // Part of the wire format: the byte at a word boundary only closes the word.
            accumulator ^= word;
            word = 0;
        } else {
            word = (word << 8) | payload[i];
        }
    }
    return accumulator ^ word;
}

// A management payload is the magic, a version byte and a type byte. Whatever does not match this
// is delivered as a regular message with its full payload, even if the header's kind says
// management.
std::unique_ptr<MQMessage>
SocketPipeMessageQueue::decodeMessage(uint8_t kind, const uint8_t* payload, std::size_t size)
{
    const std::size_t magic = MQMessage::MAGIC.size();
    // The size test has to come first: it keeps the comparison and both byte reads inside the
    // payload.
    const bool management = kind == MQMessage::KIND_MANAGEMENT && size >= magic + 2 &&
                            std::memcmp(payload, MQMessage::MAGIC.data(), magic) == 0 &&
                            payload[magic] == MQMessage::VERSION &&
                            payload[magic + 1] != MQMessage::TYPE_REGULAR;
    if (!management) {
        return std::make_unique<MQRegularMessage>(payload, size);
    }
    switch (payload[magic + 1]) {
    case MQMessage::TYPE_HELLO:
        return std::make_unique<MQHelloMessage>();
    case MQMessage::TYPE_BYE:
        return std::make_unique<MQByeMessage>();
    default:
        // An unknown management type gives null, which is queued like a message.
        return nullptr;
    }
}

std::string SocketPipeMessageQueue::formatErrorText(int code)
{
    return fmt::format("error code: {}, error message: {}", code, util::errorNumberText(code));
}

std::string SocketPipeMessageQueue::formatErrorText()
{
    // Must be called directly after the failed operation, because another library call may change
    // errno.
    return formatErrorText(errno);
}

// Limits repeated warnings and also records the time when it answers true, so it should be called
// only when a warning is really about to be written. All callers share one time, so a warning of
// one sort can hold back another. With debug logging on, everything passes and the time is left
// alone.
bool SocketPipeMessageQueue::shouldLogWarning()
{
    if (isDebugLogEnabled()) {
        return true;
    }
    const int64_t now = nowNanos();
    // 0 means no warning yet: the first one is written at once.
    if (_lastWarningTime != 0 &&
        (now <= _lastWarningTime || now - _lastWarningTime <= WARNING_INTERVAL_NS)) {
        return false;
    }
    _lastWarningTime = now;
    return true;
}

} // namespace mqcomm
