/*
 * Builds declarative grouping configurations as CBOR trees, encodes them to bytes, parses those
 * bytes into a DpgConfig and checks the fields, the log messages and the matches found for made-up
 * processes. Data takes one path: detection maps go into technology maps, config wraps them with a
 * revision and encodes the whole, parse turns the bytes into an owning pointer, and Match runs the
 * parsed configuration against a Process. A match points into the configuration it came from, so
 * the configuration has to live as long as the match is read. The last tests go through files
 * instead, covering the lookup beside the agent's configuration file and the refusal of unsuitable
 * paths.
 */
#include "CLogCapture.h"
#include "CborTestSupport.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/DeclarativeGrouping.h>
#include <zarudazuzidavazir/pg/PgIdRules.h>

#include <cbor.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dpgtest {

using namespace cbortest;

// A detection map: the extra entries, then pgname and report unless given (the first of
// equal keys counts), and the rules.
cbor_item_t* detection(std::vector<std::pair<std::string, cbor_item_t*>> extra,
                       cbor_item_t* rules = nullptr)
{
    // The caller's entries stay in front of the defaults. A detection needs an id or group id
    // sources to parse, and this helper adds neither, so each caller that expects success passes
    // one of them in extra.
    std::vector<std::pair<std::string, cbor_item_t*>> entries = std::move(extra);
    // Looks at entries by reference, so a default is left out when the caller gave the same key. A
    // test for a missing pgname can therefore not use this helper and has to build its map by
    // hand.
    const auto has = [&](const char* key) {
        for (const auto& entry : entries) {
            if (entry.first == key) {
                return true;
            }
        }
        return false;
    };
    if (!has("pgname")) {
        entries.emplace_back("pgname", text("Shop"));
    }
    if (!has("report")) {
        entries.emplace_back("report", text("always"));
    }
    // Null stands for the default rule, which holds for processes whose executable is python3. An
    // empty array is not null and is kept, which is how the test of empty rules gets its input.
    if (rules == nullptr) {
        rules = array({selector("executable", {{"eq", text("python3")}})});
    }
    entries.emplace_back("rules", rules);
    return map(std::move(entries));
}

// Each element of the top-level rules array is a map with the single key technology, whose value
// carries the name and the detections. The extra level is part of the format, so it must not be
// flattened here.
cbor_item_t* technology(const std::string& name, std::vector<cbor_item_t*> detections)
{
    return map(
        {{"technology", map({{"name", text(name)}, {"detection", array(std::move(detections))}})}});
}

// Without an explicit revision the document carries 3. Callers pass their own item when the
// revision is what they check, including items of a type that the parser has to refuse.
std::vector<uint8_t> config(std::vector<cbor_item_t*> technologies, cbor_item_t* revision = nullptr)
{
    return encode(map({{"revision", revision != nullptr ? revision : cbor_build_uint8(3)},
                       {"rules", array(std::move(technologies))}}));
}

// Lets a unique_ptr release the configuration through the library's own function. unique_ptr skips
// the deleter for a null pointer, so a failed parse needs no special handling in the tests.
struct ConfigDeleter {
    void operator()(DpgConfig* config) const { dpg_freeConfig(config); }
};
using Config = std::unique_ptr<DpgConfig, ConfigDeleter>;

// An empty vector may hand over a null data pointer together with size 0, and the broken-bytes
// test relies on the parser taking that as a failed parse.
Config parse(const std::vector<uint8_t>& bytes)
{
    return Config(dpg_parseConfig(bytes.data(), bytes.size()));
}

// A calculation context over a process described by its executable, arguments and environment.
class Process {
public:
    // Takes its strings by value and moves them into members, because the context built here holds
    // only raw pointers to them. The default group type 30 differs from the 1 that
    // PROCESS_TYPE_JAVA selects, so detections limited to Java pass over a default process.
    Process(std::string exePath, std::vector<std::string> arguments,
            std::vector<std::string> environment, uint32_t processGroupType = 30)
        : m_exePath(std::move(exePath)), m_arguments(std::move(arguments)),
          m_environment(std::move(environment))
    {
        // Pointers are taken from the members after the move, not from the parameters. A short
        // string keeps its characters inside the object, so a pointer into a parameter would
        // dangle once the constructor returns. For the same reason the two string vectors must not
        // change after this point.
        for (auto& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        // The argument and environment arrays carry no length and end with a null pointer, as in
        // execve, so a reader knows where to stop. With no arguments the array is just this
        // terminator.
        m_argv.push_back(nullptr);
        for (auto& variable : m_environment) {
            m_envp.push_back(variable.data());
        }
        m_envp.push_back(nullptr);
        m_input.exePath = m_exePath.data();
        m_input.commandLine = m_argv.data();
        m_input.environment = m_envp.data();
        m_result.processGroupType = processGroupType;
        m_ctx.input = &m_input;
        m_ctx.result = &m_result;
    }
    // Releases the items that tests add through pg_addGroupIdItem and pg_addNodeIdItem. The result
    // structure itself is a member and is not freed.
    ~Process() { processgroupid_freeResultItems(&m_result); }
    // The input and the context hold addresses inside this very object, so a copy would point at
    // the original's strings and both destructors would free the same items.
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    PgIdContext* ctx() { return &m_ctx; }
    ProcessGroupIdResult* result() { return &m_result; }

    // Java system properties as the calculation's property reader answers them.
    void setProperties(std::map<std::string, std::string> properties)
    {
        // The reader gets this object as its data pointer, so the Process must outlive each use of
        // the context. Until this is called the context has no reader, a state that the property
        // value test checks on purpose.
        m_properties = std::move(properties);
        m_ctx.propertyReader = &Process::readProperty;
        m_ctx.propertyReaderData = this;
    }

private:
    // Static, because the context stores a plain function pointer; the object arrives through
    // data. A hit is returned as a malloc'ed copy for the caller to free, an unknown name as null.
    // Names are compared exactly, case included.
    static char* readProperty(void* data, const char* name)
    {
        const auto& properties = static_cast<Process*>(data)->m_properties;
        const auto found = properties.find(name);
        return found != properties.end() ? strdup(found->second.c_str()) : nullptr;
    }

    std::string m_exePath;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
    std::map<std::string, std::string> m_properties;
    // The braces zero the three structures, so fields the constructor does not set, such as the
    // property reader, start out null instead of undefined.
    PgIdInput m_input{};
    ProcessGroupIdResult m_result{};
    PgIdContext m_ctx{};
};

// The match of a configuration for a process, released at the end.
struct Match {
    // The technology and detection in the value are pointers into config, not copies. Declare a
    // Match after its Config and its Process so that it is destroyed before them.
    Match(const DpgConfig* config, Process& process) : value(dpg_findMatch(config, process.ctx()))
    {
    }
    ~Match() { dpg_freeMatch(&value); }
    // The value owns the id texts that dpg_freeMatch releases, so a copy would release them a
    // second time.
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;
    DpgMatch value;
};

// The first detection sets nearly every optional key and the second leaves most of them out, so
// one document shows both the values that are read and the defaults. Revision 70000 does not fit
// in 16 bits and would show up if it were narrowed, and unknownKey has to be skipped without
// failing the parse.
TEST(DeclarativeGrouping, ParsesEveryFieldOfAConfiguration)
{
    const Config parsed = parse(encode(map({
        {"revision", cbor_build_uint32(70000)},
        {"unknownKey", text("ignored")},
        {"rules",
         array({map({{"technology",
                      map({{"name", text("Celery")},
                           {"objectId", text("OBJ-1")},
                           {"detection",
                            array({
                                map({{"id", text("fixed")},
                                     {"pgname", text("Workers")},
                                     {"report", text("never")},
                                     {"processType", text("process_type_java")},
                                     {"standaloneRule", boolean(false)},
                                     {"instanceId",
                                      array({selector("ENVIRONMENT_VARIABLE",
                                                      {{"name", text("POOL")},
                                                       {"from", text("<")},
                                                       {"to", text(">")},
                                                       {"ignoreNumbers", boolean(false)}})})},
                                     {"rules", array({selector("executablePath",
                                                               {{"suffix", text("/java")},
                                                                {"caseSensitive", boolean(true)}}),
                                                      selector("commandLine",
                                                               {{"contains", text("celery")}}),
                                                      selector("kubernetes_namespace",
                                                               {{"prefix", text("prod")}})})}}),
                                detection({{"processType", text("PROCESS_TYPE_MYSQL")},
                                           {"groupId", array({selector("EXE_PATH", {})})}}),
                            })}})}})})},
    })));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->revision, 70000u);
    ASSERT_EQ(parsed->technologyCount, 1u);
    const DpgTechnology& tech = parsed->technologies[0];
    EXPECT_STREQ(tech.name, "Celery");
    EXPECT_STREQ(tech.objectId, "OBJ-1");
    ASSERT_EQ(tech.detectionCount, 2u);

    const DpgDetection& first = tech.detections[0];
    EXPECT_STREQ(first.id, "fixed");
    EXPECT_STREQ(first.pgName, "Workers");
    EXPECT_EQ(first.report, DPG_REPORT_NEVER);
    EXPECT_EQ(first.processGroupType, 1) << "process type JAVA selects Java, name case ignored";
    EXPECT_EQ(first.standaloneRule, 0);
    ASSERT_EQ(first.matcherCount, 3u);
    // Selectors are accepted in more than one spelling: executablePath here and EXE_PATH in the
    // second detection are both valid, and kubernetes_namespace is recognised in lower case. What
    // has no input key of its own, like the command line, is told apart by customKind.
    EXPECT_EQ(first.matchers[0].selector.key, uint32_t(PG_ID_CALC_INPUT_KEY_EXE_PATH));
    EXPECT_EQ(first.matchers[0].matchType, DPG_MATCH_SUFFIX);
    EXPECT_EQ(first.matchers[0].caseSensitive, 1);
    EXPECT_EQ(first.matchers[1].selector.customKind, DPG_CUSTOM_COMMAND_LINE);
    EXPECT_EQ(first.matchers[1].matchType, DPG_MATCH_CONTAINS);
    // This matcher gives no caseSensitive, so comparison ignores case unless a configuration asks
    // otherwise.
    EXPECT_EQ(first.matchers[1].caseSensitive, 0);
    EXPECT_EQ(first.matchers[2].selector.key, uint32_t(PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE));
    EXPECT_EQ(first.matchers[2].matchType, DPG_MATCH_PREFIX);
    // A fixed id is enough for a detection, so a missing groupId gives zero sources rather than a
    // failure.
    EXPECT_EQ(first.groupIdSourceCount, 0u);
    ASSERT_EQ(first.instanceIdSourceCount, 1u);
    EXPECT_EQ(first.instanceIdSources[0].selector.customKind, DPG_CUSTOM_ENVIRONMENT_VARIABLE);
    EXPECT_STREQ(first.instanceIdSources[0].name, "POOL");
    EXPECT_STREQ(first.instanceIdSources[0].from, "<");
    EXPECT_STREQ(first.instanceIdSources[0].to, ">");
    EXPECT_EQ(first.instanceIdSources[0].ignoreNumbers, 0);

    const DpgDetection& second = tech.detections[1];
    EXPECT_EQ(second.id, nullptr);
    EXPECT_EQ(second.report, DPG_REPORT_ALWAYS);
    EXPECT_EQ(second.processGroupType, 0) << "a process type without a group type selects any";
    EXPECT_EQ(second.standaloneRule, 1) << "missing standaloneRule counts as true";
    ASSERT_EQ(second.groupIdSourceCount, 1u);
    // A source without ignoreNumbers masks digits by default, the opposite of the false given
    // explicitly for POOL above.
    EXPECT_EQ(second.groupIdSources[0].ignoreNumbers, 1);
    EXPECT_EQ(second.groupIdSources[0].from, nullptr);
}

// A double is cut towards zero, so 5.9 reads as 5. Near 2^64 neighbouring doubles lie 2048 apart,
// which makes 18446744073709549568 the largest that still fits, while 2^64 itself must be refused
// before the conversion, since converting an out-of-range double to an integer is undefined
// behaviour in C and C++.
TEST(DeclarativeGrouping, RevisionIsAnUnsignedIntegerOrADoubleInRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // A maker function instead of a finished item, so each row builds its CBOR value only when
        // its turn comes. Rows that ignore the argument have a fixed value; cbor_build_negint8(0)
        // stands for -1, because CBOR stores a negative integer n as -1 - n.
        cbor_item_t* (*make)(double);
        double value;
        bool parses;
        uint64_t revision;
    } cases[] = {
        {"uint", [](double) { return cbor_build_uint64(UINT64_MAX); }, 0, true, UINT64_MAX},
        {"double truncated", [](double v) { return cbor_build_float8(v); }, 5.9, true, 5},
        {"largest double below 2^64", [](double v) { return cbor_build_float8(v); },
         18446744073709549568.0, true, 18446744073709549568u},
        {"2^64", [](double v) { return cbor_build_float8(v); }, 18446744073709551616.0, false, 0},
        {"negative", [](double v) { return cbor_build_float8(v); }, -1.0, false, 0},
        {"NaN", [](double v) { return cbor_build_float8(v); }, nan, false, 0},
        {"infinity", [](double v) { return cbor_build_float8(v); }, INFINITY, false, 0},
        {"negative integer", [](double) { return cbor_build_negint8(0); }, 0, false, 0},
        {"text", [](double) { return text("5"); }, 0, false, 0},
    };
    for (const auto& c : cases) {
        // Constructed anew for each row, so a message logged by an earlier row cannot satisfy the
        // check of a later one.
        clogtest::CLogCapture log;
        const Config parsed =
            parse(config({technology("T", {detection({{"id", text("x")}})})}, c.make(c.value)));
        EXPECT_EQ(parsed != nullptr, c.parses) << c.name;
        if (parsed != nullptr) {
            EXPECT_EQ(parsed->revision, c.revision) << c.name;
        } else {
            EXPECT_TRUE(log.contains("[DPG] Failed reading revision")) << c.name;
        }
    }
    // A double out of range leaves its own message, more precise than the general one checked in
    // the loop.
    clogtest::CLogCapture log;
    EXPECT_EQ(parse(config({}, cbor_build_float8(-1.0))), nullptr);
    EXPECT_TRUE(log.contains("[DPG] Revision double value is out of uint64_t range"));
}

// Each row pairs broken input with a fragment of the message it must log, so a row fails if the
// bytes are refused for another reason than the intended one.
TEST(DeclarativeGrouping, BrokenBytesGiveNoConfiguration)
{
    std::vector<uint8_t> valid = config({technology("T", {detection({{"id", text("x")}})})});
    std::vector<uint8_t> truncated(valid.begin(), valid.end() - 3);
    // Heads that claim far more items than the input holds, or nest deeper than any configuration.
    const std::vector<uint8_t> hugeArray = {0x9b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> hugeMap = {0xba, 0x10, 0x00, 0x00, 0x00};
    // Claims far more text than the single byte that follows. Unlike the oversized array and map,
    // it is reported as data that ends too early, not as too large.
    const std::vector<uint8_t> hugeString = {0x7a, 0x10, 0x00, 0x00, 0x00, 'a'};
    // Each repeated byte opens one more level and the last byte is the innermost value, giving
    // 100000 levels from about 100 kB of input. A decoder that recursed per level without a limit
    // could exhaust the stack.
    std::vector<uint8_t> deepArrays(100000, 0x81);
    deepArrays.push_back(0x01);
    std::vector<uint8_t> deepTags(100000, 0xc0);
    deepTags.push_back(0x01);
    // These arrays are never closed, so the input is incomplete as well. The expected message is
    // still the one about nesting, which shows that the depth is refused before the end of the
    // data is reached.
    std::vector<uint8_t> deepIndefinite(100000, 0x9f);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "[DPG] Declarative Grouping ("},
        {"truncated", truncated, "error: unexpected end of data"},
        {"reserved head", {0x1c}, "error: malformed data"},
        {"stray break", {0xff}, "[DPG] Declarative Grouping ("},
        {"huge array", hugeArray, "too large or nested too deeply"},
        {"huge map", hugeMap, "too large or nested too deeply"},
        {"huge string", hugeString, "unexpected end of data"},
        {"deep arrays", deepArrays, "too large or nested too deeply"},
        {"deep tags", deepTags, "too large or nested too deeply"},
        {"deep indefinite arrays", deepIndefinite, "too large or nested too deeply"},
        {"root is an array", encode(array({})),
         "[DPG] Declarative Grouping parser - invalid config"},
        {"no rules", encode(map({{"revision", cbor_build_uint8(1)}})),
         "[DPG] Failed reading declarative rules"},
        {"rules not an array",
         encode(map({{"revision", cbor_build_uint8(1)}, {"rules", text("x")}})),
         "[DPG] Failed reading declarative rules"},
    };
    for (const auto& c : cases) {
        clogtest::CLogCapture log;
        EXPECT_EQ(parse(c.bytes), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
}

// The limit is inclusive: 4194304 bytes, or 4 MiB, still parse, and one byte more is refused on
// the size alone.
TEST(DeclarativeGrouping, RefusesConfigurationsAboveTheSizeLimit)
{
    // A valid document padded behind its end: only the size decides.
    std::vector<uint8_t> bytes = config({technology("T", {detection({{"id", text("x")}})})});
    const size_t validSize = bytes.size();
    bytes.resize(DPG_CONFIG_MAX_SIZE, 0);
    EXPECT_NE(parse(bytes), nullptr) << "trailing bytes behind the document are not read";
    bytes.push_back(0);
    clogtest::CLogCapture log;
    EXPECT_EQ(parse(bytes), nullptr);
    EXPECT_TRUE(log.contains("[DPG] Config size: 4194305 bytes exceeds maximal size: 4194304, "
                             "it will not be parsed"));
    EXPECT_GT(validSize, 0u);
}

// An empty rules array is a valid configuration with zero technologies, unlike a missing one,
// which gives no configuration at all. Callers therefore cannot read a non-null result as having
// something to match.
TEST(DeclarativeGrouping, EmptyRulesGiveAConfigurationWithoutTechnologies)
{
    clogtest::CLogCapture log;
    const Config parsed = parse(config({}, cbor_build_uint8(9)));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->revision, 9u);
    EXPECT_EQ(parsed->technologyCount, 0u);
    EXPECT_TRUE(log.contains("[DPG] Declarative config has no rules"));

    const Config noDetections = parse(config({technology("T", {})}));
    ASSERT_NE(noDetections, nullptr);
    EXPECT_EQ(noDetections->technologies[0].detectionCount, 0u);
}

// Parsing stops at the first technology that fails and keeps those before it. With First, Broken
// and Third only First remains; Third is lost although it is well formed. The order of
// technologies in a document therefore decides how much survives a fault.
TEST(DeclarativeGrouping, AFailingTechnologyDropsItselfAndTheRest)
{
    const auto good = [](const char* name) {
        return technology(name, {detection({{"id", text(name)}})});
    };
    // Built without the detection helper, which would add the missing rules.
    const auto withoutRules = [] {
        return technology(
            "Broken", {map({{"id", text("x")}, {"pgname", text("n")}, {"report", text("auto")}})});
    };
    clogtest::CLogCapture log;
    const Config parsed = parse(config({good("First"), withoutRules(), good("Third")}));
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(parsed->technologyCount, 1u);
    EXPECT_STREQ(parsed->technologies[0].name, "First");
    // The three messages follow the fault outwards, from the detection map to the detection and
    // then the technology. Both numbers count from zero, so Broken, the second technology, is
    // number 1.
    EXPECT_TRUE(log.contains("[DPG] Failed to get \"sources\" element in detection map"));
    EXPECT_TRUE(log.contains("[DPG] Failed to parse detection number 0, technology Broken"));
    EXPECT_TRUE(log.contains("[DPG] Failed to parse technology number 1"));

    EXPECT_EQ(parse(config({withoutRules(), good("Second")})), nullptr)
        << "no technology before the failing one: no configuration";
}

// Each row breaks one thing in the only technology of a document, so the parse gives null and the
// log has to name the cause. An empty id counts as none, and id sources are checked even when a
// fixed id is present, as the row with the unnamed instance property shows.
TEST(DeclarativeGrouping, DetectionFaultsFailTheTechnology)
{
    // Too long for a pgname: it is refused with the same message as a missing one, not shortened.
    const std::string longName(100, 'n');
    const struct {
        const char* name;
        cbor_item_t* detection;
        const char* message;
    } cases[] = {
        {"pgname missing",
         map({{"id", text("x")},
              {"report", text("always")},
              {"rules", array({selector("executable", {{"eq", text("a")}})})}}),
         "[DPG] Failed to get \"pgname\" element in detection map"},
        {"pgname of 100 bytes", detection({{"id", text("x")}, {"pgname", text(longName)}}),
         "[DPG] Failed to get \"pgname\" element in detection map"},
        {"report unknown", detection({{"id", text("x")}, {"report", text("sometimes")}}),
         "[DPG] Failed to get convert \"report\" string to an enum"},
        {"process type unknown",
         detection({{"id", text("x")}, {"processType", text("PROCESS_TYPE_COBOL")}}),
         "[DPG] Failed to get \"processType\" element in detection map"},
        {"neither id nor group id sources", detection({{"id", text("")}}),
         "[DPG] Invalid group definition - both id and groupIdSources are empty"},
        {"group id not an array", detection({{"groupId", text("x")}}),
         "[DPG] Failed to parse group id sources"},
        {"rules empty", detection({{"id", text("x")}}, array({})),
         "[DPG] Detection rules array is empty"},
        {"matcher not a map", detection({{"id", text("x")}}, array({text("executable")})),
         "detection rules are not a map"},
        {"selector empty",
         detection({{"id", text("x")}}, array({selector("", {{"eq", text("a")}})})),
         "[DPG] Empty property selector"},
        {"selector unknown",
         detection({{"id", text("x")}}, array({selector("NO_SUCH_KEY", {{"eq", text("a")}})})),
         "[DPG] Failed to parse property selector NO_SUCH_KEY"},
        {"custom entry without a kind",
         detection({{"id", text("x")}}, array({selector("CUSTOM_ENTRY", {{"eq", text("a")}})})),
         "[DPG] Unknown custom property selector: CUSTOM_ENTRY"},
        {"matcher without a match type",
         detection({{"id", text("x")}}, array({selector("executable", {{"like", text("a")}})})),
         "[DPG] Failed to find eq, contains, prefix or suffix element"},
        {"command-line id source", detection({{"groupId", array({selector("commandLine", {})})}}),
         "command_line_single_argument is not supported"},
        {"variable id source without a name",
         detection({{"groupId", array({selector("ENVIRONMENT_VARIABLE", {{"name", text("")}})})}}),
         "[DPG] invalid id source - failed to get name"},
        {"property id source without a name",
         detection({{"instanceId", array({selector("JAVA_SYS_PROP", {})})}, {"id", text("x")}}),
         "[DPG] invalid id source - failed to get name"},
    };
    for (const auto& c : cases) {
        clogtest::CLogCapture log;
        EXPECT_EQ(parse(config({technology("T", {c.detection})})), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
        EXPECT_TRUE(log.contains("[DPG] Failed to parse technology number 0")) << c.name;
    }
}

// Only a CBOR boolean changes a flag. Zero as a double or half float, null and the text false
// might all pass for false, yet standaloneRule stays 1, and the parse does not fail over them.
TEST(DeclarativeGrouping, FlagsOfAnotherTypeKeepTheirDefaults)
{
    // The unary plus turns each lambda into a plain function pointer, which gives the braced list
    // a single element type. make is called twice per round because the two flags each need an
    // item of their own.
    for (cbor_item_t* (*make)() :
         {+[] { return cbor_build_float8(0.0); }, +[] { return cbor_build_float2(0.0f); },
          +[] { return cbor_new_null(); }, +[] { return text("false"); }}) {
        const Config parsed = parse(config({technology(
            "T", {detection({{"id", text("x")}, {"standaloneRule", make()}},
                            array({selector("executable",
                                            {{"eq", text("a")}, {"caseSensitive", make()}})}))})}));
        ASSERT_NE(parsed, nullptr);
        const DpgDetection& detection = parsed->technologies[0].detections[0];
        EXPECT_EQ(detection.standaloneRule, 1);
        EXPECT_EQ(detection.matchers[0].caseSensitive, 0);
    }
}

// CBOR allows a text of indefinite length, sent as a series of chunks. The parser has to join
// them, so Sh and op give the id Shop.
TEST(DeclarativeGrouping, ReadsTextsWrittenInChunks)
{
    cbor_item_t* chunked = cbor_new_indefinite_string();
    // Adding a chunk takes a reference of its own, so cbor_move gives up the one held here;
    // without it each chunk would leak.
    cbor_string_add_chunk(chunked, cbor_move(text("Sh")));
    cbor_string_add_chunk(chunked, cbor_move(text("op")));
    const Config parsed = parse(config({technology("T", {detection({{"id", chunked}})})}));
    ASSERT_NE(parsed, nullptr);
    EXPECT_STREQ(parsed->technologies[0].detections[0].id, "Shop");
}

// Technologies and their detections are tried in document order. A detection wins only if its
// process type fits, all its matchers hold and its sources yield a group id; otherwise the search
// goes on. In a rule, an ENVIRONMENT_VARIABLE selector is compared with the variable's name, so eq
// HOME holds whatever value HOME has.
TEST(DeclarativeGrouping, MatchersSelectTheFirstDetectionThatYieldsAGroupId)
{
    const Config parsed = parse(config({
        technology("Java only",
                   {detection({{"id", text("java")}, {"processType", text("PROCESS_TYPE_JAVA")}},
                              array({selector("executable", {{"prefix", text("PY")}})}))}),
        technology("Workers",
                   {
                       // Holds, but the variable is missing: no group id text, go on.
                       detection({{"groupId", array({selector("ENVIRONMENT_VARIABLE",
                                                              {{"name", text("MISSING")}})})}},
                                 array({selector("ENVIRONMENT_VARIABLE", {{"eq", text("HOME")}})})),
                       detection({{"id", text("home")}},
                                 array({selector("ENVIRONMENT_VARIABLE", {{"eq", text("HOME")}}),
                                        selector("commandLine", {{"suffix", text("WORKER.PY")}})})),
                   }),
    }));
    ASSERT_NE(parsed, nullptr);

    // The Java detection is passed over for its process type although its prefix PY fits python3.
    // The first Workers detection then gives no id text, and the second holds because the joined
    // command line ends in worker.py, case ignored.
    Process python("/usr/bin/python3", {"python3", "/srv/worker.py"}, {"HOME=/anything"});
    {
        const Match match(parsed.get(), python);
        ASSERT_TRUE(dpg_isMatched(&match.value));
        EXPECT_STREQ(match.value.technology->name, "Workers");
        // Compares addresses: the match refers to the detection inside the parsed configuration.
        EXPECT_EQ(match.value.detection, &parsed->technologies[1].detections[1]);
        EXPECT_STREQ(match.value.groupIdText, "home");
        EXPECT_STREQ(match.value.groupIdDisplayText, "home");
        EXPECT_EQ(match.value.instanceIdText, nullptr);
    }
    // The same executable with group type 1 stops at the first technology, so Workers is never
    // reached.
    Process java("/usr/bin/python3", {"python3"}, {}, 1);
    {
        const Match match(parsed.get(), java);
        ASSERT_TRUE(dpg_isMatched(&match.value)) << "the type limit lets a Java process through";
        EXPECT_STREQ(match.value.groupIdText, "java");
    }
    // HOMEDIR begins with HOME, but eq needs the whole name, so neither Workers detection holds.
    Process noHome("/usr/bin/python3", {"python3", "/srv/worker.py"}, {"HOMEDIR=/x"});
    {
        const Match match(parsed.get(), noHome);
        EXPECT_FALSE(dpg_isMatched(&match.value));
        EXPECT_EQ(match.value.technology, nullptr);
        EXPECT_EQ(match.value.groupIdText, nullptr);
    }
}

// All patterns are tried against python3.11, the last component of the path. The suffix 3.1 fails
// because the name ends in .11, eq python3 fails because eq needs the full text, and an empty
// pattern is contained in any value, even with case respected.
TEST(DeclarativeGrouping, MatchTypesAndCaseSensitivity)
{
    const struct {
        const char* type;
        const char* pattern;
        bool caseSensitive;
        bool holds;
    } cases[] = {
        {"eq", "python3.11", false, true}, {"eq", "PYTHON3.11", false, true},
        {"eq", "PYTHON3.11", true, false}, {"eq", "python3", false, false},
        {"prefix", "PYTH", false, true},   {"prefix", "PYTH", true, false},
        {"suffix", ".11", true, true},     {"suffix", "3.1", false, false},
        {"contains", "ON3", false, true},  {"contains", "ON3", true, false},
        {"contains", "", true, true},
    };
    Process process("/opt/py/bin/python3.11", {"python3.11"}, {});
    for (const auto& c : cases) {
        const Config parsed = parse(config({technology(
            "T", {detection({{"id", text("x")}},
                            array({selector("executable",
                                            {{c.type, text(c.pattern)},
                                             {"caseSensitive", boolean(c.caseSensitive)}})}))})}));
        ASSERT_NE(parsed, nullptr);
        const Match match(parsed.get(), process);
        EXPECT_EQ(dpg_isMatched(&match.value), c.holds)
            << c.type << " " << c.pattern << (c.caseSensitive ? " (case)" : "");
    }
}

// Looks up one value per kind of source: the input for the executable and the command line, the
// environment, the items already collected in the result, and the property reader.
TEST(DeclarativeGrouping, PropertyValuesComeFromTheInputTheEnvironmentAndTheItems)
{
    Process process("/opt/app/bin/server", {"server", "--port", "8080"},
                    {"ZEMBO_CLUSTER_ID=c1", "ZQ_NODE_ID=", "Region=eu"});
    // One item goes to the group id and one to the node id list, since a lookup has to find values
    // in both.
    pg_addGroupIdItem(process.ctx(), PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, "com.shop.Main");
    pg_addNodeIdItem(process.ctx(), PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, "--port 8080");
    process.setProperties({{"app.name", "shop"}});

    // Turns null into the text (null), so a missing value can be compared like any other, and
    // frees the returned text, which belongs to the caller.
    const auto value = [&](uint32_t key, int32_t kind, const char* name, bool caseSensitive) {
        const DpgPropertySelector selector{key, kind};
        char* text = dpg_getPropertyValue(process.ctx(), &selector, name, caseSensitive);
        std::string result = text != nullptr ? text : "(null)";
        std::free(text);
        return result;
    };
    constexpr uint32_t custom = PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY;
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_EXE_NAME, 0, nullptr, false), "server");
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_EXE_PATH, 0, nullptr, false), "/opt/app/bin/server");
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID, 0, nullptr, false), "c1");
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_ZEMBO_NODE_ID, 0, nullptr, false), "(null)")
        << "an empty variable counts as unset";
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, 0, nullptr, false), "com.shop.Main");
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, 0, nullptr, false), "--port 8080");
    EXPECT_EQ(value(PG_ID_CALC_INPUT_KEY_CATALINA_BASE, 0, nullptr, false), "(null)");
    // The flag governs the variable's name here: REGION finds Region=eu only while case is
    // ignored.
    EXPECT_EQ(value(custom, DPG_CUSTOM_ENVIRONMENT_VARIABLE, "REGION", false), "eu");
    EXPECT_EQ(value(custom, DPG_CUSTOM_ENVIRONMENT_VARIABLE, "REGION", true), "(null)");
    EXPECT_EQ(value(custom, DPG_CUSTOM_JAVA_SYS_PROP, "app.name", true), "shop");
    EXPECT_EQ(value(custom, DPG_CUSTOM_COMMAND_LINE, nullptr, true), "server --port 8080");
    {
        clogtest::CLogCapture log;
        EXPECT_EQ(value(custom, DPG_CUSTOM_JAVA_SYS_PROP, "", true), "(null)");
        EXPECT_TRUE(
            log.contains("[DPG] Custom prop other than command line with empty name/content"));
        // The name is not empty, so the check for empty names cannot be what refuses this
        // unsupported kind.
        EXPECT_EQ(value(custom, 7, "x", true), "(null)");
        EXPECT_TRUE(log.contains("[DPG] Unsupported custom input data used: 7"));
    }

    Process withoutReader("/bin/x", {"x"}, {});
    clogtest::CLogCapture log;
    const DpgPropertySelector property{custom, DPG_CUSTOM_JAVA_SYS_PROP};
    EXPECT_EQ(dpg_getPropertyValue(withoutReader.ctx(), &property, "app.name", true), nullptr);
    EXPECT_TRUE(log.contains("[DPG] Cannot get java property, jvm args not set"));
    // A context without a result has no items to search; the lookup has to log that and return
    // null instead of following the null pointer.
    PgIdContext noResult{};
    const DpgPropertySelector item{PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, 0};
    EXPECT_EQ(dpg_getPropertyValue(&noResult, &item, nullptr, true), nullptr);
    EXPECT_TRUE(log.contains("[DPG] Suspicious, result pointer not set"));
}

// Sources are joined with single spaces, named ones as name=value. For the group id, APP keeps x1y
// because masking is off, svc is cut from name[orders-42]tail to orders-42 and masked to orders-*,
// the empty variable drops out without leaving a gap, and run1 stands alone as it has no name.
TEST(DeclarativeGrouping, IdTextsNameTheirSourcesAndCutAndMaskTheValues)
{
    const Config parsed = parse(config({technology(
        "T", {detection(
                 {{"groupId",
                   array({selector("ENVIRONMENT_VARIABLE",
                                   {{"name", text("APP")}, {"ignoreNumbers", boolean(false)}}),
                          selector("JAVA_SYS_PROP",
                                   {{"name", text("svc")}, {"from", text("[")}, {"to", text("]")}}),
                          selector("ENVIRONMENT_VARIABLE", {{"name", text("EMPTY")}}),
                          selector("EXE_NAME", {{"ignoreNumbers", boolean(false)}})})},
                  {"instanceId", array({selector("ENVIRONMENT_VARIABLE", {{"name", text("APP")}}),
                                        selector("executablePath",
                                                 {{"from", text("/opt/")}, {"to", text("/")}})})}},
                 array({selector("executable", {{"eq", text("run1")}})}))})}));
    ASSERT_NE(parsed, nullptr);
    Process process("/opt/shop2/bin/run1", {"run1"}, {"APP=x1y", "EMPTY=", "app=lower"});
    process.setProperties({{"svc", "name[orders-42]tail"}});
    const Match match(parsed.get(), process);
    ASSERT_TRUE(dpg_isMatched(&match.value));
    EXPECT_STREQ(match.value.groupIdText, "APP=x1y svc=orders-* run1");
    // The display text is the same list of values without their names.
    EXPECT_STREQ(match.value.groupIdDisplayText, "x1y orders-* run1");
    // Masking is on by default here, so x1y becomes x*y, and the path is cut between /opt/ and the
    // next slash to shop2, then masked to shop*. A run of digits becomes one star, as 42 did
    // above.
    EXPECT_STREQ(match.value.instanceIdText, "APP=x*y shop*");
    EXPECT_STREQ(match.value.instanceIdDisplayText, "x*y shop*");
}

// The file is loaded first by its explicit path and then found through the directory of the
// agent's configuration file, whose location is redirected into the scratch directory. Revision 42
// shows that the same file was read each time.
TEST(DeclarativeGrouping, LoadsTheFileBesideTheProcessConfiguration)
{
    pathtest::ScratchDirectory scratch;
    const std::vector<uint8_t> bytes =
        config({technology("T", {detection({{"id", text("x")}})})}, cbor_build_uint8(42));
    const std::string path = scratch / DPG_CONFIG_FILE_NAME;
    pathtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
    {
        const Config loaded(pg_loadDeclarativeConfigFile(path.c_str()));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->revision, 42u);
    }

    const std::string conf = scratch / "zemboagentproc.conf";
    pathtest::writeFile(conf, "[general]\nrevision 1\n");
    pg_setAgentProcConfPathForTesting(conf.c_str());
    {
        const Config loaded(pg_loadDeclarativeConfig());
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->revision, 42u);
        // Held as a raw pointer and freed as a whole, because pg_freeGroupIdSettings also releases
        // the configuration inside. Wrapping that configuration in Config as well would free it
        // twice.
        PgIdSettings* settings = pg_loadGroupIdSettings();
        ASSERT_NE(settings, nullptr);
        ASSERT_NE(settings->declarativeConfig, nullptr) << "the settings own the configuration";
        EXPECT_EQ(settings->declarativeConfig->revision, 42u);
        pg_freeGroupIdSettings(settings);
    }
    // The grouping file is still in place, so a null configuration here can come only from the
    // switch in the settings.
    pathtest::writeFile(conf, "[general]\ndisableDeclarativeProcessGrouping on\n");
    {
        PgIdSettings* settings = pg_loadGroupIdSettings();
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->declarativeConfig, nullptr);
        pg_freeGroupIdSettings(settings);
    }
    // Without this, later tests would still look for the agent's configuration at this test's
    // scratch path.
    pg_setAgentProcConfPathForTesting(nullptr);
}

TEST(DeclarativeGrouping, FileFaultsGiveNoConfiguration)
{
    pathtest::ScratchDirectory scratch;
    clogtest::CLogCapture log;
    EXPECT_EQ(pg_loadDeclarativeConfigFile((scratch / "missing.cbor").c_str()), nullptr);
    EXPECT_FALSE(log.contains("missing.cbor")) << "a file without a size is skipped silently";

    const std::string large = scratch / "large.cbor";
    pathtest::writeFile(large, "");
    // Extends the file to one byte above the limit without writing any data, so the test stays
    // cheap and only the size can be the reason for the refusal.
    ASSERT_EQ(::truncate(large.c_str(), DPG_CONFIG_MAX_SIZE + 1), 0);
    EXPECT_EQ(pg_loadDeclarativeConfigFile(large.c_str()), nullptr);
    EXPECT_TRUE(log.contains("Dpg config file \"" + large + "\" exceeds size limit"));

    // The target is a valid configuration, so the failure that follows is due to the link alone.
    const std::string target = scratch / "target.cbor";
    const std::vector<uint8_t> bytes = config({technology("T", {detection({{"id", text("x")}})})});
    pathtest::writeFile(target, std::string(bytes.begin(), bytes.end()));
    const std::string link = scratch / "link.cbor";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(pg_loadDeclarativeConfigFile(link.c_str()), nullptr) << "links are not followed";
    // Error 40 is ELOOP on Linux, which open reports for a symbolic link when told not to follow
    // links. The number is specific to the platform.
    EXPECT_TRUE(log.contains("Could not open \"" + link + "\", error 40"));

    // A directory is refused with 22, EINVAL, so the log tells it apart from a link.
    EXPECT_EQ(pg_loadDeclarativeConfigFile(scratch.path().c_str()), nullptr);
    EXPECT_TRUE(log.contains("Could not open \"" + scratch.path().string() + "\", error 22"));
}

} // namespace dpgtest
