#include <util/Environment.h>
#include <util/openssl/CryptoProviders.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/self_test.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

using ::testing::HasSubstr;
using util::openssl::detail::fipsModuleNumber;

std::string executableDirectory()
{
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    return text.substr(0, text.rfind('/'));
}

std::string readAll(bool (*read)(char*, int))
{
    std::string text;
    char line[200];
    while (read(line, sizeof line)) {
        text += line;
    }
    return text;
}

TEST(UtilOpensslCryptoProviders, FipsModuleNumbers)
{
    const struct {
        const char* path;
        int number;
    } cases[] = {
        {"/opt/x/fips.so", 0},
        {"/opt/x/fips3.so", 3},
        {"/fips12.so", 12},
        {"/opt/x/fips123456789.so", 123456789},
        // The digits must run up to ".so", which ends the name.
        {"/opt/x/fips3x.so", -1},
        {"/opt/x/fips-1.so", -1},
        {"/opt/x/fips.so.3", -1},
        {"/opt/x/fips.sox", -1},
        {"/opt/x/fips", -1},
        // Only the first "/fips" of the path counts.
        {"/opt/fips/lib/fips.so", -1},
        {"/opt/x/libfips.so", -1},
        {"fips.so", -1},
        // Too large to have a next number.
        {"/opt/x/fips1234567890.so", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fipsModuleNumber(c.path), c.number) << c.path;
    }
}

// This test program's own start-up: the providers were loaded when it started, from its
// directory, which holds neither a FIPS configuration nor a FIPS module.
TEST(UtilOpensslCryptoProviders, StartupOfThisProcessUsesAPrivateContext)
{
    if (util::getenv("ZQ_DUMP_OPENSSL_INIT_MESSAGES") != nullptr) {
        GTEST_SKIP() << "the start-up messages went to standard output";
    }
    const std::string directory = executableDirectory();
    if (access((directory + "/zq_fips_disabled.flag").c_str(), F_OK) == 0 ||
        access((directory + "/fipsmodule.cnf").c_str(), F_OK) == 0) {
        GTEST_SKIP() << "FIPS files lie next to the test program";
    }
    ASSERT_TRUE(util::openssl::isFipsModeEnabled());
    OSSL_LIB_CTX* context = util::openssl::getLibraryContext();
    ASSERT_NE(context, nullptr);

    // FIPS properties apply to the agent's context only; the application's stays as it was.
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(context), 1);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EXPECT_NE(md5, nullptr);
    EVP_MD_free(md5);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 0);
    // Without a FIPS module nothing is approved, so the agent's context offers nothing.
    EVP_MD* sha256 = EVP_MD_fetch(context, "SHA256", nullptr);
    EXPECT_EQ(sha256, nullptr);
    EVP_MD_free(sha256);
    EXPECT_EQ(OSSL_PROVIDER_available(context, "base"), 1);

    EXPECT_FALSE(util::openssl::isFipsProviderAvailable());
    EXPECT_EQ(util::openssl::getFipsProviderParameter("name"), "(no fips provider loaded)");

    const std::string messages = readAll(util::openssl::readInitMessage);
    EXPECT_THAT(messages, HasSubstr("Failed to find FIPS module config (expected in directory \"" +
                                    directory + "\")\n"));
    EXPECT_THAT(messages, HasSubstr("Failed to load FIPS provider (module directory: \"" +
                                    directory + "\")\n"));
    EXPECT_THAT(messages, Not(HasSubstr("Failed to load base provider")));
    EXPECT_THAT(messages, Not(HasSubstr("module location")));
    // Read to the end, the buffer is gone.
    char line[16];
    EXPECT_FALSE(util::openssl::readInitMessage(line, sizeof line));
    EXPECT_EQ(readAll(util::openssl::readSelfTestMessage), "");
    EXPECT_FALSE(util::openssl::readSelfTestMessage(line, sizeof line));
}

TEST(UtilOpensslCryptoProviders, ProviderParameters)
{
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    ASSERT_NE(context, nullptr);
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, "default");
    ASSERT_NE(provider, nullptr);

    using util::openssl::detail::providerParameter;
    EXPECT_EQ(providerParameter(context, "default", "name"), "OpenSSL Default Provider");
    EXPECT_EQ(providerParameter(context, "default", "no-such-parameter"),
              "(failed to get provider parameter)");
    EXPECT_EQ(providerParameter(context, "no-such-provider", "name"), "(failed to get provider)");

    // Each call released the reference it took: ours is the last.
    EXPECT_EQ(OSSL_PROVIDER_available(context, "default"), 1);
    EXPECT_EQ(OSSL_PROVIDER_unload(provider), 1);
    EXPECT_EQ(OSSL_PROVIDER_available(context, "default"), 0);
    OSSL_LIB_CTX_free(context);
}

TEST(UtilOpensslCryptoProviders, SelfTestEvents)
{
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_NE(bio, nullptr);
    OSSL_SELF_TEST* test = OSSL_SELF_TEST_new(util::openssl::detail::writeSelfTestEvent, bio);
    ASSERT_NE(test, nullptr);
    OSSL_SELF_TEST_onbegin(test, "KAT_Digest", "SHA2");
    OSSL_SELF_TEST_onend(test, 1);
    OSSL_SELF_TEST_onbegin(test, "KAT_Cipher", "AES_GCM");
    OSSL_SELF_TEST_onend(test, 0);
    OSSL_SELF_TEST_free(test);

    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(length)),
              "SHA2 : (KAT_Digest) : Pass\nAES_GCM : (KAT_Cipher) : Fail\n");

    // Incomplete events are refused and leave no text.
    (void)BIO_reset(bio);
    char phase[] = "Start";
    char description[] = "SHA2";
    int type = 1;
    const OSSL_PARAM withoutType[] = {
        OSSL_PARAM_construct_utf8_string("st-phase", phase, 0),
        OSSL_PARAM_construct_utf8_string("st-desc", description, 0),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(util::openssl::detail::writeSelfTestEvent(withoutType, bio), 0);
    const OSSL_PARAM typeNotText[] = {
        OSSL_PARAM_construct_utf8_string("st-phase", phase, 0),
        OSSL_PARAM_construct_utf8_string("st-desc", description, 0),
        OSSL_PARAM_construct_int("st-type", &type),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(util::openssl::detail::writeSelfTestEvent(typeNotText, bio), 0);
    EXPECT_EQ(BIO_get_mem_data(bio, &data), 0);
    BIO_free(bio);
}

// The process may clean OpenSSL up before the library's finaliser runs: the application
// can, and OpenSSL's own exit handler does when it runs first. Nothing of OpenSSL may be used
// after that, not even to free what is left; the finaliser only forgets its handles.
TEST(UtilOpensslCryptoProvidersDeathTest, FinalizingAfterOpensslCleanupOnlyForgets)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OPENSSL_cleanup();
            util::openssl::finalizeCryptoProviders();
            // _Exit: what OpenSSL left allocated is no leak of ours to report.
            std::_Exit(util::openssl::getLibraryContext() == nullptr &&
                               !util::openssl::isFipsProviderAvailable()
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
