// Incoming W3C texts read into a shared link (the stored kind, made with its owner) must give
// the link the owning reader gives, for good and broken texts alike; and the wrapper shares its
// own tag's trace id only when the traceparent names the same trace.

#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MissingTraceParentException.h>
#include <correlation/linking/SyntaxErrorTraceParentException.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT_SHARED_READ = 0x1a;
constexpr std::int32_t CLUSTER_SHARED_READ = 0x2b;
const std::string TRACE_ID_SHARED_READ = "0af7651916cd43dd8448eb211c80319c";
const std::string TRACE_PARENT_SHARED_READ =
    "00-" + TRACE_ID_SHARED_READ + "-b7ad6b7169203331-01";

const TraceId& sharedReadTraceId()
{
    static const TraceId id({0x0a, 0xf7, 0x65, 0x19, 0x16, 0xcd, 0x43, 0xdd, 0x84, 0x48, 0xeb,
                             0x21, 0x1c, 0x80, 0x31, 0x9c});
    return id;
}

// The own ra4 entry an upstream service of the same environment wrote, with the given trace.
std::string ownEntrySharedRead(const TraceId& traceId)
{
    return ZemboV4Link::create({5, 9, 0x1234, CLUSTER_SHARED_READ, TENANT_SHARED_READ}, 17, 7,
                               {2, 0xabc, 4}, 0, nullptr, TraceId(traceId),
                               SpanId{1, 2, 3, 4, 5, 6, 7, 8}, {})
        ->toTagText(0, Link::TAG_TEXT_ENTRY);
}

// What a reader made of the texts: the link's texts and ids, or the failure's name.
std::string readOutcome(const std::function<std::shared_ptr<TraceContextLink>()>& read)
{
    try {
        const std::shared_ptr<TraceContextLink> link = read();
        if (!link) {
            return "null";
        }
        return link->toDebugString() + " raw(" + link->getRawTraceState() + ") v" +
               std::to_string(link->version()) + " f" + std::to_string(link->traceFlags()) +
               " alt(" + (link->getAlternateTraceId() ? "yes" : "no") + ")";
    } catch (const MissingTraceParentException&) {
        return "missing traceparent";
    } catch (const SyntaxErrorTraceParentException&) {
        return "traceparent syntax";
    }
}

} // namespace

TEST(TraceContextSharedReadTest, SharedAndOwningReadersAgree)
{
    const std::string own = ownEntrySharedRead(sharedReadTraceId());
    const std::string ids = TRACE_ID_SHARED_READ + "-b7ad6b7169203331";
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "v" + std::to_string(i) + "=x,";
    }
    const struct {
        const char* name;
        std::string traceParent;
        std::string traceState;
    } cases[] = {
        {"own entry among others", TRACE_PARENT_SHARED_READ, "a=1," + own + ",b=2"},
        {"own entry first, blanks around commas", TRACE_PARENT_SHARED_READ, own + " ,\tb=2 , c=3"},
        {"upper-case hex", "00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01", own},
        {"version ff", "ff-" + ids + "-01", own},
        {"later version with a field", "01-" + ids + "-01-extra", "a=1"},
        {"one character short", TRACE_PARENT_SHARED_READ.substr(1), own},
        {"one character long", TRACE_PARENT_SHARED_READ + "0", "a=1"},
        {"zero trace id", "00-" + std::string(32, '0') + "-b7ad6b7169203331-01", own},
        {"zero parent id", "00-" + TRACE_ID_SHARED_READ + "-" + std::string(16, '0') + "-01", "a=1"},
        {"too many entries", TRACE_PARENT_SHARED_READ, many + own},
        {"duplicate keys", TRACE_PARENT_SHARED_READ, "a=1,a=2," + own + "," + own},
        {"tracestate alone", "", "a=1"},
        {"tracestate alone with own entry", "", own},
        {"broken traceparent alone", "00-xyz", ""},
        {"broken own value", TRACE_PARENT_SHARED_READ, "1a-2b@zq=ra4;zz;;"},
    };
    for (const auto& c : cases) {
        IncomingTags tags;
        tags.traceParent = c.traceParent.c_str();
        tags.traceState = c.traceState.c_str();
        const std::string owned = readOutcome([&] {
            return std::shared_ptr<TraceContextLink>(
                TraceContextLink::fromTexts(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags));
        });
        const std::string shared = readOutcome([&] {
            return TraceContextLink::sharedFromTexts(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags);
        });
        EXPECT_EQ(shared, owned) << c.name;
        const std::shared_ptr<Link> generic =
            [&]() -> std::shared_ptr<Link> {
            try {
                return Link::sharedFromIncomingTags(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags);
            } catch (const std::exception&) {
                return nullptr;
            }
        }();
        EXPECT_EQ(generic != nullptr, owned.find('[') != std::string::npos) << c.name;
    }
}

TEST(TraceContextSharedReadTest, TraceIdsAgreeOnlyWhenTheTraceparentAgrees)
{
    IncomingTags tags;
    tags.traceParent = TRACE_PARENT_SHARED_READ.c_str();

    const std::string sameTrace = "a=1," + ownEntrySharedRead(sharedReadTraceId());
    tags.traceState = sameTrace.c_str();
    const auto same = TraceContextLink::sharedFromTexts(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags);
    ASSERT_TRUE(same && same->ownLink());
    EXPECT_EQ(same->w3cTraceId(), same->ownLink()->getTraceId());
    EXPECT_EQ(*same->w3cTraceId(), sharedReadTraceId());
    EXPECT_EQ(same->getAlternateTraceId(), std::nullopt);

    // The own tag of another trace: each keeps its own id, and the W3C one is the alternate.
    TraceId::Bytes other = sharedReadTraceId().bytes();
    other[0] ^= 0xff;
    const std::string otherTrace = "a=1," + ownEntrySharedRead(TraceId(other));
    tags.traceState = otherTrace.c_str();
    const auto differ =
        TraceContextLink::sharedFromTexts(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags);
    ASSERT_TRUE(differ && differ->ownLink());
    EXPECT_NE(differ->w3cTraceId(), differ->ownLink()->getTraceId());
    EXPECT_EQ(*differ->w3cTraceId(), sharedReadTraceId());
    EXPECT_EQ(differ->ownLink()->getTraceId()->bytes(), other);
    ASSERT_NE(differ->getAlternateTraceId(), std::nullopt);
    EXPECT_EQ(*differ->getAlternateTraceId(), sharedReadTraceId());

    // Ids given with the tags win over both.
    const TraceId::Bytes given = other;
    const std::uint8_t givenSpan[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    tags.traceState = sameTrace.c_str();
    tags.traceId = given.data();
    tags.spanId = givenSpan;
    const auto withGiven =
        TraceContextLink::sharedFromTexts(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags);
    ASSERT_TRUE(withGiven && withGiven->ownLink());
    EXPECT_NE(withGiven->w3cTraceId(), withGiven->ownLink()->getTraceId());
    EXPECT_EQ(withGiven->w3cTraceId()->bytes(), given);
    EXPECT_EQ(*withGiven->ownLink()->getTraceId(), sharedReadTraceId());
}

TEST(TraceContextSharedReadTest, CloneOfALinkReadWithItsOwnTagStandsAlone)
{
    // The own tag read from the tracestate lives inside the link read with it; a clone must
    // own a tag of its own and outlive the link it was made from.
    const std::string traceState = "a=1," + ownEntrySharedRead(sharedReadTraceId());
    IncomingTags tags;
    tags.traceParent = TRACE_PARENT_SHARED_READ.c_str();
    tags.traceState = traceState.c_str();
    auto link = TraceContextLink::sharedFromTexts(TENANT_SHARED_READ, CLUSTER_SHARED_READ, tags);
    ASSERT_TRUE(link && link->ownLink());
    const std::string text = link->toDebugString();
    const std::string ownEntry = link->ownLink()->toTagText(0, Link::TAG_TEXT_ENTRY);
    const std::unique_ptr<Link> copy = link->clone();
    link.reset();
    const auto& clone = static_cast<const TraceContextLink&>(*copy);
    ASSERT_NE(clone.ownLink(), nullptr);
    EXPECT_EQ(clone.ownLink()->toTagText(0, Link::TAG_TEXT_ENTRY), ownEntry);
    EXPECT_EQ(clone.toDebugString(), text);
}

TEST(TraceContextSharedReadTest, OwnEntryIsTheOneOfTheIdsOfEachRead)
{
    // One list with the entries of three environments of the agent's vendor, read on one thread
    // with each environment's ids in turn (and with ids that have none): each read takes the
    // entry of its own ids as its own tag and keeps the others.
    struct Environment {
        std::int32_t tenant;
        std::int32_t cluster;
        std::int32_t tagId;
    };
    const Environment environments[] = {{0x1a, 0x2b, 5}, {0x1a, 0x3c, 6}, {0x7, 0x2b, 7}};
    std::string traceState = "a=1";
    for (const Environment& e : environments) {
        traceState += "," + ZemboV4Link::create({e.tagId, 9, 0x1234, e.cluster, e.tenant}, 17, 7,
                                                {2, 0xabc, 4}, 0, nullptr,
                                                TraceId(sharedReadTraceId()),
                                                SpanId{1, 2, 3, 4, 5, 6, 7, 8}, {})
                                ->toTagText(0, Link::TAG_TEXT_ENTRY);
    }
    IncomingTags tags;
    tags.traceParent = TRACE_PARENT_SHARED_READ.c_str();
    tags.traceState = traceState.c_str();
    for (int round = 0; round < 2; ++round) {
        for (const Environment& e : environments) {
            const auto link = TraceContextLink::sharedFromTexts(e.tenant, e.cluster, tags);
            ASSERT_TRUE(link && link->ownLink()) << e.tenant << "-" << e.cluster;
            EXPECT_EQ(link->ownLink()->getTagId(), e.tagId) << e.tenant << "-" << e.cluster;
            const std::string others = link->getRawTraceState();
            for (const Environment& other : environments) {
                const std::string key = fmt::format("{:x}-{:x}@zq=", other.tenant, other.cluster);
                EXPECT_EQ(others.find(key) != std::string::npos, &other != &e)
                    << key << " in " << others;
            }
        }
        const auto none = TraceContextLink::sharedFromTexts(0x1a, 0x4d, tags);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->ownLink(), nullptr);
        EXPECT_EQ(none->getRawTraceState(), traceState);
    }
}
