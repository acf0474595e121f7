// The chunked upload against the test monitoring server's upload stand-in: the chunks put
// together are the archive, with their digests; the framing of the last chunk; partial data
// while the archive is open; alive messages; the server's refusals and silences; cancel,
// chunk-size limits, collector URLs and the end of a job.

#include <agent/communication/FileUploadJob.h>
#include <agent/communication/FileUploadMessages.h>

#include "ReportTestSupport.h"

#include <monitoringserver/FileUploadStandIn.h>
#include <util/ZipFile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fileuploadjobtest {

namespace fs = std::filesystem;
using agent::communication::FileUploadJob;
using testserver::fileupload::ChunkAction;
using testserver::fileupload::ChunkReply;
using testserver::fileupload::FileUploadStandIn;
using testserver::fileupload::md5;
using testserver::fileupload::ReceivedChunk;
using testserver::fileupload::ReceivedResponse;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr std::uint32_t REQUEST_ID = 4242;
constexpr std::int64_t HANDLE = 77;
constexpr std::uint32_t SERVER = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
constexpr std::uint32_t COLLECTOR = PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR;
// Microseconds since the epoch: 1'700'000'000'000'000 / 1'000'000 is 1'700'000'000 seconds, the
// same instant that writeFile gives its files.
constexpr std::int64_t MTIME_US = 1'700'000'000'000'000;
// An upper bound for the waits, not a delay: they return as soon as their condition holds, and the
// full time passes only when a test is about to fail.
constexpr auto WAIT = std::chrono::seconds(30);

// A fixed seed gives the same bytes in every run. Random bytes hardly compress, so an archive is
// about as long as its content and the tests can count on a least number of chunks.
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::unique_ptr<std::stringstream> textStream(const std::string& text)
{
    return std::make_unique<std::stringstream>(text);
}

class FileUploadJobTest : public ::testing::Test {
protected:
    FileUploadJobTest() : m_standIn(m_harness.server) {}

    std::unique_ptr<FileUploadJob> makeJob(std::int32_t chunkSize,
                                           std::uint32_t targetType = SERVER,
                                           std::int64_t targetId = 1)
    {
        FileUploadJob::Timing timing;
        // The interval is copied here, so a test that wants another one sets m_alive before it
        // calls makeJob.
        timing.aliveInterval = m_alive;
        timing.retryPause = std::chrono::milliseconds(10);
        auto job = std::make_unique<FileUploadJob>(m_harness.agentObject.get(), REQUEST_ID, HANDLE,
                                                   targetType, targetId, chunkSize, timing);
        // The callback captures the fixture and may run on the worker thread, hence the atomics.
        // Tests read the counter right after waitFinished and expect 1, so the job has to call
        // back before it reports itself finished. Tests that let the job go in another way install
        // their own callback, which holds shared state by value.
        job->setFinishedCallback([this](bool success) {
            m_finishedCalls.fetch_add(1);
            m_finishedSuccess.store(success);
        });
        return job;
    }

    /// A file with fixed content and modification time, so that archives come out alike.
    std::string writeFile(const std::string& name, const std::string& content)
    {
        const fs::path path = m_scratch.path() / name;
        // The temporary stream is closed at the end of this statement. The content is therefore on
        // file before utime runs; a later flush would move the modification time again.
        std::ofstream(path, std::ios::binary) << content;
        struct utimbuf times{1'700'000'000, 1'700'000'000};
        ::utime(path.c_str(), &times);
        return path.string();
    }

    // A timeout and a failed upload both give false. Tests that expect a failure call waitFinished
    // and succeeded separately to tell the two apart.
    bool finish(FileUploadJob& job) { return job.waitFinished(WAIT) && job.succeeded(); }

    /// The job's log lines, shown when a check fails.
    std::string uploadLog() const
    {
        std::string text;
        for (const std::string& line : m_harness.log->containing("FileUpload")) {
            text += line + "\n";
        }
        return text;
    }

    std::vector<ReceivedResponse> errorResponses() const { return m_standIn.errorResponses(); }

    /// The size of the archive of one file with the content, as the job produces it.
    std::size_t archiveSizeOf(const std::string& content)
    {
        // The size is measured by a real upload and not computed, because the zip headers and the
        // compression add to or take from the content. The chunk size of 1 << 20 has no influence
        // on the result, as reassembled() joins whatever chunks arrive.
        const std::string path = writeFile("measure.bin", content);
        auto job = makeJob(1 << 20);
        job->addFile(path, "data.bin");
        job->start(false);
        // A fatal ASSERT would not compile here, since it returns without a value and this method
        // returns a size. The caller checks for a size above zero instead.
        EXPECT_TRUE(finish(*job));
        const std::size_t size = m_standIn.reassembled().size();
        // The job goes first, so that nothing is still sending when the records are cleared and
        // the caller starts counting from none.
        job.reset();
        m_standIn.clear();
        return size;
    }

    // Ten seconds are far longer than a normal test upload, so no alive message slips in between
    // the responses that tests count exactly.
    std::chrono::nanoseconds m_alive = std::chrono::seconds(10);
    pathtest::ScratchDirectory m_scratch;
    reporttest::ReportHarness m_harness{m_scratch.path()};
    FileUploadStandIn m_standIn;
    std::atomic<int> m_finishedCalls{0};
    std::atomic<bool> m_finishedSuccess{false};
};

// The job is fed while it already sends. The entries hold about 305'000 bytes that barely
// compress, which at 65'536 bytes per chunk makes four full chunks and a rest; the check for at
// least three leaves room.
TEST_F(FileUploadJobTest, ChunksReassembleToTheArchiveWithMatchingDigests)
{
    const std::string big = randomBytes(300'000, 1);
    const std::string small = "first line\nsecond line\n";
    auto job = makeJob(64 * 1024);
    // The prefix is set before the first entry is added. It goes in front of the names of files
    // and streams alike, as the listing at the end shows.
    job->setPathPrefix("AGENT/0000000000005151");
    job->start(true);
    ASSERT_TRUE(job->addFile(writeFile("big.bin", big), "logs/big.bin"));
    ASSERT_TRUE(job->addStream("info.txt", textStream(small), MTIME_US));
    // The last two arguments choose a slice by offset and length: the entry holds bytes 1000 to
    // 5999 of the file, which is what substr(1000, 5000) yields below.
    ASSERT_TRUE(job->addFile(writeFile("tail.bin", big), "logs/tail.bin", 1000, 5000));
    job->close();
    ASSERT_TRUE(finish(*job));
    EXPECT_EQ(m_finishedCalls.load(), 1);
    EXPECT_TRUE(m_finishedSuccess.load());

    const std::vector<ReceivedResponse> responses = m_standIn.responses();
    ASSERT_THAT(responses, SizeIs(1)) << "only the acceptance, no error";
    // The acceptance is the direct answer to the upload request, so it carries the request's
    // message id. Later notices, such as errors and alive messages, go out one-way.
    EXPECT_EQ(responses[0].mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    EXPECT_EQ(responses[0].messageId, REQUEST_ID);
    EXPECT_EQ(responses[0].handleId, HANDLE);
    EXPECT_EQ(responses[0].target, static_cast<int>(SERVER));

    const std::vector<ReceivedChunk> chunks = m_standIn.chunks();
    const std::string archive = m_standIn.reassembled();
    ASSERT_GE(chunks.size(), 3u);
    // The job streams while files are added: a chunk sent before the close knows no total and
    // carries no progress (a slow adding thread lets the second one go first).
    bool closed = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const bool last = i + 1 == chunks.size();
        EXPECT_EQ(chunks[i].contentType, i == 0 ? 103 : 104);
        EXPECT_EQ(chunks[i].chunkId, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(chunks[i].handleId, HANDLE);
        EXPECT_TRUE(chunks[i].digestOk);
        EXPECT_EQ(chunks[i].transferComplete, last);
        // The total digest covers the whole archive and so can be known only once the last byte
        // has been produced.
        EXPECT_EQ(chunks[i].md5Total.has_value(), last);
        if (!last) {
            // Only the last chunk may be short. The others are filled to the full 65'536 bytes
            // even when the data comes from several entries.
            EXPECT_EQ(chunks[i].bytes.size(), 64u * 1024);
        }
        // The first chunk is left out of the progress check: for i == 0 the else branch runs while
        // closed is still false and passes whether or not a progress is there.
        if (i > 0 && chunks[i].transferProgress.has_value()) {
            closed = true;
            EXPECT_LE(*chunks[i].transferProgress, 100);
        } else {
            // Once the archive is closed, every further chunk reports its progress.
            EXPECT_FALSE(closed) << "a chunk without progress after one with it";
        }
    }
    // Here the files supply source bytes to measure against, so the progress ends at 100. An
    // archive of streams alone has none, even in its last chunk.
    EXPECT_EQ(chunks.back().transferProgress, 100);
    EXPECT_EQ(chunks.back().md5Total, md5(archive));

    // Opening the joined bytes as a zip shows more than the digests can: the job computes those
    // itself, so they would also match an archive that was broken before it was sent.
    util::ZipFile zip = util::openZipInMemory(std::vector<char>(archive.begin(), archive.end()));
    EXPECT_THAT(util::listZipEntries(zip),
                ElementsAre("AGENT/0000000000005151/logs/big.bin", "AGENT/0000000000005151/info.txt",
                            "AGENT/0000000000005151/logs/tail.bin"));
    EXPECT_EQ(util::readZipEntry(zip, "AGENT/0000000000005151/logs/big.bin"), big);
    EXPECT_EQ(util::readZipEntry(zip, "AGENT/0000000000005151/info.txt"), small);
    EXPECT_EQ(util::readZipEntry(zip, "AGENT/0000000000005151/logs/tail.bin"),
              big.substr(1000, 5000));
}

// With a chunk size one byte above the archive size the buffer never fills, and the single chunk
// is also the last. With exactly the archive size the full buffer goes out before the end is
// known, so a second chunk without bytes has to carry the completion and the total digest.
TEST_F(FileUploadJobTest, TheLastChunkIsMarkedCompleteWhateverTheArchiveSize)
{
    const std::string content = randomBytes(20'000, 2);
    const std::size_t size = archiveSizeOf(content);
    ASSERT_GT(size, 0u);
    struct Case {
        const char* name;
        std::int32_t chunkSize;
        /// Bytes per chunk; the last one carries complete and the total digest.
        std::vector<std::size_t> chunkBytes;
    };
    const std::int32_t exact = static_cast<std::int32_t>(size);
    const std::vector<Case> cases{
        {"fits into one chunk", exact + 1, {size}},
        {"exactly one chunk", exact, {size, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_standIn.clear();
        auto job = makeJob(c.chunkSize);
        // File name, content and modification time are the ones archiveSizeOf used. Any difference
        // could change the archive's length, and the case would no longer hit the chunk boundary
        // exactly.
        job->addFile(writeFile("measure.bin", content), "data.bin");
        job->start(false);
        ASSERT_TRUE(finish(*job));
        const std::vector<ReceivedChunk> chunks = m_standIn.chunks();
        ASSERT_EQ(chunks.size(), c.chunkBytes.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            EXPECT_EQ(chunks[i].bytes.size(), c.chunkBytes[i]);
            // A chunk without bytes leaves the data field out instead of sending it empty;
            // digestOk is expected to hold for it as well.
            EXPECT_EQ(chunks[i].hasChunk, c.chunkBytes[i] > 0);
            EXPECT_TRUE(chunks[i].digestOk);
            EXPECT_EQ(chunks[i].transferComplete, last);
            EXPECT_EQ(chunks[i].md5Total.has_value(), last);
        }
        EXPECT_EQ(chunks.back().md5Total, md5(m_standIn.reassembled()));
    }
}

// No entry is added before start(false), so the archive has no bytes at all. The server still has
// to learn that the transfer is over, and the first chunk must do the work of the last one too.
TEST_F(FileUploadJobTest, AnEmptyArchiveSendsOneCompleteFirstChunkWithTheEmptyDigest)
{
    auto job = makeJob(4096);
    job->start(false);
    ASSERT_TRUE(finish(*job)) << uploadLog();
    const std::vector<ReceivedChunk> chunks = m_standIn.chunks();
    ASSERT_THAT(chunks, SizeIs(1)) << uploadLog();
    EXPECT_EQ(chunks[0].contentType, 103);
    EXPECT_FALSE(chunks[0].hasChunk);
    EXPECT_FALSE(chunks[0].md5Chunk.has_value());
    EXPECT_TRUE(chunks[0].transferComplete);
    // d41d8cd98f00b204e9800998ecf8427e
    EXPECT_EQ(chunks[0].md5Total, md5(""));
    // The digest travels as 16 raw bytes and not as 32 hexadecimal characters.
    EXPECT_EQ(chunks[0].md5Total->size(), 16u);
}

// Three pieces of 10'000 bytes stay far below the buffer of 262'144 bytes, so only close() can
// make the job send them.
TEST_F(FileUploadJobTest, PartialDataWaitsUntilTheBufferFillsOrTheArchiveCloses)
{
    auto job = makeJob(256 * 1024);
    job->start(true);
    std::string all;
    for (int i = 0; i < 3; ++i) {
        const std::string piece = randomBytes(10'000, 10 + i);
        all += piece;
        ASSERT_TRUE(job->addStream("piece" + std::to_string(i), textStream(piece), MTIME_US));
    }
    // The acceptance goes out at once; no chunk while less than one buffer is there.
    ASSERT_TRUE(m_standIn.waitUntil([](const auto&, const auto& r) { return !r.empty(); }, WAIT));
    // A chunk sent too early would need a moment to arrive. The pause gives it that time; without
    // it the check for no chunks could pass merely because it ran first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(m_standIn.chunks(), SizeIs(0));
    job->close();
    ASSERT_TRUE(finish(*job));
    const std::vector<ReceivedChunk> chunks = m_standIn.chunks();
    ASSERT_THAT(chunks, SizeIs(1));
    EXPECT_TRUE(chunks[0].transferComplete);
    const std::string archive = m_standIn.reassembled();
    EXPECT_EQ(chunks[0].md5Total, md5(archive));
    util::ZipFile zip = util::openZipInMemory(std::vector<char>(archive.begin(), archive.end()));
    EXPECT_EQ(util::readZipEntry(zip, "piece0") + util::readZipEntry(zip, "piece1") +
                  util::readZipEntry(zip, "piece2"),
              all);
}

// 40'000 bytes at 8'192 per chunk make about five chunks, so the missing progress is seen on
// middle chunks as well as on the last.
TEST_F(FileUploadJobTest, AnArchiveOfStreamsOnlyLongerThanAChunkIsSentWithoutProgress)
{
    // In-memory entries count no source bytes: the progress is unknown, the upload goes on.
    auto job = makeJob(8 * 1024);
    job->addStream("a.bin", textStream(randomBytes(40'000, 3)), MTIME_US);
    job->start(false);
    ASSERT_TRUE(finish(*job));
    const std::vector<ReceivedChunk> chunks = m_standIn.chunks();
    ASSERT_GE(chunks.size(), 3u);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_FALSE(chunks[i].transferProgress.has_value());
    }
    EXPECT_EQ(chunks.back().md5Total, md5(m_standIn.reassembled()));
    // One line for the whole upload, although several chunks are sent without a progress.
    EXPECT_THAT(m_harness.log->containing("unexpectedly zeroed"), SizeIs(1));
}

// The archive is open and empty, so the job has nothing to send but its alive messages. Waiting
// for two of them shows that the message repeats. They are told from the acceptance by a total
// chunk count of -1.
TEST_F(FileUploadJobTest, IdleTimeSendsAliveMessages)
{
    m_alive = std::chrono::milliseconds(100);
    auto job = makeJob(4096);
    job->start(true);
    const auto alive = [](const ReceivedResponse& r) { return r.totalChunkCount == -1; };
    ASSERT_TRUE(m_standIn.waitUntil(
        [&](const auto&, const std::vector<ReceivedResponse>& responses) {
            return std::count_if(responses.begin(), responses.end(), alive) >= 2;
        },
        WAIT));
    job->close();
    ASSERT_TRUE(finish(*job));
    for (const ReceivedResponse& r : m_standIn.responses()) {
        if (alive(r)) {
            EXPECT_EQ(r.mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY);
            EXPECT_EQ(r.handleId, HANDLE);
            EXPECT_FALSE(r.errorCode.has_value());
        }
    }
    // The number of lines depends on timing, so the check asks only for at least one. The progress
    // is -1 because no source byte has been counted.
    EXPECT_THAT(m_harness.log->containing(
                    "FileUploadJob: send upload alive handleId: 77, processing progress: -1"),
                ::testing::Not(SizeIs(0)));
}

/// The server's answers to the second chunk, and what the job makes of them.
struct ReplyCase {
    const char* name;
    // One action per chunk received, in order: the first answers chunk 1, the second the first
    // send of chunk 2. Once the script is used up, chunks are accepted, which lets the repeated
    // send succeed. An empty script stands for the long one that the test fills in.
    std::vector<ChunkAction> script;
    bool succeeds;
    /// Sends of the second chunk.
    std::size_t secondChunkSends;
};

// Lost, misaddressed or missing answers lead to another send of the same chunk, while an error
// code from the server ends the attempt at once.
TEST_F(FileUploadJobTest, RefusedChunksAreSentAgainUnderTheRepetitionRules)
{
    const ChunkAction accept{ChunkReply::ACCEPT};
    // One first send and ten repetitions make eleven sends, each of which needs a refusal. With
    // only ten actions here the eleventh send would be accepted and the job would succeed.
    const std::vector<ChunkAction> elevenResends(11, {ChunkReply::RESEND});
    const std::vector<ReplyCase> cases{
        {"resend", {accept, {ChunkReply::RESEND}}, true, 2},
        {"foreign handle id", {accept, {ChunkReply::FOREIGN_HANDLE}}, true, 2},
        {"foreign chunk id", {accept, {ChunkReply::FOREIGN_CHUNK}}, true, 2},
        {"no answer", {accept, {ChunkReply::NO_ANSWER}}, true, 2},
        {"transport failure", {accept, {ChunkReply::HTTP_FAILURE}}, true, 2},
        {"error code ends the attempt", {accept, {ChunkReply::ERROR_CODE, 1}}, false, 1},
        {"ten repetitions are the most", {}, false, 11},
    };
    // 30'000 bytes at 8'192 per chunk make four chunks, so the refused second one is neither the
    // first nor the last and has data on both sides.
    const std::string content = randomBytes(30'000, 4);
    // The case is copied because the loop may fill in its script.
    for (ReplyCase c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script.empty()) {
            c.script.push_back(accept);
            c.script.insert(c.script.end(), elevenResends.begin(), elevenResends.end());
        }
        m_standIn.clear();
        m_standIn.script(c.script);
        auto job = makeJob(8 * 1024);
        job->addFile(writeFile("c.bin", content), "c.bin");
        job->start(false);
        ASSERT_TRUE(job->waitFinished(WAIT));
        EXPECT_EQ(job->succeeded(), c.succeeds);

        std::vector<ReceivedChunk> second;
        for (const ReceivedChunk& chunk : m_standIn.chunks()) {
            if (chunk.chunkId == 2) {
                second.push_back(chunk);
            }
        }
        ASSERT_EQ(second.size(), c.secondChunkSends);
        // A repetition must bring the very same bytes and digest. If the job read on from the
        // archive instead, the refused bytes would be missing from the result.
        for (const ReceivedChunk& again : second) {
            EXPECT_EQ(again.bytes, second[0].bytes);
            EXPECT_EQ(again.md5Chunk, second[0].md5Chunk);
        }
        if (c.succeeds) {
            EXPECT_THAT(errorResponses(), SizeIs(0));
            // chunks() lists both sends of chunk 2, whereas the joined archive must hold its bytes
            // once, or the digest and the zip would not fit.
            const std::string archive = m_standIn.reassembled();
            EXPECT_EQ(m_standIn.chunks().back().md5Total, md5(archive));
            util::ZipFile zip =
                util::openZipInMemory(std::vector<char>(archive.begin(), archive.end()));
            EXPECT_EQ(util::readZipEntry(zip, "c.bin"), content);
        } else {
            const std::vector<ReceivedResponse> errors = errorResponses();
            ASSERT_THAT(errors, SizeIs(1));
            // The server hears the same general code whether it refused the chunk itself or the
            // repetitions ran out. The message is one-way, since the acceptance has already
            // answered the request.
            EXPECT_EQ(errors[0].errorCode, PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__INTERNAL_ERROR);
            EXPECT_EQ(errors[0].handleId, HANDLE);
            EXPECT_EQ(errors[0].mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY);
        }
    }
}

// An error code is not repeated even for the first chunk, so exactly one chunk arrives. The log
// gives the server's code by name and number.
TEST_F(FileUploadJobTest, ARefusedFirstChunkEndsTheJob)
{
    m_standIn.script({{ChunkReply::ERROR_CODE, 3}});
    auto job = makeJob(4096);
    job->addStream("x", textStream("x"), MTIME_US);
    job->start(false);
    ASSERT_TRUE(job->waitFinished(WAIT));
    EXPECT_FALSE(job->succeeded());
    EXPECT_THAT(m_standIn.chunks(), SizeIs(1));
    EXPECT_FALSE(m_finishedSuccess.load());
    EXPECT_THAT(m_harness.log->containing("received errorcode: FILE_NOT_FOUND (3)"),
                ::testing::Not(SizeIs(0)));
}

// The few bytes of the entry do not fill the buffer of 4'096 and the archive stays open, so the
// worker is waiting for data. cancel() has to end that wait without a close(). Waiting for the
// acceptance first makes sure that the job is really running by then.
TEST_F(FileUploadJobTest, CancelWakesTheWorkerAndTheServerHearsTheCode)
{
    auto job = makeJob(4096);
    job->start(true);
    job->addStream("x", textStream("partial"), MTIME_US);
    ASSERT_TRUE(m_standIn.waitUntil([](const auto&, const auto& r) { return !r.empty(); }, WAIT));
    job->cancel(agent::communication::fileupload::CANCELED);
    ASSERT_TRUE(job->waitFinished(WAIT));
    EXPECT_FALSE(job->succeeded());
    EXPECT_EQ(m_finishedCalls.load(), 1);
    const std::vector<ReceivedResponse> errors = errorResponses();
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_EQ(errors[0].errorCode, PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__CANCELED);
}

// There is no waitFinished here: the destructor alone must cancel, let the worker send its code
// and wait for it. The callback writes to the fixture, so a worker that went on after the
// destructor could touch members that are gone.
TEST_F(FileUploadJobTest, DestroyingARunningJobCancelsAndWaits)
{
    auto job = makeJob(4096);
    job->start(true);
    ASSERT_TRUE(m_standIn.waitUntil([](const auto&, const auto& r) { return !r.empty(); }, WAIT));
    job.reset();
    EXPECT_EQ(m_finishedCalls.load(), 1) << "the worker ended before the destructor returned";
    const std::vector<ReceivedResponse> errors = errorResponses();
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_EQ(errors[0].errorCode, PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__CANCELED);
}

TEST_F(FileUploadJobTest, TheOwnerMayDestroyTheJobFromItsFinishedCallback)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<FileUploadJob> job = makeJob(4096);
    // job is empty after the move, so the raw pointer is used for the set-up. It must not be used
    // after start, because the worker may destroy the job at any moment from then on.
    FileUploadJob* raw = job.get();
    auto holder = std::make_shared<std::unique_ptr<FileUploadJob>>(std::move(job));
    // The job owns this callback, the callback shares the holder, and the holder owns the job. The
    // reset breaks that circle.
    raw->setFinishedCallback([holder, done](bool) {
        holder->reset(); // on the worker thread: the job must not wait for itself
        done->store(true);
    });
    raw->addStream("x", textStream("content"), MTIME_US);
    raw->start(false);
    // With the job gone there is nothing to call waitFinished on, so the test polls a flag that it
    // shares with the callback.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done->load());
    EXPECT_THAT(m_standIn.chunks(), SizeIs(1));
}

// After a shutdown request the destructor does not wait for the worker, which may thus outlive the
// job.
TEST_F(FileUploadJobTest, AfterAHaltTheDestructorLetsTheWorkerGoWithItsState)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto job = makeJob(4096);
    // This takes the place of the callback from makeJob, which points to the fixture. The flag is
    // shared by value and stays valid however late the worker calls.
    job->setFinishedCallback([ended](bool) { ended->store(true); });
    job->start(true);
    job->addStream("x", textStream(randomBytes(1000, 5)), MTIME_US);
    ASSERT_TRUE(m_standIn.waitUntil([](const auto&, const auto& r) { return !r.empty(); }, WAIT));
    m_harness.agentObject->requestShutdown();
    // The worker still owns the archive, stream buffer and connection: the sanitizers see any
    // use after the owner is gone.
    job.reset();
    // The wait also keeps the fixture alive until the worker has called back.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended->load());
}

TEST_F(FileUploadJobTest, ChunkSizesBeyondTheLimitAreClampedAndNonPositiveOnesFail)
{
    {
        // The limit is 64 * 1024 * 1024 = 67108864 bytes, so this asks for 67108865. A size above
        // it is cut down and the upload goes on.
        auto job = makeJob(FileUploadJob::MAX_CHUNK_SIZE + 1);
        job->addStream("x", textStream("small"), MTIME_US);
        job->start(false);
        ASSERT_TRUE(finish(*job));
        EXPECT_THAT(m_harness.log->containing("FileUploadJob: unreasonable chunksize set "
                                              "(67108865) restricting to max allowed size "
                                              "(67108864)"),
                    SizeIs(1));
    }
    m_standIn.clear();
    // A chunk size of zero cannot be repaired by clamping: the job fails before any chunk, and the
    // server gets an error response in place of data.
    auto job = makeJob(0);
    job->start(false);
    ASSERT_TRUE(job->waitFinished(WAIT));
    EXPECT_FALSE(job->succeeded());
    EXPECT_THAT(m_harness.log->containing("FileUploadStream: Illegal ChunkSize configured"),
                SizeIs(1));
    EXPECT_THAT(m_standIn.chunks(), SizeIs(0));
    EXPECT_THAT(errorResponses(), SizeIs(1));
}

TEST_F(FileUploadJobTest, ACollectorIsTriedOnItsUrlsUntilOneTakesTheUpload)
{
    const std::string url = m_harness.server.url("/communication");
    // The dead URL comes first, so the job has to move on to the second. It can do so because no
    // byte of the archive has been used up by then.
    m_harness.agentObject->setCollectors({{9, {1, {reporttest::deadUrl(), url}}}});
    auto job = makeJob(4096, COLLECTOR, 9);
    job->addStream("x", textStream("content"), MTIME_US);
    job->start(false);
    ASSERT_TRUE(finish(*job));
    EXPECT_THAT(m_harness.log->containing("FileUploadJob: Successfully uploaded files using uri:" +
                                          url),
                SizeIs(1));
    EXPECT_EQ(m_standIn.chunks().at(0).target, static_cast<int>(COLLECTOR));
}

// No collector is registered under id 10. The job logs this and still succeeds over the agent's
// own connection.
TEST_F(FileUploadJobTest, ACollectorWithoutKnownUrlsUsesTheDefaultConnection)
{
    auto job = makeJob(4096, COLLECTOR, 10);
    job->addStream("x", textStream("content"), MTIME_US);
    job->start(false);
    ASSERT_TRUE(finish(*job));
    EXPECT_THAT(m_harness.log->containing("Could not find url for targetId: 10"), SizeIs(1));
}

// The first server takes chunk 1 and refuses chunk 2. The bytes of chunk 1 have already left the
// archive stream and cannot be produced again for the second URL, so the job has to fail there.
TEST_F(FileUploadJobTest, AFailureAfterConsumedBytesFailsTheJobInsteadOfTheNextUrl)
{
    testserver::TestMonitoringServer second;
    FileUploadStandIn secondStandIn(second);
    m_harness.agentObject->setCollectors(
        {{9, {1, {m_harness.server.url("/communication"), second.url("/communication")}}}});
    m_standIn.script({{ChunkReply::ACCEPT}, {ChunkReply::ERROR_CODE, 1}});
    auto job = makeJob(4096, COLLECTOR, 9);
    job->addStream("x", textStream(randomBytes(20'000, 6)), MTIME_US);
    job->start(false);
    ASSERT_TRUE(job->waitFinished(WAIT));
    EXPECT_FALSE(job->succeeded());
    EXPECT_THAT(secondStandIn.chunks(), SizeIs(0));
    EXPECT_THAT(secondStandIn.responses(), SizeIs(0))
        << "the next server would get a truncated archive with matching digests";
    // The error goes to the server that had accepted the first chunk.
    ASSERT_THAT(errorResponses(), SizeIs(1));
}

} // namespace fileuploadjobtest
