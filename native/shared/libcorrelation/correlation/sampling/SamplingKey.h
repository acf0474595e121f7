#pragma once

#include <cstdint>

namespace correlation::sampling {

/// The key under which adaptive sampling counts and decides a root path. A hash of 0 means
/// no key. A URL or RPC rule that matched leaves its factor, behaviour and identity hash.
struct SamplingKey {
    enum RuleKind : std::uint8_t { NONE = 0, URL_RULE = 1, RPC_RULE = 2 };
    /// The factor of a rule whose requests are ignored.
    static constexpr std::int32_t IGNORE_FACTOR = -10000;
    /// The behaviour of a fixed rule.
    static constexpr std::uint8_t FIXED_BEHAVIOR = 1;
    static constexpr std::uint64_t INVALID_HASH = 0;

    std::uint64_t hash = INVALID_HASH;
    std::int32_t factor = 0;
    std::uint8_t ruleKind = NONE;
    std::uint8_t behavior = 0;
    std::uint64_t ruleHash = INVALID_HASH;

    /// The key of a matched rule: the rule's identity hash is the key's hash.
    static SamplingKey forRule(std::uint64_t ruleHash, std::int32_t factor, RuleKind kind,
                               std::int32_t behavior) noexcept
    {
        SamplingKey key;
        key.hash = ruleHash;
        key.ruleHash = ruleHash;
        key.factor = factor;
        key.ruleKind = kind;
        key.behavior = static_cast<std::uint8_t>(behavior);
        return key;
    }

    friend bool operator==(const SamplingKey&, const SamplingKey&) = default;

    bool fromRule() const noexcept { return ruleKind == URL_RULE || ruleKind == RPC_RULE; }
    bool isIgnored() const noexcept { return fromRule() && factor == IGNORE_FACTOR; }
    bool isReduction() const noexcept { return fromRule() && factor > 0; }
    bool isFixed() const noexcept { return fromRule() && behavior == FIXED_BEHAVIOR; }
};

/// The service kind of a root path. Values from 12 up are not sampled adaptively; 255 marks
/// entries without a kind (rest and preset entries).
enum class AnalyzerType : std::uint8_t {
    WebRequest = 0,
    Rmi = 1,
    MessagingService = 2,
    CustomService = 3,
    ClientWebRequest = 4,
    WebService = 5,
    MethodOnly = 6,
    Thrift = 7,
    RemoteCall = 8,
    Akka = 9,
    AwsLambda = 10,
    AzureFunctions = 11,
    None = 255,
};

/// "WebRequest" .. "AzureFunctions"; "Other" for every other value.
const char* analyzerTypeName(AnalyzerType type) noexcept;

} // namespace correlation::sampling
