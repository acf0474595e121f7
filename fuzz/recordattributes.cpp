// The record parser of span record attributes on arbitrary bytes, as a record and as a record
// array: every input is an attribute or a std::runtime_error naming the refusal.

#include <technology/python/tracing/PythonCorrelationRecordParser.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using technology::python::tracing::detail::RecordKind;
    // A C caller's text ends at its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Small limits, so that both cuts are reached.
    const technology::python::tracing::detail::FixedLimitRecordTexts limits(16, 32);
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
