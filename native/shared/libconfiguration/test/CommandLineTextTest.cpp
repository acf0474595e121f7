#include <agent/config/CommandLineText.h>

#include <CommandLineSecretCases.h>
#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The command line is that of the process, so the cases run this binary again with the
// arguments they need; the child prints its text between markers.

const std::vector<std::string> CHILD_ARGUMENTS = {
    "--gtest_filter=CommandLineTextChild.DISABLED_PrintsItsOwn", "--gtest_also_run_disabled_tests"};

TEST(CommandLineTextChild, DISABLED_PrintsItsOwn)
{
    bool mayBeTruncated = true;
    const std::string text = agent::config::getCommandLineText(&mayBeTruncated);
    std::cout << "<<<" << text << "|" << mayBeTruncated << ">>>" << std::endl;
}

struct ChildResult {
    std::string text;
    bool mayBeTruncated = false;
    bool ok = false;
};

/// Runs this binary with argv[0] and the extra arguments, and takes what the child printed.
ChildResult runChild(const std::string& argv0, const std::vector<std::string>& arguments)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> all = {argv0};
    all.insert(all.end(), CHILD_ARGUMENTS.begin(), CHILD_ARGUMENTS.end());
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        printed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    const bool ended = testsupport::reaped(pid, status);

    ChildResult result;
    const std::size_t begin = printed.find("<<<");
    const std::size_t end = printed.rfind(">>>");
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || begin == std::string::npos ||
        end == std::string::npos || end < begin + 5) {
        ADD_FAILURE() << "child failed: " << printed;
        return result;
    }
    result.text = printed.substr(begin + 3, end - begin - 5);
    result.mayBeTruncated = printed[end - 1] == '1';
    result.ok = true;
    return result;
}

TEST(CommandLineTextTest, ArgumentsBecomeOneTextWithSecretsHidden)
{
    const ChildResult child =
        runChild("python", {"my app.py", "--password=hunter2", "--Password", "two words",
                            "--db=postgres://alice:s3cret@db:5432/orders?x=1", "--tenanttoken",
                            "abc123", "-v"});
    ASSERT_TRUE(child.ok);
    EXPECT_EQ("python " + CHILD_ARGUMENTS[0] + " " + CHILD_ARGUMENTS[1] +
                  " my_app.py --password=<hidden> --Password <hidden> "
                  "--db=postgres://<hidden>@db:5432/orders?x=1 --tenanttoken <hidden> -v ",
              child.text);
    EXPECT_FALSE(child.mayBeTruncated);
}

// A value without quotes ends with its argument, commas and blanks in it included, however
// the argument was split.
TEST(CommandLineTextTest, SecretValuesEndWithTheirArgument)
{
    const ChildResult child = runChild(
        "python", {"--password=abc,def g", "--user=bob", "--tenant-token", "t1,t2",
                   "--note=a\npassword=x y", "--TENANT_TOKEN:q", "-H",
                   "Authorization: Bearer eyJ.abc", "--cookie", "sid=c00k; csrf=x9", "-v"});
    ASSERT_TRUE(child.ok);
    EXPECT_EQ("python " + CHILD_ARGUMENTS[0] + " " + CHILD_ARGUMENTS[1] +
                  " --password=<hidden> --user=bob --tenant-token <hidden> "
                  "--note=a_password=<hidden> --TENANT_TOKEN:<hidden> -H Authorization:_<hidden> "
                  "--cookie <hidden> -v ",
              child.text);
}

std::string blanksAsUnderscores(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

// A secret in the argument after the option that names it is hidden as well as the attached
// forms; what is plainly no secret stays.
TEST(CommandLineTextTest, SecretsAfterTheirOptionsAreHidden)
{
    const ChildResult child = runChild("python", commandlinecases::allArguments());
    ASSERT_TRUE(child.ok);
    std::string expected = "python " + CHILD_ARGUMENTS[0] + " " + CHILD_ARGUMENTS[1] + " ";
    for (const std::string& shown : commandlinecases::allShown()) {
        expected += blanksAsUnderscores(shown) + " ";
    }
    EXPECT_EQ(child.text, expected);
    for (const std::string& secret : commandlinecases::allSecrets()) {
        EXPECT_EQ(child.text.find(secret), std::string::npos) << secret;
    }
}

// A database client takes its password attached to "-p".
TEST(CommandLineTextTest, AttachedPasswordOfADatabaseClient)
{
    const ChildResult child = runChild("/usr/bin/mysql", {"-uroot", "-pMyPw6", "shop"});
    ASSERT_TRUE(child.ok);
    EXPECT_EQ(child.text, "/usr/bin/mysql " + CHILD_ARGUMENTS[0] + " " + CHILD_ARGUMENTS[1] +
                              " -uroot -p<hidden> shop ");
}

TEST(CommandLineTextTest, FlagsALineOfExactly4096Bytes)
{
    // argv[0], the test's own arguments and the padding with their NUL bytes fill 4096 bytes.
    const std::string argv0 = "python";
    std::size_t used = argv0.size() + 1;
    for (const std::string& argument : CHILD_ARGUMENTS) {
        used += argument.size() + 1;
    }
    const std::string padding(4096 - used - 1, 'x');
    const ChildResult exact = runChild(argv0, {padding});
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(4096U, exact.text.size());
    EXPECT_TRUE(exact.mayBeTruncated);
    EXPECT_EQ(padding + " ", exact.text.substr(exact.text.size() - padding.size() - 1));

    // One byte less is whole for sure.
    const ChildResult shorter = runChild(argv0, {padding.substr(1)});
    ASSERT_TRUE(shorter.ok);
    EXPECT_EQ(4095U, shorter.text.size());
    EXPECT_FALSE(shorter.mayBeTruncated);
}

} // namespace
