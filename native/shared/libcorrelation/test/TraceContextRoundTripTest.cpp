// Incoming W3C trace context read into a link and written out again, compared byte for byte
// with what the readers and writers gave before they were rewritten for speed: every text that
// leaves the process (tracestate, traceparent, own header tag, binary tag) and the debug text
// that shows what was read (own link, payload problems, foreign link, kept tracestate).
//
// ZQ_PRINT_ROUND_TRIPS=1 prints the transcripts of the current code in the form of the table.

#include "LinkTagTestSupport.h"

#include <correlation/linking/MissingTraceParentException.h>
#include <correlation/linking/SyntaxErrorTraceParentException.h>
#include <correlation/linking/TagFieldReader.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>

#include <basics/hash/MurmurHash.h>
#include <basics/string/Hex.h>
#include <util/checksum/Checksum.h>
#include <util/tlv/AsciiSerializer.h>
#include <util/tracecontext/TraceContext.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace roundtriptest {

using namespace correlation;

// One input replaces the first two characters, the version, and keeps the remainder, so the
// version has to stay at the front.
const std::string TP = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
// The key includes its "=", so a value can be appended directly. The part before the dash is the
// tenant's: the input with another tenant's entry differs only there.
const std::string OWN_KEY = "1a-2b@zq=";
// The version is followed by seven fixed fields, written in hexadecimal here. The same ids appear
// in decimal in the vendor header of one input, where abc is 2748.
const std::string IDS = "ra4;9;abc;5;11;0;3;7";
const std::string TRACE_ID_BYTES =
    "\x4b\xf9\x2f\x35\x77\xb3\x4d\xa6\xa3\xce\x92\x9d\x0e\x0e\x47\x36";
// The first byte is zero, so the length has to be given. Without it the string would end before
// its first byte. The trace id above holds no zero byte and needs no length.
const std::string SPAN_ID_BYTES("\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 8);

using linktagtest::fields;

std::string hex(const std::string& bytes)
{
    return basics::string::toHex(bytes);
}

/// Every element of the ra4 payload, as the writer gives them.
std::string fullPayload()
{
    // Each name is the element's number with "h" for a hexadecimal value. Values need whole bytes,
    // which is why abc is written as 0abc: an odd number of digits is one of the refused forms in
    // inputs(). The helper also puts the checksum in front.
    return fields({{"2h", "02"},
                   {"3h", "0abc"},
                   {"4h", "04"},
                   {"5h", "01"},
                   {"6h", hex(TRACE_ID_BYTES)},
                   {"7h", hex(SPAN_ID_BYTES)},
                   {"8h", "010305"}});
}

// The text ends with a comma, so another entry can follow directly. At the end of a tracestate
// that comma leaves an empty member.
std::string vendors(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "vendor" + std::to_string(i) + "=value" + std::to_string(i) + ",";
    }
    return text;
}

// An empty vendor text is passed to the reader as a null pointer, meaning no header at all. The
// other two are passed as empty strings.
struct Input {
    const char* name;
    std::string vendor;
    std::string traceParent;
    std::string traceState;
};

// The order is tied to the included table of transcripts, which is matched by position. A new
// input needs its transcript at the same place.
std::vector<Input> inputs()
{
    const std::string own = OWN_KEY + IDS;
    // These two entries come from the writers of the older forms instead of being spelled out, so
    // they carry the ids that the helper supplies.
    const std::string fw2 =
        ZemboLink::create(linktagtest::ownTagIds(), 17)->toTagText(0, Link::TAG_TEXT_ENTRY);
    const std::string fw3 =
        ZemboV3Link::create(linktagtest::ownTagIds(), 17, 7)->toTagText(0, Link::TAG_TEXT_ENTRY);
    // The inputs go in pairs of a usual form and its edge. With 31 vendors the own entry makes 32,
    // just the number a tracestate may hold, while 40 vendors go past it; 32800 hexadecimal digits
    // are 16400 bytes, more than a payload may have.
    return {
        {"ra4 with every payload element", "", TP, "a=1," + own + fullPayload() + ",b=2"},
        {"ra4 first, blanks before the comma", "", TP, own + " \t, a=1 ,b=2"},
        {"ra4 without payload, alone", "", TP, own},
        {"fw3 entry", "", TP, "x=y," + fw3},
        {"fw2 entry", "", TP, fw2 + ",x=y"},
        {"bad checksum", "", TP, own + fields({{"2h", "02"}}, 1)},
        {"unknown element and int field", "", TP,
         own + fields({{"9h", "01"}, {"2i", "5"}, {"4h", "04"}})},
        {"short trace id", "", TP, own + fields({{"6h", hex(TRACE_ID_BYTES.substr(1))}})},
        {"odd hex length", "", TP, own + fields({{"2h", "020"}})},
        {"not hex", "", TP, own + fields({{"2h", "zz"}})},
        {"negative element id", "", TP, own + fields({{"-3h", "01"}})},
        {"int32 element too long", "", TP, own + fields({{"2h", "0102030405"}})},
        {"empty element", "", TP, own + fields({{"2h", ""}})},
        // An element's end is found while its digits are decoded: a lone or wrong digit, an
        // empty or overlong element is refused wherever it stands.
        {"odd hex length before another element", "", TP,
         own + fields({{"2h", "020"}, {"4h", "04"}})},
        {"empty element before another", "", TP, own + fields({{"2h", ""}, {"4h", "04"}})},
        {"not hex in the second digit", "", TP, own + fields({{"2h", "0z"}, {"4h", "04"}})},
        {"trace id one byte too long", "", TP,
         own + fields({{"6h", hex(TRACE_ID_BYTES + "\x01")}, {"4h", "04"}})},
        {"payload past its limit", "", TP, own + fields({{"1h", std::string(32800, 'a')}})},
        {"payload without checksum", "", TP, own + ";"},
        {"small and large custom blobs", "", TP,
         own + fields({{"1h", "0a0b0c"}, {"2h", "01"}}) + ",n=" + IDS +
             fields({{"1h", std::string(80, 'c')}})},
        {"large custom blob", "", TP, own + fields({{"1h", std::string(80, 'c')}, {"2h", "01"}})},
        {"negative depth and capture reasons", "", TP,
         own + fields({{"2h", "ffffffff"}, {"8h", "01"}, {"8h", "0102"}})},
        {"element repeated", "", TP, own + fields({{"4h", "04"}, {"4h", "ffffffff"}})},
        {"fixed fields missing", "", TP, "a=1," + OWN_KEY + "ra4;9;abc;5"},
        {"fixed field past 32 bits", "", TP, OWN_KEY + "ra4;9;1abcdef012;5;11;0;3;7"},
        {"fixed fields in capitals, negative", "", TP, OWN_KEY + "ra4;9;-ABC;5;11;1;0;7"},
        {"server id 0", "", TP, OWN_KEY + "ra4;0;abc;5;11;0;3;7"},
        {"another tenant's entry", "", TP, "a=1,1b-2b@zq=" + IDS + ",b=2"},
        {"look-alike before the own entry", "", TP, "xzq=1," + own + fullPayload()},
        {"key that ends like the own key", "", TP, "b" + own + ",c=3"},
        {"own entry twice", "", TP, own + "," + OWN_KEY + "ra4;8;abc;5;11;0;3;7"},
        {"empty own value", "", TP, OWN_KEY + ",a=1"},
        {"own value of the version alone", "", TP, OWN_KEY + "ra4,a=1"},
        {"own value of another form", "", TP, OWN_KEY + "MT_3_1_x_y_1,a=1"},
        {"31 vendors and own", "", TP, vendors(31) + own + fullPayload()},
        {"40 vendors, own among them", "", TP, vendors(20) + own + "," + vendors(20)},
        {"empty members", "", TP, ",, a=1 ,,b=2,," + own},
        {"tracestate past the bound", "", TP, own + "," + vendors(700)},
        {"traceparent alone", "", TP, ""},
        {"traceparent of a later version", "", "01" + TP.substr(2) + "-what", "a=1"},
        {"tracestate alone, own ids", "", "", "a=1," + own + fullPayload()},
        {"tracestate alone, no own entry", "", "", "a=1"},
        {"bad traceparent, no own entry", "", "00-xyz", "a=1"},
        {"own header tag wins over the entry", "RA4;43;9;2748;5;11;26;7" + fullPayload(), TP,
         "a=1," + own},
        {"foreign vendor tag", "FOO;1;2", TP, "a=1"},
    };
}

/// "-" for nothing; a long text by its length, hash and ends.
std::string orNone(const std::string& text)
{
    // A text of 400 bytes is still written whole. Beyond that the hash covers every byte, so a
    // change in the middle shows as well, and the two ends help to find it. Cutting 100 bytes from
    // either end needs the length checked first.
    if (text.size() > 400) {
        return std::to_string(text.size()) + " bytes, hash " +
               std::to_string(basics::hash::murmurHash64A(text.data(), text.size(),
                                                          basics::hash::MURMUR_SEED)) +
               ": " + text.substr(0, 100) + " ... " + text.substr(text.size() - 100);
    }
    return text.empty() ? "-" : text;
}

/// What the link and a child of it write, one line each.
std::string transcript(const Input& input)
{
    std::unique_ptr<Link> link;
    // A refusal is a result like any other and becomes the transcript, so a reader that starts to
    // accept or refuse an input shows up in the comparison. Other exceptions are not caught and
    // fail the test.
    try {
        link = linktagtest::readTextTags(input.vendor.empty() ? nullptr : input.vendor.c_str(),
                                         input.traceParent.c_str(), input.traceState.c_str());
    } catch (const MissingTraceParentException&) {
        return "missing traceparent";
    } catch (const SyntaxErrorTraceParentException&) {
        return "traceparent syntax";
    }
    if (!link) {
        return "no link";
    }
    std::string out = link->toDebugString() + "\n";
    // The low byte of the flag word holds the link's type. It has to be checked before the
    // static_cast, which checks nothing itself; other link types skip this part and go on with the
    // common lines.
    if ((link->getFlagWord() & 0xFF) == Link::TYPE_TRACE_CONTEXT) {
        const auto& tc = static_cast<const TraceContextLink&>(*link);
        // The own link is missing when the tracestate had no own entry, so its lines are left out
        // rather than written empty.
        if (tc.ownLink()) {
            const char* problems = tc.ownLink()->getPayloadProblems();
            // No problems are reported as a null pointer, which must not be added to a string.
            out += std::string("problems ") + (problems != nullptr ? problems : "-") + "\n";
            out += "own " + tc.ownLink()->toTagText(0, Link::TAG_TEXT_ENTRY) + "\n";
            // The binary form is shown in hexadecimal, since its bytes may be unprintable or zero.
            out += "blob " + hex(tc.ownLink()->toBlob(16384).bytes) + "\n";
        }
        if (tc.foreignLink()) {
            out += "foreign " + tc.foreignLink()->toDebugString() + "\n";
        }
    }
    // This is the tracestate as the link kept it, while the next two lines are what it writes,
    // first with the trace id and then without.
    out += "kept " + orNone(link->getRawTraceState()) + "\n";
    out += "state " + orNone(link->getTraceState(nullptr, 0).text()) + "\n";
    out += "state-no-id " + orNone(link->getTraceState(nullptr, Link::OMIT_TRACE_ID).text()) + "\n";
    out += "parent " + orNone(link->getTraceParent(nullptr).text()) + "\n";
    out += "header " + orNone(link->toString().text()) + "\n";

    // A child under a new ra4 tag, as an outgoing call writes it.
    const SpanId span = {1, 2, 3, 4, 5, 6, 7, 8};
    // The span id is constant and the trace id comes from the link that was read, so a transcript
    // does not change from run to run.
    TraceContextLink::CreationOptions options;
    options.traceId = link->getTraceId();
    options.spanId = span;
    // Depth and flags are derived from what the incoming tag said. Through them, a change in how
    // the payload was read reaches the child's texts too.
    auto [depth, flags] = deriveOutgoingTagIds(
        true, linktagtest::ownTagIds(), link->getTagDepthInfo(), incomingTagFlags(link.get()));
    auto child =
        TraceContextLink::create(link.get(),
                                 ZemboV4Link::create(linktagtest::ownTagIds(), 17, 7, depth, flags,
                                                     link.get(), options.traceId, span, {}),
                                 options);
    out +=
        "child-state " + orNone(child->getTraceState(nullptr, Link::OMIT_TRACE_ID).text()) + "\n";
    out += "child-parent " + orNone(child->getTraceParent(nullptr).text()) + "\n";
    out += "child-header " + orNone(child->toString().text()) + "\n";
    // The same child is written once more with the request's original texts at hand, to cover the
    // case where they are supplied from outside rather than taken from the link.
    const auto request = Link::ExternalTraceContextData::fromTexts(input.traceParent.c_str(),
                                                                   input.traceState.c_str());
    out += "child-state-in-request " + orNone(child->getTraceState(&request, 0).text()) + "\n";
    return out;
}

// The transcripts of the readers and writers as they were before their rewrite (printed by
// ZQ_PRINT_ROUND_TRIPS=1), in the order of inputs().
const char* const EXPECTED[] = {
#include "TraceContextRoundTrips.inc"
};

TEST(TraceContextRoundTripTest, ReadAndWrittenTextsMatchTheEarlierOutputByteForByte)
{
    const std::vector<Input> cases = inputs();
    // Setting the variable to anything, even 0, turns the printing on. The raw strings let a
    // transcript hold quotes and line breaks unescaped. The comparison below still runs
    // afterwards, so it may fail while a new table is being made.
    if (std::getenv("ZQ_PRINT_ROUND_TRIPS") != nullptr) {
        for (const Input& input : cases) {
            std::printf("// %s\nR\"rt(%s)rt\",\n", input.name, transcript(input).c_str());
        }
    }
    // The loop reads both lists by the same index, so a difference in length has to stop the test
    // here.
    ASSERT_EQ(std::size(EXPECTED), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The expected value is a C string, but the other side is a std::string, so the contents
        // are compared and not the addresses.
        EXPECT_EQ(transcript(cases[i]), EXPECTED[i]);
    }
}

// The three texts of an outgoing call stored in place into one string are the texts the
// separate writers give, byte for byte: for a child of every input, under own tags of every
// shape (a forwarded blob goes to the general writer), with and without the request's texts
// and switches. One record serves every call, as a steady caller keeps it: what a longer call
// left in it before changes nothing.
TEST(TraceContextRoundTripTest, TagTextsInOneStringAreTheSeparateTexts)
{
    // All ids are constants, so the two ways of writing get exactly the same link and any
    // difference comes from the writers.
    const SpanId span = {1, 2, 3, 4, 5, 6, 7, 8};
    const TraceId traceId(TraceId::Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3});
    const Link::CaptureReasons allReasons = {1, 0xff, 2, 3, 4, 5, 6, 7, 8, 9};
    // The longest words and fields of a tag, of the reading tenant and cluster.
    const ZemboLinkBase::OutgoingTagIds wide{0x7fffffff, -2, 0xfffffffeu, linktagtest::CLUSTER,
                                             linktagtest::TENANT};
    using Make = std::function<std::shared_ptr<Link>(const Link& parent)>;
    // Each maker builds the own link for a given parent. Only the first one uses the parent; the
    // others ignore it and fix one shape of the tag, from no payload at all to every element.
    const struct {
        const char* name;
        Make make;
    } owns[] = {
        {"as an outgoing call derives it",
         [&](const Link& parent) -> std::shared_ptr<Link> {
             auto [depth, flags] = deriveOutgoingTagIds(true, linktagtest::ownTagIds(),
                                                        parent.getTagDepthInfo(),
                                                        incomingTagFlags(&parent));
             return ZemboV4Link::create(linktagtest::ownTagIds(), 17, 7, depth, flags, &parent,
                                        parent.getTraceId(), span, {});
         }},
        {"no payload",
         [&](const Link&) -> std::shared_ptr<Link> {
             return ZemboV4Link::create(linktagtest::ownTagIds(), 17, 7, {}, 0, nullptr,
                                        std::nullopt, std::nullopt, {});
         }},
        {"a trace id alone",
         [&](const Link&) -> std::shared_ptr<Link> {
             return ZemboV4Link::create(linktagtest::ownTagIds(), 17, 7, {}, 0, nullptr, traceId,
                                        std::nullopt, {});
         }},
        {"every element, widest fields",
         [&](const Link&) -> std::shared_ptr<Link> {
             // Negative numbers are written as their 32 bits, so -1 takes eight digits, ffffffff.
             // That makes this the longest tag, and whatever follows it in the reused record is
             // shorter.
             return ZemboV4Link::create(wide, 0x7ffffff, -1, {0x7fffffff, 0xfffffffeu, 0x7fffffff},
                                        -1, nullptr, traceId, span, allReasons);
         }},
        {"not traced",
         [&](const Link&) -> std::shared_ptr<Link> {
             return ZemboV4Link::create(linktagtest::ownTagIds(), -1, 7, {2, 0xabc, 4}, 0,
                                        nullptr, traceId, span, {});
         }},
        {"another cluster's key",
         [&](const Link&) -> std::shared_ptr<Link> {
             // Only the cluster differs from the reader's, so the key of the own entry is not the
             // one under which the incoming entry was stored.
             return ZemboV4Link::create({5, 9, 0xabc, linktagtest::CLUSTER + 1, linktagtest::TENANT}, 17, 7, {2, 0xabc, 4},
                                        0, nullptr, traceId, span, {});
         }},
    };
    Link::TagTexts reused;
    for (const Input& input : inputs()) {
        std::unique_ptr<Link> parent;
        try {
            parent = linktagtest::readTextTags(input.vendor.empty() ? nullptr : input.vendor.c_str(),
                                               input.traceParent.c_str(), input.traceState.c_str());
        } catch (const std::exception&) {
            // Some inputs are refused on purpose and have no link to build a child from. Their
            // refusal is covered by the transcripts.
            continue;
        }
        // An input that is not refused has to give a link, since it is dereferenced for each
        // child.
        ASSERT_TRUE(parent) << input.name;
        const auto request = Link::ExternalTraceContextData::fromTexts(input.traceParent.c_str(),
                                                                       input.traceState.c_str());
        for (const auto& own : owns) {
            TraceContextLink::CreationOptions options;
            options.traceId = parent->getTraceId();
            options.spanId = span;
            const auto child = TraceContextLink::create(parent.get(), own.make(*parent), options);
            const Link::ExternalTraceContextData* const requests[] = {nullptr, &request};
            // Two request forms, with and without a traceparent, and the flag off and on give 8
            // combinations. With 6 own tags that is 48 comparisons of three texts for each input.
            for (const Link::ExternalTraceContextData* ext : requests) {
                for (const bool noTraceParent : {false, true}) {
                    for (const bool flag : {false, true}) {
                        SCOPED_TRACE(std::string(input.name) + ", " + own.name +
                                     (ext != nullptr ? ", in the request" : "") +
                                     (noTraceParent ? ", no traceparent" : "") +
                                     (flag ? ", flag" : ""));
                        // These are created anew each time, unlike the reused record, so the
                        // expected texts cannot hold anything from an earlier call.
                        basics::string::EncodedString vendorTag, traceParent, traceState;
                        Link::SerializationData data;
                        // The record only points to the three strings, which have to outlive the
                        // call that fills them.
                        data.vendorTag = &vendorTag;
                        data.traceParent = &traceParent;
                        data.traceState = &traceState;
                        // The separate writers give the reference. Both calls must get the same
                        // arguments, or the texts may differ for good reason.
                        ASSERT_TRUE(tagoutput::fillOutgoingTags(*child, ext, data, 1,
                                                                noTraceParent, flag));
                        ASSERT_TRUE(tagoutput::writeOutgoingTags(*child, ext, reused, 1,
                                                                 noTraceParent, flag));
                        using Text = Link::TagTexts::Text;
                        // A text that is left out is compared as well: both ways have to give the
                        // same text even when no traceparent is asked for.
                        for (const auto& [which, expected] :
                             {std::pair{Text::VENDOR_TAG, vendorTag.text()},
                              std::pair{Text::TRACE_PARENT, traceParent.text()},
                              std::pair{Text::TRACE_STATE, traceState.text()}}) {
                            EXPECT_EQ(reused.text(which), expected);
                            // Built from the pointer alone, this string ends at the first null
                            // byte. The three texts share one string, so each needs its own
                            // terminator, or the next one would run into it.
                            EXPECT_EQ(std::string(reused.data(which)), expected);
                        }
                    }
                }
            }
        }
    }
}

TEST(TagFieldReaderTest, EachFieldReadsToItsSeparatorAndFailuresMovePastIt)
{
    using Read = std::pair<std::optional<std::int32_t>, bool>; // value, more follows
    // The reads of a case are made in order on one reader, so each also depends on where the one
    // before it stopped.
    struct Case {
        const char* text;
        unsigned base;
        std::vector<Read> reads;
    };
    const std::optional<std::int32_t> none;
    // Values are kept as 32 bits: ffffffff and 4294967295 both read as -1, while 100000000 in
    // hexadecimal and 4294967296 need a 33rd bit and are refused. An empty field is refused when a
    // separator follows it, but reads 0 as the last one. Reading on after the last field gives
    // nothing.
    const Case cases[] = {
        {"1;2;3", 10, {{1, true}, {2, true}, {3, false}, {none, false}}},
        {"-5;a", 10, {{-5, true}, {none, false}}},
        {"ff;FF;-1", 16, {{255, true}, {255, true}, {-1, false}}},
        {"ffffffff;100000000", 16, {{-1, true}, {none, false}}},
        {"4294967295;4294967296", 10, {{-1, true}, {none, false}}},
        {";", 10, {{none, true}, {0, false}, {none, false}}}, // an empty last field reads 0
        {"", 10, {{0, false}, {none, false}}},
        {"-", 10, {{none, false}, {none, false}}},
        {"-;7", 10, {{none, true}, {7, false}}},
        {"1x;7", 10, {{none, true}, {7, false}}},
        {"a;7", 10, {{none, true}, {7, false}}}, // no hexadecimal digits in base 10
        {"12345678901;1", 10, {{none, true}, {1, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TagFieldReader reader(c.text, 0);
        for (const auto& [value, more] : c.reads) {
            EXPECT_EQ(c.base == 16 ? reader.readHex() : reader.readDecimal(), value);
            // Asked after each read, failed ones included. A refused field still has to be passed
            // up to its separator, so that "1x;7" gives nothing and then 7.
            EXPECT_EQ(reader.moreFollows(), more);
        }
    }
    // The second argument is where reading starts. Position 2 lies beyond the end of this text,
    // not just at it, so the result is nothing and not the 0 of an empty last field.
    TagFieldReader past("1", 2);
    EXPECT_EQ(past.readDecimal(), none);
}

TEST(TagFieldReaderTest, HexWrittenWithoutLeadingZeros)
{
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0"},       {1, "1"},        {0xf, "f"},         {0x10, "10"},
        {0xabc, "abc"}, {0x7fffffff, "7fffffff"}, {0x80000000, "80000000"}, {0xffffffff, "ffffffff"},
    };
    for (const auto& [value, text] : cases) {
        // Eight digits and the terminator fit exactly. The marks show how far the writer went.
        char buffer[9] = "########";
        // The writer returns the position after its last digit and adds no terminator; the caller
        // has to take the length from the returned pointer.
        const char* const end = TagFieldReader::writeHex(buffer, value);
        EXPECT_EQ(std::string(static_cast<const char*>(buffer), end), text);
        // For abc three digits are written and five marks must be left. For ffffffff the end is
        // the terminator and nothing is left.
        EXPECT_EQ(std::string(end), std::string(8 - std::strlen(text), '#')) << text;
    }
}

// The fixed fields of an own tracestate value in their usual form (one to eight digits each)
// are read in one pass; every other form is read by the field reader, with the same ids or the
// same refusal.
TEST(TraceContextRoundTripTest, OwnValueFixedFieldsOfEveryFormReadAlike)
{
    // Reading a value and writing it again gives one normal form, so two spellings of the same ids
    // come out as equal texts. A refused value throws out of the lambda.
    const auto written = [](std::string_view value) {
        return ZemboV4Link::fromTraceStateValue(linktagtest::TENANT, linktagtest::CLUSTER, value)
            ->toTagText(0, Link::TAG_TEXT_ENTRY);
    };
    // Nine digits, capitals and a sign fall outside the usual form and still have to give the same
    // ids: 000000009 reads as 9, and -9 as the 32 bits fffffff7.
    const std::pair<std::string, std::string> alike[] = {
        {"ra4;000000009;abc;5;3;0;0;7", "ra4;9;abc;5;3;0;0;7"},    // nine digits
        {"ra4;9;ABC;5;3;0;0;7", "ra4;9;abc;5;3;0;0;7"},            // upper case
        {"ra4;-9;abc;5;3;0;0;7", "ra4;fffffff7;abc;5;3;0;0;7"},    // a sign
        {"xx4;9;abc;5;3;0;0;7", "ra4;9;abc;5;3;0;0;7"},            // the version alone counts
        {"ra04;9;abc;5;3;0;0;7", "ra4;9;abc;5;3;0;0;7"},
        {"ra4;ffffffff;0;0;0;0;0;ffffffff", "ra4;ffffffff;0;0;0;0;0;ffffffff"},
    };
    for (const auto& [value, same] : alike) {
        EXPECT_EQ(written(value), written(same)) << value;
    }
    // In order: six fields instead of seven, an empty field in the middle, a letter that is no
    // digit, a value of 33 bits, and a stray character after the last field.
    for (const std::string value : {"ra4;9;abc;5;3;0;0", "ra4;9;;5;3;0;0;7", "ra4;9;abc;5;3;0;0;x",
                                    "ra4;100000000;abc;5;3;0;0;7", "ra4;9;abc;5;3;0;0;7x"}) {
        EXPECT_THROW(written(value), std::exception) << value;
    }
}

TEST(TraceContextRoundTripTest, OwnPayloadIsReadUpToItsLimitAndRefusedPastIt)
{
    // A blob element fills the payload: ";" + checksum + ";1h" + hex.
    for (const std::size_t hexDigits : {std::size_t{32760}, std::size_t{32762}}) {
        // The two lengths differ by one byte, that is two digits. The separators, the checksum and
        // the element name count towards the payload's size too, so the size is shown in the
        // trace.
        const std::string payload = fields({{"1h", std::string(hexDigits, 'c')}});
        SCOPED_TRACE(payload.size());
        const std::string state = OWN_KEY + IDS + payload;
        auto link = linktagtest::readTextTags(nullptr, TP.c_str(), state.c_str());
        ASSERT_TRUE(link);
        // The own link has to exist in both cases: a payload that is too long costs the payload,
        // not the ids in front of it.
        const auto& own = *static_cast<const TraceContextLink&>(*link).ownLink();
        // The size of the finished text is compared with the reader's own constant, so the test
        // follows that limit rather than repeating a number.
        if (payload.size() <= ZemboV4Link::MAX_TEXT_PAYLOAD) {
            EXPECT_EQ(own.getPayloadProblems(), nullptr);
            ASSERT_TRUE(own.getPayloadBlob());
            // Two digits make a byte, so 32760 digits give 16380 bytes. The element has to arrive
            // whole.
            EXPECT_EQ(own.getPayloadBlob()->size(), hexDigits / 2);
        } else {
            // Checked with ASSERT because the pointer goes into a std::string next, which must not
            // be given null.
            ASSERT_NE(own.getPayloadProblems(), nullptr);
            EXPECT_NE(std::string(own.getPayloadProblems()).find("too large"), std::string::npos);
            // Nothing is kept of a payload that was refused, not even the part that would have
            // fitted.
            EXPECT_FALSE(own.getPayloadBlob());
        }
    }
}

TEST(TraceContextRoundTripTest, MergedTracestateIsCutOnlyPast32Entries)
{
    // The stored entries after the own one; empty members are no entries, but they bring
    // commas.
    struct Case {
        const char* name;
        std::string stored;
    };
    // The own entry counts as well: 31 stored entries make 32 and stay whole, 32 make 33 and are
    // cut. The commas of empty members must not be mistaken for entries, or 31 entries with five
    // extra commas would be cut too.
    const Case cases[] = {
        {"31 entries", vendors(31)},
        {"32 entries", vendors(32)},
        {"33 entries", vendors(33)},
        {"31 entries and empty members", ",,," + vendors(31) + ",,"},
        {"32 entries between blanks", " , " + vendors(32)},
        {"no entries", ",,"},
    };
    const auto own = ZemboLink::create(linktagtest::ownTagIds(), 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stored = c.stored;
        // vendors() leaves one comma at the end, and just one is taken off. In the case with empty
        // members at the end, two commas stay and are part of the test.
        if (!stored.empty() && stored.back() == ',') {
            stored.pop_back();
        }
        const std::string entry = own->toTagText(0, Link::TAG_TEXT_ENTRY);
        std::string expected = entry;
        // A stored text of blanks and commas alone has no entries, so the own entry stands alone,
        // without a comma after it.
        if (stored.find_first_not_of(" \t,") != std::string::npos) {
            expected += ',' + stored;
        }
        // The expected text is put together the plain way, joined first and then limited in place.
        // The merging function has to give the same result in one go.
        util::tracecontext::limitTraceStateEntries(expected,
                                                   util::tracecontext::MAX_TRACE_STATE_ENTRIES);
        EXPECT_EQ(TraceContextLink::mergeTraceState(entry, stored), expected);
    }
}

} // namespace roundtriptest
