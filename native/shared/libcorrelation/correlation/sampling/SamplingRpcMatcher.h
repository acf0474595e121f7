#pragma once

#include <correlation/sampling/SamplingKey.h>
#include <correlation/sampling/SamplingRuleSet.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

/// The server's RPC-based sampling rules: each rule selects remote calls by operation, service,
/// endpoint and wire protocol and gives them a factor (-10000 ignores, > 0 reduces) and a
/// behaviour (1 fixes). New rules are swapped in while other threads match.
class SamplingRpcMatcher {
public:
    /// The rules of one text with their compiled matcher and protocol-family flags, swapped as
    /// one.
    struct State;

    SamplingRpcMatcher();
    virtual ~SamplingRpcMatcher();
    SamplingRpcMatcher(const SamplingRpcMatcher&) = delete;
    SamplingRpcMatcher& operator=(const SamplingRpcMatcher&) = delete;

    /// The "rpcBasedSamplingConfiguration" object of an agent configuration as compact JSON when
    /// it has a member "rpcsampling"; otherwise (or on any error) empty.
    static std::string extractRpcSamplingSection(std::string_view configuration);

    /// Takes a rules text; false when it is the one applied last. A text that does not parse
    /// or has no rules empties the matcher ("RpcBasedSampling (Json): No Rules" at info).
    bool updateFromJson(util::Log& log, std::string_view text);
    /// updateFromJson with the Correlation's current RPC sampling text.
    bool applyConfiguration(Correlation& correlation);
    /// Empties the matcher; the next text is parsed whatever it is.
    void clear();
    void logRules(util::Log& log, bool fixedAgentSampling) const;

    /// The key of a remote call: the first matching rule's, or the zero key. A call of the gRPC
    /// or .NET remoting family is tested with its own protocol when a rule names a member of
    /// the family, then with the family's generic protocol when a rule names that. Allocates
    /// nothing.
    SamplingKey match(std::string_view remoteOperation, std::string_view remoteService,
                      std::string_view endpoint, std::int32_t wireProtocol) const;
    /// "<rule without hash>, PROTO='<name>=<number>'" of the rule behind a key; empty when it
    /// is gone.
    std::string describeRule(const SamplingKey& key) const;

    /// Whether a configuration is held.
    bool hasRules() const noexcept;
    /// Whether a rule ignores, reduces or fixes its requests.
    bool hasEffectiveRules() const noexcept { return m_rules.hasEffectiveRules(); }
    /// The hash of the rules text applied last; 0 after clear.
    std::uint64_t configHash() const noexcept { return m_rules.configHash(); }

private:
    SamplingRuleSet<State> m_rules;
};

} // namespace correlation::sampling
