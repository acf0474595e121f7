/*
 * Turns a rules text into an immutable State of parsed rules, compiled matcher and protocol flags,
 * and looks remote calls up in it. updateFromJson builds the State in the callback it gives to
 * m_rules. match, describeRule and logRules each take the current shared pointer once and stay
 * with that State, so a swap meanwhile cannot mix two rule sets. A matched rule leaves as a
 * SamplingKey, whose hash describeRule uses to find the rule again.
 */
#include <correlation/sampling/SamplingRpcMatcher.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingSection.h>

#include <rpcsampling/Matcher.h>
#include <rpcsampling/RpcWireProtocol.h>
#include <rpcsampling/config/Config.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace correlation::sampling {

namespace {

// The generic numbers of the two protocol families. match counts 7 to 10 as further members of the
// gRPC family and 3 to 5 as further members of the .NET remoting family.
constexpr std::int64_t RPC_GRPC = 6;
constexpr std::int64_t RPC_DOTNET_REMOTING = 2;

} // namespace

struct SamplingRpcMatcher::State {
    // Must stay declared before matcher: members are initialised in declaration order, and
    // matcher's initialiser reads cfg->rules.
    std::shared_ptr<const rpcsampling::config::Config> cfg;
    rpcsampling::Matcher matcher;
    bool hasEffectiveRules = false;
    bool hasGrpcRule = false;
    bool hasGrpcCallKindRule = false;
    bool hasDotnetRemotingRule = false;
    bool hasDotnetRemotingChannelRule = false;

    explicit State(std::shared_ptr<const rpcsampling::config::Config> config)
        : cfg(std::move(config)), matcher(cfg->rules)
    {
        updateProtocolFlags();
    }

    // The family flags look at the needles alone, whatever their inverse or comparison.
    void updateProtocolFlags() noexcept
    {
        hasEffectiveRules = hasGrpcRule = hasGrpcCallKindRule = hasDotnetRemotingRule =
            hasDotnetRemotingChannelRule = false;
        for (const rpcsampling::config::Rule& rule : cfg->rules) {
            // A rule with behaviour 0 and a factor of 0 or, say, -3 does not set this flag,
            // although it stays in the matcher and can still be the first match.
            hasEffectiveRules |= rule.factor == SamplingKey::IGNORE_FACTOR || rule.factor > 0 ||
                                 rule.behavior == SamplingKey::FIXED_BEHAVIOR;
            const auto needle = static_cast<std::int32_t>(rule.wireProtocolType.needle);
            hasGrpcRule |= needle == RPC_GRPC;
            hasGrpcCallKindRule |= needle >= 7 && needle <= 10;
            hasDotnetRemotingRule |= needle == RPC_DOTNET_REMOTING;
            hasDotnetRemotingChannelRule |= needle >= 3 && needle <= 5;
        }
    }
};

SamplingRpcMatcher::SamplingRpcMatcher() = default;
SamplingRpcMatcher::~SamplingRpcMatcher() = default;

std::string SamplingRpcMatcher::extractRpcSamplingSection(std::string_view configuration)
{
    return extractSamplingSection(configuration, "rpcBasedSamplingConfiguration", "rpcsampling");
}

bool SamplingRpcMatcher::hasRules() const noexcept
{
    return m_rules.isHeld();
}

bool SamplingRpcMatcher::updateFromJson(util::Log& log, std::string_view text)
{
    using Built = std::pair<std::shared_ptr<const State>, bool>;
    return m_rules.update(log, text, "RpcBasedSampling (Json): No Rules", [](std::string_view t) {
        auto parsed = rpcsampling::config::parseConfig(t);
        if (!parsed || parsed->rules.empty()) {
            // The parse error's text is not logged: the line about no rules says it.
            return Built{nullptr, false};
        }
        auto state = std::make_shared<const State>(
            std::make_shared<const rpcsampling::config::Config>(std::move(*parsed)));
        // Read before the return statement moves state into the pair, since the move leaves state
        // null.
        const bool effective = state->hasEffectiveRules;
        return Built{std::move(state), effective};
    });
}

bool SamplingRpcMatcher::applyConfiguration(Correlation& correlation)
{
    return updateFromJson(correlation.log(), correlation.config().current().rpcBasedSamplingRules);
}

void SamplingRpcMatcher::clear()
{
    m_rules.clear();
}

void SamplingRpcMatcher::logRules(util::Log& log, bool fixedAgentSampling) const
{
    // The local shared pointer keeps the rules alive through the loop even if another thread
    // installs new ones.
    if (const std::shared_ptr<const State> state = m_rules.current()) {
        for (const rpcsampling::config::Rule& rule : state->cfg->rules) {
            logSamplingRule(log, "RpcBasedSampling", rule.factor, rule.behavior, fixedAgentSampling,
                            rpcsampling::config::formatRule(rule, true));
        }
    }
}

SamplingKey SamplingRpcMatcher::match(std::string_view remoteOperation,
                                      std::string_view remoteService, std::string_view endpoint,
                                      std::int32_t wireProtocol) const
{
    // Held until the key is built, because found points to a rule that this State keeps alive.
    const std::shared_ptr<const State> state = m_rules.current();
    if (state == nullptr) {
        return {};
    }
    UTIL_ASSERT_TEXT(state->cfg != nullptr, "cfg!=nullptr && matcher!=nullptr");
    const std::int64_t p = wireProtocol;
    bool generic = false;
    bool member = false;
    std::int64_t genericProtocol = 0;
    // Sorts the call into a family and picks up which lookups its rules ask for. Outside 2 to 10
    // both flags stay false and the call takes the single lookup below.
    if (p >= 6 && p <= 10) {
        generic = state->hasGrpcRule;
        member = state->hasGrpcCallKindRule;
        genericProtocol = RPC_GRPC;
    } else if (p >= 2 && p <= 5) {
        generic = state->hasDotnetRemotingRule;
        member = state->hasDotnetRemotingChannelRule;
        genericProtocol = RPC_DOTNET_REMOTING;
    }
    const rpcsampling::config::Rule* found = nullptr;
    if (generic || member) {
        // The call's own protocol goes first and a match there is final, even if a generic rule
        // stands earlier in the list. With rules for 6 and 8, a call of protocol 8 is looked up as
        // 8 and, only when that finds nothing, as 6. With a rule for 6 alone it is looked up as 6
        // straight away.
        if (member) {
            found = state->matcher.findFirst(p, remoteOperation, remoteService, endpoint);
        }
        if (found == nullptr && generic) {
            found =
                state->matcher.findFirst(genericProtocol, remoteOperation, remoteService, endpoint);
        }
    } else {
        found = state->matcher.findFirst(p, remoteOperation, remoteService, endpoint);
    }
    return found != nullptr ? SamplingKey::forRule(state->matcher.hashOf(*found), found->factor,
                                                   SamplingKey::RPC_RULE, found->behavior)
                            : SamplingKey{};
}

std::string SamplingRpcMatcher::describeRule(const SamplingKey& key) const
{
    const std::shared_ptr<const State> state = m_rules.current();
    if (!state) {
        return {};
    }
    // Searches the rules held now, which may have been replaced since the key was made.
    const rpcsampling::config::Rule* rule = state->matcher.findByHash(key.hash);
    if (rule == nullptr) {
        return {};
    }
    return fmt::format("{:n}, PROTO='{}={}'", *rule,
                       static_cast<rpcsampling::RpcWireProtocol>(rule->wireProtocolType.needle),
                       rule->wireProtocolType.needle);
}

} // namespace correlation::sampling
