#pragma once

// What the OS information message tests share: an agent double wired as the message builder
// needs it (log, runtime configuration, synchronised cluster clock, configuration, OS reader of
// the test's type), a process-group result, and builds read back as a receiver reads them
// (packed, given back to the allocator, unpacked anew).

#include <agent/module/OsiInfoModule.h>
#include <agent/module/OsiInformation.h>

#include "../../libagent/test/AgentTestSupport.h"

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <LogTestSupport.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>

#include <agent/Configuration.h>
#include <agent/communication/MessageAllocator.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/String.pb-c.h>
#include <topology/IdMetadataEntry.pb-c.h>
#include <topology/OsiInformation.pb-c.h>

#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace osimessagetest {

using Decoded = testsupport::UnpackedOnHeap<Topology__OsiInformation>;

/// The text of a String record, "<absent>" without one.
inline std::string text(const Protocols__Dispatching__String* s)
{
    if (s == nullptr) {
        return "<absent>";
    }
    return std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

/// "key=text" of each identity metadata entry, in order.
inline std::vector<std::string> idEntries(Topology__IdMetadataEntry** entries, std::size_t count)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(std::to_string(entries[i]->key) + "=" + text(entries[i]->value));
    }
    return out;
}

/// "key=text" of an expected entry.
inline std::string idEntry(std::uint32_t key, const char* value)
{
    return std::to_string(key) + "=" + value;
}

/// Appends an item whose hashed text and caller's value are the given text.
inline void setItem(PgIdItemList& list, std::uint32_t key, std::uint16_t index, const char* value,
                    bool ignored = false)
{
    PgIdItem& item = list.items[list.count++];
    item = PgIdItem{};
    item.key = key;
    item.index = index;
    item.text = const_cast<char*>(value);
    item.value = item.text;
    item.ignored = ignored ? 1 : 0;
}

template <class Info>
class OsiMessageFixture : public testing::Test {
protected:
    OsiMessageFixture()
    {
        agent.log = &log;
        agent.runtimeShared = runtime;
        agent.clockProvider = &clock;
        agent.configuration = configuration.get();
        agent.osInfo = info;
        agent.osiId = 0x1122334455667788ULL;
        agent.processGroupInstanceId = 0xCD;
        agent.ccsid = 1209;
    }

    /// The message of one build read back; null when the build gives none.
    Decoded build(agent::module::OsiBuildInput input = {})
    {
        input.agent = &agent;
        input.host = &host;
        input.process = &process;
        agent::module::OsiInformationPointer message =
            agent::module::buildOsiInformation(allocator, input);
        if (message == nullptr) {
            return nullptr;
        }
        Decoded decoded =
            testsupport::roundTrip<Topology__OsiInformation>(&message.release()->base, allocator);
        EXPECT_EQ(allocator.getAllocatedSize(), 0u);
        return decoded;
    }

    /// The process block as the module reads it from the result.
    void readProcessBlock() { process = agent::module::OsiInfoModule(&result).getProcessBlock(); }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    testsupport::ManualSynchronizedClock clock{1'700'000'000'123'456'789LL, true};
    std::shared_ptr<agent::Configuration> configuration =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    std::shared_ptr<Info> info = std::make_shared<Info>();
    agentdouble::AgentDouble agent;
    ProcessGroupIdResult result{};
    agent::module::OsiProcessBlock process;
    agent::module::OsiHostReadings host;
    agent::communication::MessageAllocator allocator{1 << 22};
};

} // namespace osimessagetest
