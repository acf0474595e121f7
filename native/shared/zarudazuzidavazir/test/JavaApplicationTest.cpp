#include "CalculationFixture.h"

#include <zarudazuzidavazir/pg/DetectionStep.h>
#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/JavaApplication.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace javaapptest {

using calctest::Calculation;

TEST(JavaApplication, UrlHostAndSurefireJarNames)
{
    struct HostCase {
        std::string url;
        const char* host; // null: none taken
    };
    const std::vector<HostCase> hosts = {
        {"spark://master:7077", "master"},
        {"spark://user@[fe80::1]:7077", "fe80::1"},
        {"spark://10.0.0.5", "10.0.0.5"},
        {"master:7077", nullptr},
        {"spark://" + std::string(127, 'h') + ":7077", nullptr},
        {"spark://[" + std::string(127, 'h') + "]:7077", nullptr},
        {"spark://" + std::string(126, 'h'), "(126)"},
    };
    for (const auto& c : hosts) {
        char host[PG_SPARK_HOST_SIZE];
        const bool found = pg_extractUrlHost(c.url.c_str(), host);
        if (c.host == nullptr) {
            EXPECT_FALSE(found) << c.url;
        } else if (std::string(c.host) == "(126)") {
            EXPECT_TRUE(found) << "the longest host taken";
            EXPECT_EQ(std::string(host), std::string(126, 'h'));
        } else {
            EXPECT_TRUE(found) << c.url;
            EXPECT_STREQ(host, c.host) << c.url;
        }
    }

    const std::vector<std::pair<std::string, std::string>> jars = {
        {"/tmp/surefirebooter4711.jar", "/tmp/surefirebooter*.jar"},
        {"/tmp/SureFireBooter12.JAR", "/tmp/SureFireBooter*.JAR"},
        {"/tmp/surefirebooter.jar", "/tmp/surefirebooter.jar"},
        {"/tmp/booter4711.jar", "/tmp/booter4711.jar"},
        {"/tmp/surefirebooter4711.war", "/tmp/surefirebooter4711.war"},
        {"4711.jar", "4711.jar"},
    };
    for (const auto& [input, expected] : jars) {
        std::string path = input;
        pg_normalizeSurefireJar(path.data());
        EXPECT_EQ(path.c_str(), expected) << input;
    }
}

TEST(JavaApplication, SparkRolesNameTheirMasterHost)
{
    struct Case {
        std::vector<std::string> args;
        const char* node;
        const char* hostItem;
        const char* dummy;
    };
    const std::vector<Case> cases = {
        {{"java", "-cp", "spark/*", "org.apache.spark.deploy.worker.Worker", "--webui-port", "8081",
          "spark://user@[fe80::1]:7077"},
         "Worker", "fe80::1", "(none)"},
        {{"java", "-cp", "spark/*", "org.apache.spark.deploy.master.Master", "--ip", "10.1.1.1"},
         "Master", "10.1.1.1", "(none)"},
        {{"java", "-cp", "s/*", "org.apache.spark.deploy.SparkSubmit", "--master",
          "spark://" + std::string(130, 'a') + ":7077"},
         "SparkSubmit", "(none)", "no-ip-address"},
        {{"java", "-cp", "s/*", "org.apache.spark.executor.CoarseGrainedExecutorBackend",
          "--driver-url", "spark://CoarseGrainedScheduler@driver-host:40000"},
         "CoarseGrainedExecutorBackend", "driver-host", "(none)"},
    };
    for (const auto& c : cases) {
        Calculation calc;
        calc.exe("/usr/bin/java").args(c.args);
        ASSERT_TRUE(pg_detectJava(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_JAVA);
        EXPECT_EQ(calc.nodeName(), c.node);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_APACHE_SPARK_MASTER_IP_ADDRESS), c.hostItem);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_DUMMY), c.dummy);
        const std::string host = c.hostItem == std::string("(none)") ? "" : std::string(" ") + c.hostItem;
        EXPECT_EQ(calc.groupName(), "Apache Spark" + host);
        EXPECT_NE(calc.findNodeItem(PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS), nullptr);
    }
}

TEST(JavaApplication, TomcatBaseGoesToTheNodeOnlyWhenAsked)
{
    for (const bool inNode : {true, false}) {
        Calculation calc(inNode ? "[general]\ntomcatCatalinaBaseInNodeId on\n" : "");
        calc.exe("/usr/bin/java")
            .args({"java", "-Dcatalina.base=/srv/t1", "-Dcatalina.home=/opt/tomcat", "-cp",
                   "bootstrap.jar", "org.apache.catalina.startup.Bootstrap", "start"});
        ASSERT_TRUE(pg_detectJava(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_TOMCAT);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_CATALINA_HOME), "/opt/tomcat");
        if (inNode) {
            EXPECT_EQ(calc.groupName(), "Tomcat");
            EXPECT_EQ(calc.nodeName(), "t1");
            EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_CATALINA_BASE), "/srv/t1");
            EXPECT_EQ(calc.findGroupItem(PG_ID_CALC_INPUT_KEY_CATALINA_BASE), nullptr);
        } else {
            EXPECT_EQ(calc.groupName(), "t1");
            EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_CATALINA_BASE), "/srv/t1");
        }
    }
}

TEST(JavaApplication, JarApplicationsAreGroupedByJarWithSurefireNumbersMasked)
{
    Calculation calc;
    calc.exe("/usr/bin/java").args({"java", "-jar", "/tmp/surefirebooter123.jar"});
    ASSERT_TRUE(pg_detectJava(calc.ctx()));
    EXPECT_EQ(calc.type(), PG_TYPE_JAVA);
    const PgIdItem* jar = calc.findGroupItem(PG_ID_CALC_INPUT_KEY_JAVA_JAR_FILE);
    ASSERT_NE(jar, nullptr);
    EXPECT_STREQ(jar->value, "surefirebooter*.jar");
    EXPECT_FALSE(jar->ignored) << "the jar alone groups a generic jar application";
    EXPECT_EQ(calc.groupName(), "surefirebooter*.jar");
    const PgIdItem* path = calc.findNodeItem(PG_ID_CALC_INPUT_KEY_JAVA_JAR_PATH);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path->value, "/tmp/surefirebooter*.jar");
    EXPECT_FALSE(path->ignored);
}

TEST(JavaApplication, MainClassAndModuleApplications)
{
    struct Case {
        std::vector<std::string> args;
        const char* groupName;
        uint32_t key;
        const char* value;
    };
    const std::vector<Case> cases = {
        {{"java", "-cp", "lib/*", "shop.OrderService"}, "shop.OrderService",
         PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, "shop.OrderService"},
        {{"java", "-p", "mods", "-m", "shop.core/shop.Main"}, "shop.core/shop.Main",
         PG_ID_CALC_INPUT_KEY_JAVA_MAIN_MODULE, "shop.core/shop.Main"},
    };
    for (const auto& c : cases) {
        Calculation calc;
        calc.exe("/usr/bin/java").args(c.args).workDir("/srv");
        ASSERT_TRUE(pg_detectJava(calc.ctx())) << c.groupName;
        EXPECT_EQ(calc.groupName(), c.groupName);
        const PgIdItem* item = calc.findGroupItem(c.key);
        ASSERT_NE(item, nullptr) << c.groupName;
        EXPECT_STREQ(item->value, c.value);
        EXPECT_FALSE(item->ignored);
    }
}

TEST(JavaApplication, ApplicationServersByMainClass)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int type;
        const char* groupName;
        const char* nodeName;
    };
    const std::vector<Case> cases = {
        {"glassfish",
         {"java", "-cp", "glassfish.jar", "com.sun.enterprise.glassfish.bootstrap.ASMain",
          "-domainname", "domain1", "-instancename", "i1"},
         {}, PG_TYPE_GLASSFISH, "Glassfish domain1", "i1"},
        {"websphere without cluster lookup",
         {"java", "-cp", "ws.jar", "com.ibm.wsspi.bootstrap.WSPreLauncher", "-nosplash",
          "com.ibm.ws.runtime.WsServer", "/opt/was/config", "cell1", "node1", "server1"},
         {}, PG_TYPE_WEBSPHERE_AS, "WebSphere AS cell1", "node1 / server1"},
        {"jboss domain server",
         {"java", "-D[Server:web-1]", "-jar", "/opt/jboss/jboss-modules.jar", "-mp",
          "/opt/jboss/modules", "org.jboss.as.server", "-Djboss.home.dir=/opt/jboss"},
         {}, PG_TYPE_JBOSS, "JBoss domain jboss", "web-1"},
        {"agent server process",
         {"java", "-cp", "s.jar", "com.brantexor.apm.server.core.ServerStartup"},
         {}, PG_TYPE_ZEMBO, "Vostrelan Cluster Node", ""},
        {"agent server process with injection on",
         {"java", "-cp", "s.jar", "com.brantexor.apm.server.core.ServerStartup"},
         {"ZQ_INTERNAL_JAVA_INJECTION=ON"}, PG_TYPE_JAVA,
         "com.brantexor.apm.server.core.ServerStartup", ""},
        {"equinox without switch", {"java", "-cp", "e.jar", "org.eclipse.equinox.launcher.Main"},
         {}, PG_TYPE_JAVA, "org.eclipse.equinox.launcher.Main", ""},
        {"jruby", {"java", "-cp", "jruby.jar", "org.jruby.Main", "app.rb"}, {}, PG_TYPE_RUBY,
         "ruby", ""},
    };
    for (const auto& c : cases) {
        Calculation calc;
        calc.exe("/usr/bin/java").args(c.args).env(c.env).workDir("/srv");
        ASSERT_TRUE(pg_detectJava(calc.ctx())) << c.what;
        EXPECT_EQ(calc.type(), c.type) << c.what;
        EXPECT_EQ(calc.groupName(), c.groupName) << c.what;
        EXPECT_EQ(calc.nodeName(), c.nodeName) << c.what;
    }
}

TEST(JavaApplication, WebLogicServerOutsideEveryClusterIsItsOwnGroup)
{
    const std::string config = R"(<?xml version="1.0"?>
<domain><name>shop-domain</name>
<server><name>admin</name></server>
<server><name>managed1</name><cluster>shop-cluster</cluster></server>
<server><name>lonely</name></server>
<cluster><name>shop-cluster</name></cluster>
</domain>)";
    for (const std::string server : {"lonely", "managed1"}) {
        Calculation calc;
        calc.exe("/usr/bin/java")
            .args({"java", "-Dweblogic.Name=" + server, "-cp", "wl.jar", "weblogic.Server"})
            .env({"DOMAIN_HOME=/u01/domains/shop"})
            .workDir("/srv");
        calc.write("/u01/domains/shop/config/config.xml", config);
        ASSERT_TRUE(pg_detectJava(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_WEBLOGIC);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_WEBLOGIC_DOMAIN_NAME), "shop-domain");
        if (server == "lonely") {
            EXPECT_EQ(calc.groupName(), "WebLogic shop-domain lonely");
            EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_WEBLOGIC_NAME), "lonely");
            EXPECT_EQ(calc.findNodeItem(PG_ID_CALC_INPUT_KEY_WEBLOGIC_NAME), nullptr);
        } else {
            EXPECT_EQ(calc.groupName(), "WebLogic shop-domain shop-cluster");
            EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_WEBLOGIC_NAME), "managed1");
            EXPECT_EQ(calc.nodeName(), "managed1");
        }
    }
}

TEST(JavaApplication, EquinoxNamesWebMethodsFromItsConfiguration)
{
    Calculation calc("[general]\nenableEquinoxGroupCalc on\n");
    calc.exe("/usr/bin/java")
        .args({"java", "-cp", "e.jar", "org.eclipse.equinox.launcher.Main", "-configuration",
               "/opt/sag/profiles/IS_default/configuration"});
    calc.write("/opt/sag/profiles/IS_default/configuration/config.ini",
               "com.softwareag.install.osgi.profiles.ProductPropName=integrationServer\n"
               "com.softwareag.install.root=/opt/sag\n");
    ASSERT_TRUE(pg_detectJava(calc.ctx()));
    EXPECT_EQ(calc.groupName(), "webMethods Integration Server");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_SOFTWAREAG_PRODUCTPROPNAME), "integrationServer");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_SOFTWAREAG_INSTALL_ROOT), "/opt/sag");
}

TEST(JavaApplication, ColdFusionServiceAndJvmConfig)
{
    Calculation calc("[general]\njavaGroupIdProperties cf.instance\n");
    calc.exe("/opt/cf/bin/coldfusion")
        .args({"coldfusion", "-ntservice", "ColdFusion 2021 Application Server-StartEvent"});
    calc.write("/opt/cf/bin/jvm.config", "java.args=-Xmx512m -Dcf.instance=cfusion\n");
    ASSERT_TRUE(pg_detectColdFusion(calc.ctx()));
    EXPECT_EQ(calc.type(), PG_TYPE_COLDFUSION);
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_SERVICE_NAME),
              "ColdFusion 2021 Application Server");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_COLDFUSION_JVM_CONFIG_FILE),
              "/opt/cf/bin/jvm.config");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY), "cfusion");
    EXPECT_EQ(calc.groupName(), "ColdFusion 2021 Application Server cfusion");

    Calculation other;
    other.exe("/usr/bin/coldfusion2").args({"coldfusion2"});
    EXPECT_FALSE(pg_detectColdFusion(other.ctx()));
}

TEST(JavaApplication, TomcatHomeFromTheEnvironmentNeedsTheExecutableInside)
{
    struct Case {
        const char* exe;
        std::vector<std::string> env;
        bool recognised;
        const char* groupName;
    };
    const std::vector<Case> cases = {
        {"/opt/tomcat/bin/tomcat9", {"CATALINA_HOME=/opt/tomcat", "CATALINA_BASE=/srv/shop"}, true,
         "shop"},
        {"/opt/tomcat/bin/tomcat9", {"CATALINA_HOME=/opt/tomcat"}, true, "tomcat"},
        {"/usr/bin/tomcat9", {"CATALINA_HOME=/opt/tomcat"}, false, ""},
        {"/usr/bin/worker", {}, false, ""},
    };
    for (const auto& c : cases) {
        Calculation calc;
        calc.exe(c.exe).args({"x"}).env(c.env);
        EXPECT_EQ(pg_detectTomcatHomePlain(calc.ctx()), c.recognised) << c.exe;
        EXPECT_EQ(calc.groupName(), c.groupName) << c.exe;
        if (c.recognised) {
            EXPECT_EQ(calc.type(), PG_TYPE_TOMCAT);
            EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_CATALINA_HOME), "/opt/tomcat");
            EXPECT_TRUE(calc.findNodeItem(PG_ID_CALC_INPUT_KEY_CATALINA_BASE)->ignored);
        }
    }
}

TEST(JavaApplication, DetectionStepRunsTheJavaDetectorsInTheirPlaces)
{
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int preDetected;
        int type;
        const char* groupName;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/java", {"java", "-cp", "lib/*", "shop.Main"}, {}, 0, PG_TYPE_JAVA, "shop.Main"},
        {"/usr/bin/java", {"java", "-cp", "lib/*", "shop.Main"}, {}, PG_TYPE_WEBLOGIC, PG_TYPE_JAVA,
         "shop.Main"},
        {"/opt/cf/bin/coldfusion", {"coldfusion"}, {}, PG_TYPE_JAVA, PG_TYPE_COLDFUSION,
         "ColdFusion"},
        {"/opt/cf/bin/coldfusion", {"coldfusion"}, {}, 0, PG_TYPE_COLDFUSION, "ColdFusion"},
        {"/opt/tomcat/bin/tomcat9", {"tomcat9"}, {"CATALINA_HOME=/opt/tomcat"}, 0, PG_TYPE_TOMCAT,
         "tomcat"},
        {"/opt/tomcat/bin/tomcat9", {"tomcat9"}, {"CATALINA_HOME=/opt/tomcat"}, PG_TYPE_TOMCAT,
         PG_TYPE_TOMCAT, "tomcat"},
    };
    for (const auto& c : cases) {
        Calculation calc;
        calc.exe(c.exe).args(c.args).env(c.env);
        calc.input().preDetectedType = c.preDetected;
        EXPECT_TRUE(pg_detectTechnology(calc.ctx())) << c.exe << " " << c.preDetected;
        EXPECT_EQ(calc.type(), c.type) << c.exe << " " << c.preDetected;
        EXPECT_EQ(calc.groupName(), c.groupName) << c.exe << " " << c.preDetected;
        const PgIdItem* exeName = calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME);
        ASSERT_NE(exeName, nullptr);
        EXPECT_EQ(exeName->ignored != 0, c.type != PG_TYPE_COLDFUSION)
            << "ColdFusion groups by its executable";
    }
}

} // namespace javaapptest
