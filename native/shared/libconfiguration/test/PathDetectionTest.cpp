#include "TestSupport.h"

#include <agent/PathDetection.h>

#include <util/AssertionErrorException.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using agent::configuration::BasePaths;
using namespace agent::configuration::pathdetection;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The default policy, but never outside the scratch tree (nothing is created or probed at the
// machine's default paths), and with directories the test declares read-only refused as
// unwritable (the tests may run as root, who can write anywhere).
class ScratchValidator : public PathDetectionDefaultValidator {
public:
    explicit ScratchValidator(std::string root) : m_root(std::move(root)) {}

    bool isDirectoryWritable(util::Log* log, const std::string& path) override
    {
        probed.insert(path);
        if (!inside(path) || readOnly.count(path) != 0) {
            return false;
        }
        return PathDetectionDefaultValidator::isDirectoryWritable(log, path);
    }
    bool ensureDirectoryExists(util::Log* log, const std::string& path) override
    {
        return inside(path) && PathDetectionDefaultValidator::ensureDirectoryExists(log, path);
    }

    std::set<std::string> readOnly;
    std::set<std::string> probed;
    /// Refuse even the scratch tree.
    bool refuseAll = false;

private:
    bool inside(const std::string& path) const { return !refuseAll && path.rfind(m_root, 0) == 0; }

    std::string m_root;
};

class PathDetectionTest : public testing::Test {
protected:
    PathDetectionTest()
    {
        fs::create_directories(home);
        fs::create_directories(temp);
        environment.set("ZQ_HOME", nullptr)
            .set("ZEMBO_HOME", nullptr)
            .set("ZQ_AGENTLIBRARY", nullptr)
            .set("ZEMBO_AGENTLIBRARY", nullptr)
            .set("TEMP", nullptr)
            .set("TMP", nullptr)
            .set("TMPDIR", temp.c_str());
    }

    PathDetectionResult detect(PathDetectionInput input)
    {
        return detectPaths(&log, input, validator);
    }

    pathtest::ScratchDirectory scratch;
    std::string home = scratch / "home";
    std::string temp = scratch / "tmp";
    std::string privateTemp = temp + "/zembo-" + std::to_string(::geteuid());
    envtest::ScopedVariables environment;
    configtest::RecordingLog log;
    ScratchValidator validator{scratch.path().string()};
};

TEST_F(PathDetectionTest, HomeFromTheAgentPathTable)
{
    struct Case {
        const char* agentPath;
        const char* home;
        bool nonStandard;
    };
    const Case cases[] = {
        {"/opt/vostrelan/sorbanix/agent/lib64/libsorbanix.so", "/opt/vostrelan/sorbanix", false},
        {"/a/agent/b/agent/lib64/libsorbanix.so", "/a/agent/b", false},
        {"/usr/lib/x/libsorbanix.so", "/usr", true},
        {"/agent/lib64/libsorbanix.so", "/", false},
        {"", ".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agentPath);
        configtest::RecordingLog caseLog;
        BasePaths paths;
        paths.agentPath = c.agentPath;
        EXPECT_EQ(agent::configuration::detectHomePath(&caseLog, paths), c.home);
        EXPECT_EQ(caseLog.containing("Non-standard deployment detected").size(),
                  c.nonStandard ? 1u : 0u);
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(PathDetectionTest, HomeVariableNeedsConfAndBin)
{
    BasePaths paths;
    paths.agentPath = "/opt/x/agent/lib64/libsorbanix.so";
    fs::create_directories(home + "/agent/conf");
    environment.set("ZQ_HOME", home.c_str());
    EXPECT_EQ(agent::configuration::detectHomePath(&log, paths), "/opt/x");
    EXPECT_THAT(log.containing("does not look like a valid home directory"),
                ElementsAre("Ignoring environment variable 'ZQ_HOME': '" + home +
                            "' does not look like a valid home directory because '" + home +
                            "/agent/bin' does not exist"));

    fs::create_directories(home + "/agent/bin");
    EXPECT_EQ(agent::configuration::detectHomePath(&log, paths), home);

    // The other prefix serves too, and the warnings name it.
    configtest::RecordingLog zemboLog;
    environment.set("ZQ_HOME", nullptr).set("ZEMBO_HOME", (scratch / "elsewhere").c_str());
    EXPECT_EQ(agent::configuration::detectHomePath(&zemboLog, paths), "/opt/x");
    EXPECT_THAT(zemboLog.containing("Ignoring environment variable 'ZEMBO_HOME'"),
                testing::SizeIs(1));
}

TEST_F(PathDetectionTest, LibraryPathFromTheEnvironment)
{
    // Neither variable: three warnings and ENOENT.
    try {
        agent::configuration::getAgentPathFromEnvVar(&log);
        ADD_FAILURE() << "no throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_THAT(e.what(), HasSubstr("ERROR: Failed to open Vostrelan Sorbanix library \"\""));
    }
    EXPECT_THAT(log.containing("Detection of Vostrelan Sorbanix library path failed"),
                testing::SizeIs(1));
    EXPECT_THAT(log.containing("<Vostrelan base directory>/agent/lib64"), testing::SizeIs(1));

    // A library below the home.
    const std::string library = home + "/agent/lib64/libsorbanix.so";
    fs::create_directories(home + "/agent/lib64");
    pathtest::writeFile(library, "");
    environment.set("ZEMBO_HOME", home.c_str());
    EXPECT_EQ(agent::configuration::getAgentPathFromEnvVar(&log), library);
    EXPECT_THAT(log.containing("WARNING: Using environment variable ZEMBO_HOME=" + home),
                testing::SizeIs(1));

    // A named library that does not exist.
    environment.set("ZEMBO_HOME", nullptr).set("ZQ_AGENTLIBRARY", (scratch / "missing.so").c_str());
    try {
        agent::configuration::getAgentPathFromEnvVar(&log);
        ADD_FAILURE() << "no throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_THAT(e.what(), HasSubstr(scratch / "missing.so"));
    }
}

std::optional<std::string> storedCorePath()
{
    return std::string("/srv/app/agent/lib64/libsorbanix.so");
}

TEST_F(PathDetectionTest, BasePathsPreferTheStoredCorePathThenTheLoader)
{
    // The dynamic loader finds the file holding this code; the environment is not read.
    environment.set("ZQ_AGENTLIBRARY", (scratch / "missing.so").c_str());
    const std::string found = agent::configuration::detectAgentLibraryPath(nullptr, &log);
    EXPECT_FALSE(found.empty());
    EXPECT_NE(found, scratch / "missing.so");
    EXPECT_THAT(log.containing("Using environment variable"), IsEmpty());

    agent::configuration::setAgentCorePathSource(&storedCorePath);
    const BasePaths paths = agent::configuration::detectBasePaths(&log, nullptr);
    agent::configuration::setAgentCorePathSource(nullptr);
    EXPECT_EQ(paths.agentPath, "/srv/app/agent/lib64/libsorbanix.so");
    EXPECT_EQ(paths.homePath, "/srv/app");
    EXPECT_THAT(log.containing("Detected agent path: '/srv/app/agent/lib64/libsorbanix.so'"),
                testing::SizeIs(1));
    EXPECT_THAT(log.containing("is outside of the agent path"), IsEmpty());
    EXPECT_EQ(agent::configuration::getAgentConfigPath(paths), "/srv/app/agent/conf");
}

TEST_F(PathDetectionTest, StandaloneKeepsEverythingBelowTheHome)
{
    PathDetectionInput input;
    input.notStandalone = false;
    input.homePath = home;
    const PathDetectionResult result = detect(input);
    EXPECT_EQ(result.storagePath, home);
    EXPECT_EQ(result.dataStoragePath, home + "/log");
    EXPECT_EQ(result.runtimeConfigPath, home + "/agent/conf");
    EXPECT_EQ(result.logPath, home + "/log");
    EXPECT_TRUE(fs::is_directory(home + "/log"));
}

TEST_F(PathDetectionTest, WithTheOsAgentTheSystemLogDirectoryComesFirst)
{
    PathDetectionInput input;
    input.homePath = home;
    const PathDetectionResult result = detect(input);
    EXPECT_EQ(result.storagePath, "");
    EXPECT_EQ(result.dataStoragePath, "/var/log/vostrelan/sorbanix");
    // The system log directory was tried (and refused here), then the home.
    EXPECT_EQ(result.logPath, home + "/log");
    EXPECT_EQ(validator.probed.count(home + "/log"), 1u);
    EXPECT_EQ(result.runtimeConfigPath, home + "/agent/conf");
}

TEST_F(PathDetectionTest, OptionsAreValidatedExceptDataStorage)
{
    pathtest::writeFile(scratch / "file", "");
    PathDetectionInput input;
    input.homePath = home;
    input.storage = scratch / "file/storage"; // cannot be created: passed over
    input.dataStorage = scratch / "not/there";
    input.logDir = scratch / "logs//";
    const PathDetectionResult result = detect(input);
    EXPECT_EQ(result.storagePath, home);
    EXPECT_EQ(result.dataStoragePath, scratch / "not/there");
    EXPECT_FALSE(fs::exists(scratch / "not"));
    EXPECT_EQ(result.runtimeConfigPath, home + "/agent");
    EXPECT_EQ(result.logPath, scratch / "logs");
    EXPECT_THAT(log.containing("Unable to create storage directory '" + (scratch / "file/storage")),
                testing::SizeIs(1));
}

TEST_F(PathDetectionTest, ReadOnlyLogDirectoryOnlyForAgentType7)
{
    const std::string readOnly = scratch / "readonly";
    fs::create_directories(readOnly);
    validator.readOnly.insert(readOnly);
    PathDetectionInput input;
    input.notStandalone = false;
    input.homePath = home;
    input.logDir = readOnly;
    EXPECT_EQ(detect(input).logPath, home + "/log");
    input.agentType7 = true;
    EXPECT_EQ(detect(input).logPath, readOnly);
}

TEST_F(PathDetectionTest, NoUsableCandidateEndsInThePrivateTemporaryDirectory)
{
    validator.refuseAll = true;
    PathDetectionInput input;
    input.notStandalone = false;
    input.homePath = home;
    const PathDetectionResult result = detect(input);
    EXPECT_EQ(result.storagePath, ".");
    EXPECT_EQ(result.logPath, privateTemp + "/log");
    EXPECT_EQ(pathtest::modeOf(privateTemp), 0700);
}

TEST_F(PathDetectionTest, AnEmptyHomeIsAProgrammingError)
{
    PathDetectionInput input;
    input.notStandalone = false;
    EXPECT_THROW(detect(input), util::AssertionErrorException);
    EXPECT_THAT(configtest::thrownText([&] { detect(input); }),
                HasSubstr("Assertion \"!homePath.empty()\" failed."));
}

TEST_F(PathDetectionTest, PrivateTemporaryDirectoryRefusesWhatOthersCouldControl)
{
    EXPECT_EQ(getPrivateTempDirectory(), privateTemp);
    EXPECT_EQ(pathtest::modeOf(privateTemp), 0700);
    EXPECT_EQ(getPrivateTempDirectory(), privateTemp) << "an own existing directory is reused";

    fs::remove(privateTemp);
    pathtest::makeDirectoryWithMode(privateTemp, 0777);
    EXPECT_EQ(getPrivateTempDirectory(), "") << "world-writable";

    fs::remove(privateTemp);
    fs::create_directories(scratch / "target");
    fs::create_directory_symlink(scratch / "target", privateTemp);
    EXPECT_EQ(getPrivateTempDirectory(), "") << "a link, even to a good directory";

    if (::geteuid() == 0) {
        fs::remove(privateTemp);
        pathtest::makeDirectoryWithMode(privateTemp, 0700);
        ASSERT_EQ(::chown(privateTemp.c_str(), 65534, 65534), 0);
        EXPECT_EQ(getPrivateTempDirectory(), "") << "owned by another user";
    }
}

TEST_F(PathDetectionTest, NewDirectoriesAreNeverGroupOrWorldWritable)
{
    pathtest::UmaskGuard umask(0);
    const std::string parent = scratch / "open";
    pathtest::makeDirectoryWithMode(parent, 0777);
    PathDetectionDefaultValidator defaults;
    ASSERT_TRUE(defaults.ensureDirectoryExists(&log, parent + "/a/b"));
    EXPECT_EQ(pathtest::modeOf(parent + "/a") & 022, 0);
    EXPECT_EQ(pathtest::modeOf(parent + "/a/b") & 022, 0);
    EXPECT_TRUE(defaults.isDirectoryWritable(&log, parent + "/a/b"));
    EXPECT_FALSE(defaults.isDirectoryWritable(&log, parent + "/none"));
}

} // namespace
