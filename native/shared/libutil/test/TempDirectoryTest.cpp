#include "EnvironmentTestSupport.h"
#include "PathTestSupport.h"

#include <basics/fs/TempDirectory.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using pathtest::ScratchDirectory;
using pathtest::writeFile;

// Sets the three variables for one test and puts the old values back.
class TempVariables {
public:
    TempVariables(const char* tmpdir, const char* temp, const char* tmp)
    {
        m_variables.set("TMPDIR", tmpdir).set("TEMP", temp).set("TMP", tmp);
    }

private:
    envtest::ScopedVariables m_variables;
};

bool isEmptyDirectory(const std::string& path)
{
    return fs::is_directory(path) && fs::is_empty(path);
}

TEST(BasicsTempDirectoryTest, VariablesInOrderSkippingUnusableOnes)
{
    ScratchDirectory scratch;
    const std::string first = scratch / "first";
    const std::string second = scratch / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    const std::string file = scratch / "file";
    writeFile(file, "x");
    const std::string missing = scratch / "missing";
    std::string out;

    {
        TempVariables vars((first + "//").c_str(), second.c_str(), nullptr);
        ASSERT_TRUE(basics::fs::findTempDirectory(out));
        EXPECT_EQ(first, out) << "in normal form";
        EXPECT_TRUE(isEmptyDirectory(first)) << "the probe is removed";
    }
    {
        TempVariables vars(missing.c_str(), second.c_str(), first.c_str());
        ASSERT_TRUE(basics::fs::findTempDirectory(out));
        EXPECT_EQ(second, out);
        EXPECT_TRUE(isEmptyDirectory(second));
    }
    {
        TempVariables vars((file + "/x").c_str(), "", first.c_str());
        ASSERT_TRUE(basics::fs::findTempDirectory(out));
        EXPECT_EQ(first, out) << "an empty variable names no directory";
    }
}

TEST(BasicsTempDirectoryTest, FallsBackToTheSystemDirectories)
{
    ScratchDirectory scratch;
    const std::string missing = scratch / "missing";
    TempVariables vars(missing.c_str(), missing.c_str(), missing.c_str());
    std::string out = "stale";
    const bool found = basics::fs::findTempDirectory(out);
    if (::access("/tmp", W_OK) == 0) {
        ASSERT_TRUE(found);
        EXPECT_EQ("/tmp", out);
    } else {
        EXPECT_EQ(found, !out.empty());
    }
}

} // namespace
