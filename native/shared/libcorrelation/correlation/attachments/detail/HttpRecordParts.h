#pragma once

// What the incoming and the outgoing web request kinds share when their URIs, queries and
// headers leave the process: masking as configured and the header lists of their records, in
// which credential headers carry only the placeholder.

#include <correlation/attachments/DataMasking.h>
#include <correlation/attachments/UrlMaskingSettings.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/sampling/SamplingKey.h>

#include <protostream/attachment/WebRequestAttachment.proto.h>
#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace correlation::detail {

/// The text in UTF-8 (ASCII and UTF-8 texts as they are); none when it does not convert.
std::optional<std::string> utf8Text(const util::HashableString& text);

/// The URL sampling key of a web request of either direction from its URI, query (a leading
/// "?" dropped) and method, each in UTF-8; a missing field, or one that does not convert,
/// counts as empty.
sampling::SamplingKey webRequestSamplingKey(const Correlation& correlation,
                                            sampling::AnalyzerType type,
                                            const util::HashableString* uri,
                                            const util::HashableString* query,
                                            const util::HashableString* method);

/// Which values of a map leave the process only as the placeholder.
struct ValueRedaction {
    /// Every value of the map.
    bool all = false;
    /// The values of the keys that are credential headers.
    bool credentialHeaders = false;
    const UrlMaskingSettings* settings = nullptr;
    /// What a redacted value leaves as (UTF-8).
    std::string_view placeholder;

    template <typename Key>
    bool redacts(const Key& key) const
    {
        return all || (credentialHeaders && masking::isRedactedHeader(*settings, key));
    }
};

/// The fields of a KeyValueList record (the schema's numbers): its key, and its values.
inline constexpr std::uint32_t KEY_VALUE_LIST_KEY = 1;
inline constexpr std::uint32_t KEY_VALUE_LIST_VALUES = 2;

/// One KeyValueList per key, written from the last key so that the wire keeps their order;
/// `start` opens the record's list field.
template <typename Start>
void writeKeyValueLists(const KeyValuesMap& map, Start&& start, const ValueRedaction& redaction)
{
    // The field numbers below are the KeyValueList record's.
    static_assert(
        std::is_same_v<std::remove_cvref_t<decltype(start())>,
                       protostream::protocols::messages::attachment::KeyValueListMessageEncoder>);
    // One key and one value buffer for all entries: the texts are copied into them rather
    // than into a new value each.
    util::HashableString key;
    util::HashableString text;
    // Made on the first redacted value only: most requests carry no credential.
    std::optional<util::HashableString> placeholder;
    for (const KeyValuesMap::Entry* entry = map.last(); entry != nullptr;
         entry = entry->previous()) {
        auto list = start();
        const StoredText& storedKey = entry->key();
        if (entry->size() == 1 && storedKey.isPlainUtf8() && entry->begin()->isPlainUtf8() &&
            !redaction.redacts(storedKey.bytes()) &&
            list.tryWriteUtf8PairAndClose(KEY_VALUE_LIST_KEY, storedKey.bytes(),
                                          KEY_VALUE_LIST_VALUES, entry->begin()->bytes())) {
            // A short UTF-8 header goes straight from the stored bytes, without copies.
            continue;
        }
        storedKey.copyTo(key);
        const bool redacted = redaction.redacts(key);
        if (entry->size() == 1) {
            // Nearly every header has one value: key and value go in one step.
            const StoredText& value = *entry->begin();
            if (redacted && !value.empty()) {
                if (!placeholder) {
                    placeholder.emplace(redaction.placeholder);
                }
                list.writeTextPairAndClose(KEY_VALUE_LIST_KEY, key, KEY_VALUE_LIST_VALUES,
                                           *placeholder);
            } else {
                value.copyTo(text);
                list.writeTextPairAndClose(KEY_VALUE_LIST_KEY, key, KEY_VALUE_LIST_VALUES, text);
            }
            continue;
        }
        for (const StoredText* value = entry->end(); value != entry->begin();) {
            --value;
            // An empty value hides nothing and stays empty.
            if (redacted && !value->empty()) {
                if (!placeholder) {
                    placeholder.emplace(redaction.placeholder);
                }
                list.writeValues(*placeholder);
            } else {
                value->copyTo(text);
                list.writeValues(text);
            }
        }
        list.writeKey(key);
    }
}

/// One span attribute per header of the direction (KeyValuesMap::toSpanAttributes), credential
/// headers as the placeholder.
void addHeaderAttributes(const HeaderDirection& headers, SpanAttributes& attributes,
                         std::string_view prefix, SpanAttributes::OverwritePolicy policy,
                         const UrlMaskingSettings& settings);

/// The record's lists of one header direction, then the direction is consumed.
template <typename Start>
void writeHeaders(HeaderDirection& headers, Start&& start, const ValueRedaction& redaction)
{
    if (const KeyValuesMap* map = headers.get()) {
        writeKeyValueLists(*map, std::forward<Start>(start), redaction);
    }
    headers.consume();
}

} // namespace correlation::detail
