/*
 * Tests random number generation from the raw sequence up to index selection, and the reseeding
 * that keeps cloned machines, threads and forked children apart. Copying a Generator copies its
 * state, so a copy or a twin with the same seeds serves as the reference for what should come
 * next. A watched generation counter makes a generator reseed on a draw after the value changed;
 * the counter may be a local variable, a mapped file or the process-wide one. Tests that override
 * the path of the process-wide counter must set it back to null, or later tests would see their
 * file.
 */
#include <basics/random/Entropy.h>
#include <basics/random/Generator.h>
#include <basics/random/Random.h>
#include <basics/random/VmGenerationCounter.h>

#include <ForkedChildren.h>
#include <WaitUntil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace basics::random;

namespace {

// Advances the caller's generator, so two draws from the same object give successive parts of its
// sequence. Comparisons need a copy taken beforehand.
std::vector<std::uint64_t> draw(Generator& generator, std::size_t count)
{
    std::vector<std::uint64_t> values(count);
    for (auto& value : values) {
        value = generator.next();
    }
    return values;
}

// Pearson's statistic of observed counts against equal expected counts.
double chiSquare(const std::vector<std::uint64_t>& counts)
{
    std::uint64_t total = 0;
    for (const auto count : counts) {
        total += count;
    }
    // Counts of 6 and 4 give an expected 5 and a sum of 1/5 + 1/5 = 0.4. At least one draw must
    // have been counted: with a total of zero the division yields NaN.
    const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
    double sum = 0;
    for (const auto count : counts) {
        const double d = static_cast<double>(count) - expected;
        sum += d * d / expected;
    }
    return sum;
}

} // namespace

TEST(GeneratorTest, Sfc64Sequence)
{
    Generator generator(1, 2, 3, 4);
    // The first values can be followed by hand, as the output is the sum of the first two words
    // and the counter: 1 + 2 + 4 = 7. The state then becomes 2 and 3 * 9 = 27 with counter 5,
    // giving 34 = 0x22. The seeds are thus used as they are, without discarded warm-up draws.
    EXPECT_THAT(draw(generator, 6),
                ::testing::ElementsAre(0x7ULL, 0x22ULL, 0x1b000060ULL, 0x1b00005a036178ULL,
                                       0x5a03626407ff9aULL, 0x3570803af636aa4ULL));
}

TEST(GeneratorTest, NextBelowOneIsAlwaysZero)
{
    Generator generator(5, 6, 7, 8);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(generator.nextBelow(1), 0U);
    }
}

TEST(GeneratorTest, NextBelowRejectsDrawsThatWouldFavourLowValues)
{
    // With n = 2^63 + 1 a draw x is usable only when x < n (x itself is then the result);
    // draws from n on are rejected, about half of them.
    const std::uint64_t n = (1ULL << 63) + 1;
    Generator generator(11, 22, 33, 44);
    // The copy yields the same raw draws, and the loop below repeats the rejection by hand. The
    // two stay in step only if nextBelow consumes exactly one raw draw per attempt.
    Generator raw = generator;
    int rejected = 0;
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t expected = raw.next();
        while (expected >= n) {
            ++rejected;
            expected = raw.next();
        }
        ASSERT_EQ(generator.nextBelow(n), expected);
    }
    // Each of the 1000 results costs about one rejected draw on average, so some 1000 are
    // expected, with a standard deviation near 45.
    EXPECT_GT(rejected, 850);
    EXPECT_LT(rejected, 1150);
}

TEST(GeneratorTest, NextBelowIsUniform)
{
    // Fixed seeds: the statistics are reproducible, the bounds far in the tail (p < 1e-6).
    {
        Generator generator(0x9e3779b97f4a7c15ULL, 2, 3, 4);
        std::vector<std::uint64_t> counts(10);
        for (int i = 0; i < 100000; ++i) {
            const std::uint64_t value = generator.nextBelow(10);
            ASSERT_LT(value, 10U);
            ++counts[value];
        }
        // Ten cells leave nine degrees of freedom, so an even spread gives a statistic of around
        // 9.
        EXPECT_LT(chiSquare(counts), 45.0);
    }
    {
        // n = 3 * 2^62: a plain modulo would hit the lowest third twice as often as the others.
        const std::uint64_t n = 3ULL << 62;
        Generator generator(7, 7, 7, 7);
        std::vector<std::uint64_t> thirds(3);
        for (int i = 0; i < 30000; ++i) {
            const std::uint64_t value = generator.nextBelow(n);
            ASSERT_LT(value, n);
            // The top two bits tell the third: values below 2^62 give 0, the next 2^62 values give
            // 1, and the rest give 2.
            ++thirds[value >> 62];
        }
        // A plain modulo would give about 15000, 7500 and 7500 hits, a statistic near 3750.
        EXPECT_LT(chiSquare(thirds), 30.0);
    }
}

TEST(GeneratorTest, ReseedLeavesTheSequenceButKeepsWatchingTheVmGeneration)
{
    std::int32_t generation = 3;
    Generator original(1, 2, 3, 4, VmGenerationCounter(&generation), true);
    // The copy would repeat the original's sequence if it were not reseeded.
    Generator child = original;
    child.reseed();
    EXPECT_NE(draw(child, 4), draw(original, 4));

    // Still reseeds on a clone afterwards.
    Generator copy = child;
    generation = 4;
    // Both hold the same state and both see the counter move from 3 to 4. They part because each
    // takes fresh seeds of its own.
    EXPECT_NE(draw(child, 4), draw(copy, 4));
}

TEST(GeneratorTest, ReseedsWhenTheVmGenerationChanges)
{
    std::int32_t generation = 7;
    Generator generator(1, 2, 3, 4, VmGenerationCounter(&generation), true);
    Generator unwatched(1, 2, 3, 4);
    // While the counter rests, watching it does not alter the sequence.
    EXPECT_EQ(draw(generator, 3), draw(unwatched, 3));

    generation = 8;
    EXPECT_NE(generator.next(), unwatched.next());

    // One reseed per change: a copy taken now keeps step with it while the counter rests.
    Generator copy = generator;
    EXPECT_EQ(draw(generator, 5), draw(copy, 5));

    // A further change reseeds each generator on its own.
    generation = 9;
    EXPECT_NE(generator.next(), copy.next());
}

TEST(GeneratorTest, WithoutReseedFlagTheCounterIsNeverRead)
{
    // mprotect works on whole pages, so the counter gets a page to itself; protecting a shared one
    // would cut off unrelated data.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    void* page = ::mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* counter = static_cast<std::int32_t*>(page);
    *counter = 1;
    // Built while the page is still readable, so a read during construction is allowed. The test
    // is about the draws.
    Generator generator(1, 2, 3, 4, VmGenerationCounter(counter), false);
    Generator plain(1, 2, 3, 4);
    // Any read of the counter from now on would crash.
    ASSERT_EQ(::mprotect(page, static_cast<std::size_t>(pageSize), PROT_NONE), 0);
    EXPECT_EQ(draw(generator, 10), draw(plain, 10));
    ::munmap(page, static_cast<std::size_t>(pageSize));
}

TEST(GeneratorTest, NullCounterNeverReseeds)
{
    // The flag asks for reseeding, but without a counter there is nothing to watch and the seeded
    // sequence goes on unchanged.
    Generator generator(1, 2, 3, 4, VmGenerationCounter(nullptr), true);
    Generator plain(1, 2, 3, 4);
    EXPECT_EQ(draw(generator, 10), draw(plain, 10));
}

// Provides a temporary file that plays the counter device. It starts at 41, and a test changes the
// value through the descriptor while the code under test reads it through a mapping.
class MappedCounterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = ::testing::TempDir() + "vmgenerationXXXXXX";
        // mkstemp replaces the X characters in place, so from here on m_path holds the real name.
        m_fd = ::mkstemp(m_path.data());
        ASSERT_GE(m_fd, 0);
        // The file needs its four bytes before it is mapped and read: touching a mapped page of an
        // empty file raises SIGBUS.
        setGeneration(41);
    }

    void TearDown() override
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }

    void setGeneration(std::int32_t value)
    {
        // Writing at offset 0 replaces the value without growing the file. A failed assertion
        // leaves this helper but does not end the test that called it.
        ASSERT_EQ(::pwrite(m_fd, &value, sizeof value, 0), static_cast<ssize_t>(sizeof value));
    }

    std::string m_path;
    int m_fd = -1;
};

TEST_F(MappedCounterTest, MappedFileDrivesTheReseed)
{
    // The value changes behind the compiler's back; volatile makes each dereference below read
    // memory again.
    const volatile std::int32_t* counter = detail::mapCounterFile(m_path.c_str());
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 41);

    Generator generator(1, 2, 3, 4, VmGenerationCounter(counter), true);
    Generator plain(1, 2, 3, 4);
    EXPECT_EQ(draw(generator, 3), draw(plain, 3));
    setGeneration(42); // a clone, seen through the shared mapping
    EXPECT_EQ(*counter, 42);
    EXPECT_NE(generator.next(), plain.next());

    ::munmap(const_cast<std::int32_t*>(counter), sizeof(std::int32_t));
}

TEST_F(MappedCounterTest, OpenAndMapFailuresAreReported)
{
    try {
        detail::mapCounterFile((m_path + ".missing").c_str());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open sysgenid file");
    }
    // A directory opens but cannot be mapped.
    try {
        detail::mapCounterFile(::testing::TempDir().c_str());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to mmap sysgenid file");
    }
    // A link in the counter's place is not followed, even to a good counter file.
    const std::string link = m_path + ".link";
    ASSERT_EQ(::symlink(m_path.c_str(), link.c_str()), 0);
    try {
        detail::mapCounterFile(link.c_str());
        // Records the failure without returning, so that the link is still removed below. FAIL
        // would leave the test at once.
        ADD_FAILURE() << "a link was followed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open sysgenid file");
    }
    ::unlink(link.c_str());
}

TEST_F(MappedCounterTest, OverridePathSuppliesTheProcessCounter)
{
    setVmGenerationCounterPathForTesting(m_path.c_str());
    EXPECT_TRUE(isVmGenerationCounterAvailable());
    const volatile std::int32_t* counter = sysgenidCounter();
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 41);
    EXPECT_EQ(sysgenidCounter(), counter) << "mapped once";
    VmGenerationCounter watch;
    EXPECT_TRUE(watch.hasCounter());
    // A new watch takes the current value, 41, as its starting point, so nothing has changed until
    // the write of 42.
    EXPECT_FALSE(watch.changed());
    setGeneration(42);
    EXPECT_TRUE(watch.changed());

    setVmGenerationCounterPathForTesting((m_path + ".missing").c_str());
    EXPECT_FALSE(isVmGenerationCounterAvailable());
    // The earlier mapping is not kept once the path changes: the missing file now decides the
    // answer.
    EXPECT_EQ(sysgenidCounter(), nullptr);
    setVmGenerationCounterPathForTesting(nullptr);
}

// The counter file's lock held by another thread while the process forks (here: that thread
// waits in the open of a named pipe without a writer): the child still gets to the counter.
TEST(SysgenidTest, AChildForkedWhileAnotherThreadMapsTheCounterGetsToItToo)
{
    char dir[] = "/tmp/zq-sysgenid-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/counter";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    setVmGenerationCounterPathForTesting(fifo.c_str());
    // A plain variable suffices: it is written before started is stored and read only after
    // started has been seen as true, which the order of the && below ensures.
    pid_t mapperTid = 0;
    std::atomic<bool> started{false};
    std::thread mapper([&] {
        mapperTid = static_cast<pid_t>(::syscall(SYS_gettid));
        started.store(true);
        try {
            (void)sysgenidCounter(); // opens the pipe under the lock; a pipe does not map
        } catch (const std::exception&) {
        }
    });
    // The mapper is inside the open of the pipe once its task says so.
    const bool inOpen = testsupport::waitUntil(
        [&] { return started.load() && testsupport::blockedSyscallOf(mapperTid) == SYS_openat; },
        "the mapper to reach the open of the pipe");
    if (!inOpen) {
        // Lets the mapper through, so that the test fails instead of hanging in the join.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        testsupport::joinWithin(mapper, "the mapper to end");
        // A non-blocking open for writing fails when the pipe has no reader, so there may be no
        // descriptor to close. It is kept open until the mapper has ended, because the mapper's
        // own open needs a writer.
        if (writer >= 0) {
            ::close(writer);
        }
        setVmGenerationCounterPathForTesting(nullptr);
        FAIL() << "the mapper never reached the open of the pipe";
    }

    // fork copies just the calling thread. A lock held by the mapper is thus copied as held, with
    // no thread in the child that could release it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20); // a child that waits for the inherited lock ends here, by the signal
        // The missing file makes "not available" the right answer, which ends the child with 0. A
        // status of 2 means that a counter was found, and an end by the alarm's signal means that
        // the child hung.
        setVmGenerationCounterPathForTesting((fifo + ".missing").c_str());
        ::_exit(isVmGenerationCounterAvailable() ? 2 : 0);
    }
    int status = 0;
    // The child is reaped while the mapper still waits, so the parent's thread holds its place for
    // the child's whole run. The result is checked only after the thread is joined and the files
    // are removed.
    const bool waited = testsupport::reaped(child, status);
    // Lets the mapper's open through (a writer arrives), then its thread ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    testsupport::joinWithin(mapper, "the mapper to end once a writer opened the pipe");
    if (writer >= 0) {
        ::close(writer);
    }
    setVmGenerationCounterPathForTesting(nullptr);
    ::unlink(fifo.c_str());
    ::rmdir(dir);
    ASSERT_TRUE(waited) << "the child outlived its alarm";
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung on the inherited lock";
    // An exit status has meaning only after a normal exit; for an end by signal, -1 makes the
    // comparison fail.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(SysgenidTest, MissingDeviceMeansNoCounter)
{
    // The test needs a machine without the device; where it exists, the expectations below would
    // be wrong.
    if (::access("/dev/sysgenid", F_OK) == 0) {
        GTEST_SKIP() << "/dev/sysgenid exists on this machine";
    }
    EXPECT_FALSE(isVmGenerationCounterAvailable());
    EXPECT_EQ(mapSysgenid(), nullptr);
    EXPECT_EQ(sysgenidCounter(), nullptr);
    EXPECT_FALSE(VmGenerationCounter().hasCounter());
}

TEST(ThreadGeneratorTest, EachThreadHasItsOwnSequence)
{
    EXPECT_EQ(&threadGenerator(), &threadGenerator());
    Generator snapshot = threadGenerator();
    // The copy predicts the next value, which shows that nextUint64 draws from this thread's
    // generator.
    EXPECT_EQ(nextUint64(), snapshot.next());

    std::array<std::vector<std::uint64_t>, 2> sequences;
    std::array<const Generator*, 2> generators{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
        // Each thread writes to its own slot and the slots are read after the joins, so no lock is
        // needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&sequences, &generators, i] {
            generators[i] = &threadGenerator();
            sequences[i] = draw(threadGenerator(), 4);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_NE(generators[0], generators[1]);
    EXPECT_NE(sequences[0], sequences[1]);
    EXPECT_NE(sequences[0], draw(threadGenerator(), 4));
}

namespace {

// Sequences of `threads` fresh threads started together, `count` draws each.
std::vector<std::vector<std::uint64_t>> freshThreadSequences(std::size_t threads, std::size_t count)
{
    // Sized before the threads start, so the slots do not move while the threads fill them.
    std::vector<std::vector<std::uint64_t>> sequences(threads);
    std::vector<std::thread> started;
    for (std::size_t i = 0; i < threads; ++i) {
        started.emplace_back(
            [&sequences, i, count] { sequences[i] = draw(threadGenerator(), count); });
    }
    for (auto& thread : started) {
        thread.join();
    }
    return sequences;
}

} // namespace

TEST(ThreadGeneratorTest, ThreadsOfAProcessAndOfItsForkedChildDrawApart)
{
    // Seeds of new threads come from the process's entropy, gathered once.
    std::uint64_t parentWords[4];
    std::uint64_t again[4];
    detail::processSeedForTesting(parentWords);
    detail::processSeedForTesting(again);
    EXPECT_TRUE(std::equal(parentWords, parentWords + 4, again));
    // Drawn before the fork, so the process seed is already in place when the child inherits the
    // memory.
    const auto before = freshThreadSequences(8, 4);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(fds[0]);
        std::uint64_t words[4];
        detail::processSeedForTesting(words);
        // The seed and the 32 draws come to 36 words or 288 bytes, little enough for the pipe to
        // take without waiting for the parent to read.
        bool ok = ::write(fds[1], words, sizeof words) == sizeof words;
        for (const auto& sequence : freshThreadSequences(8, 4)) {
            // Four draws of eight bytes. After a failed write the remaining ones are skipped and
            // the child exits with 1.
            ok = ok && ::write(fds[1], sequence.data(), 32) == 32;
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    const auto after = freshThreadSequences(8, 4);
    std::uint64_t fromChild[4 + 8 * 4] = {};
    std::size_t got = 0;
    // A pipe may deliver the data in pieces. The parent has closed its own write end, so a child
    // that dies early leads to end of file here, and the size check below then fails.
    while (got < sizeof fromChild) {
        const ssize_t n =
            ::read(fds[0], reinterpret_cast<char*>(fromChild) + got, sizeof fromChild - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof fromChild);

    // The child gathered its own: its threads' seeds do not rest on what the parent holds.
    EXPECT_FALSE(std::equal(parentWords, parentWords + 4, fromChild));
    // The fork must not make the parent gather again: its seed is still the one read at the start.
    detail::processSeedForTesting(again);
    EXPECT_TRUE(std::equal(parentWords, parentWords + 4, again));

    // Every thread, in the parent before and after the fork and in the child, a stream of its own.
    std::set<std::uint64_t> firstDraws;
    std::size_t streams = 0;
    for (const auto* sequences : {&before, &after}) {
        for (const auto& sequence : *sequences) {
            // Inserts all four draws of a sequence, not just the first.
            firstDraws.insert(sequence.begin(), sequence.end());
            streams += sequence.size();
        }
    }
    firstDraws.insert(fromChild + 4, fromChild + 4 + 8 * 4);
    streams += 8 * 4;
    // The set drops duplicates, so its size reaches the 32 + 32 + 32 = 96 draws only if no value
    // occurs twice. The child's four seed words are skipped by the offset of 4.
    EXPECT_EQ(firstDraws.size(), streams);
}

TEST(EntropyTest, EveryCallAndEveryWordDiffers)
{
    std::uint64_t first[4];
    std::uint64_t second[4];
    fillEntropy(first, 4);
    fillEntropy(second, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(first[i], second[i]);
        // Starting at i + 1 compares each pair of words in the first fill once, six pairs in all.
        // A source that repeated one word would fail here.
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_NE(first[i], first[j]);
        }
    }
}

TEST(ChooseIndexTest, EmptyOrNegativeRangeThrows)
{
    // Negative sizes have to be caught while still signed: converted to 64 unsigned bits, -1 would
    // look like an enormous valid range. PTRDIFF_MIN is the extreme, as it has no positive
    // counterpart.
    for (const std::ptrdiff_t n : {std::ptrdiff_t{0}, std::ptrdiff_t{-1}, PTRDIFF_MIN}) {
        try {
            chooseIndex(n);
            FAIL() << "no exception for " << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "basics::random: cannot choose element in empty/negative range");
        }
    }
}

TEST(ChooseIndexTest, IndicesCoverTheRangeEvenly)
{
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(chooseIndex(1), 0);
        const auto index = chooseIndex(3);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 3);
    }
    Generator generator(3, 1, 4, 1);
    std::vector<std::uint64_t> counts(7);
    for (int i = 0; i < 70000; ++i) {
        const auto index = chooseIndex(generator, 7);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 7);
        ++counts[static_cast<std::size_t>(index)];
    }
    // About 10000 hits per index are expected. The fixed seeds make the statistic the same on each
    // run.
    EXPECT_LT(chiSquare(counts), 40.0);
}

TEST(ChooseIndexTest, RangesBeyond32BitsReachTheirUpperIndices)
{
    const std::ptrdiff_t n = std::ptrdiff_t{1} << 33;
    Generator generator(2, 7, 1, 8);
    int upperHalf = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto index = chooseIndex(generator, n);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, n);
        // An index built from just 32 random bits would stay below 2^32, which is n >> 1, and this
        // count would remain 0.
        upperHalf += index >= (n >> 1) ? 1 : 0;
    }
    // About 500 are expected with a standard deviation near 16, so the bounds lie some six
    // deviations away.
    EXPECT_GT(upperHalf, 400);
    EXPECT_LT(upperHalf, 600);
}
