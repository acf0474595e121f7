#pragma once

// A stand-in for the tracing core that records, in order, every attachment call the Python
// tracing layer makes, with the limit each text was converted with, and answers as told.

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/Handles.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <util/HashableString.h>

#include <CorrelationTestSupport.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace recordingcorrelation {

using correlation::AttachmentValue;
using correlation::HAttachment;
using correlation::HTrelline;

class RecordingCorrelation {
public:
    enum class Op { GET, PIN, RELEASE, SET, SET_PTR, SQL, SQL_REUSED };

    struct Call {
        Op op = Op::GET;
        HTrelline path = 0;
        HAttachment attachment = 0;
        std::int32_t field = -1;
        AttachmentValue value;
        /// GET: serial number, type id, location, version. SQL: method type, limit, reuse.
        std::vector<std::int64_t> numbers;
        std::uint64_t hash = 0;
        std::string text;
    };

    /// The field writes (SET and SET_PTR) in order.
    std::vector<Call> writes() const
    {
        std::vector<Call> found;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(found), [](const Call& c) {
            return c.op == Op::SET || c.op == Op::SET_PTR;
        });
        return found;
    }

    std::vector<std::int32_t> writtenFields() const
    {
        std::vector<std::int32_t> fields;
        for (const Call& c : writes()) {
            fields.push_back(c.field);
        }
        return fields;
    }

    std::size_t count(Op op) const
    {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
    }

    /// The limit argument the text was converted with (the last conversion giving that text).
    std::int32_t limitOf(const std::string& text) const
    {
        const auto it = limits.find(text);
        if (it == limits.end()) {
            throw std::runtime_error("no conversion gave \"" + text + "\"");
        }
        return it->second;
    }

    // The core's operations the layer uses.

    HAttachment getAttachment(HTrelline path, correlation::SerialNo serialNo,
                              std::uint32_t attachmentId, std::int32_t selector,
                              std::uint32_t creationValue)
    {
        record(Op::GET, path, 0).numbers = {serialNo, attachmentId, selector, creationValue};
        return attachmentAnswer;
    }
    HAttachment getAttachmentPtr(HTrelline path, HAttachment attachment)
    {
        record(Op::PIN, path, attachment);
        return directAnswer;
    }
    bool releaseAttachmentPtr(HAttachment token)
    {
        record(Op::RELEASE, 0, token);
        return true;
    }
    bool setAttachmentField(HTrelline path, HAttachment attachment, std::int32_t field,
                            const AttachmentValue& value)
    {
        record(Op::SET, path, attachment, field).value = value;
        return answer(field);
    }
    bool setAttachmentPtrField(HAttachment token, std::int32_t field, const AttachmentValue& value)
    {
        record(Op::SET_PTR, 0, token, field).value = value;
        return answer(field);
    }
    /// One SET per field, in order, with the path and handle of the batch.
    bool setAttachmentFields(HTrelline path, HAttachment attachment,
                             std::span<correlation::AttachmentFieldValue> fields)
    {
        ++batches;
        for (correlation::AttachmentFieldValue& entry : fields) {
            record(Op::SET, path, attachment, entry.field).value = entry.value;
            entry.set = answer(entry.field);
        }
        return true;
    }
    /// The fill as the writes it stands for, in order: a SET per text, a SET_PTR per
    /// forwarded-for text (stopping at a refused one), then a SET for the remote address and
    /// each value of both arrays; the caller's texts are converted with the fill's limit.
    bool fillWebRequestEnter(HAttachment token, const correlation::WebRequestEnterFill& fill,
                             correlation::WebRequestEnterOutcome& outcome)
    {
        ++fills;
        constexpr HTrelline DIRECT_PATH = correlation::Correlation::DIRECT_ACCESS_PATH;
        const auto cut = [&](const correlation::TextBytes& text) {
            return createHashableString(text.charset, text.text.data(), text.text.size(),
                                        fill.limit);
        };
        const auto convert = [&](const char* text) {
            return cut(correlation::TextBytes{text != nullptr ? text : ""});
        };
        for (std::size_t i = 0; i < correlation::WebRequestEnterFill::TEXTS; ++i) {
            const std::int32_t field = correlation::WebRequestEnterFill::TEXT_FIELDS[i];
            record(Op::SET, DIRECT_PATH, token, field).value =
                AttachmentValue::string(cut(fill.texts[i]));
            outcome.texts[i] = answer(field);
        }
        for (std::size_t i = 0; i < fill.forwardedForCount; ++i) {
            record(Op::SET_PTR, 0, token, 9).value =
                AttachmentValue::string(convert(fill.forwardedFor[i]));
            if (!answer(9)) {
                outcome.forwardedForRefused = true;
                break;
            }
        }
        record(Op::SET, DIRECT_PATH, token, 10).value =
            AttachmentValue::string(cut(fill.remoteAddress));
        outcome.remoteAddress = answer(10);
        entries(token, 8, fill.requestHeaders, fill.requestHeaderCount, fill.limit);
        entries(token, 11, fill.requestAttributes, fill.requestAttributeCount, fill.limit);
        return true;
    }
    /// A SET for each value of both arrays, as fillWebRequestEnter records its arrays.
    bool fillWebRequestExit(HAttachment token, const correlation::WebRequestExitFill& fill)
    {
        ++exitFills;
        entries(token, 19, fill.responseHeaders, fill.responseHeaderCount, fill.limit);
        entries(token, 20, fill.requestParameters, fill.requestParameterCount, fill.limit);
        return true;
    }
    /// One SET through the direct handle per value of each entry with a key.
    void entries(HAttachment token, std::int32_t field, const char* const* const* array,
                 std::size_t count, std::int32_t limit)
    {
        const auto convert = [&](const char* text) {
            return createHashableString(util::ccsid::UTF8, text,
                                        text != nullptr ? std::strlen(text) : 0, limit);
        };
        for (std::size_t i = 0; array != nullptr && i < count; ++i) {
            if (array[i] == nullptr || array[i][0] == nullptr) {
                continue;
            }
            for (const char* const* value = array[i] + 1; *value != nullptr; ++value) {
                record(Op::SET, correlation::Correlation::DIRECT_ACCESS_PATH, token, field).value =
                    AttachmentValue::mapEntry(convert(array[i][0]), convert(*value));
                answer(field);
            }
        }
    }
    bool setSqlAttachmentField(HTrelline path, HAttachment attachment, std::int32_t field,
                               std::uint16_t ccsid, const char* bytes, std::size_t length,
                               std::uint64_t hash, std::int32_t methodType,
                               std::int32_t lengthLimit, bool reuse)
    {
        Call& call = record(Op::SQL, path, attachment, field);
        call.numbers = {methodType, lengthLimit, reuse, ccsid};
        call.hash = hash;
        call.text.assign(bytes, length);
        return lengthLimit > 0;
    }
    bool setReusedSqlAttachmentField(HTrelline path, HAttachment attachment, std::int32_t field,
                                     std::uint64_t hash)
    {
        record(Op::SQL_REUSED, path, attachment, field).hash = hash;
        return reuseAnswer;
    }
    /// The core's cut rule, remembering the limit argument of each text.
    util::HashableString createHashableString(std::uint16_t ccsid, const char* bytes,
                                              std::size_t length, std::int32_t limit = 0)
    {
        std::int64_t cut = limit == 0 ? static_cast<std::int64_t>(values.stringTruncationLimit.get())
                                      : limit;
        if (cut < 1 || cut > 65536) {
            cut = 65536;
        }
        if (bytes == nullptr) {
            length = 0;
        }
        const std::size_t kept = std::min(static_cast<std::size_t>(cut), length);
        util::HashableString text(basics::string::EncodedString(bytes, kept, ccsid), 0,
                                  static_cast<std::size_t>(cut) < length, false);
        limits[text.text()] = limit;
        return text;
    }

    struct Config {
        const correlation::CorrelationRuntimeConfig::Values& values;
        const correlation::CorrelationRuntimeConfig::Values& current() const { return values; }
    };
    Config config() const { return {values}; }
    util::IStringCache& stringCache() { return strings; }

    // What it answers.

    HAttachment attachmentAnswer = 77;
    HAttachment directAnswer = 900;
    bool reuseAnswer = false;
    /// Field writes refused (answered false).
    std::set<std::int32_t> refusedFields;
    /// setAttachmentFields calls: one look-up and lock of the attachment each.
    std::size_t batches = 0;
    /// fillWebRequestEnter calls.
    std::size_t fills = 0;
    /// fillWebRequestExit calls.
    std::size_t exitFills = 0;
    /// A field whose write throws, as a core failing deep inside would.
    std::int32_t throwingField = -1;

    correlation::CorrelationRuntimeConfig::Values values;
    correlationtest::FakeStringCache strings;
    std::vector<Call> calls;
    std::map<std::string, std::int32_t> limits;

private:
    Call& record(Op op, HTrelline path, HAttachment attachment, std::int32_t field = -1)
    {
        Call& call = calls.emplace_back();
        call.op = op;
        call.path = path;
        call.attachment = attachment;
        call.field = field;
        return call;
    }

    bool answer(std::int32_t field)
    {
        if (field == throwingField) {
            throw std::runtime_error("core failure");
        }
        return refusedFields.count(field) == 0;
    }
};

} // namespace recordingcorrelation
