// The dispatcher's debug output of messages: the one-line summary, the record dump and the
// renderings of the two metric contents, checked against their full texts.

#include "LogTestSupport.h"

#include <agent/communication/dispatcher/MessageLogging.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>

#include <protocols/messages/metrics/MetricVornV2Report.pb-c.h>
#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace dispatcher = agent::communication::dispatcher;

// Works for each generated struct because protobuf-c puts the common header, which names the
// descriptor, in its base member. The string gets its full size first, since
// protobuf_c_message_pack writes without a bounds check.
template <class T>
std::string loggingPacked(const T& record)
{
    std::string bytes(protobuf_c_message_get_packed_size(&record.base), '\0');
    protobuf_c_message_pack(&record.base, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

// Returns a view, not a copy: the string must stay alive and unchanged for as long as the record
// is used. The const_cast is needed because protobuf-c declares the data pointer as mutable.
ProtobufCBinaryData loggingBytes(const std::string& bytes)
{
    return {bytes.size(), reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()))};
}

// Borrows text in the same way, so the string literals passed here suit it. The length leaves out
// the terminating zero, and has_value must be set because protobuf-c treats an optional field
// without its flag as absent.
Protocols__Dispatching__String loggingString(const char* text)
{
    Protocols__Dispatching__String s = PROTOCOLS__DISPATCHING__STRING__INIT;
    s.has_value = 1;
    s.value = {std::strlen(text), reinterpret_cast<std::uint8_t*>(const_cast<char*>(text))};
    return s;
}

} // namespace

TEST(MessageLoggingTest, AttributesRenderAsABracedBlock)
{
    auto key = loggingString("k");
    std::uint8_t bytes[] = {0x01, 0xff};
    Protocols__Dispatching__Attribute first = PROTOCOLS__DISPATCHING__ATTRIBUTE__INIT;
    first.key_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_STRING_KEY;
    first.stringkey = &key;
    first.value_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_BYTES_VALUE;
    first.bytesvalue = {2, bytes};
    Protocols__Dispatching__Attribute* one[] = {&first};
    // The bytes 01 and ff come out as one lowercase hex number without quotes, while the text key
    // is quoted.
    EXPECT_EQ(dispatcher::format_attributes(one, 1), "{\n\t\t\"k\": 0x01ff\n\t}");

    auto value = loggingString("v");
    Protocols__Dispatching__Attribute second = PROTOCOLS__DISPATCHING__ATTRIBUTE__INIT;
    second.key_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_ENUM_KEY;
    second.enumkey = PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY__OUTGOING_CUSTOM_TAG;
    second.value_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_STRING_VALUE;
    second.stringvalue = &value;
    // Straight from INIT neither the key nor the value case is chosen, which must show as null on
    // both sides instead of reading a member that was not set.
    Protocols__Dispatching__Attribute third = PROTOCOLS__DISPATCHING__ATTRIBUTE__INIT;
    Protocols__Dispatching__Attribute* three[] = {&first, &second, &third};
    // A comma follows each entry but the last. The enum key appears as its quoted name, in the
    // same form as a text key.
    EXPECT_EQ(dispatcher::format_attributes(three, 3),
              "{\n\t\t\"k\": 0x01ff,\n\t\t\"OUTGOING_CUSTOM_TAG\": \"v\",\n\t\tnull: null\n\t}");
    // A null array is fine as long as the count is zero, as in a message without attributes; the
    // braces are still written.
    EXPECT_EQ(dispatcher::format_attributes(nullptr, 0), "{\n\t}");

    // A null array with a nonzero count is an argument error, while a null entry inside a real
    // array is reported as a bad state. The two exception types must stay distinct.
    EXPECT_THROW(dispatcher::format_attributes(nullptr, 1), util::IllegalArgumentException);
    Protocols__Dispatching__Attribute* withNull[] = {&first, nullptr};
    EXPECT_THROW(dispatcher::format_attributes(withNull, 2), util::IllegalStateException);
}

TEST(MessageLoggingTest, SummaryAndDumpShowTheHeaderOnlyWhileDebugging)
{
    std::uint8_t content[] = {0xab, 0x01};
    Protocols__Dispatching__Message message = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
    message.has_sender = 1;
    message.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    message.senderid64 = 0x1a2b;
    // No enum value is 999, so the texts below must say <unknown> in its place instead of failing.
    message.target = static_cast<Protocols__Dispatching__ENTITYTYPE>(999);
    // With all 64 bits set, the id needs sixteen hex digits. The wide ids are padded to fourteen
    // digits, as 0x1a2b shows with ten leading zeros, so the width is a minimum and nothing is cut
    // off.
    message.targetid64 = -1;
    message.meptype = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
    message.priority = PROTOCOLS__DISPATCHING__PRIORITY__NORMAL;
    message.messageid = 77;
    message.contenttype = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT;
    message.timestamp = 1234;
    message.messagecontent = {2, content};
    // The 32-bit ids and the error code are never set above. They still appear, as 0x000000 and
    // NO_ERROR(0), because the summary prints the INIT defaults as well.
    const std::string summary =
        "[agent::communication::dispatcher] Sending message (sync): sender=AGENT "
        "senderid=(0x000000,0x00000000001a2b) target=<unknown> "
        "targetid=(0x000000,0xffffffffffffffff) meptype=REQUEST priority=NORMAL messageid=77 "
        "contenttype=SUPPORT_ALERT(8) errorcode=NO_ERROR(0) timestamp=1234 contentlength=2 "
        "attributes={\n\t}";

    // Both functions must stay silent at this level, even though the content type passed below
    // matches that of the message.
    logtest::RecordingLog quiet(util::Log::LEVEL_NONE);
    dispatcher::log_message(&quiet, "Sending message (sync)", &message);
    dispatcher::log_content_type(&quiet, "Sending message (sync)", &message, 8);
    EXPECT_TRUE(quiet.lines().empty());

    logtest::RecordingLog log(util::Log::LEVEL_FINEST);
    dispatcher::log_message(&log, "Sending message (sync)", &message);
    // The last argument is a filter: the message has type 8, so asking for 94 adds no line and the
    // count stays at one.
    dispatcher::log_content_type(&log, "Message received", &message, 94);
    ASSERT_EQ(log.lines().size(), 1u) << "another content type is not dumped";
    EXPECT_EQ(log.lines()[0].text, summary);
    EXPECT_EQ(log.lines()[0].level, util::Log::LEVEL_DEBUG);

    // Now the filter matches. The dump is a single entry, and since type 8 has no rendering, no
    // second entry may follow it: two lines in total, not three.
    dispatcher::log_content_type(&log, "Message received", &message, 8);
    ASSERT_EQ(log.lines().size(), 2u) << "no rendering for this content type";
    EXPECT_EQ(log.lines()[1].text,
              "[agent::communication::dispatcher] Message received: \n{\n"
              "\t\"sender\": AGENT,\n\t\"senderid\": 0x000000,\n"
              "\t\"senderid64\": 0x00000000001a2b,\n\t\"target\": <unknown>,\n"
              "\t\"targetid\": 0x000000,\n\t\"targetid64\": 0xffffffffffffffff,\n"
              "\t\"meptype\": REQUEST,\n\t\"priority\": NORMAL,\n\t\"messageid\": 77,\n"
              "\t\"contenttype\": SUPPORT_ALERT,\n\t\"errorcode\": NO_ERROR,\n"
              "\t\"messagecontent\": {\n\t\t\"len\": 2,\n\t\t\"data\": \"ab01\"\n\t},\n"
              "\t\"xff\": null,\n\t\"timestamp\": 1234,\n\t\"attributes\": {\n\t}\n}");

    // The null check is shown with logging switched on; these calls say nothing about a null
    // message on a quiet log.
    EXPECT_THROW(dispatcher::log_message(&log, "x", nullptr), util::IllegalArgumentException);
    EXPECT_THROW(dispatcher::log_content_type(&log, "x", nullptr, 8),
                 util::IllegalArgumentException);
}

TEST(MessageLoggingTest, TimeseriesContentRendersBalanced)
{
    auto key = loggingString("dt.entity");
    auto value = loggingString("HOST-1");
    Protocols__Messages__Timeseries__Dimension dimension =
        PROTOCOLS__MESSAGES__TIMESERIES__DIMENSION__INIT;
    dimension.key = &key;
    dimension.value = &value;
    Protocols__Messages__Timeseries__Dimension* dimensions[] = {&dimension};
    Protocols__Messages__Timeseries__StatCounterDataPoint counter =
        PROTOCOLS__MESSAGES__TIMESERIES__STAT_COUNTER_DATA_POINT__INIT;
    counter.count = 3;
    counter.min = 0.5;
    counter.max = 2;
    counter.sum = 3.5;
    Protocols__Messages__Timeseries__AgentMetricItem3 first =
        PROTOCOLS__MESSAGES__TIMESERIES__AGENT_METRIC_ITEM3__INIT;
    // The optional entity id counts as present only through this flag; second leaves it unset, and
    // its rendering starts directly with tsidentifier.
    first.has_monitoredentityid = 1;
    first.monitoredentityid = 0xabc;
    first.tsidentifier = 7;
    first.n_dimensions = 1;
    first.dimensions = dimensions;
    first.statcounter = &counter;
    // This item has no dimensions and no counter. Its rendering must leave those members out
    // altogether, with no empty array and no stray comma.
    Protocols__Messages__Timeseries__AgentMetricItem3 second =
        PROTOCOLS__MESSAGES__TIMESERIES__AGENT_METRIC_ITEM3__INIT;
    second.tsidentifier = 8;
    Protocols__Messages__Timeseries__AgentMetricItem3* firstItems[] = {&first};
    Protocols__Messages__Timeseries__AgentMetricItem3* secondItems[] = {&second};
    Protocols__Messages__Timeseries__AgentMetricList3 lists[2] = {
        PROTOCOLS__MESSAGES__TIMESERIES__AGENT_METRIC_LIST3__INIT,
        PROTOCOLS__MESSAGES__TIMESERIES__AGENT_METRIC_LIST3__INIT};
    lists[0].timestamp = 100;
    lists[0].n_metricitems = 1;
    lists[0].metricitems = firstItems;
    lists[1].timestamp = 200;
    lists[1].n_metricitems = 1;
    lists[1].metricitems = secondItems;
    // Repeated message fields in protobuf-c are arrays of pointers, hence this extra array. Two
    // lists with one item each show that the brackets of the first list close before the second
    // one opens.
    Protocols__Messages__Timeseries__AgentMetricList3* listPointers[] = {&lists[0], &lists[1]};
    Protocols__Messages__Timeseries__AgentTimeseriesMessage3 series =
        PROTOCOLS__MESSAGES__TIMESERIES__AGENT_TIMESERIES_MESSAGE3__INIT;
    series.has_osientityid = 1;
    series.osientityid = 0x1234;
    series.n_metriclist = 2;
    series.metriclist = listPointers;
    const std::string packed = loggingPacked(series);

    // Entity ids are quoted, uppercase and padded to sixteen digits: 0xabc becomes
    // 0000000000000ABC. Whole doubles lose their fraction, so the maximum prints as 2, and
    // dimension texts carry single quotes inside the double ones.
    EXPECT_EQ(dispatcher::render_content(94, loggingBytes(packed)),
              "{\"AGENT_TIMESERIES_V3\": {\"osientityid\": \"0000000000001234\", \"metriclist\": "
              "[{ \"timestamp\": 100, \"metricitems\": [{\"monitoredentityid\": "
              "\"0000000000000ABC\",\"tsidentifier\": 7, \"dimensions\": [{\"key\": "
              "\"'dt.entity'\", \"value\": \"'HOST-1'\"}], \"statcounter\": {\"count\": 3, "
              "\"min\": 0.5, \"max\": 2, \"sum\": 3.5}}]}, { \"timestamp\": 200, \"metricitems\": "
              "[{\"tsidentifier\": 8}]}]}}");

    // Zero bytes would unpack as a valid message with no fields set, so empty content gets a text
    // of its own.
    EXPECT_EQ(dispatcher::render_content(94, {0, nullptr}), "<message content is empty>");
    // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
    // unpacking has to fail.
    const std::string broken = "\xff\xff\xff";
    EXPECT_EQ(dispatcher::render_content(94, loggingBytes(broken)),
              "<not an AGENT_TIMESERIES_V3 content>");
    // The bytes are a valid time series, but the given type decides: type 8 has no rendering and
    // yields an empty text, which keeps log_content_type from adding an entry.
    EXPECT_EQ(dispatcher::render_content(8, loggingBytes(packed)), "");

    // The dump of such a message is followed by its rendering.
    Protocols__Dispatching__Message message = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
    message.contenttype = PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3;
    message.messagecontent = loggingBytes(broken);
    logtest::RecordingLog log(util::Log::LEVEL_FINEST);
    dispatcher::log_content_type(&log, "Sending message (async)", &message, 94);
    // The dump comes first and the rendering second, as an entry of its own. Content that can't be
    // unpacked still produces that second entry, with the placeholder.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].text,
              "[agent::communication::dispatcher]\n<not an AGENT_TIMESERIES_V3 content>");
}

TEST(MessageLoggingTest, MetricsReportRendersItsTimestampAndEscapedData)
{
    // Holds a double quote and a line break, the two characters that have to be escaped inside the
    // quoted output.
    const std::string data = "line \"one\"\nline two";
    struct Case {
        bool timestamp;
        bool data;
        const char* expected;
    };
    // With either member missing, the other must stand alone without a comma before or after it.
    const Case cases[] = {
        {true, true,
         "{\"VORN_V2_METRICS_REPORT\": {\"timestampmillis\": 42, \"data\": \"line "
         "\\\"one\\\"\\nline "
         "two\"}}"},
        {false, true, "{\"VORN_V2_METRICS_REPORT\": {\"data\": \"line \\\"one\\\"\\nline two\"}}"},
        {true, false, "{\"VORN_V2_METRICS_REPORT\": {\"timestampmillis\": 42}}"},
    };
    for (const Case& c : cases) {
        Protocols__Messages__Metrics__MetricVornV2Report report =
            PROTOCOLS__MESSAGES__METRICS__METRIC_VORN_V2_REPORT__INIT;
        // The values are filled in for each case and the flags alone decide. Packing skips a field
        // whose flag is off, so the renderer sees it as absent, not as zero or empty.
        report.has_timestampmillis = c.timestamp;
        report.timestampmillis = 42;
        report.has_data = c.data;
        report.data = loggingBytes(data);
        // The packed string is a temporary that lives until the end of this full expression, so
        // the view into it stays valid during render_content. Storing the view in a variable first
        // would leave it dangling.
        EXPECT_EQ(dispatcher::render_content(493, loggingBytes(loggingPacked(report))), c.expected);
    }
}
