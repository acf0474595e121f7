/*
 * Builds a rule list with its parallel hashes and hash index once, in the constructor; after that
 * a call is matched by scanning the rules in order, and a hash is resolved through the index.
 */
#include <rpcsampling/Matcher.h>

namespace rpcsampling {

Matcher::Matcher(std::vector<config::Rule> rules) : m_rules(std::move(rules))
{
    // Hash i belongs to rule i: hashOf turns a rule's address into this position.
    m_hashes.reserve(m_rules.size());
    for (std::size_t i = 0; i < m_rules.size(); ++i) {
        const std::uint64_t hash = config::ruleHash(m_rules[i]);
        m_hashes.push_back(hash);
        // With equal hashes at 0 and 2 the index ends up at 2, while findFirst meets rule 0 first.
        m_index.insert_or_assign(hash, i);
    }
}

const config::Rule* Matcher::findFirst(std::int64_t protocol, std::string_view remoteOperation,
                                       std::string_view remoteService,
                                       std::string_view endpoint) const noexcept
{
    for (const config::Rule& rule : m_rules) {
        // Comparing the equality with the flag inverts it: needle 6, protocol 6 and inverse set
        // give true != true, so the rule is passed over.
        if ((rule.wireProtocolType.needle == protocol) != rule.wireProtocolType.inverse &&
            rule.remoteOperationName.holds(remoteOperation) &&
            rule.remoteServiceName.holds(remoteService) && rule.endpointName.holds(endpoint)) {
            return &rule;
        }
    }
    return nullptr;
}

const config::Rule* Matcher::findByHash(std::uint64_t hash) const noexcept
{
    const auto it = m_index.find(hash);
    return it == m_index.end() ? nullptr : &m_rules[it->second];
}

} // namespace rpcsampling
