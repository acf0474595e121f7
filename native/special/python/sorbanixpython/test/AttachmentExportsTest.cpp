// The attachment exports called natively: every one refuses silently with its neutral value
// while the agent has no tracing layer (null handle, created but not initialised, halted), and
// the arrays a caller must pass are checked before anything is read. What they write on a
// running core is the Python harness's part (test_attachments.py), against the test monitoring
// server; what the tracing layer writes is PythonCorrelationAttachmentsTest's.
#include <sorbanixpython/AttachmentExports.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include "ExportTestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" bool kemu_halt_agent(technology::python::PythonAgent*);

namespace attachmentexportstest {

namespace tp = technology::python;

using AttachmentExportsTest = exporttestsupport::AgentFixture;

/// One call of an export with arguments that would write on a running agent, and whether its
/// result is the neutral one.
struct ExportCall {
    const char* name;
    std::function<bool(tp::PythonAgent*)> neutral;
};

std::vector<ExportCall> everyAttachmentExport()
{
    static const char* const header[] = {"Accept", "text/html", nullptr};
    static const char* const* const headers[] = {header};
    static const char* const forwarded[] = {"10.0.0.1"};
    static const char* const names[] = {"ValueError"};
    static const std::int64_t ids[] = {7};
    static const std::uint8_t bytes[] = {1, 0, 2};
    const auto done = [](auto&& call) {
        return [call](tp::PythonAgent* a) {
            call(a);
            return true;
        };
    };
    return {
        {"kemu_get_attachment_handle",
         [](tp::PythonAgent* a) { return kemu_get_attachment_handle(a, 1, 1, 22, 1, 0) == 0; }},
        {"kemu_begin_attachment_fast_access",
         [](tp::PythonAgent* a) { return kemu_begin_attachment_fast_access(a, 1, 2) == 0; }},
        {"kemu_end_attachment_fast_access",
         [](tp::PythonAgent* a) { return !kemu_end_attachment_fast_access(a, 900); }},
        {"kemu_set_attachment_field_int",
         [](tp::PythonAgent* a) { return !kemu_set_attachment_field_int(a, 1, 2, 14, 200); }},
        {"kemu_set_attachment_field_boolean",
         [](tp::PythonAgent* a) { return !kemu_set_attachment_field_boolean(a, 1, 2, 6, true); }},
        {"kemu_set_attachment_field_double",
         [](tp::PythonAgent* a) { return !kemu_set_attachment_field_double(a, 1, 2, 3, 1.5); }},
        {"kemu_set_attachment_field_string",
         [](tp::PythonAgent* a) {
             return !kemu_set_attachment_field_string(a, 1, 2, 0, "text", -1, true);
         }},
        {"kemu_set_attachment_field_string_unavailable",
         [](tp::PythonAgent* a) { return !kemu_set_attachment_field_string_unavailable(a, 1, 2, 0); }},
        {"kemu_set_attachment_field_bytes",
         [](tp::PythonAgent* a) { return !kemu_set_attachment_field_bytes(a, 1, 2, 0, bytes, 3); }},
        {"kemu_set_attachment_field_sql_string",
         [](tp::PythonAgent* a) {
             return !kemu_set_attachment_field_sql_string(a, 1, 2, 0, "SELECT 1", 1, -1, true);
         }},
        {"kemu_set_webrequest_attachment_field_key_values_array",
         done([](tp::PythonAgent* a) {
             kemu_set_webrequest_attachment_field_key_values_array(a, 1, 2, 8, headers, 1);
         })},
        {"kemu_fill_web_request_attachment_enter",
         done([](tp::PythonAgent* a) {
             kemu_fill_web_request_attachment_enter(a, 1, 2, "ip", "GET", "/a?b=1", "", "tag",
                                                    "", "app", "server", "/", forwarded, 1,
                                                    "remote", headers, 1, headers, 1);
         })},
        {"kemu_fill_web_request_attachment_exit",
         done([](tp::PythonAgent* a) {
             kemu_fill_web_request_attachment_exit(a, 1, 2, 200, headers, 1, headers, 1);
         })},
        {"kemu_fill_client_web_request_attachment",
         done([](tp::PythonAgent* a) {
             kemu_fill_client_web_request_attachment(a, 1, 2, "http://h/p", "GET", 200, headers,
                                                     1, headers, 1);
         })},
        {"kemu_fill_remote_call_client_attachment",
         done([](tp::PythonAgent* a) {
             kemu_fill_remote_call_client_attachment(a, 1, 2, "m", "s", "e", 1, "h:1", 7, "p");
         })},
        {"kemu_fill_exception_attachment",
         done([](tp::PythonAgent* a) {
             kemu_fill_exception_attachment(a, 1, 1, 1, names, names, ids, "trace", 5);
         })},
        {"kemu_fill_aws_lambda_client_attachment_enter",
         done([](tp::PythonAgent* a) {
             kemu_fill_aws_lambda_client_attachment_enter(a, 1, 2, "function", "eu-west-1");
         })},
        {"kemu_fill_aws_lambda_client_attachment_exit",
         done([](tp::PythonAgent* a) {
             kemu_fill_aws_lambda_client_attachment_exit(a, 1, 2, "request", "trace");
         })},
        {"kemu_fill_faas_invocation_attachment",
         done([](tp::PythonAgent* a) {
             kemu_fill_faas_invocation_attachment(a, 1, 2, "id", "function", "aws", "eu");
         })},
        {"kemu_create_and_fill_azure_faas_invocation_attachment",
         [](tp::PythonAgent* a) {
             return kemu_create_and_fill_azure_faas_invocation_attachment(a, 1, 1, "function") ==
                    0;
         }},
    };
}

TEST_F(AttachmentExportsTest, EveryAttachmentExportRefusesSilentlyWithoutATracingLayer)
{
    const auto agent = makeAgent();
    ASSERT_EQ(agent->correlation, nullptr);
    const auto calls = everyAttachmentExport();
    for (const ExportCall& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_TRUE(call.neutral(nullptr)) << "null handle";
        EXPECT_TRUE(call.neutral(agent.get())) << "created, not initialised";
    }
    EXPECT_TRUE(kemu_halt_agent(agent.get()));
    for (const ExportCall& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_TRUE(call.neutral(agent.get())) << "halted";
    }
    EXPECT_TRUE(severeLines().empty());
    EXPECT_TRUE(log->containing("kemu_").empty());
}

TEST_F(AttachmentExportsTest, ExceptionArraysAreCheckedBeforeTheyAreRead)
{
    const auto agent = makeAgent();
    // A tracing layer over no core: every check below must come before the core is asked.
    agent->correlation = std::make_unique<tp::tracing::PythonCorrelation>(nullptr, log.get(),
                                                                          agent->flags.get());
    static const char* const names[] = {"ValueError", "KeyError"};
    static const std::int64_t ids[] = {1, 2};
    const struct {
        const char* condition;
        const char* const* throwables;
        const char* const* messages;
        const std::int64_t* objectIds;
        const char* trace;
        std::size_t traceLength;
    } cases[] = {
        {"count == 0 || throwables != nullptr", nullptr, names, ids, "", 0},
        {"count == 0 || messages != nullptr", names, nullptr, ids, "", 0},
        {"count == 0 || objectIds != nullptr", names, names, nullptr, "", 0},
        {"stackTraceLength == 0 || stackTrace != nullptr", names, names, ids, nullptr, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        log->clear();
        kemu_fill_exception_attachment(agent.get(), 1, 1, 2, c.throwables, c.messages,
                                       c.objectIds, c.trace, c.traceLength);
        const auto severe = severeLines();
        ASSERT_EQ(severe.size(), 1U);
        EXPECT_EQ(severe[0].text.rfind("Exception in kemu_fill_exception_attachment: ", 0), 0U)
            << severe[0].text;
        EXPECT_NE(severe[0].text.find(c.condition), std::string::npos) << severe[0].text;
    }
}

} // namespace attachmentexportstest
