// Incoming tags come from the network: the readers get fixed-seed random inputs, mutations of
// valid tags in every form, and must neither crash nor read outside their input (the sanitizer
// build watches that); every link they give is written out again, into the sub-path and node
// messages too, and against the mutated texts as the request's trace context.

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include "LinkTagTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT_LINK_TAG_RANDOM_INPUT = 0x1a;
constexpr std::int32_t CLUSTER_LINK_TAG_RANDOM_INPUT = 0x2b;

std::vector<std::string> seeds()
{
    ZemboLinkBase::OutgoingTagIds ids{5, 9, 2748, CLUSTER_LINK_TAG_RANDOM_INPUT,
                                      TENANT_LINK_TAG_RANDOM_INPUT};
    auto traceId = TraceId(TraceId::random());
    std::array<std::uint8_t, 10> reasons{1, 3, 0, 0, 0, 0, 0, 0, 0, 2};
    auto full = ZemboV4Link::create(ids, 3, 7, {2, 0xabc, 4}, 1, nullptr, traceId,
                                    SpanId{1, 2, 3, 4, 5, 6, 7, 8}, reasons);
    return {
        "FW2;43;9;2748;5;17;26",
        "FW3;43;9;2748;5;17;26;1",
        full->toString().text(),
        full->toTagText(0, Link::TAG_TEXT_ENTRY).substr(9),
        full->toBlob(16384).bytes,
        full->toBlob(60).bytes,
        "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
        "a=1," + full->toTagText(0, Link::TAG_TEXT_ENTRY) + ",5-6@zq=fw2;1;2;3;4;0;0",
        "MT_3_123_appid_visit-0123456789",
        ZemboV4Link::create(
            ids, 3, 7, {}, 0,
            CustomLink::create(1, reinterpret_cast<const std::uint8_t*>("\1\2\3"), 3).get(),
            std::nullopt, std::nullopt, reasons)
            ->toString()
            .text(),
    };
}

std::string mutate(std::mt19937& random, const std::string& seed)
{
    static constexpr char alphabet[] = ";-=,@zq0123456789abcdefFWRA\0\xff ";
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        const auto at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 5) {
        case 0: // replace a byte
            if (!text.empty()) {
                text[at % text.size()] = static_cast<char>(random());
            }
            break;
        case 1: // insert a byte of the tags' alphabet
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                        alphabet[random() % (sizeof alphabet - 1)]);
            break;
        case 2: // cut
            text.resize(at);
            break;
        case 3: // repeat a piece
            text += text.substr(at, random() % 64);
            break;
        default: // flip a bit
            if (!text.empty()) {
                text[at % text.size()] ^= static_cast<char>(1u << (random() % 8));
            }
            break;
        }
    }
    return text;
}

const Link::ExternalTraceContextData* g_randomInputContext = nullptr;

void writeOut(const Link& link)
{
    (void)link.toDebugString();
    (void)link.getHash();
    (void)link.getSpanIdPair();
    (void)link.getAlternateTraceId();
    (void)link.getAlternateParentSpanId();
    linktagtest::writeLinkMessages(link);
    if (g_randomInputContext != nullptr) {
        (void)link.getTraceState(g_randomInputContext, 0);
        (void)link.getTraceParent(g_randomInputContext);
    }
    for (int kind = 0; kind <= 4; ++kind) {
        (void)tagoutput::getTagTextByKind(link, static_cast<TagKind>(kind), false, kind == 1);
    }
    try {
        // From 16384 on the whole payload is written, whatever its size.
        for (std::uint32_t limit : {31u, 32u, 50u, 16383u}) {
            ASSERT_LE(link.toBlob(limit).size(), limit);
        }
        (void)link.toBlob(16384);
    } catch (const std::exception&) {
        // Trace context without own tag has no binary form.
    }
}

template <typename Parse>
int read(Parse parse)
{
    try {
        if (auto link = parse()) {
            writeOut(*link);
            return 1;
        }
    } catch (const std::exception&) {
        // Refused by an exception, as the readers' callers expect.
    }
    return 0;
}

TEST(LinkTagRandomInputTest, MutatedTagsNeverCrashTheReaders)
{
    std::mt19937 random(20261214);
    const std::vector<std::string> base = seeds();
    int links = 0;
    // The request's trace context of the writers: the texts of the round before.
    Link::ExternalTraceContextData context;
    g_randomInputContext = &context;
    for (int round = 0; round < 6000; ++round) {
        const std::string input = mutate(random, base[round % base.size()]);
        const std::string second = mutate(random, base[(round + 3) % base.size()]);

        // Copies without a terminator beyond their size, so that a reader running past the end
        // of a blob is caught.
        std::vector<std::uint8_t> exact(input.begin(), input.end());
        links += read([&] {
            return Link::fromBlob(TENANT_LINK_TAG_RANDOM_INPUT, CLUSTER_LINK_TAG_RANDOM_INPUT,
                                  exact.data(), exact.size());
        });

        IncomingTags tags;
        tags.vendorTag = input.c_str();
        links += read([&] {
            return Link::fromIncomingTags(TENANT_LINK_TAG_RANDOM_INPUT,
                                          CLUSTER_LINK_TAG_RANDOM_INPUT, tags);
        });
        tags.traceParent = second.c_str();
        tags.traceState = input.c_str();
        context = Link::ExternalTraceContextData::fromTexts(second.c_str(), input.c_str());
        (void)tagoutput::formatIncomingTags(tags);
        const auto [others, ownValue] = TraceContextLink::splitTraceState(input, "1a-2b@zq");
        EXPECT_LE(others.size() + ownValue.size(), input.size());
        std::string bounded = input + std::string(round % 3 == 0 ? 9000 : 0, ',');
        Link::boundTraceState(bounded);
        EXPECT_LE(bounded.size(), Link::MAX_STORED_TRACE_STATE);
        links += read([&] {
            return Link::fromIncomingTags(TENANT_LINK_TAG_RANDOM_INPUT,
                                          CLUSTER_LINK_TAG_RANDOM_INPUT, tags);
        });
        links += read([&] {
            return ZemboV4Link::fromTraceStateValue(TENANT_LINK_TAG_RANDOM_INPUT,
                                                    CLUSTER_LINK_TAG_RANDOM_INPUT, input);
        });

        IncomingBlob blob;
        blob.data = exact.data();
        blob.size = static_cast<std::uint32_t>(exact.size());
        blob.offset = static_cast<std::uint32_t>(random() % (exact.size() + 2));
        blob.traceParent = round % 2 == 0 ? second.c_str() : nullptr;
        (void)tagoutput::formatIncomingBlob(blob);
        if (blob.isValid()) {
            links += read([&] {
                return Link::fromIncomingBlob(TENANT_LINK_TAG_RANDOM_INPUT,
                                              CLUSTER_LINK_TAG_RANDOM_INPUT, blob);
            });
            links += read([&] {
                return CustomLink::create(static_cast<std::int8_t>(round), blob.effectiveData(),
                                          blob.effectiveSize());
            });
        } else {
            EXPECT_GE(blob.offset, blob.size);
            EXPECT_EQ(blob.effectiveSize(), 0u);
        }
    }
    g_randomInputContext = nullptr;
    // The mutations keep enough valid tags for the writers to be exercised too.
    EXPECT_GT(links, 1000);
}

} // namespace
