// The path, method, link, tag and trace-context exports called natively: their refusals before
// the agent has a tracing layer, the pointers a caller must not pass as null, and the exports
// that answer without the tracing core. What they do on a running core is the Python harness's
// part (test_tracing.py), against the test monitoring server.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/TracingExports.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <instrumentation/core/IMethodRegistry.h>
#include <util/Log.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"
#include "ExportTestSupport.h"

#include <zarudazuzidavazir/pg/Enrichment.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

// Natively calls tracing exports on agents in chosen states and compares the returned value, the
// out-arguments and the kept log lines with the neutral answer. An agent starts without a tracing
// layer; a test that has to get as far as the argument checks installs a PythonCorrelation with a
// null core, and one test halts the agent to see the answers after that. Most checks are tables of
// lambdas run by a loop. Out-arguments are filled beforehand with marker values, so a refused
// export that still wrote to one is noticed. Because log lines are counted exactly, the loops that
// count them clear the log before each row. The last tests cover exports that answer without a
// tracing layer: server ids, enrichment metadata and method registration.
extern "C" void kemu_run_cleanup(sorbanixpython::Cleanup*);
extern "C" bool kemu_halt_agent(technology::python::PythonAgent*);

namespace tracingexportstest {

namespace tp = technology::python;
using exporttestsupport::KeepingForkableLog;
using sorbanixpython::Cleanup;
using util::Log;

/// Marks an out-argument the export must leave alone.
Cleanup* const kUntouchedOwner = reinterpret_cast<Cleanup*>(0x5a5a);

using TracingExportsTest = exporttestsupport::AgentFixture;

/// One call of an export with arguments that would do real work on a running agent, and
/// whether every value it produced (result and out-arguments) is the neutral one.
struct ExportCall {
    // Goes into SCOPED_TRACE, so a failing row is reported with the name of its export.
    const char* name;
    // Takes the agent as a parameter instead of capturing one, so the same table can run against a
    // null handle, a fresh agent and a halted one.
    std::function<bool(tp::PythonAgent*)> neutral;
};

// Builds the rows by value. The lambdas run after this function has returned, so they may hold
// only static data or copies: tag and ids are static, and parent is captured as a pointer to a
// string literal, which lives as long as the program.
std::vector<ExportCall> everyTracingExport()
{
    // Static storage lets the lambdas name these arrays without capturing them, and keeps the
    // arrays valid once the function has returned.
    static const std::uint8_t tag[4] = {1, 2, 3, 4};
    static const std::uint64_t ids[2] = {7, 8};
    // A well-formed W3C traceparent: version 00, 32 hex digits of trace id, 16 of parent id, flags
    // 01. A refusal therefore cannot come from malformed text.
    const char* const parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    return {
        {"kemu_start_path", [](tp::PythonAgent* a) { return kemu_start_path(a, 0, 1) == 0; }},
        {"kemu_start_path_with_tags",
         [parent](tp::PythonAgent* a) {
             return kemu_start_path_with_tags(a, "tag", parent, "zq=1", 1) == 0;
         }},
        {"kemu_start_path_with_blob_tags",
         [parent](tp::PythonAgent* a) {
             return kemu_start_path_with_blob_tags(a, tag, 4, parent, "", 1) == 0;
         }},
        {"kemu_start_path_with_byte_tag",
         [](tp::PythonAgent* a) { return kemu_start_path_with_byte_tag(a, tag, 4, 1) == 0; }},
        {"kemu_start_path_with_server_id",
         [](tp::PythonAgent* a) { return kemu_start_path_with_server_id(a, 0, 1, 5) == 0; }},
        {"kemu_start_local_path",
         [](tp::PythonAgent* a) { return kemu_start_local_path(a, 3, 1) == 0; }},
        {"kemu_end_path",
         [](tp::PythonAgent* a) {
             // A void export has no result to compare, so the row returns true. What it still
             // proves is that the call comes back, and the log checks at the end of the test show
             // that it said nothing.
             kemu_end_path(a, 1);
             return true;
         }},
        {"kemu_is_ignored_path", [](tp::PythonAgent* a) { return !kemu_is_ignored_path(a, 1); }},
        {"kemu_signal_error",
         [](tp::PythonAgent* a) {
             kemu_signal_error(a, 1, 3);
             return true;
         }},
        {"kemu_report_error", [](tp::PythonAgent* a) { return !kemu_report_error(a, 1, 1, 7); }},
        {"kemu_method_enter", [](tp::PythonAgent* a) { return kemu_method_enter(a, 1, 7, 0) == 0; }},
        {"kemu_method_exit", [](tp::PythonAgent* a) { return !kemu_method_exit(a, 1, 1); }},
        {"kemu_method_exception",
         [](tp::PythonAgent* a) {
             kemu_method_exception(a, 1, 1);
             return true;
         }},
        {"kemu_add_autosensor_sample",
         [](tp::PythonAgent* a) { return !kemu_add_autosensor_sample(a, 1, 2, ids, 9); }},
        {"kemu_set_next_node_span_kind",
         [](tp::PythonAgent* a) {
             kemu_set_next_node_span_kind(a, 1, 0);
             return true;
         }},
        {"kemu_set_next_node_customservice",
         [](tp::PythonAgent* a) {
             kemu_set_next_node_customservice(a, 1, "service");
             return true;
         }},
        {"kemu_create_link", [](tp::PythonAgent* a) { return kemu_create_link(a, 1) == 0; }},
        {"kemu_create_local_link",
         [](tp::PythonAgent* a) { return kemu_create_local_link(a, 1, 1, false) == 0; }},
        {"kemu_duplicate_link", [](tp::PythonAgent* a) { return kemu_duplicate_link(a, 2) == 0; }},
        {"kemu_delete_link",
         [](tp::PythonAgent* a) {
             kemu_delete_link(a, 2);
             return true;
         }},
        {"kemu_add_link", [](tp::PythonAgent* a) { return !kemu_add_link(a, 1, 2, 1, false); }},
        {"kemu_get_vostrelan_tag",
         [](tp::PythonAgent* a) {
             // The '#' detects a write that the result alone would hide: an export that returned 0
             // but stored an empty string would have put a terminator into buffer[0].
             char buffer[8] = "#";
             return kemu_get_vostrelan_tag(a, buffer, sizeof buffer, 2) == 0 && buffer[0] == '#';
         }},
        {"kemu_get_traceparent_tag",
         [](tp::PythonAgent* a) {
             char buffer[8] = "#";
             return kemu_get_traceparent_tag(a, buffer, sizeof buffer, 2) == 0 &&
                    buffer[0] == '#';
         }},
        {"kemu_get_tracestate_tag",
         [](tp::PythonAgent* a) {
             char buffer[8] = "#";
             return kemu_get_tracestate_tag(a, buffer, sizeof buffer, 2, true) == 0 &&
                    buffer[0] == '#';
         }},
        {"kemu_get_byte_tag",
         [](tp::PythonAgent* a) {
             // A non-zero marker, so that clearing the first byte counts as a write too.
             std::uint8_t buffer[8] = {0xee};
             return kemu_get_byte_tag(a, buffer, sizeof buffer, 2) == 0 && buffer[0] == 0xee;
         }},
        {"kemu_get_tracing_tags",
         [](tp::PythonAgent* a) {
             // The marker is not null, so an export that reset the owner to null on refusal would
             // fail the row as well as one that stored a real owner.
             Cleanup* owner = kUntouchedOwner;
             return kemu_get_tracing_tags(a, 2, true, &owner) == nullptr &&
                    owner == kUntouchedOwner;
         }},
        {"kemu_create_merged_trace_tags",
         [parent](tp::PythonAgent* a) {
             Cleanup* owner = kUntouchedOwner;
             return kemu_create_merged_trace_tags(a, 2, true, parent, "", &owner) == nullptr &&
                    owner == kUntouchedOwner;
         }},
        {"kemu_create_add_serialize_link",
         [parent](tp::PythonAgent* a) {
             Cleanup* owner = kUntouchedOwner;
             return kemu_create_add_serialize_link(a, 1, 1, true, 1, parent, "", &owner) ==
                        nullptr &&
                    owner == kUntouchedOwner;
         }},
        {"kemu_create_add_serialize_link_to_blob",
         [parent](tp::PythonAgent* a) {
             Cleanup* owner = kUntouchedOwner;
             // The sizes start at -5 and 99 instead of 0, so storing a harmless-looking 0 is
             // caught. The result must be false and the owner must keep its marker too.
             std::int32_t size = -5;
             std::uint8_t* blob = nullptr;
             std::size_t parentLength = 99;
             std::size_t stateLength = 99;
             const char* parentOut = nullptr;
             const char* stateOut = nullptr;
             return !kemu_create_add_serialize_link_to_blob(
                        a, 1, 1, true, 1, parent, "", &size, &blob, &parentLength, &parentOut,
                        &stateLength, &stateOut, &owner) &&
                    owner == kUntouchedOwner && size == -5 && parentLength == 99 &&
                    stateLength == 99 && blob == nullptr && parentOut == nullptr;
         }},
        {"kemu_create_response_headers",
         [](tp::PythonAgent* a) {
             Cleanup* owner = kUntouchedOwner;
             std::size_t count = 99;
             return kemu_create_response_headers(a, 1, &count, &owner) == nullptr &&
                    count == 99 && owner == kUntouchedOwner;
         }},
        {"kemu_set_response_tags",
         [](tp::PythonAgent* a) {
             kemu_set_response_tags(a, 1, "00-a-b-01", "x@zq");
             return true;
         }},
        {"kemu_get_trace_data",
         [](tp::PythonAgent* a) {
             // 33 and 17 bytes hold 32 and 16 hex digits plus the terminator. These capacities are
             // large enough, so the refusal has to come from the agent's state and not from the
             // buffers.
             char traceId[33] = "#";
             char spanId[17] = "#";
             // Starts as true, so an export that stored a default of false would be noticed.
             bool ignored = true;
             return !kemu_get_trace_data(a, 1, traceId, sizeof traceId, spanId, sizeof spanId,
                                         &ignored) &&
                    traceId[0] == '#' && spanId[0] == '#' && ignored;
         }},
    };
}

// Runs the table three times: with a null handle, with an agent that was created but not
// initialised, and with the same agent after a halt. The log is examined only at the end, so one
// line from any of the passes fails the test.
TEST_F(TracingExportsTest, EveryTracingExportRefusesSilentlyWithoutATracingLayer)
{
    const auto agent = makeAgent();
    // The precondition of the first pass: with a tracing layer present, the exports would go on to
    // their argument checks and could log severe lines.
    ASSERT_EQ(agent->correlation, nullptr);
    const auto calls = everyTracingExport();
    for (const ExportCall& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_TRUE(call.neutral(nullptr)) << "null handle";
        EXPECT_TRUE(call.neutral(agent.get())) << "created, not initialised";
    }
    // A failed initialisation leaves no tracing layer either: the same refusals. After a halt
    // every export refuses, those that need no tracing layer too.
    EXPECT_TRUE(kemu_halt_agent(agent.get()));
    for (const ExportCall& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_TRUE(call.neutral(agent.get())) << "halted";
    }
    // These three exports are left out of the table because they answer without a tracing layer,
    // as the later tests show. Before a halt this registration would give a non-zero id and the
    // header below would give 42, so the zeros here come from the halt.
    EXPECT_EQ(kemu_register_method(agent.get(), "C", "m", "f.py", 0), 0U);
    EXPECT_EQ(kemu_deserialize_server_id_from_xzqc(agent.get(), "sn=\"srv_42\""), 0);
    Cleanup* owner = kUntouchedOwner;
    std::size_t count = 99;
    EXPECT_EQ(kemu_get_enrichment_metadata(agent.get(), &count, &owner), nullptr);
    EXPECT_EQ(owner, kUntouchedOwner);
    EXPECT_EQ(count, 99U);
    // Refusals are silent.
    EXPECT_TRUE(severeLines().empty());
    // Wider than the severe check above: a kept line of any level that mentions an export by its
    // prefix fails the test.
    EXPECT_TRUE(log->containing("kemu_").empty());
}

// Each row breaks one precondition of one export. The loop then requires the neutral result,
// untouched out-arguments and exactly one severe line that names both the export and the failed
// condition. This differs from an agent without a tracing layer, where the same exports refuse
// silently.
TEST_F(TracingExportsTest, PointersTheCallerMustPassAreCheckedNeverFollowed)
{
    const auto agent = makeAgent();
    // A tracing layer over no core: every check below must come before the core is asked.
    agent->correlation = std::make_unique<tp::tracing::PythonCorrelation>(nullptr, log.get(),
                                                                          agent->flags.get());
    static const std::uint8_t tag[4] = {1, 2, 3, 4};
    const char* const parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    // The lambdas copy this raw pointer. That holds because agent is declared before the table and
    // so outlives it.
    tp::PythonAgent* const a = agent.get();
    // One set of markers for the out-arguments used by the rows. A row passes on the addresses it
    // needs, and the loop compares all the fields afterwards, so the rows themselves need to check
    // little more than the result.
    struct OutArguments {
        Cleanup* owner = kUntouchedOwner;
        std::size_t count = 99;
        std::int32_t size = -5;
        std::uint8_t* blob = nullptr;
        std::size_t parentLength = 99;
        const char* parentText = nullptr;
        std::size_t stateLength = 99;
        const char* stateText = nullptr;
        bool ignored = true;
    };
    // Calls the export with exactly one out-argument replaced by null. The number counts the
    // out-arguments from 0 in parameter order: 2, for example, passes null for the parent length
    // and real addresses for the other six. The rows capture a copy of this lambda.
    const auto toBlob = [a, parent](OutArguments& o, int nullArgument) {
        return kemu_create_add_serialize_link_to_blob(
            a, 1, 1, true, 1, parent, "", nullArgument == 0 ? nullptr : &o.size,
            nullArgument == 1 ? nullptr : &o.blob, nullArgument == 2 ? nullptr : &o.parentLength,
            nullArgument == 3 ? nullptr : &o.parentText,
            nullArgument == 4 ? nullptr : &o.stateLength,
            nullArgument == 5 ? nullptr : &o.stateText, nullArgument == 6 ? nullptr : &o.owner);
    };
    const struct {
        const char* name;
        // Text that the severe line must contain. It is the checked expression with its parameter
        // name, so rewording a check or renaming its parameter means changing the row too.
        const char* condition;
        std::function<bool(OutArguments&)> neutral;
    } cases[] = {
        {"kemu_get_trace_data", "ignored != nullptr",
         [a](OutArguments&) {
             // The span buffer is null with capacity 0, and that is not what gets refused: the
             // expected line names ignored. The trace id buffer is big enough, yet must stay
             // unwritten because the missing flag is found first.
             char traceId[33] = "#";
             return !kemu_get_trace_data(a, 1, traceId, sizeof traceId, nullptr, 0, nullptr) &&
                    traceId[0] == '#';
         }},
        {"kemu_create_response_headers", "count != nullptr",
         [a](OutArguments& o) {
             // The owner is still a real address, so the loop can see that the export did not
             // store one before it noticed the missing count.
             return kemu_create_response_headers(a, 1, nullptr, &o.owner) == nullptr;
         }},
        {"kemu_create_response_headers", "cleanup != nullptr",
         [a](OutArguments& o) {
             return kemu_create_response_headers(a, 1, &o.count, nullptr) == nullptr;
         }},
        {"kemu_get_enrichment_metadata", "count != nullptr",
         [a](OutArguments& o) {
             return kemu_get_enrichment_metadata(a, nullptr, &o.owner) == nullptr;
         }},
        {"kemu_get_enrichment_metadata", "cleanup != nullptr",
         [a](OutArguments& o) {
             return kemu_get_enrichment_metadata(a, &o.count, nullptr) == nullptr;
         }},
        {"kemu_create_add_serialize_link_to_blob", "blobSize != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 0); }},
        {"kemu_create_add_serialize_link_to_blob", "blob != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 1); }},
        {"kemu_create_add_serialize_link_to_blob", "traceParentLength != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 2); }},
        {"kemu_create_add_serialize_link_to_blob", "traceParentOut != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 3); }},
        {"kemu_create_add_serialize_link_to_blob", "traceStateLength != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 4); }},
        {"kemu_create_add_serialize_link_to_blob", "traceStateOut != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 5); }},
        {"kemu_create_add_serialize_link_to_blob", "cleanup != nullptr",
         [toBlob](OutArguments& o) { return !toBlob(o, 6); }},
        {"kemu_deserialize_server_id_from_xzqc", "header != nullptr",
         [a](OutArguments&) { return kemu_deserialize_server_id_from_xzqc(a, nullptr) == 0; }},
        {"kemu_get_tracing_tags", "cleanup != nullptr",
         [a](OutArguments&) { return kemu_get_tracing_tags(a, 2, true, nullptr) == nullptr; }},
        {"kemu_create_merged_trace_tags", "cleanup != nullptr",
         [a, parent](OutArguments&) {
             return kemu_create_merged_trace_tags(a, 2, true, parent, "", nullptr) == nullptr;
         }},
        {"kemu_create_add_serialize_link", "cleanup != nullptr",
         [a, parent](OutArguments&) {
             return kemu_create_add_serialize_link(a, 1, 1, true, 1, parent, "", nullptr) ==
                    nullptr;
         }},
        {"kemu_start_path_with_blob_tags", "zqTag != nullptr",
         [a, parent](OutArguments&) {
             // The length stays 4 while the bytes are missing. This row and the next two each take
             // away one of the three pointers, so each check is reached with the other two
             // arguments present.
             return kemu_start_path_with_blob_tags(a, nullptr, 4, parent, "", 1) == 0;
         }},
        {"kemu_start_path_with_blob_tags", "traceParent != nullptr",
         [a](OutArguments&) {
             return kemu_start_path_with_blob_tags(a, tag, 4, nullptr, "", 1) == 0;
         }},
        {"kemu_start_path_with_blob_tags", "traceState != nullptr",
         [a, parent](OutArguments&) {
             return kemu_start_path_with_blob_tags(a, tag, 4, parent, nullptr, 1) == 0;
         }},
        // The count is checked first, even when the ids are missing as well.
        {"kemu_add_autosensor_sample", "frameCount > 0",
         [a](OutArguments&) { return !kemu_add_autosensor_sample(a, 1, 0, nullptr, 9); }},
        {"kemu_add_autosensor_sample", "methodIds != nullptr",
         [a](OutArguments&) { return !kemu_add_autosensor_sample(a, 1, 3, nullptr, 9); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.condition);
        // Needed for the exact count below: without it, the severe line of the previous row would
        // be counted again.
        log->clear();
        // Made anew for each row, so a write in one row cannot show up as a failure in the next.
        OutArguments out;
        EXPECT_TRUE(c.neutral(out));
        EXPECT_EQ(out.owner, kUntouchedOwner);
        EXPECT_EQ(out.count, 99U);
        EXPECT_EQ(out.size, -5);
        EXPECT_EQ(out.blob, nullptr);
        EXPECT_EQ(out.parentLength, 99U);
        EXPECT_EQ(out.parentText, nullptr);
        EXPECT_EQ(out.stateLength, 99U);
        EXPECT_EQ(out.stateText, nullptr);
        EXPECT_TRUE(out.ignored);
        const auto severe = severeLines();
        // ASSERT and not EXPECT, because the next lines index severe[0], which does not exist if
        // nothing was logged.
        ASSERT_EQ(severe.size(), 1U);
        // rfind with start position 0 can match only at the beginning, so this is a starts-with
        // test: the line has to open with the export's name, not just mention it somewhere.
        EXPECT_EQ(severe[0].text.rfind(std::string("Exception in ") + c.name + ": ", 0), 0U)
            << severe[0].text;
        EXPECT_NE(severe[0].text.find(c.condition), std::string::npos) << severe[0].text;
    }
}

// Tries capacities just below what the ids need: 32 where 33 are required for the trace id, and 16
// where 17 are required for the span id. Unlike a missing mandatory pointer, a bad buffer gives a
// warning and not a severe line.
TEST_F(TracingExportsTest, TraceDataBuffersTooSmallAreRefusedWithAWarningAndNotWritten)
{
    const auto agent = makeAgent();
    agent->correlation = std::make_unique<tp::tracing::PythonCorrelation>(nullptr, log.get(),
                                                                          agent->flags.get());
    // In the row "span id one short", the trace capacity of 33 passes and 16 is below 17, so the
    // warning names the span buffer. The last row gives the trace id a capacity of 0 and still
    // expects the span warning, so a capacity of 0 is not refused by itself.
    const struct {
        const char* name;
        std::size_t traceCapacity;
        // Passes null for the buffer but keeps the row's capacity, so the export is told of room
        // that has no memory behind it.
        bool traceNull;
        std::size_t spanCapacity;
        bool spanNull;
        const char* warning;
    } cases[] = {
        {"trace id one short", 32, false, 17, false, "invalid traceIdBuffer"},
        {"trace id null with a capacity", 33, true, 0, false, "invalid traceIdBuffer"},
        // The trace id is examined first.
        {"both bad", 1, false, 1, false, "invalid traceIdBuffer"},
        {"span id one short", 33, false, 16, false, "invalid spanIdBuffer"},
        {"span id null with a capacity", 0, false, 17, true, "invalid spanIdBuffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        // The real arrays are larger than any capacity in the table. Only the stated capacity is
        // wrong, and a stray write would land in memory the test owns.
        char traceId[40] = "#";
        char spanId[20] = "#";
        bool ignored = true;
        EXPECT_FALSE(kemu_get_trace_data(agent.get(), 1, c.traceNull ? nullptr : traceId,
                                         c.traceCapacity, c.spanNull ? nullptr : spanId,
                                         c.spanCapacity, &ignored));
        EXPECT_EQ(traceId[0], '#');
        EXPECT_EQ(spanId[0], '#');
        EXPECT_TRUE(ignored);
        // Takes the lines of every level, so the single warning must be the only thing logged: a
        // severe line next to it would fail the count.
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, Log::LEVEL_WARNING);
        EXPECT_EQ(lines[0].text.rfind(std::string("kemu_get_trace_data: ") + c.warning, 0), 0U)
            << lines[0].text;
    }
}

// Zero is the answer for a header without a usable id. The value must be quoted and begin with
// srv_ and digits. In the longest row the comma inside "x,y" does not end that entry, the spaces
// around the sn entry are tolerated, and reading stops after the digits, so srv_7_app gives 7.
TEST_F(TracingExportsTest, ServerIdsComeOnlyFromAQuotedSnValue)
{
    const auto agent = makeAgent();
    const struct {
        const char* header;
        std::int32_t serverId;
    } cases[] = {
        {"sn=\"srv_42\"", 42},
        {"sn=srv_42", 0},
        {"sn=\"v_42\"", 0},
        {"", 0},
        {"a=\"x,y\", sn=\"srv_7_app\" , b=\"1\"", 7},
        {"sn=\"srv_x\"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(kemu_deserialize_server_id_from_xzqc(agent.get(), c.header), c.serverId);
    }
    // A header that cannot be parsed is ordinary input: it gives 0 without a severe line.
    EXPECT_TRUE(severeLines().empty());
}

// Writes an enrichment file into a temporary directory, points the reader at it and reads the
// result back through the export. The file has team twice, first and then second, and the export
// must return one team entry with the value second.
TEST_F(TracingExportsTest, EnrichmentMetadataKeepsTheLastValueOfARepeatedKeyOnce)
{
    namespace fs = std::filesystem;
    // mkdtemp replaces the six X characters in place, so this must be a modifiable string.
    // Afterwards root holds the name of the directory that was really created.
    std::string root = (fs::temp_directory_path() / "zq_enrichment_XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    const fs::path file = fs::path(root) / PG_ENRICHMENT_PROCESS_FILE;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before the export reads it.
    std::ofstream(file) << "team=first\nzone=eu\nteam=second\napp=shop\n";
    // The setter takes no agent, so the override is not tied to this one and has to be taken back
    // below. root stays alive and unchanged until then.
    pg_setEnrichmentDirForTesting(root.c_str());
    const auto agent = makeAgent();

    Cleanup* owner = nullptr;
    std::size_t count = 0;
    const char** texts = kemu_get_enrichment_metadata(agent.get(), &count, &owner);
    // Taken back, and the directory removed, before the first assertion on the result. A failing
    // ASSERT returns from the test at once and would otherwise leave the override and the files
    // behind for later tests.
    pg_setEnrichmentDirForTesting(nullptr);
    fs::remove_all(root);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(texts, nullptr);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Keys are at even positions and their values right after them: a count of 4 gives the pairs
    // (0, 1) and (2, 3). Testing i + 1 keeps an odd count from reading past the end.
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        pairs.emplace_back(texts[i], texts[i + 1]);
    }
    // The pairs are std::string copies, made before this call because the owner governs the
    // lifetime of the texts; texts must not be read from here on. It also comes before the next
    // ASSERT, so a failure there does not leak the owner.
    kemu_run_cleanup(owner);
    ASSERT_EQ(count % 2, 0U);
    // Keys in byte order; the identity entries the reader adds follow the same order.
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        // Strictly less, so this proves the order and also that no key occurs twice.
        EXPECT_LT(pairs[i - 1].first, pairs[i].first);
    }
    // Returns the first match, which is the only one when the keys ascend strictly. The fallback
    // text keeps a missing key apart from a key with an empty value.
    const auto value = [&pairs](const std::string& key) -> std::string {
        for (const auto& [k, v] : pairs) {
            if (k == key) {
                return v;
            }
        }
        return "<none>";
    };
    EXPECT_EQ(value("team"), "second");
    EXPECT_EQ(value("zone"), "eu");
    EXPECT_EQ(value("app"), "shop");
}

// Registering the same method again must return the same id and must not grow the registry. No
// tracing layer is installed, so registration does not depend on one.
TEST_F(TracingExportsTest, AMethodIsRegisteredOncePerId)
{
    const auto agent = makeAgent();
    instrumentation::core::IMethodRegistry& registry = agent->getMethodRegistry();
    // Sizes are compared with this starting value, so the test does not depend on the registry
    // being empty in a new agent.
    const std::uint32_t before = registry.size();
    const std::uint64_t id = kemu_register_method(agent.get(), "Handler", "get", "app.py", 0);
    // 0 is the refusal value. Without this check, two refused calls would agree with each other
    // and pass the comparison below.
    ASSERT_NE(id, 0U);
    EXPECT_EQ(kemu_register_method(agent.get(), "Handler", "get", "app.py", 0), id);
    EXPECT_EQ(registry.size(), before + 1);
    EXPECT_TRUE(registry.hasMethod(id));
    // Null texts are empty texts: the same id as three empty ones.
    const std::uint64_t empty = kemu_register_method(agent.get(), nullptr, nullptr, nullptr, 5);
    EXPECT_EQ(kemu_register_method(agent.get(), "", "", "", 5), empty);
    EXPECT_NE(empty, id);
    // Four calls but only two distinct methods, so the registry has grown by two in total.
    EXPECT_EQ(registry.size(), before + 2);
    EXPECT_TRUE(severeLines().empty());
}

} // namespace tracingexportstest
