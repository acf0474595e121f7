/*
 * Checks how CAInfoProvider joins certificate files into one text for the server and one for the
 * proxy, how it moves from the default to the fallback file, and how bundles and configurations
 * are described. The tests write small files into a scratch directory, name them in a CAInfoConfig
 * and compare the loaded bundle with the expected text and file list. A recording log shows which
 * problems were reported. Plain words serve as contents, since loading joins the text without
 * parsing certificates.
 */
#include "LogTestSupport.h"
#include "PathTestSupport.h"

#include <communication/CAInfoProvider.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using communication::CAInfoBlob;
using communication::CAInfoBundle;
using communication::CAInfoProvider;

class CAInfoProviderTest : public testing::Test {
protected:
    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = m_dir / name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a provider reads it. Binary mode keeps line feeds unchanged on platforms that
        // would translate them.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    pathtest::ScratchDirectory m_dir;
    logtest::RecordingLog m_log{util::Log::LEVEL_INFO};
};

TEST_F(CAInfoProviderTest, LoadsDefaultThenFallbackOnceWithTheCustomFileBesides)
{
    agent::CAInfoConfig config;
    config.defaultServerCAInfo = file("default.pem", "DEFAULT");
    config.fallbackServerCAInfo = file("fallback.pem", "FALLBACK\n");
    config.customServerCAInfo = file("custom.pem", "CUSTOM\n");
    config.proxyCAInfo = file("proxy.pem", "PROXY\n");
    CAInfoProvider provider(&m_log, config);

    const CAInfoBundle before = provider.load();
    ASSERT_TRUE(before.serverCAInfo);
    // A file without a final line feed gets one before the next file's text.
    EXPECT_EQ(before.serverCAInfo->pem, "DEFAULT\nCUSTOM\n");
    // The order is fixed: the default file first, then the custom one.
    EXPECT_THAT(before.serverCAInfo->files,
                testing::ElementsAre(config.defaultServerCAInfo, config.customServerCAInfo));
    ASSERT_TRUE(before.proxyCAInfo);
    EXPECT_EQ(before.proxyCAInfo->pem, "PROXY\n");

    // The provider remembers the switch, and the next load reads the fallback file in place of the
    // default. The custom file stays in both bundles.
    EXPECT_TRUE(provider.switchToFallback());
    EXPECT_FALSE(provider.switchToFallback()) << "only once";
    const CAInfoBundle after = provider.load();
    EXPECT_EQ(after.serverCAInfo->pem, "FALLBACK\nCUSTOM\n");
    EXPECT_FALSE(after == before);
    // A new load builds new blobs, so equality has to compare the contents and not the pointers.
    EXPECT_TRUE(after == provider.load()) << "equal by content";
    EXPECT_TRUE(m_log.lines().empty());
    // The description names the files and leaves out their PEM text.
    EXPECT_EQ(communication::describeCAInfoBundle(after),
              "{ serverCAInfo: [\"" + config.fallbackServerCAInfo + "\", \"" +
                  config.customServerCAInfo + "\"], proxyCAInfo: [\"" + config.proxyCAInfo +
                  "\"] }");
}

TEST_F(CAInfoProviderTest, ReportsMissingAndEmptyFiles)
{
    agent::CAInfoConfig config;
    config.defaultServerCAInfo = m_dir / "missing.pem";
    config.customServerCAInfo = file("custom.pem", "CUSTOM");
    CAInfoProvider provider(&m_log, config);
    const CAInfoBundle partly = provider.load();
    ASSERT_TRUE(partly.serverCAInfo) << "the other file still counts";
    EXPECT_EQ(partly.serverCAInfo->pem, "CUSTOM\n");
    // No proxy file is configured, which gives a null blob rather than an empty one.
    EXPECT_FALSE(partly.proxyCAInfo);
    const auto missing = m_log.containing("Could not open or read certificates from '" +
                                          config.defaultServerCAInfo + "': ");
    EXPECT_EQ(missing.size(), 1u);

    // A default equal to the custom file is read once; empty files give no blob.
    agent::CAInfoConfig same;
    same.defaultServerCAInfo = file("empty.pem", "");
    same.customServerCAInfo = same.defaultServerCAInfo;
    // A second log starts empty, so the counts below are not mixed with the report of the missing
    // file above.
    logtest::RecordingLog log(util::Log::LEVEL_INFO);
    CAInfoProvider empty(&log, same);
    EXPECT_FALSE(empty.load().serverCAInfo);
    // An existing but empty file is no read error, so there is one summary line and no line about
    // opening the file.
    EXPECT_EQ(log.containing("No CA info could be loaded for server CA (default: '" +
                             same.defaultServerCAInfo + "', fallback: '', custom: '" +
                             same.customServerCAInfo + "'), treating as if no CA info is available")
                  .size(),
              1u);
    EXPECT_EQ(log.lines().size(), 1u) << "nothing is said of the unconfigured proxy";

    same.defaultServerCAInfo = file("one.pem", "ONE\n");
    same.customServerCAInfo = same.defaultServerCAInfo;
    const CAInfoBundle once = CAInfoProvider(&log, same).load();
    // Reading the file twice would give "ONE\nONE\n" and list it twice.
    EXPECT_EQ(once.serverCAInfo->pem, "ONE\n");
    EXPECT_EQ(once.serverCAInfo->files.size(), 1u);

    // Both blobs are null on either side, so the comparison must cope with null pointers and call
    // them equal.
    EXPECT_TRUE(CAInfoBundle{} == CAInfoBundle{});
    EXPECT_EQ(communication::describeCAInfoBundle(CAInfoBundle{}),
              "{ serverCAInfo: [], proxyCAInfo: [] }");
}

TEST(CAInfoConfigText, QuotesTheOptionalFilesOrSaysNone)
{
    agent::CAInfoConfig config;
    config.defaultServerCAInfo = "/a.pem";
    EXPECT_EQ(agent::describeCAInfoConfig(config),
              "{ defaultServerCAInfo: \"/a.pem\", fallbackServerCAInfo: \"\", "
              "customServerCAInfo: <none>, proxyCAInfo: <none> }");
    config.customServerCAInfo = "/c.pem";
    config.proxyCAInfo = "/p.pem";
    EXPECT_EQ(agent::describeCAInfoConfig(config),
              "{ defaultServerCAInfo: \"/a.pem\", fallbackServerCAInfo: \"\", "
              "customServerCAInfo: \"/c.pem\", proxyCAInfo: \"/p.pem\" }");
}

} // namespace
