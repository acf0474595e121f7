#include "PathTestSupport.h"
#include "ThreadTestSupport.h"

#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/Directory.h>
#include <util/IRuntime.h>
#include <util/IllegalArgumentException.h>
#include <util/MinizipException.h>
#include <util/RuntimeConfig.h>
#include <util/ZipFile.h>
#include <util/ZipStreamBuf.h>
#include <util/file/FileListEntry.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unzip.h>
#include <zip.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pathtest::ScratchDirectory;
using pathtest::writeFile;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ZipTestRuntime : public util::IRuntime {
public:
    util::Log* getLog() override { return &log; }
    util::RuntimeConfig& getRuntimeConfig() override { return config; }

    threadtest::CapturingLog log;
    util::RuntimeConfig config;
};

struct EntryZip {
    std::string name;
    std::string content;
};

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

std::string readFileBytesZip(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything the stream buffer delivers, read in pieces of the given size up to the first end.
std::string drain(std::streambuf& buffer, std::size_t piece)
{
    std::string out;
    std::vector<char> chunk(piece);
    for (;;) {
        const std::streamsize got = buffer.sgetn(chunk.data(), static_cast<std::streamsize>(piece));
        if (got <= 0) {
            return out;
        }
        out.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::vector<char> toVector(const std::string& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The names and contents of an archive, through the reading functions.
std::vector<EntryZip> readAllEntries(util::ZipFile& zip)
{
    std::vector<EntryZip> entries;
    for (const std::string& name : util::listZipEntries(zip)) {
        entries.push_back({name, util::readZipEntry(zip, name)});
    }
    return entries;
}

// The same, walking the central directory with minizip itself (unzLocateFile, behind
// readZipEntry, takes names of up to 255 bytes only).
std::vector<EntryZip> contentsInOrder(util::ZipFile& zip)
{
    std::vector<EntryZip> entries;
    unzFile handle = zip.handle();
    for (int step = unzGoToFirstFile(handle); step == UNZ_OK; step = unzGoToNextFile(handle)) {
        unz_file_info64 info{};
        std::vector<char> name(65536);
        EXPECT_EQ(UNZ_OK, unzGetCurrentFileInfo64(handle, &info, name.data(), name.size(), nullptr,
                                                  0, nullptr, 0));
        std::string content(info.uncompressed_size, '\0');
        EXPECT_EQ(UNZ_OK, unzOpenCurrentFile(handle));
        EXPECT_EQ(
            static_cast<int>(content.size()),
            unzReadCurrentFile(handle, content.data(), static_cast<unsigned>(content.size())));
        EXPECT_EQ(UNZ_OK, unzCloseCurrentFile(handle));
        entries.push_back({name.data(), content});
    }
    return entries;
}

MATCHER_P(EntryIs, expected, "")
{
    return arg.name == expected.name && arg.content == expected.content;
}

std::vector<::testing::Matcher<EntryZip>> entriesAre(const std::vector<EntryZip>& expected)
{
    std::vector<::testing::Matcher<EntryZip>> matchers;
    for (const EntryZip& entry : expected) {
        matchers.push_back(EntryIs(entry));
    }
    return matchers;
}

std::uint64_t littleEndian(const std::string& bytes, std::size_t offset, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes.at(offset + i)))
                 << (8 * i);
    }
    return value;
}

// Checks every entry of a streamed archive on the bytes: deflated, bit 3 set, a zip64 extra
// field in the local header, and right after the data a data descriptor whose CRC and sizes
// are those of the central directory. Returns the number of entries checked.
std::size_t checkStreamedLayout(const std::string& archive)
{
    util::ZipFile zip = util::openZipInMemory(toVector(archive));
    unzFile handle = zip.handle();
    std::size_t checked = 0;
    for (int step = unzGoToFirstFile(handle); step == UNZ_OK; step = unzGoToNextFile(handle)) {
        unz_file_info64 info{};
        EXPECT_EQ(UNZ_OK,
                  unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0));
        EXPECT_EQ(8U, info.compression_method);
        EXPECT_EQ(8U, info.flag & 8U);
        // The central directory record names the local header's offset.
        const std::uint64_t central = unzGetOffset64(handle);
        EXPECT_EQ(0x02014b50U, littleEndian(archive, central, 4));
        const std::uint64_t local = littleEndian(archive, central + 42, 4);
        EXPECT_EQ(0x04034b50U, littleEndian(archive, local, 4));
        EXPECT_EQ(8U, littleEndian(archive, local + 6, 2) & 8U);
        const std::uint64_t nameLength = littleEndian(archive, local + 26, 2);
        const std::uint64_t extraLength = littleEndian(archive, local + 28, 2);
        bool zip64Extra = false;
        for (std::uint64_t at = local + 30 + nameLength;
             at + 4 <= local + 30 + nameLength + extraLength;
             at += 4 + littleEndian(archive, at + 2, 2)) {
            zip64Extra = zip64Extra || littleEndian(archive, at, 2) == 1;
        }
        EXPECT_TRUE(zip64Extra);
        const std::uint64_t descriptor =
            local + 30 + nameLength + extraLength + info.compressed_size;
        EXPECT_EQ(0x08074b50U, littleEndian(archive, descriptor, 4));
        EXPECT_EQ(info.crc, littleEndian(archive, descriptor + 4, 4));
        EXPECT_EQ(info.compressed_size, littleEndian(archive, descriptor + 8, 8));
        EXPECT_EQ(info.uncompressed_size, littleEndian(archive, descriptor + 16, 8));
        ++checked;
    }
    return checked;
}

// An archive written to a seekable file by minizip itself, stored or deflated.
std::string makeArchive(const std::string& path, const std::vector<EntryZip>& entries, int method)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(nullptr, zip);
    for (const EntryZip& entry : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(ZIP_OK, zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr,
                                                0, nullptr, method, Z_DEFAULT_COMPRESSION, 0));
        EXPECT_EQ(ZIP_OK, zipWriteInFileInZip(zip, entry.content.data(),
                                              static_cast<unsigned>(entry.content.size())));
        EXPECT_EQ(ZIP_OK, zipCloseFileInZip(zip));
    }
    EXPECT_EQ(ZIP_OK, zipClose(zip, nullptr));
    return readFileBytesZip(path);
}

class UtilZipTest : public ::testing::Test {
protected:
    util::AprInitializer m_apr;
    ScratchDirectory m_scratch;
    ZipTestRuntime m_runtime;

    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = m_scratch / name;
        writeFile(path, content);
        return path;
    }

    static std::unique_ptr<std::stringstream> streamOf(const std::string& content)
    {
        return std::make_unique<std::stringstream>(content);
    }
};

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(UtilZipTest, StreamedArchiveHoldsEverySourceInQueueOrderWhateverThePieceSize)
{
    // The big file is incompressible, so the archive is larger than the stream's buffer.
    const std::string big = randomBytes(1300 * 1000, 1);
    const std::string text = std::string(200000, 'a') + "tail";
    const std::string bigPath = file("big.bin", big);
    const std::string textPath = file("text.txt", text);
    const std::string emptyPath = file("empty", "");

    const std::vector<EntryZip> expected = {
        {"dir/big.bin", big},
        {"text.txt", text},
        {"part.txt", text.substr(199998, 5)},
        {"rest.txt", text.substr(199000)},
        {"from-end.txt", ""},
        {"empty", ""},
        {"memory/notes.txt", "written in memory"},
        {"memory/empty.txt", ""},
    };

    for (std::size_t piece : {13UL, 4096UL, 1UL << 20}) {
        SCOPED_TRACE(piece);
        util::ZipStreamBuf buffer(&m_runtime);
        ASSERT_TRUE(buffer.addSource(bigPath, "dir/big.bin", 0, -1));
        ASSERT_TRUE(buffer.addSource(textPath, "text.txt", 0, -1));
        ASSERT_TRUE(buffer.addSource(textPath, "part.txt", 199998, 5));
        ASSERT_TRUE(buffer.addSource(textPath, "rest.txt", 199000, 1 << 30));
        ASSERT_TRUE(
            buffer.addSource(textPath, "from-end.txt", static_cast<std::int64_t>(text.size()), -1));
        ASSERT_TRUE(buffer.addSource(emptyPath, "empty", 0, -1));
        ASSERT_TRUE(buffer.addSource("", "memory/notes.txt", streamOf("written in memory"),
                                     1700000000LL * 1000000));
        ASSERT_TRUE(buffer.addSource("", "memory/empty.txt", streamOf(""), 0));
        buffer.closeSource();

        const std::string archive = drain(buffer, piece);
        EXPECT_GT(archive.size(), 512U * 1024);
        EXPECT_EQ(std::char_traits<char>::eof(), buffer.sgetc()); // stays at its end

        util::ZipFile zip = util::openZipInMemory(toVector(archive));
        EXPECT_THAT(readAllEntries(zip), ElementsAreArray(entriesAre(expected)));
        EXPECT_EQ(expected.size(), checkStreamedLayout(archive));
    }
}

// A stream source whose reading fails part-way (a file that turns unreadable behind a
// filtering stream): its entry ends with what it gave, the archive goes on with the next.
TEST_F(UtilZipTest, FailingStreamSourceEndsItsEntryAndTheArchiveGoesOn)
{
    class FailingBuffer : public std::streambuf {
    public:
        explicit FailingBuffer(std::string head) : m_head(std::move(head))
        {
            setg(m_head.data(), m_head.data(), m_head.data() + m_head.size());
        }

    protected:
        int_type underflow() override { throw std::runtime_error("device gone"); }

    private:
        std::string m_head;
    };
    struct FailingStream : std::istream {
        FailingBuffer buffer{"first part"};
        FailingStream() : std::istream(nullptr) { rdbuf(&buffer); }
    };

    util::ZipStreamBuf buffer(&m_runtime);
    ASSERT_TRUE(buffer.addSource("failing", "a.txt", std::make_unique<FailingStream>(), 0));
    ASSERT_TRUE(buffer.addSource("", "b.txt", streamOf("second"), 0));
    buffer.closeSource();

    const std::string archive = drain(buffer, 4096);
    util::ZipFile zip = util::openZipInMemory(toVector(archive));
    const std::vector<EntryZip> expected = {{"a.txt", "first part"}, {"b.txt", "second"}};
    EXPECT_THAT(contentsInOrder(zip), ElementsAreArray(entriesAre(expected)));
}

TEST_F(UtilZipTest, CentralDirectoryLargerThanTheBufferComesOutWhole)
{
    util::ZipStreamBuf buffer(&m_runtime);
    std::vector<EntryZip> expected;
    for (int i = 0; i < 150; ++i) {
        // Long names make the central directory (about 600 KiB) exceed the buffer.
        std::string name = "entry-" + std::to_string(i) + "-" + std::string(4000, 'n');
        std::string content = "content " + std::to_string(i);
        ASSERT_TRUE(buffer.addSource("", name, streamOf(content), 0));
        expected.push_back({std::move(name), std::move(content)});
    }
    buffer.closeSource();

    const std::string archive = drain(buffer, 3000);
    util::ZipFile zip = util::openZipInMemory(toVector(archive));
    EXPECT_THAT(contentsInOrder(zip), ElementsAreArray(entriesAre(expected)));
    EXPECT_EQ(expected.size(), checkStreamedLayout(archive));
    // A severe line would mean a step outran its free-space bound.
    for (const threadtest::LogLine& line : m_runtime.log.lines()) {
        EXPECT_NE(util::Log::LEVEL_SEVERE, line.level) << line.text;
    }
}

TEST_F(UtilZipTest, EmptyQueueGivesEndUntilSourcesArrive)
{
    util::ZipStreamBuf buffer(&m_runtime);
    EXPECT_EQ(std::char_traits<char>::eof(), buffer.sgetc());
    EXPECT_TRUE(m_runtime.log.contains("ZipStreamBuf: FileList is empty!", util::Log::LEVEL_INFO));

    ASSERT_TRUE(buffer.addSource("", "late.txt", streamOf("late"), 0));
    // Not closed yet: the entry is done, the archive waits for more.
    std::string archive = drain(buffer, 100);
    EXPECT_FALSE(archive.empty());
    ASSERT_TRUE(buffer.addSource("", "later.txt", streamOf("later"), 0));
    buffer.closeSource();
    archive += drain(buffer, 100);

    util::ZipFile zip = util::openZipInMemory(toVector(archive));
    EXPECT_THAT(readAllEntries(zip),
                ElementsAreArray(entriesAre({{"late.txt", "late"}, {"later.txt", "later"}})));
}

TEST_F(UtilZipTest, SourceThatVanishedBeforeOpeningIsSkipped)
{
    const std::string gone = file("gone.txt", "soon gone");
    const std::string kept = file("kept.txt", "kept");
    util::ZipStreamBuf buffer(&m_runtime);
    ASSERT_TRUE(buffer.addSource(gone, "gone.txt", 0, -1));
    ASSERT_TRUE(buffer.addSource(kept, "kept.txt", 0, -1));
    buffer.closeSource();
    fs::remove(gone);

    const std::string archive = drain(buffer, 4096);
    util::ZipFile zip = util::openZipInMemory(toVector(archive));
    EXPECT_THAT(readAllEntries(zip), ElementsAreArray(entriesAre({{"kept.txt", "kept"}})));
    EXPECT_TRUE(m_runtime.log.contains(
        "ZipStreamBuf: element '" + gone + "' not accessible: open fails", util::Log::LEVEL_INFO));
}

// The files collected for an archive may sit in a directory others can write: a link, a hard
// link to a file elsewhere or a FIFO, planted at a name before or after it was queued, never
// brings anything from outside the folder into the archive, nor makes the reader wait.
TEST_F(UtilZipTest, LinksAndSpecialFilesNeverReachTheArchive)
{
    const std::string secret = file("secret.txt", "SECRET");
    const std::string folder = m_scratch / "logs";
    fs::create_directory(folder);
    const std::string kept = file("logs/kept.txt", "kept");
    const std::string link = folder + "/link.txt";
    fs::create_symlink(secret, link);
    const std::string swappedForLink = file("logs/swapped.txt", "mine");
    const std::string swappedForHardLink = file("logs/hard.txt", "mine");
    const std::string swappedForFifo = file("logs/fifo.txt", "mine");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a child: a reader that waits on the FIFO is killed there.
        ::alarm(5);
        util::ZipStreamBuf buffer(nullptr);
        bool queued = !buffer.addSource(link, "link.txt", 0, -1);
        queued = buffer.addSource(swappedForLink, "swapped.txt", 0, -1) && queued;
        queued = buffer.addSource(swappedForHardLink, "hard.txt", 0, -1) && queued;
        queued = buffer.addSource(swappedForFifo, "fifo.txt", 0, -1) && queued;
        queued = buffer.addSource(kept, "kept.txt", 0, -1) && queued;
        buffer.closeSource();
        fs::remove(swappedForLink);
        fs::create_symlink(secret, swappedForLink);
        fs::remove(swappedForHardLink);
        fs::create_hard_link(secret, swappedForHardLink);
        fs::remove(swappedForFifo);
        const bool planted = ::mkfifo(swappedForFifo.c_str(), 0666) == 0;
        util::ZipFile zip = util::openZipInMemory(toVector(drain(buffer, 4096)));
        const std::vector<EntryZip> entries = readAllEntries(zip);
        const bool onlyKept =
            entries.size() == 1 && entries[0].name == "kept.txt" && entries[0].content == "kept";
        ::_exit(queued && planted && onlyKept ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A listed file is read only below the folder the listing started from: a folder in between
// swapped for a link after the listing brings nothing from outside, even when a file of the
// same name and size waits there.
TEST_F(UtilZipTest, AFolderSwappedForALinkAfterTheListingLeadsNowhere)
{
    const std::string folder = m_scratch / "alerts";
    fs::create_directories(folder + "/dump");
    file("alerts/dump/report.txt", "mine!!");
    file("alerts/top.txt", "top");
    fs::create_directory(m_scratch / "outside");
    file("outside/report.txt", "SECRET");

    std::vector<std::unique_ptr<util::file::FileListEntry>> listed;
    util::AprPool pool;
    util::getFilesFromDirectory(folder, nullptr, nullptr, 0, 0, listed, "alerts", pool.get(),
                                false, nullptr, 0);
    ASSERT_EQ(2U, listed.size());
    util::ZipStreamBuf buffer(&m_runtime);
    for (const auto& entry : listed) {
        EXPECT_EQ(folder.size(), entry->trustedLength);
        ASSERT_TRUE(buffer.addSource(entry->fullPath, entry->relativePath, 0, -1,
                                     entry->trustedLength));
    }
    buffer.closeSource();
    fs::rename(folder + "/dump", m_scratch / "was");
    fs::create_directory_symlink(m_scratch / "outside", folder + "/dump");

    util::ZipFile zip = util::openZipInMemory(toVector(drain(buffer, 4096)));
    EXPECT_THAT(readAllEntries(zip), ElementsAreArray(entriesAre({{"alerts/top.txt", "top"}})));
}

TEST_F(UtilZipTest, RefusedSourcesLeaveQueueAndTotalAlone)
{
    const std::string path = file("data.txt", "0123456789");
    const struct {
        const char* what;
        std::string path;
        std::string name;
        std::int64_t start;
        std::string logged;
    } cases[] = {
        {"directory", m_scratch.path().string(), "dir", 0, "ignoring non regular file"},
        {"start beyond the end", path, "data.txt", 11, "to small size=10, start=11"},
        {"missing file", m_scratch / "missing", "missing", 0, "Failed to stat file"},
        // Names that would let an extractor write outside its target directory.
        {"parent", path, "../data.txt", 0, "unsafe entry name"},
        {"inner parent", path, "a/../../data.txt", 0, "unsafe entry name"},
        {"only parent", path, "..", 0, "unsafe entry name"},
        {"backslash parent", path, "a\\..\\..\\data.txt", 0, "unsafe entry name"},
        {"absolute", path, "/etc/data.txt", 0, "unsafe entry name"},
        {"absolute backslash", path, "\\data.txt", 0, "unsafe entry name"},
        {"drive letter", path, "C:data.txt", 0, "unsafe entry name"},
        {"empty", path, "", 0, "unsafe entry name"},
        {"embedded NUL", path, std::string("ok\0/../x", 8), 0, "unsafe entry name"},
        {"longer than the format holds", path, std::string(70000, 'x'), 0, "unsafe entry name"},
    };
    util::ZipStreamBuf buffer(&m_runtime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(buffer.addSource(c.path, c.name, c.start, -1));
        const auto lines = m_runtime.log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back().text, HasSubstr(c.logged));
    }
    EXPECT_FALSE(buffer.addSource("", "../stream.txt", streamOf("x"), 0));

    // Dots inside names are fine.
    ASSERT_TRUE(buffer.addSource(path, "a/b..c/..d/.../data.txt", 0, -1));
    bool closed = true;
    EXPECT_EQ(10, buffer.getTotalBytes(closed));
    EXPECT_FALSE(closed);
    buffer.closeSource();
    util::ZipFile zip = util::openZipInMemory(toVector(drain(buffer, 4096)));
    EXPECT_THAT(util::listZipEntries(zip), ElementsAreArray({"a/b..c/..d/.../data.txt"}));

    EXPECT_THROW(buffer.addSource(path, "x", -1, -1), util::IllegalArgumentException);
    EXPECT_THROW(buffer.addSource(path, "x", 0, -2), util::IllegalArgumentException);
    EXPECT_THROW(buffer.addSource("", "x", nullptr, 0), util::IllegalArgumentException);
}

TEST_F(UtilZipTest, TotalCountsWhatFileSourcesContributeAndClosingEndsAdding)
{
    const std::string path = file("data.txt", std::string(1000, 'd'));
    util::ZipStreamBuf buffer(nullptr); // no runtime: nothing is logged, all still works
    ASSERT_TRUE(buffer.addSource(path, "all", 0, -1));       // 1000
    ASSERT_TRUE(buffer.addSource(path, "part", 100, 50));    // 50
    ASSERT_TRUE(buffer.addSource(path, "capped", 900, 500)); // 100 left in the file
    ASSERT_TRUE(buffer.addSource(path, "none", 1000, -1));   // 0
    ASSERT_TRUE(buffer.addSource("", "stream", streamOf("not counted"), 0));
    EXPECT_FALSE(buffer.isSourceClosed());

    buffer.closeSource();
    bool closed = false;
    EXPECT_EQ(1150, buffer.getTotalBytes(closed));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(buffer.isSourceClosed());
    EXPECT_FALSE(buffer.addSource(path, "late", 0, -1));
    EXPECT_FALSE(buffer.addSource("", "late", streamOf("late"), 0));
    EXPECT_EQ(1150, buffer.getTotalBytes(closed));

    util::ZipFile zip = util::openZipInMemory(toVector(drain(buffer, 4096)));
    EXPECT_THAT(util::listZipEntries(zip),
                ElementsAreArray({"all", "part", "capped", "none", "stream"}));
}

TEST_F(UtilZipTest, ProducerThreadFeedsWhileTheReaderReads)
{
    util::ZipStreamBuf buffer(&m_runtime);
    std::vector<EntryZip> expected;
    for (int i = 0; i < 40; ++i) {
        expected.push_back({"e" + std::to_string(i), randomBytes(20000 + i, i)});
    }
    std::thread producer([&] {
        for (const EntryZip& entry : expected) {
            buffer.addSource("", entry.name, streamOf(entry.content), 0);
            std::this_thread::yield();
        }
        buffer.closeSource();
    });

    // An end seen before the producer closed only means "nothing yet".
    std::string archive;
    const auto deadline = std::chrono::steady_clock::now() + threadtest::kGetsThrough;
    std::vector<char> chunk(777);
    for (;;) {
        const bool closedBefore = buffer.isSourceClosed();
        const std::streamsize got = buffer.sgetn(chunk.data(), 777);
        if (got > 0) {
            archive.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (closedBefore || std::chrono::steady_clock::now() > deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    producer.join();

    util::ZipFile zip = util::openZipInMemory(toVector(archive));
    EXPECT_THAT(readAllEntries(zip), ElementsAreArray(entriesAre(expected)));
}

TEST_F(UtilZipTest, DebugPropertySwitchesDebugLines)
{
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        ZipTestRuntime runtime;
        runtime.config.setBoolean("debugZipStreamNative", debug,
                                  util::RuntimeConfig::PRIORITY_OPTION, false);
        {
            util::ZipStreamBuf buffer(&runtime);
            EXPECT_TRUE(runtime.config.hasBoolean("debugZipStreamNative"));
            ASSERT_TRUE(buffer.addSource("", "a.txt", streamOf("a"), 0));
            buffer.closeSource();
            drain(buffer, 4096);
        }
        EXPECT_EQ(debug, runtime.log.contains("ZipStreamBuf: opening zip", util::Log::LEVEL_DEBUG));
        EXPECT_EQ(debug, runtime.log.contains("ZipStreamBuf: closing zip", util::Log::LEVEL_DEBUG));
    }
}

TEST_F(UtilZipTest, DestroyingMidArchiveReleasesEverything)
{
    const std::string big = file("big.bin", randomBytes(2 << 20, 7));
    util::ZipStreamBuf buffer(&m_runtime);
    ASSERT_TRUE(buffer.addSource(big, "big.bin", 0, -1));
    ASSERT_TRUE(buffer.addSource("", "queued.txt", streamOf("never read"), 0));
    char head[4];
    ASSERT_EQ(4, buffer.sgetn(head, 4));
    EXPECT_EQ(0, std::memcmp(head, "PK\x03\x04", 4));
    // The sanitizer reports anything left behind when the buffer goes.
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(UtilZipTest, ReadsArchivesFromFileAndMemory)
{
    const std::vector<EntryZip> entries = {
        {"a.txt", "alpha"},
        {"dir/b.bin", randomBytes(300000, 3)},
        {"empty.txt", ""},
        {"Case.txt", "upper"},
    };
    for (int method : {0, Z_DEFLATED}) {
        SCOPED_TRACE(method);
        const std::string path = m_scratch / ("archive" + std::to_string(method) + ".zip");
        const std::string bytes = makeArchive(path, entries, method);

        util::ZipFile fromFile = util::openZipFile(path);
        EXPECT_THAT(readAllEntries(fromFile), ElementsAreArray(entriesAre(entries)));

        auto copy = std::make_unique<std::vector<char>>(toVector(bytes));
        util::ZipFile fromMemory = util::openZipInMemory(*copy);
        copy.reset(); // the archive keeps its own bytes
        EXPECT_THAT(readAllEntries(fromMemory), ElementsAreArray(entriesAre(entries)));

        // Names compare exactly.
        try {
            util::readZipEntry(fromMemory, "case.txt");
            ADD_FAILURE() << "no exception";
        } catch (const util::MinizipException& e) {
            EXPECT_EQ("ZIP is missing the file case.txt", e.getMessage());
            EXPECT_STREQ("MinizipException", e.getName());
        }

        util::ZipFile moved = std::move(fromMemory);
        EXPECT_EQ("alpha", util::readZipEntry(moved, "a.txt"));
    }
}

TEST_F(UtilZipTest, ArchivesThatCannotBeOpenedThrowBadZipFile)
{
    const std::string valid = makeArchive(m_scratch / "valid.zip", {{"a.txt", "alpha"}}, 0);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no archive", "just some text that is not an archive at all"},
        {"no end record", valid.substr(0, valid.find("PK\x05\x06"))},
        {"central directory only", valid.substr(valid.find("PK\x01\x02"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            util::openZipInMemory(toVector(c.bytes));
            ADD_FAILURE() << "no exception";
        } catch (const util::MinizipException& e) {
            EXPECT_EQ(UNZ_BADZIPFILE, e.getCode());
            EXPECT_THAT(e.getMessage(),
                        StartsWith("Unable to open ZIP file <in-memory> (POSSIBLE error reason: "));
        }
        const std::string path = m_scratch / "bad.zip";
        writeFile(path, c.bytes);
        try {
            util::openZipFile(path);
            ADD_FAILURE() << "no exception";
        } catch (const util::MinizipException& e) {
            EXPECT_EQ(UNZ_BADZIPFILE, e.getCode());
            EXPECT_THAT(e.getMessage(), StartsWith("Unable to open ZIP file " + path + " ("));
        }
    }
    const std::string missing = m_scratch / "missing.zip";
    try {
        util::openZipFile(missing);
        ADD_FAILURE() << "no exception";
    } catch (const util::MinizipException& e) {
        EXPECT_EQ("Unable to open ZIP file " + missing +
                      " (POSSIBLE error reason: No such file or directory)",
                  e.getMessage());
    }
}

TEST_F(UtilZipTest, CorruptEntryDataIsAnErrorNotAResult)
{
    const std::string content = "stored content that a flipped byte spoils";
    const std::string good = makeArchive(m_scratch / "good.zip", {{"a.txt", content}}, 0);
    const std::size_t data = good.find(content);
    ASSERT_NE(std::string::npos, data);
    const std::size_t central = good.find("PK\x01\x02");
    ASSERT_NE(std::string::npos, central);

    // The same declared size in the local header and the central directory, so that the two
    // agree and only the data tells the lie.
    auto withUncompressedSize = [&](std::uint32_t size) {
        std::string bytes = good;
        for (std::size_t field : {std::size_t{22}, central + 24}) {
            for (int i = 0; i < 4; ++i) {
                bytes[field + i] = static_cast<char>((size >> (8 * i)) & 0xff);
            }
        }
        return bytes;
    };
    std::string flipped = good;
    flipped[data + 3] ^= 0x20;
    std::string deflated = makeArchive(m_scratch / "deflated.zip",
                                       {{"a.txt", std::string(5000, 'z') + content}}, Z_DEFLATED);
    deflated[deflated.find("PK\x01\x02") - 20] ^= 0x5a; // inside the compressed data

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"CRC mismatch", flipped},
        {"fewer bytes than declared", withUncompressedSize(content.size() + 1)},
        // A size near 4 GiB must not be allocated on the header's word.
        {"huge declared size", withUncompressedSize(0xfffffff0U)},
        {"deflate data spoiled", deflated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        util::ZipFile zip = util::openZipInMemory(toVector(c.bytes));
        try {
            util::readZipEntry(zip, "a.txt");
            ADD_FAILURE() << "no exception";
        } catch (const util::MinizipException& e) {
            EXPECT_THAT(e.getMessage(), StartsWith("Unable to retrieve a.txt from ZIP"));
            EXPECT_LT(e.getCode(), 0);
        }
    }
}

} // namespace
