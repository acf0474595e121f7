/*
 * Holds dimensions in an own and a customer set and writes them as one line that begins with "+".
 * Pairs enter through the admission rules or, in merge, straight from another resource.
 */
#include <vornv2/Resource.h>

#include <vornv2/VornV2Options.h>
#include <vornv2/detail/DimensionRules.h>

namespace vornv2 {

Resource::Resource(util::Log* log, std::shared_ptr<VornV2Options> options,
                   InvalidKeyHandler keyHandler, InvalidDataHandler dataHandler)
    : m_log(log), m_options(std::move(options)), m_keyHandler(keyHandler),
      m_dataHandler(dataHandler)
{
}

Resource& Resource::addDimension(DimensionTarget target, std::string_view key, const Kvp& value)
{
    detail::admitDimension(m_log, m_options, target, key, value, m_keyHandler, m_dataHandler, m_own,
                           m_customer);
    return *this;
}

void Resource::merge(const Resource& other)
{
    // Own pairs go first, because the second loop must see them: if other owns "a", a customer "a"
    // leaves this resource and none comes back in.
    for (const auto& [key, value] : other.m_own) {
        m_own.insert_or_assign(key, value);
        if (auto it = m_customer.find(key); it != m_customer.end()) {
            m_customer.erase(it);
        }
    }
    for (const auto& [key, value] : other.m_customer) {
        if (!m_own.contains(key)) {
            m_customer.insert_or_assign(key, value);
        }
    }
}

namespace detail {

void appendResourceLine(fmt::appender out, const Resource& resource)
{
    const auto [nOwn, nCustomer] =
        writtenDimensionCounts(resource.options().get(), resource.own(), resource.customer());
    *out++ = '+';
    // The "+" and the line feed are written even when the limits leave no pair.
    if (nOwn + nCustomer > 0) {
        *out++ = ' ';
        appendDimensions(out, resource.own(), nOwn, resource.customer(), nCustomer);
    }
    *out++ = '\n';
}

} // namespace detail

} // namespace vornv2
