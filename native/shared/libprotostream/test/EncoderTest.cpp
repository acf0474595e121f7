/*
 * Checks encoders by comparing the finished bytes, as hex or as parsed fields, with values worked
 * out by hand. Because the buffer is filled back to front, expected fields stand in the reverse of
 * the order in which the code writes them. The first tests cover hashable strings, alone and in
 * pairs, on both the one-step and the general route; later ones cover nesting, assertions on
 * inactive encoders, IP containers and length limits. Many also check that no message is left
 * open, since an unbalanced start would spoil whatever is written next.
 */
#include "WireReader.h"

#include <protostream/Encoding.h>
#include <protostream/IStringObserver.h>
#include <protostream/OutputBuffer.h>
#include <protostream/ProtobufMessageEncoder.h>
#include <protostream/dataresolution/DataResolutionResponse.proto.h>
#include <protostream/vostrelan/brev/proto/collector/trace/v1/zq_span_export.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>

#include <basics/string/EncodedString.h>
#include <util/AssertionErrorException.h>
#include <util/HashableString.h>
#include <util/IllegalArgumentException.h>
#include <util/IpContainer.h>
#include <util/ThrowWithLocation.h>

#include <zq/fastassert.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using protostream::OutputBuffer;
using protostream::ProtobufMessageEncoder;
using util::HashableString;

namespace {

// Writes the value under field 7 of a root encoder, so a non-empty result starts with the tag 3a
// (7 * 8 + 2 = 58). A root has no parent, so no outer tag or length surrounds it.
std::string hashable(const HashableString& value)
{
    OutputBuffer buffer(0);
    ProtobufMessageEncoder root(buffer);
    root.writeHashableString(7, value);
    EXPECT_TRUE(root.isActive());
    return wire::hex(wire::finished(buffer));
}

HashableString text(std::string bytes, std::uint16_t ccsid)
{
    return HashableString(basics::string::EncodedString(std::move(bytes), ccsid));
}

} // namespace

TEST(EncoderTest, HashableStringForms)
{
    EXPECT_EQ("", hashable(HashableString()));
    HashableString hashed;
    hashed.setHash(0x0102030405060708ULL);
    // The nested length 09 counts one tag byte and eight hash bytes; the second 09 is that tag,
    // field 1 as fixed64 (1 * 8 + 1), and the hash follows with its lowest byte first.
    EXPECT_EQ("3a 09 09 08 07 06 05 04 03 02 01", hashable(hashed));
    // Has a text, a hash and the mark at once, to show that the mark suppresses the other two.
    HashableString unavailable = text("ignored", 1209);
    unavailable.setUnavailable(true);
    unavailable.setHash(5);
    EXPECT_EQ("3a 02 28 01", hashable(unavailable));
    EXPECT_EQ("3a 04 1a 02 68 69", hashable(HashableString("hi")));
    HashableString latin = text("hi", 819);
    // CCSID 819 becomes b3 06: its low seven bits are 51, sent as 0x33 with the continuation bit,
    // and 819 / 128 leaves 6.
    latin.setTruncated(true);
    // On the wire: truncated, ccsid, value.
    EXPECT_EQ("3a 09 20 01 10 b3 06 1a 02 68 69", hashable(latin));
    // Text without a CCSID is refused, and nothing stays open.
    OutputBuffer buffer(0);
    ProtobufMessageEncoder root(buffer);
    try {
        root.writeHashableString(1, text("x", 0));
        FAIL() << "no exception";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ("value.ccsid() != util::ccsid::CCSID_INVALID", e.getMessage());
    }
    // A message opened before the refusal would still count here, and every later write would land
    // inside it.
    EXPECT_EQ(0u, buffer.openMessages());
    EXPECT_EQ(0u, buffer.size());
}

// Short UTF-8 texts take a one-step path and the rest the general one: at the edges of the
// one-byte lengths and tags both give the same bytes, and the encoder stays usable after either.
TEST(EncoderTest, HashableTextsAtTheEdgesOfOneByteLengthsAndTags)
{
    struct Case {
        std::uint32_t field;
        std::size_t length;
        std::uint16_t ccsid;
        bool truncated;
        const char* prefix; // tag and nested length, then the text field's marks and tag
    };
    // Field 15 with 125 bytes is the largest one-step case: tag 7a, nested length 7f. One more
    // byte turns that length into 80 01, and field 16 turns the tag into 82 01. The last row shows
    // that a short text with a mark also leaves the one-step route; its nested length 7 is two
    // mark bytes, two for the text's tag and length, and three of text.
    const Case cases[] = {
        {1, 0, 1209, false, "0a 02 1a 00"},          {15, 125, 1209, false, "7a 7f 1a 7d"},
        {15, 126, 1209, false, "7a 80 01 1a 7e"},    {16, 125, 1209, false, "82 01 7f 1a 7d"},
        {15, 3, 819, false, "7a 08 10 b3 06 1a 03"}, {15, 3, 1209, true, "7a 07 20 01 1a 03"},
    };
    for (const Case& c : cases) {
        const std::string bytes(c.length, 'q');
        HashableString value = text(bytes, c.ccsid);
        value.setTruncated(c.truncated);
        OutputBuffer buffer(0);
        ProtobufMessageEncoder root(buffer);
        root.writeHashableString(c.field, value);
        // A second write through the same encoder would fail to line up if the first had left the
        // buffer's nesting wrong.
        root.writeHashableString(2, HashableString("z"));
        // The writer works back to front: the later text comes first on the wire.
        const std::string expected = "12 03 1a 01 7a " + std::string(c.prefix) +
                                     (c.length == 0 ? "" : " " + wire::hex(bytes));
        EXPECT_EQ(wire::hex(wire::finished(buffer)), expected)
            << "field " << c.field << ", length " << c.length;
        EXPECT_TRUE(root.isActive());
        EXPECT_EQ(buffer.openMessages(), 0u);
    }
}

TEST(EncoderTest, StringObserverSeesEveryWrittenHashableString)
{
    // Keeps copies of the texts, in the order of the calls.
    struct Observer : protostream::IStringObserver {
        std::vector<std::string> seen;
        void observe(const HashableString& value) override { seen.push_back(value.text()); }
    } observer;
    OutputBuffer buffer(0);
    buffer.setStringObserver(&observer);
    ProtobufMessageEncoder root(buffer);
    root.writeHashableString(1, HashableString("a"));
    root.writeHashableString(1, HashableString()); // nothing written, nothing observed
    root.writeHashableString(2, HashableString("b"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), observer.seen);
    // Resetting the buffer also drops its observer, so one that should hear the next message has
    // to be set again.
    buffer.reset(OutputBuffer::NO_LIMIT);
    EXPECT_EQ(nullptr, buffer.getStringObserver());
}

namespace {

// A root that opens plain children, for the base encoder's own child operations.
struct OpeningEncoder : ProtobufMessageEncoder {
    using ProtobufMessageEncoder::ProtobufMessageEncoder;
    // Makes the protected startChild callable. The returned Child must be used to build an
    // encoder, because this one stays inactive until that encoder closes.
    Child open(std::int32_t field) { return startChild(field); }
};

struct RecordingObserver : protostream::IStringObserver {
    std::vector<std::string> seen;
    void observe(const HashableString& value) override { seen.push_back(value.text()); }
};

} // namespace

// Writes each pair in two ways and demands equal bytes and equal observer calls, so the combined
// method can't drift from the two single writes it stands for. Where both texts qualify, the
// byte-view method has to give the same result too.
TEST(EncoderTest, TextPairIsTheTwoTextsWrittenOneByOneThenClosed)
{
    HashableString hashed = text("h", 1209);
    hashed.setHash(0x42);
    HashableString truncated = text("cut", 1209);
    truncated.setTruncated(true);
    HashableString unavailable = text("gone", 1209);
    unavailable.setUnavailable(true);
    struct Case {
        HashableString first;
        HashableString second;
        std::uint32_t firstField = 1;
        std::uint32_t secondField = 2;
    };
    // Most rows break the small form on one side: 126 bytes, a hash, a mark, another CCSID or a
    // field number of 16. The pair of 60 and 61 bytes keeps it on both sides, yet with four extra
    // bytes each it adds up to 64 + 65 = 129, so the enclosing message needs a two-byte length.
    const std::vector<Case> cases = {
        {HashableString("Host"), HashableString("127.0.0.1:41234")},
        {HashableString(""), HashableString("")},
        {HashableString(std::string(125, 'k')), HashableString(std::string(125, 'v'))},
        {HashableString(std::string(126, 'k')), HashableString("v")},
        {HashableString("k"), HashableString(std::string(126, 'v'))},
        {HashableString(std::string(60, 'k')), HashableString(std::string(61, 'v'))},
        {hashed, HashableString("v")},
        {HashableString("k"), truncated},
        {unavailable, HashableString("v")},
        {text("latin", 819), HashableString("v")},
        {HashableString("k"), text("ascii", 367)},
        {HashableString(), HashableString("v")},
        {HashableString("k"), HashableString("v"), 16, 2},
        {HashableString("k"), HashableString("v"), 1, 16},
        {HashableString("k"), HashableString("v"), 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.text().substr(0, 8) + " / " + c.second.text().substr(0, 8) + " " +
                     std::to_string(c.firstField) + "," + std::to_string(c.secondField));
        // Both ways run under an identical enclosing field, so a difference in the hex can only
        // come from how the pair was written.
        const auto write = [&](bool pair, RecordingObserver& observer) {
            OutputBuffer buffer(0);
            buffer.setStringObserver(&observer);
            OpeningEncoder root(buffer);
            {
                // The inner scope makes the destructor close the child a second time before the
                // buffer is read; that must add nothing.
                ProtobufMessageEncoder child(root.open(8));
                if (pair) {
                    child.writeTextPairAndClose(c.firstField, c.first, c.secondField, c.second);
                } else {
                    child.writeHashableString(c.secondField, c.second);
                    child.writeHashableString(c.firstField, c.first);
                    child.close();
                }
                EXPECT_FALSE(child.isActive());
                EXPECT_TRUE(root.isActive());
                EXPECT_EQ(buffer.openMessages(), 0u);
            }
            return wire::hex(wire::finished(buffer));
        };
        RecordingObserver one;
        RecordingObserver paired;
        // The one-by-one form serves as the reference, which spares each row a hand-written byte
        // string.
        const std::string expected = write(false, one);
        EXPECT_EQ(write(true, paired), expected);
        EXPECT_EQ(paired.seen, one.seen) << "the observer hears both, in writing order";

        // The same pair given as bytes: the one-step form when both are short, else nothing
        // written and the encoder left open for the hashable strings' way.
        const auto plain = [](const HashableString& t) {
            return t.ccsid() == 1209 && t.hash() == 0 && !t.truncated() && !t.unavailable();
        };
        if (plain(c.first) && plain(c.second)) {
            // Restates the limit independently of the encoder: 125 bytes of text, and field
            // numbers below 16 for one-byte tags.
            const bool small = c.first.length() <= 125 && c.second.length() <= 125 &&
                               c.firstField < 16 && c.secondField < 16;
            OutputBuffer buffer(0);
            OpeningEncoder root(buffer);
            ProtobufMessageEncoder child(root.open(8));
            const bool took = child.tryWriteUtf8PairAndClose(c.firstField, c.first.bytes(),
                                                             c.secondField, c.second.bytes());
            EXPECT_EQ(took, small);
            // A refusal must leave the open message empty and the child active; otherwise the
            // fallback on the same child would append behind stray bytes or fail its assertion.
            if (!took) {
                EXPECT_TRUE(child.isActive());
                EXPECT_EQ(buffer.currentLength(), 0u);
                child.writeTextPairAndClose(c.firstField, c.first, c.secondField, c.second);
            }
            EXPECT_EQ(wire::hex(wire::finished(buffer)), expected);
        }
    }

    // The layout the header lists rely on: the first text leads.
    OutputBuffer buffer(0);
    OpeningEncoder root(buffer);
    // The outer length 0a covers two entries of five bytes each: tag, length 03, then 1a 01 and
    // one character.
    ProtobufMessageEncoder(root.open(8))
        .writeTextPairAndClose(1, HashableString("k"), 2, HashableString("v"));
    EXPECT_EQ(wire::hex(wire::finished(buffer)), "42 0a 0a 03 1a 01 6b 12 03 1a 01 76");
}

// Follows activity down and up three levels: opening a child silences its parent, and closing it
// gives the parent back its turn.
TEST(EncoderTest, ChildEncodersNestAndReactivateTheirParent)
{
    using namespace protostream::protocols::messages;
    OutputBuffer buffer(0);
    {
        MethodMetaDataResponseEncoder response(buffer);
        {
            auto content = response.startMethodMetadata();
            EXPECT_FALSE(response.isActive());
            content.writeMethodId(0x11).writeIsAgentMethod(true);
            auto name = content.startMethodName();
            protostream::encodeString(name, "run", 1209);
            // The name encoder is still in scope here, so this shows that encodeString itself
            // closes the encoder it is given. Without that, startFileName would fail its
            // assertion.
            EXPECT_TRUE(content.isActive());
            auto file = content.startFileName();
            protostream::encodeString(file, basics::string::EncodedString("f.py", 819));
        }
        // Leaving the scope destroys content last, after the encoders opened from it, and its
        // destructor is what closes field 2 and re-activates the response.
        EXPECT_TRUE(response.isActive());
    }
    EXPECT_EQ(0u, buffer.openMessages());

    const auto top = wire::parse(wire::finished(buffer));
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ(2u, top[0].number);
    const auto content = wire::parse(top[0].bytes);
    ASSERT_EQ(4u, content.size());
    // Written: methodId, isAgentMethod, methodName, fileName; read back in reverse.
    EXPECT_EQ(9u, content[0].number);
    EXPECT_EQ(2u, content[1].number);
    EXPECT_EQ(10u, content[2].number);
    EXPECT_EQ(1u, content[3].number);
    EXPECT_EQ(0x11u, content[3].value);
    EXPECT_EQ("12 03 72 75 6e", wire::hex(content[1].bytes)); // 1209: value only
    // CCSID 819 differs from the default and so is written: 08 b3 06 comes before the text field
    // 12 04, having been appended after it.
    EXPECT_EQ("08 b3 06 12 04 66 2e 70 79", wire::hex(content[0].bytes));
}

TEST(EncoderTest, WritingToAParentWhileItsChildIsOpenFailsTheAssertion)
{
    using namespace protostream::protocols::messages;
    OutputBuffer buffer(0);
    StringResponseEncoder response(buffer);
    auto message = response.startMessage();
    try {
        // The parent is inactive while message is open, so this second start must throw before it
        // touches the buffer.
        response.startMessage();
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ("Assertion \"isActive\" failed.", e.getMessage());
        const auto* location = util::detail::findThrowLocation(e);
        ASSERT_NE(nullptr, location);
        // The location comes from the macro expanded inside the generated method, so it names that
        // method and its header, not the shared function that throws.
        EXPECT_NE(nullptr,
                  std::strstr(location->getFunction(), "StringResponseEncoder::startMessage"))
            << location->getFunction();
        EXPECT_NE(nullptr, std::strstr(location->getFile(), "DataResolutionResponse.proto.h"))
            << location->getFile();
    }
    // The failed call has changed nothing: the open child still takes a value, and closing it
    // frees the parent for the start further down.
    message.writeValue("x");
    message.close();
    EXPECT_THROW(message.writeValue("y"), util::AssertionErrorException); // closed
    // The temporary child closes at the end of the statement, which is why no message is open on
    // the next line.
    response.startMessage().writeValue("z");
    EXPECT_EQ(0u, buffer.openMessages());
}

// An open child encoder points at its parent: no encoder can be moved away from under it (nor
// a child from under its own children). Start methods hand their encoders out as prvalues.
static_assert(!std::is_move_constructible_v<ProtobufMessageEncoder>);
static_assert(!std::is_move_assignable_v<ProtobufMessageEncoder>);
static_assert(
    !std::is_move_constructible_v<protostream::protocols::messages::StringResponseEncoder>);
// Repeats the check for the type that a start method returns, since a generated child class could
// declare its own move constructor.
static_assert(!std::is_move_constructible_v<
              decltype(std::declval<protostream::protocols::messages::StringResponseEncoder&>()
                           .startMessage())>);

// With fast assertions on, the same misuse ends the process instead of throwing.
TEST(EncoderTest, FastAssertionsStopTheProcessAtAnInactiveEncoder)
{
    // This style runs the test binary afresh for the dying process, so the lines before
    // EXPECT_DEATH are executed there again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using namespace protostream::protocols::messages;
    OutputBuffer buffer(0);
    StringResponseEncoder response(buffer);
    auto message = response.startMessage();
    // The switch is set inside the statement, so it takes effect in the dying process alone and
    // tests that expect an exception are not disturbed. The pattern is matched against that
    // process's error output.
    EXPECT_DEATH(
        {
            zq_fast_assert_set("1");
            response.startMessage();
        },
        "isActive");
}

TEST(EncoderTest, IpContainers)
{
    using protostream::protocols::messages::attachment::IpContainerEncoder;
    // A port of -1 leaves the choice to the container, whose own port is then written if it has
    // one.
    const auto encode = [](const util::IpContainer* container, std::int32_t port) {
        OutputBuffer buffer(0);
        {
            ProtobufMessageEncoder root(buffer);
            // An IpContainer field 3 of some enclosing message.
            struct Opener : ProtobufMessageEncoder {
                using ProtobufMessageEncoder::ProtobufMessageEncoder;
                // Returns the encoder although it can't be moved: the result is a prvalue, built
                // directly in the caller's variable.
                IpContainerEncoder open() { return IpContainerEncoder(startChild(3)); }
            } parent(buffer);
            auto encoder = parent.open();
            protostream::encodeIpContainerWithPort(encoder, container, port);
            EXPECT_TRUE(parent.isActive());
        }
        return wire::hex(wire::finished(buffer));
    };
    util::IpContainer empty;
    // A container without addresses or port still yields the field, with length 0. A null
    // container with port 80 yields the port alone.
    EXPECT_EQ("1a 00", encode(&empty, -1));
    EXPECT_EQ("1a 02 08 50", encode(nullptr, 80));

    util::IpContainer two;
    const std::uint8_t v4[4] = {10, 0, 0, 1};
    std::uint8_t v6[16] = {};
    v6[15] = 1;
    two.addAddress(util::IpContainer::IPv4, v4);
    two.addAddress(util::IpContainer::IPv6, v6);
    two.setPort(443);
    // The addresses in their own order, each as value then type; the port last.
    const std::string v4Wire = "12 08 12 04 0a 00 00 01 08 04";
    // An IPv6 entry is 20 bytes (hex 14): two for the value's tag and length, sixteen of address
    // and two for the type. The IPv4 entry needs 2 + 4 + 2 = 8.
    const std::string v6Wire = "12 14 12 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 08 06";
    // With tags and lengths the entries take 10 and 22 bytes, and port 443 takes three (08 bb 03),
    // together 35 or hex 23. Port 80 fits in two bytes, which makes 34 or hex 22 below.
    EXPECT_EQ("1a 23 " + v4Wire + " " + v6Wire + " 08 bb 03", encode(&two, -1));
    // An explicit port wins.
    EXPECT_EQ("1a 22 " + v4Wire + " " + v6Wire + " 08 50", encode(&two, 80));
}

// Gives the same 25-character text to three fields under a limit of 10; the name is cut, while the
// trace id and the tag value keep their full length.
TEST(EncoderTest, TraceProtocolCutsOnlyLimitedFields)
{
    namespace trace = protostream::vostrelan::brev::proto::trace::v1;
    OutputBuffer buffer(0);
    buffer.setStringLengthLimit(10);
    const std::string long25 = "abcdefghijklmnopqrstuvwxy";
    {
        trace::SpanEncoder span(buffer);
        span.writeName(long25).writeTrace_id(long25).writeUpdate_sequence_no(-2);
        span.writeKind(trace::SpanKind::SPAN_KIND_SERVER);
        // The custom tag's encoder is a temporary, closed at the semicolon, so the span is active
        // again before its own scope ends.
        span.startCustom_tag().writeTagValue(long25).writeType(trace::CustomTag::Type{3});
    }
    const auto fields = wire::parse(wire::finished(buffer));
    // Indexes run against the writing order: 0 is the custom tag, written last, and 4 is the name,
    // written first. The same holds inside the tag, where the type comes before the value.
    ASSERT_EQ(5u, fields.size());
    EXPECT_EQ(37u, fields[0].number);
    const auto tag = wire::parse(fields[0].bytes);
    ASSERT_EQ(2u, tag.size());
    EXPECT_EQ(3u, tag[0].value);
    EXPECT_EQ(long25, tag[1].bytes);
    EXPECT_EQ(6u, fields[1].number);
    EXPECT_EQ(2u, fields[1].value);
    EXPECT_EQ(33u, fields[2].number);
    // The negative number is sign-extended to 64 bits, so it must be compared as a 64-bit unsigned
    // value.
    EXPECT_EQ(static_cast<std::uint64_t>(-2), fields[2].value); // 10 value bytes
    EXPECT_EQ(long25, fields[3].bytes);
    EXPECT_EQ(long25.substr(0, 10), fields[4].bytes);
}
