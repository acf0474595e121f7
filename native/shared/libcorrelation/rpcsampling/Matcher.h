#pragma once

#include <rpcsampling/config/Config.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rpcsampling {

/// The compiled RPC rules: the rules in order with their identity hashes, and an index from
/// hash to rule (for naming the rule behind a key; a later rule of one hash wins). Immutable
/// once built, so any number of threads may match at once; matching allocates nothing.
class Matcher {
public:
    explicit Matcher(std::vector<config::Rule> rules);

    /// The first rule, in order, whose protocol needle equals `protocol` (unless inverted)
    /// and whose three text conditions hold; null when none does.
    const config::Rule* findFirst(std::int64_t protocol, std::string_view remoteOperation,
                                  std::string_view remoteService,
                                  std::string_view endpoint) const noexcept;
    /// The identity hash of a rule of this matcher.
    std::uint64_t hashOf(const config::Rule& rule) const noexcept
    {
        return m_hashes[static_cast<std::size_t>(&rule - m_rules.data())];
    }
    /// The rule of an identity hash (the later of equal ones), or null.
    const config::Rule* findByHash(std::uint64_t hash) const noexcept;

    const std::vector<config::Rule>& rules() const noexcept { return m_rules; }

private:
    std::vector<config::Rule> m_rules;
    std::vector<std::uint64_t> m_hashes;
    boost::unordered_flat_map<std::uint64_t, std::size_t> m_index;
};

} // namespace rpcsampling
