/*
 * Decides which dimension pairs a metric or resource may hold and writes them into a line.
 * admitDimension is the way in: getValidDimension settles the key first and then the value, each
 * under its own handler, and setDimension stores the result so that a key sits in at most one of
 * the two sets. On the way out writtenDimensionCounts applies the current limits and
 * appendDimensions writes that many pairs. Normalizing escapes a key on admission, while values
 * are escaped only when the line is written.
 */
#include <vornv2/detail/DimensionRules.h>

#include <vornv2/Exception.h>
#include <vornv2/VornV2Options.h>
#include <vornv2/detail/ForbiddenCodePoints.h>

#include <util/Log.h>

#include <algorithm>
#include <chrono>

namespace vornv2::detail {

namespace dimensionrules {

constexpr std::string_view KEY_INVALID =
    "vornv2 dimension key '{}' does not match the line format. See the EBNF for details.";

template <typename... Args>
void warn(util::Log* log, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING, format, std::forward<Args>(args)...);
    }
}

bool inKeyRange(unsigned char c) noexcept
{
    return c >= 0x21 && c <= 0x7E;
}

// Every byte outside 0x21..0x7E begins a run that becomes one "_"; "=" and backslash get a
// backslash. Empty when the key ends with "." or has no byte in range.
std::string normalizeKey(std::string_view key)
{
    std::string result;
    // Example: "a  b=c" becomes "a_b\=c". A key that is already escaped is escaped again: "a\=b"
    // grows to "a\\\=b".
    if (key.empty() || key.back() == '.') {
        return result;
    }
    result.reserve(key.size() + 8);
    bool anyInRange = false;
    bool inRun = false;
    for (const char c : key) {
        if (!inKeyRange(static_cast<unsigned char>(c))) {
            if (!inRun) {
                result += '_';
                inRun = true;
            }
            continue;
        }
        inRun = false;
        anyInRange = true;
        if (c == '=' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    // A key of nothing but out-of-range bytes would be a bare "_" here, and different keys would
    // collapse into one.
    if (!anyInRange) {
        result.clear();
    }
    return result;
}

// Length after a backslash is put before each quote and backslash: a"b counts as 4.
std::size_t escapedSize(std::string_view text) noexcept
{
    return text.size() +
           static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                  [](char c) { return c == '"' || c == '\\'; }));
}

// At most one notice per day and thread that the adaptation is switched off.
void noteAdaptationDisabled(util::Log* log)
{
    thread_local std::optional<std::chrono::steady_clock::time_point> lastNotice;
    const auto now = std::chrono::steady_clock::now();
    if (lastNotice && now - *lastNotice < std::chrono::seconds(86400)) {
        return;
    }
    // Noted before the level is checked, so a call with info logging off also uses up the day's
    // notice.
    lastNotice = now;
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "vornv2::detail::getValidDimensionValue resource attributes "
                                "adaptation disabled, no normalization performed on dimension's "
                                "value");
    }
}

// A value refused whatever the switches: raise throws, every other handler drops with a
// warning.
std::optional<std::string> refuseValue(util::Log* log, std::string_view value,
                                       InvalidDataHandler dataHandler)
{
    if (dataHandler == InvalidDataHandler::raise) {
        throw Exception(fmt::format("vornv2 dimension value '{}' is invalid", value));
    }
    warn(log, "vornv2 dimension value '{}' is invalid, skipping", value);
    return std::nullopt;
}

} // namespace dimensionrules

bool isValidDimensionKey(std::string_view key) noexcept
{
    // The key is measured with its escaping backslashes.
    return key.size() <= MAX_KEY_BYTES && keepsLineStructure(key);
}

bool keepsLineStructure(std::string_view key) noexcept
{
    if (key.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (!dimensionrules::inKeyRange(static_cast<unsigned char>(c)) || c == '=') {
            return false;
        }
        if (c == '\\') {
            // A backslash must be followed by "=" or another backslash, so "a\b" and a key ending
            // in a single backslash fail.
            if (i + 1 >= key.size() || (key[i + 1] != '=' && key[i + 1] != '\\')) {
                return false;
            }
            // Consumes both characters as one. In "a\\=b" the second backslash is thus used up,
            // and the "=" after it counts as bare and fails.
            ++i;
        }
    }
    return true;
}

// Decodes the text as UTF-8 one code point at a time and returns the first problem met; an empty
// text is valid. The variable smallest is the lowest code point that needs the given length.
StringValidityError checkStringValidity(std::string_view text) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        char32_t codePoint = 0;
        std::size_t length = 0;
        char32_t smallest = 0;
        if (lead < 0x80) {
            codePoint = lead;
            length = 1;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            codePoint = lead & 0x1Fu;
            length = 2;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            codePoint = lead & 0x0Fu;
            length = 3;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            codePoint = lead & 0x07u;
            length = 4;
            smallest = 0x10000;
        } else {
            return StringValidityError::invalidUTF8Sequence; // continuation or 0xF8.. as lead
        }
        // i is below n here, so the subtraction cannot wrap. A sequence cut off by the end of the
        // text fails before any byte beyond it is read.
        if (n - i < length) {
            return StringValidityError::invalidUTF8Sequence;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = p[i + k];
            if (next < 0x80 || next > 0xBF) {
                return StringValidityError::invalidUTF8Sequence;
            }
            // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29, which is 0xE9.
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        // Refuses overlong forms, such as C0 80 for 0, values beyond Unicode and surrogates.
        if (codePoint < smallest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return StringValidityError::invalidUTF8Sequence;
        }
        if (isForbiddenCodePoint(codePoint)) {
            return StringValidityError::invalidCategory;
        }
        i += length;
    }
    return StringValidityError::valid;
}

// Works on bytes, without requiring valid UTF-8, because it also guards text that skips
// checkStringValidity. In valid UTF-8 a lead byte never occurs inside a character, so the byte
// patterns match no part of another one.
bool holdsLineBreakingCharacter(std::string_view text) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            return true; // U+0080..U+009F, NEL among them
        }
        if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            return true; // U+2028, U+2029
        }
    }
    return false;
}

std::optional<std::string> getValidDimensionValue(util::Log* log,
                                                  std::shared_ptr<VornV2Options> options,
                                                  std::string_view value,
                                                  InvalidDataHandler dataHandler)
{
    // Without options the values are checked, as if the switch were on.
    const bool validate = options == nullptr || options->validateValues();
    // With checks off or under accept, only characters that could break the line are refused;
    // length and UTF-8 validity are not looked at.
    if (!validate || dataHandler == InvalidDataHandler::accept) {
        if (holdsLineBreakingCharacter(value)) {
            return dimensionrules::refuseValue(log, value, dataHandler);
        }
        return std::string(value);
    }
    switch (dataHandler) {
    case InvalidDataHandler::normalize:
        if (checkStringValidity(value) != StringValidityError::valid) {
            dimensionrules::warn(log,
                                 "vornv2 dimension value '{}' is invalid. Can't proceed with "
                                 "normalization, skipping",
                                 value);
            return std::nullopt;
        }
        // Validity has been checked by now; on this path the switch lifts only the size limit.
        if (options != nullptr && options->adaptationDisabled()) {
            dimensionrules::noteAdaptationDisabled(log);
            return std::string(value);
        }
        // The quotes and backslashes are escaped when the line is written; the limit applies
        // to the escaped text.
        if (dimensionrules::escapedSize(value) > MAX_VALUE_BYTES) {
            return std::nullopt;
        }
        return std::string(value);
    case InvalidDataHandler::skip:
    case InvalidDataHandler::raise:
    default:
        // An unknown handler value is treated like skip. The size is that of the text as given,
        // before escaping.
        if (value.size() > MAX_VALUE_BYTES ||
            checkStringValidity(value) != StringValidityError::valid) {
            return dimensionrules::refuseValue(log, value, dataHandler);
        }
        return std::string(value);
    }
}

std::optional<std::pair<std::string, Kvp>>
getValidDimension(util::Log* log, const std::shared_ptr<VornV2Options>& options,
                  std::string_view key, const Kvp& value, InvalidKeyHandler keyHandler,
                  InvalidDataHandler dataHandler)
{
    std::string admittedKey;
    if (keyHandler == InvalidKeyHandler::normalize &&
        !(options != nullptr && options->adaptationDisabled())) {
        admittedKey = dimensionrules::normalizeKey(key);
        // Escaping can lengthen a key past the limit, hence the second check after normalizing.
        if (admittedKey.empty() || !isValidDimensionKey(admittedKey)) {
            dimensionrules::warn(log,
                                 "vornv2 dimension key '{}' does not match the line format. After "
                                 "normalization it doesn't have a single valid character. See "
                                 "the EBNF for details.",
                                 key);
            return std::nullopt;
        }
    } else {
        // Under accept and with the adaptation switched off keys are not rewritten and not
        // limited in length, but still checked: a blank, "=" or control character could end
        // the key early and add a dimension or a line of its own.
        const bool checkAll =
            keyHandler != InvalidKeyHandler::accept && keyHandler != InvalidKeyHandler::normalize;
        // The length limit applies under skip, raise and unknown handlers.
        if (checkAll ? !isValidDimensionKey(key) : !keepsLineStructure(key)) {
            if (keyHandler == InvalidKeyHandler::raise) {
                throw Exception(fmt::format(dimensionrules::KEY_INVALID, key));
            }
            dimensionrules::warn(log, dimensionrules::KEY_INVALID, key);
            return std::nullopt;
        }
        admittedKey = key;
    }

    const Kvp::Variant& v = value.variant();
    if (const std::string* text = std::get_if<std::string>(&v)) {
        std::optional<std::string> admitted =
            getValidDimensionValue(log, options, *text, dataHandler);
        if (!admitted) {
            return std::nullopt;
        }
        return std::make_pair(std::move(admittedKey), Kvp(std::move(*admitted)));
    }
    if (const Kvp::Strings* list = std::get_if<Kvp::Strings>(&v)) {
        Kvp::Strings kept;
        kept.reserve(list->size());
        for (const std::string& element : *list) {
            // Refused elements are left out and the rest keep their order; under raise the first
            // refused one throws and the whole pair is lost. A list may end up empty and is still
            // admitted.
            if (std::optional<std::string> admitted =
                    getValidDimensionValue(log, options, element, dataHandler)) {
                kept.push_back(std::move(*admitted));
            }
        }
        return std::make_pair(std::move(admittedKey), Kvp(std::move(kept)));
    }
    // Other kinds pass unchecked, so an unset value reaches setDimension and can remove the key
    // there.
    return std::make_pair(std::move(admittedKey), value);
}

// Keeps the two sets disjoint and returns true only when a pair was stored. The lookups come
// before the moves, because the content of key is unspecified once it is moved from.
bool setDimension(DimensionTarget target, std::string key, Kvp value, OwnDimensions& own,
                  CustomerDimensions& customer)
{
    switch (target) {
    case DimensionTarget::own: {
        // Done before the unset test, so that unsetting an own key also clears a customer pair of
        // that name.
        if (auto it = customer.find(key); it != customer.end()) {
            customer.erase(it);
        }
        if (value.isUnset()) {
            own.erase(key);
            return false;
        }
        own.insert_or_assign(std::move(key), std::move(value));
        return true;
    }
    case DimensionTarget::customer:
        // An own pair wins: the customer pair is dropped, and an unset value does not touch the
        // own one.
        if (own.contains(key)) {
            return false;
        }
        break;
    case DimensionTarget::customerOverride:
        // The override pushes the own pair out, even if the value is unset and nothing takes its
        // place.
        if (auto it = own.find(key); it != own.end()) {
            own.erase(it);
        }
        break;
    default:
        return false;
    }
    if (value.isUnset()) {
        if (auto it = customer.find(key); it != customer.end()) {
            customer.erase(it);
        }
        return false;
    }
    customer.insert_or_assign(std::move(key), std::move(value));
    return true;
}

void admitDimension(util::Log* log, const std::shared_ptr<VornV2Options>& options,
                    DimensionTarget target, std::string_view key, const Kvp& value,
                    InvalidKeyHandler keyHandler, InvalidDataHandler dataHandler,
                    OwnDimensions& own, CustomerDimensions& customer)
{
    // A refused pair changes neither set, so a value stored earlier under the key stays.
    if (auto admitted = getValidDimension(log, options, key, value, keyHandler, dataHandler)) {
        setDimension(target, std::move(admitted->first), std::move(admitted->second), own,
                     customer);
    }
}

std::pair<std::size_t, std::size_t> writtenDimensionCounts(const VornV2Options* options,
                                                           const OwnDimensions& own,
                                                           const CustomerDimensions& customer)
{
    const auto [total, customerLimit] =
        options != nullptr ? options->dimensionLimits()
                           : std::pair{VornV2Options::UNLIMITED, VornV2Options::UNLIMITED};
    // Own pairs are served first. With total 100, customer limit 40, 70 own and 50 customer pairs,
    // 70 own and min(50, 40, 30) = 30 customer pairs are written. nOwn never exceeds total, so
    // total - nOwn cannot wrap.
    const std::uint64_t nOwn = std::min<std::uint64_t>(own.size(), total);
    const std::uint64_t nCustomer =
        std::min<std::uint64_t>({customer.size(), customerLimit, total - nOwn});
    return {static_cast<std::size_t>(nOwn), static_cast<std::size_t>(nCustomer)};
}

// The counts must not exceed the set sizes, or the iterators run past the end;
// writtenDimensionCounts keeps to that. Pairs beyond the counts are the last ones in each set's
// iteration order.
void appendDimensions(fmt::appender out, const OwnDimensions& own, std::size_t nOwn,
                      const CustomerDimensions& customer, std::size_t nCustomer)
{
    bool first = true;
    // The flag first is shared by both loops, so a comma also parts the last own pair from the
    // first customer pair.
    const auto appendPair = [&](const std::string& key, const Kvp& value) {
        if (!first) {
            *out++ = ',';
        }
        first = false;
        out = std::copy(key.begin(), key.end(), out);
        *out++ = '=';
        appendValue(out, value);
    };
    auto ownIt = own.begin();
    for (std::size_t i = 0; i < nOwn; ++i, ++ownIt) {
        appendPair(ownIt->first, ownIt->second);
    }
    auto customerIt = customer.begin();
    for (std::size_t i = 0; i < nCustomer; ++i, ++customerIt) {
        appendPair(customerIt->first, customerIt->second);
    }
}

} // namespace vornv2::detail
