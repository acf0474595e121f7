/*
 * Tests reading files whole or by lines, editing path names as text, and resolving paths inside a
 * root directory. Tests that need files build them in a TempTree, call the C functions on it and
 * compare results, errno or captured log lines. The resolution tests share a root full of links,
 * some of which lead out of it on the host, and check that lookups stay inside.
 */
#include <zq/file.h>
#include <zq/log.h>
#include <zq/paths.h>

#include "TempTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::HasSubstr;
using testing::Not;

using zqtest::TempTree;

// Collects the low-level log while it lives.
class LogCapture {
public:
    // The listener holds this object's address until the destructor removes it, which is why
    // copying is ruled out.
    LogCapture() { m_id = zq_log_addListener(nullptr, &LogCapture::write, this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { zq_log_removeListener(m_id); }

    std::string all()
    {
        // write() takes the same lock, so a line logged by another thread cannot change the vector
        // during the loop.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const auto& [level, line] : m_lines) {
            // The level comes first in each line; the expectations below search for texts such as
            // "4 Content of".
            text += std::to_string(level) + " " + line + "\n";
        }
        return text;
    }

private:
    // Static to fit the C callback type; `user` is the object that was given to
    // zq_log_addListener.
    static void write(unsigned level, const char* text, void* user)
    {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(level, text);
    }

    int m_id = 0;
    std::mutex m_mutex;
    std::vector<std::pair<unsigned, std::string>> m_lines;
};

std::string patterned(size_t size)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) {
        // The letters A to W repeat every 23 bytes. As 2048 is 89 * 23 + 1, a lost or repeated
        // block of 2048 bytes shifts the letters by one and shows up in a comparison.
        text[i] = static_cast<char>('A' + i % 23);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ZqFileContent, ReadsWholeFilesOfEverySize)
{
    TempTree tree;
    // The sizes lie on and around multiples of 2048, and an empty file must give an empty string,
    // not null.
    for (size_t size : {0, 1, 2047, 2048, 2049, 4096, 10000}) {
        SCOPED_TRACE(size);
        const std::string content = patterned(size);
        const std::string path = tree.write("f" + std::to_string(size), content);
        char* read = zq_readFileContent(path.c_str());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), content); // terminated right behind the data
        free(read);
    }
    EXPECT_EQ(zq_readFileContent(nullptr), nullptr);
}

TEST(ZqFileContent, LogsPathAndSizeButNeverTheContent)
{
    TempTree tree;
    const std::string path = tree.write("agent.conf", "tenanttoken=SECRET-VALUE\n");
    LogCapture log;
    char* read = zq_readFileContent(path.c_str());
    ASSERT_NE(read, nullptr);
    free(read);

    const std::string missing = tree.path("missing.conf");
    EXPECT_EQ(zq_readFileContent(missing.c_str()), nullptr);

    // Success is logged at level 4 with the byte count (25 with the line feed), failure at level 2
    // with the errno number.
    const std::string text = log.all();
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
    EXPECT_THAT(text, HasSubstr("4 Content of \"" + path + "\": 25 bytes"));
    EXPECT_THAT(text,
                HasSubstr("2 Failed to open file \"" + missing + "\": " + std::to_string(ENOENT)));
}

// A FIFO planted where a file of another process or container is read must not block us, and a
// device must not be read without end: both readers refuse anything but a regular file at once.
TEST(ZqFile, WholeFileReadersRefuseSpecialFilesAtOnce)
{
    TempTree tree;
    const std::string fifo = tree.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const struct {
        const char* name;
        std::string path;
        int error;
    } cases[] = {
        {"FIFO", fifo, EINVAL},
        {"endless device", "/dev/zero", EINVAL},
        {"directory", tree.path(""), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a FIFO for reading normally blocks until a writer comes, and here none does. The
        // calls run in a child process, which reports through its exit status because a failed
        // expectation there would not reach this process.
        EXPECT_EQ(zqtest::exitStatusInChild(
                      [&] {
                          char buffer[16];
                          // Cleared before each call, so that an error left by an earlier one
                          // cannot pass for the expected one.
                          errno = 0;
                          const bool intoRefused =
                              zq_file_readInto(c.path.c_str(), buffer, sizeof(buffer)) == -1 &&
                              errno == c.error;
                          errno = 0;
                          char* content = zq_readFileContent(c.path.c_str());
                          // errno is compared before free(), which might change it.
                          const bool contentRefused = content == nullptr && errno == c.error;
                          free(content);
                          return intoRefused && contentRefused ? 0 : 1;
                      },
                      5),
                  0);
    }
}

// /proc files are regular files of size 0: they read to their end. A file that goes on past the
// cap is refused rather than read into all the memory there is.
TEST(ZqFileContent, ProcFilesReadAndTheSizeCapHolds)
{
    char* status = zq_readFileContent("/proc/self/status");
    ASSERT_NE(status, nullptr);
    EXPECT_THAT(status, HasSubstr("Pid:"));
    free(status);

    TempTree tree;
    const std::string huge = tree.write("huge", "");
    // Growing the file by truncate writes no data, so a file one byte above the cap takes hardly
    // any disk space.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(ZQ_FILE_CONTENT_MAX) + 1), 0); // sparse
    errno = 0;
    EXPECT_EQ(zq_readFileContent(huge.c_str()), nullptr);
    EXPECT_EQ(errno, EFBIG);
    // One byte below the cap is still read. The content is all zero bytes, so the test looks at
    // the pointer alone.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(ZQ_FILE_CONTENT_MAX) - 1), 0);
    char* justBelow = zq_readFileContent(huge.c_str());
    ASSERT_NE(justBelow, nullptr);
    free(justBelow);
}

TEST(ZqFile, ReadIntoSizeSeekAndLink)
{
    TempTree tree;
    const std::string path = tree.write("data", "0123456789");
    char buffer[16] = {};
    // The buffer starts zeroed, so the comparison below works whether or not the call terminates
    // the text.
    EXPECT_EQ(zq_file_readInto(path.c_str(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer), "0123");
    EXPECT_EQ(zq_file_readInto(path.c_str(), buffer, sizeof(buffer)), 10);
    EXPECT_EQ(zq_file_readInto(nullptr, buffer, 4), -1);
    EXPECT_EQ(zq_file_readInto(tree.path("missing").c_str(), buffer, 4), -1);

    EXPECT_EQ(zq_file_size(path.c_str()), 10);
    EXPECT_EQ(zq_file_size(tree.path("missing").c_str()), -1);
    EXPECT_EQ(zq_file_size(nullptr), -1);

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Offset 7 of 10 leaves three bytes, fewer than the eight asked for next.
    EXPECT_EQ(zq_file_seek(fd, 7), 7);
    char tail[8] = {};
    EXPECT_EQ(zq_file_readFully(fd, tail, sizeof(tail)), 3); // stops at the end of the file
    EXPECT_EQ(std::string(tail), "789");
    zq_file_close(fd);
    EXPECT_EQ(zq_file_readFully(-1, tail, 1), -1);

    tree.link("link", "some/target");
    char target[ZQ_PATH_MAX];
    const ssize_t n = zq_file_readLink(tree.path("link").c_str(), target);
    ASSERT_EQ(n, 11);
    // Built from the returned length, so the check does not rely on a terminator behind the
    // target.
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "some/target");
    EXPECT_EQ(zq_file_readLink(path.c_str(), target), -1); // not a link
}

std::vector<std::string> readLines(const std::string& path, size_t bufferSize)
{
    std::vector<std::string> lines;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return lines;
    }
    std::vector<char> buffer(bufferSize);
    // The reader carries state from call to call: it starts zeroed and goes with the same buffer
    // and descriptor until the end.
    zq_LineReader reader{};
    // The bound ends the test even if the reader never returned null.
    for (int guard = 0; guard < 1000; ++guard) {
        const char* line = zq_file_readLine(buffer.data(), buffer.size(), fd, &reader);
        if (line == nullptr) {
            break;
        }
        // Copied at once, because the next call reuses the buffer.
        lines.emplace_back(line);
    }
    close(fd);
    return lines;
}

TEST(ZqFileReadLine, SplitsIntoLinesWithTheirLineFeeds)
{
    using Lines = std::vector<std::string>;
    // A buffer of n bytes gives pieces of at most n - 1 characters. With 6, "three" fills the
    // buffer and its line feed comes as a piece of its own; with 5, "abcdefghij" comes as "abcd",
    // "efgh" and "ij" with the line feed. In the last case "abcd" is already handed out when the
    // zero byte turns up in the next piece, so reading resumes at "k".
    const struct {
        std::string content;
        size_t bufferSize;
        Lines want;
    } cases[] = {
        {"a\nb\n", 64, {"a\n", "b\n"}},
        {"first\nlast", 64, {"first\n", "last"}},
        {"", 64, {}},
        {"\n\n", 64, {"\n", "\n"}},
        // Lines split across refills.
        {"one\ntwo\nthree\n", 6, {"one\n", "two\n", "three", "\n"}},
        // A line longer than the buffer comes in pieces.
        {"abcdefghij\nk\n", 5, {"abcd", "efgh", "ij\n", "k\n"}},
        {"abc", 3, {"ab", "c"}},
        // A line with a zero byte is skipped whole; the lines behind it are read.
        {"a=1\nb\0x=2\nc=3\n"s, 64, {"a=1\n", "c=3\n"}},
        {"\0\n\0\nlast"s, 64, {"last"}},
        {"first\nx\0"s, 64, {"first\n"}},
        // ... of a line in pieces, the pieces from the one with the zero byte on.
        {"abcdefg\0ij\nk\n"s, 5, {"abcd", "k\n"}},
    };
    TempTree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content) + " in " + std::to_string(c.bufferSize));
        const std::string path = tree.write("lines", c.content);
        EXPECT_EQ(readLines(path, c.bufferSize), c.want);
    }

    char buffer[2];
    zq_LineReader reader{};
    EXPECT_EQ(zq_file_readLine(buffer, sizeof(buffer), 0, &reader), nullptr); // too small
}

// A pipe delivers a line in as many pieces as it was written in; the reader waits for its
// line feed. Handing out "proxy" alone would make "_password=secret" a line of its own.
TEST(ZqFileReadLine, KeepsAPartialLineUntilItsLineFeedArrives)
{
    // The first piece has no line feed, so nothing is returned yet. The second completes
    // "proxy_password=secret" and leaves "next" waiting, which the third piece completes.
    zqtest::PiecewisePipe source({"proxy", "_password=secret\nnext", "\n"});
    char buffer[64];
    zq_LineReader reader{};
    std::vector<std::string> lines;
    while (const char* line = zq_file_readLine(buffer, sizeof(buffer), source.fd(), &reader)) {
        lines.emplace_back(line);
        // Zero because each line here is handed out complete with its line feed.
        EXPECT_EQ(reader.partial, 0);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"proxy_password=secret\n", "next\n"}));
    // The end of the pipe also returns null; `error` is what tells it from a failed read.
    EXPECT_EQ(reader.error, 0);
}

TEST(ZqFileReadLine, ReportsReadErrorsAndStaysDone)
{
    TempTree tree;
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // read error on demand.
    const int fd = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[32];
    zq_LineReader reader{};
    EXPECT_EQ(zq_file_readLine(buffer, sizeof(buffer), fd, &reader), nullptr);
    EXPECT_EQ(reader.error, EISDIR);
    // Once `done` is set the reader has finished, after an error just as at the end of the file.
    EXPECT_NE(reader.done, 0);
    close(fd);
}

TEST(ZqFileReadLine, UnbufferedReadsStopBehindTheLineFeed)
{
    TempTree tree;
    const std::string path = tree.write("u", "ab\ncdef");
    // No reader state is passed here, so the descriptor's own position must stay right behind each
    // line feed for the next call to start there.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Room for three characters and the NUL: "ab" with its line feed just fits, while "cdef" is
    // split into "cde" and "f".
    char buffer[4];
    ASSERT_NE(zq_file_readLineUnbuffered(buffer, sizeof(buffer), fd), nullptr);
    EXPECT_EQ(std::string(buffer), "ab\n");
    ASSERT_NE(zq_file_readLineUnbuffered(buffer, sizeof(buffer), fd), nullptr);
    EXPECT_EQ(std::string(buffer), "cde"); // size - 1 bytes
    ASSERT_NE(zq_file_readLineUnbuffered(buffer, sizeof(buffer), fd), nullptr);
    EXPECT_EQ(std::string(buffer), "f");
    EXPECT_EQ(zq_file_readLineUnbuffered(buffer, sizeof(buffer), fd), nullptr);
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// Path names

TEST(ZqPaths, NamesAndJoins)
{
    EXPECT_STREQ(zq_paths_basename("/a/b/c"), "c");
    EXPECT_STREQ(zq_paths_basename("c"), "c");
    EXPECT_STREQ(zq_paths_basename("/a/"), "");

    // A drive prefix counts as absolute when it is a letter, a colon and either kind of slash;
    // "C:" lacks the slash and "1:/" the letter.
    const struct {
        const char* path;
        bool absolute;
    } absolutes[] = {{"/", true},    {"/x", true},    {"C:\\x", true}, {"c:/", true},
                     {"C:", false},  {"1:/", false},  {"x", false},    {"", false},
                     {"./x", false}, {nullptr, false}};
    for (const auto& c : absolutes) {
        EXPECT_EQ(zq_paths_isAbsolute(c.path), c.absolute) << (c.path ? c.path : "(null)");
    }

    char out[16];
    // The name comes first and the directory second; a name that is already absolute ignores the
    // directory.
    EXPECT_STREQ(zq_paths_join("/abs", "/dir", out, sizeof(out)), "/abs");
    EXPECT_STREQ(zq_paths_join("rel", "/dir", out, sizeof(out)), "/dir/rel");
    // 16 bytes hold 15 characters and the NUL, and "/directory/a-lo" has exactly 15.
    EXPECT_STREQ(zq_paths_join("a-long-name", "/directory", out, sizeof(out)),
                 "/directory/a-lo"); // cut to the output

    // The root is put in front as it stands, so an empty directory gives "/rootname" without a
    // slash. An absolute name replaces the directory but stays below the root, and null parts
    // count as empty.
    const struct {
        const char* root;
        const char* directory;
        const char* name;
        const char* want;
    } joins[] = {
        {"/root", "/dir", "name", "/root/dir/name"}, {"", "/dir", "name", "/dir/name"},
        {"/root", "", "name", "/rootname"},          {"/root", "/dir", "/abs", "/root/abs"},
        {nullptr, nullptr, "name", "name"},
    };
    char joined[64];
    for (const auto& c : joins) {
        EXPECT_STREQ(zq_paths_join3(c.root, c.directory, c.name, joined, sizeof(joined)), c.want);
    }
    // A missing name or an output without room gives null instead of a partial path.
    EXPECT_EQ(zq_paths_join3("/r", "/d", nullptr, joined, sizeof(joined)), nullptr);
    EXPECT_EQ(zq_paths_join3("/r", "/d", "n", nullptr, 0), nullptr);

    // The result tells whether a slash was removed, so the second call returns false. A lone "/"
    // is kept, since cutting it would leave an empty path.
    char edit[16] = "/a/b/";
    EXPECT_TRUE(zq_paths_stripTrailingSlash(edit));
    EXPECT_STREQ(edit, "/a/b");
    EXPECT_FALSE(zq_paths_stripTrailingSlash(edit));
    char root[] = "/";
    EXPECT_FALSE(zq_paths_stripTrailingSlash(root));
    EXPECT_TRUE(zq_paths_cut_last_component(edit));
    EXPECT_STREQ(edit, "/a");
    char bare[] = "name";
    // Without a slash there is no component to cut; the text must stay as it is, which the last
    // check confirms.
    EXPECT_FALSE(zq_paths_cut_last_component(bare));
    zq_paths_adjust(bare);
    EXPECT_STREQ(bare, "name");
}

TEST(ZqPaths, NonDirectoryTypes)
{
    TempTree tree;
    tree.write("file", "x");
    tree.dir("dir");
    tree.link("dirlink", tree.path("dir"));
    ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0600), 0);

    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tree.path("sock");
    // sun_path is a small fixed array, so a long temporary directory could overflow it in the
    // strcpy below. The strict comparison leaves room for the NUL.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    // On Linux S_IFSOCK is 0140000 and S_IFDIR is 0040000, so a test of that bit takes a socket
    // for a directory. A missing path gives false too: false does not prove that a directory is
    // there.
    const struct {
        std::string path;
        bool follow;
        bool nonDirectory;
    } cases[] = {
        {tree.path("file"), true, true},     {tree.path("dirlink"), false, true},
        {tree.path("dirlink"), true, false}, {"/dev/null", true, true},
        {tree.path("fifo"), false, true},    {tree.path("dir"), true, false},
        {socketPath, false, false}, // a socket's type code holds the directory bit
        {tree.path("missing"), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zq_paths_isNonDirectory1(c.path.c_str(), c.follow), c.nonDirectory)
            << c.path << " follow=" << c.follow;
    }
    // The three parts form one path, here <root>/dir/../file, which ends at the regular file.
    EXPECT_TRUE(zq_paths_isNonDirectory(tree.path().c_str(), "/dir/..", "file", true));
    EXPECT_NE(zq_paths_mode(tree.path().c_str(), "", "/dir", false) & S_IFDIR, 0u);
    close(sock);
}

TEST(ZqPaths, LexicalNormalisation)
{
    // Components are handled as text: "/a/b/c/../../d/." drops c and b, then adds d, giving
    // "/a/d". ".." at the top is ignored, names such as "..a" are ordinary, and the root itself
    // becomes an empty string. A relative path goes below the base, or below "/" without one.
    const struct {
        const char* base;
        const char* path;
        const char* want;
    } cases[] = {
        {nullptr, "/a/./b//c/", "/a/b/c"},
        {nullptr, "/a/b/../c", "/a/c"},
        {nullptr, "/../a", "/a"},
        {nullptr, "/a/../..", ""},
        {nullptr, "/", ""},
        {nullptr, "//", ""},
        {nullptr, "/a/b/c/../../d/.", "/a/d"},
        {nullptr, "/..a/b..", "/..a/b.."},
        {"/base/dir", "x/../y", "/base/dir/y"},
        {nullptr, "rel/x", "/rel/x"},
    };
    char out[ZQ_PATH_MAX];
    for (const auto& c : cases) {
        // The final false asks for the textual form alone, so these paths need not exist.
        EXPECT_TRUE(zq_paths_normalize("/", c.base, c.path, out, sizeof(out), false));
        EXPECT_STREQ(out, c.want) << c.path;
    }
}

// ---------------------------------------------------------------------------------------------
// Resolution inside a root

// A container-like root with links of every kind, and a directory outside it that the links
// would reach if they were followed on the host.
class ZqPathsResolve : public testing::Test {
protected:
    void SetUp() override
    {
        // On the host this file can be reached through "hostly" and "escape"; inside the root
        // neither link may lead to it.
        m_tree.write("outside/secret", "host");
        m_tree.write("root/etc/passwd", "inside");
        m_tree.write("root/a/file", "f");
        m_tree.dir("root/a/b/c");
        m_tree.link("root/abs", "/etc");
        m_tree.link("root/rel", "a/b");
        // Climbs further than the root is deep, so a resolver that did not stop at the root would
        // look for "etc" outside it.
        m_tree.link("root/up", "../../../../etc");
        m_tree.link("root/hostly", m_tree.path("outside")); // the host's absolute path
        m_tree.link("root/escape", "../outside");
        m_tree.link("root/a/b/back", "../..");
        m_tree.link("root/loop1", "loop2");
        m_tree.link("root/loop2", "loop1");
        m_tree.link("root/dangling", "nothere");
        // chainN: N links in a row, ending at the directory "a".
        for (int n : {41, 42}) {
            const std::string prefix = "root/c" + std::to_string(n) + "_";
            for (int i = 0; i < n; ++i) {
                const std::string next =
                    i + 1 < n ? "c" + std::to_string(n) + "_" + std::to_string(i + 1) : "a";
                m_tree.link(prefix + std::to_string(i), next);
            }
        }
        m_root = m_tree.path("root");
        // The temporary directory may itself lie behind a link. Results of realpath can be
        // compared only with the root's own real path.
        char* real = realpath(m_root.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        m_realRoot = real;
        free(real);
    }

    // The result stays inside the root on the disk too.
    void expectInsideRoot(const std::string& result)
    {
        // Results are relative to the root, so it is put in front. realpath then follows links as
        // the host does, and a link left in the result that leads out would show.
        char* real = realpath((m_root + result).c_str(), nullptr);
        ASSERT_NE(real, nullptr) << result;
        // rfind with position 0 tests whether the text starts with the root.
        EXPECT_EQ(std::string(real).rfind(m_realRoot, 0), 0u) << real;
        free(real);
    }

    TempTree m_tree;
    std::string m_root;
    std::string m_realRoot;
};

TEST_F(ZqPathsResolve, ResolvesEveryLinkInsideTheRoot)
{
    // In "/rel/back/a/b/c/", "rel" leads to /a/b and "back" from there up to the root, where a/b/c
    // starts again. The base is resolved before the path is applied: "/rel" with "../file" goes
    // from /a/b up to /a and gives "/a/file", where plain text editing would give "/file".
    const struct {
        const char* base;
        const char* path;
        const char* want;
    } cases[] = {
        {nullptr, "/", "/"},
        {nullptr, "/etc/passwd", "/etc/passwd"},
        {nullptr, "/abs/passwd", "/etc/passwd"}, // an absolute target restarts at the root
        {nullptr, "/rel/c", "/a/b/c"},
        {nullptr, "/up/passwd", "/etc/passwd"}, // ".." stops at the root
        {nullptr, "/../../etc/./passwd", "/etc/passwd"},
        {nullptr, "/a/b/back/a/file", "/a/file"},
        {nullptr, "/rel/back/a/b/c/", "/a/b/c"},
        {nullptr, "/a//b", "/a/b"},
        {nullptr, "/c41_0/file", "/a/file"}, // 41 links are followed
        {"/a", "b/c", "/a/b/c"},
        {"/rel", "../file", "/a/file"},
        {"/abs", "passwd", "/etc/passwd"}, // the base's links stay inside as well
        {"/..", "etc", "/etc"},            // and so do its ".."
        {"/../../..", "../etc/passwd", "/etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base ? c.base : "") + " + " + c.path);
        char out[ZQ_PATH_MAX];
        errno = 0;
        // The path returned starts at the root with "/", without the root's own host path in
        // front.
        const char* result = zq_paths_resolve_in_root(m_root.c_str(), c.base, c.path, out);
        ASSERT_NE(result, nullptr) << strerror(errno);
        EXPECT_STREQ(result, c.want);
        expectInsideRoot(result);
    }
}

TEST_F(ZqPathsResolve, FailuresNeverLeaveTheRoot)
{
    const std::string tooLong(ZQ_PATH_MAX, 'x');
    // 300 characters exceed the 255 that Linux allows in one name, although the whole path is
    // short enough.
    const std::string longComponent = "/a/" + std::string(300, 'y');
    const std::string longPath = "/" + tooLong;
    // "/escape" points to "../outside"; its ".." stops at the root, so the lookup is for /outside
    // inside the root, which does not exist. "/hostly" restarts at the root with the host's
    // absolute path, which is missing there as well. A base that is too long fails just like a
    // path that is.
    const struct {
        const char* base;
        const char* path;
        int error;
    } cases[] = {
        {nullptr, "/hostly/secret", ENOENT}, // the host path is looked up inside the root
        {nullptr, "/escape/secret", ENOENT},
        {nullptr, "/loop1", ELOOP},
        {nullptr, "/loop1/x", ELOOP},
        {nullptr, "/c42_0/file", ELOOP}, // the 42nd link is one too many
        {nullptr, "/dangling", ENOENT},
        {nullptr, "/a/file/x", ENOTDIR},
        {nullptr, "/a/file//x", ENOTDIR},
        {nullptr, "/missing/x", ENOENT},
        {nullptr, longComponent.c_str(), ENAMETOOLONG},
        {nullptr, longPath.c_str(), ENAMETOOLONG},
        {tooLong.c_str(), "x", ENAMETOOLONG},
        {nullptr, "", ENOENT},
        {nullptr, nullptr, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base ? "base + " : "") + (c.path ? c.path : "(null)"));
        char out[ZQ_PATH_MAX];
        errno = 0;
        EXPECT_EQ(zq_paths_resolve_in_root(m_root.c_str(), c.base, c.path, out), nullptr);
        EXPECT_EQ(errno, c.error) << strerror(errno);
    }
}

TEST_F(ZqPathsResolve, OutputBufferAndMissingBase)
{
    // Without an output buffer the result is allocated, and the caller frees it.
    char* allocated = zq_paths_resolve_in_root(m_root.c_str(), nullptr, "/rel", nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "/a/b");
    free(allocated);
    EXPECT_EQ(zq_paths_resolve_in_root(m_root.c_str(), nullptr, "/loop1", nullptr), nullptr);

    char out[ZQ_PATH_MAX] = "untouched";
    // A relative path needs a base. The failure still writes to the buffer, so its former content
    // must not be expected to survive.
    EXPECT_EQ(zq_paths_resolve_in_root(m_root.c_str(), nullptr, "relative", out), nullptr);
    EXPECT_STREQ(out, ".");
}

TEST_F(ZqPathsResolve, NormalizeFallsBackToTheLexicalForm)
{
    char out[ZQ_PATH_MAX];
    // The final true asks for links to be resolved: "abs" points to /etc, and the result true says
    // that the resolution worked.
    EXPECT_TRUE(
        zq_paths_normalize(m_root.c_str(), nullptr, "/abs/./passwd", out, sizeof(out), true));
    EXPECT_STREQ(out, "/etc/passwd");

    // "missing" does not exist, so resolution fails and the call returns false. The buffer still
    // holds a usable text: "abs" is cancelled by the ".." behind it and "." is dropped, leaving
    // "/missing/x".
    EXPECT_FALSE(
        zq_paths_normalize(m_root.c_str(), nullptr, "/abs/../missing/./x", out, sizeof(out), true));
    EXPECT_STREQ(out, "/missing/x");
}

} // namespace
