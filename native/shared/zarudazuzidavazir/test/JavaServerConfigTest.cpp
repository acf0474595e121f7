#include "CLogCapture.h"
#include "CalculationFixture.h"
#include "PathTestSupport.h"
#include "StringBlock.h"

#include <zarudazuzidavazir/pg/JavaServerConfig.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace javaserverconfigtest {

using calctest::Calculation;

// The parts of a Java command line the searches read.
struct JavaLine {
    JavaLine(std::vector<std::string> jvmOptions, std::vector<std::string> appArgs,
             const char* classPath = nullptr)
        : options(std::move(jvmOptions)), arguments(std::move(appArgs))
    {
        record.jvmOptions = options.get();
        record.appArgs = arguments.get();
        record.classPath = classPath;
    }
    pgtest::StringBlock options;
    pgtest::StringBlock arguments;
    JavaCommandLine record{};
};

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

std::string orNone(const Text& text)
{
    return text != nullptr ? text.get() : "(none)";
}

const char* const kDomain = R"(<?xml version="1.0"?>
<domain xmlns="http://xmlns.oracle.com/weblogic/domain">
  <name> shopDomain </name>
  <server><name>AdminServer</name></server>
  <server>
    <name>ms1</name>
    <cluster>staticCluster</cluster>
  </server>
  <server><name>ms2</name><cluster>otherCluster</cluster></server>
  <cluster>
    <name>staticCluster</name>
  </cluster>
  <cluster>
    <name>dynCluster</name>
    <dynamic-servers>
      <server-name-prefix>dyn-</server-name-prefix>
    </dynamic-servers>
  </cluster>
</domain>
)";

TEST(JavaServerConfig, WebLogicServersFindTheirStaticOrDynamicCluster)
{
    struct Case {
        const char* server;
        const char* cluster;
    };
    const Case cases[] = {
        {"ms1", "staticCluster"}, {"ms2", "otherCluster"}, {"AdminServer", ""},
        {"dyn-12", "dynCluster"}, {"dyn-12a", ""},         {"dyn-", ""},
    };
    for (const Case& c : cases) {
        Calculation calc;
        calc.write("/u01/domains/shop/config/config.xml", kDomain);
        PgWebLogicConfigState state{};
        state.serverNameToFind = c.server;
        ASSERT_TRUE(pg_parseWebLogicConfig(calc.ctx(), "/u01/domains/shop", &state)) << c.server;
        EXPECT_STREQ(state.domainName, "shopDomain") << c.server;
        EXPECT_STREQ(state.serverCluster, c.cluster) << c.server;
    }
    clogtest::CLogCapture log;
    Calculation missing;
    PgWebLogicConfigState state{};
    state.serverNameToFind = "ms1";
    EXPECT_FALSE(pg_parseWebLogicConfig(missing.ctx(), "/u01/domains/none", &state));
    EXPECT_TRUE(
        log.contains("Could not find weblogic config file: '/u01/domains/none/config/config.xml'"));
}

TEST(JavaServerConfig, ElasticsearchConfigurationIsSearchedInItsOrder)
{
    struct Case {
        const char* label;
        std::vector<std::string> jvmOptions;
        std::vector<std::string> appArgs;
        std::vector<std::string> environment;
        bool withEnvironment;
        const char* expected;
    };
    const Case cases[] = {
        {"file option", {"-Des.config=/srv/es/custom.yml"}, {}, {}, true, "/srv/es/custom.yml"},
        {"file option below the directory",
         {},
         {"--config=custom.yml", "--path.conf=/srv/es"},
         {},
         true,
         "/srv/es/custom.yml"},
        {"directory argument before the variable",
         {},
         {"-Epath.conf=/srv/es"},
         {"ES_PATH_CONF=/etc/elasticsearch"},
         true,
         "/srv/es/elasticsearch.yml"},
        {"variable", {}, {}, {"ES_PATH_CONF=/srv/es"}, true, "/srv/es/elasticsearch.yml"},
        {"home", {"-Des.path.home=/opt/es"}, {}, {}, true, "/opt/es/config/elasticsearch.json"},
        {"container default",
         {},
         {},
         {"ELASTIC_CONTAINER=TRUE"},
         true,
         "/usr/share/elasticsearch/config/elasticsearch.yml"},
        {"package default", {}, {}, {}, true, "/etc/elasticsearch/elasticsearch.yml"},
        {"no environment, no home", {}, {}, {}, false, "(none)"},
        {"default option relative to the working directory",
         {"-Des.default.config=conf/es.yml"},
         {"--path.conf=/srv/empty"},
         {},
         true,
         "/work/conf/es.yml"},
        {"default option below the directory",
         {},
         {"--default.config=other.yml", "--path.conf=/srv/defaults"},
         {},
         true,
         "/srv/defaults/other.yml"},
    };
    for (const Case& c : cases) {
        Calculation calc;
        calc.workDir("/work");
        calc.write("/srv/es/custom.yml", "a: 1\n");
        calc.write("/srv/es/elasticsearch.yml", "a: 1\n");
        calc.write("/srv/defaults/other.yml", "a: 1\n");
        calc.mkdir("/srv/empty");
        calc.write("/opt/es/config/elasticsearch.json", "{}");
        calc.write("/usr/share/elasticsearch/config/elasticsearch.yml", "a: 1\n");
        calc.write("/etc/elasticsearch/elasticsearch.yml", "a: 1\n");
        calc.write("/work/conf/es.yml", "a: 1\n");
        calc.ctx();
        JavaLine java(c.jvmOptions, c.appArgs);
        pgtest::StringBlock environment(c.environment);
        const Text found(pg_findElasticsearchConfig(&calc.access(), &java.record,
                                                    c.withEnvironment ? environment.get()
                                                                      : nullptr));
        EXPECT_EQ(orNone(found), c.expected) << c.label;
    }
}

TEST(JavaServerConfig, ElasticsearchNamesExpandPlaceholdersFromTheProcessEnvironment)
{
    Calculation calc;
    calc.write("/etc/elasticsearch/elasticsearch.yml",
               "cluster.name: ${CLUSTER:logs}\nnode:\n  name: ${HOSTNAME}-es\n");
    calc.ctx();
    pgtest::StringBlock environment({"HOSTNAME=db1"});
    const char* path = "/etc/elasticsearch/elasticsearch.yml";
    EXPECT_EQ(orNone(Text(pg_readElasticsearchClusterName(&calc.access(), environment.get(), path))),
              "logs");
    EXPECT_EQ(orNone(Text(pg_readElasticsearchNodeName(&calc.access(), environment.get(), path))),
              "db1-es");
    EXPECT_EQ(orNone(Text(pg_readElasticsearchNodeName(&calc.access(), environment.get(),
                                                       "/etc/elasticsearch/none.yml"))),
              "(none)");
}

TEST(JavaServerConfig, PlaceholderExpansion)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::string longValue(2000, 'v');
    const std::string longEntry = "LONG=" + longValue;
    pgtest::StringBlock environment({"A=alpha", "EMPTY=", longEntry});
    const Case cases[] = {
        {"plain", "plain"},
        {"${A}", "alpha"},
        {"x-${A}-${A:other}-y", "x-alpha-alpha-y"},
        {"${MISSING:fallback}", "fallback"},
        {"${MISSING}", ""},
        {"${EMPTY:default}", ""},
        {"${HOME", "${HOME"}, // not closed: as written
        {"${A}${HOME", "alpha${HOME"},
    };
    for (const Case& c : cases) {
        char* text = strdup(c.text);
        const Text expanded(pg_expandEnvPlaceholders(environment.get(), text));
        EXPECT_EQ(orNone(expanded), c.expected) << c.text;
    }
    const Text longResult(pg_expandEnvPlaceholders(environment.get(), strdup("${LONG}${LONG}")));
    EXPECT_EQ(std::string(longResult.get()).size(), size_t{PG_PLACEHOLDER_RESULT_MAX});
    EXPECT_EQ(pg_expandEnvPlaceholders(environment.get(), nullptr), nullptr);
}

TEST(JavaServerConfig, CassandraConfigurationAndClusterName)
{
    Calculation calc;
    calc.write("/etc/cassandra/c.yaml", "cluster_name: 'Shop Cluster'\nseed:\n  cluster_name: no\n");
    calc.write("/etc/cassandra/cassandra.yaml", "cluster_name: etc\n");
    calc.write("/opt/cassandra/conf/cassandra.yaml", "cluster_name: conf\n");
    calc.write("/opt/cassandra/lib/x.jar/cassandra.yaml", "cluster_name: jar\n");
    calc.ctx();
    struct Case {
        std::vector<std::string> jvmOptions;
        const char* classPath;
        const char* expected;
    };
    const Case cases[] = {
        {{"-Dcassandra.config=file:///etc/cassandra/c.yaml"}, nullptr, "/etc/cassandra/c.yaml"},
        {{"-Dcassandra.config=FILE:/etc/cassandra/c.yaml"}, nullptr, "/etc/cassandra/c.yaml"},
        {{}, "/opt/cassandra/lib/x.jar:/opt/cassandra/conf", "/opt/cassandra/conf/cassandra.yaml"},
        {{}, "/opt/cassandra/lib/x.jar", "/etc/cassandra/cassandra.yaml"},
        {{}, nullptr, "(none)"},
        {{"-Dcassandra.config=/etc/cassandra/missing.yaml"}, nullptr, "(none)"},
    };
    for (const Case& c : cases) {
        JavaLine java(c.jvmOptions, {}, c.classPath);
        const Text found(pg_findCassandraConfig(&calc.access(), &java.record));
        EXPECT_EQ(orNone(found), c.expected) << (c.classPath != nullptr ? c.classPath : "-D");
    }
    EXPECT_EQ(orNone(Text(pg_readCassandraClusterName(&calc.access(), "/etc/cassandra/c.yaml"))),
              "Shop Cluster");
}

// The own process's files are real paths: the Tomcat searches run in a scratch directory.
class JavaServerTomcat : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return m_scratch.path() / name.substr(1); }
    void touch(const std::string& name) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        pathtest::writeFile(path(name), "");
    }
    std::string home(const std::string& exe, const std::string& workDir) const
    {
        const Text found(pg_findCatalinaHome(static_cast<int>(::getpid()), path(exe).c_str(),
                                             path(workDir).c_str()));
        return orNone(found);
    }

    pathtest::ScratchDirectory m_scratch;
};

TEST_F(JavaServerTomcat, CatalinaHomeNextToTheExecutableOrTheWorkingDirectory)
{
    touch("/opt/tomcat/lib/catalina.jar");
    touch("/legacy/server/lib/catalina.jar");
    std::filesystem::create_directories(path("/opt/tomcat/bin"));
    std::filesystem::create_directories(path("/legacy/bin"));
    std::filesystem::create_directories(path("/elsewhere/bin"));
    EXPECT_EQ(home("/opt/tomcat/bin/jsvc", "/elsewhere"), path("/opt/tomcat"));
    EXPECT_EQ(home("/usr/bin/java", "/opt/tomcat"), path("/opt/tomcat"));
    EXPECT_EQ(home("/usr/bin/java", "/opt/tomcat/bin/"), path("/opt/tomcat"));
    EXPECT_EQ(home("/usr/bin/java", "/legacy/bin"), path("/legacy"));
    EXPECT_EQ(home("/usr/bin/java", "/elsewhere/bin"), "(none)");

    // A candidate too long for its buffer is skipped, not cut into another path: cut at 399
    // characters, ".../lib/catalina.jar" would name the file ".../lib/catalina".
    const size_t wanted = PG_TOMCAT_CANDIDATE_MAX + 4 - std::string("/lib/catalina.jar").size();
    std::string deep = "/deep";
    while (path(deep).size() < wanted) {
        deep += "/" + std::string(std::min<size_t>(100, wanted - path(deep).size() - 1), 'd');
    }
    ASSERT_EQ(path(deep).size(), wanted);
    touch(deep + "/lib/catalina");
    EXPECT_EQ(home("/usr/bin/java", deep), "(none)");
    EXPECT_EQ(pg_findCatalinaHome(static_cast<int>(::getpid()), nullptr, nullptr), nullptr);
}

TEST_F(JavaServerTomcat, EmbeddedTomcatIndicatorsInAJar)
{
    struct Case {
        const char* entry;
        bool indicator;
    };
    const Case cases[] = {
        {"BOOT-INF/lib/tomcat-embed-core-9.0.80.jar", true},
        {"BOOT-INF/lib/Tomcat-Embed-EL.JAR", true},
        {"org/springframework/boot/web/embedded/tomcat/TomcatWebServer.class", true},
        {"BOOT-INF/lib/tomcat-embed-core.txt", false},
        {"tomcat-embed/readme.md", false},
        {"BOOT-INF/lib/jetty-server.jar", false},
    };
    for (const Case& c : cases) {
        const std::string jar = path("/app.jar");
        std::filesystem::remove(jar);
        calctest::writeZip(jar, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                 {c.entry, "x"}});
        EXPECT_EQ(pg_jarHasEmbeddedTomcat(jar.c_str()), c.indicator) << c.entry;
    }
    clogtest::CLogCapture log;
    EXPECT_FALSE(pg_jarHasEmbeddedTomcat(path("/missing.jar").c_str()));
    EXPECT_TRUE(log.contains("[Embedded Tomcat] Could not open jar file: "));
    // A FIFO named like a jar is refused at once instead of blocking the calculation.
    ASSERT_EQ(::mkfifo(path("/fifo.jar").c_str(), 0600), 0);
    EXPECT_FALSE(pg_jarHasEmbeddedTomcat(path("/fifo.jar").c_str()));
    pathtest::writeFile(path("/broken.jar"), "not a zip");
    EXPECT_FALSE(pg_jarHasEmbeddedTomcat(path("/broken.jar").c_str()));
}

} // namespace javaserverconfigtest
