/*
 * Translates the bits of a trace capture reason into log text and into the attribute that is sent.
 * The FLAGS table drives both directions of output, so a flag's names are kept in one place.
 * sharedAttribute() builds the attributes for the combinations of known flags on its first call
 * and afterwards only looks them up.
 */
#include <correlation/subpath/TraceCaptureReason.h>

#include <correlation/node/Attributes.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace correlation {

namespace {

// toString() writes the name, toAttributeValues() the attributeText.
struct Flag {
    std::uint64_t value;
    const char* name;
    const char* attributeText;
};

constexpr std::array<Flag, 6> FLAGS = {{
    {TraceCaptureReason::ATM, "ATM", "atm"},
    {TraceCaptureReason::FIXED, "FIXED", "fixed"},
    {TraceCaptureReason::CUSTOM_TAGGING, "CUSTOM_TAGGING", "custom"},
    {TraceCaptureReason::MAINFRAME, "MAINFRAME", "mainframe"},
    {TraceCaptureReason::SERVERLESS, "SERVERLESS", "serverless"},
    {TraceCaptureReason::RUM, "RUM", "rum"},
}};
// The table of shared attributes is indexed by the flags themselves.
static_assert([] {
    for (std::size_t i = 0; i < FLAGS.size(); ++i) {
        // Entry i must be bit i, so the third entry has to be 4. A gap or another order would
        // break the mask in sharedAttribute().
        if (FLAGS[i].value != std::uint64_t{1} << i) {
            return false;
        }
    }
    return true;
}());

} // namespace

// Names follow the table's order, separated by spaces: 5 gives "ATM CUSTOM_TAGGING". Unknown bits
// are skipped, and if nothing remains, as for 0, the text is "unknown".
std::string TraceCaptureReason::toString(std::uint64_t flags)
{
    std::string text;
    for (const Flag& flag : FLAGS) {
        if ((flags & flag.value) != 0) {
            if (!text.empty()) {
                text += ' ';
            }
            text += flag.name;
        }
    }
    return text.empty() ? std::string("unknown") : text;
}

std::string TraceCaptureReason::toString(const MinimalBytes& reason)
{
    if (!reason.isValid()) {
        return "invalid";
    }
    const std::uint64_t flags = reason.toUint64();
    // The hexadecimal value also shows bits that have no name. The width of 2 includes the prefix,
    // so 5 is written as 0x5.
    return fmt::format("V{},{},{:#02x}", reason.version(), toString(flags), flags);
}

std::vector<std::string> TraceCaptureReason::toAttributeValues(const MinimalBytes& reason)
{
    const std::uint64_t flags = reason.toUint64();
    std::vector<std::string> values;
    for (const Flag& flag : FLAGS) {
        if ((flags & flag.value) != 0) {
            values.emplace_back(flag.attributeText);
        }
    }
    return values;
}

std::shared_ptr<Attribute> TraceCaptureReason::toAttribute(const MinimalBytes& reason)
{
    std::vector<std::string> texts = toAttributeValues(reason);
    // Without a known flag there is no attribute, rather than one with an empty list.
    if (texts.empty()) {
        return nullptr;
    }
    std::vector<CaptureValue> values;
    values.reserve(texts.size());
    for (const std::string& text : texts) {
        values.emplace_back(util::HashableString(text));
    }
    return std::make_shared<Attribute>(util::HashableString(ATTRIBUTE_KEY), std::move(values));
}

// The reference stays valid for the life of the process. It refers to a null pointer when no known
// flag is set, so callers must test it.
const std::shared_ptr<const Attribute>&
TraceCaptureReason::sharedAttribute(const MinimalBytes& reason)
{
    // Six flags give 64 entries and the mask 63: flags 69, which is 64 + 5, lead to entry 5.
    constexpr std::size_t COMBINATIONS = std::size_t{1} << FLAGS.size();
    using Table = std::array<std::shared_ptr<const Attribute>, COMBINATIONS>;
    // Never destroyed: a sending thread may still read it while the process exits.
    static const Table* const table = [] {
        auto* made = new Table();
        // Starts at 1 because entry 0, no flags, stays null.
        for (std::size_t flags = 1; flags < COMBINATIONS; ++flags) {
            (*made)[flags] = toAttribute(fromFlags(flags));
        }
        return made;
    }();
    // Only the known flags name values: the others leave the attribute as it is.
    return (*table)[reason.toUint64() & (COMBINATIONS - 1)];
}

} // namespace correlation
