#pragma once

// Doubles for the tests of the server configuration store.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <util/AprInitializer.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <protobuf-c/protobuf-c.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace configfromserversupport {

/// Counts the support alerts asked for (by name) and builds none: the sender then only logs.
class CountingAlertFactory : public agent::supportalert::ISupportAlertBuilderFactory {
public:
    std::unique_ptr<agent::supportalert::SupportAlertBuilder>
    create(const std::string& name) override
    {
        names.push_back(name);
        return nullptr;
    }
    std::vector<std::string> names;
};

/// The message's packed bytes, as a cache file holds them.
inline std::string packed(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

/// The names in the directory that begin with the prefix, sorted (none when it is missing).
inline std::vector<std::string> filesWithPrefix(const std::string& directory,
                                                const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// A store of one kind over a scratch directory ("pg" made at once) that records what it
/// publishes, on a clock the test moves.
class StoreTest : public ::testing::Test {
protected:
    using ConfigFromServer = agent::configuration::ConfigFromServer;
    using States = agent::configuration::ConfigFromServerStates;
    using Response = Protocols__Messages__Configuration__ConfigurationResponse;
    using Request = Protocols__Messages__Configuration__ConfigurationRequest;

    StoreTest() { std::filesystem::create_directory(pgDirectory()); }

    std::string pgDirectory() const { return m_scratch / "pg"; }

    /// The store of the kinds, with the process-group directory set in the paths.
    std::unique_ptr<ConfigFromServer> makeStore(std::uint32_t kinds, agent::AgentType type,
                                                ConfigFromServer::Paths paths)
    {
        paths.processGroupConfigurationDirectory = pgDirectory();
        auto store = std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), std::nullopt, type, 0, kinds,
            [this](States::Changed changed, States::Source) { m_published.push_back(changed); },
            std::make_unique<agent::configuration::VulnerableFunctionRulesetUtil>());
        store->setSteadyClock([this] { return m_now; });
        return store;
    }

    /// Applies the response as the periodic request's answer and gives what it published.
    std::uint32_t apply(ConfigFromServer& store, const Response& message)
    {
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        m_published.clear();
        store.handleConfigurationResponse({&copy->base, &m_allocator, &header},
                                          States::PERIODIC_REQUEST);
        EXPECT_EQ(m_published.size(), 1U);
        return m_published.empty() ? 0U : m_published.back();
    }

    /// Builds the next request, hands it to the reader and gives it back to the allocator.
    template <class Reader>
    auto readRequest(ConfigFromServer& store, Reader&& read)
    {
        Request* request = store.createConfigurationRequest(m_allocator);
        auto result = read(*request);
        agent::communication::MessageAllocator::freeMessage(&request->base, m_allocator);
        return result;
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    util::AprInitializer m_apr;
    pathtest::ScratchDirectory m_scratch;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    agent::communication::MessageAllocator m_allocator{1 << 20};
    std::vector<std::uint32_t> m_published;
    std::int64_t m_now = 3'600'000'000'000;
};

} // namespace configfromserversupport
