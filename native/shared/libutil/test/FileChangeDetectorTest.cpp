/*
 * Checks that a file's fingerprint stays equal while the file is untouched and differs after a
 * change of size, time, permissions, existence or type. The fixture writes a small file into a
 * scratch directory, and the tests alter it step by step and compare the value before with the
 * value after. A last test pins the exact debug line, which shows the parts that were read for the
 * fingerprint.
 */
#include "PathTestSupport.h"

#include <basics/FileChangeDetector.h>
#include <util/Log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using basics::FileChangeDetector;
using pathtest::ScratchDirectory;
using pathtest::writeFile;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Keeps text and level in two parallel vectors, so index i in one belongs to index i in the other.
class CapturingLogFileChangeDetector : public util::Log {
public:
    explicit CapturingLogFileChangeDetector(int level) : util::Log(level) {}
    void log(const char* message, int level, int) override
    {
        m_lines.emplace_back(message);
        m_levels.push_back(level);
    }
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;
};

class BasicsFileChangeDetectorTest : public ::testing::Test {
protected:
    void SetUp() override { writeFile(m_file, "first"); }

    std::uint64_t fingerprint() { return FileChangeDetector::computeFingerprint(m_file, nullptr); }

    // Must stay declared before m_file, whose initializer uses it.
    ScratchDirectory m_scratch;
    const std::string m_file = m_scratch / "config.json";
};

TEST_F(BasicsFileChangeDetectorTest, UnchangedFileKeepsItsFingerprint)
{
    EXPECT_EQ(fingerprint(), fingerprint());
    // The same file under another name of it is the same file.
    EXPECT_EQ(fingerprint(), FileChangeDetector::computeFingerprint(
                                 m_scratch.path() / "." / "config.json", nullptr));
}

TEST_F(BasicsFileChangeDetectorTest, EveryKindOfChangeChangesIt)
{
    // Each step starts from the value the previous one left, so a failure points at a single kind
    // of change.
    std::uint64_t before = fingerprint();

    writeFile(m_file, "second, longer");
    std::uint64_t after = fingerprint();
    EXPECT_NE(before, after) << "size";

    before = after;
    // Moves the time by whole seconds, so the step does not depend on how finely the file system
    // stores times.
    fs::last_write_time(m_file, fs::last_write_time(m_file) + std::chrono::seconds(3));
    after = fingerprint();
    EXPECT_NE(before, after) << "content time";

    before = after;
    fs::permissions(m_file, fs::perms::owner_read);
    after = fingerprint();
    EXPECT_NE(before, after) << "permissions";

    before = after;
    fs::remove(m_file);
    after = fingerprint();
    EXPECT_NE(before, after) << "removal";

    before = after;
    fs::create_directory(m_file);
    EXPECT_NE(before, fingerprint()) << "type";
}

TEST_F(BasicsFileChangeDetectorTest, UnreachableFilesShareTheFingerprintOfTheirError)
{
    const std::uint64_t missing =
        FileChangeDetector::computeFingerprint(m_scratch / "missing-1", nullptr);
    // Two different names give one value, so the path itself does not enter the fingerprint.
    EXPECT_EQ(missing, FileChangeDetector::computeFingerprint(m_scratch / "missing-2", nullptr));
    EXPECT_NE(missing, fingerprint());
    // A path below a regular file fails with "Not a directory", not with "No such file or
    // directory".
    EXPECT_NE(missing, FileChangeDetector::computeFingerprint(m_file + "/below", nullptr))
        << "a different error";
}

TEST_F(BasicsFileChangeDetectorTest, LogsThePartsAtDebugLevelOnly)
{
    CapturingLogFileChangeDetector quiet(util::Log::LEVEL_NONE);
    (void)FileChangeDetector::computeFingerprint(m_file, &quiet);
    EXPECT_TRUE(quiet.m_lines.empty());

    CapturingLogFileChangeDetector debug(util::Log::LEVEL_DEBUG);
    const std::uint64_t value = FileChangeDetector::computeFingerprint(m_file, &debug);
    ASSERT_EQ(1u, debug.m_lines.size());
    EXPECT_EQ(util::Log::LEVEL_DEBUG, debug.m_levels[0]);
    // Size 5 is the length of "first" from SetUp, and the permissions are printed in decimal.
    EXPECT_EQ(fmt::format("FileChangeDetector: {:016x} for '{}' (ec=Success (system:0), "
                          "status=(type=1, perm={}), size=5, mtime={})",
                          value, m_file, static_cast<unsigned>(fs::status(m_file).permissions()),
                          fs::last_write_time(m_file).time_since_epoch().count()),
              debug.m_lines[0]);

    (void)FileChangeDetector::computeFingerprint(m_scratch / "missing", &debug);
    ASSERT_EQ(2u, debug.m_lines.size());
    // 65535 is 0xFFFF, the value of fs::perms::unknown.
    EXPECT_THAT(debug.m_lines[1],
                ContainsRegex("for '' \\(ec=No such file or directory \\(generic:2\\), "
                              "status=\\(type=0, perm=65535\\), size=0, mtime=0\\)"));
}

} // namespace
