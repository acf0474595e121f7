// What a support archive and a diagnostic-files archive take from a fixture installation: the
// name tables, the time window, installer-log pruning, the host configuration's byte limit,
// the runtime configuration's exclusions, links left alone; and the masking stream that text
// files go through.

#include <agent/module/detail/SupportArchiveLineProcessingFilter.h>
#include <agent/module/supportarchive/SupportArchiveFiles.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>

#include <util/AprInitializer.h>
#include <util/Directory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace supportarchivefilestest {

namespace fs = std::filesystem;
using agent::module::supportarchive::FileList;
using agent::module::supportarchive::SupportArchiveDirectories;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::int64_t SECOND = 1'000'000;
// The window of the tests: files changed within (FROM, TO) are recent.
constexpr std::int64_t FROM = 1'700'000'000 * SECOND;
constexpr std::int64_t TO = FROM + 3600 * SECOND;

/// A file with its parent folders and a modification time in seconds.
void put(const fs::path& path, const std::string& content, std::int64_t seconds)
{
    fs::create_directories(path.parent_path());
    pathtest::writeFile(path.string(), content);
    struct utimbuf times {
        seconds, seconds
    };
    ::utime(path.c_str(), &times);
}

std::vector<std::string> entryNames(const FileList& list)
{
    std::vector<std::string> names;
    for (const auto& entry : list) {
        names.push_back(entry->relativePath);
    }
    return names;
}

class SupportArchiveFilesTest : public ::testing::Test {
protected:
    SupportArchiveFilesTest()
    {
        m_directories.logPath = m_root / "logs";
        m_directories.homePath = m_root / "home";
        m_directories.agentConfigDirectory = m_root / "home/agent/conf";
        m_directories.runtimeConfigBase = m_root / "rt";
        m_directories.dataStoragePath = m_root / "data";
        m_directories.varConfigDirectory = m_root / "var";
    }

    /// A file below the scratch root, recent (inside the window) unless a time is given.
    void file(const std::string& relative, std::int64_t seconds = FROM / SECOND + 60,
              const std::string& content = "x")
    {
        put(m_root.path() / relative, content, seconds);
    }

    FileList collect(bool archiveWorkingDirs = false)
    {
        FileList list;
        std::set<std::string> logDirectories;
        agent::module::supportarchive::collectSupportArchiveFiles(
            &m_log, m_directories, archiveWorkingDirs, logDirectories, FROM, TO, list);
        return list;
    }

    util::AprInitializer m_apr;
    pathtest::ScratchDirectory m_root;
    logtest::KeepingAgentLog m_log;
    SupportArchiveDirectories m_directories;
};

TEST_F(SupportArchiveFilesTest, SupportArchiveTakesEachCategoryInOrderUnderItsEntryFolder)
{
    const std::int64_t old = FROM / SECOND - 3600;
    // Logs: the name tables and the window.
    file("logs/python/zemboagent_app_1.log");
    file("logs/python/zemboagent_app_0.log", old);
    file("logs/python/notes.txt");
    file("logs/AI_x.log");
    file("logs/AI_.log"); // 7 characters
    file("logs/other/zemboagent_x.log");
    file("logs/watchdog/Zembowatchdog.0");
    // A link to a file outside the collected folders is not followed.
    file("outside/secret.log");
    fs::create_symlink(m_root.path() / "outside/secret.log",
                       m_root.path() / "logs/python/zemboagent_link.log");
    fs::create_directory_symlink(m_root.path() / "outside", m_root.path() / "logs/python/linked");
    // Installer logs up to `to`: of each group the recent ones, and old ones only while the
    // group has fewer than two (installation_: the recent 4 and the newest old one, 3).
    file("logs/installer/installation_1.log", old - 30);
    file("logs/installer/installation_2.log", old - 20);
    file("logs/installer/installation_3.log", old - 10);
    file("logs/installer/installation_4.log");
    file("logs/installer/installation_msiexec_1.log", old - 50);
    file("logs/installer/driver.log", old - 100);
    file("logs/installer/uninstall_1.log", old);
    file("logs/installer/uninstall_2.log");
    file("logs/installer/installation_9.log", TO / SECOND + 10); // after the window's end
    // Configuration, excluded names in files and folders.
    file("home/agent/conf/agent.conf", old);
    file("home/agent/conf/eimap", old);
    file("home/agent/conf/temp/x.conf", old);
    file("home/agent/conf/sub/y.conf", old);
    // Runtime configuration: "ic" folders of the runtime are left out, a file "ic" is not.
    file("rt/runtime/a.conf", old);
    file("rt/runtime/ic/x", old);
    file("rt/runtime/sub/ic/y", old);
    file("rt/runtime/sub/ic.txt", old);
    file("rt/runtime/other/ic", old);
    file("rt/runtime/datasources/ds.conf", old);
    // Host agent configuration: no binary configuration; each file at most 1 MiB.
    file("var/vostrelan/sorbanix/agent/config/zembohost.id", old);
    file("var/vostrelan/sorbanix/agent/config/hostagentconfigready", old);
    file("var/vostrelan/sorbanix/agent/config/big.conf", old, std::string(3 << 20, 'c'));
    file("var/vostrelan/sorbanix/agent/config/settings.cbor", old);
    file("var/vostrelan/sorbanix/agent/config/other.txt", old);
    // Version, bill of materials, enrichment, log analytics.
    file("home/agent/installer.version", old);
    file("home/agent/agentinstaller-sbom-external.cdx.json", old);
    file("home/agent/other.json", old);
    file("var/vostrelan/enrichment/zq_metadata.properties", old);
    file("var/vostrelan/enrichment/metadata.properties", old);
    file("data/loganalytics/sub/state.bin", old);

    const FileList list = collect();
    std::vector<std::string> names = entryNames(list);
    // Within one folder the listing's order is the directory's: compare categories as sets
    // where the order is not fixed.
    const std::vector<std::string> expected = {
        "logs/AI_x.log",
        "logs/installer/driver.log",
        "logs/installer/uninstall_2.log",
        "logs/installer/installation_4.log",
        "logs/installer/installation_3.log",
        "logs/installer/installation_msiexec_1.log",
        "logs/python/zemboagent_app_1.log",
        "logs/watchdog/Zembowatchdog.0",
        "conf/agent.conf",
        "conf/sub/y.conf",
        "runtime_conf/a.conf",
        "runtime_conf/other/ic",
        "runtime_conf/sub/ic.txt",
        "app_conf/big.conf",
        "app_conf/hostagentconfigready",
        "app_conf/zembohost.id",
        "conf/installer.version",
        "sbom/agentinstaller-sbom-external.cdx.json",
        "enrichment/zq_metadata.properties",
        "datastorage_loganalytics/sub/state.bin",
    };
    EXPECT_THAT(std::set<std::string>(names.begin(), names.end()),
                ElementsAreArray(std::set<std::string>(expected.begin(), expected.end())));
    ASSERT_EQ(names.size(), expected.size()) << "no entry twice";

    // Categories keep their order; the installer logs keep theirs (singles, then the groups
    // in their order, "installation_msiexec_" before "installation_", newest first).
    const auto position = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    const std::vector<std::string> ordered = {"logs/python/zemboagent_app_1.log",
                                              "logs/installer/driver.log",
                                              "logs/installer/uninstall_2.log",
                                              "logs/installer/installation_msiexec_1.log",
                                              "logs/installer/installation_4.log",
                                              "logs/installer/installation_3.log",
                                              "conf/agent.conf",
                                              "runtime_conf/a.conf",
                                              "app_conf/zembohost.id",
                                              "conf/installer.version",
                                              "sbom/agentinstaller-sbom-external.cdx.json",
                                              "enrichment/zq_metadata.properties",
                                              "datastorage_loganalytics/sub/state.bin"};
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        EXPECT_LT(position(ordered[i - 1]), position(ordered[i]))
            << ordered[i] << " " << ::testing::PrintToString(names);
    }

    for (const auto& entry : list) {
        if (entry->relativePath == "app_conf/big.conf") {
            EXPECT_EQ(entry->value, 1048576) << "only the first MiB";
            EXPECT_EQ(entry->fullPath, m_root / "var/vostrelan/sorbanix/agent/config/big.conf");
        }
        EXPECT_FALSE(entry->relativePath.starts_with("/")) << entry->relativePath;
        EXPECT_EQ(entry->relativePath.find(".."), std::string::npos) << entry->relativePath;
    }
}

TEST_F(SupportArchiveFilesTest, RuntimeConfigurationOnlyBesideTheAgentConfiguration)
{
    file("home/agent/conf/agent.conf");
    file("rt/runtime/a.conf");
    file("rt/runtime/datasources/ds.conf");
    file("rt/runtime/extensions/ext.conf");

    EXPECT_THAT(entryNames(collect(true)),
                ElementsAreArray({"conf/agent.conf", "runtime_conf/a.conf",
                                  "runtime_conf/runtime/datasources/ds.conf",
                                  "runtime_conf/runtime/extensions/ext.conf"}));

    // The runtime base is the agent's configuration folder: nothing of it twice, whatever the
    // property says.
    m_directories.runtimeConfigBase = m_directories.agentConfigDirectory;
    file("home/agent/conf/runtime/b.conf");
    std::vector<std::string> names = entryNames(collect(true));
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAreArray({"conf/agent.conf", "conf/runtime/b.conf"}));
}

TEST_F(SupportArchiveFilesTest, UnknownFoldersContributeNothingAndNeverTheRoot)
{
    // Nothing exists: only the listings' own warnings.
    EXPECT_THAT(collect(), IsEmpty());
    // Unknown folders are skipped, not taken as "/" + the folder below.
    m_directories = {};
    EXPECT_THAT(collect(), IsEmpty());
}

TEST_F(SupportArchiveFilesTest, DiagnosticFilesComeFromTheirFoldersWithinTheWindow)
{
    file("logs/diag_a.txt");
    file("logs/os/osAgentTimeseries.1");
    file("logs/os/zemboagent.log");
    file("logs/python/diag_b.txt");
    file("logs/zemboagentloganalytics.conf");
    file("logs/diag_old.txt", FROM / SECOND - 10);
    FileList list;
    agent::module::supportarchive::collectDiagnosticFiles(&m_log, m_directories.logPath, FROM, TO,
                                                          list);
    std::vector<std::string> names = entryNames(list);
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAreArray({"logs/diag_a.txt", "logs/os/osAgentTimeseries.1",
                                         "logs/zemboagentloganalytics.conf"}));
}

TEST_F(SupportArchiveFilesTest, OtherLogFoldersAreNumbered)
{
    file("logs/python/zemboagent_a.log");
    file("more/python/zemboagent_b.log");
    file("most/python/zemboagent_c.log");
    FileList list;
    std::set<std::string> logDirectories = {m_root / "more", m_root / "most",
                                            m_directories.logPath + "/"};
    agent::module::supportarchive::collectLogDirectories(
        m_directories.logPath, logDirectories, agent::module::supportarchive::names::isLogFile,
        agent::module::supportarchive::names::isLogDirectory, FROM, TO, list, &m_log);
    EXPECT_THAT(entryNames(list),
                ElementsAreArray({"logs/python/zemboagent_a.log", "logs1/python/zemboagent_b.log",
                                  "logs2/python/zemboagent_c.log"}));
}

// A log folder is swapped for a link to a folder outside while the collection is about to
// enter the folder below it: the archive never takes a file from outside.
TEST_F(SupportArchiveFilesTest, AFolderSwappedForALinkDuringCollectionLeadsNowhere)
{
    file("logs/python/os/zemboagent_inside.log");
    file("outside/os/zemboagent_secret.log");
    const std::string python = m_directories.logPath + "/python";
    bool swapped = false;
    util::setDirectoryWalkOpenHookForTesting([&](const std::string& path) {
        if (!swapped && path == python + "/os") {
            swapped = true;
            fs::rename(python, m_root / "held");
            fs::create_directory_symlink(m_root / "outside", python);
        }
    });
    const FileList list = collect();
    util::setDirectoryWalkOpenHookForTesting(nullptr);
    EXPECT_TRUE(swapped);
    for (const std::string& name : entryNames(list)) {
        EXPECT_EQ(name.find("secret"), std::string::npos) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// The masking stream

std::string readAll(std::istream& in)
{
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(SupportArchiveFilesTest, MaskedFileKeepsLinesLineBreaksAndLength)
{
    const std::string content = "# settings\r\n"
                                "tenanttoken=abcdefghijklmnopqrstuvwxyz0123\r\n"
                                "Proxy = http://user:pw@proxy:3128\n"
                                "\n"
                                "proxy-password=hunter22\n"
                                "server=https://example.invalid\n"
                                "last_token=tail1";
    const std::string masked = "# settings\r\n"
                               "tenanttoken=ab**************************23\r\n"
                               "Proxy = ht*********************28\n"
                               "\n"
                               "proxy-password=hu****22\n"
                               "server=https://example.invalid\n"
                               "last_token=*****";
    const std::string path = m_root / "agent.CONF";
    pathtest::writeFile(path, content);

    auto stream = agent::module::detail::openMaskedFile(path, -1);
    EXPECT_EQ(readAll(*stream), masked);
    EXPECT_FALSE(stream->bad());

    // A byte limit cuts the source, not the masked text.
    auto limited = agent::module::detail::openMaskedFile(path, 20);
    EXPECT_EQ(readAll(*limited), "# settings\r\ntenantto");
}

TEST_F(SupportArchiveFilesTest, MaskedFileRefusesLinksAndMissingFilesAtTheFirstRead)
{
    const std::string target = m_root / "target.conf";
    pathtest::writeFile(target, "tenanttoken=abcdefgh\n");
    const std::string link = m_root / "link.conf";
    fs::create_symlink(target, link);

    for (const std::string& path : {link, m_root / "missing.conf"}) {
        auto stream = agent::module::detail::openMaskedFile(path, -1);
        char c = 0;
        stream->read(&c, 1);
        EXPECT_EQ(stream->gcount(), 0) << path;
        EXPECT_TRUE(stream->bad()) << path;
    }
}

TEST_F(SupportArchiveFilesTest, TextIsToldFromBinaryByItsFirstBlock)
{
    const std::string text = m_root / "a.log";
    pathtest::writeFile(text, std::string(10000, 'a') + std::string(1, '\0'));
    const std::string binary = m_root / "dump.bin";
    pathtest::writeFile(binary, std::string("MDMP\0\0", 6));
    const std::string empty = m_root / "empty";
    pathtest::writeFile(empty, "");
    const std::string link = m_root / "link.log";
    fs::create_symlink(text, link);

    EXPECT_TRUE(agent::module::detail::looksLikeText(text)) << "a NUL after the first block";
    EXPECT_FALSE(agent::module::detail::looksLikeText(binary));
    EXPECT_TRUE(agent::module::detail::looksLikeText(empty));
    EXPECT_FALSE(agent::module::detail::looksLikeText(link));
    EXPECT_FALSE(agent::module::detail::looksLikeText(m_root / "missing"));
}

} // namespace supportarchivefilestest
