#include "CalculationFixture.h"

#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/WebServerDetectors.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace webservertest {

using calctest::Calculation;
using namespace std::string_literals;

struct ApacheCase {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<std::pair<std::string, std::string>> files;
    std::string groupName;
    std::string configPath; // "(none)": no configuration item
    std::string dummy;
};

TEST(ApacheDetector, ConfigurationFileNamesTheSite)
{
    const std::string compiled =
        "\x7f" "ELF junk\0-D HTTPD_ROOT=\"/etc/httpd\"\0-D SERVER_CONFIG_FILE=\"conf/httpd.conf\"\0"s;
    const std::vector<ApacheCase> cases = {
        {"an information run reads no configuration", {"httpd", "-V"}, {}, {},
         "Apache Web Server", "(none)", "(none)"},
        {"-f below the -d root", {"httpd", "-f", "conf/httpd.conf", "-d", "/srv/site"}, {}, {},
         "Apache Web Server site", "/srv/site/conf/httpd.conf", "(none)"},
        {"the last -f wins", {"apache2", "-f", "/a/x.conf", "-f", "/etc/apache2/apache2.conf"},
         {}, {}, "Apache Web Server apache2", "/etc/apache2/apache2.conf", "(none)"},
        {"attached -f and -d", {"httpd", "-fsites/shop/httpd.conf", "-d/var/www"}, {}, {},
         "Apache Web Server shop", "/var/www/sites/shop/httpd.conf", "(none)"},
        {"Oracle HTTP Server instance",
         {"httpd", "-DSSL"},
         {"ORACLE_INSTANCE=/u01/inst", "COMPONENT_CONFIG_PATH=/u01/inst/config/OHS/ohs1"},
         {},
         "Apache Web Server ohs1",
         "/u01/inst/config/OHS/ohs1/httpd.conf",
         "(none)"},
        {"compiled-in configuration below the compiled-in root", {"httpd", "-k", "start"}, {},
         {{"/usr/sbin/httpd", compiled}}, "Apache Web Server httpd", "/etc/httpd/conf/httpd.conf",
         "(none)"},
        {"a relative file without any root", {"httpd", "-f", "conf/httpd.conf"}, {},
         {{"/usr/sbin/httpd", "no compiled values"}}, "Apache Web Server", "(none)",
         "config-file-not-found"},
        {"nothing to go by", {"httpd"}, {}, {}, "Apache Web Server", "(none)",
         "config-file-not-found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calculation calc;
        calc.exe("/usr/sbin/" + c.arguments[0]).args(c.arguments).env(c.environment);
        for (const auto& [name, content] : c.files) {
            calc.write(name, content);
        }
        ASSERT_TRUE(pg_detectApache(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_APACHE);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_APACHE_CONFIG_PATH), c.configPath);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_DUMMY), c.dummy);
    }

    Calculation information;
    information.exe("/usr/sbin/httpd").args({"httpd", "-V"});
    ASSERT_TRUE(pg_detectApache(information.ctx()));
    EXPECT_EQ(information.groupItem(PG_ID_CALC_INPUT_KEY_EXE_PATH), "/usr/sbin/httpd");

    Calculation other;
    other.exe("/usr/sbin/lighttpd").args({"lighttpd", "-f", "/etc/l.conf"});
    EXPECT_FALSE(pg_detectApache(other.ctx()));
}

TEST(ApacheDetector, ConfigurationIsResolvedInsideTheRootAndMasked)
{
    Calculation absolute("[general]\nremoveIdsFromPaths on\n");
    absolute.exe("/usr/sbin/httpd").args({"httpd", "-f", "/etc/httpd/httpd.conf"});
    absolute.write("/srv/site-0a1b2c3d/conf/httpd.conf", "Listen 80\n");
    absolute.symlink("/srv/site-0a1b2c3d/conf", "/etc/httpd");
    ASSERT_TRUE(pg_detectApache(absolute.ctx()));
    const PgIdItem* item = absolute.findGroupItem(PG_ID_CALC_INPUT_KEY_APACHE_CONFIG_PATH);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->value, "/srv/site-0a1b2c3d/conf/httpd.conf")
        << "the link is read inside the process root";
    EXPECT_EQ(item->isPath, 1);
    EXPECT_EQ(absolute.groupName(), "Apache Web Server site-*");
}

// The executable of a process in a container may be a link whose absolute target means a file
// of the container: taken from the caller's side it would name the caller's own file.
TEST(ApacheDetector, ALinkOfTheProcessDoesNotReachTheCallersFiles)
{
    Calculation calc;
    // The caller's own file, reachable by that absolute path from the caller only.
    calc.write("/host/httpd", "SERVER_CONFIG_FILE=\"/etc/leak.conf\"\0"s);
    calc.exe("/usr/sbin/httpd").args({"httpd"});
    calc.symlink(calc.inRoot("/host/httpd"), "/usr/sbin/httpd");
    ASSERT_TRUE(pg_detectApache(calc.ctx()));
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_APACHE_CONFIG_PATH), "(none)");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_DUMMY), "config-file-not-found");
}

TEST(NginxDetector, NameAndVersionTextDecide)
{
    const std::string banner = std::string("\0nginx version: nginx/1.25.3\n\0", 30);
    struct Case {
        const char* name;
        std::string content;
        bool recognised;
    };
    const std::vector<Case> cases = {
        {"nginx", banner, true},
        {"nginx-1.25.3", banner, true},
        {"nginx1.25", banner, true},
        {"openresty", std::string("x\0nginx version: openresty/1.21\n", 32), true},
        {"nginx-debug", banner, true},
        {".nginx.bin", banner, true},
        {"nginx", std::string("\0Tengine version: Tengine/3.1.0\n", 32), true},
        {"nginx", "nginx version: " + std::string(60, 'v') + "\n", false},
        {"nginx", "no banner here", false},
        {"nginxx", banner, false},
        {"nginx-a1", banner, false},
        {"nginx-", banner, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.content.size()));
        Calculation calc;
        calc.exe(std::string("/usr/sbin/") + c.name).args({c.name, "-g", "daemon off;"});
        calc.write(std::string("/usr/sbin/") + c.name, c.content);
        ASSERT_EQ(pg_detectNginx(calc.ctx()), c.recognised);
        if (c.recognised) {
            EXPECT_EQ(calc.type(), PG_TYPE_NGINX);
            EXPECT_EQ(calc.groupName(), c.name);
            ASSERT_NE(calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME), nullptr);
            EXPECT_EQ(calc.findGroupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME)->ignored, 0);
        } else {
            EXPECT_EQ(calc.result().groupItems.count, 0u);
        }
    }

    Calculation missing;
    missing.exe("/usr/sbin/nginx").args({"nginx"});
    EXPECT_FALSE(pg_detectNginx(missing.ctx())) << "an executable that cannot be read";
}

TEST(NginxDetector, ALinkOfTheProcessDoesNotReachTheCallersFiles)
{
    Calculation calc;
    calc.write("/host/nginx", "nginx version: nginx/1.0\n");
    calc.exe("/usr/sbin/nginx").args({"nginx"});
    calc.symlink(calc.inRoot("/host/nginx"), "/usr/sbin/nginx");
    EXPECT_FALSE(pg_detectNginx(calc.ctx()));

    Calculation inside;
    inside.exe("/usr/sbin/nginx").args({"nginx"});
    inside.write("/opt/nginx/sbin/nginx", "nginx version: nginx/1.0\n");
    inside.symlink("/opt/nginx/sbin/nginx", "/usr/sbin/nginx");
    EXPECT_TRUE(pg_detectNginx(inside.ctx())) << "the container's own target is read";
}

TEST(EnvoyDetector, GroupsByTheExecutable)
{
    Calculation calc;
    calc.exe("/usr/local/bin/envoy").args({"envoy", "-c", "/etc/envoy.yaml"});
    ASSERT_TRUE(pg_detectEnvoy(calc.ctx()));
    EXPECT_EQ(calc.type(), PG_TYPE_ENVOY);
    EXPECT_EQ(calc.groupName(), "envoy");
    EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_EXE_PATH), "/usr/local/bin/envoy");

    Calculation other;
    other.exe("/usr/local/bin/envoy-proxy");
    EXPECT_FALSE(pg_detectEnvoy(other.ctx()));
}

TEST(VarnishDetector, InstanceNamesTheGroup)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string groupName;
        std::string instance;
    };
    const std::vector<Case> cases = {
        {{"varnishd", "-n", "/var/lib/varnish/"}, "Varnish Cache varnish", "/var/lib/varnish/"},
        {{"varnishd", "-n", "/var/lib/shop"}, "Varnish Cache shop", "/var/lib/shop"},
        {{"varnishd", "-n", "frontend"}, "Varnish Cache frontend", "frontend"},
        {{"varnishd", "-n", "/"}, "Varnish Cache /", "/"},
        {{"varnishd", "-a", ":80"}, "Varnish Cache", "(none)"},
        {{"vinyld", "-n", "edge"}, "Vinyl Cache edge", "edge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groupName);
        Calculation calc;
        calc.exe("/usr/sbin/" + c.arguments[0]).args(c.arguments);
        ASSERT_TRUE(pg_detectVarnish(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_VARNISH);
        EXPECT_EQ(calc.groupName(), c.groupName);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_VARNISH_INSTANCE_NAME), c.instance);
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_EXE_NAME), c.arguments[0]);
    }
    Calculation masked("[general]\nremoveIdsFromPaths on\n");
    masked.exe("/usr/sbin/VarnishD").args({"varnishd", "-n", "/var/lib/cache-20240101/"});
    ASSERT_TRUE(pg_detectVarnish(masked.ctx()));
    EXPECT_EQ(masked.groupName(), "Varnish Cache cache-*");

    Calculation other;
    other.exe("/usr/bin/varnishlog");
    EXPECT_FALSE(pg_detectVarnish(other.ctx()));
}

TEST(PhpDetectors, ServerApiNames)
{
    struct Case {
        const char* name;
        bool fpm;
        bool cgi;
    };
    const Case cases[] = {
        {"php-fpm", true, false},      {"php8.2-fpm", true, false},   {"php-fpm8.2", true, false},
        {"php-fpm-8.2", true, false},  {"php-cgi", false, true},      {"php7.4-cgi", false, true},
        {"php-fpmx", false, false},    {"phpx-fpm", false, false},    {"php-fpm-", false, false},
        {"php-fpm-8a", false, false},  {"phpfpm", false, false},      {"php", false, false},
        {"fpm-php", false, false},     {"php-cgi-7", false, true},    {"Php-fpm", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pg_isPhpSapiName(c.name, "fpm"), c.fpm) << c.name;
        EXPECT_EQ(pg_isPhpSapiName(c.name, "cgi"), c.cgi) << c.name;
    }
    EXPECT_FALSE(pg_isPhpSapiName(nullptr, "fpm"));

    Calculation fpm;
    fpm.exe("/usr/sbin/php-fpm8.2").args({"php-fpm: master process (/etc/php/8.2/fpm.conf)"});
    ASSERT_TRUE(pg_detectPhpFpm(fpm.ctx()));
    EXPECT_FALSE(pg_detectPhpCgi(fpm.ctx()));
    EXPECT_EQ(fpm.type(), PG_TYPE_PHP_FPM);
    EXPECT_EQ(fpm.groupName(), "PHP-FPM");
    EXPECT_EQ(fpm.groupItem(PG_ID_CALC_INPUT_KEY_EXE_PATH), "/usr/sbin/php-fpm8.2");

    Calculation cgi;
    cgi.exe("/usr/bin/php-cgi").args({"php-cgi"});
    ASSERT_TRUE(pg_detectPhpCgi(cgi.ctx()));
    EXPECT_EQ(cgi.type(), PG_TYPE_PHP_CGI);
    EXPECT_EQ(cgi.groupName(), "PHP-CGI");
}

TEST(PhpDetectors, CommandLineScriptAndBuiltinServer)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string script;
    };
    const std::vector<Case> cases = {
        {{"php", "artisan", "queue:work"}, "artisan"},
        {{"php", "-d", "memory_limit=1G", "-c", "/etc/php.ini", "bin/console"}, "bin/console"},
        {{"php", "-f", "cron.php"}, "cron.php"},
        {{"php", "-e", "", "-H", "worker.php"}, "worker.php"},
        {{"php", "-q", "--no-php-ini", "run.php"}, "run.php"},
        {{"php", "-S", "0.0.0.0:8000", "router.php"}, "(none)"},
        {{"php", "-a"}, "(none)"},
        {{"php", "-r", "echo 1;"}, "(none)"},
        {{"php", "-d"}, "(none)"},
        {{"php"}, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Calculation calc;
        calc.exe("/usr/bin/php8.3").args(c.arguments).workDir("/srv/app");
        ASSERT_TRUE(pg_detectPhpCli(calc.ctx()));
        EXPECT_EQ(calc.type(), PG_TYPE_PHP_CLI);
        EXPECT_EQ(calc.groupName(), "PHP-CLI");
        EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_PHP_CLI_SCRIPT_PATH), c.script);
        EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_PHP_CLI_WORKING_DIR), "/srv/app");
    }
    for (const char* name : {"php", "php.bin", "php7-zts", "php8.3"}) {
        Calculation calc;
        calc.exe(std::string("/usr/bin/") + name).args({name});
        EXPECT_TRUE(pg_detectPhpCli(calc.ctx())) << name;
    }
    for (const char* name : {"phpx", "php-fpm", "phpunit"}) {
        Calculation calc;
        calc.exe(std::string("/usr/bin/") + name).args({name});
        EXPECT_FALSE(pg_detectPhpCli(calc.ctx())) << name;
    }

    struct ServerCase {
        std::vector<const char*> arguments;
        bool server;
    };
    const std::vector<ServerCase> servers = {
        {{"php", "-S", "0.0.0.0:8000", nullptr}, true},
        {{"php", "-d", "x=1", "-S", "localhost:80", nullptr}, true},
        {{"php", "-i", "-S", "x", nullptr}, false},
        {{"php", "-v", nullptr}, false},
        {{"php", "server.php", nullptr}, false},
        {{"-S", nullptr}, false},
        {{nullptr}, false},
    };
    for (const auto& s : servers) {
        EXPECT_EQ(pg_isPhpBuiltinServer(const_cast<char* const*>(s.arguments.data())), s.server)
            << s.arguments.size();
    }
    EXPECT_FALSE(pg_isPhpBuiltinServer(nullptr));
}

TEST(IntegrationDetectors, IibExecutionGroupAndBroker)
{
    Calculation calc;
    calc.exe("/opt/ibm/iib/server/bin/DataFlowEngine")
        .args({"DataFlowEngine", "BROKER1", "1b2c3d4e-uuid", "ORDERS_EG"});
    ASSERT_TRUE(pg_detectIib(calc.ctx()));
    EXPECT_EQ(calc.type(), PG_TYPE_IIB);
    EXPECT_EQ(calc.groupName(), "IIB ORDERS_EG");
    EXPECT_EQ(calc.nodeName(), "BROKER1");
    EXPECT_EQ(calc.groupItem(PG_ID_CALC_INPUT_KEY_IIB_EXECUTION_GROUP_NAME), "ORDERS_EG");
    EXPECT_EQ(calc.nodeItem(PG_ID_CALC_INPUT_KEY_IIB_BROKER_NAME), "BROKER1");

    Calculation short_;
    short_.exe("/opt/ibm/iib/server/bin/DataFlowEngine").args({"DataFlowEngine", "B", "x"});
    EXPECT_FALSE(pg_detectIib(short_.ctx()));
}

TEST(IntegrationDetectors, ZovNeedsAProductMarker)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // beside the executable
        std::string executable;
        std::vector<std::string> arguments;
        bool recognised;
        std::string groupName;
    };
    const std::vector<Case> cases = {
        {"a broker file beside it", {{"bipBroker", "x"}}, "binary", {"IntegrationServer",
         "--name", "orders"}, true, "ZOV orders"},
        {"the server's name inside", {}, std::string("..\0ImbIntegrationServer\0", 24),
         {"IntegrationServer", "--work-dir", "/home/aceuser/ace-server"}, true,
         "ZOV ace-server"},
        {"no name", {{"DataFlowEngine", ""}}, "binary", {"IntegrationServer"}, true, "ZOV"},
        {"no marker", {{"README", "x"}}, "binary", {"IntegrationServer", "--name", "x"}, false,
         ""},
        {"the marker beyond the first MiB", {},
         std::string(1 << 20, 'x') + "ImbIntegrationServer", {"IntegrationServer"}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calculation calc;
        // Tested on the executable's own path, as the caller sees it.
        const std::string bin = calc.root() + "/ace/server/bin";
        std::filesystem::create_directories(bin);
        pathtest::writeFile(bin + "/IntegrationServer", c.executable);
        for (const auto& [name, content] : c.files) {
            pathtest::writeFile(bin + "/" + name, content);
        }
        calc.exe(bin + "/IntegrationServer").args(c.arguments);
        ASSERT_EQ(pg_detectZov(calc.ctx()), c.recognised);
        if (c.recognised) {
            EXPECT_EQ(calc.type(), PG_TYPE_IIB);
            EXPECT_EQ(calc.groupName(), c.groupName);
        }
    }
}

} // namespace webservertest
