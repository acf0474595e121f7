// The attachment operations of the Python tracing layer against a core that records its calls:
// which field each fill writes, in which order, with which value and truncation limit, what is
// taken from a URL, what a refused write or a missing attachment does, and that the pinned
// attachment is always released.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/AttachmentOperations.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/AttachmentValue.h>
#include <util/HashableString.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>

#include "RecordingCorrelation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pythoncorrelationattachmentstest {

using correlation::AttachmentValue;
using recordingcorrelation::RecordingCorrelation;
using technology::python::tracing::AttachmentOperations;
using technology::python::tracing::PythonCorrelation;
using Op = RecordingCorrelation::Op;
using Text = util::HashableString;
using Type = AttachmentValue::Type;

constexpr correlation::HTrelline PATH = 5;
constexpr correlation::HAttachment HANDLE = 77;
constexpr correlation::HAttachment DIRECT = 900;
constexpr correlation::HTrelline DIRECT_PATH = static_cast<correlation::HTrelline>(-3);
constexpr std::int32_t WEB_LIMIT = 250;

class AttachmentOperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        flags = technology::python::PythonAgentFlags::create(config);
        core.values.stringTruncationLimit = 1000;
        core.values.spanAttributeValueTruncationLimit = 4096;
        core.values.databaseStringTruncationLimit = 4096;
        bind();
    }

    void setDebug(bool on)
    {
        config.setBoolean("debugPythonLogCorrelation", on, util::RuntimeConfig::PRIORITY_OPTION,
                          false);
    }
    void setWebLimit(int limit)
    {
        config.setInteger("sensor.stringTruncationLimit.webrequest", limit,
                          util::RuntimeConfig::PRIORITY_OPTION, false);
    }

    std::vector<std::string> lines(int level, const std::string& part) const
    {
        std::vector<std::string> found;
        for (const auto& message : log.messages()) {
            if (message.level == level && message.text.find(part) != std::string::npos) {
                found.push_back(message.text);
            }
        }
        return found;
    }

    /// The pin is asked for first and released last, once.
    void expectPinnedAndReleased(correlation::HTrelline path = PATH,
                                 correlation::HAttachment handle = HANDLE) const
    {
        ASSERT_FALSE(core.calls.empty());
        EXPECT_EQ(core.calls.front().op, Op::PIN);
        EXPECT_EQ(core.calls.front().path, path);
        EXPECT_EQ(core.calls.front().attachment, handle);
        EXPECT_EQ(core.calls.back().op, Op::RELEASE);
        EXPECT_EQ(core.calls.back().attachment, DIRECT);
        EXPECT_EQ(core.count(Op::RELEASE), 1U);
    }

    util::RuntimeConfig config;
    logtest::KeepingAgentLog log;
    std::shared_ptr<technology::python::PythonAgentFlags> flags;
    RecordingCorrelation core;

    AttachmentOperations<RecordingCorrelation>& operations() { return *bound; }

    /// The clock of the limit warnings, in monotonic nanoseconds.
    std::int64_t now = 1;
    technology::python::tracing::LimitWarnings limitWarnings{[this] { return now; }};

private:
    std::unique_ptr<AttachmentOperations<RecordingCorrelation>> bound;

protected:
    void bind()
    {
        bound = std::make_unique<AttachmentOperations<RecordingCorrelation>>(
            core, &log, flags.get(), &limitWarnings);
    }
};

const std::string& textOf(const AttachmentValue& value)
{
    return value.getString().text();
}

TEST_F(AttachmentOperationsTest, LimitCodesChooseTheCutAndOnlyInvalidCodesWarn)
{
    const struct {
        std::int32_t code;
        std::int32_t limitPassed;
        bool warns;
    } cases[] = {
        {10, 10, false},
        {PythonCorrelation::LIMIT_STANDARD, 0, false},
        {PythonCorrelation::LIMIT_SPAN_ATTRIBUTE_VALUE, 33, false},
        {0, 0, true},
        {-3, 0, true},
        {INT32_MIN, 0, true},
    };
    core.values.spanAttributeValueTruncationLimit = 33;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        log.clear();
        const std::string input = "text-" + std::to_string(c.code);
        const Text text = operations().convertStringPyLim(input.c_str(), input.size(), c.code);
        EXPECT_EQ(text.text(), input);
        EXPECT_EQ(text.ccsid(), 1209);
        EXPECT_EQ(core.limitOf(input), c.limitPassed);
        const auto warnings = lines(util::Log::LEVEL_WARNING, "invalid non-positive limit");
        ASSERT_EQ(warnings.size(), c.warns ? 1U : 0U);
        if (c.warns) {
            // Written whatever the debug flag says.
            EXPECT_EQ(warnings[0],
                      "technology::python::tracing::PythonCorrelation::convertStringPyLim: Attempt "
                      "to use invalid non-positive limit " +
                          std::to_string(c.code) + ", using default");
        }
    }
    // A null text is empty.
    EXPECT_TRUE(operations().convertStringPyLim(nullptr, 5, 10).empty());
}

// A bad code on every call writes its warning once, then a count at most once a minute.
TEST_F(AttachmentOperationsTest, AnInvalidLimitCodeOnEveryCallWarnsOnceThenCountsAMinute)
{
    const auto warnings = [&](const std::string& code) {
        return lines(util::Log::LEVEL_WARNING, "invalid non-positive limit " + code + ",");
    };
    for (int i = 0; i < 1000; ++i) {
        operations().convertStringPyLim("x", 1, 0);
        now += 50'000'000; // 50 s in all
    }
    EXPECT_EQ(warnings("0").size(), 1U);
    operations().convertStringPyLim("y", 1, -9);
    EXPECT_EQ(warnings("-9").size(), 1U) << "every code is warned about on its own";
    now += 10'000'000'000;
    operations().convertStringPyLim("x", 1, 0);
    operations().convertStringPyLim("x", 1, 0);
    const auto zero = warnings("0");
    ASSERT_EQ(zero.size(), 2U);
    EXPECT_NE(zero[1].find("occurred 1000 times"), std::string::npos) << zero[1];
    // Codes beyond the tracked number share one line: the table stays bounded.
    for (std::int32_t code = -10; code > -200; --code) {
        operations().convertStringPyLim("z", 1, code);
    }
    EXPECT_LE(lines(util::Log::LEVEL_WARNING, "invalid non-positive limit").size(),
              technology::python::tracing::LimitWarnings::MAX_TRACKED + 2);
    EXPECT_EQ(core.limitOf("z"), 0) << "the default limit still applies";
}

// Threads that convert texts at once share the warnings: one line is due for one code.
TEST(LimitWarningsTest, ThreadsShareTheWarnings)
{
    technology::python::tracing::LimitWarnings warnings;
    std::atomic<int> due{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&warnings, &due, t] {
            for (int i = 0; i < 500; ++i) {
                due += warnings.due("convert", i % 2 == 0 ? 0 : -3 - t).has_value() ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(due.load(), 5) << "code 0 once, and each thread's own code once";
}

TEST_F(AttachmentOperationsTest, WebRequestTextsFollowTheFlagAtEveryCall)
{
    const std::string value(300, 'v');
    const Text cut = operations().convertWebRequestString(value.c_str(), value.size());
    EXPECT_EQ(cut.length(), 250U);
    EXPECT_TRUE(cut.truncated());
    setWebLimit(7);
    const Text shorter = operations().convertWebRequestString(value.c_str(), value.size());
    EXPECT_EQ(shorter.text(), "vvvvvvv");
    EXPECT_TRUE(shorter.truncated());
    // 0 means the core's standard limit.
    setWebLimit(0);
    EXPECT_EQ(operations().convertWebRequestString(value.c_str(), value.size()).length(), 300U);
    EXPECT_EQ(core.limitOf(value), 0);
}

TEST_F(AttachmentOperationsTest, ClientRequestUrlsGiveUriQueryHostAndPort)
{
    const struct {
        const char* url;
        const char* uri;
        const char* query;
        const char* host;
        std::int64_t port;
    } cases[] = {
        {"https://user:secret@shop.example:/cart/item?id=7&x=1#top",
         "https://shop.example:/cart/item", "id=7&x=1", "shop.example", 443},
        {"http://user@shop.example:8080/a?b", "http://shop.example:8080/a", "b", "shop.example",
         8080},
        {"http://shop.example:8080x/a", "http://shop.example:8080x/a", "", "shop.example", 8080},
        {"http://shop.example/a", "http://shop.example/a", "", "shop.example", 80},
        {"https://shop.example", "https://shop.example", "", "shop.example", 443},
        {"ftp://files.example/x", "ftp://files.example/x", "", "files.example", -1},
        // The scheme is compared as written.
        {"HTTPS://shop.example/a", "HTTPS://shop.example/a", "", "shop.example", -1},
        {"http://[2001:db8::1]:8080/v6", "http://[2001:db8::1]:8080/v6", "", "[2001:db8::1]",
         8080},
        {"http://[2001:db8::1]/v6", "http://[2001:db8::1]/v6", "", "[2001:db8::1]", 80},
        {"http://shop.example:abc/", "http://shop.example:abc/", "", "shop.example", 80},
        // Without "//" the whole text is host and port.
        {"db.internal:9000", "db.internal:9000", "", "db.internal", 9000},
        {"db.internal:port", "db.internal:port", "", "db.internal", -1},
        {"db.internal", "db.internal", "", "db.internal", -1},
        {"", "", "", "", -1},
        {"?only=query", "", "only=query", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        core.calls.clear();
        operations().fillClientWebRequestAttachment(PATH, HANDLE, c.url, std::strlen(c.url),
                                                    Text("GET"), 201, nullptr, 0, nullptr, 0);
        const auto writes = core.writes();
        ASSERT_EQ(writes.size(), 6U);
        EXPECT_EQ(textOf(writes[0].value), c.uri);
        EXPECT_EQ(textOf(writes[1].value), c.query);
        EXPECT_EQ(textOf(writes[4].value), c.host);
        EXPECT_EQ(writes[5].value.getInteger(), c.port);
        expectPinnedAndReleased();
    }
}

TEST_F(AttachmentOperationsTest, ClientRequestWritesItsFieldsInOrderThenBothHeaderArrays)
{
    const char* const request[] = {"Accept", "text/html", "application/json", nullptr};
    const char* const response[] = {"Server", "x", nullptr};
    const char* const* requestHeaders[] = {request};
    const char* const* responseHeaders[] = {response};
    const std::string url = "https://api.example/v1/items?page=2";
    operations().fillClientWebRequestAttachment(PATH, HANDLE, url.c_str(), url.size(),
                                                Text("POST"), 503, requestHeaders, 1,
                                                responseHeaders, 1);
    expectPinnedAndReleased();
    const auto writes = core.writes();
    ASSERT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 8, 8, 9}));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(writes[i].op, Op::SET_PTR) << i;
        EXPECT_EQ(writes[i].attachment, DIRECT) << i;
    }
    EXPECT_EQ(textOf(writes[2].value), "POST");
    EXPECT_EQ(writes[3].value.getType(), Type::INTEGER);
    EXPECT_EQ(writes[3].value.getInteger(), 503);
    // The header arrays go by path and handle.
    for (std::size_t i = 6; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].op, Op::SET) << i;
        EXPECT_EQ(writes[i].path, PATH) << i;
        EXPECT_EQ(writes[i].attachment, HANDLE) << i;
    }
    EXPECT_EQ(writes[7].value.getMapKey().text(), "Accept");
    EXPECT_EQ(writes[7].value.getMapValue().text(), "application/json");
    // Every text goes through the web-request limit.
    for (const char* text : {"https://api.example/v1/items", "page=2", "api.example", "Accept"}) {
        EXPECT_EQ(core.limitOf(text), WEB_LIMIT) << text;
    }
    // Failed writes are logged (debug flag on) and the rest still written.
    setDebug(true);
    core.calls.clear();
    core.refusedFields = {0, 4};
    operations().fillClientWebRequestAttachment(PATH, HANDLE, url.c_str(), url.size(),
                                                Text("POST"), 503, nullptr, 0, nullptr, 0);
    EXPECT_EQ(core.writes().size(), 6U);
    for (const char* field : {"CLIENT_WEB_REQUEST_URI", "CLIENT_WEB_REQUEST_HOSTNAME"}) {
        EXPECT_EQ(lines(util::Log::LEVEL_DEBUG,
                        std::string("PythonCorrelation::fillClientWebRequestAttachment: Cannot set ") +
                            field)
                      .size(),
                  1U)
            << field;
    }
}

TEST_F(AttachmentOperationsTest, KeyValuesEntriesBecomeOnePairWritePerValue)
{
    const char* const twoValues[] = {"Accept", "a", "b", nullptr};
    const char* const keyOnly[] = {"Empty", nullptr};
    const char* const nullKey[] = {nullptr, "lost", nullptr};
    const char* const after[] = {"After", "z", nullptr};
    const char* const* array[] = {twoValues, nullptr, keyOnly, nullKey, after};
    operations().setWebRequestKeyValuesArray(PATH, HANDLE, 8, array, 5);
    const auto writes = core.writes();
    ASSERT_EQ(writes.size(), 3U);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept", "a"}, {"Accept", "b"}, {"After", "z"}};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].op, Op::SET);
        EXPECT_EQ(writes[i].path, PATH);
        EXPECT_EQ(writes[i].attachment, HANDLE);
        EXPECT_EQ(writes[i].field, 8);
        EXPECT_EQ(writes[i].value.getType(), Type::MAP);
        EXPECT_EQ(writes[i].value.getMapKey().text(), expected[i].first);
        EXPECT_EQ(writes[i].value.getMapValue().text(), expected[i].second);
    }
    // A null array is empty whatever its count; a count of 0 reads nothing; a negative count
    // from the caller (huge here) is refused before the array is read.
    core.calls.clear();
    operations().setWebRequestKeyValuesArray(PATH, HANDLE, 8, nullptr, 3);
    operations().setWebRequestKeyValuesArray(PATH, HANDLE, 8, array, 0);
    operations().setWebRequestKeyValuesArray(PATH, HANDLE, 8, array, static_cast<std::size_t>(-5));
    EXPECT_TRUE(core.calls.empty());
    EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "no array for 3 entries").size(), 1U);
    EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "no array for 18446744073709551611 entries").size(),
              1U);
}

TEST_F(AttachmentOperationsTest, WebRequestEnterWritesEveryFieldInOrderThroughThePin)
{
    const char* const forwarded[] = {"10.0.0.1", "10.0.0.2"};
    const char* const header[] = {"Host", "shop.example", nullptr};
    const char* const attribute[] = {"route", "/cart", nullptr};
    const char* const* headers[] = {header};
    const char* const* attributes[] = {attribute};
    operations().fillWebRequestAttachmentEnter(
        PATH, HANDLE, "192.0.2.1", "GET", "/cart/item?ignored=1", "given=1", "tag", "given.example",
        "app", "server", "/root", forwarded, 2, "198.51.100.1", headers, 1, attributes, 1);
    expectPinnedAndReleased();
    const auto writes = core.writes();
    ASSERT_EQ(core.writtenFields(),
              (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 18, 26, 27, 9, 9, 10, 8, 11}));
    const std::vector<std::string> texts = {"192.0.2.1", "GET", "/cart/item", "given=1",
                                            "tag", "given.example", "app", "server", "/root",
                                            "10.0.0.1", "10.0.0.2", "198.51.100.1"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(textOf(writes[i].value), texts[i]) << i;
    }
    // Everything goes through the pin and the direct handle, as one fill: the texts, each
    // forwarded-for text (the list stops at the first refusal), then the remote address and
    // both arrays.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const bool forwardedFor = i == 9 || i == 10;
        EXPECT_EQ(writes[i].op, forwardedFor ? Op::SET_PTR : Op::SET) << i;
        if (!forwardedFor) {
            EXPECT_EQ(writes[i].path, DIRECT_PATH) << i;
            EXPECT_EQ(writes[i].attachment, DIRECT) << i;
        }
    }
    EXPECT_EQ(core.fills, 1U);
    EXPECT_EQ(core.batches, 0U);
    EXPECT_EQ(core.limitOf("/cart/item"), WEB_LIMIT);
    EXPECT_EQ(core.limitOf("10.0.0.2"), WEB_LIMIT);
}

TEST_F(AttachmentOperationsTest, WebRequestEnterTakesQueryAndHostFromTheUri)
{
    const struct {
        const char* name;
        const char* uri;
        const char* uriValue;
        std::uint16_t uriCcsid;
        const char* query;
        const char* host;
    } cases[] = {
        {"path and query", "/a/b?x=1&y=2", "/a/b", 1209, "x=1&y=2", ""},
        {"query only", "?x=1", "/", 367, "x=1", ""},
        {"empty", "", "/", 367, "", ""},
        {"authority with user information", "http://user:pw@shop.example:81/p", "/p", 1209, "",
         "shop.example:81"},
        {"authority without path", "https://shop.example", "/", 367, "", "shop.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core.calls.clear();
        operations().fillWebRequestAttachmentEnter(PATH, HANDLE, {}, {}, c.uri, {}, {}, {}, {}, {},
                                                   {}, nullptr, 0, {}, nullptr, 0, nullptr, 0);
        const auto writes = core.writes();
        ASSERT_EQ(writes.size(), 10U);
        EXPECT_EQ(textOf(writes[2].value), c.uriValue);
        EXPECT_EQ(writes[2].value.getString().ccsid(), c.uriCcsid);
        EXPECT_EQ(textOf(writes[3].value), c.query);
        EXPECT_EQ(textOf(writes[5].value), c.host);
    }
}

TEST_F(AttachmentOperationsTest, WebRequestEnterGoesOnAfterARefusedFieldButStopsTheForwardedLoop)
{
    setDebug(true);
    core.refusedFields = {1, 9};
    const char* const forwarded[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    operations().fillWebRequestAttachmentEnter(PATH, HANDLE, "ip", "GET", "/", {}, {}, {}, {}, {},
                                               {}, forwarded, 3, "remote", nullptr, 0, nullptr, 0);
    // One forwarded-for attempt, then the remote address.
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 18, 26, 27, 9, 10}));
    const std::string prefix =
        "technology::python::tracing::PythonCorrelation::fillWebRequestAttachmentEnter: ";
    EXPECT_EQ(lines(util::Log::LEVEL_DEBUG, prefix + "Cannot set WEBREQUEST_REQUEST_METHOD").size(),
              1U);
    EXPECT_EQ(lines(util::Log::LEVEL_DEBUG, prefix + "Cannot set WEBREQUEST_FORWARDED_FOR").size(),
              1U);
    // Forwarded-for texts without their array: none, with a warning.
    core.calls.clear();
    core.refusedFields.clear();
    operations().fillWebRequestAttachmentEnter(PATH, HANDLE, {}, {}, "/", {}, {}, {}, {}, {}, {},
                                               nullptr, 4, {}, nullptr, 0, nullptr, 0);
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 18, 26, 27, 10}));
    EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "no array for 4 forwarded-for texts").size(), 1U);
    // So does a count no array can have.
    core.calls.clear();
    operations().fillWebRequestAttachmentEnter(PATH, HANDLE, {}, {}, "/", {}, {}, {}, {}, {}, {},
                                               forwarded, static_cast<std::size_t>(-3), {}, nullptr,
                                               0, nullptr, 0);
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 18, 26, 27, 10}));
}

TEST_F(AttachmentOperationsTest, TheUriDebugLineHidesUserInformationAndQueryValues)
{
    setDebug(true);
    operations().fillWebRequestAttachmentEnter(
        PATH, HANDLE, {}, {}, "http://alice:s3cret@shop.example/p?token=abc123&q=", {}, {}, {}, {},
        {}, {}, nullptr, 0, {}, nullptr, 0, nullptr, 0);
    const auto uriLines = lines(util::Log::LEVEL_DEBUG, "fillWebRequestAttachmentEnter: uri=");
    ASSERT_EQ(uriLines.size(), 1U);
    EXPECT_EQ(uriLines[0].find("s3cret"), std::string::npos) << uriLines[0];
    EXPECT_EQ(uriLines[0].find("alice"), std::string::npos) << uriLines[0];
    EXPECT_EQ(uriLines[0].find("abc123"), std::string::npos) << uriLines[0];
    EXPECT_NE(uriLines[0].find("shop.example/p?token="), std::string::npos) << uriLines[0];
    EXPECT_EQ(lines(util::Log::LEVEL_DEBUG, "query set from uri").size(), 1U);
    // Off by default: no debug line at all.
    setDebug(false);
    log.clear();
    operations().fillWebRequestAttachmentEnter(PATH, HANDLE, {}, {}, "/p?x=1", {}, {}, {}, {}, {},
                                               {}, nullptr, 0, {}, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(AttachmentOperationsTest, AnAttachmentTheCoreCannotGiveEndsEveryFillWithoutAWrite)
{
    setDebug(true);
    const char* const entry[] = {"k", "v", nullptr};
    const char* const* array[] = {entry};
    const std::int64_t ids[] = {1};
    const char* const names[] = {"E"};
    for (const correlation::HAttachment answer : {correlation::HAttachment{0},
                                                  correlation::HAttachment{-2}}) {
        SCOPED_TRACE(answer);
        core.calls.clear();
        log.clear();
        core.directAnswer = answer;
        Text query;
        Text host;
        Text endpoint("e");
        operations().fillWebRequestAttachmentEnter(PATH, HANDLE, {}, {}, "/", {}, {}, {}, {}, {},
                                                   {}, nullptr, 0, {}, array, 1, array, 1);
        operations().fillWebRequestAttachmentExit(PATH, HANDLE, 200, array, 1, array, 1);
        operations().fillClientWebRequestAttachment(PATH, HANDLE, "http://h/", 9, Text(), 200,
                                                    array, 1, array, 1);
        operations().fillRemoteClientAttachment(PATH, HANDLE, Text(), Text(), Text(), 1, endpoint,
                                                1, Text());
        operations().fillExceptionAttachment(PATH, 3, 1, names, names, ids, Text());
        operations().fillTexts(PATH, HANDLE, 0, {&query, &host});
        EXPECT_TRUE(core.writes().empty());
        EXPECT_EQ(core.count(Op::RELEASE), 0U);
        EXPECT_EQ(endpoint.text(), "e");
        EXPECT_EQ(lines(util::Log::LEVEL_DEBUG,
                        "PythonCorrelation::verifyAttachment: cannot get the attachment.")
                      .size(),
                  5U);
        EXPECT_EQ(lines(util::Log::LEVEL_DEBUG,
                        "fillRemoteClientAttachment: Cannot get attachment ptr "
                        "ATTACHMENT_REMOTE_CALL_CLIENT_ID. attachment: 77")
                      .size(),
                  1U);
        EXPECT_EQ(lines(util::Log::LEVEL_DEBUG,
                        "fillExceptionAttachment: Cannot get attachment ptr "
                        "ATTACHMENT_EXCEPTION_ID. SerialNo: 3")
                      .size(),
                  1U);
    }
    // The exit checks the handle before it asks for the pin.
    core.calls.clear();
    core.directAnswer = DIRECT;
    operations().fillWebRequestAttachmentExit(PATH, -2, 200, array, 1, array, 1);
    EXPECT_TRUE(core.calls.empty());
}

TEST_F(AttachmentOperationsTest, WebRequestExitWritesTheStatusThenBothArraysThroughThePin)
{
    const char* const header[] = {"Content-Type", "text/plain", nullptr};
    const char* const noKey[] = {nullptr, "lost", nullptr};
    const char* const parameter[] = {"page", "1", "2", nullptr};
    const char* const* headers[] = {header, nullptr, noKey};
    const char* const* parameters[] = {parameter};
    operations().fillWebRequestAttachmentExit(PATH, HANDLE, 404, headers, 3, parameters, 1);
    expectPinnedAndReleased();
    const auto writes = core.writes();
    ASSERT_EQ(core.writtenFields(), (std::vector<std::int32_t>{14, 19, 20, 20}));
    EXPECT_EQ(writes[0].op, Op::SET_PTR);
    EXPECT_EQ(writes[0].value.getType(), Type::INTEGER);
    EXPECT_EQ(writes[0].value.getInteger(), 404);
    // Both arrays as one fill of the pinned attachment, cut at the web request limit: no
    // look-up by path and handle, no value record per entry.
    for (std::size_t i = 1; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].path, DIRECT_PATH) << i;
        EXPECT_EQ(writes[i].attachment, DIRECT) << i;
    }
    EXPECT_EQ(core.exitFills, 1U);
    EXPECT_EQ(core.batches, 0U);
    EXPECT_EQ(writes[1].value.getMapKey().text(), "Content-Type");
    EXPECT_EQ(writes[3].value.getMapValue().text(), "2");
    EXPECT_EQ(core.limitOf("text/plain"), WEB_LIMIT);

    // Nothing to write: no fill; a count no array can have: a warning, the other array filled.
    core.calls.clear();
    operations().fillWebRequestAttachmentExit(PATH, HANDLE, 200, nullptr, 0, nullptr, 0);
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{14}));
    EXPECT_EQ(core.exitFills, 1U);
    core.calls.clear();
    operations().fillWebRequestAttachmentExit(PATH, HANDLE, 200, headers,
                                              static_cast<std::size_t>(-4), parameters, 1);
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{14, 20, 20}));
    EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "no array for 18446744073709551612 entries").size(),
              1U);
}

TEST_F(AttachmentOperationsTest, RemoteCallsRewriteATcpEndpointAndNeverKeepCredentials)
{
    const struct {
        const char* name;
        std::int64_t channelType;
        const char* endpoint;
        const char* stored;
        const char* host; // null: fields 6 and 7 stay unset
        std::int64_t port;
    } cases[] = {
        {"tcp with scheme and port", 1, "postgres://db.internal:5432/x", "db.internal:5432",
         "db.internal", 5432},
        {"tcp host and port", 1, "db.internal:9000", "db.internal:9000", "db.internal", 9000},
        {"tcp without port", 1, "grpc://svc.internal", "svc.internal", "svc.internal", -1},
        {"tcp with credentials", 1, "amqp://guest:pw@mq.internal:5672", "mq.internal:5672",
         "mq.internal", 5672},
        {"unix kept", 2, "/run/app.sock", "/run/app.sock", nullptr, 0},
        {"other with credentials", 4, "scheme://user:pass@host.internal/q?a=1",
         "scheme://host.internal/q?a=1", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core.calls.clear();
        Text endpoint(c.endpoint);
        operations().fillRemoteClientAttachment(PATH, HANDLE, Text("Get"), Text("svc.Users"),
                                                Text("/svc.Users/Get"), c.channelType, endpoint,
                                                7, Text("grpc"));
        expectPinnedAndReleased();
        EXPECT_EQ(endpoint.text(), c.stored);
        const auto writes = core.writes();
        if (c.host != nullptr) {
            ASSERT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 3, 4, 5, 8, 6, 7, 9}));
            EXPECT_EQ(textOf(writes[6].value), c.host);
            EXPECT_EQ(writes[7].value.getInteger(), c.port);
        } else {
            ASSERT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 3, 4, 5, 8, 9}));
        }
        EXPECT_EQ(writes[0].value.getInteger(), 7);
        EXPECT_EQ(textOf(writes[1].value), "grpc");
        EXPECT_EQ(textOf(writes[2].value), "Get");
        EXPECT_EQ(writes[5].value.getInteger(), c.channelType);
        EXPECT_EQ(textOf(writes.back().value), c.stored);
    }
}

TEST_F(AttachmentOperationsTest, ExceptionCausesAreSeparatedAndUnsetIdsLeftOut)
{
    const char* const throwables[] = {"ValueError", "KeyError", nullptr};
    const char* const messages[] = {"bad value", nullptr, "third"};
    const std::int64_t ids[] = {11, -1, 13};
    const Text trace(basics::string::EncodedString(std::string("st\0ack", 6)));
    operations().fillExceptionAttachment(PATH, 42, 3, throwables, messages, ids, trace);
    ASSERT_FALSE(core.calls.empty());
    const auto& get = core.calls.front();
    EXPECT_EQ(get.op, Op::GET);
    EXPECT_EQ(get.path, PATH);
    // Serial number, exception type, the node with that serial number, version 0.
    EXPECT_EQ(get.numbers, (std::vector<std::int64_t>{42, 20, 3, 0}));
    EXPECT_EQ(core.calls[1].op, Op::PIN);
    EXPECT_EQ(core.calls[1].attachment, HANDLE);
    EXPECT_EQ(core.calls.back().op, Op::RELEASE);
    const auto writes = core.writes();
    ASSERT_EQ(core.writtenFields(),
              (std::vector<std::int32_t>{1, 3, 2, 10, 3, 2, 10, 1, 3, 2, 11}));
    EXPECT_EQ(writes[3].value.getType(), Type::UNINITIALIZED);
    EXPECT_EQ(textOf(writes[4].value), "KeyError");
    EXPECT_EQ(textOf(writes[5].value), "");
    EXPECT_EQ(textOf(writes[8].value), "");
    EXPECT_EQ(writes[7].value.getInteger(), 13);
    EXPECT_EQ(writes.back().value.getString().length(), 6U);
    EXPECT_EQ(core.limitOf("ValueError"), 0);

    // A refused next cause ends the chain; the stack trace is still written.
    setDebug(true);
    core.calls.clear();
    core.refusedFields = {10};
    operations().fillExceptionAttachment(PATH, 42, 3, throwables, messages, ids, trace);
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{1, 3, 2, 10, 11}));
    EXPECT_EQ(lines(util::Log::LEVEL_DEBUG, "Cannot set EXCEPTION_NEXT_CAUSE").size(), 1U);

    // A negative count from the caller: nothing is read, not even the attachment asked for.
    core.calls.clear();
    operations().fillExceptionAttachment(PATH, 42, static_cast<std::size_t>(-1), throwables,
                                         messages, ids, trace);
    EXPECT_TRUE(core.calls.empty());
    EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "causes, nothing set").size(), 1U);
}

TEST_F(AttachmentOperationsTest, ServerlessFillsWriteTheirTextsInOrder)
{
    const Text a("a");
    const Text b("b");
    const Text c("c");
    const Text d("d");
    operations().fillTexts(PATH, HANDLE, 2, {&a, &b});
    EXPECT_EQ(core.writtenFields(), (std::vector<std::int32_t>{2, 3}));
    expectPinnedAndReleased();
    core.calls.clear();
    core.refusedFields = {1};
    operations().fillTexts(PATH, HANDLE, 0, {&a, &b, &c, &d});
    const auto writes = core.writes();
    ASSERT_EQ(core.writtenFields(), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(textOf(writes[3].value), "d");
}

TEST_F(AttachmentOperationsTest, APinIsReleasedWhenTheCoreThrows)
{
    core.throwingField = 2;
    EXPECT_THROW(operations().fillWebRequestAttachmentEnter(PATH, HANDLE, {}, {}, "/", {}, {}, {},
                                                            {}, {}, {}, nullptr, 0, {}, nullptr, 0,
                                                            nullptr, 0),
                 std::runtime_error);
    expectPinnedAndReleased();
}

TEST_F(AttachmentOperationsTest, StringFieldsAreCutByTheirCodeAndCachedWhenLongEnough)
{
    const std::string longText = "a text long enough to be cached";
    EXPECT_TRUE(operations().setStringField(PATH, HANDLE, 3, longText.c_str(), 12, true, 8));
    auto writes = core.writes();
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].op, Op::SET);
    EXPECT_EQ(textOf(writes[0].value), longText.substr(0, 12));
    EXPECT_TRUE(writes[0].value.getString().truncated());
    // The cut text goes into the cache under its hash, once; the write happens anyway.
    core.strings.inlineStrings = false;
    EXPECT_TRUE(operations().setStringField(PATH, HANDLE, 3, longText.c_str(), -1, true, 8));
    EXPECT_TRUE(operations().setStringField(PATH, HANDLE, 3, longText.c_str(), -1, true, 8));
    ASSERT_EQ(core.strings.strings.size(), 1U);
    EXPECT_EQ(core.strings.strings.begin()->second->text(), longText);
    EXPECT_EQ(core.strings.strings.begin()->first,
              util::HashableString::hashBytes(longText.data(), longText.size(), 1209));
    // Too short, or caching not asked for: not cached.
    EXPECT_TRUE(operations().setStringField(PATH, HANDLE, 3, "short", -1, true, 8));
    EXPECT_TRUE(operations().setStringField(PATH, HANDLE, 3, "long but not asked", -1, false, 8));
    EXPECT_EQ(core.strings.strings.size(), 1U);
    EXPECT_EQ(core.writes().size(), 5U);
    // The core's refusal is the answer.
    core.refusedFields = {3};
    EXPECT_FALSE(operations().setStringField(PATH, HANDLE, 3, nullptr, -1, false, 8));
    EXPECT_EQ(textOf(core.writes().back().value), "");
}

TEST_F(AttachmentOperationsTest, SqlStatementsUseTheDatabaseLimitAndAskForReuseOnlyWhenAllowed)
{
    core.values.databaseStringTruncationLimit = 10;
    const std::string sql = "SELECT * FROM orders WHERE id = ?";
    const std::uint64_t cutHash = util::HashableString::hashBytes(sql.data(), 10, 1209);

    const struct {
        const char* name;
        std::int32_t sizeLimit;
        bool reuse;
        bool reused;
        std::vector<Op> ops;
        bool result;
        std::int32_t limitPassed;
    } cases[] = {
        {"configured limit, no reuse", -1, false, true, {Op::SQL}, true, 10},
        {"reused statement", -1, true, true, {Op::SQL_REUSED}, true, 10},
        {"reuse asked, none held", -5, true, false, {Op::SQL_REUSED, Op::SQL}, true, 10},
        {"own limit", 6, false, false, {Op::SQL}, true, 6},
        // 0 cuts by the standard limit and the core refuses it.
        {"limit 0", 0, false, false, {Op::SQL}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core.calls.clear();
        core.reuseAnswer = c.reused;
        EXPECT_EQ(operations().setSqlField(PATH, HANDLE, 7, sql.c_str(), 4, c.sizeLimit, c.reuse),
                  c.result);
        std::vector<Op> ops;
        for (const auto& call : core.calls) {
            ops.push_back(call.op);
        }
        EXPECT_EQ(ops, c.ops);
        const auto& last = core.calls.back();
        EXPECT_EQ(last.path, PATH);
        EXPECT_EQ(last.attachment, HANDLE);
        EXPECT_EQ(last.field, 7);
        if (last.op == Op::SQL) {
            const std::size_t kept = c.limitPassed == 0 ? sql.size() : std::size_t(c.limitPassed);
            EXPECT_EQ(last.text, sql.substr(0, kept));
            EXPECT_EQ(last.hash, util::HashableString::hashBytes(sql.data(), kept, 1209));
            EXPECT_EQ(last.numbers, (std::vector<std::int64_t>{4, c.limitPassed, c.reuse, 1209}));
        } else {
            EXPECT_EQ(last.hash, cutHash);
        }
    }
}

TEST(AttachmentValuesTest, PlainSettersHandTheCoreTheRightTypes)
{
    const AttachmentValue yes = PythonCorrelation::booleanValue(true);
    const AttachmentValue no = PythonCorrelation::booleanValue(false);
    EXPECT_EQ(yes.getType(), Type::INTEGER);
    EXPECT_EQ(yes.getInteger(), 1);
    EXPECT_EQ(no.getInteger(), 0);

    const std::uint8_t bytes[] = {'a', 0, 'b'};
    const AttachmentValue three = PythonCorrelation::bytesValue(bytes, 3);
    EXPECT_EQ(three.getType(), Type::BYTEARRAY);
    EXPECT_EQ(three.getByteArray().bytes(), std::string_view("a\0b", 3));
    EXPECT_EQ(three.getByteArray().ccsid(), 65535);
    EXPECT_EQ(three.getByteArray().hash(), 0U);
    EXPECT_FALSE(three.getByteArray().truncated());
    // Null data gives no bytes whatever the size says.
    EXPECT_TRUE(PythonCorrelation::bytesValue(nullptr, 0).getByteArray().empty());
    EXPECT_TRUE(PythonCorrelation::bytesValue(nullptr, 99).getByteArray().empty());

    const AttachmentValue unavailable = PythonCorrelation::unavailableStringValue();
    EXPECT_EQ(unavailable.getType(), Type::STRING);
    EXPECT_TRUE(unavailable.getString().empty());
    EXPECT_TRUE(unavailable.getString().unavailable());
    EXPECT_EQ(unavailable.getString().hash(), 0U);
}

} // namespace pythoncorrelationattachmentstest
