#include <zq/env.h>
#include <zq/file.h>
#include <zq/log.h>
#include <zq/proc.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string textOf(const zq_ProcText& text)
{
    return text.data == nullptr ? std::string() : std::string(text.data, text.length);
}

class TempDirProc {
public:
    TempDirProc()
    {
        std::string pattern = (fs::temp_directory_path() / "zqproc.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    TempDirProc(const TempDirProc&) = delete;
    TempDirProc& operator=(const TempDirProc&) = delete;
    ~TempDirProc()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// ---------------------------------------------------------------------------------------------
// The test process itself

TEST(ZqProcSelf, StackInfoAndCommandLine)
{
    zq_StackInfo info;
    ASSERT_EQ(getStackInfo(&info, 0), &info);
    EXPECT_NE(info.startStack, 0u);
    EXPECT_NE(info.argStart, 0u);
    EXPECT_GT(info.argEnd, info.argStart);

    const std::string expected = readWhole("/proc/self/cmdline");
    ASSERT_FALSE(expected.empty());
    const zq_ProcText own = getCmdLine(0, 1);
    ASSERT_NE(own.data, nullptr);
    EXPECT_EQ(textOf(own), expected);
    // Points into the process's own argument area: nothing was copied.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(own.data), info.argStart);

    size_t length = 0;
    const char* self = zq_proc_getSelfCmdLine(&length);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(std::string(self, length), expected);
    EXPECT_EQ(zq_proc_getSelfCmdLine(nullptr), self);

    char** argv = zq_proc_getSelfArgv();
    ASSERT_NE(argv, nullptr);
    std::string joined;
    for (char** arg = argv; *arg != nullptr; ++arg) {
        joined.append(*arg).push_back('\0');
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(zq_proc_getSelfArgv(), argv); // cached
    EXPECT_EQ(zq_proc_getArgv(), argv);
}

TEST(ZqProcSelf, IdsHostExecutableAndWorkingDirectory)
{
    EXPECT_EQ(zq_proc_getpid(), getpid());
    EXPECT_EQ(zq_proc_gettid(), static_cast<pid_t>(syscall(SYS_gettid)));
    pid_t otherThread = 0;
    std::thread([&] { otherThread = zq_proc_gettid(); }).join();
    EXPECT_NE(otherThread, zq_proc_gettid());
    EXPECT_GT(otherThread, 0);

    char expectedHost[256] = {};
    ASSERT_EQ(gethostname(expectedHost, sizeof(expectedHost) - 1), 0);
    zq_ProcText host = zq_proc_getHostName();
    ASSERT_NE(host.data, nullptr);
    EXPECT_EQ(textOf(host), expectedHost);
    EXPECT_EQ(host.length, strlen(host.data));
    free(host.data);

    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(std::string(zq_paths_get_exe()), exe);

    const std::string cwd = fs::current_path().string();
    ASSERT_NE(zq_paths_get_workdir(), nullptr);
    EXPECT_EQ(std::string(zq_paths_get_workdir()), cwd);
}

TEST(ZqProcSelf, EnvironmentBlocks)
{
    EXPECT_EQ(zq_proc_getEnviron(), environ);
    EXPECT_EQ(zq_proc_getEnvironBlock(), environ);

    // The block the kernel laid out at start-up, found behind the argument pointers.
    char** initial = zq_proc_getEnvironFromStack();
    ASSERT_NE(initial, nullptr);
    const std::string expected = readWhole("/proc/self/environ");
    std::string joined;
    for (char** entry = initial; *entry != nullptr; ++entry) {
        joined.append(*entry).push_back('\0');
    }
    EXPECT_EQ(joined, expected);
}

// Runs the check in a forked child; its exit code is the number of the first failed step.
int inChild(int (*check)(const std::string&), const std::string& argument)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(check(argument));
    }
    int status = -1;
    if (child < 0 || !testsupport::reaped(child, status) || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

struct DeletedDirectoryLog {
    bool sawWarning = false;
    static void write(unsigned level, const char* text, void* user)
    {
        if (level == ZQ_LOG_WARNING &&
            strstr(text, "process has a deleted working directory: ") != nullptr) {
            static_cast<DeletedDirectoryLog*>(user)->sawWarning = true;
        }
    }
};

int checkDeletedWorkingDirectory(const std::string& directory)
{
    if (chdir(directory.c_str()) != 0 || rmdir(directory.c_str()) != 0) {
        return 1;
    }
    DeletedDirectoryLog log;
    zq_log_resetListeners(); // nothing of the parent may be called here
    if (zq_log_addListener(nullptr, &DeletedDirectoryLog::write, &log) == 0) {
        return 2;
    }
    char found[ZQ_PATH_MAX];
    if (zq_paths_find_workdir(found) == nullptr) {
        return 3;
    }
    if (directory != found) {
        return 4;
    }
    return log.sawWarning ? 0 : 5;
}

TEST(ZqProcSelf, RemovedWorkingDirectoryLosesItsDeletedMark)
{
    TempDirProc temp;
    const std::string directory = temp.path() + "/gone";
    ASSERT_TRUE(fs::create_directory(directory));
    EXPECT_EQ(inChild(&checkDeletedWorkingDirectory, directory), 0);
}

// ---------------------------------------------------------------------------------------------
// Another process

// A child running /bin/sleep under a name full of parentheses and blanks, killed and reaped at
// the end.
class ZqProcChild : public testing::Test {
protected:
    void SetUp() override
    {
        // The kernel's command name is the file name: ") x (y) z" holds ')' and blanks.
        m_program = m_temp.path() + "/) x (y) z";
        fs::create_symlink("/bin/sleep", m_program);
        m_args = {m_program, "30", "7"};
        for (const std::string& arg : m_args) {
            m_expected.append(arg).push_back('\0');
        }

        m_child = fork();
        ASSERT_GE(m_child, 0);
        if (m_child == 0) {
            std::vector<char*> argv;
            for (std::string& arg : m_args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(m_program.c_str(), argv.data());
            _exit(127);
        }
        // Bounded wait until the exec has replaced the forked copy.
        const std::string cmdline = "/proc/" + std::to_string(m_child) + "/cmdline";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readWhole(cmdline) != m_expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(readWhole(cmdline), m_expected);
    }

    void TearDown() override
    {
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            int status = 0;
            waitpid(m_child, &status, 0);
        }
    }

    TempDirProc m_temp;
    std::string m_program;
    std::vector<std::string> m_args;
    std::string m_expected;
    pid_t m_child = -1;
};

TEST_F(ZqProcChild, StackInfoCountsFieldsFromTheLastParenthesis)
{
    zq_StackInfo info;
    getStackInfo(&info, m_child);
    ASSERT_NE(info.startStack, 0u);
    EXPECT_EQ(info.argEnd - info.argStart, m_expected.size());

    // The same numbers as a reader that splits the file by hand.
    const std::string stat = readWhole("/proc/" + std::to_string(m_child) + "/stat");
    std::vector<std::string> fields{"pid", "comm"};
    size_t at = stat.rfind(')') + 2;
    while (at < stat.size()) {
        const size_t blank = stat.find(' ', at);
        fields.push_back(stat.substr(at, blank - at));
        at = blank == std::string::npos ? stat.size() : blank + 1;
    }
    ASSERT_GE(fields.size(), 49u);
    EXPECT_EQ(info.startStack, std::stoull(fields[27]));
    EXPECT_EQ(info.argStart, std::stoull(fields[47]));
    EXPECT_EQ(info.argEnd, std::stoull(fields[48]));
}

TEST_F(ZqProcChild, CommandLineFromTheArgumentAreaAndFromTheStack)
{
    zq_ProcText line = getCmdLine(m_child, 1);
    EXPECT_EQ(textOf(line), m_expected);
    free(line.data);

    // Without the kernel's argument bounds the initial stack is walked.
    zq_StackInfo info;
    getStackInfo(&info, m_child);
    info.argStart = 0;
    info.argEnd = 0;
    line = zq_proc_readCmdLine(m_child, 1, info);
    EXPECT_EQ(textOf(line), m_expected);
    free(line.data);

    // 4-byte words do not fit a 64-bit process's stack: the walk finds no bounds.
    line = zq_proc_readCmdLine(m_child, 0, info);
    EXPECT_EQ(line.data, nullptr);
    EXPECT_EQ(line.length, 0u);
}

TEST_F(ZqProcChild, AReapedProcessHasNothing)
{
    kill(m_child, SIGKILL);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(m_child, status)) << "the child hung";
    const pid_t gone = m_child;
    m_child = -1;

    zq_StackInfo info{1, 2, 3};
    getStackInfo(&info, gone);
    EXPECT_EQ(info.startStack, 0u);
    EXPECT_EQ(info.argStart, 0u);
    EXPECT_EQ(info.argEnd, 0u);
    const zq_ProcText line = getCmdLine(gone, 1);
    EXPECT_EQ(line.data, nullptr);
    EXPECT_EQ(line.length, 0u);
}

// ---------------------------------------------------------------------------------------------
// Environment lookups

TEST(ZqEnv, FindsVariablesByWholeName)
{
    const char* entries[] = {
        "PATH=/bin", "FOOBAR=long", "Foo=bar",   "EMPTY=",    "noequals", "ZQ_A=1",
        "ZEMBO_A=2", "ZQ_E=",       "ZEMBO_E=e", "ZEMBO_B=b", nullptr};
    char* const* block = const_cast<char* const*>(entries);

    const struct {
        const char* name;
        bool caseSensitive;
        bool wantEntry;
        const char* want;
    } cases[] = {
        {"foo", false, false, "bar"},        {"FOO", false, false, "bar"},
        {"foo", true, false, nullptr},       {"Foo", true, true, "Foo=bar"},
        {"FOOB", false, false, nullptr}, // a name that only begins another one
        {"FO", false, false, nullptr},       {"EMPTY", false, false, ""},
        {"noequals", false, false, nullptr}, {"path", false, true, "PATH=/bin"},
    };
    for (const auto& c : cases) {
        const char* found = zq_env_find(block, c.name, c.caseSensitive, c.wantEntry);
        if (c.want == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            EXPECT_STREQ(found, c.want) << c.name;
        }
    }
    EXPECT_STREQ(zq_env_get(block, "foobar"), "long");
    EXPECT_EQ(zq_env_get(nullptr, "PATH"), nullptr);

    const struct {
        const char* name;
        bool rejectEmpty;
        const char* want;
        const char* fullName;
    } prefixed[] = {
        {"A", false, "1", "ZQ_A"},    // the first prefix wins
        {"B", false, "b", "ZEMBO_B"}, // the second one answers when the first is absent
        {"E", false, "", "ZQ_E"},     // empty counts as set
        {"E", true, nullptr, "ZQ_E"}, // ... unless rejected: the second is not consulted
        {"C", false, nullptr, ""},    {"a", false, "1", "ZQ_a"},
    };
    for (const auto& c : prefixed) {
        const char* value = zq_env_getPrefixed(block, c.name, c.rejectEmpty);
        if (c.want == nullptr) {
            EXPECT_EQ(value, nullptr) << c.name;
        } else {
            EXPECT_STREQ(value, c.want) << c.name;
        }
        char full[32] = "garbage";
        EXPECT_STREQ(zq_env_getPrefixedName(block, c.name, full, sizeof(full)), c.fullName);
    }

    // Names are cut to the lookup buffer: the cut name is looked up.
    const std::string longName(200, 'N');
    const std::string cutEntry = "ZQ_" + longName.substr(0, ZQ_ENV_NAME_MAX - 4) + "=cut";
    const char* longEntries[] = {cutEntry.c_str(), nullptr};
    EXPECT_STREQ(zq_env_getPrefixed(const_cast<char* const*>(longEntries), longName.c_str(), false),
                 "cut");
}

} // namespace
