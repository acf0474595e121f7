// The runtime configuration kind: the JSON transformer with its OpenTelemetry override, the
// cache file and its version stamp, the start-up load order with its version checks, and the
// update from a response with its shared failure gate, over real scratch directories.

#include <agent/configuration/ConfigFromServer.h>
#include <agent/configuration/ConfigurationCacheFile.h>
#include <agent/configuration/RuntimeConfigJsonTransformer.h>
#include <agent/configuration/RuntimeConfigurationFile.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <rapidjsonutil/Error.h>
#include <util/RuntimeConfig.h>
#include <util/version/VersionInfo.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/dispatching/String.pb-c.h>
#include <protocols/dispatching/Version.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/RuntimeConfiguration.pb-c.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runtimeconfigurationtest {

namespace fs = std::filesystem;
using agent::configuration::ConfigFromServer;
using agent::configuration::loadRuntimeConfiguration;
using agent::configuration::saveRuntimeConfiguration;
using agent::configuration::detail::RuntimeConfigJsonTransformer;
using States = agent::configuration::ConfigFromServerStates;
using RuntimeMessage = Protocols__Messages__Configuration__RuntimeConfiguration;

constexpr int DEBUG = util::Log::LEVEL_DEBUG;
constexpr int INFO = util::Log::LEVEL_INFO;
constexpr int WARNING = util::Log::LEVEL_WARNING;
// Nanoseconds, the unit in which the tests move the steady clock: 3,600,000,000,000. The `LL`
// suffix keeps the product in 64 bits; it would overflow a 32-bit int.
constexpr std::int64_t HOUR = 3600LL * 1000 * 1000 * 1000;

// The transformer starts each log line with its qualified method name and the tests compare whole
// lines, so these prefixes must follow any rename there. `T` has to stay the first of them:
// strings in one source file are initialised in order of definition, and the next five are built
// from it.
const std::string T = "agent::configuration::detail::RuntimeConfigJsonTransformer::";
const std::string TRANSFORM = T + "transform: ";
const std::string KNOWLEDGE = T + "transformKnowledgeSensorConfigurations: ";
const std::string GET_ARRAY = T + "tryGetArray: ";
const std::string GET_OBJECT = T + "tryGetObject: ";
const std::string GET_BOOL = T + "getOrCreateBool: ";
const std::string SKIPPED = "knowledgeSensorConfigurations -> skipping overrides";

// One expected or logged line. The defaulted comparison takes in the level as well as the text, so
// the right text at the wrong level fails a test.
struct Line {
    int level;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Lets gtest print a mismatching list as levels and texts instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& line)
{
    return out << line.level << " " << line.text;
}

/// The lines in the order written, but the override table's listing (whose order the hash map
/// decides) sorted in place.
std::vector<Line> normalised(std::vector<Line> lines)
{
    // Two blanks and a quote open a listing line; the other lines start with a method prefix and
    // so are never moved.
    const auto listed = [](const Line& line) { return line.text.starts_with("  '"); };
    const auto first = std::find_if(lines.begin(), lines.end(), listed);
    // Searches on from `first`, so just the first unbroken run of listing lines is sorted. Without
    // a listing both iterators are the end and the sort does nothing.
    const auto end = std::find_if_not(first, lines.end(), listed);
    // Byte order puts capitals first: the `Go.`, `Node.` and `Python.` keys come before the `com.`
    // ones, and for each key `capture` comes before `enabled`.
    std::sort(first, end, [](const Line& a, const Line& b) { return a.text < b.text; });
    return lines;
}

// Turns the log into comparable lines. The listing is sorted here and in withListing() alike, so
// both sides of a comparison end up in the same order.
std::vector<Line> linesOf(const logtest::KeepingAgentLog& log)
{
    std::vector<Line> lines;
    for (const auto& message : log.messages()) {
        lines.push_back({message.level, message.text});
    }
    return normalised(std::move(lines));
}

/// The debug listing of the six overrides, all with the value.
std::vector<Line> listing(bool value)
{
    // Gives twelve lines, two fields for each of six keys. Their order here does not matter, as
    // withListing() sorts them before they are compared.
    std::vector<Line> lines;
    for (const char* key :
         {"com.brantexor.apm.knowledgesensor.dotnet.span",
          "com.brantexor.apm.knowledgesensor.java.opentelemetry",
          "com.brantexor.apm.knowledgesensor.php.opentelemetry", "Go.OpenTelemetry",
          "Node.OpenTelemetry", "Python.opentelemetry"}) {
        for (const char* field : {"enabled", "capture"}) {
            lines.push_back({DEBUG, std::string("  '") + key + "': " + field + " = " +
                                        (value ? "true" : "false")});
        }
    }
    return lines;
}

/// A debug run with the six overrides: the count, the listing, then the lines that follow.
std::vector<Line> withListing(bool value, const std::vector<Line>& following)
{
    // The number 6 must agree with the keys in listing(). The count line stays first and the
    // following lines last, because sorting touches the listing alone.
    std::vector<Line> lines = {{DEBUG, TRANSFORM + "6 sensor overrides configured"}};
    const std::vector<Line> listed = listing(value);
    lines.insert(lines.end(), listed.begin(), listed.end());
    lines.insert(lines.end(), following.begin(), following.end());
    return normalised(lines);
}

// Wraps a comma-separated list of entries in the enclosing objects without any blanks. That is
// already the transformer's compact form, so the same helper serves for inputs and for expected
// outputs.
std::string entries(const std::string& list)
{
    return R"({"knowledgeSensorConfigurations":{"entries":[)" + list + "]}}";
}

// Runs a table of texts through a new transformer each and compares the output byte for byte, the
// log line for line, and the capacity of the returned string.
TEST(RuntimeConfigJsonTransformerTest, RewritesTheOverriddenSensorsAndWritesCompactJson)
{
    struct Case {
        const char* what;
        std::string input;
        // None leaves the sensors as they are; otherwise the value is forced on both `enabled` and
        // `capture` of each listed sensor.
        std::optional<bool> override;
        bool debug;
        std::optional<std::string> output; // none: transform throws
        // The complete log of the run in order, not a selection: an empty list demands silence. It
        // is not looked at where transform throws.
        std::vector<Line> lines;
    };
    // Deliberately left open after the comma, so that each case can add its own fields and the
    // closing brace.
    const std::string python = R"({"sensorKey":"Python.opentelemetry",)";
    const std::string applyingPython =
        KNOWLEDGE + "Applying override for knowledgeSensorConfigurations entry "
                    "'Python.opentelemetry'...";
    // The type numbers in the expected lines are rapidjson's own: 3 object, 4 array, 5 string, 6
    // number. A flag that is already a bool changes in its place, while a missing, null or
    // mistyped one is put at the end, `capture` before `enabled`. In the last case `.substr(1)`
    // drops the opening brace of the wrapped text so that a `before` member can stand ahead of it
    // in the same object, and the escaped letter comes out as its two UTF-8 bytes.
    const std::vector<Case> cases = {
        {"no override, debug: parsed and compacted all the same",
         "{ \"a\" : [ 1 , 2.5, -3, 18446744073709551615 ],\n \"b\": {\"c\": null} }",
         std::nullopt,
         true,
         R"({"a":[1,2.5,-3,18446744073709551615],"b":{"c":null}})",
         {{DEBUG, TRANSFORM + "0 sensor overrides configured"},
          {DEBUG, GET_OBJECT + "Field 'knowledgeSensorConfigurations' not found"},
          {INFO, KNOWLEDGE + "Missing field 'knowledgeSensorConfigurations' -> skipping overrides"},
          {DEBUG, TRANSFORM + "applied 0/0 overrides"}}},
        {"empty text",
         "",
         false,
         false,
         "{}",
         {{INFO, KNOWLEDGE + "Missing field 'knowledgeSensorConfigurations' -> skipping overrides"}}},
        {"blanks and line breaks only",
         " \t\r\n\v\f ",
         true,
         false,
         "{}",
         {{INFO, KNOWLEDGE + "Missing field 'knowledgeSensorConfigurations' -> skipping overrides"}}},
        {"not JSON", "[1, 2", true, false, std::nullopt, {}},
        {"nested beyond 1024 levels", std::string(1025, '[') + std::string(1025, ']'), true,
         false, std::nullopt, {}},
        {"root is an array",
         "[1, {\"b\": 2}]",
         false,
         false,
         R"([1,{"b":2}])",
         {{WARNING, KNOWLEDGE + "Document is not an object -> skipping overrides"}}},
        {"knowledgeSensorConfigurations is an array",
         R"({"knowledgeSensorConfigurations": []})",
         false,
         false,
         R"({"knowledgeSensorConfigurations":[]})",
         {{WARNING, GET_OBJECT + "Field 'knowledgeSensorConfigurations' has unexpected type 4"},
          {INFO, KNOWLEDGE + "Missing field 'knowledgeSensorConfigurations' -> skipping overrides"}}},
        {"entries is an object",
         R"({"knowledgeSensorConfigurations": {"entries": {"x": 1}}})",
         true,
         false,
         R"({"knowledgeSensorConfigurations":{"entries":{"x":1}}})",
         {{WARNING, GET_ARRAY + "Field 'entries' has unexpected type 3"},
          {INFO, KNOWLEDGE + "Missing field 'entries' in " + SKIPPED}}},
        {"NO turns both flags off in their places",
         entries(python + R"("enabled":true,"capture":true,"x":1})"),
         false,
         false,
         entries(python + R"("enabled":false,"capture":false,"x":1})"),
         {}},
        {"YES replaces a string capture and adds enabled, both at the end",
         entries(R"({"sensorKey":"Go.OpenTelemetry","capture":"no","other":3})"),
         true,
         false,
         entries(R"({"sensorKey":"Go.OpenTelemetry","other":3,"capture":true,"enabled":true})"),
         {{WARNING, GET_BOOL + "Field 'capture' has unexpected type 5 -> replacing"}}},
        {"a null capture is replaced silently without debug logging",
         entries(R"({"capture":null,"sensorKey":"Node.OpenTelemetry","enabled":false})"),
         true,
         false,
         entries(R"({"sensorKey":"Node.OpenTelemetry","enabled":true,"capture":true})"),
         {}},
        {"the same with debug logging",
         entries(R"({"capture":null,"sensorKey":"Node.OpenTelemetry"})"),
         true,
         true,
         entries(R"({"sensorKey":"Node.OpenTelemetry","capture":true,"enabled":true})"),
         withListing(true,
                     {{DEBUG, KNOWLEDGE + "Applying override for knowledgeSensorConfigurations "
                                          "entry 'Node.OpenTelemetry'..."},
                      {DEBUG, GET_BOOL + "Field 'capture' is null -> replacing"},
                      {DEBUG, GET_BOOL + "Field 'enabled' not found -> creating"},
                      {DEBUG, TRANSFORM + "applied 1/6 overrides"}})},
        {"entries that cannot be sensor configurations are skipped, the others still count",
         entries(R"("text",{"sensorKey":7},{"name":"x"},)" + python + R"("capture":true}, 5)"),
         false,
         false,
         entries(R"("text",{"sensorKey":7},{"name":"x"},)" + python +
                 R"("capture":false,"enabled":false},5)"),
         {{WARNING, KNOWLEDGE + "Skipping knowledgeSensorConfigurations entry of type 5"},
          {WARNING, KNOWLEDGE + "Skipping knowledgeSensorConfigurations entry with sensorKey of "
                                "type 6"},
          {WARNING, KNOWLEDGE + "Skipping knowledgeSensorConfigurations entry without sensorKey"},
          {WARNING, KNOWLEDGE + "Skipping knowledgeSensorConfigurations entry of type 6"}}},
        {"a key differing only in case is left alone; unlisted keys too",
         entries(R"({"sensorKey":"python.opentelemetry","capture":true},)"
                 R"({"sensorKey":"Java.servlet","enabled":true})"),
         false,
         false,
         entries(R"({"sensorKey":"python.opentelemetry","capture":true},)"
                 R"({"sensorKey":"Java.servlet","enabled":true})"),
         {}},
        {"two entries of one key are both overridden and counted",
         "{\"before\": {\"n\": [1, {\"m\": \"\\u00e9\"}]}, " +
             entries(python + R"("capture":true},)" + python + R"("enabled":true})").substr(1),
         false,
         true,
         "{\"before\":{\"n\":[1,{\"m\":\"\xc3\xa9\"}]}," +
             entries(python + R"("capture":false,"enabled":false},)" + python +
                     R"("enabled":false,"capture":false})")
                 .substr(1),
         withListing(false, {{DEBUG, applyingPython},
                             {DEBUG, GET_BOOL + "Field 'enabled' not found -> creating"},
                             {DEBUG, applyingPython},
                             {DEBUG, GET_BOOL + "Field 'capture' not found -> creating"},
                             {DEBUG, TRANSFORM + "applied 2/6 overrides"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each case, since the comparison below covers everything the log holds.
        logtest::KeepingAgentLog log;
        RuntimeConfigJsonTransformer transformer(&log, c.debug, c.override);
        // On rejected text only the exception type is checked; there is no output to compare and
        // the log is left unexamined.
        if (!c.output) {
            EXPECT_THROW((void)transformer.transform(c.input), rapidjsonutil::Error);
            continue;
        }
        std::string output;
        // An assertion rather than an expectation: after an exception `output` would be empty and
        // the checks below would only add misleading failures.
        ASSERT_NO_THROW(output = transformer.transform(c.input));
        EXPECT_EQ(output, *c.output);
        EXPECT_EQ(linesOf(log), c.lines);
        // Reserved once, at the parsed text's length and the slack: never grown.
        const bool blank = c.input.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
        // The flags added at the end have to fit into the slack, or the string would grow and its
        // capacity change. The equality relies on reserve() granting exactly what was asked; the
        // standard promises only at least that much.
        EXPECT_EQ(output.capacity(),
                  (blank ? 2 : c.input.size()) + RuntimeConfigJsonTransformer::OUTPUT_RESERVE);
    }
}

// Calls the helpers directly with a value that transform() would have filtered out before reaching
// them, to pin down their different answers: tryGetArray logs and returns null, getOrCreateBool
// throws.
TEST(RuntimeConfigJsonTransformerTest, HelpersReportTypesAndRefuseNonObjects)
{
    logtest::KeepingAgentLog log;
    const RuntimeConfigJsonTransformer transformer(&log, false, true);
    rapidjson::Value number(5);
    EXPECT_EQ(transformer.tryGetArray(number, "entries"), nullptr);
    // The message speaks of the value and not of a field, because the number itself is not an
    // object and no field was looked up.
    EXPECT_EQ(linesOf(log), (std::vector<Line>{{WARNING, GET_ARRAY + "Value has unexpected type 6"}}));
    // Written out instead of using EXPECT_THROW because the text of the exception is compared as
    // well.
    try {
        (void)transformer.getOrCreateBool(number, "capture");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GET_BOOL + "Value has unexpected type 6");
    }
    // Outside a transformation there is no document to work on.
    EXPECT_EQ(transformer.transformKnowledgeSensorConfigurations(), 0U);
}

// --- The cache file --------------------------------------------------------------------------

std::string packed(const ProtobufCMessage& message)
{
    // The size must be asked for first: protobuf_c_message_pack writes as many bytes as the
    // message needs and is given no limit. Comparing these bytes compares all set fields of two
    // messages at once.
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

/// A received runtime configuration with, optionally, the version the server put on it.
struct Received {
    // The message holds plain pointers into this object: to `json`, and after stampedByServer() to
    // `version` and `stamp`. It is therefore usable only as long as the object lives and stays
    // where it is.
    Protocols__Dispatching__String stamp = PROTOCOLS__DISPATCHING__STRING__INIT;
    Protocols__Dispatching__Version version = PROTOCOLS__DISPATCHING__VERSION__INIT;
    RuntimeMessage message = PROTOCOLS__MESSAGES__CONFIGURATION__RUNTIME_CONFIGURATION__INIT;
    std::string json;

    Received(std::int64_t revision, std::string text) : json(std::move(text))
    {
        // `message.json` is set in the body, after the text was moved into the member; the pointer
        // must refer to the member's characters and not to the parameter's.
        message.revision = revision;
        message.json = json.data();
    }
    // A copy's message would still point into the object it was copied from. Deleting these also
    // rules out moving, which would break the pointers just the same.
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    /// The server's own version on the message, with a timestamp of its own.
    void stampedByServer()
    {
        // These numbers, the build and the CCSID all differ from what the tests save with, so any
        // of them turning up in a loaded file shows that the received version leaked through.
        version.major_ = 99;
        version.minor_ = 98;
        version.revision = 97;
        version.has_build = 1;
        version.build = 5;
        // Static, since the message keeps pointing at these bytes after the method has returned.
        static const char server[] = "server-stamp";
        stamp.has_value = 1;
        // The length leaves out the terminating zero, which is not part of the value. The cast is
        // needed because protobuf-c declares the data pointer as non-const; nothing writes through
        // it here.
        stamp.value = {sizeof(server) - 1,
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(server))};
        stamp.has_ccsid = 1;
        stamp.ccsid = 819;
        version.timestamp = &stamp;
        message.agentversion = &version;
    }
};

class RuntimeConfigurationFileTest : public ::testing::Test {
protected:
    // Must stay ahead of `m_path`, whose initialiser uses it; members are initialised in order of
    // declaration.
    pathtest::ScratchDirectory m_scratch;
    std::string m_path = m_scratch / "runtimeConfiguration_v2";
};

// Saves and reloads through one path for all cases and checks two sides of the save: the file
// carries the writer's version, and the message passed in keeps the one it came with.
TEST_F(RuntimeConfigurationFileTest, SaveStampsTheWritersVersionAndLoadGivesItBack)
{
    struct Case {
        const char* what;
        std::string json;
        bool serverStamp;
        // Null and the empty string are different cases: null leaves the timestamp out of the
        // file, the empty string gives a timestamp that is present with length 0.
        const char* timestamp;
        std::int32_t ccsid;
    };
    const std::vector<Case> cases = {
        {"a received stamp is replaced by the writer's", R"({"a": 1})", true, "20261216-101500",
         1209},
        {"an empty text is stored as it is", "", false, "20261216-101500", 1209},
        {"without a timestamp none is written", "[]", true, nullptr, 1209},
        {"an empty timestamp is present and empty", "{}", false, "", 1209},
        {"a CCSID other than the default is written", "{}", false, "T", 367},
    };
    // Counts up for each case, 41 to 45. As the cases overwrite one file, a save that did nothing
    // would be caught by the previous case's revision.
    std::int64_t revision = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Received received(++revision, c.json);
        if (c.serverStamp) {
            received.stampedByServer();
        }
        // Packed before and after the save, so that a stamp written into the caller's message,
        // even for a moment and not restored, would show as a difference.
        const std::string before = packed(received.message.base);
        saveRuntimeConfiguration(m_path.c_str(), received.message, 1, 2, 3, c.timestamp, c.ccsid);
        EXPECT_EQ(packed(received.message.base), before) << "the received message was changed";
        EXPECT_EQ(pathtest::modeOf(m_path), 0644);

        const auto loaded = loadRuntimeConfiguration(m_path.c_str());
        EXPECT_EQ(loaded->revision, revision);
        EXPECT_EQ(std::string(loaded->json), c.json);
        ASSERT_NE(loaded->agentversion, nullptr);
        EXPECT_EQ(loaded->agentversion->major_, 1U);
        EXPECT_EQ(loaded->agentversion->minor_, 2U);
        EXPECT_EQ(loaded->agentversion->revision, 3U);
        // The server's stamp had build 5 and the writer passes none, so the version is replaced as
        // a whole and not merged field by field.
        EXPECT_FALSE(loaded->agentversion->has_build);
        const Protocols__Dispatching__String* stamp = loaded->agentversion->timestamp;
        // Nothing further can be checked without a timestamp; the fields below would be read
        // through a null pointer.
        if (c.timestamp == nullptr) {
            EXPECT_EQ(stamp, nullptr);
            continue;
        }
        ASSERT_NE(stamp, nullptr);
        ASSERT_TRUE(stamp->has_value);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stamp->value.data), stamp->value.len),
                  c.timestamp);
        // 1209 is the field's default and is left out of the file, yet reading it back still
        // yields 1209. Only another value, such as 367, sets the presence flag.
        EXPECT_EQ(stamp->has_ccsid != 0, c.ccsid != 1209);
        EXPECT_EQ(stamp->ccsid, c.ccsid);
        EXPECT_FALSE(stamp->has_truncated);
        EXPECT_FALSE(stamp->has_hash);
    }
}

// Walks through the failures of load and save, and tells them apart by exception type: a missing
// file, content that does not parse, a missing directory and a message too large to build.
TEST_F(RuntimeConfigurationFileTest, UnreadableOrUnparsableFilesThrowAndAFailedSaveKeepsTheOldFile)
{
    // Missing: the file service's error.
    EXPECT_THROW((void)loadRuntimeConfiguration(m_path.c_str()), std::runtime_error);
    // Zero bytes lack the required fields; garbage is no message.
    for (const std::string& content : {std::string(), std::string("\xff\xff\xff", 3)}) {
        pathtest::writeFile(m_path, content);
        try {
            (void)loadRuntimeConfiguration(m_path.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Failed to parse RuntimeConfiguration file");
        }
    }
    // A save into a directory that does not exist throws and leaves nothing behind.
    Received received(1, "{}");
    const std::string missing = m_scratch / "missing/runtimeConfiguration_v2";
    EXPECT_ANY_THROW(saveRuntimeConfiguration(missing.c_str(), received.message, 1, 2, 3, "T"));
    // The save does not create missing parent directories, not even on its way to failing.
    EXPECT_FALSE(fs::exists(m_scratch / "missing"));
    // A timestamp larger than the save's allocator: refused, the old file untouched.
    saveRuntimeConfiguration(m_path.c_str(), received.message, 1, 2, 3, "T");
    // The valid file is read back and packed before the failing save, so the last check compares
    // its full content and not merely its existence.
    const std::string old = packed(loadRuntimeConfiguration(m_path.c_str())->base);
    const std::string huge(2'000'000, 'x');
    EXPECT_THROW(saveRuntimeConfiguration(m_path.c_str(), received.message, 1, 2, 3, huge.c_str()),
                 agent::communication::OutOfMessageBuffersException);
    EXPECT_EQ(packed(loadRuntimeConfiguration(m_path.c_str())->base), old);
}

// --- The kind in the configuration store -----------------------------------------------------

/// A file's version as the test writes it: numbers, timestamp text and CCSID.
struct FileVersion {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t revision;
    std::string timestamp;
    std::int32_t ccsid = 1209;
};

// Taken from the running build rather than written as constants, since the store compares files
// with that same build. A test can then change one field and know which way the comparison goes.
FileVersion ownVersion()
{
    return {static_cast<std::uint32_t>(util::version::getMajor()),
            static_cast<std::uint32_t>(util::version::getMinor()),
            static_cast<std::uint32_t>(util::version::getRevision()),
            util::version::getBuildTimestamp()};
}

// Gives each test a directory tree of its own, a log that is kept, a clock moved by hand and a
// record of what the store published. The stores made here call back into the fixture, so they
// must not outlive it.
class RuntimeConfigurationKindTest : public ::testing::Test {
protected:
    std::unique_ptr<ConfigFromServer> makeStore(std::optional<bool> override = std::nullopt)
    {
        // Only the paths are set; neither directory is created here. A test that wants a file in
        // place has to make the directory before it writes.
        ConfigFromServer::Paths paths;
        paths.processGroupConfigurationDirectory = m_groupDirectory;
        paths.defaultRuntimeConfigurationPath = m_defaultPath;
        auto store = std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), override, agent::AgentType::PYTHON, 0, 0,
            [this](States::Changed changed, States::Source) { m_published.push_back(changed); },
            std::make_unique<agent::configuration::VulnerableFunctionRulesetUtil>());
        // The clock reads the member at each call, so raising `m_now` moves time for a store that
        // already exists.
        store->setSteadyClock([this] { return m_now; });
        return store;
    }

    /// A runtime-configuration file; without a version it carries no agentVersion.
    static void writeFile(const std::string& path, std::int64_t revision, const std::string& json,
                          const std::optional<FileVersion>& version)
    {
        Received received(revision, json);
        // saveRuntimeConfiguration always stamps a version. A file without `agentVersion` can
        // therefore only be made by writing the message directly.
        if (version) {
            saveRuntimeConfiguration(path.c_str(), received.message, version->major,
                                     version->minor, version->revision,
                                     version->timestamp.c_str(), version->ccsid);
        } else {
            agent::configuration::cachefile::write(path, received.message.base);
        }
    }

    // Must match the name that the store itself uses in the group directory, as tests plant files
    // here and read back what the store saved.
    std::string cachePath() const { return m_groupDirectory + "/runtimeConfiguration_v2"; }

    // The object returned by getLock() is both the mutex and the holder of the revision and text.
    // Both are copied under one lock, so they belong together and can be compared after it is
    // released.
    static std::pair<std::int64_t, std::string> held(ConfigFromServer& store)
    {
        const std::lock_guard guard(store.getLock());
        return {store.getLock().revision, store.getLock().json};
    }

    // Builds a configuration response around the given runtime configuration; null gives a
    // response that carries none.
    agent::communication::BaseMessageContext response(const RuntimeMessage* runtime)
    {
        Protocols__Messages__Configuration__ConfigurationResponse message =
            PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        message.runtimeconfiguration = const_cast<RuntimeMessage*>(runtime);
        // The context is handed out after this function's local message is gone, so it is given a
        // copy made in the fixture's allocator.
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        return {&copy->base, &m_allocator, &header};
    }

    // Counts over the whole log since it was last cleared. The log is shared by all stores of a
    // test, so lines of an earlier store are included.
    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    pathtest::ScratchDirectory m_scratch;
    std::string m_groupDirectory = m_scratch / "pg";
    std::string m_defaultPath = m_scratch / "platform/runtimeConfiguration";
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    // One allocator of 1,048,576 bytes for all responses of a test; the copies made by response()
    // draw on it.
    agent::communication::MessageAllocator m_allocator{1 << 20};
    std::vector<std::uint32_t> m_published;
    std::int64_t m_now = 1'000'000'000;
};

// Puts combinations of cache and default file on disk and starts a new store on each. The version
// in a file decides: one newer than the agent or with an unreadable timestamp is passed over, and
// the next source is tried.
TEST_F(RuntimeConfigurationKindTest, StartUpTakesTheCacheElseTheDefaultElseNothing)
{
    const FileVersion own = ownVersion();
    FileVersion newerRevision = own;
    ++newerRevision.revision;
    FileVersion laterTimestamp = own;
    // A string sorts after its own prefix, so one more character makes the timestamp later while
    // all three numbers stay equal.
    laterTimestamp.timestamp += "0";
    FileVersion earlierTimestamp = own;
    earlierTimestamp.timestamp = "0";
    FileVersion olderMajor = own;
    // The numbers are weighed before the timestamp: with major 0 the file counts as older although
    // its timestamp sorts late, and it is accepted.
    olderMajor.major = 0;
    olderMajor.timestamp = "99999999";
    FileVersion nonAscii = own;
    // The final byte is 0xC3, the 195 named in the expected log line.
    nonAscii.timestamp = "2026\xc3";
    FileVersion ascii367 = own;
    ascii367.ccsid = 367;
    FileVersion latin1 = own;
    latin1.ccsid = 819;
    // Builds a version the way the log prints it, numbers and timestamp joined by dots, so the
    // expected lines follow the build's own version.
    const auto text = [](const FileVersion& v) {
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
               std::to_string(v.revision) + "." + v.timestamp;
    };
    const std::string newerText = text(newerRevision);

    const std::string cacheName = "on-disk cache of agent runtime configuration";
    // A missing File means that nothing is written at that path; a File without a version is
    // written but has no `agentVersion`. The two lead to different outcomes.
    struct File {
        std::int64_t revision;
        std::optional<FileVersion> version;
    };
    struct Case {
        const char* what;
        std::optional<File> cache;
        std::optional<File> defaults;
        // The cache is always written with revision 5 and the default with 6, so this number alone
        // tells which file was taken.
        std::int64_t heldRevision; // 0: nothing loaded
        // Parts of log lines expected in this order, with other lines allowed between them. An
        // empty list leaves the log unchecked.
        std::vector<std::string> lines;
    };
    // For example, a cache one revision newer than the agent is rejected with its version in the
    // log, then the default is loaded and revision 6 is held. When the default is just as new,
    // nothing is left and the store starts empty at revision 0.
    const std::vector<Case> cases = {
        {"the agent's own version", File{5, own}, File{6, own}, 5,
         {"ConfigFromServer: Loading " + cacheName + " from " + cachePath(),
          "ConfigFromServer: Runtime configuration revision 5 loaded."}},
        {"no agentVersion is accepted", File{5, std::nullopt}, std::nullopt, 5, {}},
        {"an older major with a later timestamp", File{5, olderMajor}, std::nullopt, 5, {}},
        {"an earlier timestamp", File{5, earlierTimestamp}, std::nullopt, 5, {}},
        {"CCSID 367", File{5, ascii367}, std::nullopt, 5, {}},
        {"a newer revision: the default instead", File{5, newerRevision}, File{6, own}, 6,
         {"ConfigFromServer: rejecting " + cacheName + " because its version " + newerText +
              " is newer than this agent",
          "ConfigFromServer: Loading default agent runtime configuration from " + m_defaultPath,
          "ConfigFromServer: Runtime configuration revision 6 loaded."}},
        {"a later timestamp", File{5, laterTimestamp}, File{6, std::nullopt}, 6,
         {"because its version " + text(laterTimestamp) + " is newer than this agent"}},
        {"a byte beyond ASCII", File{5, nonAscii}, File{6, own}, 6,
         {"ConfigFromServer: failed to load " + cacheName +
          ": Unexpected byte 195 in Protocols.Dispatching.Version timestamp"}},
        {"CCSID 819", File{5, latin1}, File{6, own}, 6,
         {"ConfigFromServer: failed to load " + cacheName +
          ": Unexpected CCSID 819 in Protocols.Dispatching.Version timestamp"}},
        {"the default is checked the same way", std::nullopt, File{6, newerRevision}, 0,
         {"ConfigFromServer: rejecting default agent runtime configuration because its version " +
              newerText + " is newer than this agent",
          "ConfigFromServer: starting with empty runtime configuration"}},
        {"neither exists", std::nullopt, std::nullopt, 0,
         {"ConfigFromServer: " + cacheName + " not found at " + cachePath(),
          "ConfigFromServer: default agent runtime configuration not found at " + m_defaultPath,
          "ConfigFromServer: starting with empty runtime configuration"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees are rebuilt for each case, or a file from the case before would be found
        // where this one expects none.
        fs::remove_all(m_scratch / "pg");
        fs::remove_all(m_scratch / "platform");
        fs::create_directory(m_groupDirectory);
        fs::create_directory(m_scratch / "platform");
        // Written with a blank that the held text must not have; the compact form expected below
        // shows that a loaded file goes through the transformer.
        const std::string json = R"({"a": [1, 2]})";
        if (c.cache) {
            writeFile(cachePath(), c.cache->revision, json, c.cache->version);
        }
        if (c.defaults) {
            writeFile(m_defaultPath, c.defaults->revision, json, c.defaults->version);
        }
        // Cleared after the files are written and before the store exists, so what follows stems
        // from this store alone.
        m_log->clear();
        m_published.clear();
        auto store = makeStore();
        store->initFromDisk(false);
        const bool loaded = c.heldRevision != 0;
        // Exactly one publication is expected in either outcome; a start with nothing loaded still
        // reports, with NONE.
        EXPECT_EQ(m_published, std::vector<std::uint32_t>{
                                   loaded ? States::RUNTIME_CONFIGURATION : States::NONE});
        EXPECT_EQ(held(*store), (std::pair<std::int64_t, std::string>{
                                    c.heldRevision, loaded ? R"({"a":[1,2]})" : ""}));
        // The lines in their order, among the others.
        std::size_t at = 0;
        const auto messages = m_log->messages();
        for (const std::string& line : c.lines) {
            const auto found =
                std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(at), messages.end(),
                             [&](const auto& m) { return m.text.find(line) != std::string::npos; });
            ASSERT_NE(found, messages.end()) << line;
            // The next search starts behind the line just found. That enforces the order and keeps
            // one log line from satisfying two expectations.
            at = static_cast<std::size_t>(found - messages.begin()) + 1;
        }
    }
}

// The file parses as a message and has the agent's own version, so it passes those checks; only
// its JSON, cut off before the closing bracket, makes the load fail.
TEST_F(RuntimeConfigurationKindTest, AFileTheTransformerRejectsIsSkippedAndTheHolderKept)
{
    fs::create_directory(m_groupDirectory);
    writeFile(cachePath(), 5, "[1, 2", ownVersion());
    auto store = makeStore();
    store->initFromDisk(false);
    EXPECT_EQ(held(*store), (std::pair<std::int64_t, std::string>{0, ""}));
    // The text stops before the offset, so the test does not depend on where the parser gives up.
    EXPECT_EQ(count("ConfigFromServer: failed to load on-disk cache of agent runtime "
                    "configuration: rapidjsonutil: JSON parse error at offset "),
              1U);
    EXPECT_EQ(count("ConfigFromServer: starting with empty runtime configuration"), 1U);
}

// The cache is valid and of the agent's own version, so without the directory check revision 5
// would win. Holding revision 6 shows that the default took over.
TEST_F(RuntimeConfigurationKindTest, ACacheInADirectoryOthersCanWriteIsNeverRead)
{
    fs::create_directory(m_groupDirectory);
    writeFile(cachePath(), 5, R"({"planted":true})", ownVersion());
    // Opened up only after the cache is written. The file itself is unchanged; the directory's
    // mode alone causes the refusal.
    fs::permissions(m_groupDirectory, fs::perms::all);
    fs::create_directory(m_scratch / "platform");
    writeFile(m_defaultPath, 6, "{}", ownVersion());
    auto store = makeStore();
    store->initFromDisk(false);
    EXPECT_EQ(held(*store), (std::pair<std::int64_t, std::string>{6, "{}"}));
    EXPECT_EQ(count("ConfigFromServer: failed to load on-disk cache of agent runtime "
                    "configuration: untrusted directory: "),
              1U);
    // The line announcing the load is missing, which places the directory check ahead of it.
    EXPECT_EQ(count("Loading on-disk cache"), 0U);
}

// Checks that the override given to the store reaches files loaded at start-up, and that a second
// load by the same store picks up a property changed in between.
TEST_F(RuntimeConfigurationKindTest, LoadedFilesAreTransformedWithTheStoresOverride)
{
    fs::create_directory(m_groupDirectory);
    writeFile(cachePath(), 5, entries(R"({"sensorKey":"Python.opentelemetry","capture":true})"),
              ownVersion());
    auto store = makeStore(false);
    store->initFromDisk(false);
    EXPECT_EQ(held(*store).second,
              entries(R"({"sensorKey":"Python.opentelemetry","capture":false,"enabled":false})"));
    // The debug property is read for each transformation.
    m_runtime.setBoolean("debugLogRuntimeConfigJsonTransformer", true, 1, false);
    store->initFromDisk(false);
    EXPECT_EQ(count(TRANSFORM + "applied 1/6 overrides"), 1U);
}

// Follows one store through a valid update, an invalid one and a response without a runtime
// configuration, then starts a second store on the file that was left behind.
TEST_F(RuntimeConfigurationKindTest, UpdatesAreTransformedHeldAndSavedUntransformed)
{
    auto store = makeStore(true);
    // The blank after the comma marks the text as sent: it must be gone from the held text and
    // still be there in the saved file.
    const std::string sent = entries(R"({"sensorKey":"Go.OpenTelemetry", "enabled": false})");
    Received valid(7, sent);
    valid.stampedByServer();
    // The test does not create the group directory itself; reading the cache file back below
    // depends on the store having made it.
    store->handleConfigurationResponse(response(&valid.message), States::PERIODIC_REQUEST);
    EXPECT_EQ(m_published.back(), States::RUNTIME_CONFIGURATION);
    EXPECT_EQ(held(*store),
              (std::pair<std::int64_t, std::string>{
                  7, entries(R"({"sensorKey":"Go.OpenTelemetry","enabled":true,"capture":true})")}));
    // The old revision is 0 because nothing had been loaded into this store before.
    EXPECT_EQ(count("ConfigFromServer: Updating runtime configuration from revision 0 to 7 ("),
              1U);
    // The file has the text as sent, with this agent's version instead of the server's.
    const auto saved = loadRuntimeConfiguration(cachePath().c_str());
    EXPECT_EQ(saved->revision, 7);
    EXPECT_EQ(std::string(saved->json), sent);
    ASSERT_NE(saved->agentversion, nullptr);
    EXPECT_EQ(saved->agentversion->major_, ownVersion().major);
    EXPECT_EQ(saved->agentversion->revision, ownVersion().revision);
    ASSERT_NE(saved->agentversion->timestamp, nullptr);
    // The agent writes its timestamp in the default CCSID, which is left out of the file, whereas
    // the server's stamp had set one.
    EXPECT_FALSE(saved->agentversion->timestamp->has_ccsid);
    EXPECT_EQ(pathtest::modeOf(cachePath()), 0644);

    // Text that is not JSON: held as "{}" under its revision, saved as received.
    Received invalid(8, "{\"a\": ");
    store->handleConfigurationResponse(response(&invalid.message), States::PERIODIC_REQUEST);
    // A failed transformation still counts as a change: the revision moves on from 7 to 8 and the
    // earlier text is no longer held.
    EXPECT_EQ(m_published.back(), States::RUNTIME_CONFIGURATION);
    EXPECT_EQ(held(*store), (std::pair<std::int64_t, std::string>{8, "{}"}));
    EXPECT_EQ(std::string(loadRuntimeConfiguration(cachePath().c_str())->json), "{\"a\": ");
    EXPECT_EQ(count("ConfigFromServer: Failed to transform runtime config JSON revision 8: "
                    "rapidjsonutil: JSON parse error at offset "),
              1U);

    // Not carried: nothing changes, the finer line.
    store->handleConfigurationResponse(response(nullptr), States::PERIODIC_REQUEST);
    // Publishes once more, now with NONE, so looking at the last entry is enough to tell this
    // response from the one before.
    EXPECT_EQ(m_published.back(), States::NONE);
    EXPECT_EQ(held(*store).first, 8);
    EXPECT_EQ(count("Runtime configuration revision 8 is up-to-date"), 1U);

    // The next start transforms the saved text again, fails, and falls back.
    auto next = makeStore(true);
    next->initFromDisk(false);
    EXPECT_EQ(held(*next), (std::pair<std::int64_t, std::string>{0, ""}));
    EXPECT_EQ(count("ConfigFromServer: failed to load on-disk cache of agent runtime "
                    "configuration: rapidjsonutil"),
              1U);
}

// Drives one store through updates that fail in the transformer, in saving or in both, while the
// clock is moved by hand. Whichever failure is logged first silences both kinds for the next six
// hours.
TEST_F(RuntimeConfigurationKindTest, TransformAndStoreFailuresShareOneSixHourGate)
{
    auto store = makeStore();
    // Both counters look at the whole log, which is not cleared between steps. The numbers in the
    // table are therefore running totals and not lines per step.
    const auto transformFailures = [this] {
        return count("ConfigFromServer: Failed to transform runtime config JSON revision ");
    };
    const auto storeFailures = [this] {
        return count("ConfigFromServer: Unable to store updated runtime configuration: ");
    };
    struct Step {
        const char* what;
        // Nanoseconds added to the clock before the step's response is handled.
        std::int64_t advance;
        bool validJson;
        bool storeFails;
        std::size_t transformLines;
        std::size_t storeLines;
    };
    // The first line is logged at 0 h. One nanosecond short of 6 h is still quiet; at exactly 6 h
    // the store failure is logged and the period starts anew. 7 h is quiet again. At 13 h both
    // fail, and because the transformation comes before the save, its line takes the turn and the
    // store failure goes unlogged.
    const std::vector<Step> steps = {
        {"a transform failure opens the gate", 0, false, false, 1, 0},
        {"a store failure within 6 hours: quiet", HOUR, true, true, 1, 0},
        {"both within 6 hours: quiet", 5 * HOUR - 1, false, true, 1, 0},
        {"after 6 hours a store failure is logged", 1, true, true, 1, 1},
        {"then a transform failure is quiet", HOUR, false, false, 1, 1},
        {"6 hours later both fail: only the first line", 6 * HOUR, false, true, 2, 1},
    };
    std::int64_t revision = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        m_now += step.advance;
        // A file where the directory should be: the store's directory check refuses it.
        fs::remove_all(m_groupDirectory);
        if (step.storeFails) {
            pathtest::writeFile(m_groupDirectory, "in the way");
        } else {
            fs::create_directory(m_groupDirectory);
        }
        // A new revision each time, so that each response is an update; the same revision might be
        // passed over without a transformation or a save.
        Received received(++revision, step.validJson ? R"({"ok": 1})" : "nope");
        store->handleConfigurationResponse(response(&received.message), States::PERIODIC_REQUEST);
        // The update holds in memory whatever failed.
        EXPECT_EQ(held(*store), (std::pair<std::int64_t, std::string>{
                                    revision, step.validJson ? R"({"ok":1})" : "{}"}));
        EXPECT_EQ(transformFailures(), step.transformLines);
        EXPECT_EQ(storeFailures(), step.storeLines);
    }
}

} // namespace runtimeconfigurationtest
