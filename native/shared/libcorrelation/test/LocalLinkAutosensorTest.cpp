// Autosensor samples of handed-over work: stored per (local link, thread, sample type) on the
// main path and written as node autosensor records of its metadata, decoded here by the test
// wire reader.

#include "CorrelationFixture.h"

#include "../../libprotostream/test/WireReader.h"

#include <correlation/AttachmentValue.h>
#include <correlation/AutoSensorContext.h>
#include <correlation/CoarseClock.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/LocalLinkAutoSensorAttachment.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/SubPathV2Addon.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/detail/SpinLockWord.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

constexpr std::uint8_t ASYNC_AS = 16;
constexpr std::uint32_t M_AUTOSENSOR_RECORD = 29;

/// One node autosensor record as the wire shows it.
struct Record {
    std::uint64_t sampleType = 0;
    std::int64_t nodeIndex = -100;
    std::int64_t pathId = -100;
    std::uint64_t threadId = 0;
    std::string threadName;
    std::vector<std::vector<std::uint64_t>> stacks; // one per event
    std::vector<std::uint32_t> order;               // field numbers in wire order
};

std::vector<Record> decodeRecords(const std::vector<wire::Field>& meta)
{
    std::vector<Record> records;
    for (const wire::Field& field : meta) {
        if (field.number != M_AUTOSENSOR_RECORD) {
            continue;
        }
        Record r;
        for (const wire::Field& f : wire::parse(field.bytes)) {
            r.order.push_back(f.number);
            if (f.number == 3) {
                r.sampleType = f.value;
            } else if (f.number == 1) {
                for (const wire::Field& n : wire::parse(f.bytes)) {
                    (n.number == 2 ? r.nodeIndex : r.pathId) = static_cast<std::int32_t>(n.value);
                }
            } else if (f.number == 2) {
                for (const wire::Field& t : wire::parse(f.bytes)) {
                    if (t.number == 1) {
                        r.threadId = t.value;
                    } else {
                        // The thread name is a nested HashableString: its text is field 3.
                        for (const wire::Field& s : wire::parse(t.bytes)) {
                            if (s.number == 3) {
                                r.threadName = s.bytes;
                            }
                        }
                    }
                }
            } else if (f.number == 4) {
                for (const wire::Field& event : wire::parse(f.bytes)) {
                    std::vector<std::uint64_t> stack;
                    for (const wire::Field& e : wire::parse(event.bytes)) {
                        for (std::size_t pos = 0; e.number == 3 && pos < e.bytes.size();) {
                            stack.push_back(wire::readFixed(e.bytes, pos, 8));
                        }
                    }
                    r.stacks.push_back(std::move(stack));
                }
            }
        }
        records.push_back(std::move(r));
    }
    return records;
}

/// Local paths enabled; main paths allow asynchronous autosensor data unless told otherwise.
class LocalLinkAutosensorTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        startup.nodeAggregation = true; // keeps the caller's feature-control bits
        build();
        agentId.initialize();
        Correlation::InitializeArgs args;
        args.clusterId = 5;
        args.localPathsEnabled = true;
        core->initialize(args);
        CoarseClock::update(true);
    }

    /// A started main path with one open method node.
    HTrelline startMain(SubPath** out, std::uint8_t bits = ASYNC_AS)
    {
        OptionalPathData optional;
        optional.parameterBits = bits;
        // Sensor 7: a short single-node path of it is not dropped at sending.
        const HTrelline h = core->startPath(7, -1, INVALID_LINK, {}, optional, false);
        SubPath* path = core->accessor().find(h).first;
        EXPECT_TRUE(path != nullptr && path->isMainPath());
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        p.cpuTime = -1;
        EXPECT_TRUE(core->methodEnter(h, p, false));
        *out = path;
        return h;
    }

    static MainPathInfo& info(SubPath* main) { return *main->subPathV2AddOn.main(); }

    /// A local link on the main path's current node: its handle.
    HTrelline addLink(SubPath* main, std::int32_t maxLocalPath = 10)
    {
        main->setLocalLinkRequested();
        const LocalLinkCreationResult r = info(main).addLinkInfo(
            *core, main->currentNode(), 0, LocalLinkBehaviour{7, maxLocalPath, false},
            std::chrono::nanoseconds(1000));
        EXPECT_NE(r.linkId, 0);
        return handle::makeLocalLinkHandle(main->handle(), r.linkId, r.generation);
    }

    /// A local path started from the link, without nodes: its handle.
    HTrelline startLocal(SubPath* main, HTrelline link)
    {
        SubPathUniquePtr local(core->pathPool().allocate(SubPathPool::LOCAL),
                               SubPathReleaser{core.get()});
        local->setTagId(core->nextTagId());
        SubPath::StartData data;
        data.sensorId = 3;
        local->start(*core, SubPath::Type::LOCAL, data);
        return info(main)
            .registerLocalPath(*core, static_cast<HLink>(link), std::move(local))
            .first;
    }

    /// One sample of the frames (innermost first) through the API.
    bool sample(HTrelline h, std::uint64_t threadId, SampleType type,
                std::vector<std::uint64_t> frames,
                const std::optional<util::HashableString>& threadName = std::nullopt)
    {
        AutosensorSample s;
        for (std::uint64_t m : frames) {
            s.frames.push_back({m, 0});
        }
        s.timestamp = ++m_time;
        return core->setAutoSensorAttachmentField(h, AttachmentValue::complex(&s), type, threadId,
                                                  threadName, 0);
    }

    /// The creating node (the main path's current node) got index `index` in a message.
    static void indexCreatingNode(SubPath* main, std::int32_t index)
    {
        SubPathV2Addon::registerIndexNo(main, main->currentNode(), index);
    }

    /// One writing of the main path's records, as the metadata writer does it.
    std::vector<Record> writeRecords(SubPath* main)
    {
        protostream::OutputBuffer buffer(0);
        {
            protostream::protocols::messages::SubPathMetaDataMessageEncoder meta(buffer);
            info(main).toProtobufOutputStreamNodeAutosensorRecords(*core, meta);
        }
        return decodeRecords(wire::parse(wire::finished(buffer)));
    }

    std::size_t recordCount(SubPath* main)
    {
        util::detail::SpinWordGuard lock(info(main).linkLock);
        return info(main).autosensorMap ? info(main).autosensorMap->size() : 0;
    }

    bool logged(const std::string& part) const
    {
        for (const std::string& text : log.texts()) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::int64_t m_time = 0;
};

TEST_F(LocalLinkAutosensorTest, OneRecordPerLinkThreadAndSampleType)
{
    SubPath* main = nullptr;
    startMain(&main);
    const HTrelline link = addLink(main);
    const util::HashableString name("worker-7");

    EXPECT_TRUE(sample(link, 1, SampleType::DIRECT, {3, 2, 1}, name));
    EXPECT_TRUE(sample(link, 1, SampleType::DIRECT, {4, 2, 1}));
    EXPECT_TRUE(sample(link, 2, SampleType::DIRECT, {9}));
    EXPECT_TRUE(sample(link, 1, SampleType::INDIRECT, {8}));
    EXPECT_EQ(recordCount(main), 3u);
    EXPECT_TRUE(info(main).newAutosensorData.load());

    indexCreatingNode(main, 4);
    std::vector<Record> records = writeRecords(main);
    EXPECT_FALSE(info(main).newAutosensorData.load());
    ASSERT_EQ(records.size(), 3u);
    std::map<std::pair<std::uint64_t, std::uint64_t>, Record> byKey;
    for (Record& r : records) {
        EXPECT_EQ(r.order, (std::vector<std::uint32_t>{4, 2, 1, 3}));
        EXPECT_EQ(r.nodeIndex, 4);
        EXPECT_EQ(r.pathId, 0) << "the main path created the link";
        byKey[std::make_pair(r.threadId, r.sampleType)] = r;
    }
    const auto rec = [&byKey](std::uint64_t threadId, std::uint64_t type) -> const Record& {
        return byKey[std::make_pair(threadId, type)];
    };
    const Record& shared = rec(1, 1);
    EXPECT_EQ(shared.threadName, "worker-7") << "the name of the sample that made the record";
    EXPECT_EQ(shared.stacks, (std::vector<std::vector<std::uint64_t>>{{3, 2, 1}, {4}}));
    EXPECT_EQ(rec(2, 1).stacks, (std::vector<std::vector<std::uint64_t>>{{9}}));
    EXPECT_EQ(rec(1, 2).stacks, (std::vector<std::vector<std::uint64_t>>{{8}}));
    EXPECT_TRUE(rec(2, 1).threadName.empty());
}

TEST_F(LocalLinkAutosensorTest, RecordWaitsForTheCreatingNodesIndexAndIsSentOnlyWhenChanged)
{
    SubPath* main = nullptr;
    startMain(&main);
    const HTrelline link = addLink(main);
    ASSERT_TRUE(sample(link, 1, SampleType::DIRECT, {1}));

    EXPECT_TRUE(writeRecords(main).empty()) << "the creating node has no index yet";
    EXPECT_FALSE(info(main).newAutosensorData.load());

    indexCreatingNode(main, 2);
    std::vector<Record> records = writeRecords(main);
    ASSERT_EQ(records.size(), 1u) << "the kept sample goes in the first cycle with an index";
    EXPECT_EQ(records[0].stacks, (std::vector<std::vector<std::uint64_t>>{{1}}));
    EXPECT_TRUE(writeRecords(main).empty()) << "an unchanged record is not written again";

    ASSERT_TRUE(sample(link, 1, SampleType::DIRECT, {5, 1}));
    records = writeRecords(main);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stacks, (std::vector<std::vector<std::uint64_t>>{{5}}))
        << "only the new sample, reusing the frame sent before";
}

TEST_F(LocalLinkAutosensorTest, RefusedLinkHandlesCreateNoRecord)
{
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    const HTrelline link = addLink(main);
    const std::uint32_t id = handle::localIndexOf(link);
    const std::uint32_t generation = handle::localGenerationOf(link);

    struct Case {
        const char* name;
        HTrelline handle;
        SampleType type;
    } cases[] = {
        {"stale generation", handle::makeLocalLinkHandle(mh, id, generation + 1),
         SampleType::DIRECT},
        {"generation 0", handle::makeLocalLinkHandle(mh, id, 0), SampleType::DIRECT},
        {"unknown link", handle::makeLocalLinkHandle(mh, id + 1, 1), SampleType::DIRECT},
        {"other slot generation", link ^ (HTrelline{1} << handle::GENERATION_SHIFT),
         SampleType::DIRECT},
        {"undefined type", link, SampleType::UNDEFINED},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(sample(c.handle, 1, c.type, {1})) << c.name;
    }
    EXPECT_EQ(recordCount(main), 0u);
    EXPECT_TRUE(logged("a local link")) << "the undefined type is reported";
    EXPECT_TRUE(logged("was used but SampleType::UNDEFINED was specified"));

    // Without the asynchronous-autosensor feature the main path takes no link samples.
    SubPath* plain = nullptr;
    startMain(&plain, 0);
    EXPECT_FALSE(sample(addLink(plain), 1, SampleType::DIRECT, {1}));
    EXPECT_EQ(recordCount(plain), 0u);
}

TEST_F(LocalLinkAutosensorTest, LinkWithDroppedLocalPathsIsNeverSent)
{
    SubPath* main = nullptr;
    startMain(&main);
    const HTrelline dropping = addLink(main);
    const HTrelline kept = addLink(main);
    ASSERT_TRUE(sample(dropping, 1, SampleType::DIRECT, {1}));
    ASSERT_TRUE(sample(kept, 1, SampleType::DIRECT, {2}));
    indexCreatingNode(main, 3);
    {
        util::detail::SpinWordGuard lock(info(main).linkLock);
        info(main).linkInfoVector[handle::localIndexOf(dropping) - 1].hasDroppedPaths = true;
    }
    const std::vector<Record> records = writeRecords(main);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stacks, (std::vector<std::vector<std::uint64_t>>{{2}}));
}

TEST_F(LocalLinkAutosensorTest, PathHandlesGoToTheNodeOrToTheLinkTheLocalPathStartedFrom)
{
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    const HTrelline link = addLink(main);
    const HTrelline local = startLocal(main, link);
    ASSERT_NE(local, 0u);

    // The main path's own samples go to its current node.
    EXPECT_TRUE(sample(mh, 1, SampleType::UNDEFINED, {1}));
    const auto nodeSamples = std::dynamic_pointer_cast<AutosensorAttachment>(
        main->currentNode()->getAttachment(attachmenttype::AUTOSENSOR));
    ASSERT_NE(nodeSamples, nullptr);
    EXPECT_EQ(nodeSamples->overallCount(), 1);
    EXPECT_FALSE(sample(mh, 1, SampleType::DIRECT, {1})) << "a main path started from no link";

    // The local path has no node: its sample belongs to its link, as INDIRECT.
    EXPECT_TRUE(sample(local, 5, SampleType::UNDEFINED, {7}));
    EXPECT_TRUE(sample(local, 5, SampleType::DIRECT, {8}));
    EXPECT_EQ(recordCount(main), 2u);
    indexCreatingNode(main, 1);
    std::map<std::uint64_t, Record> byType;
    for (Record& r : writeRecords(main)) {
        EXPECT_EQ(r.threadId, 5u);
        byType[r.sampleType] = r;
    }
    EXPECT_EQ(byType[2].stacks, (std::vector<std::vector<std::uint64_t>>{{7}}));
    EXPECT_EQ(byType[1].stacks, (std::vector<std::vector<std::uint64_t>>{{8}}));

    EXPECT_TRUE(sample(handle::makeIgnored(3), 1, SampleType::UNDEFINED, {1}));
    EXPECT_TRUE(sample(handle::makeDroppedLocalPath(link), 1, SampleType::DIRECT, {1}));
    EXPECT_FALSE(sample(0, 1, SampleType::UNDEFINED, {1}));
}

TEST_F(LocalLinkAutosensorTest, SamplerPathThreadAndSenderShareTheMainPath)
{
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    constexpr int LINKS = 4;
    constexpr int THREADS = 3; // sampled thread ids
    constexpr int ROUNDS = 150;
    std::vector<HTrelline> links;
    for (int i = 0; i < LINKS; ++i) {
        links.push_back(addLink(main));
    }
    indexCreatingNode(main, 1);

    std::atomic<bool> done{false};
    std::map<std::uint64_t, std::size_t> accepted; // per sampled thread id
    std::thread sampler([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            for (int t = 0; t < THREADS; ++t) {
                // A distinct outermost frame per round: each sample is an event of its own.
                AutosensorSample s;
                s.frames.push_back({static_cast<std::uint64_t>(i + 1), 0});
                s.timestamp = i;
                const AttachmentValue value = AttachmentValue::complex(&s);
                for (HTrelline link : links) {
                    if (core->setAutoSensorAttachmentField(link, value, SampleType::DIRECT, 100 + t,
                                                           std::nullopt, 0)) {
                        ++accepted[100 + t];
                    }
                }
                // The main path's own samples race with its thread's method calls.
                core->addAutoSensorSample(mh, value, SampleType::UNDEFINED, 100 + t, 0);
            }
        }
    });
    // The main path's thread works on it meanwhile and creates more links.
    std::thread pathThread([&] {
        for (int i = 0; i < 100; ++i) {
            MethodNodeParameter p;
            p.serialNo = core->nextNodeSerialNo();
            p.methodId = 20;
            p.cpuTime = -1;
            if (core->methodEnter(mh, p, false)) {
                info(main).addLinkInfo(*core, main->currentNode(), 0,
                                       LocalLinkBehaviour{7, 1, false},
                                       std::chrono::nanoseconds(1));
                core->methodExitInternal(mh, p, false);
            }
        }
    });
    std::map<std::uint64_t, std::size_t> events; // per sampled thread id
    std::thread sender([&] {
        while (!done.load()) {
            for (const Record& r : writeRecords(main)) {
                events[r.threadId] += r.stacks.size();
            }
        }
    });
    sampler.join();
    pathThread.join();
    done = true;
    sender.join();
    for (const Record& r : writeRecords(main)) {
        events[r.threadId] += r.stacks.size();
    }

    EXPECT_EQ(recordCount(main), static_cast<std::size_t>(LINKS * THREADS));
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(accepted[100 + t], static_cast<std::size_t>(LINKS * ROUNDS))
            << "the path's own calls never refuse the sampler";
        EXPECT_EQ(events[100 + t], accepted[100 + t])
            << "every sample of thread " << t << " sent exactly once";
    }
    EXPECT_FALSE(main->isAccessConflictWarned()) << "samples are no access conflict";
    EXPECT_EQ(main->agentError(), 0);
}

} // namespace
