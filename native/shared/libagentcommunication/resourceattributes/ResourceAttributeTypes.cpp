/*
 * Turns the descriptor enumerations into text through constant tables indexed by the enumerator's
 * number. The name functions answer an unknown number with a fixed "invalid" text, while the
 * shortName functions, which serve the formatter, build on them and return null instead.
 */
#include <resourceattributes/ResourceAttributeTypes.h>

#include <array>

namespace resourceattributes {

namespace {

// N comes from the table, so the bound follows its length. Realm 4 picks the fifth text of its
// table, and 5 gives the invalid text. Because the position is the number, entries cannot be
// reordered or left out without changing the names of others.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, std::uint8_t value,
                      std::string_view invalid) noexcept
{
    return value < N ? names[value] : invalid;
}

} // namespace

std::string_view qualifiedName(Realm realm) noexcept
{
    static constexpr std::array<std::string_view, 5> names = {
        "Realm::General", "Realm::Host", "Realm::Container", "Realm::Process", "Realm::Technology"};
    return pick(names, static_cast<std::uint8_t>(realm), "invalid Realm enum");
}

std::string_view name(Realm realm) noexcept
{
    // The views cover whole string literals, whose terminating zero lets shortName pass data() on
    // as a C string. A view of part of a string would break that.
    static constexpr std::array<std::string_view, 5> names = {"General", "Host", "Container",
                                                              "Process", "Technology"};
    return pick(names, static_cast<std::uint8_t>(realm), "invalid Realm enum");
}

std::string_view name(Source source) noexcept
{
    static constexpr std::array<std::string_view, 10> names = {"unknown",
                                                               "otelEnvVar",
                                                               "processGroupResult",
                                                               "hostFile",
                                                               "enrichmentMetadata",
                                                               "paasMetadata",
                                                               "cloudDetection",
                                                               "zovDeployment",
                                                               "zqEnvVar",
                                                               "centralConfigEnrichment"};
    return pick(names, static_cast<std::uint8_t>(source), "invalid Source enum");
}

std::string_view name(Category category) noexcept
{
    static constexpr std::array<std::string_view, 4> names = {"unspecified", "primaryQuarnField",
                                                              "primaryQuarnTag", "varnholdexID"};
    return pick(names, static_cast<std::uint8_t>(category), "invalid Category enum");
}

std::string_view name(Domain domain) noexcept
{
    static constexpr std::array<std::string_view, 2> names = {"predefined", "customerDefined"};
    return pick(names, static_cast<std::uint8_t>(domain), "invalid Domain enum");
}

} // namespace resourceattributes

const char*
util::EnumNames<resourceattributes::Realm>::shortName(resourceattributes::Realm value) noexcept
{
    // Tests the range by the last enumerator, so a realm added after Technology needs this bound
    // changed as well as the tables.
    return value <= resourceattributes::Realm::Technology ? resourceattributes::name(value).data()
                                                          : nullptr;
}

namespace {

/// The enumerator's name, null outside the enumeration.
template <typename E>
const char* resourceAttributeShortName(E value, std::string_view invalid) noexcept
{
    // Recognises an unknown number by the text that name returns: Domain 2 yields "invalid Domain
    // enum", which equals the argument and becomes null. The argument must therefore match the
    // text in name exactly, or the invalid text would be returned as a name.
    const std::string_view text = resourceattributes::name(value);
    return text == invalid ? nullptr : text.data();
}

} // namespace

const char*
util::EnumNames<resourceattributes::Source>::shortName(resourceattributes::Source value) noexcept
{
    return resourceAttributeShortName(value, "invalid Source enum");
}

const char* util::EnumNames<resourceattributes::Category>::shortName(
    resourceattributes::Category value) noexcept
{
    return resourceAttributeShortName(value, "invalid Category enum");
}

const char*
util::EnumNames<resourceattributes::Domain>::shortName(resourceattributes::Domain value) noexcept
{
    return resourceAttributeShortName(value, "invalid Domain enum");
}
