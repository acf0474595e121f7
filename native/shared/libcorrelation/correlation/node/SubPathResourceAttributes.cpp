#include <correlation/node/SubPathResourceAttributes.h>

#include <util/detail/SpinLockWord.h>

namespace correlation {

std::uint64_t SubPathResourceAttributes::hashOf(const List& attributes) noexcept
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ attributes.size();
    for (const auto& attribute : attributes) {
        h = (h ^ (attribute ? attribute->hash() : 0)) * 0x100000001b3ULL;
    }
    return h;
}

bool SubPathResourceAttributes::set(List&& attributes)
{
    const std::uint64_t newHash = hashOf(attributes);
    List old;
    util::detail::SpinWordGuard lock(m_lock);
    if (newHash == m_hash && !m_attributes.empty() == !attributes.empty()) {
        return false;
    }
    old.swap(m_attributes);
    m_attributes = std::move(attributes);
    m_hash = newHash;
    m_serialized.clear();
    return true;
}

SubPathResourceAttributes::List SubPathResourceAttributes::get(std::uint64_t* hash) const
{
    util::detail::SpinWordGuard lock(m_lock);
    if (hash != nullptr) {
        *hash = m_hash;
    }
    return m_attributes;
}

std::uint64_t SubPathResourceAttributes::hash() const
{
    util::detail::SpinWordGuard lock(m_lock);
    return m_hash;
}

std::string SubPathResourceAttributes::serialized() const
{
    util::detail::SpinWordGuard lock(m_lock);
    return m_serialized;
}

void SubPathResourceAttributes::setSerialized(std::string bytes)
{
    util::detail::SpinWordGuard lock(m_lock);
    m_serialized = std::move(bytes);
}

} // namespace correlation
