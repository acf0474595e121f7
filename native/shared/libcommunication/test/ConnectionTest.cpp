#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/Connection.h>
#include <agent/communication/dispatcher/ConnectionList.h>

#include <protocols/dispatching/TenantEnvelope.pb-c.h>
#include <protocols/dispatching/Version.pb-c.h>

#include <communication/detail/CurlWrappers.h>
#include <communication/detail/HttpTransport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <memory>
#include <string>

namespace {

using agent::communication::DispatcherStatistics;
using agent::communication::MessageAllocator;
using agent::communication::dispatcher::AgentInformation;
using agent::communication::dispatcher::Connection;
using agent::communication::dispatcher::ConnectionList;
using agent::communication::dispatcher::PinnedSyncConnection;
using agent::communication::dispatcher::SyncConnection;

AgentInformation tenantInformation()
{
    AgentInformation info;
    info.tenantUUID = "tenant-1";
    info.tenantToken = "token-abc";
    info.version = {1, 287, 5, "20261215-041000"};
    info.shardKey = 77;
    return info;
}

TEST(ConnectionTest, TenantEnvelopeCarriesTheAgentsHeaderOnce)
{
    MessageAllocator allocator(1 << 20);
    ConnectionList list;
    {
        Connection connection(list, allocator, tenantInformation());
        ASSERT_EQ(connection.getEnvelopeContainer().n_envelope, 1u);
        const Protocols__Dispatching__TenantEnvelope& tenant = connection.getTenantEnvelope();
        EXPECT_STREQ(tenant.tenantuuid, "tenant-1");
        EXPECT_STREQ(tenant.tenanttoken, "token-abc");
        EXPECT_TRUE(tenant.has_stickyroutingshardkey);
        EXPECT_EQ(tenant.stickyroutingshardkey, 77);
        EXPECT_EQ(tenant.authentication, nullptr);
        EXPECT_EQ(tenant.n_message, 0u);
        ASSERT_NE(tenant.senderversion, nullptr);
        EXPECT_EQ(tenant.senderversion->major_, 1u);
        EXPECT_EQ(tenant.senderversion->minor_, 287u);
        EXPECT_EQ(tenant.senderversion->revision, 5u);
        EXPECT_FALSE(tenant.senderversion->has_build);
        ASSERT_NE(tenant.senderversion->timestamp, nullptr);
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(tenant.senderversion->timestamp->value.data),
                        tenant.senderversion->timestamp->value.len),
            "20261215-041000");
        EXPECT_EQ(tenant.senderversion->timestamp->ccsid, 367u);
        EXPECT_EQ(connection.getBuffer().capacity(), 1024u);
        EXPECT_EQ(connection.getTransport(), nullptr);

        // Empty tenant texts and a zero shard key are left out.
        AgentInformation bare;
        Connection plain(list, allocator, bare);
        EXPECT_EQ(plain.getTenantEnvelope().tenantuuid, nullptr);
        EXPECT_EQ(plain.getTenantEnvelope().tenanttoken, nullptr);
        EXPECT_FALSE(plain.getTenantEnvelope().has_stickyroutingshardkey);
    }
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(ConnectionTest, ListKeepsTheLivingConnectionsAndForgetsEveryEntryOfADeletedOne)
{
    MessageAllocator allocator(1 << 20);
    ConnectionList list;
    auto first = std::make_unique<SyncConnection>(list, allocator, tenantInformation());
    auto pinned = std::make_unique<PinnedSyncConnection>(list, allocator, tenantInformation());
    EXPECT_EQ(list.count, 2u);
    EXPECT_TRUE(first->followsUrlSwitch());
    EXPECT_FALSE(pinned->followsUrlSwitch());
    EXPECT_EQ(&pinned->getConnection(), static_cast<Connection*>(pinned.get()));

    {
        std::lock_guard<std::mutex> lock(list.mutex);
        list.connections.push_back(first.get());
        ++list.count;
    }
    first.reset();
    ASSERT_EQ(list.connections.size(), 1u);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.connections[0], static_cast<Connection*>(pinned.get()));
    pinned.reset();
    EXPECT_EQ(list.count, 0u);
}

TEST(ConnectionTest, AllocatorRefusalLeavesNothingBehind)
{
    // Each limit stops the building at another record: container, envelope slot, envelope,
    // texts, version, time stamp.
    for (std::uint64_t limit : {16u, 100u, 150u, 200u, 260u, 300u, 360u}) {
        MessageAllocator allocator(limit);
        ConnectionList list;
        EXPECT_THROW(Connection(list, allocator, tenantInformation()),
                     agent::communication::OutOfMessageBuffersException)
            << limit;
        EXPECT_EQ(allocator.getAllocatedSize(), 0u) << limit;
        EXPECT_EQ(list.count, 0u);
        EXPECT_TRUE(list.connections.empty());
    }
}

TEST(ConnectionTest, TransportsChangeUnderTheListMutex)
{
    // Whoever holds the list's mutex (the short time-out reaching running exchanges) finds
    // every connection's transport in place until it lets go.
    MessageAllocator allocator(1 << 20);
    ConnectionList list;
    SyncConnection connection(list, allocator, tenantInformation());
    communication::TransportSettings settings;
    settings.url = "http://127.0.0.1:9/communication";
    std::atomic<int> replaced{0};
    std::unique_lock<std::mutex> held(list.mutex);
    std::thread replacer([&] {
        connection.setTransport(std::make_unique<communication::detail::HttpTransport>(
            communication::detail::CurlShare::create(), settings, nullptr));
        replaced = 1;
        connection.takeTransport();
        replaced = 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(replaced.load(), 0);
    EXPECT_EQ(connection.getTransport(), nullptr);
    held.unlock();
    replacer.join();
    EXPECT_EQ(replaced.load(), 2);
    EXPECT_EQ(connection.getTransport(), nullptr);
}

TEST(DispatcherStatisticsTest, SummariesCountersAndPeriods)
{
    DispatcherStatistics statistics;
    statistics.recordSkipped(5, false);
    statistics.recordSkipped(2, true);
    statistics.recordEnvelope(1000, 3);
    statistics.countReconnect();

    const DispatcherStatistics::Block period = statistics.takePeriodSnapshot();
    EXPECT_EQ(period.droppedMessageBuffers, 1u);
    EXPECT_EQ(period.reconnects, 1u);
    EXPECT_EQ(period.skippedMessages.min, 2u);
    EXPECT_EQ(period.skippedMessages.max, 5u);
    EXPECT_EQ(period.skippedMessages.sum, 7u);
    EXPECT_EQ(period.skippedMessages.last, 2u);
    EXPECT_EQ(period.skippedMessages.count, 2u);
    // The first value sets both ends.
    EXPECT_EQ(period.envelopePayloadBytes.min, 1000u);
    EXPECT_EQ(period.envelopePayloadBytes.max, 1000u);
    EXPECT_EQ(period.envelopeMessageCount.sum, 3u);

    statistics.recordEnvelope(10, 1);
    const DispatcherStatistics::Block next = statistics.takePeriodSnapshot();
    EXPECT_EQ(next.droppedMessageBuffers, 0u);
    EXPECT_EQ(next.skippedMessages.count, 0u);
    EXPECT_EQ(next.envelopePayloadBytes.min, 10u);
    EXPECT_EQ(next.envelopePayloadBytes.count, 1u);

    const DispatcherStatistics::Block total = statistics.cumulativeSnapshot();
    EXPECT_EQ(total.droppedMessageBuffers, 1u);
    EXPECT_EQ(total.envelopePayloadBytes.min, 10u);
    EXPECT_EQ(total.envelopePayloadBytes.max, 1000u);
    EXPECT_EQ(total.envelopePayloadBytes.count, 2u);
    EXPECT_EQ(total.skippedMessages.count, 2u);
}

} // namespace
