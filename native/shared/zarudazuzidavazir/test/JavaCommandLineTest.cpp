#include "CLogCapture.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/JavaCommandLine.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace javacmdtest {

struct RecordDeleter {
    void operator()(JavaCommandLine* record) const { pg_freeJavaCommandLine(record); }
};
using Record = std::unique_ptr<JavaCommandLine, RecordDeleter>;

std::vector<std::string> list(char* const* items)
{
    std::vector<std::string> result;
    for (; items != nullptr && *items != nullptr; ++items) {
        result.emplace_back(*items);
    }
    return result;
}

std::string text(const char* value)
{
    return value != nullptr ? value : "(null)";
}

// Java command lines of a process whose files lie in a scratch directory (its working
// directory); the launcher is a fake "java" executable there.
class JavaCommandLineTest : public ::testing::Test {
protected:
    JavaCommandLineTest()
    {
        pathtest::writeFile(m_dir / "java", "");
        pathtest::writeFile(m_dir / "jsvc", "");
        pg_initFileAccess(&m_access, "", m_dir.path().c_str());
    }

    Record parse(std::vector<std::string> arguments, bool unwrap = true, bool expand = true,
                 const char* exe = "java")
    {
        m_arguments = std::move(arguments);
        m_argv.clear();
        for (auto& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);
        const std::string exePath = m_dir / exe;
        Record record(
            pg_parseJavaCommandLine(&m_access, 0, exePath.c_str(), m_argv.data(), unwrap, expand));
        if (record != nullptr) {
            EXPECT_EQ(static_cast<size_t>(record->jvmOptionCount), list(record->jvmOptions).size());
            EXPECT_EQ(static_cast<size_t>(record->appArgCount), list(record->appArgs).size());
        }
        return record;
    }

    pathtest::ScratchDirectory m_dir;
    PgIdFileAccess m_access{};
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
};

TEST_F(JavaCommandLineTest, SplitsTheCommandLineIntoItsParts)
{
    const struct {
        std::vector<std::string> arguments;
        const char* exe;
        const char* mainClass;
        const char* jarPath;
        const char* jarName;
        const char* module;
        const char* classPath;
        const char* modulePath;
        std::vector<std::string> jvmOptions;
        std::vector<std::string> appArgs;
    } cases[] = {
        {{"java", "-cp", "a.jar:b.jar", "acme.shop.Main", "x", "y"},
         "java",
         "acme.shop.Main",
         nullptr,
         nullptr,
         nullptr,
         "a.jar:b.jar",
         nullptr,
         {"-cp", "a.jar:b.jar"},
         {"x", "y"}},
        {{"java", "-jar", "/srv/app.jar", "--port", "8080"},
         "java",
         nullptr,
         "/srv/app.jar",
         "app.jar",
         nullptr,
         nullptr,
         nullptr,
         {"-jar"},
         {"--port", "8080"}},
        {{"java", "--module-path", "mods", "-m", "shop/acme.shop.Shop"},
         "java",
         "acme.shop.Shop",
         nullptr,
         nullptr,
         "shop/acme.shop.Shop",
         nullptr,
         "mods",
         {"--module-path", "mods", "-m"},
         {}},
        {{"java", "-Xmx1g", "--module=shop/acme.Main", "arg"},
         "java",
         "acme.Main",
         nullptr,
         nullptr,
         "shop/acme.Main",
         nullptr,
         nullptr,
         {"-Xmx1g", "--module=shop/acme.Main"},
         {"arg"}},
        {{"java", "--class-path=lib/*", "--add-opens", "java.base/java.lang=ALL", "Main"},
         "java",
         "Main",
         nullptr,
         nullptr,
         nullptr,
         "lib/*",
         nullptr,
         {"--class-path=lib/*", "--add-opens", "java.base/java.lang=ALL"},
         {}},
        {{"jsvc", "-user", "tomcat", "-pidfile", "/run/t.pid",
          "org.apache.catalina.startup.Bootstrap", "start"},
         "jsvc",
         "org.apache.catalina.startup.Bootstrap",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {"-user", "tomcat", "-pidfile", "/run/t.pid"},
         {"start"}},
        {{"java", "-user", "Main"},
         "java",
         "Main",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {"-user"},
         {}},
        {{"java", "-Xdisable-@files", "@args.txt", "Main"},
         "java",
         "Main",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {"-Xdisable-@files", "@args.txt"},
         {}},
    };
    for (const auto& c : cases) {
        const Record record = parse(c.arguments, true, true, c.exe);
        ASSERT_NE(record, nullptr) << c.arguments[1];
        EXPECT_EQ(text(record->mainClass), text(c.mainClass)) << c.arguments[1];
        EXPECT_EQ(text(record->jarPath), text(c.jarPath)) << c.arguments[1];
        EXPECT_EQ(text(record->jarName), text(c.jarName)) << c.arguments[1];
        EXPECT_EQ(text(record->module), text(c.module)) << c.arguments[1];
        EXPECT_EQ(text(record->classPath), text(c.classPath)) << c.arguments[1];
        EXPECT_EQ(text(record->modulePath), text(c.modulePath)) << c.arguments[1];
        EXPECT_EQ(list(record->jvmOptions), c.jvmOptions) << c.arguments[1];
        EXPECT_EQ(list(record->appArgs), c.appArgs) << c.arguments[1];
    }
}

TEST_F(JavaCommandLineTest, RefusesWhatIsNoJavaProgram)
{
    EXPECT_EQ(parse({"java", "-m", "-Xmx1g", "app"}), nullptr) << "a module name was expected";
    EXPECT_EQ(parse({"java", "--module=", "app"}), nullptr);
    EXPECT_EQ(parse({"java", "-Xmx1g", "-cp", "x"}), nullptr) << "no main class";
    EXPECT_EQ(parse({"java"}), nullptr);
    pathtest::writeFile(m_dir / "python3", "");
    EXPECT_EQ(parse({"python3", "Main"}, true, true, "python3"), nullptr);
    EXPECT_EQ(pg_parseJavaCommandLine(&m_access, 0, "/usr/bin/java", nullptr, true, true), nullptr);

    EXPECT_TRUE(pg_isJavaLauncherExe("/opt/jdk/bin/java"));
    EXPECT_TRUE(pg_isJavaLauncherExe("/usr/bin/JSVC.exec"));
    EXPECT_TRUE(pg_isJavaLauncherExe("gij"));
    EXPECT_FALSE(pg_isJavaLauncherExe("/usr/bin/javac"));
    // A link is judged by what it points to.
    const std::string link = m_dir / "launcher";
    ASSERT_EQ(::symlink((m_dir / "java").c_str(), link.c_str()), 0);
    EXPECT_TRUE(pg_isJavaLauncherExe(link.c_str()));
}

TEST_F(JavaCommandLineTest, ArgumentFilesAreExpandedInPlaceAndNested)
{
    pathtest::writeFile(m_dir / "outer.txt", "# options of the shop\n"
                                             "-Dname=\"my shop\" '-Dempty='\"\" @inner.txt\n"
                                             "\"-Dtab=a\\tb\" \"-Dlong=one\\\n"
                                             "    two\"\n"
                                             "-Dback=a\\b\n");
    pathtest::writeFile(m_dir / "inner.txt", "-cp lib acme.Main\n");
    const Record record = parse({"java", "-Xmx1g", "@outer.txt", "--verbose"});
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->mainClass, "acme.Main");
    EXPECT_STREQ(record->classPath, "lib");
    EXPECT_EQ(list(record->jvmOptions),
              (std::vector<std::string>{"-Xmx1g", "-Dname=my shop", "-Dempty=", "-cp", "lib"}));
    EXPECT_EQ(list(record->appArgs), (std::vector<std::string>{"-Dtab=a\tb", "-Dlong=onetwo",
                                                               "-Dback=a\\b", "--verbose"}));
    EXPECT_STREQ(pg_getJvmProperty(record->jvmOptions, "name"), "my shop");
    EXPECT_EQ(pg_getJvmProperty(record->jvmOptions, "NAME"), nullptr);
    EXPECT_STREQ(pg_getJvmPropertyCase(record->jvmOptions, "NAME", false), "my shop");

    char** copy = pg_copyJvmOptions(record->jvmOptions);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(list(copy), list(record->jvmOptions));
    std::free(copy);
}

TEST_F(JavaCommandLineTest, ArgumentFilesThatCannotBeReadStayArguments)
{
    clogtest::CLogCapture log;
    const Record missing = parse({"java", "@missing.txt", "Main"});
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing->mainClass, "Main");
    EXPECT_TRUE(log.contains("Could not read @file \"missing.txt\""));

    pathtest::writeFile(m_dir / "args.txt", "Other");
    const Record disabled = parse({"java", "@args.txt", "Main"}, true, false);
    ASSERT_NE(disabled, nullptr);
    EXPECT_STREQ(disabled->mainClass, "Main");
    EXPECT_TRUE(log.contains("\"@file\" handling is disabled"));

    const Record doubled = parse({"java", "@@args.txt", "Main"});
    ASSERT_NE(doubled, nullptr);
    EXPECT_STREQ(doubled->mainClass, "Main") << "\"@@\" is no argument file";

    // A FIFO would block the read: only regular files are argument files.
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    const Record fifo = parse({"java", "@fifo", "Main"});
    ASSERT_NE(fifo, nullptr);
    EXPECT_STREQ(fifo->mainClass, "Main");
}

TEST_F(JavaCommandLineTest, AnArgumentFileNamingItselfEnds)
{
    pathtest::writeFile(m_dir / "self.txt", "-Da=1 @self.txt");
    clogtest::CLogCapture log;
    const Record record = parse({"java", "@self.txt", "Main"});
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->mainClass, "Main");
    EXPECT_EQ(record->jvmOptionCount, PG_JAVA_ARG_FILES_MAX + 1)
        << "each expansion adds one option, the last file stays an argument";
    EXPECT_TRUE(log.contains("Could not read @file \"self.txt\""));
}

TEST_F(JavaCommandLineTest, LaunchersAreUnwrapped)
{
    const auto mainOf = [&](std::vector<std::string> arguments, bool unwrap = true) {
        const Record record = parse(std::move(arguments), unwrap);
        return record != nullptr ? text(record->mainClass) + "|" + text(record->jarName) + "|" +
                                       std::to_string(record->appArgCount)
                                 : std::string("no record");
    };
    const std::string simple = "org.tanukisoftware.wrapper.WrapperSimpleApp";
    const std::string startStop = "org.tanukisoftware.wrapper.WrapperStartStopApp";
    EXPECT_EQ(mainOf({"java", simple, "acme.Main", "a"}), "acme.Main|(null)|1");
    EXPECT_EQ(mainOf({"java", simple, "acme.Main", "a"}, false), simple + "|(null)|2");
    EXPECT_EQ(mainOf({"java", simple}), simple + "|(null)|0");
    EXPECT_EQ(mainOf({"java", startStop, "acme.Start", "1", "s1", "acme.Stop", "t"}),
              "acme.Start|(null)|1");
    EXPECT_EQ(mainOf({"java", startStop, "acme.Start", "3", "s1", "s2"}), startStop + "|(null)|4")
        << "a count not below the remaining arguments minus 2";
    EXPECT_EQ(mainOf({"java", startStop, "acme.Start", "x", "s1", "s2", "s3"}),
              startStop + "|(null)|5");
    EXPECT_EQ(mainOf({"java", "org.tanukisoftware.wrapper.WrapperJarApp", "/srv/shop.jar", "a"}),
              "(null)|shop.jar|1");
    EXPECT_EQ(mainOf({"java", simple, simple, "acme.Inner"}), "acme.Inner|(null)|0");

    std::filesystem::create_directories(m_dir.path() / "conf");
    pathtest::writeFile(m_dir / "conf/m2.conf",
                        "  # class worlds\n"
                        "main is  org.apache.maven.cli.MavenCli  from plexus.core\n"
                        "main is other from x\n");
    EXPECT_EQ(mainOf({"java", "-Dclassworlds.conf=conf/m2.conf",
                      "org.codehaus.plexus.classworlds.launcher.Launcher", "install"}),
              "org.apache.maven.cli.MavenCli|(null)|1");
    EXPECT_EQ(
        mainOf({"java", "-Dclassworlds.conf=missing.conf", "org.codehaus.classworlds.Launcher"}),
        "org.codehaus.classworlds.Launcher|(null)|0");

    // A configuration naming the launcher again ends after a bounded number of rounds.
    pathtest::writeFile(m_dir / "loop.conf", "main is org.codehaus.classworlds.Launcher from x\n");
    EXPECT_EQ(mainOf({"java", "-Dclassworlds.conf=loop.conf", "org.codehaus.classworlds.Launcher"}),
              "org.codehaus.classworlds.Launcher|(null)|0");
}

} // namespace javacmdtest
