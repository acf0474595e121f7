#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace correlation {

/// One local link a node anchors: its id in the main path's local-link table and the
/// generation of that entry.
struct LocalLinkId {
    std::int32_t linkId = -1;
    std::uint32_t generation = 0;

    bool operator==(const LocalLinkId&) const = default;
};

/// The local links of a node: most nodes anchor none or one, so the first is kept inline and
/// only further ones take a list.
class LocalLinkIdOptionalResults {
public:
    bool empty() const noexcept { return !m_first.has_value(); }
    std::size_t size() const noexcept { return m_first ? 1 + m_more.size() : 0; }
    void add(LocalLinkId id)
    {
        if (!m_first) {
            m_first = id;
        } else {
            m_more.push_back(id);
        }
    }
    template <typename F>
    void forEach(F&& f) const
    {
        if (m_first) {
            f(*m_first);
            for (const LocalLinkId& id : m_more) {
                f(id);
            }
        }
    }
    void clear() noexcept
    {
        m_first.reset();
        m_more.clear();
    }

private:
    std::optional<LocalLinkId> m_first;
    std::vector<LocalLinkId> m_more;
};

} // namespace correlation
