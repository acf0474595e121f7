#include "TestSupport.h"

#include <agent/Configuration.h>

#include <util/AprException.h>
#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/file/File.h>
#include <util/version/VersionInfo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using agent::AgentType;
using agent::Configuration;
using testing::EndsWith;
using testing::HasSubstr;
using testing::SizeIs;

class ConfigurationRecord : public testing::Test {
protected:
    configtest::ScratchInstallation installation;
    std::shared_ptr<configtest::RecordingLog> log = std::make_shared<configtest::RecordingLog>();
};

TEST_F(ConfigurationRecord, InstallerVersionFromTheHomeOrTheFixedFallback)
{
    {
        const auto record = installation.makeRecord(log);
        const Configuration::InstallerVersion version = record->getInstallerVersion();
        EXPECT_EQ(version.major, 0);
        EXPECT_EQ(version.revision, 0);
        EXPECT_EQ(version.label, "20000101-000000");
        EXPECT_THAT(log->containing("Failed to read installer version: "), SizeIs(1));
    }
    std::filesystem::create_directories(installation.home + "/agent");
    pathtest::writeFile(installation.home + "/agent/installer.version",
                        " 1.287.3.20250102-030405\n");
    const auto version = installation.makeRecord(log)->getInstallerVersion();
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 287);
    EXPECT_EQ(version.revision, 3);
    EXPECT_EQ(version.label, "20250102-030405");
}

TEST_F(ConfigurationRecord, DefaultsBeforeTheOptionsAreApplied)
{
    const auto record = installation.makeRecord(log);
    EXPECT_STREQ(record->tenant.c_str(), "1");
    EXPECT_EQ(record->timerKind, 47);
    EXPECT_EQ(record->cachedStringMaximumLength, 250u);
    EXPECT_TRUE(record->logChanges);
    EXPECT_EQ(record->maxAsyncPayloadSize.get(), 524288);
    EXPECT_FALSE(record->useSpanProtocol());
    EXPECT_FALSE(record->isTransientServerless());
    EXPECT_EQ(record->getSslVerifyPeer(), 2);
    EXPECT_EQ(record->getLimitMonitoringMode(), nullptr);
    EXPECT_EQ(record->getJavascriptAgentVerification(), 1);
    record->trustedTimestampVerificationJavascriptAgent = true;
    EXPECT_EQ(record->getJavascriptAgentVerification(), 2);
    record->acceptUnsignedJavascriptAgent = true;
    EXPECT_EQ(record->getJavascriptAgentVerification(), 0);
    record->sslVerifyHost = util::ThreeStateOption::NO;
    EXPECT_EQ(record->getSslVerifyHost(), 0);

    // Detected paths are empty until post-processing.
    EXPECT_THROW(record->getDataStoragePath(), util::AssertionErrorException);
    EXPECT_THAT(configtest::thrownText([&] { record->getDataStoragePath(); }),
                HasSubstr("Assertion \"!detectedPaths.dataStoragePath.empty()\" failed."));
    EXPECT_THAT(configtest::thrownText([&] { record->getRuntimeConfigBasePath(); }),
                HasSubstr("Assertion \"!detectedPaths.runtimeConfigPath.empty()\" failed."));
    EXPECT_STREQ(record->getStoragePath().c_str(), "");
}

TEST_F(ConfigurationRecord, BasePathAccessors)
{
    installation.inputs.basePaths.agentPath.clear();
    installation.inputs.basePaths.homePath.clear();
    const auto bare = installation.makeRecord(log);
    EXPECT_THAT(configtest::thrownText([&] { bare->getHomePath(); }),
                HasSubstr("Assertion \"!baseValues.basePaths.homePath.empty()\" failed."));
    EXPECT_THROW(bare->getAgentPath(), util::BaseException);
    EXPECT_THAT(configtest::thrownText([&] { bare->getAgentPath(); }),
                HasSubstr("agent path unknown"));
}

TEST_F(ConfigurationRecord, DerivedPaths)
{
    const auto record = installation.makeRecord(log);
    const std::string& home = installation.home;
    EXPECT_STREQ(record->getAgentDirectory().c_str(), (home + "/agent/lib64").c_str());
    EXPECT_EQ(record->getAnyPlatformPath(), home + "/agent/any");
    EXPECT_EQ(record->getAnyPlatformPathForAgentType(AgentType::PYTHON),
              home + "/agent/any/python");
    EXPECT_THAT(
        configtest::thrownText([&] { record->getAnyPlatformPathForAgentType(AgentType::LAST); }),
        HasSubstr("Assertion \"agentTypeString != nullptr\" failed."));
    EXPECT_THAT(Configuration::getCustomKeysPath(AgentType::REMOTE_PLUGIN),
                EndsWith("/vostrelan/kessamod/agent/customkeys"));
    EXPECT_THAT(Configuration::getCustomKeysPath(AgentType::PYTHON),
                EndsWith("/vostrelan/sorbanix/agent/customkeys"));
    EXPECT_THAT(record->getCustomPemPath(),
                EndsWith("/vostrelan/sorbanix/agent/customkeys/custom.pem"));
    EXPECT_THAT(std::string(Configuration::getAgentStatePath().c_str()),
                EndsWith("/vostrelan/sorbanix/agent/config/agent.state"));
    EXPECT_THAT(std::string(Configuration::getHostIdPath().c_str()),
                EndsWith("/vostrelan/sorbanix/agent/config/zembohost.id"));
    record->proxyCAInfo = "/etc/proxy.pem";
    EXPECT_EQ(record->getCustomProxyPemPath(), "/etc/proxy.pem");

    {
        envtest::ScopedVariables environment;
        environment.set("ZQ_TEST_DEFAULT_CONFIG_DIR", nullptr)
            .set("ZEMBO_TEST_DEFAULT_CONFIG_DIR", "/cfg");
        EXPECT_EQ(record->getDefaultConfigDirectory(AgentType::PYTHON), "/cfg");
        environment.set("ZEMBO_TEST_DEFAULT_CONFIG_DIR", nullptr);
        EXPECT_EQ(record->getDefaultConfigDirectory(AgentType::PYTHON), home + "/agent/any/python");
    }

    record->detectedPaths.runtimeConfigPath = "/rt";
    std::string version = util::version::getVersionString();
    std::replace(version.begin(), version.end(), '.', '-');
    EXPECT_STREQ(
        record->getRuntimePath(0xabcULL).c_str(),
        ("/rt/runtime/0x0000000000000abc_python_" + std::to_string(::geteuid()) + "_" + version)
            .c_str());
    EXPECT_STREQ(record->getSharedRuntimePath().c_str(), "/rt/runtime/shared");
}

TEST_F(ConfigurationRecord, EnsureDirectoryNeverCreatesWorldWritableDirectories)
{
    pathtest::UmaskGuard umask(0);
    util::AprPool pool;
    const std::string target = installation.scratch / "a/b/c";
    Configuration::ensureDirectory(target, pool.get());
    EXPECT_EQ(pathtest::modeOf(installation.scratch / "a"), 0755);
    EXPECT_EQ(pathtest::modeOf(installation.scratch / "a/b"), 0755);
    EXPECT_EQ(pathtest::modeOf(target), 0755);
    Configuration::ensureDirectory(target, pool.get()); // exists: nothing happens

    const std::string privateData = installation.scratch / "a/private";
    Configuration::ensureDirectory(privateData, pool.get(), true);
    EXPECT_EQ(pathtest::modeOf(privateData), 0700);

    const std::string file = installation.scratch / "file";
    pathtest::writeFile(file, "");
    EXPECT_THROW(Configuration::ensureDirectory(file, pool.get()), util::AprException);
    EXPECT_THAT(configtest::thrownText([&] { Configuration::ensureDirectory(file, pool.get()); }),
                HasSubstr(file));
    EXPECT_THROW(Configuration::ensureDirectory(file + "/below", pool.get()), util::AprException);
}

TEST_F(ConfigurationRecord, TimerChoicesText)
{
    const auto record = installation.makeRecord(log);
    EXPECT_EQ(Configuration::timerChoicesText(record->getTimerChoices()),
              "cpu|os|runtime|posix|auto(default)");
    EXPECT_EQ(Configuration::timerChoicesText({{"hpet", 3, true}, {"auto", 47, false}}),
              "hpet<parameter>|auto(default)");
}

} // namespace
