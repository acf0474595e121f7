// The record parser of span record attributes on arbitrary bytes, as a record and as a record
// array: every input is an attribute or a std::runtime_error naming the refusal.

#include <technology/python/tracing/PythonCorrelationRecordParser.h>

#include <util/ccsid/Ccsid.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

/// Cuts as the tracing core does with small limits, so that both cuts are reached.
class FuzzLimits final : public technology::python::tracing::detail::RecordTexts {
public:
    util::HashableString key(std::string_view text) const override { return cut(text, 16); }
    util::HashableString value(std::string_view text) const override { return cut(text, 32); }

private:
    static util::HashableString cut(std::string_view text, std::size_t limit)
    {
        const std::size_t kept = std::min(limit, text.size());
        return util::HashableString(
            basics::string::EncodedString(text.data(), kept, util::ccsid::UTF8), 0,
            kept < text.size());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using technology::python::tracing::detail::RecordKind;
    // A C caller's text ends at its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const FuzzLimits limits;
    for (const RecordKind kind : {RecordKind::RECORD, RecordKind::RECORD_ARRAY}) {
        try {
            const correlation::Attribute attribute =
                technology::python::tracing::detail::parseRecordAttribute(limits, 3, "key",
                                                                          text.c_str(), kind);
            if (attribute.getList() == nullptr && attribute.getListArray() == nullptr) {
                __builtin_trap();
            }
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
