#include "CLogCapture.h"
#include "CalculationFixture.h"
#include "ElfTestSupport.h"

#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/RuntimeDetectors.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace runtimetest {

using calctest::Calculation;
using Files = std::vector<std::pair<std::string, std::string>>;

void writeAll(const Calculation& calc, const Files& files)
{
    for (const auto& [name, content] : files) {
        calc.write(name, content);
    }
}

TEST(NodeJsDetector, ExecutableNames)
{
    for (const char* name : {"node", "node18", "nodejs", "nodejs-18.12.1", "node-v18", "node_V20.1",
                             "node 18", ".node.bin", "nsolid", "node-18.1.22"}) {
        EXPECT_TRUE(pg_isNodeJsExeName(name)) << name;
    }
    for (const char* name : {"nodemon", "node123", "node-", "node-v", "node1.2.3.4", "node.1",
                             "node18.", "xnode", "node-18.123"}) {
        EXPECT_FALSE(pg_isNodeJsExeName(name)) << name;
    }
    EXPECT_FALSE(pg_isNodeJsExeName(nullptr));
}

TEST(NodeJsDetector, ScriptResolution)
{
    struct Case {
        std::vector<std::string> arguments;
        Files files;
        std::string script; // "": not recognised
        std::string groupName;
    };
    const std::vector<Case> cases = {
        {{"node", "--require", "./trace.js", "app.js"},
         {{"/srv/app/app.js", ""}, {"/srv/app/trace.js", ""}},
         "/srv/app/app.js",
         "app.js"},
        {{"node", "server"}, {{"/srv/app/server.js", ""}}, "/srv/app/server.js", "server.js"},
        {{"node", "--inspect=0.0.0.0", "inspect", "debug", "-r", "x", "main.js"},
         {{"/srv/app/main.js", ""}},
         "/srv/app/main.js",
         "main.js"},
        {{"node", "."},
         {{"/srv/app/package.json", R"({"name": "shop", "main": "lib/start"})"},
          {"/srv/app/lib/start.js", ""}},
         "/srv/app/lib/start.js",
         "shop"},
        {{"node", "svc"},
         {{"/srv/app/svc/package.json", R"({"main": "dist"})"},
          {"/srv/app/svc/dist/index.js", ""}},
         "/srv/app/svc/dist/index.js",
         "index.js"},
        {{"node", "web"}, {{"/srv/app/web/index.js", ""}}, "/srv/app/web/index.js", "index.js"},
        {{"node", "/opt/apm/interceptor.js", "worker.js"},
         {{"/opt/apm/interceptor.js", ""}, {"/srv/app/worker.js", ""}},
         "/srv/app/worker.js",
         "worker.js"},
        {{"node", "/opt/apm/interceptor.js"},
         {{"/opt/apm/interceptor.js", ""}},
         "/opt/apm/interceptor.js",
         "interceptor.js"},
        {{"node", "-e", "console.log(1)", "app.js"}, {{"/srv/app/app.js", ""}}, "", ""},
        {{"node", "--print", "1"}, {}, "", ""},
        {{"node", "missing.js"}, {}, "", ""},
        {{"node"}, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Calculation calc;
        calc.exe("/usr/bin/node").args(c.arguments).workDir("/srv/app");
        writeAll(calc, c.files);
        ASSERT_EQ(buildNodeJSIds(calc.ctx()), !c.script.empty());
        if (c.script.empty()) {
            EXPECT_EQ(calc.result().groupItems.count, 0u);
            continue;
        }
        EXPECT_EQ(calc.type(), PG_TYPE_NODEJS);
        EXPECT_EQ(calc.groupName(), c.groupName);
        if (calc.findGroupItem(PG_ID_CALC_INPUT_KEY_NODEJS_APP_NAME) == nullptr) {
            EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME), c.script);
            EXPECT_EQ(calc.findGroupItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME)->ignored, 0);
        } else {
            EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME), c.script);
        }
    }

    Calculation linked;
    linked.exe("/usr/bin/node").args({"node", "current/app.js"}).workDir("/srv");
    linked.write("/srv/releases/v2/app.js", "");
    linked.symlink("/srv/releases/v2", "/srv/current");
    ASSERT_TRUE(buildNodeJSIds(linked.ctx()));
    EXPECT_EQ(linked.groupItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME), "/srv/releases/v2/app.js")
        << "links are resolved inside the process root";
}

TEST(NodeJsDetector, PackageDirectoryAndScriptNameSetting)
{
    // The climb stops at the last node_modules directory of the script's path.
    Calculation tool;
    tool.exe("/usr/bin/node").args({"node", "/srv/app/node_modules/tool/bin/x.js"});
    tool.write("/srv/app/package.json", R"({"name": "app"})");
    tool.write("/srv/app/node_modules/tool/bin/x.js", "");
    ASSERT_TRUE(buildNodeJSIds(tool.ctx()));
    EXPECT_EQ(tool.groupName(), "x.js");
    EXPECT_EQ(tool.nodeItem(PG_ID_CALC_INPUT_KEY_NODEJS_APP_BASE_DIR), "(none)");

    Calculation boundary;
    boundary.exe("/usr/bin/node").args({"node", "/srv/app/node_modules/tool/bin/x.js"});
    boundary.write("/srv/app/node_modules/package.json", R"({"name": "modules"})");
    boundary.write("/srv/app/node_modules/tool/bin/x.js", "");
    ASSERT_TRUE(buildNodeJSIds(boundary.ctx()));
    EXPECT_EQ(boundary.groupName(), "modules") << "the node_modules directory itself is tested";

    struct Case {
        const char* settings;
        std::string groupName;
        std::string scriptItem;
        int ignored;
    };
    const std::vector<Case> cases = {
        {"", "shop", "/srv/app/bin/www", 1},
        {"[general]\naddNodejsScriptNameToPGI on\n", "bin/www (@acme/shop)", "bin/www", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Calculation calc(c.settings);
        calc.exe("/usr/bin/node").args({"node", "bin/www"}).workDir("/srv/app");
        calc.write("/srv/app/package.json", R"({"name": "@acme/shop", "version": "1.0.0"})");
        calc.write("/srv/app/bin/www", "");
        ASSERT_TRUE(buildNodeJSIds(calc.ctx()));
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_NODEJS_APP_NAME), "@acme/shop");
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME), c.scriptItem);
        EXPECT_EQ(calc.findGroupItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME)->ignored, c.ignored);
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_NODEJS_APP_BASE_DIR), "/srv/app");
        EXPECT_EQ(calc.findNodeItem(PG_ID_CALC_INPUT_KEY_NODEJS_APP_BASE_DIR)->ignored, c.ignored);
    }

    Calculation broken;
    broken.exe("/usr/bin/node").args({"node", "index.js"}).workDir("/srv/app");
    broken.write("/srv/app/package.json", "{\"name\": ");
    broken.write("/srv/app/index.js", "");
    ASSERT_TRUE(buildNodeJSIds(broken.ctx()));
    EXPECT_EQ(broken.groupName(), "index.js") << "an unparsable package.json names nothing";
    EXPECT_EQ(broken.nodeItem(PG_ID_CALC_INPUT_KEY_NODEJS_APP_BASE_DIR), "/srv/app");
}

TEST(NodeJsDetector, ProcessManagerScriptsNameTheApplication)
{
    const std::string container = "/usr/lib/node_modules/pm2/lib/ProcessContainerFork.js";
    struct Case {
        std::vector<std::string> environment;
        std::string groupName;
    };
    const std::vector<Case> cases = {
        {{"pm_exec_path=/srv/api/server.js"}, "api"},
        {{R"(pm2_env={"SECRET_TOKEN":"s3cr3t","pm_exec_path" : "/srv/api/server.js","x":1})"},
         "api"},
        {{R"(pm2_env={"SECRET_TOKEN":"s3cr3t"})"}, "pm2"},
        {{}, "pm2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groupName + std::to_string(c.environment.size()));
        clogtest::CLogCapture log;
        Calculation calc;
        calc.exe("/usr/bin/node").args({"node", container}).env(c.environment);
        calc.write(container, "");
        calc.write("/srv/api/server.js", "");
        calc.write("/srv/api/package.json", R"({"name": "api"})");
        ASSERT_TRUE(buildNodeJSIds(calc.ctx()));
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_FALSE(log.contains("s3cr3t")) << "the application's environment stays out of the log";
    }

    Calculation execjs;
    execjs.exe("/usr/bin/nodejs").args({"nodejs", "/tmp/execjs20240101-1-abc.js"});
    execjs.write("/tmp/execjs20240101-1-abc.js", "");
    ASSERT_TRUE(buildNodeJSIds(execjs.ctx()));
    EXPECT_EQ(execjs.groupName(), "execjs");
    EXPECT_EQ(execjs.groupItem(PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME), "execjs");
}

TEST(PythonDetector, ModuleScriptOrInterpreter)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string groupName;
        std::string groupIdName;
        std::string instanceIdName;
    };
    const std::vector<Case> cases = {
        {{"python3", "-m", "http.server", "8000"}, "http.server", "http.server", "http.server"},
        {{"python3", "-OOmcelery", "worker"}, "celery", "celery", "celery"},
        {{"python3", "-c", "print(1)"}, "Python", "Python /usr/bin/python3", "/usr/bin/python3"},
        {{"python3"}, "Python", "Python /usr/bin/python3", "/usr/bin/python3"},
        {{"python3", "-", "x.py"}, "Python", "Python /usr/bin/python3", "/usr/bin/python3"},
        {{"python3", "--help-env"}, "Python", "Python /usr/bin/python3", "/usr/bin/python3"},
        {{"python3", "-u", "-W", "ignore", "app.py"}, "app.py", "app.py", "/srv/app.py"},
        {{"python3", "-Wd", "-X", "dev", "", "manage.py", "runserver"}, "manage.py", "manage.py",
         "/srv/manage.py"},
        {{"python3", "--check-hash-based-pycs", "always", "run.py"}, "run.py", "run.py",
         "/srv/run.py"},
        {{"python3", "-m"}, "Python", "Python /usr/bin/python3", "/usr/bin/python3"},
        // Process titles.
        {{"gunicorn: worker [app]"}, "gunicorn: worker [app]", "gunicorn: worker [app]",
         "/srv/gunicorn: worker [app]"},
        {{"celery   worker  "}, "celery worker", "celery worker", "/srv/celery   worker"},
        {{"python3 /usr/bin/nova-api --config-file x"}, "Nova-API", "Nova-API",
         "/usr/bin/nova-api"},
        {{"/usr/bin/python3 -m x"}, "Python", "Python /usr/bin/python3", "/usr/bin/python3"},
        // OpenStack services.
        {{"python3", "/usr/bin/glance-manage"}, "Glance-manage", "Glance-manage",
         "/usr/bin/glance-manage"},
        {{"python3", "/usr/bin/neutron-rootwrap"}, "neutron-rootwrap", "neutron-rootwrap",
         "/usr/bin/neutron-rootwrap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        Calculation calc;
        calc.exe("/usr/bin/python3").args(c.arguments).workDir("/srv");
        ASSERT_TRUE(pg_detectPython(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_PYTHON);
        EXPECT_TRUE(calc.ctx()->osAgentStyleIds);
        EXPECT_EQ(calc.groupName(), c.groupName);
        ASSERT_NE(calc.ctx()->osAgentGroupIdName, nullptr);
        EXPECT_EQ(std::string(calc.ctx()->osAgentGroupIdName), c.groupIdName);
        ASSERT_NE(calc.ctx()->osAgentInstanceIdName, nullptr);
        EXPECT_EQ(std::string(calc.ctx()->osAgentInstanceIdName), c.instanceIdName);
    }

    Calculation module;
    module.exe("/usr/bin/python3.11").args({"python3.11", "-m", "http.server"});
    ASSERT_TRUE(pg_detectPython(module.ctx()));
    for (const PgIdItem* item : {module.findGroupItem(PG_ID_CALC_INPUT_KEY_PYTHON_MODULE),
                                 module.findNodeItem(PG_ID_CALC_INPUT_KEY_PYTHON_MODULE)}) {
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item->value, "http.server");
        EXPECT_EQ(item->ignored, 1);
    }

    Calculation script("[general]\nremoveIdsFromPaths on\n");
    script.exe("/usr/libexec/platform-python").args({"platform-python", "job-20240101.py"});
    script.workDir("/srv/jobs");
    script.write("/srv/real/job-20240101.py", "");
    script.symlink("/srv/real/job-20240101.py", "/srv/jobs/job-20240101.py");
    ASSERT_TRUE(pg_detectPython(script.ctx()));
    EXPECT_EQ(script.groupName(), "job-*.py");
    EXPECT_EQ(script.nodeItem(PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT_PATH),
              "/srv/real/job-20240101.py")
        << "resolved with links inside the process root";
    EXPECT_EQ(script.groupItem(PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT), "job-20240101.py");

    Calculation other;
    other.exe("/usr/bin/pypy3").args({"pypy3", "app.py"});
    EXPECT_FALSE(pg_detectPython(other.ctx()));
}

TEST(RubyDetector, ServerRootOrScript)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        Files files;
        std::string groupName;
        std::string scriptPath; // "(none)" for a server
        std::string appRoot;
    };
    const std::vector<Case> cases = {
        {{"ruby", "bin/rails", "server"}, {}, {{"/srv/app/bin/rails", ""}}, "rails",
         "/srv/app/bin/rails", "(none)"},
        {{"ruby", "-S", "rake", "db:migrate"}, {"PATH=/usr/local/bin:/usr/bin"},
         {{"/usr/bin/rake", ""}}, "rake", "/usr/bin/rake", "(none)"},
        {{"ruby", "-wS", "rake"}, {"RUBYPATH=/opt/ruby/bin", "PATH=/usr/bin"},
         {{"/usr/bin/rake", ""}, {"/opt/ruby/bin/rake", ""}}, "rake", "/opt/ruby/bin/rake",
         "(none)"},
        {{"ruby", "-S", "rake"}, {"PATH=/usr/bin"}, {{"/srv/app/rake", ""}}, "rake",
         "/srv/app/rake", "(none)"},
        {{"ruby", "-e", "puts 1", "app.rb"}, {}, {{"/srv/app/app.rb", ""}}, "ruby", "ruby",
         "(none)"},
        {{"ruby", "-I", "lib", "-r", "bundler/setup", "app.rb"}, {}, {{"/srv/app/app.rb", ""}},
         "app.rb", "/srv/app/app.rb", "(none)"},
        {{"ruby", "-Ilib", "-W:no-deprecated", "app.rb"}, {}, {{"/srv/app/app.rb", ""}}, "app.rb",
         "/srv/app/app.rb", "(none)"},
        {{"ruby", "--encoding", "UTF-8", "--disable=gems", "app.rb"}, {},
         {{"/srv/app/app.rb", ""}}, "app.rb", "/srv/app/app.rb", "(none)"},
        {{"ruby", "--dump=insns", "app.rb"}, {}, {{"/srv/app/app.rb", ""}}, "ruby", "ruby",
         "(none)"},
        {{"ruby", "--com", "x", "app.rb"}, {}, {{"/srv/app/app.rb", ""}}, "app.rb",
         "/srv/app/app.rb", "(none)"},
        {{"ruby", "-J-cp", "x.jar", "-J-Xmx1g", "app.rb"}, {}, {{"/srv/app/app.rb", ""}}, "app.rb",
         "/srv/app/app.rb", "(none)"},
        {{"ruby", "--", "-app.rb"}, {}, {{"/srv/app/-app.rb", ""}}, "-app.rb", "/srv/app/-app.rb",
         "(none)"},
        {{"ruby", "missing.rb"}, {}, {}, "ruby", "ruby", "(none)"},
        {{"ruby", "/usr/local/bin/puma", "-C", "config/puma.rb"}, {}, {}, "/srv/app/config/puma.rb",
         "(none)", "/srv/app/config/puma.rb"},
        {{"ruby", "/usr/bin/thin", "start"}, {}, {}, "/srv/app", "(none)", "/srv/app"},
        {{"ruby", "unicorn", "config.ru"}, {}, {}, "/srv/app/config.ru", "(none)",
         "/srv/app/config.ru"},
        {{"ruby", "/usr/lib/passenger/helper-scripts/rack-preloader.rb"}, {}, {}, "/srv/app",
         "(none)", "/srv/app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        Calculation calc;
        calc.exe("/usr/bin/ruby").args(c.arguments).env(c.environment).workDir("/srv/app");
        writeAll(calc, c.files);
        ASSERT_TRUE(pg_detectRuby(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_RUBY);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_RUBY_SCRIPT_PATH), c.scriptPath);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_RUBY_APP_ROOT_PATH), c.appRoot);
    }

    for (const char* name : {"ruby", "ruby2.7", "ruby3", ".ruby.bin", ".ruby.binx"}) {
        Calculation calc;
        calc.exe(std::string("/usr/bin/") + name).args({name});
        EXPECT_TRUE(pg_detectRuby(calc.ctx())) << name;
    }
    for (const char* name : {"rubyx", "jruby", "ruby-3"}) {
        Calculation calc;
        calc.exe(std::string("/usr/bin/") + name).args({name});
        EXPECT_FALSE(pg_detectRuby(calc.ctx())) << name;
    }
    Calculation noArguments;
    noArguments.exe("/usr/bin/ruby").args({});
    EXPECT_FALSE(pg_detectRuby(noArguments.ctx()));
    EXPECT_FALSE(pg_addRubyIds(noArguments.ctx(), nullptr));
}

TEST(DotNetDetector, ApplicationOfTheHost)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string groupName;
        std::string command;
        std::string commandPath;
    };
    const std::vector<Case> cases = {
        {{"dotnet", "exec", "--runtimeconfig", "x.json", "app.dll"}, "x.json", "x.json",
         "/srv/x.json"},
        {{"dotnet", "bin/Shop.Api.dll"}, "Shop.Api.dll", "Shop.Api.dll", "/srv/bin/Shop.Api.dll"},
        {{"dotnet", "--info"}, "--info", "--info", "/srv/--info"},
        {{"dotnet", "EXEC", "-d"}, "-d", "-d", "/srv/-d"},
        {{"dotnet"}, "dotnet", "(none)", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Calculation calc;
        calc.exe("/usr/share/dotnet/dotnet").args(c.arguments).workDir("/srv");
        ASSERT_TRUE(pg_detectDotNet(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_DOTNET);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_DOTNET_COMMAND), c.command);
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_DOTNET_COMMAND_PATH), c.commandPath);
    }

    Calculation linked;
    linked.exe("/usr/bin/dotnet").args({"dotnet", "current/App.dll"}).workDir("/srv");
    linked.write("/srv/releases/7/App.dll", "");
    linked.symlink("/srv/releases/7", "/srv/current");
    ASSERT_TRUE(pg_detectDotNet(linked.ctx()));
    EXPECT_EQ(linked.nodeItem(PG_ID_CALC_INPUT_KEY_DOTNET_COMMAND_PATH), "/srv/releases/7/App.dll");

    // Without the runtime's metadata interface in this process, nothing else is .NET.
    Calculation own;
    own.exe("/usr/bin/myservice").args({"myservice"});
    own.ctx();
    EXPECT_FALSE(pg_detectDotNet(own.ctx()));
}

TEST(GoDetector, GoProgramsAndTheirNames)
{
    const std::string goStatic = elftest::elfBytes({true, 2, "", {".text", ".gopclntab"}});
    const std::string goDynamic = elftest::elfBytes(
        {true, 3, "/lib64/ld-linux-x86-64.so.2", {".gnu.hash", ".note.go.buildid"}});
    const std::string cProgram =
        elftest::elfBytes({true, 3, "/lib64/ld-linux-x86-64.so.2", {".text", ".gnu.hash"}});
    struct Case {
        std::string exe;
        std::vector<std::string> arguments;
        std::string content;
        std::string groupName; // "": not recognised
        int type;
        std::string extra; // RKE2_TYPE or monitoring configuration id
    };
    const std::vector<Case> cases = {
        {"/usr/bin/myapp", {"myapp"}, goStatic, "myapp", PG_TYPE_GO, "(none)"},
        {"/coredns", {"/coredns", "-conf", "/etc/coredns/Corefile"}, goStatic, "CoreDNS",
         PG_TYPE_GO, "(none)"},
        {"/bin/rke2", {"/bin/rke2 AGENT"}, goStatic, "RKE2 agent", PG_TYPE_GO, "agent"},
        {"/bin/rke2", {"rke2 server --config x"}, goStatic, "RKE2 server", PG_TYPE_GO, "server"},
        {"/bin/rke2", {"rke2", "server"}, goStatic, "rke2", PG_TYPE_GO, "(none)"},
        {"/opt/src/sorbanixsourceprometheus",
         {"sorbanixsourceprometheus", "--monitoring_config_id=cfg-1"},
         goDynamic,
         "Vostrelan Sorbanix Source Prometheus",
         PG_TYPE_ROROD,
         "cfg-1"},
        {"/usr/bin/cprog", {"cprog"}, cProgram, "", 0, ""},
        {"/usr/bin/script", {"script"}, "#!/bin/sh\n", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe + " " + c.arguments[0]);
        Calculation calc;
        calc.exe(c.exe).args(c.arguments);
        calc.write(c.exe, c.content);
        ASSERT_EQ(pg_detectGoProcess(calc.ctx()), !c.groupName.empty());
        if (c.groupName.empty()) {
            EXPECT_EQ(calc.result().groupItems.count, 0u);
            continue;
        }
        EXPECT_EQ(calc.type(), c.type);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME),
                  c.exe.substr(c.exe.rfind('/') + 1));
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_EXE_PATH), c.exe);
        EXPECT_EQ(calc.groupItem(c.type == PG_TYPE_ROROD
                                     ? PG_ID_CALC_INPUT_KEY_DATASOURCE_MONITORING_CONFIG_ID
                                     : PG_ID_CALC_INPUT_KEY_RKE2_TYPE),
                  c.extra);
        const PgIdItem* linkage = calc.findNodeItem(PG_ID_CALC_INPUT_KEY_LINKAGE);
        ASSERT_NE(linkage, nullptr);
        EXPECT_STREQ(linkage->value, c.content == goStatic ? "static" : "dynamic");
        EXPECT_EQ(linkage->ignored, 1);
    }

    // The name is the process's own name for its executable, not the link's target; the file
    // is read inside the process root.
    Calculation linked("[general]\nremoveIdsFromPaths on\n");
    linked.exe("/usr/local/bin/worker-0a1b2c3d").args({"worker"});
    linked.write("/opt/app/app-v2", goStatic);
    linked.symlink("/opt/app/app-v2", "/usr/local/bin/worker-0a1b2c3d");
    ASSERT_TRUE(pg_detectGoProcess(linked.ctx()));
    EXPECT_EQ(linked.groupName(), "worker-*");
    EXPECT_EQ(linked.groupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME), "worker-0a1b2c3d");

    Calculation missing;
    missing.exe("/usr/bin/gone").args({"gone"});
    EXPECT_FALSE(pg_detectGoProcess(missing.ctx()));
}

TEST(GoDetector, TheDynamizerIsGroupedAsItsTarget)
{
    const std::string goDynamic = elftest::elfBytes(
        {true, 3, "/lib64/ld-linux-x86-64.so.2", {".gnu.hash", ".note.go.buildid"}});
    Calculation calc;
    calc.exe("/opt/agent/sorbanixdynamizer").args({"sorbanixdynamizer"}).workDir("/srv");
    calc.env({"ZQ_DYNAMIZER_TARGET_EXE=bin/../bin/server"});
    calc.write("/opt/agent/sorbanixdynamizer", "not inspected as a Go program");
    calc.write("/srv/bin/server", goDynamic);
    ASSERT_TRUE(pg_detectGoProcess(calc.ctx()));
    EXPECT_EQ(calc.type(), PG_TYPE_GO);
    EXPECT_EQ(calc.groupName(), "server");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME), "server");
    EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_EXE_PATH), "/srv/bin/server");
    EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_LINKAGE), "dynamic");

    Calculation noTarget;
    noTarget.exe("/opt/agent/sorbanixdynamizer").args({"sorbanixdynamizer"});
    noTarget.write("/opt/agent/sorbanixdynamizer", elftest::elfBytes({true, 2, "", {".gopclntab"}}));
    EXPECT_FALSE(pg_detectGoProcess(noTarget.ctx()));
}

} // namespace runtimetest
