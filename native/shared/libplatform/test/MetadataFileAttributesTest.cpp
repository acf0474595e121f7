#include <ResourceAttributeTestSupport.h>

#include <AgentDouble.h>
#include <RerunTestSupport.h>

#include <util/RuntimeConfig.h>
#include <agent/resourceattributes/detail/CollectionSteps.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace metadatafileattributestest {

using agent::resourceattributes::CollectFor;
using agent::resourceattributes::CollectionContext;
using agent::resourceattributes::StorageSink;
using testing::ElementsAreArray;

constexpr const char* TEST_NAME = "MetadataFileAttributes.SectionsPrefixModesAndOrder";

const std::string HOST_FILE = "top=before\n"
                              "## host.tags\n"
                              "team=blue\n"
                              "primary_tags.env=prod\n"
                              "zq.cost.product=shop\n"
                              "## host.custom_metadata\n"
                              "# customer-defined\n"
                              "owner=me\n"
                              "## generic\n"
                              "zq.entity.process_group=PG-FROM-HOST\n"
                              "zq.security_context=[\"x y\",\"z\"]\n";
const std::string PROCESS_FILE = "# predefined\n"
                                 "zq.entity.kubernetes_cluster=KC-1\n"
                                 "app.tier=gold\n"
                                 "# customer-defined\n"
                                 "custom.key=c\n";

const std::vector<std::string> ENRICHMENT_LINES = {
    "S zq.entity.kubernetes_cluster=KC-1 predefined Container 50 enrichmentMetadata",
    "S app.tier=gold predefined Host 50 enrichmentMetadata",
    "S custom.key=c customerDefined Host 50 enrichmentMetadata",
    "S zq.entity.process_group_instance=PROCESS_GROUP_INSTANCE-000000000000000C predefined Process "
    "50 enrichmentMetadata",
    "S zq.entity.process_group=PROCESS_GROUP-000000000000000B predefined Process 50 "
    "enrichmentMetadata",
    "S zq.entity.host=HOST-000000000000000A predefined Host 50 enrichmentMetadata",
};

// The host file's lines in one prefix mode.
std::vector<std::string> hostLines(int mode)
{
    std::vector<std::string> lines = {"S top=before predefined Host 60 hostFile"};
    const auto section = [&](const char* prefix, const char* key, const char* rest, bool primary) {
        if (mode == 1) {
            lines.push_back(fmt::format("S {}{}{}", prefix, key, rest));
        }
        if (mode != 0 || primary) {
            lines.push_back(fmt::format("S {}{}", key, rest));
        }
    };
    section("host.tags.", "team", "=blue predefined Host 60 hostFile", false);
    section("host.tags.", "primary_tags.env", "=prod predefined Host 60 hostFile", true);
    section("host.tags.", "zq.cost.product", "=shop predefined Host 60 hostFile", true);
    section("host.custom_metadata.", "owner", "=me customerDefined Host 60 hostFile", false);
    // The generic section as it stands; the host file knows no realm map.
    lines.push_back("S zq.entity.process_group=PG-FROM-HOST customerDefined Host 60 hostFile");
    lines.push_back("S zq.security_context=x y customerDefined Host 60 hostFile");
    lines.push_back("S zq.security_context=z customerDefined Host 60 hostFile");
    return lines;
}

std::vector<std::string> concatenated(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Reader {
public:
    Reader()
    {
        agent.runtime = &runtime;
        agent.processGroupIdResult = result.get();
        result->hostId = 0xA;
        result->groupId = 0xB;
        result->groupInstanceId = 0xC;
    }

    std::vector<std::string> read(bool hostFile, bool prioritizeHost, int mode)
    {
        resourceattributes::ResourceAttributeStorageBuilder builder(nullptr);
        StorageSink sink(builder);
        CollectionContext context{sink, CollectFor::IdentificationMessage, agent, runtime, nullptr,
                                  nullptr};
        agent::resourceattributes::detail::addMetadataFileAttributes(context, hostFile,
                                                                     prioritizeHost, mode);
        return ratest::storageLines(builder.storage());
    }

private:
    util::RuntimeConfig runtime;
    agentdouble::AgentDouble agent;
    std::shared_ptr<ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
};

// Runs again in a process whose variable configuration directory is a scratch directory: the
// readers take it from ZQ_VAR_CONFIG_DIR once per process.
TEST(MetadataFileAttributes, SectionsPrefixModesAndOrder)
{
    if (!reruntest::isChildFor(TEST_NAME)) {
        pathtest::ScratchDirectory dir;
        EXPECT_EQ(reruntest::rerunTest(TEST_NAME, {{"ZQ_VAR_CONFIG_DIR", dir.path().string()}}), 0);
        return;
    }
    const std::filesystem::path dir = pg_getVarConfigDir();
    ASSERT_TRUE(dir.string().starts_with(std::filesystem::temp_directory_path().string()));
    ratest::writeMetadataFiles(dir, HOST_FILE, PROCESS_FILE);
    Reader reader;
    for (const int mode : {0, 1, 2}) {
        EXPECT_THAT(reader.read(true, false, mode),
                    ElementsAreArray(concatenated(ENRICHMENT_LINES, hostLines(mode))))
            << mode;
    }
    EXPECT_THAT(reader.read(true, true, 2),
                ElementsAreArray(concatenated(hostLines(2), ENRICHMENT_LINES)));
    EXPECT_THAT(reader.read(false, true, 1), ElementsAreArray(ENRICHMENT_LINES));

    // A link planted in place of a file is not followed, and an oversized file is not read;
    // the entity ids are reported all the same.
    const auto enrichment = dir / "vostrelan/enrichment";
    std::filesystem::rename(enrichment / "zq_host_metadata.properties", dir / "elsewhere");
    std::filesystem::create_symlink(dir / "elsewhere", enrichment / "zq_host_metadata.properties");
    std::string big;
    while (big.size() <= 1024 * 1024) {
        big += "filler.key=some value to fill the file\n";
    }
    std::ofstream(enrichment / "zq_metadata.properties", std::ios::trunc) << big;
    EXPECT_THAT(reader.read(true, false, 1),
                ElementsAreArray(std::vector<std::string>(ENRICHMENT_LINES.begin() + 3,
                                                          ENRICHMENT_LINES.end())));
}

} // namespace metadatafileattributestest
