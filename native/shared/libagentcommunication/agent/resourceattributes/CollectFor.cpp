#include <agent/resourceattributes/CollectFor.h>

namespace agent::resourceattributes {

std::string_view toString(CollectFor purpose) noexcept
{
    switch (purpose) {
    case CollectFor::Enrichment:
        return "Enrichment";
    case CollectFor::IdentificationMessage:
        return "IdentificationMessage";
    case CollectFor::MetadatafileCreation:
        return "MetadatafileCreation";
    }
    return "invalid CollectFor enum";
}

} // namespace agent::resourceattributes

const char* util::EnumNames<agent::resourceattributes::CollectFor>::shortName(
    agent::resourceattributes::CollectFor value) noexcept
{
    return value <= agent::resourceattributes::CollectFor::MetadatafileCreation
               ? agent::resourceattributes::toString(value).data()
               : nullptr;
}
