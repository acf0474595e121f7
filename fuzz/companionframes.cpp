// What the companion reads from its workers, on arbitrary bytes: the first byte picks the
// reader, the rest is
//   0: one command frame, dispatched to every command's receiver;
//   1: message-queue chunks, each a 16-bit length and the chunk, put together by the
//      reassembly (64-byte queue messages, so that frames take several) and dispatched;
//   2: the archive of a worker's measurement behind a valid item header.
// Every read ends with a result or an exception of the readers; none may allocate a block
// beyond what the bounds allow, whatever a length or count says.

#include "FuzzSupport.h"

#include <agent/multiprocess/CmdAddMethod.h>
#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/detail/SerializeImpl.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <util/RuntimeConfig.h>

#include "AllocatorHooks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The reassembly's bound below, and frames no longer than an input.
constexpr std::size_t LARGEST_ALLOWED = 1024 * 1024;
constexpr std::size_t QUEUE_MESSAGE_SIZE = 64;

// True just while an input is being read. Allocations made while the companion is built, or by the
// fuzzer between inputs, are therefore not measured.
bool g_watching = false;

// The limit itself is allowed: a block of 1048576 bytes passes, one of 1048577 traps. The trap
// fires at the allocation, so the stack shows which reader asked for the block.
void onAllocate(const volatile void*, std::size_t size)
{
    if (g_watching && size > LARGEST_ALLOWED) {
        __builtin_trap();
    }
}

void onFree(const volatile void*) {}

// Takes the place of the real method registry. It reads each decoded descriptor but keeps none, so
// memory does not grow with the number of inputs.
class CountingRegistry final : public instrumentation::core::IMethodRegistry {
public:
    using MethodDescriptorPtr = instrumentation::core::MethodDescriptorPtr;

    void addMethod(const MethodDescriptorPtr& descriptor) override
    {
        m_bytes += descriptor->getClassName().length();
        ++m_count;
    }
    // False even for a method that was just added, because no ids are kept. A caller that asks
    // first sees every method as new.
    bool hasMethod(std::uint64_t) override { return false; }
    MethodDescriptorPtr getMethod(std::uint64_t) override { return nullptr; }
    std::uint32_t size() override { return m_count; }
    void addListener(const void*, Listener) override {}
    void removeListener(const void*) override {}

private:
    std::size_t m_bytes = 0;
    std::uint32_t m_count = 0;
};

class CountingSensors final : public instrumentation::core::IDeployedSensors {
public:
    void registerInstrumentedMethod(std::uint64_t, const std::set<std::string>& names) override
    {
        m_count += names.size();
    }

private:
    std::size_t m_count = 0;
};

// One instance serves all inputs, so its counters and whatever the receivers store carry over from
// one input to the next.
class Companion final : public agent::multiprocess::CompanionReceiverBase {
public:
    Companion() : CompanionReceiverBase(&m_log, nullptr)
    {
        using namespace agent::multiprocess;
        // The domain and the envelope type must match those readContent passes to callSerialized;
        // otherwise the item would not find this handler. The lambda captures this, so the
        // companion must outlive the calls made through the registry.
        m_registry->registerFunction<osmetrics::WorkerMeasurementEnvelope>(
            static_cast<int>(agent::ContentDomain::Core),
            [this](const osmetrics::WorkerMeasurementEnvelope& envelope) {
                m_pids += envelope.pid;
            });
        // The receivers get plain pointers to members of this object, so they must not be used
        // after it is gone.
        registerReceiver(std::make_shared<CmdAddMethod::EventReceiver>(&m_methods));
        registerReceiver(
            std::make_shared<CmdRegisterInstrumentedMethod::EventReceiver>(&m_sensors));
        auto content = std::make_shared<CmdSendSerializedContent::EventReceiver>(
            &m_log, m_config.registerBoolean("debugLogCompanionWorkerGenericContentNative", true));
        // This is the same registry that readContent calls directly, so a serialized-content frame
        // and a bare item can end in the same handler.
        content->setRegistry(m_registry);
        registerReceiver(content);
        registerReceiver(std::make_shared<CmdWorkerLifecycle::EventReceiver>(
            std::make_shared<WorkerLifecycleManager>(
                &m_log, m_config.registerBoolean("debugLogCompanionWorkerLifecycleNative", true))));
    }
    void start() override {}
    void stop() override {}

    // Used for a whole frame and for frames put together from chunks. An exception ends this frame
    // alone, and the companion stays in use for the next.
    void deliver(const unsigned char* begin, const unsigned char* end)
    {
        try {
            processEvent(begin, end);
        } catch (const std::exception&) {
            // The readers' refusals: what the receive loop logs.
        }
    }

    const std::shared_ptr<basics::container::FunctionRegistry>& registry() const
    {
        return m_registry;
    }
    util::Log* log() { return &m_log; }

private:
    fuzzsupport::ReadingLog m_log;
    util::RuntimeConfig m_config;
    std::shared_ptr<basics::container::FunctionRegistry> m_registry =
        std::make_shared<basics::container::FunctionRegistry>();
    CountingRegistry m_methods;
    CountingSensors m_sensors;
    std::uint64_t m_pids = 0;
};

// The processor is local, so a frame left half assembled at the end of one input cannot be
// completed by the next.
void readChunks(Companion& companion, const unsigned char* at, const unsigned char* end)
{
    agent::multiprocess::MessageQueueChunkedEventProcessor processor(
        companion.log(), QUEUE_MESSAGE_SIZE, [] { return true; });
    // 512 KiB, half the size at which onAllocate traps, which leaves room for a buffer whose
    // capacity is up to twice its content.
    processor.limitBufferedBytes(LARGEST_ALLOWED / 2);
    const auto onFrame = [&](const unsigned char* begin, const unsigned char* frameEnd) {
        companion.deliver(begin, frameEnd);
    };
    // A length needs two bytes, so a single byte left at the end is ignored.
    while (end - at >= 2) {
        std::uint16_t length = 0;
        // Copied rather than read through a cast pointer, since the position can be odd. The
        // length is in the host's byte order.
        std::memcpy(&length, at, sizeof(length));
        at += sizeof(length);
        // Cut to what is left: a length of 500 with 10 bytes remaining gives a chunk of 10. A
        // length of 0 gives an empty chunk, and the loop still ends because the length field
        // itself was consumed.
        const std::size_t size = std::min<std::size_t>(length, static_cast<std::size_t>(end - at));
        try {
            // deliver already catches what the receivers throw, so an exception caught here comes
            // from the reassembly itself.
            processor.storeChunk(at, at + size, onFrame);
        } catch (const std::exception&) {
            // A malformed chunk: dropped, the others go on.
        }
        // Also done after a refused chunk, so the next length is read from the right place.
        at += size;
    }
}

// Puts a matching header before the body, so that arbitrary bytes get past the header checks and
// reach the archive reader.
void readContent(Companion& companion, std::string_view body)
{
    namespace detail = basics::serializer::detail;
    const std::string_view typeName =
        basics::serializer::itemTypeName<osmetrics::WorkerMeasurementEnvelope>();
    std::string item(detail::HEADER_SIZE, '\0');
    // Three 32-bit words, 12 bytes in all: the magic, the hash of the type name and the hash of
    // the body. The last depends on the input and has to be computed anew for each body.
    const std::uint32_t words[3] = {detail::MAGIC, detail::headerHash(typeName),
                                    detail::headerHash(body)};
    std::memcpy(item.data(), words, sizeof words);
    item.append(body);
    (void)companion.registry()->callSerialized(
        static_cast<int>(agent::ContentDomain::Core),
        basics::container::FunctionRegistry::typeHashOf<osmetrics::WorkerMeasurementEnvelope>(),
        item, companion.log());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A function static, so the hooks are installed once, on the first input and before the
    // companion is built.
    static const bool installed = zqfuzz::installAllocationHooks(&onAllocate, &onFree);
    (void)installed;
    static Companion companion;
    if (size == 0) {
        return 0;
    }
    const unsigned char* begin = data + 1;
    const unsigned char* end = data + size;
    g_watching = true;
    // The remainder picks the reader: 3 gives 0 and a command frame, 4 gives 1 and chunks, 5 gives
    // 2 and an item. With an input of one byte the chosen reader gets an empty range.
    switch (data[0] % 3) {
    case 0:
        companion.deliver(begin, end);
        break;
    case 1:
        readChunks(companion, begin, end);
        break;
    default:
        readContent(companion, std::string_view(reinterpret_cast<const char*>(begin), size - 1));
        break;
    }
    g_watching = false;
    return 0;
}
