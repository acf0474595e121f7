#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ConfValues.h>
#include <zarudazuzidavazir/pg/FileAccess.h>

#include <gtest/gtest.h>

#include <unzip.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readAll(FILE* file)
{
    std::string text;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

// A fake process root: its own /etc/x and /srv/conf/app.ini, next to files of the caller that
// lie outside it.
class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_scratch / "root/srv/conf");
        fs::create_directories(m_scratch / "root/etc");
        pathtest::writeFile(m_scratch / "root/srv/conf/app.ini", "inside app");
        pathtest::writeFile(m_scratch / "root/etc/x", "inside x");
        pathtest::writeFile(m_scratch / "outside.txt", "caller's secret");
        m_root = (m_scratch / "root") + "/";
        pg_initFileAccess(&m_access, m_root.c_str(), "/srv");
    }

    std::string read(const char* name)
    {
        FILE* file = pg_fopen(&m_access, name, "r");
        return file != nullptr ? readAll(file) : "<none>";
    }

    pathtest::ScratchDirectory m_scratch;
    std::string m_root;
    PgIdFileAccess m_access{};
};

TEST_F(FakeRoot, NamesAreJoinedUnderRootAndWorkingDirectory)
{
    EXPECT_EQ("inside app", read("conf/app.ini"));
    EXPECT_EQ("inside x", read("/etc/x"));
    EXPECT_EQ(10, pg_getFileSize(&m_access, "conf/app.ini"));
    EXPECT_EQ(-1, pg_getFileSize(&m_access, "conf/missing.ini"));
    EXPECT_TRUE(pg_isFileInRoot(&m_access, "/srv/conf/app.ini"));
    EXPECT_FALSE(pg_isFileInRoot(&m_access, "/srv/conf"));

    int error = 0;
    const int fd = pg_open(&m_access, "conf/app.ini", O_RDONLY, 0, &error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    close(fd);
    EXPECT_EQ(-1, pg_open(&m_access, "conf/missing.ini", O_RDONLY, 0, &error));
    EXPECT_EQ(ENOENT, error);
}

TEST_F(FakeRoot, UnusableNamesAreRefusedWithoutLookingAtFiles)
{
    PgIdFileAccess noWorkDir;
    pg_initFileAccess(&noWorkDir, m_root.c_str(), nullptr);
    int error = 0;
    EXPECT_EQ(-1, pg_open(&noWorkDir, "conf/app.ini", O_RDONLY, 0, &error));
    EXPECT_EQ(2, error);
    EXPECT_EQ(-1, pg_open(&noWorkDir, nullptr, O_RDONLY, 0, &error));
    EXPECT_EQ(14, error);
    EXPECT_EQ(nullptr, pg_fopen(&noWorkDir, "conf/app.ini", "r"));
    EXPECT_EQ(nullptr, pg_unzOpen(&noWorkDir, "app.jar"));
    EXPECT_EQ(-1, pg_getFileSize(&noWorkDir, nullptr));
    FILE* file = pg_fopen(&noWorkDir, "/srv/conf/app.ini", "r");
    ASSERT_NE(nullptr, file) << "absolute names need no working directory";
    EXPECT_EQ("inside app", readAll(file));
}

// Names and links come from the described process: none of them may lead out of its root.
TEST_F(FakeRoot, NothingLeadsOutOfTheRoot)
{
    fs::create_symlink("/etc/x", m_scratch / "root/srv/absolute-link");
    fs::create_symlink("../../../outside.txt", m_scratch / "root/srv/climbing-link");
    fs::create_symlink(m_scratch / "outside.txt", m_scratch / "root/srv/host-link");
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"../../../outside.txt", "<none>"}, {"/../../outside.txt", "<none>"},
        {"climbing-link", "<none>"},        {"host-link", "<none>"},
        {"absolute-link", "inside x"},      {"../../etc/x", "inside x"},
    };
    for (const bool withoutOpenat2 : {false, true}) {
        pg_setOpenat2UnavailableForTesting(withoutOpenat2);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withoutOpenat2 ? " (fallback)" : ""));
            EXPECT_EQ(c.expected, read(c.name));
            EXPECT_EQ(std::string(c.expected) == "<none>" ? -1 : 8,
                      pg_getFileSize(&m_access, c.name));
        }
    }
    pg_setOpenat2UnavailableForTesting(false);
    char resolved[4096];
    ASSERT_NE(nullptr, pg_resolvePathInRoot(&m_access, "absolute-link", resolved));
    EXPECT_STREQ("/etc/x", resolved);

    // The own process's root is the real one: plain joins, links followed.
    PgIdFileAccess own;
    pg_initFileAccess(&own, "", m_scratch.path().c_str());
    FILE* file = pg_fopen(&own, "root/srv/host-link", "r");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("caller's secret", readAll(file));
}

TEST_F(FakeRoot, ArchivesAreOpenedInsideTheRoot)
{
    const std::string jar = m_scratch / "root/srv/app.jar";
    zipFile zip = zipOpen64(jar.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(nullptr, zip);
    ASSERT_EQ(ZIP_OK,
              zipOpenNewFileInZip64(zip, "META-INF/MANIFEST.MF", nullptr, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0));
    ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, "Main-Class: a.B\n", 16));
    ASSERT_EQ(ZIP_OK, zipCloseFileInZip(zip));
    ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));

    unzFile archive = pg_unzOpen(&m_access, "app.jar");
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ(UNZ_OK, unzLocateFile(archive, "META-INF/MANIFEST.MF", 0));
    unzClose(archive);
    EXPECT_EQ(nullptr, pg_unzOpen(&m_access, "../../../outside.txt"));

    // A FIFO named like a jar is refused at once instead of blocking the calculation.
    ASSERT_EQ(0, ::mkfifo((m_scratch / "root/srv/fifo.jar").c_str(), 0600));
    EXPECT_EQ(nullptr, pg_unzOpen(&m_access, "fifo.jar"));
    std::filesystem::create_directories(m_scratch / "root/srv/dir.jar");
    EXPECT_EQ(nullptr, pg_unzOpen(&m_access, "dir.jar"));
}

TEST(ConfValue, QuotesAndEscapesAreRemoved)
{
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch / "agent.conf";
    pathtest::writeFile(path, "[general]\n"
                              "logDir = \"C\\:\\\\logs\"\n"
                              "flag =   Yes  \n"
                              "odd = maybe\n"
                              "long = yes-indeed\n"
                              "spaced value\n"
                              "[other]\n"
                              "logDir = elsewhere\n");
    char* value = pg_readConfValue(path.c_str(), "[general]", "logDir");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("C:\\logs", value);
    std::free(value);

    char buffer[16];
    EXPECT_STREQ("C:\\logs", pg_readValueFromFile(path.c_str(), "[general]", "logDir", buffer,
                                                  sizeof buffer, true));
    EXPECT_EQ(nullptr, pg_readValueFromFile(path.c_str(), "[general]", "logDir", buffer, 8, false))
        << "the value as written does not fit";
    EXPECT_EQ(nullptr, pg_readConfValue(path.c_str(), "[general]", "missing"));
    EXPECT_EQ(nullptr, pg_readConfValue((scratch / "missing.conf").c_str(), "[general]", "logDir"));

    // White space as delimiter: the key ends at the first blank.
    value = pg_readValueFromFileWithAccess(pg_getDefaultFileAccess(), path.c_str(), "[general]",
                                           ' ', "spaced");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("value", value);
    std::free(value);

    pg_setAgentProcConfPathForTesting(path.c_str());
    EXPECT_TRUE(pg_readAgentProcConfBool("[general]", "flag", false));
    EXPECT_FALSE(pg_readAgentProcConfBool("[general]", "odd", false));
    EXPECT_TRUE(pg_readAgentProcConfBool("[general]", "odd", true));
    EXPECT_TRUE(pg_readAgentProcConfBool("[general]", "long", true)) << "too long: the default";
    EXPECT_FALSE(pg_readAgentProcConfBool("[general]", "long", false));
    value = pg_readAgentProcConfValue("[other]", "logDir");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("elsewhere", value);
    std::free(value);
    pg_setAgentProcConfPathForTesting(nullptr);
}

TEST(ConfValue, RelativePathsResolveAgainstTheBaseFilesDirectory)
{
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/etc/agent/proc.conf", "logs", "/etc/agent/logs"},
        {"/etc/agent/proc.conf", "/var/log", "/var/log"},
        {"", "logs", "logs"},
        {"proc.conf", "logs", "logs"},
    };
    for (const auto& c : cases) {
        char out[4096];
        EXPECT_STREQ(c.expected, pg_resolveRelativeTo(out, c.base, c.path))
            << c.base << " " << c.path;
    }
    char out[4096];
    EXPECT_EQ(nullptr, pg_resolveRelativeTo(out, "/a/b", std::string(4095, 'x').c_str()));
}

// Temporary files go into a directory of this process that no other user can write to, and are
// created exclusively: a name planted beforehand is never opened.
TEST(TempFile, CreatedExclusivelyInAPrivateDirectory)
{
    pathtest::ScratchDirectory scratch;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    char* first = pg_makeTempFilePath("dump", ".bin", 42);
    char* second = pg_makeTempFilePath("dump", ".bin", 42);
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    const fs::path a(first);
    const fs::path b(second);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), b.parent_path());
    EXPECT_EQ(scratch.path(), a.parent_path().parent_path());
    EXPECT_EQ(0, a.filename().string().rfind("dump_42_", 0)) << a;
    EXPECT_EQ(".bin", a.extension().string());
    struct stat info {};
    ASSERT_EQ(0, lstat(a.parent_path().c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777u);
    ASSERT_EQ(0, lstat(first, &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777u);
    EXPECT_EQ(0, info.st_size);

    // A link planted under the next name is refused, and the name after it taken.
    const unsigned next = static_cast<unsigned>(std::stoul(b.stem().string().substr(8))) + 1;
    const fs::path planted = a.parent_path() / ("dump_42_" + std::to_string(next) + ".bin");
    fs::create_symlink(scratch / "victim", planted);
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    char* third = pg_makeTempFilePath("dump", ".bin", 42);
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_NE(nullptr, third);
    EXPECT_NE(planted.string(), third);
    EXPECT_FALSE(fs::exists(scratch / "victim")) << "the planted link was followed";
    std::free(first);
    std::free(second);
    std::free(third);
}

// Without a usable temporary directory the file goes to the configured log directory, and is
// created exclusively there as well.
TEST(TempFile, TheLogDirectoryFallbackIsCreatedExclusivelyToo)
{
    pathtest::ScratchDirectory scratch;
    fs::create_directories(scratch / "logs");
    pathtest::writeFile(scratch / "notadir", "x");
    const std::string conf = scratch / "agentproc.conf";
    pathtest::writeFile(conf, "[general]\nlogDir = logs\n");
    pg_setAgentProcConfPathForTesting(conf.c_str());
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", (scratch / "notadir").c_str(), 1);
    char* path = pg_makeTempFilePath("dump", ".bin", 7);
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    pg_setAgentProcConfPathForTesting(nullptr);
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(scratch / "logs", fs::path(path).parent_path());
    struct stat info {};
    ASSERT_EQ(0, lstat(path, &info)) << "the file is created, not only named";
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777u);
    std::free(path);
}

} // namespace
