#include <agent/supportalert/DirectoryScan.h>
#include <agent/supportalert/SupportAlertManager.h>

#include <agent/filesystem/StdFilesystem.h>

#include "DumpFolderTestSupport.h"

#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <sys/stat.h>

namespace directoryscantest {

namespace fs = std::filesystem;
using namespace agent::supportalert;
using dumpfoldertest::makeDump;
using dumpfoldertest::nowSeconds;
using dumpfoldertest::stampOf;
using dumpfoldertest::summaryOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

TEST(ParseSupportAlertDirectoryNameTest, NamesOfTimeAndProcessId)
{
    struct Case {
        const char* name;
        bool parses;
        std::int64_t timestamp;
        std::uint64_t pid;
    };
    // 2024-01-02 03:04:05 UTC
    constexpr std::int64_t BASE = 1704164645LL * 1000000;
    const Case cases[] = {
        {"20240102030405_1234", true, BASE, 1234},
        {"20240102030405123456_1234", true, BASE + 123456, 1234},
        {"20240102030405__1234", true, BASE, 1234}, // a run of "_" is one separator
        {"2024010203040_1234", false, 0, 0},        // 13 digits
        {"20240102030405_12_3", false, 0, 0},       // three pieces
        {"20240102030405_", false, 0, 0},           // empty pid
        {"_20240102030405", false, 0, 0},
        {"20241302030405_1", false, 0, 0}, // month 13
        {"20240002030405_1", false, 0, 0}, // month 00: the time conversion refuses it
        {"20240102240405_1", false, 0, 0}, // hour 24
        {"20240102036005_1", false, 0, 0}, // minute 60
        {"20240102030460_1", false, 0, 0}, // second 60
        {"19690102030405_1", false, 0, 0}, // before 1970
        {"2024010203040x_1", false, 0, 0},
        {"20240102030405_12a", false, 0, 0},
        {"20240102030405_18446744073709551615", true, BASE, 18446744073709551615ULL},
    };
    for (const Case& c : cases) {
        std::int64_t timestamp = 0;
        std::uint64_t pid = 0;
        EXPECT_EQ(parseSupportAlertDirectoryName(c.name, timestamp, pid), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(timestamp, c.timestamp) << c.name;
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

TEST(ParseDirectoryNameTest, DumpsOlderThanThirtyDaysAreLeftOut)
{
    ParseDirectoryName parser;
    const std::int64_t now = nowSeconds();
    EXPECT_TRUE(parser.parse(stampOf(now - 29 * 86400) + "_5"));
    EXPECT_FALSE(parser.parse(stampOf(now - 31 * 86400) + "_5"));
    EXPECT_TRUE(parser.parse(stampOf(now + 86400) + "_5")) << "future times pass";
}

TEST(MemDumpSummaryParserTest, AcceptedRuntimesAndFields)
{
    MemDumpSummaryParser parser;
    for (const std::string type : {"java", "dotnet", "nodejs", "go"}) {
        std::istringstream in(summaryOf(type));
        const DumpSummary summary = parser.parse(in, 0);
        EXPECT_TRUE(summary.accepted) << type;
        EXPECT_EQ(summary.alertType, 22);
        EXPECT_EQ(summary.entityType, 1);
        EXPECT_EQ(summary.content, summaryOf(type));
        EXPECT_EQ(summary.version, "1.2.3");
        EXPECT_EQ(summary.commandLine, "app --run");
        EXPECT_EQ(summary.processGroupName, "shop");
        EXPECT_EQ(summary.pid, 77U);
        EXPECT_TRUE(summary.collect);
    }
    for (const std::string type : {"python", "unknown", "Java", "php"}) {
        std::istringstream in(summaryOf(type));
        EXPECT_FALSE(parser.parse(in, 0).accepted) << type;
    }
}

TEST(MemDumpSummaryParserTest, PidVersionAndShapes)
{
    MemDumpSummaryParser parser;
    const auto parse = [&](const std::string& text, std::uint64_t pidOverride = 0) {
        std::istringstream in(text);
        return parser.parse(in, pidOverride);
    };
    EXPECT_EQ(parse(summaryOf("java", 77), 9).pid, 9U) << "a name's pid wins";
    EXPECT_EQ(parse(R"({"PID":-1})").pid, 18446744073709551615ULL) << "integers wrap";
    EXPECT_EQ(parse(R"({"PID":12.9})").pid, 12U);
    EXPECT_EQ(parse(R"({"PID":-3.5})").pid, 0U);
    EXPECT_EQ(parse(R"({"PID":1e30})").pid, 18446744073709551615ULL);
    EXPECT_EQ(parse(R"({"PID":"5"})").pid, 0U);
    EXPECT_EQ(parse(R"({"installerVersion":"9"})").version, "9");
    EXPECT_EQ(parse(R"({"agentVersion":1,"installerVersion":"9"})").version, "9");

    const DumpSummary array = parse(R"([{"agentType":"java"}])");
    EXPECT_FALSE(array.accepted);
    EXPECT_EQ(array.alertType, 1) << "not an object: the initial summary";
    EXPECT_TRUE(array.content.empty());
    EXPECT_FALSE(parse("{\"agentType\":").accepted);
    std::istringstream failed;
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(parser.parse(failed, 0).alertType, 1);
}

class CollectDirInfosTest : public ::testing::Test {
protected:
    const fs::path& folder() const { return m_scratch.path(); }

    pathtest::ScratchDirectory m_scratch;
    logtest::RecordingLog m_log;
    SupportAlertManager m_manager{&m_log, {}, "", ""};
    SupportAlertSet m_set{m_manager};
};

TEST_F(CollectDirInfosTest, NewAcceptedDumpsAreReturnedAndRecorded)
{
    const std::int64_t now = nowSeconds();
    const std::string java = stampOf(now - 60) + "_100";
    const std::string zeroPid = stampOf(now - 120) + "123456_0";
    makeDump(folder(), java, summaryOf("java", 5), 100);
    fs::create_directories(folder() / java / "sub");
    pathtest::writeFile((folder() / java / "sub" / "more").string(), std::string(23, 'm'));
    fs::create_symlink("/etc/passwd", folder() / java / "link");
    makeDump(folder(), zeroPid, summaryOf("go", 5), 10);
    makeDump(folder(), stampOf(now) + "_101", summaryOf("python"));
    makeDump(folder(), stampOf(now - 31 * 86400) + "_102", summaryOf("java"));
    makeDump(folder(), stampOf(now) + "_103", "");
    makeDump(folder(), "not_a_dump_name", summaryOf("java"));
    pathtest::writeFile((folder() / (stampOf(now) + "_104")).string(), "a file");

    std::vector<DirInfo> infos = collectDirInfos(folder().string(), m_set);
    std::sort(infos.begin(), infos.end(),
              [](const DirInfo& a, const DirInfo& b) { return a.name < b.name; });
    ASSERT_EQ(infos.size(), 2U);
    const DirInfo& first = infos[0].name == java ? infos[0] : infos[1];
    const DirInfo& second = infos[0].name == java ? infos[1] : infos[0];
    EXPECT_EQ(first.name, java);
    EXPECT_EQ(first.size, 100U + 23U + summaryOf("java", 5).size()) << "links count nothing";
    EXPECT_EQ(first.pid, 100U);
    EXPECT_EQ(first.summaryPid, 100U) << "the name's pid overrides the summary's";
    EXPECT_EQ(first.timestamp, (now - 60) * 1000000);
    EXPECT_EQ(first.description, summaryOf("java", 5));
    EXPECT_EQ(first.alertType, 22);
    EXPECT_EQ(second.pid, 0U);
    EXPECT_EQ(second.summaryPid, 5U) << "pid 0 in the name: the summary's";
    EXPECT_EQ(second.timestamp, (now - 120) * 1000000 + 123456);

    EXPECT_EQ(m_manager.artifactCount(), 2U) << "only reportable dumps are recorded";
    EXPECT_TRUE(m_manager.containsArtifact(java));
    EXPECT_TRUE(collectDirInfos(folder().string(), m_set).empty()) << "reported once";
}

TEST_F(CollectDirInfosTest, RecordedNamesAreSkippedWithoutReadingAndUncollectedOnesAreKept)
{
    const std::string known = stampOf(nowSeconds()) + "_1";
    const std::string quiet = stampOf(nowSeconds()) + "_2";
    makeDump(folder(), known, summaryOf("java"));
    makeDump(folder(), quiet, summaryOf("java"));
    m_manager.addArtifact(known);
    std::vector<std::string> read;
    agent::filesystem::StdFilesystem filesystem;
    const auto reader =
        [&](const fs::path& path, const std::string& name, SummaryParserInterface& summaryParser,
            ParseDirectoryNameInterface& nameParser, agent::filesystem::FilesystemInterface& fsi) {
            read.push_back(name);
            std::optional<DirInfo> info = readDirInfo(path, name, summaryParser, nameParser, fsi);
            info->collect = false;
            return info;
        };
    EXPECT_TRUE(collectDirInfos(folder().string(), m_set, filesystem, reader).empty());
    EXPECT_THAT(read, ElementsAre(quiet));
    EXPECT_TRUE(m_manager.containsArtifact(quiet)) << "recorded, though not collected";
}

TEST_F(CollectDirInfosTest, LinksPlantedInTheFolderAreNotFollowed)
{
    pathtest::ScratchDirectory elsewhere;
    const std::string stamp = stampOf(nowSeconds());
    // A link to a dump-like directory elsewhere, and a dump whose summary is a link.
    makeDump(elsewhere.path(), "real", summaryOf("java"));
    fs::create_directory_symlink(elsewhere.path() / "real", folder() / (stamp + "_1"));
    makeDump(folder(), stamp + "_2", "");
    fs::create_symlink(elsewhere.path() / "real" / "summary.json",
                       folder() / (stamp + "_2") / "summary.json");
    EXPECT_TRUE(collectDirInfos(folder().string(), m_set).empty());
    EXPECT_EQ(m_manager.artifactCount(), 0U);
}

// Another user swaps what the scan checked before the summary is read (the name parser runs in
// between): neither a file elsewhere nor a FIFO is read as the summary.
TEST_F(CollectDirInfosTest, ASummarySwappedAfterTheListingIsNeverReadThroughALink)
{
    pathtest::ScratchDirectory elsewhere;
    makeDump(elsewhere.path(), "real", summaryOf("java", 5));
    pathtest::writeFile((elsewhere.path() / "secret").string(), summaryOf("java", 6));

    struct SwappingNameParser : ParseDirectoryNameInterface {
        std::function<void()> swap;
        std::optional<std::pair<std::uint64_t, std::int64_t>> parse(std::string name) override
        {
            swap();
            return ParseDirectoryName().parse(std::move(name));
        }
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& dump)> swap;
    };
    const Case cases[] = {
        {"the dump's folder for a link to a dump elsewhere",
         [&](const fs::path& dump) {
             fs::remove_all(dump);
             fs::create_directory_symlink(elsewhere.path() / "real", dump);
         }},
        {"the summary for a link to a file elsewhere",
         [&](const fs::path& dump) {
             fs::remove(dump / "summary.json");
             fs::create_symlink(elsewhere.path() / "secret", dump / "summary.json");
         }},
        {"the summary for a FIFO",
         [&](const fs::path& dump) {
             fs::remove(dump / "summary.json");
             ASSERT_EQ(::mkfifo((dump / "summary.json").c_str(), 0600), 0);
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dump = folder() / (stampOf(nowSeconds()) + "_" + std::to_string(++round));
        makeDump(folder(), dump.filename().string(), summaryOf("python", 7));
        SwappingNameParser parser;
        parser.swap = [&] { c.swap(dump); };
        MemDumpSummaryParser summaryParser;
        agent::filesystem::StdFilesystem filesystem;
        EXPECT_FALSE(
            readDirInfo(dump, dump.filename().string(), summaryParser, parser, filesystem));
    }
}

TEST_F(CollectDirInfosTest, AnUnreadableFolderThrows)
{
    EXPECT_ANY_THROW(collectDirInfos((folder() / "missing").string(), m_set));
}

} // namespace directoryscantest
