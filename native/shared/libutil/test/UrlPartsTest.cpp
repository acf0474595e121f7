#include <util/UrlParts.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Every part as "name=value" with flags, so that a case is one readable line.
std::string describe(const util::UrlParts& p)
{
    std::string out = "scheme=" + std::string(p.scheme);
    if (p.hasAuthority) {
        const util::UrlAuthority& a = p.authority;
        out += " authority=" + std::string(a.text);
        if (a.hasUserInfo) {
            out += " user=" + std::string(a.userInfo.user);
            if (a.userInfo.hasPassword) {
                out += " password=" + std::string(a.userInfo.password);
            }
        }
        out += " host=" + std::string(a.hostAndPort.host);
        if (a.hostAndPort.hasPort) {
            out += " port=" + std::string(a.hostAndPort.port);
        }
    }
    out += " path=" + std::string(p.path);
    if (p.hasQuery) {
        out += " query=" + std::string(p.query);
    }
    if (p.hasFragment) {
        out += " fragment=" + std::string(p.fragment);
    }
    return out;
}

bool isViewInto(std::string_view part, std::string_view whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(UtilSplitUrl, Parts)
{
    const struct {
        const char* url;
        const char* want;
    } cases[] = {
        {"scheme://user:pw@host:81/a/b?x=1#frag",
         "scheme=scheme authority=user:pw@host:81 user=user password=pw host=host port=81 "
         "path=/a/b query=x=1 fragment=frag"},
        {"/a?b", "scheme= path=/a query=b"},
        {"c:d", "scheme=c path=d"},
        {"1x:y", "scheme= path=1x:y"},
        {"a,b:c", "scheme= path=a,b:c"},
        {"x", "scheme= path=x"},
        {"a:", "scheme=a path="},
        {"s+v-1.0:rest", "scheme=s+v-1.0 path=rest"},
        {"http://host", "scheme=http authority=host host=host path="},
        {"http://host?q", "scheme=http authority=host host=host path= query=q"},
        {"http://host#f?x", "scheme=http authority=host host=host path= fragment=f?x"},
        {"http://", "scheme=http authority= host= path="},
        {"//host:8/p", "scheme= authority=host:8 host=host port=8 path=/p"},
        {"http://[::1]:8080/", "scheme=http authority=[::1]:8080 host=[::1] port=8080 path=/"},
        {"http://[fe80::1%25eth0]/", "scheme=http authority=[fe80::1%25eth0] host=[fe80::1%25eth0] "
                                     "path=/"},
        {"http://[::1/x", "scheme=http authority=[::1 host=[::1 path=/x"},
        {"http://host:/", "scheme=http authority=host: host=host port= path=/"},
        {"http://user@host/", "scheme=http authority=user@host user=user host=host path=/"},
        {"http://:pw@host/", "scheme=http authority=:pw@host user= password=pw host=host path=/"},
        // A password with an unencoded '@' stays out of the host.
        {"http://user:p@ss@host:1/", "scheme=http authority=user:p@ss@host:1 user=user "
                                     "password=p@ss host=host port=1 path=/"},
        {"http://user:a:b@host/", "scheme=http authority=user:a:b@host user=user password=a:b "
                                  "host=host path=/"},
        {"http://h:1:2/", "scheme=http authority=h:1:2 host=h port=1:2 path=/"},
        {"?#", "scheme= path= query= fragment="},
        {"", "scheme= path="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(util::splitUrl(c.url)), c.want) << c.url;
    }
}

TEST(UtilSplitUrl, PartsAreViewsIntoTheUrl)
{
    const std::string url = "https://u:p@[::1]:9/x/y?q=1#f";
    const util::UrlParts p = util::splitUrl(url);
    EXPECT_EQ(p.url.data(), url.data());
    EXPECT_EQ(p.url.size(), url.size());
    for (std::string_view part :
         {p.scheme, p.authority.text, p.authority.userInfo.text, p.authority.userInfo.user,
          p.authority.userInfo.password, p.authority.hostAndPort.text, p.authority.hostAndPort.host,
          p.authority.hostAndPort.port, p.path, p.query, p.fragment}) {
        EXPECT_TRUE(isViewInto(part, url)) << part;
    }
    EXPECT_EQ(p.authority.userInfo.text, "u:p");
    EXPECT_EQ(p.authority.hostAndPort.text, "[::1]:9");

    // Absent parts sit where they would have started.
    const std::string bare = "mailto:x";
    const util::UrlParts b = util::splitUrl(bare);
    EXPECT_FALSE(b.hasAuthority);
    EXPECT_TRUE(isViewInto(b.query, bare));
    EXPECT_TRUE(isViewInto(b.fragment, bare));
    EXPECT_EQ(b.query.data(), bare.data() + bare.size());
    for (std::string_view part :
         {b.authority.text, b.authority.userInfo.text, b.authority.userInfo.user,
          b.authority.userInfo.password, b.authority.hostAndPort.text, b.authority.hostAndPort.host,
          b.authority.hostAndPort.port}) {
        EXPECT_TRUE(part.empty()) << part;
        EXPECT_EQ(part.data(), bare.data() + std::string_view("mailto:").size());
    }
    EXPECT_FALSE(b.authority.hasUserInfo || b.authority.userInfo.hasPassword ||
                 b.authority.hostAndPort.hasPort);
}

} // namespace
