/*
 * Exercises a reader for key-value configuration text at several levels: splitting one line,
 * copying into buffers, handling lines one by one, and reading files or descriptors. A typical
 * test names the sections and keys it wants as entries, runs the reader over content from a
 * temporary directory or a pipe, and compares the entries' values, where an absent value means
 * that the key was not found. The fixture keeps names, entries and reader together because the
 * reader works through pointers to the other two. Tests that care about logging register a
 * listener before the read and inspect the collected text afterwards.
 */
#include <zq/kvfile.h>
#include <zq/log.h>

#include "TempTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::HasSubstr;
using testing::Not;

using TempDir = zqtest::TempTree;

// The listener is registered with this object's address, so the object must stay where it is until
// the destructor has removed the listener.
class LogCaptureKvFile {
public:
    // Registration happens in the constructor body, when the mutex and the text already exist, so
    // a message may arrive at once.
    LogCaptureKvFile() { m_id = zq_log_addListener(nullptr, &LogCaptureKvFile::write, this); }
    // A copy would hold the same listener id and remove it a second time, while the messages still
    // went to the first object.
    LogCaptureKvFile(const LogCaptureKvFile&) = delete;
    LogCaptureKvFile& operator=(const LogCaptureKvFile&) = delete;
    ~LogCaptureKvFile() { zq_log_removeListener(m_id); }

    // Returns a copy made under the lock, so later messages can't change text that a test is
    // examining.
    std::string all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    // Static, because the listener is a plain function pointer; the object comes back through
    // user. A message "hello" at level 4 is stored as the line "4 hello". The lock keeps lines
    // whole if threads log at the same time.
    static void write(unsigned level, const char* text, void* user)
    {
        auto* self = static_cast<LogCaptureKvFile*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_text += std::to_string(level) + " " + text + "\n";
    }

    int m_id = 0;
    std::mutex m_mutex;
    std::string m_text;
};

// The view borrows the string's memory and is valid only while the string lives and isn't resized.
// Taking a non-const reference keeps temporaries out. The end points at the string's terminator,
// one past the last character.
zq_MutableStringView viewOf(std::string& s)
{
    return {s.data(), s.data() + s.size()};
}

// Keeps "absent" and "empty" apart: a null begin gives nullopt, while a view with equal, non-null
// ends gives an empty string.
std::optional<std::string> text(zq_MutableStringView sv)
{
    if (sv.begin == nullptr) {
        return std::nullopt;
    }
    return std::string(sv.begin, sv.end);
}

// Entries and a reader over them; owns the texts the entry views point to.
class KvFixture {
public:
    // The views are taken from m_texts, not from the arguments, and only once that vector is
    // complete. Short strings may keep their characters inside the string object, so adding to or
    // moving the texts later would leave the views dangling. The same holds for the reader's
    // pointer to the entries.
    KvFixture(std::initializer_list<std::pair<std::string, std::string>> wanted,
              bool sections = true, char delimiter = '=', bool firstWins = false)
        : m_texts(wanted), m_entries(m_texts.size())
    {
        for (size_t i = 0; i < m_texts.size(); ++i) {
            m_entries[i].section = viewOf(m_texts[i].first);
            m_entries[i].key = viewOf(m_texts[i].second);
        }
        m_reader.sections = sections;
        m_reader.delimiter = delimiter;
        m_reader.firstWins = firstWins;
        m_reader.entries = m_entries.data();
        m_reader.entryCount = m_entries.size();
    }
    // A copied reader would still point at the entries of the first fixture, and both destructors
    // would then destroy the same values.
    KvFixture(const KvFixture&) = delete;
    KvFixture& operator=(const KvFixture&) = delete;
    // Runs before the members are destroyed, so the entries are still there when the reader
    // releases their values.
    ~KvFixture() { zq_kv_destroy(&m_reader); }

    zq_kv_Reader& reader() { return m_reader; }
    // The index is the position in the list given to the constructor. Nullopt means the key was
    // not found, and an empty string means it was found without a value.
    std::optional<std::string> value(size_t i) const
    {
        const zq_kv_Entry& entry = m_entries[i];
        if (entry.value.begin != nullptr) {
            EXPECT_EQ(*entry.value.end, '\0'); // values are terminated copies
        }
        return text(entry.value);
    }

private:
    // Must stay declared before m_entries, whose size is taken from it during construction.
    std::vector<std::pair<std::string, std::string>> m_texts;
    std::vector<zq_kv_Entry> m_entries;
    // Zeroed, so a test that sets no line or section buffer starts with null ones that are not
    // marked external.
    zq_kv_Reader m_reader{};
};

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(ZqKvParse, LineShapes)
{
    // The kind decides which views must be set: none, only the section, or key and value together.
    enum Kind { Nothing, Section, Key };
    struct Case {
        std::string line;
        bool sections;
        char delimiter;
        Kind kind;
        std::string first; // section or key
        std::string value;
    };
    // Blanks can stand in for the delimiter: with '=', "key value" splits into "key" and "value".
    // Another delimiter character can't: with ':', "key=value" stays one key with an empty value.
    const Case cases[] = {
        {"", true, '=', Nothing, "", ""},
        {"   \t\r\n", true, '=', Nothing, "", ""},
        {"# key = value\n", true, '=', Nothing, "", ""},
        {"   # indented comment", true, '=', Nothing, "", ""},
        {"[general]\n", true, '=', Section, "[general]", ""},
        {"  [Gen eral  \r\n", true, '=', Section, "[Gen eral", ""}, // no closing bracket needed
        {"[general]", false, '=', Key, "[general]", ""},            // sections off: a key
        {"key=value\n", true, '=', Key, "key", "value"},
        {"key = value", true, '=', Key, "key", "value"},
        {"key= value", true, '=', Key, "key", "value"},
        {"key =value", true, '=', Key, "key", "value"},
        {"key value", true, '=', Key, "key", "value"}, // no delimiter: blanks alone
        {"key\t\t value with  blanks  \r\n", true, '=', Key, "key", "value with  blanks"},
        {"key=a=b = c", true, '=', Key, "key", "a=b = c"}, // first delimiter only
        {"key = \"quoted \\\" value\"", true, '=', Key, "key", "\"quoted \\\" value\""},
        {"key # not a comment", true, '=', Key, "key", "# not a comment"},
        {"key", true, '=', Key, "key", ""},
        {"key =", true, '=', Key, "key", ""},
        {"=value", true, '=', Key, "", "value"},
        {"key: value", true, ':', Key, "key", "value"},
        {"key=value", true, ':', Key, "key=value", ""},
        {"key   value = x", true, ' ', Key, "key", "value = x"},
        {"key=value more", true, '\0', Key, "key=value", "more"},
        {"key\tvalue", true, '\t', Key, "key", "value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.line + "\" delimiter " + std::to_string(c.delimiter));
        // A copy, because the parser takes a mutable view and the case is const. The parsed views
        // are read while this string is still alive.
        std::string line = c.line;
        zq_kv_Reader reader{};
        reader.sections = c.sections;
        reader.delimiter = c.delimiter;
        const zq_kv_Line parsed = zq_kv_parseLine(viewOf(line), &reader);
        switch (c.kind) {
        case Nothing:
            EXPECT_EQ(text(parsed.section), std::nullopt);
            EXPECT_EQ(text(parsed.key), std::nullopt);
            EXPECT_EQ(text(parsed.value), std::nullopt);
            break;
        case Section:
            // The brackets belong to the section name, so entries must name "[general]" and not
            // "general".
            EXPECT_EQ(text(parsed.section), c.first);
            EXPECT_EQ(text(parsed.key), std::nullopt);
            break;
        case Key:
            EXPECT_EQ(text(parsed.section), std::nullopt);
            EXPECT_EQ(text(parsed.key), c.first);
            // For a key without a value this expects an empty string and not nullopt, so the value
            // view must be non-null even for the line "key".
            EXPECT_EQ(text(parsed.value), c.value);
            break;
        }
    }
}

TEST(ZqKvBuffer, GrowAndAssign)
{
    zq_kv_Buffer owned{};
    zq_MutableStringView view{};
    const std::string source = "some value";
    // Starts from an empty buffer, so the assignment has to allocate room for ten characters and a
    // terminator.
    ASSERT_TRUE(zq_kv_bufferAssign(&owned, &view, source.data(), source.data() + source.size()));
    EXPECT_EQ(text(view), "some value");
    EXPECT_EQ(*view.end, '\0');
    EXPECT_TRUE(zq_kv_bufferGrow(&owned, 3)); // already big enough
    // Memory the buffer allocated itself is released with free(), and here that is the caller's
    // job.
    free(owned.data);

    char small[4];
    zq_kv_Buffer external{small, sizeof(small), true};
    // Three characters and the terminator fill the four bytes exactly. The next assignment, with
    // four characters, would need five and must fail.
    EXPECT_TRUE(zq_kv_bufferAssign(&external, &view, source.data(), source.data() + 3));
    EXPECT_EQ(view.begin, small);
    EXPECT_EQ(text(view), "som");
    EXPECT_FALSE(zq_kv_bufferAssign(&external, &view, source.data(), source.data() + 4));
    EXPECT_EQ(external.data, small); // an external buffer never grows
    EXPECT_EQ(external.size, sizeof(small));

    // The stated size of 100 doesn't help: an external buffer without memory is refused even for
    // one byte.
    zq_kv_Buffer none{nullptr, 100, true};
    EXPECT_FALSE(zq_kv_bufferGrow(&none, 1));
}

// ---------------------------------------------------------------------------------------------
// Reading files

const char* const kAgentConf = "# agent settings\n"
                               "top = before any section\n"
                               "\n"
                               "[General]\n"
                               "Key = Value One\n"
                               "other=2\n"
                               "  [container]  \r\n"
                               "KEY   \"quoted\\tvalue\"   \r\n"
                               "list = a=b, c=d\n"
                               "[empty]\n"
                               "last=no line feed";

// Section and key names match without regard to case: the entry "[CONTAINER]" finds "[container]"
// and "LAST" finds "last". Values keep their case. An empty section name stands for the lines
// before the first section header.
TEST(ZqKvFile, SectionsKeysAndCase)
{
    TempDir dir;
    const std::string path = dir.write("agent.conf", kAgentConf);
    KvFixture kv({{"", "top"},
                  {"[general]", "key"},
                  {"[CONTAINER]", "key"},
                  {"[container]", "list"},
                  {"[general]", "top"}, // top is not in [general]
                  {"", "key"},          // nor is key at the top
                  {"[empty]", "LAST"},
                  {"[general]", "missing"}});
    ASSERT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), 0);
    EXPECT_EQ(kv.value(0), "before any section");
    EXPECT_EQ(kv.value(1), "Value One");
    // Quotes and the backslash sequence come back as written; the reader doesn't unquote or
    // unescape.
    EXPECT_EQ(kv.value(2), "\"quoted\\tvalue\"");
    EXPECT_EQ(kv.value(3), "a=b, c=d");
    EXPECT_EQ(kv.value(4), std::nullopt);
    EXPECT_EQ(kv.value(5), std::nullopt);
    EXPECT_EQ(kv.value(6), "no line feed");
    EXPECT_EQ(kv.value(7), std::nullopt);
    // Entries 0, 1, 2, 3 and 6 were found; the three nullopt ones don't count.
    EXPECT_EQ(kv.reader().found, 5u);
}

// With sections off, the section name of an entry plays no part, so "ignored" doesn't prevent the
// match for alpha.
TEST(ZqKvFile, SectionsOffMatchesKeysAnywhere)
{
    TempDir dir;
    const std::string path = dir.write("plain.conf", "[x]\nalpha=1\n[y]\nbeta 2\n");
    KvFixture kv({{"ignored", "alpha"}, {"", "beta"}, {"", "[x]"}}, /*sections=*/false);
    ASSERT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), 0);
    EXPECT_EQ(kv.value(0), "1");
    EXPECT_EQ(kv.value(1), "2");
    EXPECT_EQ(kv.value(2), ""); // a bracket line is a key without value
}

TEST(ZqKvFile, FirstOrLastOccurrenceWins)
{
    TempDir dir;
    const std::string path = dir.write("dup.conf", "a=1\nb=1\na=2\nb=2\na=3\n");
    struct Case {
        bool firstWins;
        const char* a;
        const char* b;
    };
    for (const Case& c : {Case{true, "1", "1"}, Case{false, "3", "2"}}) {
        SCOPED_TRACE(c.firstWins);
        KvFixture kv({{"", "a"}, {"", "b"}}, true, '=', c.firstWins);
        ASSERT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), 0);
        EXPECT_EQ(kv.value(0), c.a);
        EXPECT_EQ(kv.value(1), c.b);
        // With the last occurrence winning, a is assigned three times and b twice, yet the count
        // stays at 2.
        EXPECT_EQ(kv.reader().found, 2u); // counted once per entry
    }
}

TEST(ZqKvFile, FirstWinsStopsReadingWhenAllAreFound)
{
    TempDir dir;
    std::string content = "wanted=yes\n";
    for (int i = 0; i < 1000; ++i) {
        content += "filler" + std::to_string(i) + "=x\n";
    }
    const std::string path = dir.write("long.conf", content);
    char line[64]; // a small buffer, so that the descriptor's offset shows how far it read
    for (bool firstWins : {true, false}) {
        SCOPED_TRACE(firstWins);
        KvFixture kv({{"", "wanted"}}, true, '=', firstWins);
        kv.reader().lineBuffer = {line, sizeof(line), true};
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The reader leaves the descriptor open, which lets the test ask for its offset and then
        // close it.
        EXPECT_EQ(zq_kv_readFd(fd, &kv.reader()), 0);
        const off_t offset = lseek(fd, 0, SEEK_CUR);
        close(fd);
        EXPECT_EQ(kv.value(0), "yes");
        if (firstWins) {
            // The wanted line takes 11 bytes, so the first fill of the 64-byte buffer is enough
            // and no second read may follow.
            EXPECT_LE(offset, static_cast<off_t>(sizeof(line)));
        } else {
            // When the last occurrence wins, a later line could still replace the value, so the
            // file must be read to its end.
            EXPECT_EQ(offset, static_cast<off_t>(content.size()));
        }
    }
}

TEST(ZqKvFile, OverlongLinesAreSkippedWhole)
{
    TempDir dir;
    // With a 32-byte buffer a line comes in pieces of 31 bytes. Each long line's last piece
    // would read as a section or a key if the pieces were taken for lines of their own.
    const std::string content = "[general]\n"
                                "a=1\n"
                                "long=" +
                                std::string(88, 'v') + "[other]\n" + "b=2\n" +
                                "long2=" + std::string(87, 'v') + "b=evil\n" + "c=3\n" +
                                "long3=" + std::string(87, 'v') + "c=evil";
    // The filler makes each tail start a new piece: 5 + 88 and 6 + 87 are both 93 bytes, three
    // pieces of 31. The fourth piece is then exactly "[other]", "b=evil" or "c=evil". The last one
    // ends the file without a line feed, which covers skipping up to the end of input.
    const std::string path = dir.write("long.conf", content);
    char line[32];
    KvFixture kv({{"[general]", "a"},
                  {"[general]", "b"},
                  {"[general]", "c"},
                  {"[general]", "long"},
                  {"[other]", "b"}});
    kv.reader().lineBuffer = {line, sizeof(line), true};
    LogCaptureKvFile log;
    ASSERT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), 0);
    EXPECT_EQ(kv.value(0), "1");
    // Also shows that "[other]" did not change the section, as "b=2" comes right after it and must
    // still belong to "[general]". A "b=evil" taken as a line would have replaced the 2.
    EXPECT_EQ(kv.value(1), "2");
    EXPECT_EQ(kv.value(2), "3");
    EXPECT_EQ(kv.value(3), std::nullopt); // not a cut-off value
    EXPECT_EQ(kv.value(4), std::nullopt);
    const std::string logged = log.all();
    // The limit is 30 because the line feed and the terminator take two of the buffer's 32 bytes.
    EXPECT_THAT(logged, HasSubstr("Skipped 3 line(s) longer than 30 bytes in \"" + path + "\""));
    EXPECT_THAT(logged, Not(HasSubstr("vvvv")));
}

TEST(ZqKvFile, ALineThatFitsExactlyIsRead)
{
    TempDir dir;
    char line[16];
    // 14 bytes and the line feed fill the buffer with its terminator.
    const std::string path = dir.write("fit.conf", "key=0123456789\nk2=x\n");
    KvFixture kv({{"", "key"}, {"", "k2"}});
    kv.reader().lineBuffer = {line, sizeof(line), true};
    ASSERT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), 0);
    EXPECT_EQ(kv.value(0), "0123456789");
    // The second key shows that reading goes on at the right byte after a line that filled the
    // buffer.
    EXPECT_EQ(kv.value(1), "x");
}

TEST(ZqKvFile, ExternalBuffersTooSmall)
{
    TempDir dir;
    const std::string path =
        dir.write("s.conf", "[general]\nkey=1\n[a-much-longer-section-name]\n");
    {
        // "[general]" needs 10 bytes with its terminator, the longer name 29.
        char section[12]; // "[general]" fits, the second section does not
        KvFixture kv({{"[general]", "key"}});
        kv.reader().sectionBuffer = {section, sizeof(section), true};
        EXPECT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), ENOMEM);
        // The value was stored before the second section failed, so an error return doesn't
        // discard what was already found.
        EXPECT_EQ(kv.value(0), "1");
    }
    {
        char line[2];
        KvFixture kv({{"[general]", "key"}});
        kv.reader().lineBuffer = {line, sizeof(line), true};
        EXPECT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), ENOMEM);
    }
}

TEST(ZqKvFile, OpenAndReadErrors)
{
    TempDir dir;
    KvFixture kv({{"", "key"}});
    EXPECT_EQ(zq_kv_readFile(dir.path("missing.conf").c_str(), &kv.reader()), ENOENT);
    EXPECT_EQ(zq_kv_readFile(nullptr, &kv.reader()), EINVAL);
    EXPECT_EQ(zq_kv_readFile(dir.path("").c_str(), &kv.reader()), EISDIR); // not a file
    EXPECT_EQ(zq_kv_readFd(-1, &kv.reader()), EBADF);
    // None of the failed calls may leave a value behind in the entry they share.
    EXPECT_EQ(kv.value(0), std::nullopt);
}

TEST(ZqKvFile, LogsPathAndSizeButNeverContent)
{
    TempDir dir;
    const std::string content = "[general]\ntenantToken = SECRET-TOKEN\nproxy=http://u:pw@h\n";
    const std::string path = dir.write("agent.conf", content);
    const std::string missing = dir.path("missing.conf");
    LogCaptureKvFile log;
    {
        // The inner scope destroys the fixture before the log is examined, so messages from the
        // cleanup are checked too.
        KvFixture kv({{"[general]", "tenantToken"}, {"[general]", "proxy"}});
        ASSERT_EQ(zq_kv_readFile(path.c_str(), &kv.reader()), 0);
        // Proves that the secret was really read; otherwise its absence from the log would show
        // nothing.
        EXPECT_EQ(kv.value(0), "SECRET-TOKEN");
        EXPECT_EQ(zq_kv_readFile(missing.c_str(), &kv.reader()), ENOENT);
    }
    const std::string logged = log.all();
    EXPECT_THAT(logged,
                HasSubstr("\"" + path + "\": " + std::to_string(content.size()) + " bytes"));
    EXPECT_THAT(logged, HasSubstr(missing));
    EXPECT_THAT(logged, Not(HasSubstr("SECRET")));
    EXPECT_THAT(logged, Not(HasSubstr("pw@")));
}

TEST(ZqKvFile, ReuseAfterDestroyAndAcrossFiles)
{
    TempDir dir;
    const std::string first = dir.write("1.conf", "top=one\n[general]\nkey=a\n");
    const std::string second = dir.write("2.conf", "key=top-of-second\n[general]\nkey=b\n");
    char section[40];
    KvFixture kv({{"[general]", "key"}, {"", "key"}});
    kv.reader().sectionBuffer = {section, sizeof(section), true};

    ASSERT_EQ(zq_kv_readFile(first.c_str(), &kv.reader()), 0);
    EXPECT_EQ(kv.value(0), "a");
    // The second file's first key belongs to no section, whatever section the first file
    // ended in.
    ASSERT_EQ(zq_kv_readFile(second.c_str(), &kv.reader()), 0);
    // The values carry over from one file to the next, and the last occurrence wins, so "b"
    // replaces the "a" of the first file.
    EXPECT_EQ(kv.value(0), "b");
    EXPECT_EQ(kv.value(1), "top-of-second");

    // Clears the results but keeps the wanted names and the external buffer, which is why the same
    // reader can be used again below.
    zq_kv_destroy(&kv.reader());
    EXPECT_EQ(kv.value(0), std::nullopt);
    EXPECT_EQ(kv.value(1), std::nullopt);
    EXPECT_EQ(kv.reader().found, 0u);
    EXPECT_EQ(kv.reader().currentSection.begin, nullptr);
    EXPECT_EQ(kv.reader().sectionBuffer.data, section); // external: left alone
    EXPECT_EQ(kv.reader().lineBuffer.data, nullptr);

    ASSERT_EQ(zq_kv_readFile(first.c_str(), &kv.reader()), 0); // usable again
    EXPECT_EQ(kv.value(0), "a");
    // Counts from zero again: the first file has no key before its section, so only one of the two
    // entries is found.
    EXPECT_EQ(kv.reader().found, 1u);
}

// Another user plants a FIFO where a configuration file is expected, in a directory anyone may
// write (no sticky bit): the read must fail at once, not wait for a writer.
TEST(ZqKvFile, PlantedFifoIsRefusedWithoutWaiting)
{
    TempDir dir;
    dir.dir("shared");
    // An explicit chmod sets the mode in full, whereas a mode given at creation is reduced by the
    // umask.
    ASSERT_EQ(chmod(dir.path("shared").c_str(), 0777), 0);
    const std::string fifo = dir.path("shared/agent.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so the call is made in a
    // child process. Its status is 0 only if the reader returned EINVAL.
    EXPECT_EQ(zqtest::exitStatusInChild([&] {
                  KvFixture kv({{"", "key"}});
                  return zq_kv_readFile(fifo.c_str(), &kv.reader()) == EINVAL ? 0 : 1;
              }),
              0);
}

// Lines reach the reader whole however the pipe delivers them, and a line with a zero byte is
// dropped without losing the keys behind it.
TEST(ZqKvFile, KeysComeFromWholeLinesOnly)
{
    // The first piece ends in the middle of a key, so the reader has to join it with the next one.
    // The s suffix is needed because a plain literal would be cut at the zero byte when converted
    // to a string.
    zqtest::PiecewisePipe source({"proxy", "_password=secret\nb=\0hidden\nc=3\n"s});
    KvFixture kv({{"", "proxy"}, {"", "_password"}, {"", "proxy_password"}, {"", "b"}, {"", "c"}},
                 false);
    EXPECT_EQ(zq_kv_readFd(source.fd(), &kv.reader()), 0);
    // Neither half of the split line may count as a key; only the joined "proxy_password" does.
    EXPECT_EQ(kv.value(0), std::nullopt);
    EXPECT_EQ(kv.value(1), std::nullopt);
    EXPECT_EQ(kv.value(2), "secret");
    // Nullopt and not an empty string: the line is dropped whole instead of being cut at its zero
    // byte.
    EXPECT_EQ(kv.value(3), std::nullopt);
    EXPECT_EQ(kv.value(4), "3");
}

// Covers the three results: 0 to go on, 1 when the first occurrence wins and nothing is left to
// find, and -1 on failure.
TEST(ZqKvFile, HandleLineResults)
{
    KvFixture kv({{"", "a"}, {"", "b"}}, true, '=', /*firstWins=*/true);
    std::string lines[] = {"# comment", "a=1", "[s]", "b=2", "", "b=3"};
    EXPECT_EQ(zq_kv_handleLine(&kv.reader(), viewOf(lines[0])), 0);
    EXPECT_EQ(zq_kv_handleLine(&kv.reader(), viewOf(lines[1])), 0);
    EXPECT_EQ(zq_kv_handleLine(&kv.reader(), viewOf(lines[2])), 0);
    EXPECT_EQ(text(kv.reader().currentSection), "[s]");
    EXPECT_EQ(zq_kv_handleLine(&kv.reader(), viewOf(lines[3])), 0); // b is not in [s]
    // Puts the reader back before any section, so the same "b=2" line that was passed over in
    // "[s]" now matches.
    kv.reader().currentSection = {};
    EXPECT_EQ(zq_kv_handleLine(&kv.reader(), viewOf(lines[3])), 1); // all found
    // The result reflects the state of the reader and not the line: even an empty line returns 1
    // once both entries are found.
    EXPECT_EQ(zq_kv_handleLine(&kv.reader(), viewOf(lines[4])), 1);
    EXPECT_EQ(kv.value(1), "2");

    char tiny[2];
    KvFixture small({{"", "a"}});
    small.reader().sectionBuffer = {tiny, sizeof(tiny), true};
    // "[s]" needs four bytes with its terminator, and the external buffer of two can't grow.
    EXPECT_EQ(zq_kv_handleLine(&small.reader(), viewOf(lines[2])), -1);
}

} // namespace
