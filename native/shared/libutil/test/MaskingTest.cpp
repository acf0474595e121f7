#include <util/Masking.h>

#include <CommandLineSecretCases.h>

#include <zq/argmask.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <pthread.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(UtilMasking, UrlCredentials)
{
    const struct {
        std::string_view text;
        bool keepScheme;
        std::string_view masked;
    } cases[] = {
        {"http://u:p@h:1/x", true, "http://<hidden>@h:1/x"},
        {"http://u:p@h:1/x", false, "<hidden>@h:1/x"},
        // A user name has the form of a scheme and stays with its colon.
        {"user:pw@host", true, "user:<hidden>@host"},
        {"user:pw@host", false, "<hidden>@host"},
        // The last '@' ends the user information.
        {"http://u:p@ss@h", true, "http://<hidden>@h"},
        {"socks5h://:p@h", true, "socks5h://<hidden>@h"},
        {"git+ssh.v-2://u@h", true, "git+ssh.v-2://<hidden>@h"},
        // No valid scheme: nothing of it stays, a "//" after the colon does.
        {"1http://u:p@h", true, "//<hidden>@h"},
        {"ht tp://u:p@h", true, "//<hidden>@h"},
        {"://u:p@h", true, "//<hidden>@h"},
        {"http:/u:p@h", true, "http:<hidden>@h"},
        // A colon behind the '@' is no scheme.
        {"u@h:8080", true, "<hidden>@h:8080"},
        // Nothing to hide.
        {"http://h:1/x", true, "http://h:1/x"},
        {"@h:1", true, "@h:1"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskUrlCredentials(c.text, c.keepScheme), c.masked)
            << '"' << c.text << "\" keepScheme " << c.keepScheme;
    }
}

TEST(UtilMasking, Passwords)
{
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"user=bob,password=s3cret&port=1", "user=bob,password=<hidden>&port=1"},
        {"Password:abc;def", "Password:<hidden>;def"},
        {"a password=1;b Password=2", "a password=<hidden>;b Password=<hidden>"},
        {"password=a&password=b", "password=<hidden>&password=<hidden>"},
        // Any case, and blanks around the separator, or blanks alone as the separator.
        {"PASSWORD=x", "PASSWORD=<hidden>"},
        {"PassWord=x\ny", "PassWord=<hidden>\ny"},
        {"password = x\ny", "password = <hidden>\ny"},
        {"password= x", "password= <hidden>"},
        {"password\t:\tx", "password\t:\t<hidden>"},
        {"--password x\n--user y", "--password <hidden>\n--user y"},
        // A key inside a longer name counts; a character right after it is taken as separator.
        {"db_password=abc", "db_password=<hidden>"},
        {"password1=abc", "password1<hidden>"},
        // No value: nothing to hide.
        {"password=", "password="},
        {"password = ", "password = "},
        {"password", "password"},
        {"passwords are fine", "passwords are fine"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskPasswords(c.text), c.masked) << '"' << c.text << '"';
    }
}

// The forms in which options, environments, command lines and server texts carry a secret.
TEST(UtilMasking, PasswordsInQuotedJsonAndLineForms)
{
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        // JSON: the key's closing quote, then ':' with or without blanks, then a string.
        {R"({"password": "hunter2"})", R"({"password": "<hidden>"})"},
        {R"({"user":"bob","password":"hunter2","port":1})",
         R"({"user":"bob","password":"<hidden>","port":1})"},
        {R"({"db_Password" : "a b c"})", R"({"db_Password" : "<hidden>"})"},
        // Escapes stay inside the value: an escaped quote does not end it, an escaped
        // backslash before the closing quote does not hide the end.
        {R"({"password": "a\"b, c", "x": 1})", R"({"password": "<hidden>", "x": 1})"},
        {R"({"password": "a\\", "x": "y"})", R"({"password": "<hidden>", "x": "y"})"},
        {R"({"password": 12345, "x": 1})", R"({"password": <hidden>, "x": 1})"},
        // JSON kept as a string inside JSON or a log line: every quote is escaped once.
        {R"("{\"password\": \"hunter2 x\", \"u\": 1}")",
         R"("{\"password\": \"<hidden>\", \"u\": 1}")"},
        {R"("{\"password\":\"a\\\"b\"}")", R"("{\"password\":\"<hidden>\"}")"},
        // Python's rendering of a dict.
        {"{'password': 'correct horse'}", "{'password': '<hidden>'}"},
        // A quoted value is one value, blanks and all.
        {R"(password="correct horse battery")", R"(password="<hidden>")"},
        {R"(password = "correct horse" next)", R"(password = "<hidden>" next)"},
        {"password='correct horse',x=1", "password='<hidden>',x=1"},
        {R"(password="unterminated value, rest)", R"(password="<hidden>)"},
        // key: value and key = value, and line breaks around the separator.
        {"password: hunter2", "password: <hidden>"},
        {"password = hunter2;x", "password = <hidden>;x"},
        {"password\n= hunter2", "password\n= <hidden>"},
        {"password\r\n: hunter2\r\n", "password\r\n: <hidden>\r\n"},
        {"password =\n  hunter2", "password =\n  <hidden>"},
        // Header and line forms: a line break, tab or other white space ends the value.
        {"Host: h\r\nX-Db-Password: s3cret\r\nAccept: */*\r\n",
         "Host: h\r\nX-Db-Password: <hidden>\r\nAccept: */*\r\n"},
        {"password=a\r\nuser=b\npassword=c\n", "password=<hidden>\r\nuser=b\npassword=<hidden>\n"},
        // Nothing to hide.
        {R"({"password": ""})", R"({"password": ""})"},
        {R"(["password", "user"])", R"(["password", "user"])"},
        {R"({"password"})", R"({"password"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskPasswords(c.text), c.masked) << '"' << c.text << '"';
    }
}

// Whatever a secret value holds, no byte of it stays: blanks and commas are part of a value
// without quotes, and a JSON array or object is one value.
TEST(UtilMasking, SecretValuesAreHiddenWhole)
{
    const struct {
        std::string text;
        std::string masked;
    } passwords[] = {
        {"password = my secret phrase", "password = <hidden>"},
        {"password=abc,def", "password=<hidden>"},
        {"password=abc, def\nuser=bob", "password=<hidden>\nuser=bob"},
        {"password: s3 cret  \r\nHost: h", "password: <hidden>  \r\nHost: h"},
        // A query or a list of settings: '&' and ';' end the value.
        {"a=1;password=p q,r;b=2", "a=1;password=<hidden>;b=2"},
        {"/login?user=bob&password=s,3&next=/", "/login?user=bob&password=<hidden>&next=/"},
        {"password=,x", "password=<hidden>"},
        // JSON: a value to its end, arrays and objects whole, brackets in strings ignored.
        {R"({"password": ["a", "b", "c"], "user": "bob"})",
         R"({"password": <hidden>, "user": "bob"})"},
        {R"({"password": {"old": "x]", "new": ["y}", 2]}, "n": 1})",
         R"({"password": <hidden>, "n": 1})"},
        {R"({"password": [[1, 2], [3]], "x": [4]})", R"({"password": <hidden>, "x": [4]})"},
        {R"({"password": 12 34, "x": true})", R"({"password": <hidden>, "x": true})"},
        {R"({"password": true})", R"({"password": <hidden>})"},
        {R"(["a", {"password": null}])", R"(["a", {"password": <hidden>}])"},
        {R"("{\"password\": [\"a\", \"b]\"], \"u\": 1}")",
         R"("{\"password\": <hidden>, \"u\": 1}")"},
        {"{'password': ['a', 'b'], 'x': 1}", "{'password': <hidden>, 'x': 1}"},
        {"{\"password\": [\n  \"a\",\n  \"b\"\n],\n\"x\": 1}",
         "{\"password\": <hidden>,\n\"x\": 1}"},
        // Never closed: the rest of the text.
        {R"({"password": ["a", "b")", R"({"password": <hidden>)"},
        // An array after an unquoted key is whole, and the line runs on behind it.
        {"password=[a; b] c\nx=1", "password=<hidden>\nx=1"},
    };
    for (const auto& c : passwords) {
        EXPECT_EQ(util::maskPasswords(c.text), c.masked) << '"' << c.text << '"';
    }

    const struct {
        std::string_view text;
        std::string_view masked;
    } tokens[] = {
        {"tenant_token=abc", "tenant_token=<hidden>"},
        {"ZQ_TENANT_TOKEN=abc def", "ZQ_TENANT_TOKEN=<hidden>"},
        {"TENANT-TOKEN: abc,def", "TENANT-TOKEN: <hidden>"},
        {R"({"tenant_token": "abc", "Tenant-Token": ["d", "e"]})",
         R"({"tenant_token": "<hidden>", "Tenant-Token": <hidden>})"},
        {"Authorization: Api-Token dt0c01.ABC.DEF\r\nHost: h",
         "Authorization: <hidden>\r\nHost: h"},
        {"curl -H 'Authorization: Api-Token abc' https://h/api",
         "curl -H 'Authorization: <hidden>"},
        {"authorization=Bearer abc", "authorization=<hidden>"},
        {"X-Api-Token: abc", "X-Api-Token: <hidden>"},
        {"Api-Token abc", "Api-Token <hidden>"},
        {"tenant token=abc", "tenant token=abc"},
    };
    for (const auto& c : tokens) {
        EXPECT_EQ(util::maskTenantToken(c.text), c.masked) << '"' << c.text << '"';
    }
}

TEST(UtilMasking, AfterKeyWithOtherKeys)
{
    std::string text = "token: abc&TOKEN=def;token";
    util::maskAfterKey(text, "token", 5);
    EXPECT_EQ(text, "token: <hidden>&TOKEN=<hidden>;token");

    // Only the given length of the key counts.
    text = "key=1\nKEY:2";
    util::maskAfterKey(text, "key=ignored", 3);
    EXPECT_EQ(text, "key=<hidden>\nKEY:<hidden>");

    // An empty key finds nothing.
    text = "a=b";
    util::maskAfterKey(text, "", 0);
    EXPECT_EQ(text, "a=b");
    util::maskAfterKey(text, nullptr, 3);
    EXPECT_EQ(text, "a=b");

    // The replacement itself is not searched again.
    text = "hidden=1";
    util::maskAfterKey(text, "hidden", 6);
    EXPECT_EQ(text, "hidden=<hidden>");
}

TEST(UtilMasking, SecretArguments)
{
    const std::string_view keys[] = {"ZQ_API_TOKEN",
                                     "ZQ_PAAS_TOKEN",
                                     "ZQ_PROXY",
                                     "ZQ_LOG_COLLECTION_AUTH_TOKEN",
                                     "ZQ_CONNECTION_AUTH_TOKEN",
                                     "OTHER_SECRET"};
    std::vector<std::string> items = {
        "ZQ_PROXY=http://u:p@h:1",
        "ZQ_PROXY",
        "zq_proxy=http://u:p@h:1",
        "ZQ_PROXYX=1",
        "ZQ_API_TOKEN=",
        "ZQ_PAAS_TOKEN=a=b",
        // The alternative prefix of the same settings.
        "ZEMBO_PROXY=http://u:p@h:1",
        "ZEMBO_CONNECTION_AUTH_TOKEN=abc",
        "ZEMBO_PROXYX=1",
        "ZEMBO_=1",
        // Only ZQ_ names have an alternative.
        "OTHER_SECRET=s",
        "ZEMBO_OTHER_SECRET=s",
        "PATH=/bin",
        "",
        "=x",
    };
    util::maskSecretArguments(items, keys, std::size(keys));
    const std::vector<std::string> expected = {
        "ZQ_PROXY=<hidden>",
        "ZQ_PROXY",
        "zq_proxy=http://u:p@h:1",
        "ZQ_PROXYX=1",
        "ZQ_API_TOKEN=<hidden>",
        "ZQ_PAAS_TOKEN=<hidden>",
        "ZEMBO_PROXY=<hidden>",
        "ZEMBO_CONNECTION_AUTH_TOKEN=<hidden>",
        "ZEMBO_PROXYX=1",
        "ZEMBO_=1",
        "OTHER_SECRET=<hidden>",
        "ZEMBO_OTHER_SECRET=s",
        "PATH=/bin",
        "",
        "=x",
    };
    EXPECT_EQ(items, expected);

    std::vector<std::string> untouched = {"ZQ_PROXY=x"};
    util::maskSecretArguments(untouched, keys, 0);
    EXPECT_EQ(untouched[0], "ZQ_PROXY=x");
}

TEST(UtilMasking, TenantToken)
{
    const struct {
        std::string_view text;
        std::string_view masked;
    } cases[] = {
        // The key and the value's quotes stay as written.
        {R"(TenantToken="abc123" x)", R"(TenantToken="<hidden>" x)"},
        {R"({"tenantToken": "tok123"})", R"({"tenantToken": "<hidden>"})"},
        {"tenanttoken = tok123", "tenanttoken = <hidden>"},
        {"tenantToken: tok123", "tenantToken: <hidden>"},
        {"tenanttoken:abc", "tenanttoken:<hidden>"},
        {"tenanttoken= x", "tenanttoken= <hidden>"},
        {"ZQ_TENANTTOKEN=abc\nZQ_TENANT=t", "ZQ_TENANTTOKEN=<hidden>\nZQ_TENANT=t"},
        {"tenanttoken=abc&more text", "tenanttoken=<hidden>&more text"},
        {"a=1, TENANTTOKEN=q;b=2", "a=1, TENANTTOKEN=<hidden>;b=2"},
        {"tenanttoken=a;tenanttoken=b\ntenanttoken=c", "tenanttoken=<hidden>;tenanttoken=<hidden>\n"
                                                       "tenanttoken=<hidden>"},
        {"mytenanttoken=abc", "mytenanttoken=<hidden>"},
        // No value.
        {R"(tenanttoken="" x)", R"(tenanttoken="" x)"},
        {"tenanttoken=", "tenanttoken="},
        {"tenant token=abc", "tenant token=abc"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskTenantToken(c.text), c.masked) << '"' << c.text << '"';
    }
}

TEST(UtilMasking, QueryValues)
{
    const struct {
        std::string_view url;
        std::string_view masked;
    } cases[] = {
        {"/a?x=1&y=&token=abc;z=2&flag#f=1",
         "/a?x=<hidden>&y=&token=<hidden>;z=<hidden>&<hidden>#f=1"},
        // An item without '=' may be a secret all by itself.
        {"/reset?3f9c2a7e", "/reset?<hidden>"},
        {"/p?secret#frag", "/p?<hidden>#frag"},
        {"/p?a=1;secret&b", "/p?a=<hidden>;<hidden>&<hidden>"},
        {"http://h:1/p?k=v=w", "http://h:1/p?k=<hidden>"},
        {"/p?&&a=b&", "/p?&&a=<hidden>&"},
        {"/p?", "/p?"},
        {"/p#x?a=b", "/p#x?a=b"},
        {"/p", "/p"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskQueryValues(c.url), c.masked) << '"' << c.url << '"';
    }
}

TEST(UtilMasking, PasswordValuesOfCommandLinesAndUrls)
{
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"app --password=s3cret --port=80", "app --password=<hidden>"},
        {"app -Password s3cret -v", "app -Password <hidden>"},
        {"app --pwd=y", "app --pwd=<hidden>"},
        {"app --db-passwd=x --pwd=y", "app --db-passwd=<hidden>"},
        {"app --api-token=t1 --client_secret=c2", "app --api-token=<hidden>"},
        {"app --client_secret=\"c 2\" -v", "app --client_secret=\"<hidden>\" -v"},
        {"app --key=k1", "app --key=<hidden>"},
        {"app http://user:pw@host:80/p?q=1 next", "app http://<hidden>@host:80/p?q=1 next"},
        {"a postgres://u@db/x and https://h/p@x", "a postgres://<hidden>@db/x and https://h/p@x"},
        {"app --port=80 run.py", "app --port=80 run.py"},
        {"", ""},
    };
    // An unquoted value may hold blanks, so it runs to the end of the line: what follows a
    // secret is hidden with it.
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskPasswordValues(c.text), c.masked) << '"' << c.text << '"';
    }
}

// Credentials a command line or a report line carries in headers and cookies, in the forms
// they are written: every one is hidden by the one rule, and texts without them stay as they are.
TEST(UtilMasking, HeaderAndCookieSecretsInEveryForm)
{
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        // Headers, as arguments joined by blanks: the value runs to the end of the line.
        {"curl -H Authorization: Bearer eyJhbGciOi.x.y https://h/api",
         "curl -H Authorization: <hidden>"},
        {"app --header=authorization:Basic dXNlcjpwYXNz", "app --header=authorization:<hidden>"},
        {"Proxy-Authorization: Negotiate abc\r\nHost: h",
         "Proxy-Authorization: <hidden>\r\nHost: h"},
        {"Authorization: Bearer abc\nHost: h", "Authorization: <hidden>\nHost: h"},
        {"X-Api-Key: k9 --verbose", "X-Api-Key: <hidden>"},
        // Quoted, the quotes keep the rest of the line.
        {"curl -H 'Authorization: Bearer abc' -v", "curl -H 'Authorization: <hidden>"},
        {"app --auth \"Authorization=Bearer a b\" -v", "app --auth \"Authorization=<hidden>"},
        // Cookies: every value of the list, ';' does not end it.
        {"curl --cookie session=abc123 https://h/", "curl --cookie <hidden>"},
        {"curl --cookie=session=abc123;theme=dark -v", "curl --cookie=<hidden>"},
        {"Cookie: sid=abc; csrf=def\nAccept: */*", "Cookie: <hidden>\nAccept: */*"},
        {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: <hidden>"},
        {"app --cookie 'sid=a; csrf=b' -v", "app --cookie '<hidden>' -v"},
        // JSON and JSON kept in a JSON string.
        {R"({"Authorization": "Bearer abc", "port": 80})",
         R"({"Authorization": "<hidden>", "port": 80})"},
        {R"({"cookie":"sid=a; b=c","x":1})", R"({"cookie":"<hidden>","x":1})"},
        {R"({"headers":"{\"Cookie\": \"sid=a\"}"})", R"({"headers":"{\"Cookie\": \"<hidden>\"}"})"},
        // Nothing secret.
        {"python app.py --port 8080 --workers=4", "python app.py --port 8080 --workers=4"},
        {"gunicorn -b 0.0.0.0:80 app:main", "gunicorn -b 0.0.0.0:80 app:main"},
        {"https://h/p?q=1&page=2", "https://h/p?q=1&page=2"},
        {"--cookie", "--cookie"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::maskPasswordValues(c.text), c.masked) << '"' << c.text << '"';
    }
}

std::vector<std::string> masked(std::vector<std::string> arguments)
{
    util::maskCommandLine(arguments);
    return arguments;
}

std::vector<std::string> withProgram(const char* program, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), program);
    return arguments;
}

// A secret in the argument after the option that names it: each argument is masked with its
// predecessor in view, case by case and all in one line.
TEST(UtilMaskCommandLine, SecretsAfterTheirOptionAndPlainArguments)
{
    for (const auto& c : commandlinecases::cases()) {
        EXPECT_EQ(masked(withProgram("python", c.arguments)), withProgram("python", c.shown))
            << c.arguments.front();
    }
    EXPECT_EQ(masked(withProgram("/usr/bin/python3", commandlinecases::allArguments())),
              withProgram("/usr/bin/python3", commandlinecases::allShown()));
}

TEST(UtilMaskCommandLine, FormsInsideOneArgumentAndAtTheEdges)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"app", "--DB_PASSWORD=x1", "-Dssl.keyStorePassword=x2", "--tenant_token:x3"},
         {"app", "--DB_PASSWORD=<hidden>", "-Dssl.keyStorePassword=<hidden>",
          "--tenant_token:<hidden>"}},
        {{"app", "--header=Cookie: a=1; b=2", "Authorization: Bearer abc"},
         {"app", "--header=Cookie: <hidden>", "Authorization: <hidden>"}},
        {{"app", "--db=postgres://al:pw@db/x", "--config={\"password\": \"p w\"}"},
         {"app", "--db=postgres://<hidden>@db/x", "--config={\"password\": \"<hidden>\"}"}},
        // An option after a secret option: the first had no value.
        {{"app", "--password", "--verbose", "--token"},
         {"app", "--password", "--verbose", "--token"}},
        // A bare user name after -u stays; a hidden value does not hide its successor.
        {{"curl", "-u", "bob", "--token", "t1", "next"},
         {"curl", "-u", "bob", "--token", "<hidden>", "next"}},
        // Words that hold a key name but are none.
        {{"app", "--bypass", "x", "--monkey", "y", "keyboard", "monkeys.txt", "--author", "z"},
         {"app", "--bypass", "x", "--monkey", "y", "keyboard", "monkeys.txt", "--author", "z"}},
        // Argument 0 is the program's name, never a value; "-pX" elsewhere is a group of flags.
        {{"--password", "x"}, {"--password", "x"}},
        {{"python", "-pX", "-p8080"}, {"python", "-pX", "-p8080"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked(c.arguments), c.shown);
    }
}

// The attached password ("-pX") is hidden where the program takes its password so.
TEST(UtilMaskCommandLine, ProgramsThatTakeAnAttachedPassword)
{
    EXPECT_EQ(
        masked({"/usr/bin/mysql", "-uroot", "-pMyPw6", "-h", "db", "shop"}),
        (std::vector<std::string>{"/usr/bin/mysql", "-uroot", "-p<hidden>", "-h", "db", "shop"}));
    EXPECT_EQ(masked({"mariadb-dump", "-pMaPw"}),
              (std::vector<std::string>{"mariadb-dump", "-p<hidden>"}));
    EXPECT_EQ(masked({"sshpass", "-pSsh1", "ssh", "h"}),
              (std::vector<std::string>{"sshpass", "-p<hidden>", "ssh", "h"}));
    EXPECT_EQ(
        masked({"redis-cli", "-a", "R3d", "-aR4d", "-p", "6379"}),
        (std::vector<std::string>{"redis-cli", "-a", "<hidden>", "-a<hidden>", "-p", "6379"}));
}

TEST(UtilMaskCommandLine, SecretArgumentNames)
{
    for (const char* name : {"--password",
                             "--db-pass",
                             "--pass",
                             "-PASSWD",
                             "--mysql_pwd",
                             "--passphrase",
                             "--client-secret",
                             "--secrets",
                             "--access-token",
                             "--bearer",
                             "--oauth",
                             "--Authorization",
                             "--api-key",
                             "--apikey",
                             "--cookie",
                             "--credentials",
                             "--private-key",
                             "--ssh_key",
                             "--key",
                             "--aws-secret-access-key",
                             "-Dssl.keyStorePassword"}) {
        EXPECT_TRUE(util::isSecretArgumentName(name)) << name;
    }
    for (const char* name : {"--port", "--keyboard", "--bypass", "--monkey", "--author",
                             "--keys-only", "--user", "-p", "-v", ""}) {
        EXPECT_FALSE(util::isSecretArgumentName(name)) << name;
    }
}

// The joined form of the process-group items: a blank inside an argument stands as "\ ".
TEST(UtilMaskCommandLine, JoinedLines)
{
    EXPECT_EQ(util::maskJoinedCommandLine("app -H Cookie:\\ a=b;\\ session=S3 --port 80"),
              "app -H Cookie:\\ <hidden> --port 80");
    EXPECT_EQ(util::maskJoinedCommandLine("app --api-key K1 --keyboard us"),
              "app --api-key <hidden> --keyboard us");
    // Quoted as a shell would, the arguments cannot be told apart: the line rule hides the rest.
    EXPECT_EQ(util::maskJoinedCommandLine("app -H 'Cookie: sid=abc; csrf=x9' -v"),
              "app -H 'Cookie: <hidden>");
    EXPECT_EQ(util::maskJoinedCommandLine("curl -H Authorization: Bearer eyJ.x https://h/"),
              "curl -H Authorization: <hidden>");
    EXPECT_EQ(util::maskJoinedCommandLine(""), "");
}

// The plain-C layers reach the same rule through zq/argmask.h, installed with this library.
TEST(UtilMaskCommandLine, TheCLayersUseTheSameRule)
{
    ASSERT_TRUE(zq_argmask_isInstalled());
    std::vector<std::string> arguments = withProgram("python", commandlinecases::allArguments());
    std::vector<char*> vector;
    for (std::string& argument : arguments) {
        vector.push_back(argument.data());
    }
    vector.push_back(nullptr);
    char** copy = zq_argmask_copy(vector.data());
    ASSERT_NE(copy, nullptr);
    std::vector<std::string> fromC;
    for (char** argument = copy; *argument != nullptr; ++argument) {
        fromC.emplace_back(*argument);
    }
    std::free(copy);
    EXPECT_EQ(fromC, masked(arguments));
    EXPECT_EQ(zq_argmask_copy(nullptr), nullptr);
}

TEST(UtilMasking, SecretEnvironmentNames)
{
    for (const char* name :
         {"DB_PASSWORD", "ZQ_API_TOKEN", "client_secret", "SSH_AUTH_SOCK", "AWS_ACCESS_KEY_ID",
          "GOOGLE_APPLICATION_CREDENTIALS", "MYSQL_PASSWD"}) {
        EXPECT_TRUE(util::isSecretEnvironmentName(name)) << name;
    }
    for (const char* name : {"PATH", "HOME", "ZQ_HOME", "LANG", ""}) {
        EXPECT_FALSE(util::isSecretEnvironmentName(name)) << name;
    }
}

// Masking runs on agent threads with small stacks, on texts such as the whole environment.
void* maskLongToken(void* result)
{
    const std::string text = "tenanttoken=" + std::string(1 << 20, 'x') + "\ntail";
    *static_cast<std::string*>(result) = util::maskTenantToken(text);
    return nullptr;
}

TEST(UtilMasking, TenantTokenWithLongValueOnSmallStack)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    std::string result;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, maskLongToken, &result), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(result, "tenanttoken=<hidden>\ntail");
}

// Support archives keep each masked value's length and a hint of its ends; keys that merely
// contain a secret word (proxy-password, authToken, client_secret) are masked as well.
TEST(UtilMasking, StarredSecretValues)
{
    const std::string token30 = "abcdefghijklmnopqrstuvwxyz0123";
    const struct {
        std::string text;
        std::string starred;
    } cases[] = {
        {"tenanttoken=" + token30, "tenanttoken=ab" + std::string(26, '*') + "23"},
        {"  tenanttoken = " + token30 + "  ", "  tenanttoken = ab" + std::string(26, '*') + "23  "},
        {"TenantToken " + token30, "TenantToken ab" + std::string(26, '*') + "23"},
        {"PROXY\thttp://u:pw@proxy.example:3128", "PROXY\tht" + std::string(26, '*') + "28"},
        // The value's length decides how much stays.
        {"proxy=12345", "proxy=*****"},
        {"proxy=123456", "proxy=1****6"},
        {"proxy=1234567", "proxy=1*****7"},
        {"proxy=12345678", "proxy=12****78"},
        // A carriage return (CRLF file) and trailing blanks are not part of the value.
        {"tenanttoken=abcdefgh\r", "tenanttoken=ab****gh\r"},
        {"proxy=abc \t\r", "proxy=*** \t\r"},
        // No value: unchanged.
        {"tenanttoken", "tenanttoken"},
        {"tenanttoken =  \t\r", "tenanttoken =  \t\r"},
        {"proxy", "proxy"},
        {"", ""},
        // Every key containing a secret word, any case, anywhere on the line.
        {"proxy-password=hunter22", "proxy-password=hu****22"},
        {"proxy_user=bob", "proxy_user=***"},
        {"ProxyPort=8080", "ProxyPort=****"},
        {"authToken: abc", "authToken: ***"},
        {"client_secret = s3cr3tvalue", "client_secret = s3*******ue"},
        {"db.Password=pw", "db.Password=**"},
        {"# set tenanttoken=abcdefgh", "# set tenanttoken=ab****gh"},
        {R"({"proxyPassword": "hunter22", "x": 1})", R"({"proxyPassword": "hu****22", "x": 1})"},
        // Unquoted, a value runs to the end of its line (or a '&' or ';'), blanks included.
        {"a=1 token=xyzxyzxyz b", "a=1 token=xy******* b"},
        // Other lines stay as they are.
        {"server=https://example.invalid/communication",
         "server=https://example.invalid/communication"},
        {"tenant=abc", "tenant=abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        util::starSecretValues(text);
        EXPECT_EQ(text, c.starred) << '"' << c.text << '"';
        EXPECT_EQ(text.size(), c.text.size()) << '"' << c.text << '"';
    }
}

} // namespace
