#pragma once

// The record an attachment writes into a node message, decoded by the test wire reader: its
// fields by number, the texts of its String records and its nested messages.

#include "../../libprotostream/test/WireReader.h"

#include "SubPathMessageReader.h"
#include <correlation/AttachmentValue.h>
#include <correlation/attachments/Attachment.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace attachmentrecord {

struct Record {
    std::vector<wire::Field> fields;

    /// The last field of the number, or null.
    const wire::Field* find(std::uint32_t number) const
    {
        const wire::Field* found = nullptr;
        for (const wire::Field& f : fields) {
            if (f.number == number) {
                found = &f;
            }
        }
        return found;
    }
    bool has(std::uint32_t number) const { return find(number) != nullptr; }
    /// The varint or fixed value; all bits set when the field is missing.
    std::uint64_t value(std::uint32_t number) const
    {
        const wire::Field* f = find(number);
        return f != nullptr ? f->value : ~std::uint64_t{0};
    }
    std::size_t count(std::uint32_t number) const
    {
        std::size_t n = 0;
        for (const wire::Field& f : fields) {
            n += f.number == number ? 1 : 0;
        }
        return n;
    }
    /// The text of a String record ("<none>" when the field is missing).
    std::string textOf(std::uint32_t number) const
    {
        const wire::Field* f = find(number);
        if (f == nullptr) {
            return "<none>";
        }
        return stringText(*f);
    }
    /// The text of one String record field ("" for a hash or an unavailable mark).
    static std::string stringText(const wire::Field& f)
    {
        for (const wire::Field& part : wire::parse(f.bytes)) {
            if (part.number == 3) { // the value of a String record
                return part.bytes;
            }
        }
        return "";
    }
    /// Each KeyValueList record of the field as "key=value|value" (values in wire order).
    std::vector<std::string> keyValueLists(std::uint32_t number) const
    {
        std::vector<std::string> out;
        for (const wire::Field& f : fields) {
            if (f.number != number) {
                continue;
            }
            const Record list{wire::parse(f.bytes)};
            std::string line = list.textOf(1) + "=";
            bool first = true;
            for (const wire::Field& value : list.fields) {
                if (value.number == 2) {
                    line += first ? "" : "|";
                    line += stringText(value);
                    first = false;
                }
            }
            out.push_back(std::move(line));
        }
        return out;
    }
    Record sub(std::uint32_t number) const
    {
        const wire::Field* f = find(number);
        return f != nullptr ? Record{wire::parse(f->bytes)} : Record{};
    }
    std::vector<std::uint32_t> numbers() const
    {
        std::vector<std::uint32_t> out;
        for (const wire::Field& f : fields) {
            out.push_back(f.number);
        }
        return out;
    }
};

/// What the attachment writes in one pass of a node message; the node field it used goes to
/// `nodeField`. Empty when it writes nothing.
inline Record write(correlation::Correlation& correlation, correlation::Attachment& attachment,
                    bool final, std::uint32_t* nodeField = nullptr,
                    correlation::NodeLoggingContent* logging = nullptr)
{
    const std::vector<wire::Field> node =
        correlationtest::nodeWithRecord(correlation, attachment, final, logging);
    if (node.empty()) {
        return {};
    }
    if (nodeField != nullptr) {
        *nodeField = node.front().number;
    }
    return Record{wire::parse(node.front().bytes)};
}

/// A new attachment of the kind, set up as the pool hands one out.
template <typename Kind>
std::unique_ptr<Kind> make(correlation::Correlation& correlation)
{
    auto kind = std::make_unique<Kind>();
    kind->applyCorrelationSettings(correlation);
    return kind;
}

/// The field numbers of a record, sorted (repeated ones as often as they occur).
inline std::vector<std::uint32_t> sortedNumbers(const Record& record)
{
    std::vector<std::uint32_t> numbers = record.numbers();
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

inline correlation::AttachmentValue text(const char* value)
{
    return correlation::AttachmentValue::string(util::HashableString(value));
}

inline correlation::AttachmentValue number(std::int64_t value)
{
    return correlation::AttachmentValue::integer(value);
}

/// The text of a single-value span attribute, "<none>" without one.
inline std::string textAttribute(const correlation::SpanAttributes& set, const char* key)
{
    const correlation::Attribute* found = set.find(util::HashableString(key));
    return found != nullptr && found->getValue().hasString() ? found->getValue().getString().text()
                                                             : "<none>";
}

/// The number of a single-value span attribute, -1 without one.
inline std::int64_t integerAttribute(const correlation::SpanAttributes& set, const char* key)
{
    const correlation::Attribute* found = set.find(util::HashableString(key));
    return found != nullptr ? found->getValue().getInt64() : -1;
}

} // namespace attachmentrecord
