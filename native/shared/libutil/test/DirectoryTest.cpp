/*
 * Runs the directory code against real files in scratch directories: the entry iterator, the
 * recursive collection of files, and the removal of the oldest directories. The collection tests
 * call the code through walk(), then compare sorted relative paths and the warnings caught by a
 * capturing log. The aging tests first force a known order of change times and then look at which
 * names are left. Results are sorted before they are compared, because a file system lists entries
 * in no fixed order.
 */
#include "PathTestSupport.h"
#include "ThreadTestSupport.h"

#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/Directory.h>
#include <util/detail/DirectoryIterator.h>
#include <util/file/OpenNoFollow.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pathtest::ScratchDirectory;
using pathtest::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using threadtest::CapturingLog;
using util::file::FileListEntry;

// Uses lstat, so a link gives its own time and not its target's. The nanoseconds are cut to whole
// microseconds, the unit of APR times: 5 s and 1999 ns give 5000001.
std::int64_t ctimeMicros(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("lstat failed for " + path);
    }
    return info.st_ctim.tv_sec * 1000000 + info.st_ctim.tv_nsec / 1000;
}

// Cuts to microseconds just as ctimeMicros does, so the result can be compared for equality with
// an entry's modificationTime.
std::int64_t mtimeMicros(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("lstat failed for " + path);
    }
    return info.st_mtim.tv_sec * 1000000 + info.st_mtim.tv_nsec / 1000;
}

// Sets access and modification time to a whole second, so a file can lie exactly on a window
// bound. The flags value 0 makes utimensat follow links.
void setMtimeSeconds(const std::string& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat failed for " + path);
    }
}

// Gives the directory a change time later than `after` (file times tick coarsely).
std::int64_t touchChangeTimeAfter(const std::string& path, std::int64_t after)
{
    // A change time can't be set to a chosen value, but chmod renews it even when the mode stays
    // the same. The loop repeats this until the file clock has moved past `after`; a missing path
    // leaves it through the exception from ctimeMicros.
    for (;;) {
        ::chmod(path.c_str(), 0755);
        const std::int64_t now = ctimeMicros(path);
        if (now > after) {
            return now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Keeps the warnings alone, sorted by text, so that tests can list them in full whatever order the
// walk met the entries in.
std::vector<std::string> warnings(const CapturingLog& log)
{
    std::vector<std::string> texts;
    for (const threadtest::LogLine& line : log.lines()) {
        if (line.level == util::Log::LEVEL_WARNING) {
            texts.push_back(line.text);
        }
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

bool logged(const CapturingLog& log, const std::string& text)
{
    return log.contains(text, util::Log::LEVEL_DEBUG);
}

// ---------------------------------------------------------------------------------------------
// directory_iterator

TEST(UtilDirectoryIteratorTest, ListsEveryEntryAsItself)
{
    util::AprInitializer apr;
    util::AprPool pool;
    ScratchDirectory scratch;
    const std::string base = scratch.path().string();
    writeFile(scratch / "f", "x");
    fs::create_directory(scratch / "d");
    fs::create_directory_symlink(scratch / "d", scratch / "l");

    // Keyed by name, so the comparison below doesn't depend on the listing order.
    std::map<std::string, apr_filetype_e> types;
    util::detail::directory_iterator<util::DirectoryEntry> it(base, pool);
    for (; it != util::detail::directory_iterator<util::DirectoryEntry>(); ++it) {
        // path() is the directory that was opened, without the entry's name; fullPath() further
        // down joins the two.
        EXPECT_EQ(base, it->path());
        EXPECT_GT(it->changeTime(), 0);
        EXPECT_NE(0, it->info().valid & APR_FINFO_MTIME);
        types[it->name()] = it->type();
    }
    // "l" points to a directory but must be reported as a link: the type belongs to the entry
    // itself, and callers rely on that to refuse links.
    const std::map<std::string, apr_filetype_e> expected = {
        {".", APR_DIR}, {"..", APR_DIR}, {"d", APR_DIR}, {"f", APR_REG}, {"l", APR_LNK}};
    EXPECT_EQ(expected, types);
    try {
        // The iterator already equals the end here, and stepping further must throw instead of
        // reading on.
        ++it;
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("out of range", e.what());
    }

    std::size_t count = 0;
    // The same walk over a const entry type, ended by atEnd() instead of a comparison with a
    // default-constructed iterator.
    for (util::detail::directory_iterator<const util::DirectoryEntry> c(base, pool); !c.atEnd();
         ++c) {
        const util::DirectoryEntry& entry = *c;
        EXPECT_EQ(base + "/" + entry.name(), entry.fullPath());
        ++count;
    }
    // The entries "." and ".." count too, next to "d", "f" and "l".
    EXPECT_EQ(5U, count);

    const std::string missing = scratch / "missing";
    try {
        // Opening happens in the constructor, so a missing directory fails there and not at the
        // first step. The exception carries both the path and the system's error number.
        util::detail::directory_iterator<util::DirectoryEntry> failing(missing, pool);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + missing + "' "));
        EXPECT_EQ(ENOENT, e.getStatus());
    }
}

// ---------------------------------------------------------------------------------------------
// getFilesFromDirectory

class UtilDirectoryFilesTest : public ::testing::Test {
protected:
    using Entries = std::vector<std::unique_ptr<FileListEntry>>;

    // Fixes the arguments the tests share: "rel" as the prefix of relative paths and 77 as the
    // value looked for later in the entries. The bounds lower and upper matter only when window is
    // true.
    void walk(const std::string& directory, Entries& out, const util::DirectoryWalkFilter& files,
              const util::DirectoryWalkFilter& directories, bool window = false,
              apr_time_t lower = 0, apr_time_t upper = 0)
    {
        util::getFilesFromDirectory(directory, files, directories, lower, upper, out, "rel", m_pool,
                                    window, &m_log, 77);
    }

    static std::vector<std::string> relativePaths(const Entries& entries)
    {
        std::vector<std::string> paths;
        for (const auto& entry : entries) {
            paths.push_back(entry->relativePath);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Members are built in this order and destroyed in reverse, so APR is initialised before the
    // pool is made and outlives it. Swapping the two would break that.
    util::AprInitializer m_apr;
    util::AprPool m_pool;
    ScratchDirectory m_scratch;
    CapturingLog m_log{util::Log::LEVEL_FINEST};
};

TEST_F(UtilDirectoryFilesTest, CollectsRegularFilesAndRefusesLinks)
{
    const std::string base = m_scratch / "base";
    fs::create_directories(base + "/sub/deeper");
    fs::create_directories(base + "/private");
    writeFile(base + "/a.txt", "a");
    writeFile(base + "/skip.log", "log");
    writeFile(base + "/sub/b.txt", "b");
    writeFile(base + "/sub/deeper/c.txt", "c");
    writeFile(base + "/private/p.txt", "p");
    writeFile(m_scratch / "outside.txt", "secret");
    // A hard link looks like a regular file, so only its link count of 2 gives it away. It would
    // otherwise bring the outside file's content into the collection.
    fs::create_hard_link(m_scratch / "outside.txt", base + "/twice.txt");
    fs::create_directory_symlink(m_scratch.path(), base + "/dirLink");
    fs::create_symlink(m_scratch / "outside.txt", base + "/fileLink");
    // A pipe is neither a file nor a directory nor a link: it is left out, and the warnings below
    // show that this happens silently.
    ASSERT_EQ(0, ::mkfifo((base + "/fifo").c_str(), 0600));

    std::vector<std::pair<std::string, std::string>> fileCalls;
    std::vector<std::pair<std::string, std::string>> directoryCalls;
    Entries out;
    // Both filters get the entry's name and its containing directory as separate arguments. False
    // drops a file, or keeps the walk from entering a directory.
    walk(
        base, out,
        [&](std::string_view name, std::string_view directory) {
            fileCalls.emplace_back(name, directory);
            return !name.ends_with(".log");
        },
        [&](std::string_view name, std::string_view directory) {
            directoryCalls.emplace_back(name, directory);
            return name != "private";
        });

    EXPECT_THAT(relativePaths(out),
                ElementsAre("rel/a.txt", "rel/sub/b.txt", "rel/sub/deeper/c.txt"));
    for (const auto& entry : out) {
        SCOPED_TRACE(entry->relativePath);
        const std::string below = entry->relativePath.substr(3); // without "rel"
        EXPECT_EQ(base + below, entry->fullPath);
        EXPECT_EQ(mtimeMicros(entry->fullPath), entry->modificationTime);
        // Only files directly in the start directory carry the value passed in, 77; those found
        // deeper carry the largest 64-bit number. Of the collected files a.txt alone is at the
        // top.
        EXPECT_EQ(below == "/a.txt" ? 77 : std::numeric_limits<std::int64_t>::max(), entry->value);
        EXPECT_EQ(0, entry->start);
        EXPECT_EQ(0, entry->reserved);
        EXPECT_EQ(0, entry->reservedTail);
        EXPECT_EQ(below.substr(below.rfind('/') + 1), entry->getFileName());
    }
    // Entries refused by a filter, such as skip.log and private, give no warning. A hard link is
    // reported with its full path, a symbolic link by name only.
    EXPECT_THAT(warnings(m_log),
                ElementsAre("getFilesFromDirectory could not stat file or detected hardlink "
                            "detected. nlink:2 Path:" +
                                base + "/twice.txt",
                            "getFilesFromDirectory detected link in directory, path: dirLink",
                            "getFilesFromDirectory detected link in directory, path: fileLink"));

    // dirLink is absent from the calls: a link is refused before the directory filter is asked.
    std::sort(directoryCalls.begin(), directoryCalls.end());
    using Call = std::pair<std::string, std::string>;
    EXPECT_THAT(directoryCalls, ElementsAre(Call{"deeper", base + "/sub"}, Call{"private", base},
                                            Call{"sub", base}));
    EXPECT_NE(fileCalls.end(),
              std::find(fileCalls.begin(), fileCalls.end(), Call{"c.txt", base + "/sub/deeper"}));
    // Refusing "private" stops the walk there, so the file filter never hears of p.txt.
    EXPECT_EQ(fileCalls.end(),
              std::find(fileCalls.begin(), fileCalls.end(), Call{"p.txt", base + "/private"}));

    // Without filters everything real is taken.
    Entries all;
    // Null filters accept everything, yet the links, the pipe and the hard link stay out, since
    // those checks don't depend on a filter.
    walk(base, all, nullptr, nullptr);
    EXPECT_THAT(relativePaths(all), ElementsAre("rel/a.txt", "rel/private/p.txt", "rel/skip.log",
                                                "rel/sub/b.txt", "rel/sub/deeper/c.txt"));
}

// Another user who may write in a collected folder swaps an entry for a link after the walk
// listed it and before it is opened: nothing outside the folder is ever listed.
TEST_F(UtilDirectoryFilesTest, AnEntrySwappedForALinkAfterTheListingLeadsNowhere)
{
    struct Case {
        const char* name;
        std::string trigger; // below base: the entry whose opening the swap precedes
        std::string swapped; // below base: what becomes a link to the outside folder
    };
    // The trigger and the swapped entry differ in two cases. When "/sub/deeper" is about to be
    // opened and "/sub" has become a link, the last name is still a real directory, only outside;
    // checking just the last part of the path would miss it.
    const Case cases[] = {
        {"the folder being entered", "/sub", "/sub"},
        {"the parent of the folder being entered", "/sub/deeper", "/sub"},
        {"the folder of the file being checked", "/sub/b.txt", "/sub"},
        {"the file being checked", "/sub/b.txt", "/sub/b.txt"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = m_scratch / ("base" + std::to_string(round));
        const std::string outside = m_scratch / ("outside" + std::to_string(round));
        // The number is raised only here, after base and outside have used it, so one round's
        // three names share it: base0, outside0, held0.
        const std::string held = m_scratch / ("held" + std::to_string(round++));
        fs::create_directories(base + "/sub/deeper");
        writeFile(base + "/a.txt", "a");
        writeFile(base + "/sub/b.txt", "b");
        writeFile(base + "/sub/deeper/c.txt", "c");
        // The outside folder mirrors the names below "sub", so a followed link finds them.
        fs::create_directories(outside + "/deeper");
        writeFile(outside + "/b.txt", "outside");
        writeFile(outside + "/deeper/c.txt", "outside");
        writeFile(outside + "/deeper/secret.txt", "outside");
        writeFile(outside + "/secret.txt", "outside");

        bool swapped = false;
        // The hook is given the path about to be opened. It acts once per round, because a second
        // run would try to rename the new link instead of the real entry.
        util::setDirectoryWalkOpenHookForTesting([&](const std::string& path) {
            if (swapped || path != base + c.trigger) {
                return;
            }
            swapped = true;
            // The real entry is moved aside, not deleted, which frees its name for the link while
            // the original files still exist.
            fs::rename(base + c.swapped, held);
            fs::create_symlink(c.swapped == "/sub" ? outside : outside + "/b.txt",
                               base + c.swapped);
        });
        Entries out;
        walk(base, out, nullptr, nullptr);
        // The hook refers to this round's local variables, so it must be gone before they are.
        util::setDirectoryWalkOpenHookForTesting(nullptr);

        // If the trigger path never came up, no swap took place and the checks below would prove
        // nothing.
        EXPECT_TRUE(swapped);
        const std::vector<std::string> listed = relativePaths(out);
        // a.txt lies outside the swapped part and must still be listed: one refused entry doesn't
        // end the walk.
        EXPECT_NE(std::find(listed.begin(), listed.end(), "rel/a.txt"), listed.end());
        for (const auto& entry : out) {
            // Files with "secret" in their name exist only in the outside folder, so such a path
            // would mean that the link was followed.
            EXPECT_EQ(entry->relativePath.find("secret"), std::string::npos) << entry->relativePath;
            // What the archive reads of the entry is never the outside file.
            const int fd = util::file::openFileBeneath(entry->fullPath, entry->trustedLength);
            // A refused open is a good outcome too; only a successful one has content to compare.
            if (fd >= 0) {
                char buffer[16] = {};
                // A failed read returns -1, which std::max turns into an empty string instead of a
                // huge length.
                EXPECT_NE(std::string(buffer, std::max<ssize_t>(0, ::read(fd, buffer, 15))),
                          "outside")
                    << entry->relativePath;
                ::close(fd);
            }
        }
    }
}

TEST_F(UtilDirectoryFilesTest, TimeWindowExcludesItsBounds)
{
    const std::string base = m_scratch.path().string();
    const time_t t = 1700000000;
    // Five files around the window from t to t + 10: one on each bound, one beyond each and one
    // within.
    const std::pair<const char*, time_t> files[] = {{"before", t - 1},
                                                    {"atLower", t},
                                                    {"inside", t + 5},
                                                    {"atUpper", t + 10},
                                                    {"after", t + 11}};
    for (const auto& [name, seconds] : files) {
        writeFile(m_scratch / name, name);
        setMtimeSeconds(m_scratch / name, seconds);
    }
    Entries windowed;
    // File times are set in seconds but the bounds are in microseconds, hence the factor. Only t +
    // 5 passes, as a time equal to either bound is excluded.
    walk(base, windowed, nullptr, nullptr, true, apr_time_t{t} * 1000000,
         apr_time_t{t + 10} * 1000000);
    EXPECT_THAT(relativePaths(windowed), ElementsAre("rel/inside"));
    ASSERT_EQ(1U, windowed.size());
    EXPECT_EQ(apr_time_t{t + 5} * 1000000, windowed[0]->modificationTime);

    Entries all;
    // The same bounds with the window switched off must have no effect, so all five files come
    // back.
    walk(base, all, nullptr, nullptr, false, apr_time_t{t} * 1000000, apr_time_t{t + 10} * 1000000);
    EXPECT_EQ(5U, all.size());
}

TEST_F(UtilDirectoryFilesTest, AStartThatIsNoRealDirectoryIsReportedAndSkipped)
{
    writeFile(m_scratch / "file", "x");
    fs::create_directory(m_scratch / "dir");
    writeFile(m_scratch / "dir/inside", "x");
    fs::create_directory_symlink(m_scratch / "dir", m_scratch / "link");

    // Each path is paired with the APR file type expected in the warning. The link leads to a real
    // directory holding a file, yet it is refused as a link.
    const std::pair<std::string, int> cases[] = {
        {m_scratch / "file", APR_REG},
        {m_scratch / "link", APR_LNK},
        {m_scratch / "missing", APR_NOFILE},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        CapturingLog log(util::Log::LEVEL_FINEST);
        Entries out;
        // The list starts with one entry, so a final size of 1 shows both that nothing was added
        // and that the caller's entries were kept.
        out.push_back(std::make_unique<FileListEntry>());
        util::getFilesFromDirectory(path, nullptr, nullptr, 0, 0, out, "", m_pool, false, &log, 0);
        EXPECT_EQ(1U, out.size());
        EXPECT_THAT(warnings(log), ElementsAre("getFilesFromDirectory called for path that is not "
                                               "a directory: " +
                                               std::to_string(type) + " path: " + path));
    }
}

// ---------------------------------------------------------------------------------------------
// ageOldestDirectories

class UtilDirectoryAgingTest : public ::testing::Test {
protected:
    UtilDirectoryAgingTest() { fs::create_directory(m_base); }

    // Lists with the standard library and not with the iterator under test, so a fault there can't
    // hide here. It leaves out "." and "..".
    std::vector<std::string> namesInBase() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_base)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDirectory m_scratch;
    // Uses m_scratch, so it must stay declared after it.
    std::string m_base = m_scratch / "alerts";
};

TEST_F(UtilDirectoryAgingTest, RemovesTheOldestDirectoriesOnly)
{
    // Older than everything, but reached only through a link: neither it nor the link go.
    fs::create_directory(m_scratch / "outside");
    writeFile(m_scratch / "outside/keep", "x");
    // Stamped before the others, the outside directory becomes the oldest, and its time starts the
    // chain for the loop below.
    std::int64_t last = touchChangeTimeAfter(m_scratch / "outside", 0);
    fs::create_directory_symlink(m_scratch / "outside", m_base + "/linkToOld");
    writeFile(m_base + "/file.txt", "x");

    // Ages in an order that is not the names' order.
    const std::vector<std::string> byAge = {"d07", "d02", "d11", "d00", "d05", "d01",
                                            "d09", "d03", "d10", "d04", "d06", "d08"};
    std::map<std::string, std::int64_t> changeTimes;
    for (const std::string& name : byAge) {
        fs::create_directories(m_base + "/" + name + "/nested");
        writeFile(m_base + "/" + name + "/nested/data", name);
    }
    // The stamping waits until all contents exist, because creating an entry in a directory renews
    // its change time. Each directory gets a later time than the one before, so the order of byAge
    // is strict.
    for (const std::string& name : byAge) {
        last = touchChangeTimeAfter(m_base + "/" + name, last);
        changeTimes[name] = last;
    }

    CapturingLog log(util::Log::LEVEL_DEBUG);
    // Twelve directories with ten to keep means two go: d07 and d02, the first in byAge. The file
    // and the link take no part in the count, or four would go.
    EXPECT_EQ(2U, util::ageOldestDirectories(m_base, 10, &log));
    EXPECT_EQ((std::vector<std::string>{"d00", "d01", "d03", "d04", "d05", "d06", "d08", "d09",
                                        "d10", "d11", "file.txt", "linkToOld"}),
              namesInBase());
    EXPECT_TRUE(fs::exists(m_scratch / "outside/keep"));

    EXPECT_TRUE(logged(log, "ageOldestDirectories: got 12 directories"));
    // Builds the logged form of a candidate: its change time in microseconds, then its quoted
    // path.
    const auto pairText = [&](const std::string& name) {
        return "(" + std::to_string(changeTimes[name]) + ", \"" + m_base + "/" + name + "\")";
    };
    // Which two directories go is fixed, but not the order in which they are logged, so both
    // orders pass.
    const bool listed = logged(log, "ageOldestDirectories: directories to remove: [" +
                                        pairText("d07") + ", " + pairText("d02") + "]") ||
                        logged(log, "ageOldestDirectories: directories to remove: [" +
                                        pairText("d02") + ", " + pairText("d07") + "]");
    EXPECT_TRUE(listed);
    for (const char* name : {"d07", "d02"}) {
        const std::string path = m_base + "/" + name;
        EXPECT_TRUE(logged(log, "ageOldestDirectories: removeDirRecursive '" + path + "'"));
        EXPECT_TRUE(logged(log, "ageOldestDirectories: removeDirRecursive '" + path +
                                    "' finished with SUCCESS"));
    }

    // Ten left: nothing more to do.
    CapturingLog again(util::Log::LEVEL_DEBUG);
    EXPECT_EQ(0U, util::ageOldestDirectories(m_base, 10, &again));
    EXPECT_TRUE(logged(again, "ageOldestDirectories: not enough directories, bailing out."));
    // A null log must be accepted as well.
    EXPECT_EQ(0U, util::ageOldestDirectories(m_base, 10, nullptr));
    // Ten directories, the file and the link.
    EXPECT_EQ(12U, namesInBase().size());
}

TEST_F(UtilDirectoryAgingTest, EqualChangeTimesRemoveTheSmallerPathsFirst)
{
    // Made within one tick of the file-time clock, which is coarse; tried a few times.
    bool equal = false;
    for (int attempt = 0; attempt < 20 && !equal; ++attempt) {
        fs::remove_all(m_base);
        fs::create_directory(m_base);
        // Created in an order other than by name, so that the creation order can't produce the
        // expected result.
        for (const char* name : {"c", "a", "b"}) {
            fs::create_directory(m_base + "/" + name);
        }
        const std::int64_t t = ctimeMicros(m_base + "/a");
        equal = t == ctimeMicros(m_base + "/b") && t == ctimeMicros(m_base + "/c");
    }
    if (!equal) {
        GTEST_SKIP() << "could not make directories with equal change times";
    }
    // With equal times the path decides: one of three is kept, "a" and "b" go first and "c" stays.
    EXPECT_EQ(2U, util::ageOldestDirectories(m_base, 1, nullptr));
    EXPECT_EQ(std::vector<std::string>{"c"}, namesInBase());
}

TEST_F(UtilDirectoryAgingTest, DisabledOrUnreadableRemovesNothing)
{
    for (const char* name : {"a", "b", "c"}) {
        fs::create_directory(m_base + "/" + name);
    }
    CapturingLog log(util::Log::LEVEL_DEBUG);
    // Zero switches aging off; it doesn't mean that no directory is kept.
    EXPECT_EQ(0U, util::ageOldestDirectories(m_base, 0, &log));
    EXPECT_TRUE(
        logged(log, "ageOldestDirectories: aging disabled with maxNumDirectoriesToKeep==0"));
    EXPECT_EQ(3U, namesInBase().size());

    const std::string missing = m_scratch / "missing";
    CapturingLog failing(util::Log::LEVEL_DEBUG);
    // A base that can't be read is logged and counted as nothing removed, and no exception reaches
    // the caller.
    EXPECT_EQ(0U, util::ageOldestDirectories(missing, 1, &failing));
    const auto lines = failing.lines();
    // Only the start of the line is compared, since the text after it describes the error and may
    // vary.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const threadtest::LogLine& line) {
        return line.text.starts_with("ageOldestDirectories: can't iterate '" + missing + "': ");
    }));

    // The same directories with a limit of 1 do lose two, so the zeros above didn't come from a
    // lack of candidates.
    EXPECT_EQ(2U, util::ageOldestDirectories(m_base, 1, nullptr));
    EXPECT_EQ(1U, namesInBase().size());
}

} // namespace
