/*
 * Checks how a process is recognised as TIBCO BusinessWorks and which group name, node name and
 * items are derived from it. Most tests build a Calculation with settings, an executable,
 * arguments and files, run pg_detectTibcoBw on its context and read the results back from the same
 * object. pg_getTibcoKind and pg_readTraOptions are also called directly, the first with a file
 * access borrowed from a Calculation, the second on a real scratch directory. Setup has to come
 * before detection, since arguments, working directory and file contents all feed the result.
 */
#include "CLogCapture.h"
#include "CalculationFixture.h"

#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/TibcoBw.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tibcotest {

using calctest::Calculation;

// Application nodes and engines are enabled by one key, the container edition by the other. The
// keys spell the product differently and must be kept exactly as they are.
const char* const kBoth = "[general]\nenableTipcoBWGroupCalc on\n"
                          "enableTibcoBWContainerEditionGroupCalc on\n";
const char* const kClassicOnly = "[general]\nenableTipcoBWGroupCalc on\n";
const char* const kEditionOnly = "[general]\nenableTibcoBWContainerEditionGroupCalc on\n";

// Takes ownership of a malloc'ed string: the text is copied before the buffer is freed. Null
// becomes "(null)", so a property without an answer can be compared like any other value.
std::string take(char* text)
{
    std::string result = text != nullptr ? text : "(null)";
    std::free(text);
    return result;
}

TEST(TibcoBw, ApplicationNodeFromItsPropertyFilePath)
{
    struct Case {
        std::string propFile;
        std::string groupName;
        std::string nodeName;
        std::string home;
        std::string missing; // a warning expected
    };
    // The domain is the directory after "domains", the application space the one after "appnodes"
    // or "appspaces", and only "appnodes" paths go on to a node name. The home is what precedes
    // "/bw", after ".." is resolved: /srv/config/../bw gives /srv. Parts that can't be found are
    // left out of the group name.
    const std::vector<Case> cases = {
        {"/opt/tibco/bw/6.8/domains/sales/appnodes/orders/node1/config.ini",
         "TIBCO BusinessWorks sales orders", "node1", "/opt/tibco", ""},
        {"/opt/tibco/bw/6.8/domains/sales/appspaces/orders/config.ini",
         "TIBCO BusinessWorks sales orders", "", "/opt/tibco", "'Application Node Name'"},
        {"/srv/config/../bw/domains/d1/other/x.ini", "TIBCO BusinessWorks d1", "", "/srv",
         "'Application Space Name'"},
        {"/etc/node.ini", "TIBCO BusinessWorks", "", "(none)", "'Domain Name'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.propFile);
        // Capture starts before detection and is renewed for each path, so a warning logged for
        // one case can't satisfy the check of another.
        clogtest::CLogCapture log;
        Calculation calc(kBoth);
        calc.exe("/opt/tibco/bw/6.8/bin/bwappnode-linux")
            .args({"bwappnode-linux", "--propFile", c.propFile})
            .workDir("/opt/tibco/bw/6.8/bin");
        // A failed ASSERT leaves the whole test, not just this round of the loop, so the cases
        // after it don't run.
        ASSERT_TRUE(pg_detectTibcoBw(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_JAVA);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.nodeName(), c.nodeName);
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_HOME), c.home);
        // An empty entry means the log isn't looked at; it doesn't demand that nothing was logged.
        if (!c.missing.empty()) {
            EXPECT_TRUE(log.contains("Could not detect " + c.missing + " from property file"));
        }
    }

    // The classic switch alone is enough here, and the executable name matches despite its
    // capitals. Domain and application space are group items, while the node name is a node item.
    Calculation items(kClassicOnly);
    items.exe("/opt/tibco/bw/6.8/bin/BWAppNode-linux")
        .args({"bwappnode", "--propFile",
               "/opt/tibco/bw/6.8/domains/sales/appnodes/orders/node1/config.ini"});
    ASSERT_TRUE(pg_detectTibcoBw(items.ctx()));
    EXPECT_EQ(items.groupItem(PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_DOMAIN_NAME), "sales");
    EXPECT_EQ(items.groupItem(PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_APP_SPACE_NAME), "orders");
    EXPECT_EQ(items.nodeItem(PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_APP_NODE_NAME), "node1");
    // The path is recorded but marked as ignored, in contrast to the executable name below, which
    // has ignored at 0.
    const PgIdItem* path =
        items.findNodeItem(PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE_PATH);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->ignored, 1);

    // Without --propFile the process is still detected. The group name shrinks to the bare product
    // name and the executable name serves as a group item.
    Calculation noPropFile(kClassicOnly);
    noPropFile.exe("/opt/tibco/bw/6.8/bin/bwappnode-linux").args({"bwappnode-linux"});
    ASSERT_TRUE(pg_detectTibcoBw(noPropFile.ctx()));
    EXPECT_EQ(noPropFile.groupName(), "TIBCO BusinessWorks");
    ASSERT_NE(noPropFile.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME), nullptr);
    EXPECT_EQ(noPropFile.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME)->ignored, 0);
}

TEST(TibcoBw, EngineNamedByItsTraFileWhichAnswersProperties)
{
    // Properties listed for the group are appended to its name, here app.env as "prod"; "missing"
    // has no value and adds nothing. The value of region becomes the node name.
    Calculation calc("[general]\nenableTipcoBWGroupCalc on\n"
                     "javaGroupIdProperties app.env,missing\njavaNodeIdProperties region\n");
    // The relative path is resolved against the working directory: two levels up from
    // /opt/tibco/bw/5.14/bin, then domain/Orders-Engine.tra, gives the file written below.
    calc.exe("/opt/tibco/bw/5.14/bin/bwengine")
        .args({"bwengine", "--propFile", "../../domain/Orders-Engine.tra"})
        .workDir("/opt/tibco/bw/5.14/bin");
    // Key and value may be separated by "=" or by a space. Java properties come both from
    // java.property lines and from -D options inside java.extended.properties.
    calc.write("/opt/tibco/bw/domain/Orders-Engine.tra",
               "# engine properties\n"
               "tibco.env.BW_HOME=/opt/tibco/bw/5.14\n"
               "java.property.app.env prod\n"
               "java.property.pool.size=12\n"
               "java.extended.properties=-Xmx1g -Dregion=eu -Dtrace=off\n");
    ASSERT_TRUE(pg_detectTibcoBw(calc.ctx()));
    EXPECT_EQ(calc.groupName(), "TIBCO BusinessWorks Orders-Engine.tra prod");
    EXPECT_EQ(calc.nodeName(), "eu");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE),
              "Orders-Engine.tra");
    EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE_PATH),
              "/opt/tibco/bw/domain/Orders-Engine.tra");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY), "prod");
    EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY), "eu");

    // The installed source answers the later property rules from the .tra file.
    PgIdContext* ctx = calc.ctx();
    // Detection leaves a reader and its data in the context. Calling it through a null pointer
    // would crash the run, hence the fatal check first.
    ASSERT_NE(ctx->propertyReader, nullptr);
    EXPECT_EQ(take(ctx->propertyReader(ctx->propertyReaderData, "pool.size")), "12");
    EXPECT_EQ(take(ctx->propertyReader(ctx->propertyReaderData, "trace")), "off");
    EXPECT_EQ(take(ctx->propertyReader(ctx->propertyReaderData, "absent")), "(null)");
    // The file named in the call is the one that counts: app.env is known from the detected .tra
    // file, yet a missing file gives null.
    EXPECT_EQ(take(pg_readTibcoProperty(ctx, "app.env", "/opt/tibco/bw/domain/missing.tra")),
              "(null)");
}

TEST(TibcoBw, KindsBySwitchesNamesAndContainerEditionMarkers)
{
    // Serves only as a file tree for the table below. It has to outlive the loop because the file
    // access comes from its context.
    Calculation calc;
    calc.workDir("/srv");
    calc.write("/srv/ce.properties", "bwce.edition=bwcf\n");
    calc.write("/srv/plain.properties", "bw.domain=x\n");
    calc.write("/srv/ce.tra", "BW_HOME=/opt/tibco/bwce/2.8.1\n");
    calc.write("/srv/classic.tra", "BW_HOME /opt/tibco/bw/6.8\n");
    calc.zip("/srv/ce.ear", {{"META-INF/MANIFEST.MF", "TIBCO-BW-Edition: bwcf\r\n"}});
    calc.zip("/srv/classic.ear", {{"META-INF/MANIFEST.MF", "TIBCO-BW-Edition: bwe\r\n"}});
    calc.symlink("/srv/ce.ear", "/srv/link.ear");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that simply opened it would hang the test.
    ASSERT_EQ(0, ::mkfifo(calc.inRoot("/srv/fifo.tra").c_str(), 0600));
    ASSERT_EQ(0, ::mkfifo(calc.inRoot("/srv/fifo.ear").c_str(), 0600));
    const PgIdFileAccess* access = calc.ctx()->fileAccess;

    struct Case {
        std::string exe;
        bool classic;
        bool edition;
        std::vector<std::string> arguments;
        int kind;
    };
    // The first three rows are decided by executable name and switches alone. The java rows need a
    // marker in a file: a bwce.edition property, a bwce directory in BW_HOME or a bwcf edition in
    // the manifest. Relative names are looked up in /srv, and a marked archive counts for nothing
    // while the edition switch is off.
    const std::vector<Case> cases = {
        {"/bin/bwappnode-x", true, true, {"java"}, PG_TIBCO_APP_NODE},
        {"/bin/bwengine", true, false, {"java"}, PG_TIBCO_ENGINE},
        {"/bin/bwengine", false, true, {"java"}, PG_TIBCO_NONE},
        {"/bin/java", false, true, {"java", "-config", "ce.properties"}, PG_TIBCO_CONTAINER_EDITION},
        {"/bin/java", false, true, {"java", "-config", "plain.properties"}, PG_TIBCO_NONE},
        {"/bin/java", false, true, {"java", "-Dwrapper.tra.file=/srv/ce.tra"},
         PG_TIBCO_CONTAINER_EDITION},
        {"/bin/java", false, true, {"java", "-Dwrapper.tra.file=classic.tra"}, PG_TIBCO_NONE},
        {"/bin/java", false, true, {"java", "-ear", "ce.ear"}, PG_TIBCO_CONTAINER_EDITION},
        {"/bin/java", false, true, {"java", "-ear", "link.ear"}, PG_TIBCO_CONTAINER_EDITION},
        {"/bin/java", false, true, {"java", "-ear", "classic.ear"}, PG_TIBCO_NONE},
        {"/bin/java", true, false, {"java", "-ear", "ce.ear"}, PG_TIBCO_NONE},
        // A FIFO named like the wrapper's file or an archive is refused without waiting.
        {"/bin/java", false, true, {"java", "-Dwrapper.tra.file=fifo.tra", "-ear", "fifo.ear"},
         PG_TIBCO_NONE},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        // A mutable copy is needed because the table is const and argv wants char*. The pointers
        // stay valid only as long as these strings aren't changed.
        std::vector<std::string> arguments = c.arguments;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(pg_getTibcoKind(c.exe.c_str(), c.classic, c.edition, access, "/srv", argv.data()),
                  c.kind)
            << c.exe << " " << c.arguments.back();
    }
    EXPECT_EQ(pg_getTibcoKind(nullptr, true, true, access, "/srv", nullptr), PG_TIBCO_NONE);

    // The container edition marker is present in each round, but the classic switch doesn't enable
    // detection of that edition.
    for (const char* settings : {"", kClassicOnly}) {
        Calculation off(settings);
        off.exe("/usr/bin/java").args({"java", "-config", "ce.properties"}).workDir("/srv");
        off.write("/srv/ce.properties", "bwce.edition=bwcf\n");
        EXPECT_FALSE(pg_detectTibcoBw(off.ctx())) << settings;
    }
}

TEST(TibcoBw, ContainerEditionNaming)
{
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string groupName;
        std::string version;
        std::string appName;
        std::string warning;
    };
    // The full group name needs both a home and an application name; if either is absent, it falls
    // back to "TIBCO BusinessWorks" even when the domain is known. A home without a version still
    // counts. BW_HOME from the environment wins over the .tra file, so the first row yields 2.8.1
    // and not 2.9. An empty BWCE_APP_NAME is treated as no name.
    const std::vector<Case> cases = {
        {"variables and the -config file",
         {"java", "-config", "/app/bw.properties", "-Dwrapper.tra.file=/app/bwappnode.tra"},
         {"BW_HOME=/opt/tibco/bwce/2.8.1", "BWCE_APP_NAME=orders"},
         "TIBCO BusinessWorks Container Edition dom1 space1 node1",
         "2.8.1",
         "orders",
         ""},
        {"a home without a version",
         {"java", "-config", "/app/bw.properties"},
         {"BW_HOME=/opt/tibco/bwce/latest", "BWCE_APP_NAME=orders"},
         "TIBCO BusinessWorks Container Edition dom1 space1 node1",
         "(none)",
         "orders",
         "'Tibco BW Container Edition version' from BW_HOME variable"},
        {"home from the .tra file, name from the ear",
         {"java", "-Dwrapper.tra.file=/app/bwappnode.tra", "-ear", "/app/orders.ear"},
         {},
         "TIBCO BusinessWorks Container Edition",
         "2.9",
         "com.acme.orders",
         "'Domain Name' from property file"},
        {"no application name",
         {"java", "-Dwrapper.tra.file=/app/bwappnode.tra", "-config", "/app/bw.properties"},
         {"BWCE_APP_NAME="},
         "TIBCO BusinessWorks",
         "2.9",
         "(none)",
         ""},
        {"no home",
         {"java", "-config", "/app/bw.properties", "-ear", "/app/orders.ear"},
         {},
         "TIBCO BusinessWorks",
         "(none)",
         "com.acme.orders",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clogtest::CLogCapture log;
        Calculation calc(kEditionOnly);
        calc.exe("/usr/lib/jvm/bin/java").args(c.arguments).env(c.environment).workDir("/app");
        // All three files exist in every case, so differences in the results come only from the
        // arguments and the environment.
        calc.write("/app/bw.properties", "bwce.edition=bwcf\nbw.domain=dom1\nbw.appspace=space1\n"
                                         "bw.appnode=node1\n");
        calc.write("/app/bwappnode.tra", "BW_HOME=/opt/tibco/bwce/2.9\n");
        calc.zip("/app/orders.ear", {{"META-INF/MANIFEST.MF",
                                      "TIBCO-BW-Edition: bwcf\r\nBundle-SymbolicName: "
                                      "com.acme.orders\r\n"}});
        ASSERT_TRUE(pg_detectTibcoBw(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_JAVA);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_CE_VERSION), c.version);
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_CE_APP_NAME), c.appName);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains("Could not detect " + c.warning));
        }
    }
}

TEST(TibcoBw, TraOptionsForDeclarativeGrouping)
{
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch / "engine.tra";
    // Covers both separators, a CRLF ending, doubled and trailing spaces, and a repeated
    // java.extended.properties key, whose options are added to the earlier ones. -Xmx1g, the bare
    // -D, the comment and the tibco.env line yield no option.
    pathtest::writeFile(path, "java.property.app.env prod\n"
                              "java.property.pool.size=12\r\n"
                              "java.extended.properties=-Xmx1g  -Dregion=eu -D -Dtrace=off \n"
                              "java.extended.properties -Dsecond=line\n"
                              "# java.property.commented out\n"
                              "tibco.env.BW_HOME=/opt/tibco\n");
    PgTraOptions options = pg_readTraOptions(path.c_str());
    // Copies the strings, so the comparison doesn't depend on memory that pg_freeTraOptions
    // releases. File order is kept.
    std::vector<std::string> texts(options.options, options.options + options.count);
    EXPECT_EQ(texts, (std::vector<std::string>{"-Dapp.env=prod", "-Dpool.size=12", "-Dregion=eu",
                                                "-Dtrace=off", "-Dsecond=line"}));
    pg_freeTraOptions(&options);
    EXPECT_EQ(options.count, 0u);

    // A file that can't be read gives an empty result, which may be passed to pg_freeTraOptions
    // like a filled one.
    PgTraOptions missing = pg_readTraOptions((scratch / "missing.tra").c_str());
    EXPECT_EQ(missing.count, 0u);
    pg_freeTraOptions(&missing);
    ASSERT_EQ(0, ::mkfifo((scratch / "fifo.tra").c_str(), 0600));
    PgTraOptions fifo = pg_readTraOptions((scratch / "fifo.tra").c_str());
    EXPECT_EQ(fifo.count, 0u);
    pg_freeTraOptions(&fifo);
}

} // namespace tibcotest
