#include "CLogCapture.h"
#include "CalculationFixture.h"
#include "ElfTestSupport.h"

#include <zarudazuzidavazir/pg/DetectionStep.h>
#include <zarudazuzidavazir/pg/DetectorSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace detectionsteptest {

using calctest::Calculation;

// A process with this executable, pre-detected as type (0: not), under these settings.
struct Process {
    Process(const std::string& exe, int preDetected, const char* settings = "")
    {
        calc.settings(settings).exe(exe).args({exe});
        const_cast<PgIdInput*>(calc.ctx()->input)->preDetectedType = preDetected;
    }
    bool detect() { return pg_detectTechnology(calc.ctx()); }
    Calculation calc;
};

TEST(DetectionStep, PreDetectedTypesWithoutADetectorHereFallBackToTheChain)
{
    struct Case {
        int preDetected;
        const char* logged;
    };
    const Case cases[] = {
        {PG_TYPE_IIS, "Pre-detected type mismatch: IIS"},
        {21, "Pre-detected type mismatch: CICS-TOR"},
        {PG_TYPE_RUBY_WEBSERVER, "Pre-detected type mismatch: ruby_webserver"},
        {PG_TYPE_VARNISH, "Pre-detected type mismatch: varnish"}, // its detector declines
        {31, "Pre-detected type mismatch: unknown"},
        {-1, "Pre-detected type mismatch: unknown"},
    };
    for (const Case& c : cases) {
        clogtest::CLogCapture log;
        Process process("/usr/sbin/httpd", c.preDetected);
        EXPECT_TRUE(process.detect()) << c.logged;
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_EQ(process.calc.type(), PG_TYPE_APACHE) << c.logged;
        EXPECT_EQ(process.calc.groupName().rfind("Apache Web Server", 0), 0u) << c.logged;
    }
    clogtest::CLogCapture log;
    Process none("/usr/sbin/httpd", 0);
    EXPECT_TRUE(none.detect());
    EXPECT_FALSE(log.contains("Pre-detected type mismatch"));
}

TEST(DetectionStep, APreDetectedTypeRunsOnlyItsDetectorUnlessSwitchedOff)
{
    // The log-analytics agent is recognised only as a pre-detected own process.
    Process preDetected("/opt/agent/sorbanixloganalytics", PG_TYPE_ROROD);
    EXPECT_TRUE(preDetected.detect());
    EXPECT_EQ(preDetected.calc.type(), PG_TYPE_ROROD);
    EXPECT_EQ(preDetected.calc.groupName(), "sorbanixloganalytics");
    ASSERT_NE(preDetected.calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME), nullptr);
    EXPECT_FALSE(preDetected.calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME)->ignored);

    clogtest::CLogCapture log;
    Process switchedOff("/opt/agent/sorbanixloganalytics", PG_TYPE_ROROD,
                        "[general]\ndisableTechnologyPreDetection on\n");
    EXPECT_FALSE(switchedOff.detect());
    EXPECT_EQ(switchedOff.calc.type(), PG_TYPE_DEFAULT);
    EXPECT_FALSE(log.contains("Pre-detected type mismatch")) << "nothing was pre-detected";

    // Switched off, a process pre-detected as Node.js goes the chain's way.
    Process nodeAsApache("/usr/sbin/httpd", PG_TYPE_NODEJS,
                         "[general]\ndisableTechnologyPreDetection on\n");
    EXPECT_TRUE(nodeAsApache.detect());
    EXPECT_EQ(nodeAsApache.calc.type(), PG_TYPE_APACHE);
}

TEST(DetectionStep, TheAgentsOwnProcesses)
{
    struct Case {
        const char* exe;
        int preDetected;
        const char* groupName;
        bool osAgent;
        int type;
    };
    const Case cases[] = {
        {"/opt/agent/sorbanixos", 0, "OS Agent", true, PG_TYPE_ROROD},
        {"/opt/agent/sorbanixos", PG_TYPE_ROROD, "OS Agent", true, PG_TYPE_ROROD},
        {"/opt/agent/sorbanixz", 0, "Sorbanix zAdirov", false, PG_TYPE_ROROD},
        {"/opt/agent/sorbanixz", PG_TYPE_ROROD, "Sorbanix zAdirov", false, PG_TYPE_ROROD},
        // Pre-detected as own but none of them: a mismatch, then named after the executable.
        {"/opt/agent/sorbanixhelper", PG_TYPE_ROROD, "sorbanixhelper", false, PG_TYPE_DEFAULT},
    };
    for (const Case& c : cases) {
        Process process(c.exe, c.preDetected);
        process.detect();
        EXPECT_EQ(process.calc.groupName(), c.groupName) << c.exe << " " << c.preDetected;
        EXPECT_EQ(process.calc.ctx()->osAgent, c.osAgent) << c.exe;
        EXPECT_EQ(process.calc.type(), c.type) << c.exe;
    }
}

TEST(DetectionStep, EveryProcessCarriesItsExecutableButOnlyGenericOnesAreGroupedByIt)
{
    Process generic("/opt/app/./bin/../bin/server-1a2b3c4d", 0,
                    "[general]\nremoveIdsFromPaths on\n");
    EXPECT_FALSE(generic.detect());
    EXPECT_EQ(generic.calc.groupName(), "server-*");
    EXPECT_EQ(generic.calc.type(), PG_TYPE_DEFAULT);
    const PgIdItem* name = generic.calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME);
    const PgIdItem* path = generic.calc.findNodeItem(PG_ID_CALC_INPUT_KEY_EXE_PATH);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_FALSE(name->ignored);
    EXPECT_FALSE(path->ignored);
    EXPECT_STREQ(path->value, "/opt/app/bin/server-1a2b3c4d");

    Process apache("/usr/sbin/httpd", 0);
    EXPECT_TRUE(apache.detect());
    EXPECT_EQ(apache.calc.type(), PG_TYPE_APACHE);
    name = apache.calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME);
    path = apache.calc.findNodeItem(PG_ID_CALC_INPUT_KEY_EXE_PATH);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(name->ignored);
    EXPECT_TRUE(path->ignored);
}

TEST(DetectionStep, TheChainsOrderDecidesBetweenDetectorsThatBothRecognise)
{
    const std::string goProgram = elftest::elfBytes({true, 2, "", {".text", ".gopclntab"}});
    struct Case {
        const char* exe;
        int preDetected;
        int type;
        const char* groupName;
    };
    const Case cases[] = {
        {"/opt/bin/gateway", 0, PG_TYPE_GO, "gateway"},
        // zAdirov and Apache come before Go in the chain.
        {"/opt/bin/sorbanixz", 0, PG_TYPE_ROROD, "Sorbanix zAdirov"},
        {"/opt/bin/httpd", 0, PG_TYPE_APACHE, "Apache Web Server"},
        // A pre-detected type runs its own detector first.
        {"/opt/bin/sorbanixz", PG_TYPE_GO, PG_TYPE_GO, "sorbanixz"},
        {"/opt/bin/httpd", PG_TYPE_GO, PG_TYPE_GO, "httpd"},
        // TIBCO comes after Go: a Go program named like a BusinessWorks engine stays Go.
        {"/opt/tibco/bin/bwengine", 0, PG_TYPE_GO, "bwengine"},
    };
    for (const Case& c : cases) {
        Process process(c.exe, c.preDetected, "[general]\nenableTipcoBWGroupCalc on\n");
        process.calc.write(c.exe, goProgram);
        EXPECT_TRUE(process.detect()) << c.exe;
        EXPECT_EQ(process.calc.type(), c.type) << c.exe << " " << c.preDetected;
        EXPECT_EQ(process.calc.groupName().rfind(c.groupName, 0), 0u)
            << c.exe << ": " << process.calc.groupName();
    }
}

TEST(DetectionStep, BusinessWorksAndTheJavaTypes)
{
    const char* const settings = "[general]\nenableTipcoBWGroupCalc on\n";
    // A plain engine goes to TIBCO, also when the OS agent saw a Java process.
    for (const int preDetected : {0, int{PG_TYPE_JAVA}, int{PG_TYPE_TOMCAT}}) {
        clogtest::CLogCapture log;
        Process process("/opt/tibco/bw/5.14/bin/bwengine", preDetected, settings);
        EXPECT_TRUE(process.detect()) << preDetected;
        EXPECT_EQ(process.calc.type(), PG_TYPE_JAVA) << preDetected;
        EXPECT_EQ(process.calc.groupName().rfind("TIBCO BusinessWorks", 0), 0u) << preDetected;
        EXPECT_FALSE(log.contains("Pre-detected type mismatch")) << preDetected;
    }
    // Without the switch TIBCO declines, and a pre-detected Java type is a mismatch.
    clogtest::CLogCapture log;
    Process off("/opt/tibco/bw/5.14/bin/bwengine", PG_TYPE_WEBLOGIC);
    EXPECT_FALSE(off.detect());
    EXPECT_TRUE(log.contains("Pre-detected type mismatch: WebLogic"));
    EXPECT_EQ(off.calc.groupName(), "bwengine");
}

} // namespace detectionsteptest
