#include <util/Masking.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(UtilMasking, UrlCredentials)
{
    const struct {
        std::string_view text;
        bool keepScheme;
        std::string_view masked;
    } cases[] = {
        {"http://u:p@h:1/x", true, "http://<hidden>@h:1/x"},
        {"http://u:p@h:1/x", false, "<hidden>@h:1/x"},
        // A user name has the form of a scheme and stays with its colon.
        {"user:pw@host", true, "user:<hidden>@host"},
        {"user:pw@host", false, "<hidden>@host"},
        // The last '@' ends the user information.
        {"http://u:p@ss@h", true, "http://<hidden>@h"},
        {"socks5h://:p@h", true, "socks5h://<hidden>@h"},
        {"git+ssh.v-2://u@h", true, "git+ssh.v-2://<hidden>@h"},
        // No valid scheme: nothing of it stays, a "//" after the colon does.
        {"1http://u:p@h", true, "//<hidden>@h"},
        {"ht tp://u:p@h", true, "//<hidden>@h"},
        {"://u:p@h", true, "//<hidden>@h"},
        {"http:/u:p@h", true, "http:<hidden>@h"},
        // A colon behind the '@' is no scheme.
        {"u@h:8080", true, "<hidden>@h:8080"},
        // Nothing to hide.
        {"http://h:1/x", true, "http://h:1/x"},
        {"@h:1", true, "@h:1"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskUrlCredentials(c.text, c.keepScheme), c.masked)
            << '"' << c.text << "\" keepScheme " << c.keepScheme;
    }
}

TEST(UtilMasking, Passwords)
{
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"user=bob,password=s3cret,port=1", "user=bob,password=<hidden>,port=1"},
        {"Password:abc def", "Password:<hidden> def"},
        {"a password=1 b Password=2", "a password=<hidden> b Password=<hidden>"},
        {"password=a,password=b", "password=<hidden>,password=<hidden>"},
        // Any case, and blanks around the separator, or blanks alone as the separator.
        {"PASSWORD=x", "PASSWORD=<hidden>"},
        {"PassWord=x y", "PassWord=<hidden> y"},
        {"password = x y", "password = <hidden> y"},
        {"password= x", "password= <hidden>"},
        {"password\t:\tx", "password\t:\t<hidden>"},
        {"--password x --user y", "--password <hidden> --user y"},
        // A key inside a longer name counts; a character right after it is taken as separator.
        {"db_password=abc", "db_password=<hidden>"},
        {"password1=abc", "password1<hidden>"},
        // No value: nothing to hide.
        {"password=", "password="},
        {"password = ", "password = "},
        {"password", "password"},
        {"password=,next=1", "password=,next=1"},
        {"passwords are fine", "passwords are fine"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskPasswords(c.text), c.masked) << '"' << c.text << '"';
    }
}

TEST(UtilMasking, AfterKeyWithOtherKeys)
{
    std::string text = "token: abc, TOKEN=def,token";
    util::maskAfterKey(text, "token", 5);
    EXPECT_EQ(text, "token: <hidden>, TOKEN=<hidden>,token");

    // Only the given length of the key counts.
    text = "key=1,KEY:2";
    util::maskAfterKey(text, "key=ignored", 3);
    EXPECT_EQ(text, "key=<hidden>,KEY:<hidden>");

    // An empty key finds nothing.
    text = "a=b";
    util::maskAfterKey(text, "", 0);
    EXPECT_EQ(text, "a=b");
    util::maskAfterKey(text, nullptr, 3);
    EXPECT_EQ(text, "a=b");

    // The replacement itself is not searched again.
    text = "hidden=1";
    util::maskAfterKey(text, "hidden", 6);
    EXPECT_EQ(text, "hidden=<hidden>");
}

TEST(UtilMasking, SecretArguments)
{
    const std::string_view keys[] = {"ZQ_API_TOKEN",
                                     "ZQ_PAAS_TOKEN",
                                     "ZQ_PROXY",
                                     "ZQ_LOG_COLLECTION_AUTH_TOKEN",
                                     "ZQ_CONNECTION_AUTH_TOKEN",
                                     "OTHER_SECRET"};
    std::vector<std::string> items = {
        "ZQ_PROXY=http://u:p@h:1",
        "ZQ_PROXY",
        "zq_proxy=http://u:p@h:1",
        "ZQ_PROXYX=1",
        "ZQ_API_TOKEN=",
        "ZQ_PAAS_TOKEN=a=b",
        // The alternative prefix of the same settings.
        "ZEMBO_PROXY=http://u:p@h:1",
        "ZEMBO_CONNECTION_AUTH_TOKEN=abc",
        "ZEMBO_PROXYX=1",
        "ZEMBO_=1",
        // Only ZQ_ names have an alternative.
        "OTHER_SECRET=s",
        "ZEMBO_OTHER_SECRET=s",
        "PATH=/bin",
        "",
        "=x",
    };
    util::maskSecretArguments(items, keys, std::size(keys));
    const std::vector<std::string> expected = {
        "ZQ_PROXY=<hidden>",
        "ZQ_PROXY",
        "zq_proxy=http://u:p@h:1",
        "ZQ_PROXYX=1",
        "ZQ_API_TOKEN=<hidden>",
        "ZQ_PAAS_TOKEN=<hidden>",
        "ZEMBO_PROXY=<hidden>",
        "ZEMBO_CONNECTION_AUTH_TOKEN=<hidden>",
        "ZEMBO_PROXYX=1",
        "ZEMBO_=1",
        "OTHER_SECRET=<hidden>",
        "ZEMBO_OTHER_SECRET=s",
        "PATH=/bin",
        "",
        "=x",
    };
    EXPECT_EQ(items, expected);

    std::vector<std::string> untouched = {"ZQ_PROXY=x"};
    util::maskSecretArguments(untouched, keys, 0);
    EXPECT_EQ(untouched[0], "ZQ_PROXY=x");
}

TEST(UtilMasking, TenantToken)
{
    const struct {
        std::string_view text;
        std::string_view masked;
    } cases[] = {
        // The key stays as written; an opening quote goes with the value, the closing one stays.
        {R"(TenantToken="abc123" x)", R"(TenantToken=<hidden>" x)"},
        {"tenanttoken=abc more text", "tenanttoken=<hidden> more text"},
        {"a=1, TENANTTOKEN=q,b=2", "a=1, TENANTTOKEN=<hidden>,b=2"},
        {"tenanttoken=a\ttenanttoken=b\ntenanttoken=c",
         "tenanttoken=<hidden>\ttenanttoken=<hidden>\n"
         "tenanttoken=<hidden>"},
        {"mytenanttoken=abc", "mytenanttoken=<hidden>"},
        // No value.
        {R"(tenanttoken="" x)", R"(tenanttoken="" x)"},
        {"tenanttoken= x", "tenanttoken= x"},
        {"tenanttoken=", "tenanttoken="},
        {"tenanttoken:abc", "tenanttoken:abc"},
        {"tenant token=abc", "tenant token=abc"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskTenantToken(c.text), c.masked) << '"' << c.text << '"';
    }
}

// Masking runs on agent threads with small stacks, on texts such as the whole environment.
void* maskLongToken(void* result)
{
    const std::string text = "tenanttoken=" + std::string(1 << 20, 'x') + " tail";
    *static_cast<std::string*>(result) = util::maskTenantToken(text);
    return nullptr;
}

TEST(UtilMasking, TenantTokenWithLongValueOnSmallStack)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    std::string result;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, maskLongToken, &result), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(result, "tenanttoken=<hidden> tail");
}

} // namespace
