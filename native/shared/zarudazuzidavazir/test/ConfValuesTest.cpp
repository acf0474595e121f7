#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ConfValues.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> valueOf(const pg_ConfQuery& query)
{
    return query.value != nullptr ? std::optional<std::string>(query.value) : std::nullopt;
}

TEST(ConfValues, ReadsSeveralKeysOfTheirSectionsInOnePass)
{
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch / "agent.conf";
    pathtest::writeFile(path, "tenant = outside\n"
                              "[general]\n"
                              "Tenant = abc\n"
                              "logDir = \"C\\:\\\\logs\"\n"
                              "proxy=first\n"
                              "proxy = second\n"
                              "empty =\n"
                              "[other]\n"
                              "networkZone = elsewhere\n");
    std::vector<pg_ConfQuery> queries = {
        {"[general]", "tenant", nullptr},      {"[general]", "logDir", nullptr},
        {"[general]", "proxy", nullptr},       {"[general]", "empty", nullptr},
        {"[general]", "networkZone", nullptr}, {nullptr, "tenant", nullptr}};
    ASSERT_EQ(pg_readConfValues(path.c_str(), queries.data(), queries.size()), 0);
    EXPECT_EQ(valueOf(queries[0]), "abc") << "keys compare without case";
    EXPECT_EQ(valueOf(queries[1]), "C:\\logs") << "quotes and escapes removed";
    EXPECT_EQ(valueOf(queries[2]), "second") << "the later line wins";
    EXPECT_EQ(valueOf(queries[3]), "");
    EXPECT_EQ(valueOf(queries[4]), std::nullopt) << "only in another section";
    EXPECT_EQ(valueOf(queries[5]), "outside");
    pg_freeConfValues(queries.data(), queries.size());
    EXPECT_EQ(queries[0].value, nullptr);

    EXPECT_EQ(pg_readConfValues((scratch / "missing.conf").c_str(), queries.data(), queries.size()),
              ENOENT);
    EXPECT_EQ(valueOf(queries[0]), std::nullopt);
    EXPECT_EQ(pg_readConfValues(nullptr, queries.data(), queries.size()), EINVAL);
    EXPECT_EQ(pg_readConfValues(scratch.path().c_str(), queries.data(), queries.size()), EISDIR);
}

// The path is chosen once per process: this is the only test of this binary that asks for it.
TEST(ConfValues, ProcessConfigurationPathComesFromTheEnvironmentFirst)
{
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch / "custom.conf";
    const char* old = std::getenv("ROROD_PA_CONFIG_PATH");
    const std::optional<std::string> saved =
        old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("ROROD_PA_CONFIG_PATH", path.c_str(), 1);
    const std::string chosen = pg_getAgentProcConfPath();
    if (saved) {
        ::setenv("ROROD_PA_CONFIG_PATH", saved->c_str(), 1);
    } else {
        ::unsetenv("ROROD_PA_CONFIG_PATH");
    }
    EXPECT_EQ(chosen, path) << "used even when missing";
    EXPECT_EQ(std::string(pg_getAgentProcConfDefaultPath()),
              std::string(pg_getAgentConfigDir()) + "/zemboagentproc.conf");
}

} // namespace
