// The attachment API: handles, staging, field sets, fast access through tokens, the cut rule
// of captured texts, SQL statements and the log lines' treatment of captured values.

#include "CorrelationFixture.h"
#include "FakeHostnameResolver.h"

#include <agent/communication/IHostnameResolving.h>
#include <correlation/AttachmentValue.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/attachments/FastAccessRegistry.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/AttachmentTable.h>

#include <util/IllegalArgumentException.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

using correlation::Attachment;
using correlation::AttachmentValue;
using correlation::Correlation;
using correlation::HAttachment;
using correlation::HTrelline;
using correlation::Node;
using correlation::SubPath;

namespace correlationtest {
namespace {

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;
constexpr std::uint32_t TEST_KIND = correlation::attachmenttype::UNIT_TEST;
constexpr std::uint32_t SQL_KIND = correlation::attachmenttype::SQL;

AttachmentValue text(std::string_view value)
{
    return AttachmentValue::string(util::HashableString(value));
}

class CorrelationAttachmentsTest : public ::testing::Test, public CorrelationFixture {
protected:
    // The core is built anew for each test with the default startup settings. A test that needs
    // another startup setting has to change it before build(), which is why the field case table
    // further down makes its own fixture per case.
    void SetUp() override { build(); }

    void setBoolean(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY, false);
    }

    // Returns the serial number taken from the core, or 0 when the core refuses the node, so
    // callers can check for 0 and later hand the same number to exit() or to a lookup by serial
    // number.
    std::uint32_t enter(HTrelline h)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    // The serial number must be the one enter() returned, because it is what tells the core which
    // node is completed.
    bool exit(HTrelline h, std::uint32_t serial)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        return core->methodExitInternal(h, p, false);
    }
    /// An attachment staged for the path's next node.
    HAttachment nextNodeAttachment(HTrelline h, std::uint32_t kind = TEST_KIND,
                                   std::uint32_t serial = 0)
    {
        // The answer is a handle above 0, or 0 when no attachment could be allocated. Asking twice
        // for the same type and serial number gives the same handle while the attachment is still
        // staged.
        return core->getAttachment(h, serial, kind, Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one. Tests use it to
    // show that a message was written exactly once.
    std::size_t logCount(const std::string& part) const
    {
        std::size_t n = 0;
        for (const std::string& line : log.texts()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool logged(const std::string& part) const { return logCount(part) > 0; }
    bool anyLogContains(const std::string& part) const { return logged(part); }
};

TEST_F(CorrelationAttachmentsTest, HandlesNameOneAttachmentOfOnePathOnly)
{
    SubPath* a = nullptr;
    SubPath* b = nullptr;
    const HTrelline pathA = startPath(0, false, &a);
    const HTrelline pathB = startPath(1, false, &b);
    const HAttachment handle = nextNodeAttachment(pathA);
    ASSERT_GT(handle, 0);
    // Slot in the low 16 bits, generation above bit 32, nothing between.
    EXPECT_EQ(static_cast<std::uint64_t>(handle) & 0xFFFF0000u, 0u);

    EXPECT_TRUE(core->isValidAttachment(pathA, handle));
    EXPECT_TRUE(core->setAttachmentField(pathA, handle, 0, AttachmentValue::integer(5)));
    // The same value under another path names nothing there.
    EXPECT_FALSE(core->isValidAttachment(pathB, handle));
    EXPECT_FALSE(core->setAttachmentField(pathB, handle, 0, AttachmentValue::integer(6)));

    // Once released, the slot is reused with a higher generation: the old handle is stale.
    a->releaseAttachmentHandle(handle);
    // Staging holds the attachment independently of its handle. It has to be emptied too, because
    // a later request for the same type and serial number finds a staged attachment again and
    // would not make a new one.
    a->cleanupNextEventData();
    const HAttachment second = nextNodeAttachment(pathA);
    ASSERT_GT(second, 0);
    // The low 16 bits are the slot and the bits from 32 up are the generation, so equal slots with
    // a larger upper half mean the slot was reused and the old value can be told from the new one.
    EXPECT_EQ(second & 0xFFFF, handle & 0xFFFF);
    EXPECT_GT(second >> 32, handle >> 32);
    EXPECT_FALSE(core->isValidAttachment(pathA, handle));
    // Field 1 is used on purpose: a set of field 0 on an unknown handle fails without writing the
    // warning that is checked next.
    EXPECT_FALSE(core->setAttachmentField(pathA, handle, 1, text("stale")));
    EXPECT_TRUE(logged("cant find HAttachment"));
}

TEST_F(CorrelationAttachmentsTest, ASetFieldMarksTheAttachmentChangedForTheNextPass)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment handle = nextNodeAttachment(h);
    ASSERT_GT(handle, 0);
    // Looks the attachment up afresh on each call and reads the flag while the guard lives. The
    // guard ends with the lambda, so nothing it holds can get in the way of the setter called
    // between two checks.
    auto changed = [&] {
        correlation::AttachmentLockGuard lock;
        Attachment* a = path->findAttachment(&lock, handle);
        return a != nullptr && a->isChanged();
    };
    {
        // The inner block limits the guard's life, so whatever lock the lookup puts into it is
        // given back before changed() and the setter look up the same attachment.
        correlation::AttachmentLockGuard lock;
        Attachment* a = path->findAttachment(&lock, handle);
        ASSERT_NE(a, nullptr);
        a->setChanged(false); // as after a pass of the node writer
    }
    // Checks the starting point. If the flag were still set here, the last expectation would hold
    // even if the setter never touched it.
    ASSERT_FALSE(changed());
    EXPECT_TRUE(core->setAttachmentField(h, handle, 0, AttachmentValue::integer(5)));
    EXPECT_TRUE(changed());
}

TEST(AttachmentTableTest, SlotsRunToTheLastBelow0xFFFFAndFreedSlotsAreReused)
{
    // Larger than the 65535 slots of the table, so the refusal below comes from the full table and
    // not from a pool that has run out.
    correlation::AttachmentPool pool(70000);
    correlation::AttachmentTable table;
    table.setGeneration(65536);
    std::vector<HAttachment> handles;
    for (std::uint32_t i = 0; i < 65535; ++i) {
        handles.push_back(table.registerAttachment(pool.getAttachment(TEST_KIND)));
        ASSERT_NE(handles.back(), 0) << i;
    }
    // 65535 registrations counted from 0 end at slot 65534. Slot value 0xFFFF is never handed out,
    // and the next registration is answered with 0 although the pool still has room.
    EXPECT_EQ(handles.back() & 0xFFFF, 65534);
    EXPECT_EQ(table.registerAttachment(pool.getAttachment(TEST_KIND)), 0);
    EXPECT_EQ(table.registerAttachment(nullptr), 0);

    table.releaseHandle(handles[100]);
    table.releaseHandle(handles[100]); // twice changes nothing
    // 65535 registered minus one released gives 65534. A second decrement for the repeated release
    // would show up here as 65533.
    EXPECT_EQ(table.usedCount(), 65534u);
    const HAttachment again = table.registerAttachment(pool.getAttachment(TEST_KIND));
    EXPECT_EQ(again & 0xFFFF, 100);
    // Slot 100 is occupied again, so only the generation part of the old handle can make it
    // invalid.
    EXPECT_FALSE(table.isValid(handles[100]));
    EXPECT_TRUE(table.isValid(again));
    table.clear();
    // The table is the sole owner of the attachments registered here, so clearing it must bring
    // the pool's count to 0. This also covers the attachment that the full table refused.
    EXPECT_EQ(pool.getInUse(), 0u);
}

TEST(AttachmentPoolTest, LimitUnknownKindsAndTheDeleterThatDefersAHeldAttachment)
{
    correlation::AttachmentPool none(0);
    EXPECT_THROW(none.getAttachment(TEST_KIND), correlation::PoolShortageException);

    // Attachments of different kinds share one limit: one test attachment and one SQL attachment
    // use up both places, and a third of either kind throws.
    correlation::AttachmentPool pool(2);
    auto first = pool.getAttachment(TEST_KIND);
    auto second = pool.getAttachment(SQL_KIND);
    EXPECT_THROW(pool.getAttachment(TEST_KIND), correlation::PoolShortageException);
    first.reset();
    try {
        // One place is free again at this point, so the exception is about the type and not about
        // the limit. The count of 1 checked afterwards shows that the failed attempt did not keep
        // that place.
        pool.getAttachment(3);
        ADD_FAILURE() << "type 3 has no kind";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("Can't allocate unknown attachment type: 3"),
                  std::string::npos);
    }
    EXPECT_EQ(pool.getInUse(), 1u);
    EXPECT_NO_THROW(first = pool.getAttachment(TEST_KIND));

    // Held by another thread: the deleter neither destroys it nor sleeps; it waits on the
    // deferred list, counted, until the holder lets go and the list is retried.
    Attachment* raw = second.get();
    // Taking the lock word by hand has the same effect on the deleter as another thread holding
    // it. The raw pointer has to be fetched before the reset, since the lock word is still needed
    // to let go later.
    util::detail::spinLockAcquire(raw->lockWord());
    second.reset();
    // The waiting attachment still counts against the limit, so the count stays at 2 until it is
    // really destroyed.
    EXPECT_EQ(pool.getInUse(), 2u);
    EXPECT_EQ(pool.getDeferredCount(), 1u);
    // The return value is the number still waiting after the retry: 1 while the lock word is
    // taken, 0 once it is released. After the successful retry the attachment is destroyed and the
    // raw pointer must not be used.
    EXPECT_EQ(pool.releaseDeferred(), 1u) << "still held";
    util::detail::spinLockRelease(raw->lockWord());
    EXPECT_EQ(pool.releaseDeferred(), 0u);
    EXPECT_EQ(pool.getInUse(), 1u);
}

TEST_F(CorrelationAttachmentsTest, StagingTakesEightAttachmentsAndReplacesByType)
{
    SubPath* path = nullptr;
    startPath(0, false, &path);
    for (int i = 0; i < 8; ++i) {
        // With the last argument false nothing is replaced, so attachments of one type pile up
        // until the eight places are taken. The ninth is refused even though its type is already
        // staged.
        EXPECT_TRUE(path->setNextEventAttachment(core->allocateAttachment(TEST_KIND), 99, false));
    }
    EXPECT_FALSE(path->setNextEventAttachment(core->allocateAttachment(TEST_KIND), 99, false));
    EXPECT_FALSE(path->setNextEventAttachment(nullptr, 99, true));
    auto replacement = core->allocateAttachment(SQL_KIND);
    replacement->setSerialNo(4);
    // The type argument names what is to be replaced, not what is put in: 99 picks the first
    // staged test attachment, and an SQL attachment of type 27 takes its place. That is why the
    // text below begins with one SQLAttachment followed by seven TestAttachments.
    EXPECT_TRUE(path->setNextEventAttachment(replacement, 99, true));
    EXPECT_EQ(path->findNextEventAttachment(27, 4), replacement.get());
    // Serial number 0 finds only attachments made for serial number 0.
    EXPECT_EQ(path->findNextEventAttachment(27, 0), nullptr);
    EXPECT_NE(path->findNextEventAttachment(99, 0), nullptr);
    EXPECT_EQ(path->getStagedAttachmentsText(),
              "SQLAttachment TestAttachment TestAttachment TestAttachment TestAttachment "
              "TestAttachment TestAttachment TestAttachment ");
    path->cleanupNextEventData();
    EXPECT_EQ(path->getStagedAttachmentsText(), "<none>");
    // The local pointer shares ownership with the staging area, so it has to go as well before the
    // pool's count can drop to what the core itself holds.
    replacement.reset();
    EXPECT_EQ(attachmentPool.getInUse(), 1u); // the core's own connection-pool attachment
}

TEST_F(CorrelationAttachmentsTest, NextNodeAttachmentsAreFoundAgainAndMoveOntoTheNode)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment staged = nextNodeAttachment(h, TEST_KIND, 0);
    ASSERT_GT(staged, 0);
    EXPECT_EQ(nextNodeAttachment(h, TEST_KIND, 0), staged);
    EXPECT_TRUE(core->setAttachmentField(h, staged, 1, text("GET /")));

    // Entering a method makes the node that takes over the staged attachments. The handle stays
    // the same across the move, so a caller that got it before the node existed can go on using
    // it.
    const std::uint32_t serial = enter(h);
    ASSERT_NE(serial, 0u);
    Node* node = path->currentNode();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->attachmentCount(), 1u);
    EXPECT_EQ(node->getAttachment(TEST_KIND)->handle(), staged);
    EXPECT_TRUE(core->isValidAttachment(h, staged));

    // The current node's attachment of a type: the one it has, or a new one.
    EXPECT_EQ(core->getAttachment(h, 0, TEST_KIND, Correlation::ATTACHMENT_OF_CURRENT_NODE, 0),
              staged);
    // The node has no SQL attachment yet, so this lookup by serial number makes one and puts it
    // beside the moved test attachment, giving two.
    const HAttachment sql =
        core->getAttachment(h, serial, SQL_KIND, Correlation::ATTACHMENT_OF_SERIAL_NO, 0);
    EXPECT_GT(sql, 0);
    EXPECT_EQ(node->attachmentCount(), 2u);
    // A serial number that differs from the attachment's own is refused with a warning.
    EXPECT_EQ(
        core->getAttachment(h, serial + 1, SQL_KIND, Correlation::ATTACHMENT_OF_CURRENT_NODE, 0),
        0);
    EXPECT_TRUE(logged("Prohibit accessing attachment of type 27"));
    EXPECT_EQ(core->getAttachment(h, 0, TEST_KIND, 7, 0), 0); // no such selector

    ASSERT_TRUE(exit(h, serial));
    // A completed node makes no attachment any more.
    EXPECT_EQ(core->getAttachment(h, serial, 28, Correlation::ATTACHMENT_OF_SERIAL_NO, 0), 0);
}

TEST_F(CorrelationAttachmentsTest, PoolShortageRefusesFurtherNodesOfThePath)
{
    // The core's own attachment already occupies one place, so with a limit of 1 the first request
    // of any path fails.
    config.setInteger("correlation.absoluteAttachmentLimit", 1, PRIORITY, false);
    // Hands the changed setting to the core. It has to come before the request, or the request
    // would still run under the old limit.
    core->onRuntimeConfigUpdate(std::nullopt);
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    EXPECT_EQ(nextNodeAttachment(h), 0);
    EXPECT_TRUE(logged("allocation of Attachment failed. ATTACHMENT_ID(99), serialNo(0)"));
    EXPECT_TRUE(path->isErrorSignalled());
}

// One row of the table below. The two kind values are used directly as indexes into the arrays of
// path handles and attachment handles built in the test, so their numbering and the order of those
// arrays must change together.
struct FieldCase {
    const char* name;
    bool disabled;
    int pathKind;   // 0 zero, 1 the path, 2 ignored handle, 3 unknown path
    int handleKind; // 0 zero, 1 the attachment, 2 unknown handle
    bool uninitialized;
    bool expected;
};

TEST(CorrelationAttachmentFieldTest, EarlyAnswersOfAFieldSet)
{
    // Rows that combine several conditions show which check wins. Disabled creation answers true
    // although path and attachment are 0 and the value is uninitialised, and an ignored path
    // handle answers true although the attachment is 0.
    const std::vector<FieldCase> cases = {
        {"creation disabled", true, 0, 0, true, true},
        {"ignored path handle", false, 2, 0, false, true},
        {"uninitialised value", false, 1, 1, true, false},
        {"path 0", false, 0, 1, false, false},
        {"attachment 0", false, 1, 0, false, false},
        {"unknown attachment", false, 1, 2, false, false},
        {"unknown path", false, 3, 1, false, false},
        {"the attachment", false, 1, 1, false, true},
    };
    for (const FieldCase& c : cases) {
        // A fixture per row, because the switch that disables path creation is a startup setting
        // and has to be in place before the core is built.
        CorrelationFixture f;
        f.startup.pathCreationDisabled = c.disabled;
        f.build();
        const HTrelline path = c.disabled ? 0 : f.startPath();
        HAttachment attachment = 0;
        if (!c.disabled) {
            attachment = f.core->getAttachment(path, 0, TEST_KIND, 1, 0);
            ASSERT_GT(attachment, 0) << c.name;
        }
        // Adding 1 to a genuine handle gives one that was never issued, both here for the path and
        // in the next array for the attachment. When creation is disabled both bases are 0, and
        // that row uses just the zero entries.
        const HTrelline paths[] = {0, path, correlation::handle::makeIgnored(5), path + 1};
        const HAttachment handles[] = {0, attachment, attachment + 1};
        const AttachmentValue value =
            c.uninitialized ? AttachmentValue() : AttachmentValue::integer(1);
        f.log.clear(); // the construction's settings lines
        EXPECT_EQ(f.core->setAttachmentField(paths[c.pathKind], handles[c.handleKind], 0, value),
                  c.expected)
            << c.name;
        // Field id 0 writes no not-found warning.
        EXPECT_EQ(f.log.texts().size(), 0u) << c.name;
    }
}

TEST_F(CorrelationAttachmentsTest, AFieldTheKindRefusesIsReportedAndFalse)
{
    const HTrelline h = startPath();
    const HAttachment a = nextNodeAttachment(h);
    // Two different refusals follow: field 42 does not exist for this kind, while field 0 exists
    // but takes an integer. Both answer false and leave a log line that tells them apart.
    EXPECT_FALSE(core->setAttachmentField(h, a, 42, AttachmentValue::integer(1)));
    EXPECT_TRUE(logged("invalid ATTACHMENT_FIELD_ID 42 passed to 'TestAttachment'"));
    EXPECT_FALSE(core->setAttachmentField(h, a, 0, text("not a number")));
    EXPECT_TRUE(logged("isInteger()"));
    // Unknown handles warn for a non-zero field id.
    EXPECT_FALSE(core->setAttachmentField(h, a + 1, 2, text("x")));
    EXPECT_TRUE(logged("cant find HAttachment"));
}

// Answers false for as long as pending is set, which the core takes as a host name that is not
// resolved yet. The call counter lets the test tell a set that consulted the processing from one
// that did not.
class RecordingHostnameProcessing : public correlation::HostnameProcessing {
public:
    bool pending = true;
    int calls = 0;
    bool preprocessAttachment(Correlation&, Attachment*) override
    {
        ++calls;
        return !pending;
    }
};


TEST_F(CorrelationAttachmentsTest, APendingHostNameDelaysTheSendingOfThePath)
{
    RecordingHostnameProcessing processing;
    correlationtest::FakeHostnameResolver resolver;
    core->setHostnameProcessing(&processing);
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    // A client web request names its host in field 4.
    const HAttachment a = nextNodeAttachment(h, correlation::attachmenttype::CLIENT_WEB_REQUEST);
    // Without a resolver nothing is resolved, so nothing waits.
    EXPECT_TRUE(core->setAttachmentField(h, a, 4, text("db.example")));
    // The processing object is installed already, so a count of 0 shows that the missing resolver
    // alone is enough to skip it.
    EXPECT_EQ(processing.calls, 0);
    core->setHostnameResolving(&resolver);
    // With both objects installed, a set of a field other than the host field must still leave the
    // path without a delay.
    EXPECT_TRUE(core->setAttachmentField(h, a, 2, text("not the host field")));
    EXPECT_EQ(path->sendDelayRounds(), 0);
    EXPECT_TRUE(core->setAttachmentField(h, a, 4, text("db.example")));
    EXPECT_EQ(processing.calls, 1);
    EXPECT_EQ(path->sendDelayRounds(), 30);
    // Through fast access the path is found by the handle stored at opening.
    path->setSendDelayRounds(0);
    // The delay was put back to 0 just before, so the 30 rounds seen afterwards can come only from
    // the set made through the token.
    const HAttachment token = core->getAttachmentPtr(h, a);
    EXPECT_TRUE(core->setAttachmentPtrField(token, 4, text("db2.example")));
    EXPECT_EQ(path->sendDelayRounds(), 30);
    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    // Both objects are locals and die at the end of the test body, while the core lives on in the
    // fixture. The pointers have to be withdrawn before that, or the core would keep dangling
    // ones.
    core->setHostnameProcessing(nullptr);
    core->setHostnameResolving(nullptr);
}

TEST_F(CorrelationAttachmentsTest, FastAccessSetsFieldsThroughATokenAndCountsThePathInUse)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment a = nextNodeAttachment(h);
    const HAttachment token = core->getAttachmentPtr(h, a);
    ASSERT_GT(token, 0);
    auto* attachment =
        static_cast<correlation::UnitTestAttachment*>(path->findAttachment(nullptr, a));
    // The token is no address: nothing of the attachment's address is in it.
    EXPECT_NE(static_cast<std::uint64_t>(token), reinterpret_cast<std::uintptr_t>(attachment));
    EXPECT_EQ(attachment->fastAccessPath(), h);
    // An open access is counted in the path's access word. What matters for callers is that it is
    // not 0 while a token is open and returns to 0 with the release checked below.
    EXPECT_EQ(path->accessWord().load(), 0x10001u);
    EXPECT_TRUE(path->hasUpdatedAttachmentData());

    EXPECT_TRUE(core->setAttachmentPtrField(token, 0, AttachmentValue::integer(42)));
    // Passing DIRECT_ACCESS_PATH in place of a path handle makes the ordinary setter treat its
    // second argument as a token, so both calls reach the same attachment.
    EXPECT_TRUE(core->setAttachmentField(Correlation::DIRECT_ACCESS_PATH, token, 1, text("x")));
    EXPECT_TRUE(attachment->failed());
    EXPECT_TRUE(attachment->isUpdated());

    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    // A release has to undo all that the opening set up: the count in the path, the path handle
    // stored in the attachment and the entry in the registry.
    EXPECT_EQ(path->accessWord().load(), 0u);
    EXPECT_EQ(attachment->fastAccessPath(), 0u);
    EXPECT_EQ(core->fastAccessRegistry().openCount(), 0u);

    // The special values.
    EXPECT_EQ(core->getAttachmentPtr(h, 0), 0);
    EXPECT_EQ(core->getAttachmentPtr(h, -3), 0);
    // The value -2 means ignored. It is passed through on opening, and sets and releases made with
    // it answer true with no attachment behind it. By contrast 0 and -3 name nothing and are
    // answered with 0 or false.
    EXPECT_EQ(core->getAttachmentPtr(h, -2), -2);
    EXPECT_EQ(core->getAttachmentPtr(correlation::handle::makeIgnored(3), a), -2);
    EXPECT_TRUE(core->setAttachmentPtrField(-2, 0, AttachmentValue::integer(1)));
    EXPECT_FALSE(core->setAttachmentPtrField(0, 0, AttachmentValue::integer(1)));
    EXPECT_FALSE(core->setAttachmentPtrField(-3, 0, AttachmentValue::integer(1)));
    EXPECT_TRUE(core->releaseAttachmentPtr(-2));
    EXPECT_FALSE(core->releaseAttachmentPtr(-3));
}

TEST_F(CorrelationAttachmentsTest, StaleAndForgedTokensAreRefusedNeverUsed)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment a = nextNodeAttachment(h);
    const HAttachment token = core->getAttachmentPtr(h, a);
    ASSERT_GT(token, 0);
    // This raw pointer stays usable for the whole test because the path keeps the attachment
    // staged. It is used to check that none of the refused tokens changed it.
    Attachment* attachment = path->findAttachment(nullptr, a);
    ASSERT_TRUE(core->releaseAttachmentPtr(token));

    // Stale: released once, its entry reused by another opening.
    const HAttachment reopened = core->getAttachmentPtr(h, a);
    ASSERT_GT(reopened, 0);
    // The reopening got the same entry, so the old token differs from the valid one in its
    // generation alone.
    EXPECT_EQ(reopened & 0xFFFF, token & 0xFFFF);
    EXPECT_FALSE(core->setAttachmentPtrField(token, 0, AttachmentValue::integer(1)));
    EXPECT_FALSE(core->releaseAttachmentPtr(token));
    EXPECT_TRUE(logged("refused DIRECT HAttachment"));

    // Forged: raw addresses, the attachment's own handle, indexes out of range, wrong
    // generations, reserved bits, noise. None of them may reach an attachment.
    const auto address = static_cast<HAttachment>(reinterpret_cast<std::uintptr_t>(attachment));
    const HAttachment mark = correlation::FastAccessRegistry::TOKEN_MARK;
    // Several values are one step away from the genuine token: the next generation, bit 20 set
    // between index and generation, the sign bit set, or the mark removed. Each must fail by
    // itself, so the check has to compare the whole value and not just the index.
    const std::vector<HAttachment> forged = {
        address,
        address | mark,
        a,
        mark | 0xFFFF | (HAttachment{1} << 32),
        (reopened + (HAttachment{1} << 32)),
        reopened | (HAttachment{1} << 20),
        reopened | static_cast<HAttachment>(0x8000000000000000ULL),
        reopened & ~mark,
        0x4141414141414141,
        mark,
        -4,
    };
    // Every value goes through field set, SQL set and release, since each of these takes a token
    // from the caller and has to refuse it independently.
    for (const HAttachment value : forged) {
        EXPECT_FALSE(core->setAttachmentPtrField(value, 0, AttachmentValue::integer(666)))
            << std::hex << value;
        EXPECT_FALSE(core->setSqlAttachmentField(Correlation::DIRECT_ACCESS_PATH, value, 0, 1209,
                                                 "select 1", 8, 0, -1, 100, false))
            << std::hex << value;
        EXPECT_FALSE(core->releaseAttachmentPtr(value)) << std::hex << value;
    }
    // Field 0 is what turns failed() on, as the genuine set right below proves. Still being false
    // here shows that no refused call wrote to the attachment.
    EXPECT_FALSE(static_cast<correlation::UnitTestAttachment*>(attachment)->failed());
    // The genuine token still works after all that.
    EXPECT_TRUE(core->setAttachmentPtrField(reopened, 0, AttachmentValue::integer(9)));
    EXPECT_TRUE(static_cast<correlation::UnitTestAttachment*>(attachment)->failed());
    EXPECT_TRUE(core->releaseAttachmentPtr(reopened));
    // One opening and one release remain in balance. A refused release that still counted the path
    // down would leave a value other than 0.
    EXPECT_EQ(path->accessWord().load(), 0u);
}

TEST_F(CorrelationAttachmentsTest, ALateReleaseAfterTheNodeWentDiscardsTheAttachmentOnce)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const std::uint32_t serial = enter(h);
    const HAttachment a =
        core->getAttachment(h, serial, TEST_KIND, Correlation::ATTACHMENT_OF_CURRENT_NODE, 0);
    ASSERT_GT(a, 0);
    // Taken after the attachment was made and before fast access opens, so the later comparisons
    // show exactly when this one attachment is given back to the pool.
    const std::uint32_t inUse = attachmentPool.getInUse();
    const HAttachment token = core->getAttachmentPtr(h, a);
    ASSERT_GT(token, 0);

    // The node goes (its handle and its own reference with it) while fast access is open.
    ASSERT_TRUE(exit(h, serial));
    // The handle table, the node and the open fast access each keep the attachment alive. These
    // two calls drop the first two, which leaves the registry entry as the last owner.
    path->releaseAttachmentHandle(a);
    path->releaseNodes();
    EXPECT_EQ(attachmentPool.getInUse(), inUse); // kept alive by the fast access

    // The token itself is still open, yet the set is refused, because the attachment no longer
    // belongs to a node that could be sent.
    EXPECT_FALSE(core->setAttachmentPtrField(token, 0, AttachmentValue::integer(1)));
    EXPECT_EQ(logCount("but it was already discarded"), 1u);
    // Closing succeeds because the entry is open, and as it drops the last reference the pool's
    // count falls by one. The second release further down finds the entry closed, answers false
    // and logs nothing more.
    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    EXPECT_EQ(logCount("Releasing HAttachment"), 1u);
    EXPECT_EQ(attachmentPool.getInUse(), inUse - 1);
    // The path's access word is counted back although its node is gone.
    EXPECT_EQ(path->accessWord().load(), 0u);
    EXPECT_FALSE(core->releaseAttachmentPtr(token));
    EXPECT_EQ(logCount("Releasing HAttachment"), 1u);
}

TEST_F(CorrelationAttachmentsTest, AReleaseAfterThePathEndedStillCountsThePathBack)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment a = nextNodeAttachment(h);
    const HAttachment token = core->getAttachmentPtr(h, a);
    ASSERT_TRUE(endPath(h));
    // The path has ended but the open token still marks it as in use. The release clears that
    // mark, and the path is then collected as the one finished path.
    EXPECT_TRUE(path->isInUse());
    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    EXPECT_FALSE(path->isInUse());
    EXPECT_EQ(releaseFinished(), 1u);
}

TEST_F(CorrelationAttachmentsTest, ReleasingFastAccessAtShutdownEndsEveryOpenAccess)
{
    EXPECT_NE(core->getFastAccessAttachment(28), nullptr);
    EXPECT_TRUE(core->getFastAccessAttachment(28)->isGlobal());
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment token = core->getAttachmentPtr(h, nextNodeAttachment(h));
    ASSERT_GT(token, 0);
    // Closes open entries without waiting for their holders to release them and counts their paths
    // back. A caller that still has a token is refused from then on, as the last check shows.
    core->releaseFastAccessAttachments();
    EXPECT_EQ(core->getFastAccessAttachment(28), nullptr);
    EXPECT_EQ(core->fastAccessRegistry().openCount(), 0u);
    EXPECT_FALSE(path->isInUse());
    EXPECT_FALSE(core->setAttachmentPtrField(token, 0, AttachmentValue::integer(1)));
}

TEST(FastAccessRegistryTest, AFullRegistryRefusesAndConcurrentUseStaysConsistent)
{
    correlation::AttachmentPool pool(100);
    correlation::FastAccessRegistry registry(2);
    const HAttachment t1 = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
    const HAttachment t2 = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
    // The pool has 100 places, so the 0 comes from the registry, whose two entries are both open.
    EXPECT_EQ(registry.open(pool.getAttachment(TEST_KIND), 1, nullptr), 0);
    EXPECT_NE(t1, t2);
    EXPECT_TRUE(registry.close(t1, nullptr));
    // The first close hands back the attachment it held. A second close of the same token gets
    // null, so a caller cannot be given the same attachment twice.
    EXPECT_EQ(registry.close(t1, nullptr), nullptr);

    // Threads open, use and close while one thread keeps trying a stale token.
    std::atomic<bool> stop{false};
    std::atomic<int> staleHits{0};
    std::thread stale([&] {
        while (!stop.load()) {
            // The entry of t1 is reopened again and again by the workers, so this token keeps
            // meeting an open entry with a different generation. A single hit would mean that a
            // stale token reached another owner's attachment.
            staleHits += registry.with(t1, [](const auto&) {}) ? 1 : 0;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // t2 still occupies one of the two entries, so both workers compete for the other
                // one. An answer of 0 is therefore normal here and the round is skipped.
                const HAttachment token = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
                if (token != 0) {
                    EXPECT_TRUE(registry.with(
                        token, [](const auto& access) { EXPECT_NE(access.attachment, nullptr); }));
                    EXPECT_NE(registry.close(token, nullptr), nullptr);
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Set only after the workers have ended, so that the stale attempts run alongside all of their
    // opening and closing.
    stop = true;
    stale.join();
    EXPECT_EQ(staleHits.load(), 0);
    // The workers closed whatever they opened, so t2 is the one entry left to clear.
    EXPECT_EQ(registry.clear(), 1u);
    EXPECT_EQ(pool.getInUse(), 0u);
}

// Entries are built as opens need them: tokens of entries never opened are well formed but
// reach nothing, a closed entry is the next one opened, and after a fork every built entry is
// free again (in index order) and stale tokens stay refused.
TEST(FastAccessRegistryTest, EntriesBuiltOnUseAndFreedInTheForkedChild)
{
    correlation::AttachmentPool pool(100);
    correlation::FastAccessRegistry registry(8);
    const HAttachment mark = correlation::FastAccessRegistry::TOKEN_MARK;
    const auto indexOf = [](HAttachment token) { return token & 0xFFFF; };
    const HAttachment t0 = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
    const HAttachment t1 = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
    ASSERT_EQ(indexOf(t0), 0);
    ASSERT_EQ(indexOf(t1), 1);
    // Indexes 2 and 7 lie within the capacity of 8 but have not been opened. The shape of the
    // token is accepted, while use and close must find no attachment behind it.
    for (const HAttachment unbuilt :
         {mark | 2 | (HAttachment{1} << 32), mark | 7 | (HAttachment{1} << 32)}) {
        EXPECT_TRUE(registry.isWellFormed(unbuilt));
        EXPECT_FALSE(registry.with(unbuilt, [](const auto&) {}));
        EXPECT_EQ(registry.close(unbuilt, nullptr), nullptr);
    }
    EXPECT_FALSE(registry.isWellFormed(mark | 8));

    ASSERT_NE(registry.close(t0, nullptr), nullptr);
    const HAttachment reopened = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
    // The freed entry 0 is taken before a new one is built. With entries 0 and 1 open again, the
    // next opening has to build entry 2.
    EXPECT_EQ(indexOf(reopened), 0);
    EXPECT_NE(reopened, t0);
    EXPECT_EQ(indexOf(registry.open(pool.getAttachment(TEST_KIND), 1, nullptr)), 2);

    // Three entries are open at this point. The reset frees them without any close and gives their
    // attachments back, which brings both counts to 0.
    registry.resetAfterFork();
    EXPECT_EQ(registry.openCount(), 0u);
    EXPECT_EQ(pool.getInUse(), 0u);
    for (const HAttachment stale : {t1, reopened}) {
        EXPECT_FALSE(registry.with(stale, [](const auto&) {}));
    }
    std::vector<HAttachment> indexes;
    for (int i = 0; i < 8; ++i) {
        const HAttachment token = registry.open(pool.getAttachment(TEST_KIND), 1, nullptr);
        ASSERT_NE(token, 0);
        indexes.push_back(indexOf(token));
    }
    EXPECT_THAT(indexes, testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
    // All eight entries opened after the reset, so none was lost by it, and the ninth request is
    // refused.
    EXPECT_EQ(registry.open(pool.getAttachment(TEST_KIND), 1, nullptr), 0) << "full";
    EXPECT_EQ(registry.clear(), 8u);
}

// Threads build entries while another one uses tokens of every index, built or not: each open
// gets an entry of its own, and a use reaches only an entry that is open.
TEST(FastAccessRegistryTest, EntriesBuiltWhileOthersUseTokens)
{
    constexpr std::uint32_t CAPACITY = 256;
    // Has room for the 256 attachments that end up in entries and a few more, so that an opening
    // cannot fail for lack of an attachment.
    correlation::AttachmentPool pool(CAPACITY + 8);
    correlation::FastAccessRegistry registry(CAPACITY);
    const HAttachment mark = correlation::FastAccessRegistry::TOKEN_MARK;
    std::atomic<bool> stop{false};
    std::atomic<int> emptyHits{0};
    std::thread user([&] {
        while (!stop.load()) {
            for (std::uint32_t i = 0; i < CAPACITY; ++i) {
                // Builds a token for index i with generation 1, whether or not that entry exists
                // yet. The callback runs only if the registry finds the entry open, and it then
                // counts a missing attachment, which would reveal an entry published too early.
                const HAttachment token = mark | i | (HAttachment{1} << 32);
                (void)registry.with(token, [&](const auto& access) {
                    emptyHits += access.attachment == nullptr ? 1 : 0;
                });
            }
        }
    });
    std::vector<std::vector<HAttachment>> opened(4);
    std::vector<std::thread> openers;
    for (auto& tokens : opened) {
        // The captured reference is bound to one element of the outer vector, so each thread fills
        // its own list and needs no lock for it. The outer vector must not be resized while the
        // threads run.
        openers.emplace_back([&] {
            // Four threads with 256 / 4 = 64 openings each fill the registry exactly, so each
            // opening has to succeed.
            for (std::uint32_t i = 0; i < CAPACITY / 4; ++i) {
                tokens.push_back(registry.open(pool.getAttachment(TEST_KIND), 1, nullptr));
            }
        });
    }
    for (auto& t : openers) {
        t.join();
    }
    stop = true;
    user.join();
    std::set<HAttachment> indexes;
    for (const auto& tokens : opened) {
        for (const HAttachment token : tokens) {
            ASSERT_NE(token, 0);
            indexes.insert(token & 0xFFFF);
        }
    }
    // 256 tokens with 256 different indexes prove that no entry was given to two openers.
    EXPECT_EQ(indexes.size(), CAPACITY);
    EXPECT_EQ(emptyHits.load(), 0);
    EXPECT_EQ(registry.openCount(), CAPACITY);
    EXPECT_EQ(registry.clear(), CAPACITY);
}

TEST_F(CorrelationAttachmentsTest, CapturedTextsAreCutByBytesToTheirLimit)
{
    // Length and kept are counted in bytes. For 1201 and 1203 the limit is doubled, so a limit of
    // 100 keeps 200 of 300 bytes, while for 1209 and 1200 it keeps 100. A negative limit or one
    // above 65536 ends at 65536.
    struct Case {
        std::uint16_t ccsid;
        std::size_t length;
        std::int32_t limit;
        std::size_t kept;
        bool truncated;
    };
    config.setInteger("stringTruncationLimit", 0, PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    // Read back from the core because a limit of 0 in a call means the configured one. The last
    // row expects that value, or 65536 if the configured value is 0 as well.
    const std::uint32_t configured = core->config().current().stringTruncationLimit;
    const std::vector<Case> cases = {
        {1209, 100, 100, 100, false},
        {1209, 100, 99, 99, true},
        {1201, 300, 100, 200, true},
        {1203, 300, 100, 200, true},
        {1200, 300, 100, 100, true},
        {1209, 70000, -5, 65536, true},
        {1209, 70000, 70000, 65536, true},
        {1209, 70000, 0, configured == 0 ? 65536u : configured, true},
    };
    // As long as the longest row, so that each case can read its length from the start of the same
    // buffer.
    const std::string bytes(70000, 'x');
    for (const Case& c : cases) {
        const util::HashableString s =
            core->createHashableString(c.ccsid, bytes.data(), c.length, c.limit);
        EXPECT_EQ(s.length(), c.kept) << c.ccsid << "/" << c.limit;
        EXPECT_EQ(s.truncated(), c.truncated) << c.ccsid << "/" << c.limit;
        EXPECT_EQ(s.ccsid(), c.ccsid);
        EXPECT_EQ(s.hash(), 0u);
        EXPECT_FALSE(s.unavailable());
    }
}

TEST(SqlClassificationTest, TheFirstKeywordDecidesTheMethodType)
{
    struct Case {
        const char* text;
        std::uint32_t type;
    };
    // Letter case is ignored and the keyword has to stand at the very start: a leading blank gives
    // 3. A longer word that begins with a keyword counts, so SELECTED gives 6, while the shorter
    // SELE gives 3. For begin, the second word decides: batch gives 5, transaction gives 3.
    const std::vector<Case> cases = {
        {"", 0},
        {"x", 3},
        {"sel", 3},
        {"select * from t", 6},
        {"SELECTED", 6},
        {" select 1", 3},
        {"SELE", 3},
        {"show tables", 6},
        {"SHOWN", 6},
        {"insert into t values (1)", 7},
        {"INSERX", 3},
        {"update t set a=1", 7},
        {"create table t", 7},
        {"Delete from t", 7},
        {"drop table t", 7},
        {"CoMmIt", 13},
        {"commit", 13},
        {"rollback", 14},
        {"ROLLBACK work", 14},
        {"roll", 3},
        {"begin batch insert", 5},
        {"BEGIN BATCH", 5},
        {"begin transaction", 3},
        {"call proc()", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Correlation::classifySqlStatement(c.text, std::strlen(c.text)), c.type)
            << "'" << c.text << "'";
    }
}

TEST_F(CorrelationAttachmentsTest, SqlStatementsAreCutButClassifiedFromTheWholeText)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment sql = nextNodeAttachment(h, SQL_KIND);
    const HAttachment other = nextNodeAttachment(h, TEST_KIND);
    const std::string statement = "select name from users where id = 7";
    auto* attachment = static_cast<correlation::SQLAttachment*>(path->findAttachment(nullptr, sql));

    // A maximum length of 0 is refused even for a genuine SQL attachment. The next two calls show
    // that the ignored handle -2 answers true and that an attachment of another kind is refused.
    EXPECT_FALSE(core->setSqlAttachmentField(h, sql, 0, 1209, statement.data(), statement.size(), 0,
                                             3, 0, false));
    EXPECT_TRUE(core->setSqlAttachmentField(h, -2, 0, 1209, "x", 1, 0, 3, 10, false));
    EXPECT_FALSE(core->setSqlAttachmentField(h, other, 0, 1209, statement.data(), statement.size(),
                                             0, 3, 10, false));
    EXPECT_TRUE(core->setSqlAttachmentField(h, sql, 0, 1209, statement.data(), statement.size(),
                                            0x1234, 3, 6, true));
    // The maximum length of 6 keeps the first six bytes of the statement, which are exactly the
    // keyword, and the stored text is marked as cut.
    EXPECT_EQ(attachment->statement().text(), "select");
    EXPECT_TRUE(attachment->statement().truncated());
    EXPECT_EQ(attachment->methodType(), 6);
    EXPECT_EQ(attachment->cacheKey(), 0x1234u);
    EXPECT_EQ(attachment->maxLength(), 6);
    EXPECT_FALSE(attachment->isNormalized());
    EXPECT_TRUE(attachment->isUpdated());

    // With normalisation on the sending side, the whole text is kept and no type is set.
    setBoolean("debugEnableSqlNormalizationNative", true);
    core->onRuntimeConfigUpdate(std::nullopt);
    // Cleared so that the 0 expected at the end shows that the setter left the type alone.
    // Otherwise the 6 from the earlier call would still be there.
    attachment->setMethodType(0);
    EXPECT_TRUE(core->setSqlAttachmentField(h, sql, 0, 1209, statement.data(), statement.size(), 0,
                                            3, 6, false));
    // The same limit of 6 is passed again, but in this mode it does not shorten the stored text.
    EXPECT_EQ(attachment->statement().text(), statement);
    EXPECT_EQ(attachment->methodType(), 0);
}

TEST_F(CorrelationAttachmentsTest, ReusedStatementsComeFromTheCacheByHash)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment sql = nextNodeAttachment(h, SQL_KIND);
    auto* attachment = static_cast<correlation::SQLAttachment*>(path->findAttachment(nullptr, sql));
    // The cache is still empty, so the caller learns from false that it has to send the full
    // statement.
    EXPECT_FALSE(core->setReusedSqlAttachmentField(h, sql, 0, 77));

    core->sqlCache().insert(77, {0, util::HashableString("UPDATE t SET a = ?"), "UPDATE"});
    attachment->setMethodType(9); // result-set kinds key by hash + method type
    // With method type 9 the lookup uses 77 + 9 = 86. The entry stored under 77 is therefore not
    // found until another one is stored under 86.
    EXPECT_FALSE(core->setReusedSqlAttachmentField(h, sql, 0, 77));
    core->sqlCache().insert(86, {0, util::HashableString("SELECT a FROM t"), ""});
    EXPECT_TRUE(core->setReusedSqlAttachmentField(h, sql, 0, 77));
    EXPECT_EQ(attachment->statement().text(), "SELECT a FROM t");
    EXPECT_EQ(attachment->methodType(), 9); // kept
    EXPECT_TRUE(attachment->isNormalized());

    // Back to 0, so that the lookup uses the plain hash 77 and the type is worked out from the
    // cached text. A type that is already set, like the 9 before, would be kept.
    attachment->setMethodType(0);
    EXPECT_TRUE(core->setReusedSqlAttachmentField(h, sql, 0, 77));
    EXPECT_EQ(attachment->methodType(), 7); // classified from the cached text
    EXPECT_EQ(attachment->definingOperation(), "UPDATE");

    // The same through fast access.
    const HAttachment token = core->getAttachmentPtr(h, sql);
    // The method type is 7 by now, and the lookup still uses the plain hash: a sum of 84 would
    // find nothing in the cache.
    EXPECT_TRUE(core->setReusedSqlAttachmentField(Correlation::DIRECT_ACCESS_PATH, token, 0, 77));
    EXPECT_TRUE(core->releaseAttachmentPtr(token));
    // An ignored path is answered with true before the cache matters, as nothing was ever stored
    // under 5.
    EXPECT_TRUE(core->setReusedSqlAttachmentField(correlation::handle::makeIgnored(1), sql, 0, 5));
}

TEST_F(CorrelationAttachmentsTest, LogLinesShowCapturedValuesOnlyByLengthAndHash)
{
    // The detailed lines have to be switched on, because they are the ones that mention captured
    // values. The checks for the setter names below make sure they were written, so the loop over
    // the log does not pass on an empty set.
    setBoolean("debugLogAttachmentCreationNative", true);
    setBoolean("debugLogPathCorrelationNative", true);
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment sql = nextNodeAttachment(h, SQL_KIND);
    // Holds a digit sequence that is easy to search for, plus a line break and an escape
    // character, which could split a log line or control a terminal if copied there unchanged.
    const std::string secret = "select * from cards where pan='4111111111111111'\n\x1b[2J";
    ASSERT_TRUE(core->setSqlAttachmentField(h, sql, 0, 1209, secret.data(), secret.size(), 0, 3,
                                            4096, false));
    ASSERT_TRUE(core->setAttachmentField(h, sql, 0, text(secret)));
    const HAttachment token = core->getAttachmentPtr(h, sql);
    ASSERT_TRUE(core->setAttachmentPtrField(token, 0, text(secret)));
    // A refused set writes its own message, so the text passed here takes the error path through
    // the log as well.
    ASSERT_TRUE(core->setAttachmentField(h, sql, 3, text("bad type")) == false);
    ASSERT_TRUE(core->releaseAttachmentPtr(token));
    ASSERT_TRUE(core->setNextNodeCustomService(h, util::HashableString(secret)));
    EXPECT_TRUE(logged("setSqlAttachmentField: "));
    EXPECT_TRUE(logged("setAttachmentField: "));
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("4111"), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    // The length in the log shows that the value was described and not merely left out.
    EXPECT_TRUE(logged("len=" + std::to_string(secret.size())));
}

TEST_F(CorrelationAttachmentsTest, AForkedChildIsNotHeldByTheParentsAttachmentLocks)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const HAttachment a = nextNodeAttachment(h);
    std::atomic<bool> stop{false};
    // Another thread keeps taking the path's next-event and table locks and a fast-access
    // entry's spin word.
    std::thread user([&] {
        // Runs without pause so that the forks below are likely to happen while one of these locks
        // is taken.
        while (!stop.load()) {
            path->findNextEventAttachment(TEST_KIND, 0);
            path->attachmentTable().isValid(a);
            const HAttachment token = core->getAttachmentPtr(h, a);
            core->setAttachmentPtrField(token, 0, AttachmentValue::integer(1));
            core->releaseAttachmentPtr(token);
        }
    });
    int failures = 0;
    for (int round = 0; round < 20; ++round) {
        // The child has a copy of the memory but just the forking thread. A lock that the other
        // thread held at that moment stays taken in the child, with nobody left to release it.
        // Twenty rounds raise the chance of meeting such a moment.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(20); // a lock left taken would hang the child
            // Has to be the child's first call into the core, since each later one may need a lock
            // or registry entry that was in use at the fork.
            core->resetAfterFork();
            const HTrelline fresh = startPath(0);
            // Usable means that the child can start a path, stage an attachment on it and sees no
            // fast access left over from the parent.
            const bool usable = fresh != 0 && nextNodeAttachment(fresh) > 0 &&
                                core->fastAccessRegistry().openCount() == 0;
            // Leaves at once, without running destructors or the rest of the test program. A
            // normal return would destroy the copied thread object while it still counts as
            // joinable, which ends the process.
            _exit(usable ? 0 : 1);
        }
        int status = 0;
        ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
        // A child ended by the alarm signal did not exit normally, so it counts as a failure just
        // like one that reports exit code 1.
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    stop.store(true);
    user.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace correlationtest
