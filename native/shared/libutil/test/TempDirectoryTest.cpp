#include "PathTestSupport.h"

#include <basics/fs/TempDirectory.h>
#include <util/Environment.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using pathtest::ScratchDirectory;
using pathtest::writeFile;

// Sets the three variables for one test and puts the old values back; the environment
// lookup reads its copy anew either way.
class TempVariables {
public:
    TempVariables(const char* tmpdir, const char* temp, const char* tmp)
    {
        set("TMPDIR", tmpdir);
        set("TEMP", temp);
        set("TMP", tmp);
        util::detail::resetEnvironmentForTesting();
    }
    ~TempVariables()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        util::detail::resetEnvironmentForTesting();
    }
    TempVariables(const TempVariables&) = delete;
    TempVariables& operator=(const TempVariables&) = delete;

private:
    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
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
