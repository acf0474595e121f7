#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

/// The pieces of one version of the browser-side JavaScript agent: its core script and one
/// optional module per feature, each in a normal and a debug variant. A module is named by its
/// one-character feature hash. Sources never change once built, so readers need no lock.
class JSAgentPieceSource {
public:
    virtual ~JSAgentPieceSource() = default;

    /// The server's version number of this agent.
    virtual std::int64_t getVersion() const = 0;
    /// The core script; the debug variant when debug is set. Empty when the agent has none.
    virtual std::string getCore(bool debug) const = 0;
    /// The module of that feature hash; the empty text when there is no such module.
    virtual std::string getModule(char featureHash, bool debug) const = 0;
    /// The feature hashes of the modules, in the order they were added (repeats included).
    virtual std::vector<char> getFeatureHashes() const = 0;

protected:
    JSAgentPieceSource() = default;
    JSAgentPieceSource(const JSAgentPieceSource&) = default;
    JSAgentPieceSource& operator=(const JSAgentPieceSource&) = default;
};

} // namespace agent
