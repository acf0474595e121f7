#pragma once

// The descriptors of a resource attribute: where it applies (realm), where it came from
// (source), what it is for (category) and who defined it (domain). The numbers are stable: they
// are logged and compared.

#include <util/EnumFormatter.h>

#include <cstdint>
#include <string_view>

namespace resourceattributes {

/// A higher realm is more specific: Process is more specific than Host, General is the most
/// general.
enum class Realm : std::uint8_t {
    General = 0,
    Host = 1,
    Container = 2,
    Process = 3,
    Technology = 4
};

enum class Source : std::uint8_t {
    unknown = 0,
    otelEnvVar = 1,
    processGroupResult = 2,
    hostFile = 3,
    enrichmentMetadata = 4,
    paasMetadata = 5,
    cloudDetection = 6,
    kiroDeployment = 7,
    zqEnvVar = 8,
    centralConfigEnrichment = 9,
};

enum class Category : std::uint8_t {
    unspecified = 0,
    primaryQuarnField = 1,
    primaryQuarnTag = 2,
    varnholdexID = 3,
};

enum class Domain : std::uint8_t { predefined = 0, customerDefined = 1 };

/// "Realm::General" … "Realm::Technology", "invalid Realm enum" for any other value.
std::string_view qualifiedName(Realm realm) noexcept;
/// "General" … "Technology", "invalid Realm enum" for any other value.
std::string_view name(Realm realm) noexcept;
/// The enumerator's name ("cloudDetection"), "invalid Source enum" for any other value.
std::string_view name(Source source) noexcept;
/// The enumerator's name ("primaryQuarnTag"), "invalid Category enum" for any other value.
std::string_view name(Category category) noexcept;
/// The enumerator's name ("customerDefined"), "invalid Domain enum" for any other value.
std::string_view name(Domain domain) noexcept;

} // namespace resourceattributes

/// "{}" writes "Host", "{:l}" "Realm::Host" (the presentations of util::EnumFormatter); the
/// other descriptors likewise ("{:L}" of Source 6 is "Source::cloudDetection:6").
template <>
struct util::EnumNames<resourceattributes::Realm> {
    static constexpr std::string_view NAME = "Realm";
    static const char* shortName(resourceattributes::Realm value) noexcept;
};

template <>
struct util::EnumNames<resourceattributes::Source> {
    static constexpr std::string_view NAME = "Source";
    static const char* shortName(resourceattributes::Source value) noexcept;
};

template <>
struct util::EnumNames<resourceattributes::Category> {
    static constexpr std::string_view NAME = "Category";
    static const char* shortName(resourceattributes::Category value) noexcept;
};

template <>
struct util::EnumNames<resourceattributes::Domain> {
    static constexpr std::string_view NAME = "Domain";
    static const char* shortName(resourceattributes::Domain value) noexcept;
};

template <>
struct fmt::formatter<resourceattributes::Realm> : util::EnumFormatter<resourceattributes::Realm> {
};

template <>
struct fmt::formatter<resourceattributes::Source>
    : util::EnumFormatter<resourceattributes::Source> {
};

template <>
struct fmt::formatter<resourceattributes::Category>
    : util::EnumFormatter<resourceattributes::Category> {
};

template <>
struct fmt::formatter<resourceattributes::Domain>
    : util::EnumFormatter<resourceattributes::Domain> {
};
