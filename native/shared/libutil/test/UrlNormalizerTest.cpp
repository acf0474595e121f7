#include <util/normalizer/UrlNormalizer.h>

#include <gtest/gtest.h>

#include <string>

using util::normalizer::removeUserInfo;
using util::normalizer::replaceIds;

namespace {

std::string ids(const std::string& url, bool stopAtQuery = false)
{
    std::string out;
    replaceIds(url, out, stopAtQuery);
    return out;
}

} // namespace

TEST(UrlNormalizerTest, ReplaceIds)
{
    const struct {
        std::string url;
        std::string normalized;
    } cases[] = {
        {"/item/123e4567-e89b-12d3-a456-426614174000/view", "/item/[UUID]/view"},
        {"/item/123E4567-E89B-12D3-A456-426614174000", "/item/[UUID]"},
        {"/item/123e4567-e89b-12d3-a456-42661417400", "/item/123e4567-e89b-12d3-a456-42661417400"},
        {"/item/123e4567_e89b-12d3-a456-426614174000",
         "/item/123e4567_e89b-12d3-a456-426614174000"},
        {"/api/10.1.2.3/x", "/api/[IPv4]/x"},
        {"/api/999.999.999.999", "/api/[IPv4]"}, // values are not checked
        {"/v1.2.3.4/x", "/v[IPv4]/x"},           // nor what stands around an address
        {"/api/1.2.3/x", "/api/1.2.3/x"},
        {"/api/1.2.3./x", "/api/1.2.3./x"},
        {"/api/1..2.3/x", "/api/1..2.3/x"},
        {"/x/[2001:db8::1]/y", "/x/[IPv6]/y"},
        {"/x/[1:2:3:4:5:6:10.0.0.1]", "/x/[IPv6]"},
        {"/x/[::ffff:10.0.0.1]", "/x/[IPv6]"},
        {"/x/[1:2:3:4:5:6:7:8]", "/x/[IPv6]"},
        {"/x/[::]", "/x/[IPv6]"},
        {"/x/[1:2:3:4:5:6:7:8:9]", "/x/[1:2:3:4:5:6:7:8:9]"}, // eight colons
        {"/x/[1::2::3]", "/x/[1::2::3]"},                     // two double colons
        {"/x/[1:::2]", "/x/[1:::2]"},
        {"/x/[12345::1]", "/x/[12345::1]"},
        {"/x/[1:2:3]", "/x/[1:2:3]"},
        {"/x/[1:2:3:4:5:6:7:]", "/x/[1:2:3:4:5:6:7:]"},
        {"/x/[2001:db8::1", "/x/[2001:db8::1"},
        {"/x/[]", "/x/[]"},
        {"/app;jsessionid=AB12?x=1", "/app?x=1"},
        {"/app;JSESSIONID=AB12/more", "/app"},
        {"/app;jsession", "/app;jsession"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(c.url), c.normalized) << c.url;
    }
}

TEST(UrlNormalizerTest, ReplaceIdsStopsAtTheQueryOnRequest)
{
    EXPECT_EQ(ids("/app;jsessionid=AB12?x=1", true), "/app");
    EXPECT_EQ(ids("/a/10.0.0.1?ip=10.0.0.2", true), "/a/[IPv4]");
    EXPECT_EQ(ids("/a/10.0.0.1?ip=10.0.0.2", false), "/a/[IPv4]?ip=[IPv4]");

    std::string out = "prefix:";
    replaceIds("/1.2.3.4", out, false);
    EXPECT_EQ(out, "prefix:/[IPv4]"); // appends
}

TEST(UrlNormalizerTest, RemoveUserInfo)
{
    const struct {
        std::string url;
        bool removed;
        std::string out;
    } cases[] = {
        {"scheme://user:secret@host/p", true, "scheme://host/p"},
        {"https://u@h", true, "https://h"},
        {"scheme://host/a@b", false, ""},
        {"scheme://us\\er@host", false, ""},
        {"/path@x", false, ""},
        {"scheme:/user@host", false, ""},
        {"user@host", false, ""},
        {"@host", false, ""},
        {"a/@b", false, ""}, // the "/" must stand at least two bytes before the "@"
        {"", false, ""},
        {"scheme://host", false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(removeUserInfo(c.url, out), c.removed) << c.url;
        EXPECT_EQ(out, c.removed ? c.out : "untouched") << c.url;
    }
}

TEST(UrlNormalizerTest, RemoveConnectionCredentials)
{
    const struct {
        const char* text;
        const char* cleaned; // null: nothing to remove
    } cases[] = {
        {"mongodb://app:s3cret@db1:27017,db2/orders", "mongodb://db1:27017,db2/orders"},
        {"mongodb://app:p@ss@db1/orders", "mongodb://db1/orders"},
        {"postgresql://app@db/orders", "postgresql://db/orders"},
        {"jdbc:mysql://db/orders?user=app&password=s3cret&ssl=true",
         "jdbc:mysql://db/orders?user=app&ssl=true"},
        {"jdbc:mysql://db/orders?password=s3cret", "jdbc:mysql://db/orders?"},
        {"Server=db;Database=orders;User Id=app;Password=s3cret;",
         "Server=db;Database=orders;User Id=app;"},
        {"Server=db;PWD = \"a;b c\";Database=orders", "Server=db;Database=orders"},
        {"Server=db;pAsSwOrD={x;y};PasswordPolicy=strict", "Server=db;PasswordPolicy=strict"},
        {"jdbc:sqlserver://db;user=a@example.com;password=x", "jdbc:sqlserver://db;user=a@example.com"},
        {"scott/tiger@orcl", "orcl"},
        {"jdbc:oracle:thin:scott/tiger@//db:1521/svc", "jdbc:oracle:thin:@//db:1521/svc"},
        {"jdbc:oracle:thin:@//db:1521/svc", nullptr},
        {"Server=db;PasswordPolicy=strict", nullptr},
        {"https://db.example/path@v2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "untouched";
        const bool removed = util::normalizer::removeConnectionCredentials(c.text, out);
        EXPECT_EQ(removed, c.cleaned != nullptr);
        EXPECT_EQ(out, c.cleaned != nullptr ? c.cleaned : "untouched");
    }
}
