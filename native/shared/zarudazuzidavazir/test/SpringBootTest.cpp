#include "CalculationFixture.h"

#include <zarudazuzidavazir/pg/JavaCommandLine.h>
#include <zarudazuzidavazir/pg/SpringBoot.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace springboottest {

using calctest::Calculation;

struct CommandLineDeleter {
    void operator()(JavaCommandLine* record) const { pg_freeJavaCommandLine(record); }
};
using CommandLine = std::unique_ptr<JavaCommandLine, CommandLineDeleter>;

CommandLine parse(Calculation& calc)
{
    PgIdContext* ctx = calc.ctx();
    return CommandLine(pg_parseJavaCommandLine(ctx->fileAccess, 0, ctx->input->exePath,
                                               ctx->input->commandLine, false, false));
}

const std::string kJarLauncher = "org.springframework.boot.loader.JarLauncher";

std::string manifest(const std::string& mainClass, const std::string& startClass = "shop.App")
{
    std::string text = "Manifest-Version: 1.0\r\nMain-Class: " + mainClass + "\r\n";
    if (!startClass.empty()) {
        text += "Start-Class: " + startClass + "\r\n";
    }
    return text;
}

TEST(SpringBoot, LauncherCheck)
{
    struct Case {
        const char* what;
        const char* settings;
        std::vector<std::string> arguments;
        std::string jarManifest; // "": no jar written
        bool launcher;
    };
    const std::vector<Case> cases = {
        {"jar with the launcher", "", {"java", "-jar", "app.jar"}, manifest(kJarLauncher), true},
        {"jar with the new launcher", "", {"java", "-jar", "app.jar"},
         manifest("org.springframework.boot.loader.launch.WarLauncher"), true},
        {"jar of another application", "", {"java", "-jar", "app.jar"}, manifest("shop.Main"),
         false},
        {"launcher class on the class path", "",
         {"java", "-cp", "lib/*", "org.springframework.boot.loader.PropertiesLauncher"}, "", true},
        {"unreadable jar", "", {"java", "-jar", "missing.jar"}, "", false},
        {"switched off", "[general]\ndisableSpringBootGroupCalc on\n",
         {"java", "-jar", "app.jar"}, manifest(kJarLauncher), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calculation calc(c.settings);
        calc.exe("/usr/bin/java").args(c.arguments).workDir("/srv/app");
        if (!c.jarManifest.empty()) {
            calc.zip("/srv/app/app.jar", {{"META-INF/MANIFEST.MF", c.jarManifest}});
        }
        CommandLine commandLine = parse(calc);
        ASSERT_NE(commandLine, nullptr);
        EXPECT_EQ(pg_isSpringBootLauncher(calc.ctx(), commandLine.get()), c.launcher);
        EXPECT_EQ(pg_detectSpringBoot(calc.ctx(), commandLine.get()), c.launcher);
        EXPECT_EQ(calc.groupName().rfind("SpringBoot", 0) == 0, c.launcher)
            << "only a launch is named";
    }
}

struct NamingCase {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<std::pair<std::string, std::string>> files;          // of the process
    std::vector<std::pair<std::string, std::string>> jarEntries;     // of /srv/app/app.jar
    std::string groupName;
    std::string appName;
    std::string profile;
    std::string dummy;
};

const char* const kTwoDocuments = "spring:\n"
                                  "  application:\n"
                                  "    name: billing\n"
                                  "---\n"
                                  "spring:\n"
                                  "  profiles: prod\n"
                                  "  application:\n"
                                  "    name: billing-prod\n";

TEST(SpringBoot, NamesFromCommandLineAndConfiguration)
{
    const auto jar = [](std::vector<std::pair<std::string, std::string>> entries) {
        entries.insert(entries.begin(), {"META-INF/MANIFEST.MF", manifest(kJarLauncher)});
        return entries;
    };
    const std::vector<NamingCase> cases = {
        {"the command line names it; no file is read",
         {"java", "-jar", "app.jar", "--spring.application.name=orders",
          "--spring.profiles.active=dev,eu"},
         {},
         {{"/srv/app/application.yml", "spring:\n  application:\n    name: other\n"}},
         jar({}),
         "SpringBoot orders shop.App (eu)",
         "orders",
         "eu",
         "(none)"},
        {"the profile's document of application.yml",
         {"java", "-Dspring.profiles.active=prod", "-jar", "app.jar"},
         {},
         {{"/srv/app/application.yml", kTwoDocuments}},
         jar({}),
         "SpringBoot billing-prod shop.App (prod)",
         "billing-prod",
         "prod",
         "(none)"},
        {"the active profile set in the file",
         {"java", "-jar", "app.jar"},
         {},
         {{"/srv/app/config/application.yml", "spring:\n  profiles:\n    active: dev\n"
                                              "  application:\n    name: base\n"
                                              "---\nspring:\n  profiles: dev\n"
                                              "  application:\n    name: dev-app\n"}},
         jar({}),
         "SpringBoot dev-app shop.App (dev)",
         "dev-app",
         "dev",
         "(none)"},
        {"properties inside the jar",
         {"java", "-jar", "app.jar"},
         {},
         {},
         jar({{"BOOT-INF/classes/application.properties", "spring.application.name=inventory\n"}}),
         "SpringBoot inventory shop.App",
         "inventory",
         "(none)",
         "(none)"},
        {"a named configuration in a given location",
         {"java", "-jar", "app.jar", "--spring.config.location=file:/etc/svc/",
          "--spring.config.name=svc"},
         {},
         {{"/etc/svc/svc.properties", "spring.application.name=from-location\n"},
          {"/srv/app/application.properties", "spring.application.name=default-place\n"}},
         jar({}),
         "SpringBoot from-location shop.App",
         "from-location",
         "(none)",
         "(none)"},
        {"additional locations come first",
         {"java", "-Dspring.config.additional-location=extra/", "-jar", "app.jar"},
         {"SPRING_CONFIG_NAME=svc"},
         {{"/srv/app/extra/svc.properties", "spring.application.name=extra\n"},
          {"/srv/app/svc.properties", "spring.application.name=default-place\n"}},
         jar({}),
         "SpringBoot extra shop.App",
         "extra",
         "(none)",
         "(none)"},
        {"the application JSON",
         {"java", "-jar", "app.jar", "--spring.profiles.active=qa"},
         {R"(SPRING_APPLICATION_JSON='{"name": "json-app"}')"},
         {},
         jar({}),
         "SpringBoot json-app shop.App (qa)",
         "json-app",
         "qa",
         "(none)"},
        {"nothing found",
         {"java", "-jar", "app.jar"},
         {},
         {},
         {{"META-INF/MANIFEST.MF", manifest(kJarLauncher, "")}},
         "SpringBoot",
         "(none)",
         "(none)",
         "no-springboot-properties"},
        {"two jars on the class path",
         {"java", "-cp", "a.jar:b.JAR", kJarLauncher},
         {},
         {{"/srv/app/application.properties", "spring.application.name=unused\n"}},
         jar({}),
         "SpringBoot",
         "(none)",
         "(none)",
         "no-springboot-properties"},
        {"the properties launcher's main class",
         {"java", "-Dloader.main=shop.Main", "-cp", "app.jar",
          "org.springframework.boot.loader.PropertiesLauncher", "--spring.application.name=x"},
         {"SPRING_PROFILES_ACTIVE=a,b"},
         {},
         jar({}),
         "SpringBoot x shop.Main (b)",
         "x",
         "b",
         "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calculation calc;
        calc.exe("/usr/bin/java").args(c.arguments).env(c.environment).workDir("/srv/app");
        for (const auto& [name, content] : c.files) {
            calc.write(name, content);
        }
        calc.zip("/srv/app/app.jar", c.jarEntries);
        CommandLine commandLine = parse(calc);
        ASSERT_NE(commandLine, nullptr);
        ASSERT_TRUE(pg_detectSpringBoot(calc.ctx(), commandLine.get()));
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_SPRINGBOOT_APP_NAME), c.appName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_SPRINGBOOT_PROFILE_NAME), c.profile);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_DUMMY), c.dummy);
    }
}

TEST(SpringBoot, UnreadableConfigurationOnlyFailsItsCandidate)
{
    Calculation calc;
    calc.exe("/usr/bin/java").args({"java", "-jar", "app.jar"}).workDir("/srv/app");
    calc.zip("/srv/app/app.jar", {{"META-INF/MANIFEST.MF", manifest(kJarLauncher)}});
    calc.write("/srv/app/config/application.yml", "spring: [unclosed\n  application: {\n");
    calc.write("/srv/app/application.properties", "spring.application.name=fallback\n");
    CommandLine commandLine = parse(calc);
    ASSERT_NE(commandLine, nullptr);
    ASSERT_TRUE(pg_detectSpringBoot(calc.ctx(), commandLine.get()));
    EXPECT_EQ(calc.groupName(), "SpringBoot fallback shop.App");
}

} // namespace springboottest
