/*
 * Collects the key and the dimensions of a non-billable metric and makes Metric objects from them.
 * The constructor refuses a malformed key by throwing, so the later steps can rely on it.
 * addDimension sends pairs through the shared admission rules into two sets, and build copies
 * them, so dimensions added afterwards do not reach metrics already built.
 */
#include <vornv2/MetricBuilder.h>

#include <vornv2/Exception.h>
#include <vornv2/detail/DimensionRules.h>

namespace vornv2 {

namespace detail {

bool isValidNonBillableMetricKey(std::string_view key) noexcept
{
    // The prefix alone is refused: one more character is needed, which makes key[3] readable.
    if (!key.starts_with("zq.") || key.size() < 4) {
        return false;
    }
    const char first = key[3];
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) {
        return false;
    }
    for (std::size_t i = 4; i < key.size(); ++i) {
        const char c = key[i];
        // Bytes from 0x80 up fail here whether char is signed (negative) or not (above 0x7E).
        if (c < 0x21 || c > 0x7E || c == ',') {
            return false;
        }
        if (c == '\\') {
            if (i + 1 >= key.size() || (key[i + 1] != ',' && key[i + 1] != '\\')) {
                return false;
            }
            // Steps over the escaped character, so that in "zq.a\,b" the comma never meets the
            // check for a bare one.
            ++i;
        }
    }
    return true;
}

} // namespace detail

MetricBuilder::MetricBuilder(util::Log* log, std::shared_ptr<VornV2Options> options, Type type,
                             std::string_view key, type::NonBillable)
    : m_log(log), m_options(std::move(options)), m_key(key), m_type(type)
{
    if (!detail::isValidNonBillableMetricKey(m_key)) {
        throw Exception(fmt::format(
            "{}: Invalid metric identifier '{}' - {} start with 'zq.' and each dot separated "
            "section needs to match [a-zA-Z0-9_][a-zA-Z0-9_\\-]* (see the EBNF for details).",
            "vornv2::MetricBuilder::MetricBuilder", m_key, "Non-billable metrics need to"));
    }
}

MetricBuilder& MetricBuilder::addDimension(DimensionTarget target, std::string_view key,
                                           const Kvp& value, InvalidKeyHandler keyHandler,
                                           InvalidDataHandler dataHandler)
{
    detail::admitDimension(m_log, m_options, target, key, value, keyHandler, dataHandler, m_own,
                           m_customer);
    return *this;
}

Metric MetricBuilder::build() const
{
    return Metric(m_key, m_options, m_own, m_customer, m_type);
}

} // namespace vornv2
