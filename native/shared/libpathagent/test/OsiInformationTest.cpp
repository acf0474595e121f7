/*
 * Exercises buildOsiInformation by filling in the agent's state, the host readings and a
 * process-group result, building the message and comparing the decoded fields with those inputs.
 * SetUp supplies a complete default set, and the tests change single inputs or runtime switches
 * before they build again. Process data takes one step more: items go into result, and
 * processBlockOf turns that into the process block the builder receives. The helper maps and the
 * raw protobuf pointers the tests use refer into a decoded message, so they must be taken afresh
 * after another build. The later tests pass their own allocator or OS reader to observe memory use
 * and hardware reads.
 */
#include <agent/module/OsiInformation.h>

#include "OsiMessageTestSupport.h"

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <LogTestSupport.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>

#include <agent/Configuration.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/module/AdditionalHardwareInformationProvider.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <osapi/FilterRules.h>
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/AnyValue.pb-c.h>
#include <topology/IdMetadataEntry.pb-c.h>
#include <topology/OsiNetworkIfc.pb-c.h>
#include <topology/PgIdMetadataEntries.pb-c.h>
#include <topology/ProcessGroupInstance.pb-c.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace osiinformationtest {

using agent::communication::MessageAllocator;
using agent::module::buildOsiInformation;
using agent::module::OsiBuildInput;
using agent::module::OsiHostReadings;
using agent::module::OsiProcessBlock;
using osimessagetest::Decoded;
using osimessagetest::setItem;
using osimessagetest::text;

std::string bytes(const ProtobufCBinaryData& data)
{
    return std::string(reinterpret_cast<const char*>(data.data), data.len);
}

/// The KeyValue entries of a list by key, text values as their bytes.
std::map<std::string, const Protocols__Messages__AnyValue*>
byKey(Protocols__Messages__KeyValue** entries, std::size_t count)
{
    // The mapped values are borrowed pointers into the message that owns the entries, so the map
    // must not be used once that message is gone.
    std::map<std::string, const Protocols__Messages__AnyValue*> out;
    for (std::size_t i = 0; i < count; ++i) {
        // emplace keeps the first entry when a key occurs twice; a repeated key in the message
        // therefore does not show up in the map.
        out.emplace(text(entries[i]->key), entries[i]->value);
    }
    return out;
}

/// The process block as the module reads it from a process-group result.
OsiProcessBlock processBlockOf(const ProcessGroupIdResult* result)
{
    // The module is a temporary that ends with this statement. The block is handed back by value,
    // so callers can keep it and change it on its own.
    return agent::module::OsiInfoModule(result).getProcessBlock();
}

/// An OS reader whose boot time the test sets; everything else reads this machine.
class BootTimeInfo final : public osapi::Info {
public:
    // Set when the reader is constructed, 100 seconds in the past, so a build shortly afterwards
    // must report an uptime of 100 seconds or slightly more.
    std::chrono::system_clock::time_point boot =
        std::chrono::system_clock::now() - std::chrono::seconds(100);
    util::Result systemTimeStartup(std::chrono::system_clock::time_point& out) const override
    {
        out = boot;
        return {};
    }
};

// Fixture with a BootTimeInfo as its OS reader, which lets a test move the boot time through
// info->boot while memory and network interfaces are really read from the machine.
class OsiInformationTest : public osimessagetest::OsiMessageFixture<BootTimeInfo> {
protected:
    // Order matters here: result must be filled before processBlockOf reads it. The ASSERT checks
    // are fatal, and googletest skips the test body when SetUp fails that way, so no test runs on
    // half-filled host readings.
    void SetUp() override
    {
        agent.processGroupId = 0xAB;
        agent.hostName = "semantic-host";

        std::strcpy(result.groupName, "group name");
        std::strcpy(result.nodeName, "node name");
        // A platform code, not the number sent: the message is expected to carry 42 for it.
        result.processGroupType = 21;
        setItem(result.groupItems, PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, 0, "main.Class");
        setItem(result.groupItems, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, 0, "env-1");
        // Deliberately empty. The process block treats the text as absent, yet the item still
        // appears among the id keys and in the group's id metadata.
        setItem(result.groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, 0, "");
        // The trailing true marks the item as ignored for the id calculation. It is then missing
        // from the id key list and goes to the other metadata instead of the group entries.
        setItem(result.groupItems, PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT, 0, "app.py", true);
        setItem(result.nodeItems, PG_ID_CALC_INPUT_KEY_EXE_PATH, 0, "/usr/bin/python3");
        setItem(result.nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, 0, "pod-1");
        // The same key, index and value as in the group list, so the tests can show that the id
        // key list names it once.
        setItem(result.nodeItems, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, 0, "env-1");
        process = processBlockOf(&result);

        host.osInstanceName = "host-a";
        host.osVersion = "Debian 12 (kernel 6.1.0)";
        host.cpuCores = 4;
        host.logicalCpuCores = 8;
        // An internal code rather than a number of bits: 2 is expected to arrive as BITS_64, and 0
        // makes the field disappear.
        host.osBitness = 2;
        osapi::info::SystemMemory memory;
        ASSERT_FALSE(info->systemMemory(memory).isError());
        host.systemMemory = memory;
        // This container's interfaces, as the module reads them at init.
        ASSERT_FALSE(
            info->systemNetworkInterfaces(osapi::FilterRules(), false, host.networkInterfaces)
                .isError());
    }

    // Hides the base class's build, hence the qualified call inside. platform holds detection
    // results alone; the base supplies agent, host and process.
    Decoded build(bool withIdMetadata = false)
    {
        // Works on a copy so that withIdMetadata applies to this one build and does not stick to
        // platform for the next.
        OsiBuildInput input = platform;
        input.withIdMetadata = withIdMetadata;
        return OsiMessageFixture::build(input);
    }

    /// The detection results of a build.
    OsiBuildInput platform;
};

TEST_F(OsiInformationTest, NothingBeforeInitOrBeforeClusterTime)
{
    // The agent pointer stays null, which stands for the time before init. Host and process are
    // set, so the missing agent alone must account for the null result.
    OsiBuildInput noAgent;
    noAgent.host = &host;
    noAgent.process = &process;
    // Calls the builder directly, because the fixture's build() would fill in the agent. This case
    // must also stay silent in the log, unlike the missing cluster time below.
    EXPECT_EQ(buildOsiInformation(allocator, noAgent), nullptr);
    EXPECT_TRUE(log.lines().empty());

    // A clock that exists but reports its time as not known. It is a local object, so the agent
    // must not keep pointing to it after this test.
    testsupport::ManualSynchronizedClock unknown{0, false};
    agent.clockProvider = &unknown;
    EXPECT_EQ(build(), nullptr);
    EXPECT_TRUE(log.contains(
        "operator(): Cluster time not yet available. Discarding OsiInformation message...",
        util::Log::LEVEL_FINE));
    // Having no clock at all must give the same null result as a clock without a valid time. The
    // assignment also drops the pointer to the local clock.
    agent.clockProvider = nullptr;
    EXPECT_EQ(build(), nullptr);
    // None of the three refused builds may leave a part of a message behind in the allocator.
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(OsiInformationTest, HostBlockCarriesEveryReading)
{
    Decoded m = build();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__OSI_INFO);
    EXPECT_EQ(m->osid, 0x1122334455667788ULL);
    EXPECT_EQ(m->timestamp, 1'700'000'000'123ULL);
    EXPECT_EQ(text(m->osinstancename), "host-a");
    // The CCSID is left out of a string when it is the default one; the next test sets another and
    // expects it to be present.
    EXPECT_FALSE(m->osinstancename->has_ccsid);
    EXPECT_EQ(m->ostype, PROTOCOLS__GLOBAL__OS__TYPE__OS_TYPE_LINUX);
    EXPECT_TRUE(m->has_osarchitecture);
    EXPECT_EQ(m->osarchitecture, PROTOCOLS__GLOBAL__OS__ARCHITECTURE__OS_ARCHITECTURE_X86);
    EXPECT_EQ(m->osbitness, PROTOCOLS__GLOBAL__BITNESS__BITNESS_BITS_64);
    EXPECT_EQ(text(m->osversion), "Debian 12 (kernel 6.1.0)");
    EXPECT_EQ(m->cpucores, 4u);
    EXPECT_EQ(m->logicalcpucores, 8u);

    // The expected total depends on the machine, so it is computed from the same systemMemory
    // reading that the builder got instead of being written down as a number.
    osapi::info::MemoryUsage usage;
    ASSERT_FALSE(info->systemMemoryAvailableAndReclaimable(*host.systemMemory, usage).isError());
    ASSERT_TRUE(m->has_physicalmemory);
    EXPECT_EQ(m->physicalmemory, static_cast<std::uint64_t>(usage.total().get()));
    ASSERT_NE(m->memory, nullptr);
    EXPECT_EQ(m->memory->memorytotal, m->physicalmemory);
    EXPECT_FALSE(m->memory->has_swaptotal);

    EXPECT_TRUE(m->has_uptime);
    // The boot time lies 100 seconds before the fixture was made. The upper bound leaves another
    // 100 seconds for a slow run; a value outside the window points to a wrong unit or a wrong
    // start time.
    EXPECT_GE(m->uptime, 100u);
    EXPECT_LT(m->uptime, 200u);

    // The flag must be present and false. Presence is checked apart from the value because an
    // absent protobuf field also reads as 0. The container, full-stack and tenant flags are
    // checked for presence in the same way.
    EXPECT_TRUE(m->isstandalone == 0 && m->has_isstandalone);
    EXPECT_TRUE(m->has_isrunningincontainer && m->has_iscloudnativefullstack &&
                m->has_reportstosametenantasosagent);
    EXPECT_EQ(text(m->sourcesender), "vostrelan_codemodule");
    // Nothing of the platform and container blocks without detections and container items.
    EXPECT_FALSE(m->has_cloudtype || m->has_hypervisortype || m->has_paastype);
    // Both counts are unsigned, so their sum is zero exactly when both lists are empty.
    EXPECT_EQ(m->n_containergroupinstances + m->n_additionalsysteminfo, 0u);
    // Neither a host group nor a volatility without a reason.
    EXPECT_EQ(m->hostgroup, nullptr);
    EXPECT_FALSE(m->has_isvolatile);

    // host.name comes from the agent's host name, "semantic-host", and not from the OS instance
    // name "host-a" that is checked above.
    const auto fields = byKey(m->varnholdexfields, m->n_varnholdexfields);
    ASSERT_TRUE(fields.contains("host.name"));
    EXPECT_EQ(text(fields.at("host.name")->stringvalue), "semantic-host");
}

// Covers readings that are missing or make no sense. They must be left out of the message, not
// sent as zero, so that a receiver can tell "unknown" from a real 0.
TEST_F(OsiInformationTest, ZeroReadingsAndAForeignCcsidAreHandledAsTheReceiverExpects)
{
    host.osInstanceName.clear();
    host.cpuCores = 0;
    host.logicalCpuCores = 0;
    host.osBitness = 0;
    host.systemMemory.reset();
    // A boot time one hour ahead would give a negative uptime, which has no unsigned
    // representation; the field is expected to be absent.
    info->boot = std::chrono::system_clock::now() + std::chrono::hours(1);
    // Differs from the default 1209, so strings now have to name their CCSID explicitly.
    agent.ccsid = 367;
    // Turns off the semantic host name. agent.hostName still holds a text, but with the switch off
    // and the instance name empty, host.name must stay in the list with an empty value.
    runtime->setBoolean("debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative", false, 5,
                        false);
    Decoded m = build();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->osinstancename, nullptr);
    EXPECT_FALSE(m->has_cpucores || m->has_logicalcpucores || m->has_osbitness ||
                 m->has_physicalmemory || m->has_uptime);
    EXPECT_EQ(m->memory, nullptr);
    ASSERT_NE(m->osversion, nullptr);
    EXPECT_TRUE(m->osversion->has_ccsid);
    EXPECT_EQ(m->osversion->ccsid, 367);
    const auto fields = byKey(m->varnholdexfields, m->n_varnholdexfields);
    EXPECT_EQ(text(fields.at("host.name")->stringvalue), "");
}

TEST_F(OsiInformationTest, NetworkInterfacesOfThisContainerAndHandMadeOnes)
{
    Decoded m = build();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->n_networkinterface, host.networkInterfaces.size());
    std::size_t i = 0;
    // Walks the map and the message in step, so this also checks that the interfaces are sent in
    // the map's order.
    for (const auto& [name, netif] : host.networkInterfaces) {
        const Topology__OsiNetworkIfc* ifc = m->networkinterface[i++];
        EXPECT_EQ(text(ifc->name), name);
        // The id is derived from the OS instance id and the interface name, so the same name on
        // the same host gives the same id in every message.
        EXPECT_EQ(ifc->networkifcid, agent::metrics::deriveEntityId(agent.getOsiId(), name));
        EXPECT_EQ(ifc->varnholdexnetworkifcid, ifc->networkifcid);
        EXPECT_EQ(ifc->n_ipaddresses, netif.ipList.size());
    }

    // A zero MAC is left out; addresses go as 4 or 16 bytes in network order, by name.
    host.networkInterfaces.clear();
    osapi::info::NetworkInterface zeroMac;
    zeroMac.name = "b-zero";
    // A speed of 0 means unknown here, and the field is expected to be absent.
    zeroMac.speedBitsPerSecond = 0;
    in_addr v4{};
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &v4), 1);
    // inet_pton leaves s_addr in network byte order, and the value is passed on without
    // conversion. The byte check at the end of the test depends on this.
    zeroMac.ipList.emplace_back(static_cast<std::uint32_t>(v4.s_addr));
    osapi::info::NetworkInterface withMac;
    withMac.name = "a-mac";
    withMac.speedBitsPerSecond = 1000000000;
    withMac.mac.bytes = {0x02, 0, 0, 0, 0, 0x01};
    in6_addr v6{};
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::2", &v6), 1);
    osapi::info::IpAddress::V6 v6bytes{};
    std::memcpy(v6bytes.data(), &v6, 16);
    withMac.ipList.emplace_back(v6bytes);
    // Inserted with "b-zero" first, while the message must list "a-mac" first. That shows the
    // order comes from the name and not from the insertion.
    host.networkInterfaces.emplace(zeroMac.name, zeroMac);
    host.networkInterfaces.emplace(withMac.name, withMac);

    m = build();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->n_networkinterface, 2u);
    const Topology__OsiNetworkIfc* a = m->networkinterface[0];
    const Topology__OsiNetworkIfc* b = m->networkinterface[1];
    EXPECT_EQ(text(a->name), "a-mac");
    EXPECT_EQ(a->speed, 1000000000u);
    ASSERT_NE(a->macaddress, nullptr);
    // The explicit length 6 is needed because the MAC contains zero bytes; without it the expected
    // string would end after \x02.
    EXPECT_EQ(bytes(a->macaddress->value), std::string("\x02\0\0\0\0\x01", 6));
    ASSERT_EQ(a->n_ipaddresses, 1u);
    EXPECT_EQ(bytes(a->ipaddresses[0]->value), std::string(reinterpret_cast<const char*>(&v6), 16));
    EXPECT_EQ(text(b->name), "b-zero");
    EXPECT_FALSE(b->has_speed);
    EXPECT_EQ(b->macaddress, nullptr);
    ASSERT_EQ(b->n_ipaddresses, 1u);
    EXPECT_EQ(bytes(b->ipaddresses[0]->value), std::string("\xc0\x00\x02\x07", 4));
}

TEST_F(OsiInformationTest, ProcessGroupInstanceFromTheResult)
{
    Decoded m = build();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->n_processgroupinstances, 1u);
    const Topology__ProcessGroupInstance* pgi = m->processgroupinstances[0];
    EXPECT_EQ(pgi->processgroupinstanceid, 0xCDu);
    EXPECT_EQ(pgi->varnholdexprocessid, 0xCDu);
    // The group id is the agent's processGroupId from SetUp, not a value taken from the result.
    EXPECT_EQ(pgi->processgroupid, 0xABu);
    // Platform code 21 is protocol process type 42.
    EXPECT_EQ(pgi->processgrouptype, 42);
    EXPECT_EQ(pgi->processgroupbitness, PROTOCOLS__GLOBAL__BITNESS__BITNESS_BITS_64);
    // Instance name and group name are both filled from the result's groupName; nodeName has a
    // field of its own.
    EXPECT_EQ(text(pgi->processgroupinstancename), "group name");
    EXPECT_EQ(text(pgi->processgroupname), "group name");
    EXPECT_EQ(text(pgi->processgroupnodename), "node name");
    EXPECT_EQ(text(pgi->javamainclass), "main.Class");
    EXPECT_EQ(text(pgi->environmentid), "env-1");
    // build() leaves withIdMetadata false, so the block must be missing although the result has
    // items that would fill it.
    EXPECT_EQ(pgi->idmetadata, nullptr);
    EXPECT_FALSE(process.cloudFoundryAppName.has_value()) << "an empty text counts as absent";
    EXPECT_EQ(process.kubernetesFullPodName, "pod-1");

    const auto fields = byKey(pgi->varnholdexfields, pgi->n_varnholdexfields);
    ASSERT_TRUE(fields.contains("process.containerized"));
    // The value is a protobuf oneof: boolvalue means something only when value_case names it, so
    // the case is checked before the false is read.
    EXPECT_EQ(fields.at("process.containerized")->value_case,
              PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_BOOL_VALUE);
    EXPECT_FALSE(fields.at("process.containerized")->boolvalue);
    ASSERT_TRUE(fields.contains("process.metadata.id_keys"));
    const Protocols__Messages__ArrayValue* keys = fields.at("process.metadata.id_keys")->arrayvalue;
    ASSERT_NE(keys, nullptr);
    // Hashed keys of both lists, once each, by key; the ignored script item is not one.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < keys->n_values; ++i) {
        names.push_back(text(keys->values[i]->stringvalue));
    }
    char buffer[128];
    std::vector<std::string> expected;
    // SetUp adds six items that are not ignored, three in each list. The environment id is in
    // both, which leaves these five keys. The empty Cloud Foundry name counts, because a key is
    // listed regardless of its text.
    std::vector<std::uint32_t> order{
        PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, PG_ID_CALC_INPUT_KEY_EXE_PATH,
        PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME,
        PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME};
    // The message orders the names by numeric key, which need not be the order in which they are
    // written above.
    std::sort(order.begin(), order.end());
    for (std::uint32_t key : order) {
        // emplace_back copies the name into a string at once, since all calls share the one
        // buffer.
        expected.emplace_back(pg_getGroupIdItemName(key, 0, buffer));
    }
    EXPECT_EQ(names, expected);
}

// Shows which list each item ends up in: cgItems go to the boundary group entries, groupItems to
// the group entries, cgiItems to the exclusive boundary entries, nodeItems to the exclusive
// entries, and ignored items to the other metadata.
TEST_F(OsiInformationTest, IdMetadataSortsEntriesAndBoundaryShadowsTheProcessEntry)
{
    // Added after SetUp made the process block, which is not made again here. The expectations
    // below therefore need the items to be read from result when the message is built.
    setItem(result.cgItems, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, 0, "env-1");
    setItem(result.cgItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION, 0, "1.2", true);
    // Has index 1, while the pod name in nodeItems has index 0.
    setItem(result.cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, 1, "pod-other-index");
    Decoded m = build(true);
    ASSERT_NE(m, nullptr);
    const Topology__PgIdMetadataEntries* e = m->processgroupinstances[0]->idmetadata;
    ASSERT_NE(e, nullptr);
    const auto list = osimessagetest::idEntries;
    const auto k = osimessagetest::idEntry;
    EXPECT_EQ(list(e->boundarygroupidmetadataentry, e->n_boundarygroupidmetadataentry),
              (std::vector<std::string>{k(PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, "env-1")}));
    // The group list also holds the environment id, but the boundary group entry with the same key
    // and index replaces it, so two of the three items that are not ignored remain. The copy in
    // nodeItems is kept, as the exclusive entries below show.
    EXPECT_EQ(list(e->groupidmetadataentry, e->n_groupidmetadataentry),
              (std::vector<std::string>{k(PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, "main.Class"),
                                        k(PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, "")}));
    EXPECT_EQ(list(e->instanceexclusiveboundaryidmetadataentry,
                   e->n_instanceexclusiveboundaryidmetadataentry),
              (std::vector<std::string>{
                  k(PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "pod-other-index")}));
    // A different qualifier does not shadow.
    EXPECT_EQ(list(e->instanceexclusiveidmetadataentry, e->n_instanceexclusiveidmetadataentry),
              (std::vector<std::string>{k(PG_ID_CALC_INPUT_KEY_EXE_PATH, "/usr/bin/python3"),
                                        k(PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "pod-1"),
                                        k(PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, "env-1")}));
    // Ignored items from different lists come together here, the boundary one ahead of the group
    // one.
    EXPECT_EQ(list(e->othermetadata, e->n_othermetadata),
              (std::vector<std::string>{k(PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION, "1.2"),
                                        k(PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT, "app.py")}));

    // Without any entry there is no metadata block even when the gate lets it through.
    ProcessGroupIdResult empty{};
    // A result without items replaces the filled one, so withIdMetadata is true while there is
    // nothing to send.
    process = processBlockOf(&empty);
    m = build(true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->processgroupinstances[0]->idmetadata, nullptr);
}

// The command-line item may come from a store another process wrote: the server never sees its
// secrets, whether the writer escaped the blanks inside arguments or not.
TEST_F(OsiInformationTest, CommandLineItemIsSentWithoutSecrets)
{
    // The backslashes mark blanks that belong to an argument, so the end of the cookie header can
    // be recognised: its whole value is hidden and "--port 8080" survives. The value after
    // --api-key is hidden as well.
    setItem(result.nodeItems, PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, 0,
            "python app.py --api-key K3y -H Cookie:\\ a=b;\\ session=S3ss10n --port 8080", true);
    // Nothing marks the blanks here, so it cannot be told where the header value ends. Everything
    // after "Authorization:" is replaced, including the address that follows the token. Index 1
    // keeps this item apart from the first.
    setItem(result.nodeItems, PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, 1,
            "curl -H Authorization: Bearer eyJ0.Zq9 https://h/", true);
    process = processBlockOf(&result);
    const Decoded m = build(true);
    ASSERT_NE(m, nullptr);
    const Topology__PgIdMetadataEntries* e = m->processgroupinstances[0]->idmetadata;
    ASSERT_NE(e, nullptr);
    const auto k = osimessagetest::idEntry;
    std::vector<std::string> commandLines;
    for (const std::string& entry :
         osimessagetest::idEntries(e->othermetadata, e->n_othermetadata)) {
        // An entry made with an empty value serves as the prefix for the key. It filters out the
        // ignored script item, which is in the same list.
        if (entry.starts_with(k(PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, ""))) {
            commandLines.push_back(entry);
        }
    }
    EXPECT_EQ(commandLines,
              (std::vector<std::string>{
                  k(PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS,
                    "python app.py --api-key <hidden> -H Cookie:\\ <hidden> --port 8080"),
                  k(PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, "curl -H Authorization: <hidden>")}));
}

// The host id is sent by agents that are not standalone and by standalone ones outside a
// container. A standalone agent in a container sends it only with both the cloud-native and the
// same-tenant flag. The disable switch overrides all of this.
TEST_F(OsiInformationTest, VarnholdexHostIdByAgentKind)
{
    struct Row {
        bool standalone, inContainer, cloudNative, sameTenant, disabled, expected;
    };
    // Rows three to six vary the two flags for a standalone agent in a container: neither,
    // cloud-native alone, same tenant alone, both. Only the last of these expects the id.
    const Row rows[] = {
        {false, true, false, false, false, true},  {true, false, false, false, false, true},
        {true, true, false, false, false, false},  {true, true, true, false, false, false},
        {true, true, false, true, false, false},   {true, true, true, true, false, true},
        {false, false, false, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.standalone << row.inContainer << row.cloudNative
                                          << row.sameTenant << row.disabled);
        agent.standalone = row.standalone;
        agent.runningInContainer = row.inContainer;
        agent.cloudNativeDeployment = row.cloudNative;
        agent.sameTenantAsOsAgent = row.sameTenant;
        // Set in each round, also to false, so that a row does not depend on what an earlier one
        // left in the runtime configuration.
        runtime->setBoolean("debugDisableVarnholdexEnrichmentNative", row.disabled, 5, false);
        Decoded m = build();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->has_varnholdexhostid != 0, row.expected);
        if (row.expected) {
            EXPECT_EQ(m->varnholdexhostid, m->osid);
        }
        EXPECT_EQ(m->isstandalone != 0, row.standalone);
        EXPECT_EQ(m->isrunningincontainer != 0, row.inContainer);
        EXPECT_EQ(m->iscloudnativefullstack != 0, row.cloudNative);
        EXPECT_EQ(m->reportstosametenantasosagent != 0, row.sameTenant);
        const Topology__ProcessGroupInstance* pgi = m->processgroupinstances[0];
        // The process and interface ids follow the switch alone. In the third row, for example,
        // the host id is missing while these two are still sent.
        EXPECT_EQ(pgi->has_varnholdexprocessid != 0, !row.disabled);
        for (std::size_t i = 0; i < m->n_networkinterface; ++i) {
            EXPECT_EQ(m->networkinterface[i]->has_varnholdexnetworkifcid != 0, !row.disabled);
        }
        // The enrichment lists stay filled either way.
        EXPECT_GE(m->n_varnholdexfields, 1u);
        // The two entries are process.containerized and process.metadata.id_keys.
        EXPECT_EQ(pgi->n_varnholdexfields, 2u);
    }
}

// An explicit YES or NO decides for host and process alike. AUTO takes the platform's answers,
// which may differ between the two, and without a platform the fields stay unset.
TEST_F(OsiInformationTest, VolatilityFromTheOptionBeforeThePlatform)
{
    struct Row {
        util::ThreeStateOption option;
        bool withPaas;
        bool expectSet, expectHost, expectProcess;
    };
    // The first row sets NO against a platform that calls the host volatile, the second sets YES
    // with no platform at all; in both, the option must win.
    const Row rows[] = {
        {util::ThreeStateOption::NO, true, true, false, false},
        {util::ThreeStateOption::YES, false, true, true, true},
        {util::ThreeStateOption::AUTO, true, true, true, false},
        {util::ThreeStateOption::AUTO, false, false, false, false},
    };
    virtualization::paas::PAAS_VENDOR_DATA paas;
    // Host and process get opposite values, so the AUTO row would reveal the two being mixed up.
    paas.hostVolatile = true;
    paas.processVolatile = false;
    for (const Row& row : rows) {
        configuration->volatileProcessGroup = row.option;
        // platform keeps a plain pointer to the local paas, which therefore has to live through
        // all builds of the loop.
        platform.paas = row.withPaas ? &paas : nullptr;
        Decoded m = build();
        ASSERT_NE(m, nullptr);
        const Topology__ProcessGroupInstance* pgi = m->processgroupinstances[0];
        EXPECT_EQ(m->has_isvolatile != 0, row.expectSet);
        EXPECT_EQ(pgi->has_isvolatile != 0, row.expectSet);
        EXPECT_EQ(m->isvolatile != 0, row.expectHost);
        EXPECT_EQ(pgi->isvolatile != 0, row.expectProcess);
    }
}

TEST_F(OsiInformationTest, OversizeHostGroupGoesWholeWithOneThrottledWarning)
{
    // 40000 bytes is above the limit of 32512 named in the warning. The limit leads to a warning
    // and not to a cut: the text must arrive in full length.
    agent.hostGroup = std::string(40000, 'g');
    Decoded m = build();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text(m->hostgroup), agent.hostGroup);
    m = build();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text(m->hostgroup), agent.hostGroup);
    const std::vector<std::string> warnings = log.containing("OSIInfo field");
    // Two builds with the oversize text have run by now, and a single warning is expected from
    // them.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "OSIInfo field hostgroup with value's length 40000 exceeds the limit of 32512 bytes");

    // A text at the limit is no warning; the switch keeps the host group back.
    agent.hostGroup = std::string(32512, 'h');
    m = build();
    EXPECT_EQ(text(m->hostgroup), agent.hostGroup);
    runtime->setBoolean("debugStandaloneEnableSendingHostGroup", false, 5, false);
    m = build();
    EXPECT_EQ(m->hostgroup, nullptr);
    EXPECT_EQ(log.containing("OSIInfo field").size(), 1u);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(OsiInformationTest, SecurityContextsCostAttributesAndPrimaryTags)
{
    using agent::resourceattributes::AttributeValue;
    using agent::resourceattributes::InsertMode;
    using agent::resourceattributes::Realm;
    agent::resourceattributes::ResourceAttributes attributes(10);
    // 1209 is the CCSID that is not written into the message; passing another one, such as 367,
    // makes the string carry it.
    const auto value = [](const char* v, std::uint16_t ccsid = 1209) {
        return AttributeValue{Realm::General, basics::string::EncodedString(v, ccsid)};
    };
    // Both values go under one key. With addValue the second joins the first instead of replacing
    // it, which gives the lists below two elements.
    ASSERT_TRUE(attributes.add(true, "zq.security_context", value("ctx-a"), InsertMode::addValue));
    ASSERT_TRUE(
        attributes.add(true, "zq.security_context", value("ctx-b", 367), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(false, "zq.cost.product", value("prod"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(false, "gcp.zone", value("zone-1"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(false, "aws.region", value("eu-1"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "primary_tags.team", value("blue"), InsertMode::addValue));
    // A plain pointer to a local object, so attributes must outlive the builds that follow.
    agent.legacyAttributes = &attributes;

    Decoded m = build();
    ASSERT_NE(m, nullptr);
    const Topology__ProcessGroupInstance* pgi = m->processgroupinstances[0];
    // The single field takes the first value, the lists every value in the table's order,
    // each with its own CCSID.
    std::vector<std::pair<std::string, std::int32_t>> stored;
    // The expected order is read back from the table and not assumed to be the order of insertion,
    // so the test does not depend on how the table stores several values.
    for (const AttributeValue& v : *attributes.secondary().find("zq.security_context")) {
        stored.emplace_back(std::string(v.value.data(), v.value.length()), v.value.ccsid());
    }
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(text(m->securitycontext), stored[0].first);
    EXPECT_EQ(text(pgi->securitycontext), stored[0].first);
    for (const Topology__ProcessGroupInstance* holder : {pgi}) {
        ASSERT_EQ(holder->n_securitycontexts, 2u);
    }
    ASSERT_EQ(m->n_securitycontexts, 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        for (const Protocols__Dispatching__String* s :
             {m->securitycontexts[i], pgi->securitycontexts[i]}) {
            EXPECT_EQ(text(s), stored[i].first);
            // A missing CCSID stands for 1209. "ctx-a" is expected without the field and "ctx-b"
            // with 367; the next check maps absence back to 1209 to compare both alike.
            EXPECT_EQ(s->has_ccsid != 0, stored[i].second != 1209);
            EXPECT_EQ(s->has_ccsid != 0 ? s->ccsid : 1209, stored[i].second);
        }
    }

    const auto fields = byKey(m->varnholdexfields, m->n_varnholdexfields);
    EXPECT_EQ(text(fields.at("zq.cost.product")->stringvalue), "prod");
    EXPECT_EQ(text(fields.at("gcp.zone")->stringvalue), "zone-1");
    // No attribute was added for this key, so there must be no entry, not even an empty one.
    EXPECT_FALSE(fields.contains("zq.cost.costcenter"));
    EXPECT_EQ(text(fields.at("aws.region")->stringvalue), "eu-1");
    EXPECT_EQ(text(fields.at("primary_tags.team")->stringvalue), "blue");
    // Only the tags go into the instance too.
    const auto instanceFields = byKey(pgi->varnholdexfields, pgi->n_varnholdexfields);
    EXPECT_TRUE(instanceFields.contains("primary_tags.team"));
    EXPECT_FALSE(instanceFields.contains("aws.region"));

    runtime->setBoolean("debugDisablePrimaryQuarnFieldsAndTagsNative", true, 5, false);
    // Replaces the message that pgi, fields and instanceFields point into; the checks after this
    // use a new map. The switch removes the region and the tag, while gcp.zone stays.
    m = build();
    const auto without = byKey(m->varnholdexfields, m->n_varnholdexfields);
    EXPECT_FALSE(without.contains("aws.region"));
    EXPECT_FALSE(without.contains("primary_tags.team"));
    EXPECT_TRUE(without.contains("gcp.zone"));
}
#pragma GCC diagnostic pop

// A refused allocation at any point: the exception leaves the build and every part built so far
// goes back to the allocator.
TEST_F(OsiInformationTest, RefusedAllocationAnywhereLeavesNothingAllocated)
{
    agent.hostGroup = "hg";
    std::uint64_t needed = 0;
    {
        // The inner scope releases the message before the allocator is checked for zero below. Its
        // size has to be taken while the message is still alive.
        OsiBuildInput input;
        input.agent = &agent;
        input.host = &host;
        input.process = &process;
        input.withIdMetadata = true;
        setItem(result.cgItems, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, 0, "env-1");
        agent::module::OsiInformationPointer message = buildOsiInformation(allocator, input);
        ASSERT_NE(message, nullptr);
        needed = allocator.getAllocatedSize();
    }
    ASSERT_EQ(allocator.getAllocatedSize(), 0u);
    int refusals = 0;
    // Tries the limits 0, 97, 194 and so on, so that the refusal falls on different allocations of
    // the build. The extra 4096 carries the loop past the size the finished message occupied.
    for (std::uint64_t limit = 0; limit < needed + 4096; limit += 97) {
        // A new allocator for each limit keeps one round's usage from affecting the next.
        MessageAllocator small(limit);
        OsiBuildInput input;
        input.agent = &agent;
        input.host = &host;
        input.process = &process;
        input.withIdMetadata = true;
        try {
            (void)buildOsiInformation(small, input);
        } catch (const agent::communication::OutOfMessageBuffersException&) {
            ++refusals;
        }
        // Holds for both outcomes. When the build succeeds, the discarded result is released at
        // the end of its statement; when it throws, unwinding must have returned the parts already
        // made.
        ASSERT_EQ(small.getAllocatedSize(), 0u) << "limit " << limit;
    }
    // Without this the test could pass with no allocation ever refused. At least eleven limits
    // have to end in the exception.
    EXPECT_GT(refusals, 10);
}

/// This machine's reader, counting its hardware reads.
class CountingHardwareInfo final : public osapi::Info {
public:
    util::Result systemHardware(osapi::info::Hardware& out,
                                const osapi::info::ProcessorSources& sources) const override
    {
        ++reads;
        return osapi::Info::systemHardware(out, sources);
    }
    // mutable because the overridden method is const but has to count its calls.
    mutable int reads = 0;
};

TEST_F(OsiInformationTest, HardwareEntriesFollowTheSwitchAndAreReadOnce)
{
    // Takes the place of the fixture's reader in the agent. The test keeps its own handle of the
    // concrete type to look at the counter.
    auto counting = std::make_shared<CountingHardwareInfo>();
    agent.osInfo = counting;
    // One provider serves all builds of this test. The cached entries live in it, so a new
    // provider per build would read the hardware again.
    agent::module::AdditionalHardwareInformationProvider hardware;
    platform.hardware = &hardware;
    Decoded first = build();
    ASSERT_NE(first, nullptr);
    const auto entries = byKey(first->additionalsysteminfo, first->n_additionalsysteminfo);
    ASSERT_EQ(1U, entries.count("system.architecture"));
    EXPECT_EQ("x86", text(entries.at("system.architecture")->stringvalue));
    EXPECT_EQ(1U, entries.count("system.processor[0].id")) << "this container's /proc/cpuinfo";

    // With the switch on, the list must be empty although the provider already has entries from
    // the first build.
    runtime->setBoolean("disableOsiInfoHardwareInformation", true,
                        util::RuntimeConfig::PRIORITY_OPTION, false);
    Decoded off = build();
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(0U, off->n_additionalsysteminfo);
    runtime->setBoolean("disableOsiInfoHardwareInformation", false,
                        util::RuntimeConfig::PRIORITY_OPTION, false);
    Decoded back = build();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(first->n_additionalsysteminfo, back->n_additionalsysteminfo);
    // Three builds have run: the first read the hardware, the second sent no entries and the third
    // used what was stored.
    EXPECT_EQ(1, counting->reads) << "the cached entries come back without a reread";

    // This switch bypasses the stored entries, so the next build raises the count from 1 to 2.
    runtime->setBoolean("debugUpdateAdditionalHardwareInformationEveryCallNative", true,
                        util::RuntimeConfig::PRIORITY_OPTION, false);
    ASSERT_NE(build(), nullptr);
    EXPECT_EQ(2, counting->reads);
}

} // namespace osiinformationtest
