#pragma once

#include <util/consumption/IVisitable.h>

#include <memory>

namespace osapi {
class InfoBase;
} // namespace osapi

namespace util {
class RuntimeConfig;
} // namespace util

namespace util::consumption {

class ScopeCounters;

/// The table of scopes, keyed by the address of the scope's name: two scopes are one exactly
/// when their name pointers are equal. Counters are made on first use and live as long as the
/// handler.
class ScopeHandler final : public IVisitable {
public:
    /// Registers the consumption level in `config`; keeps a copy of `osInfo`.
    ScopeHandler(RuntimeConfig& config, const osapi::InfoBase& osInfo);
    ~ScopeHandler() override;

    ScopeHandler(const ScopeHandler&) = delete;
    ScopeHandler& operator=(const ScopeHandler&) = delete;

    /// The counters of the scope named by `name` (a text with static lifetime, not null).
    ScopeCounters& getScope(const char* name);

    /// Visits, at level 1 or more, every scope that has been counted at least once, in byte
    /// order of the names; returns the number of scopes in the table (0 below level 1).
    std::int64_t accept(IVisitor& visitor) override;

    /// The property's current level.
    int getLevel() const noexcept;

private:
    struct Table;
    std::unique_ptr<Table> m_table;
};

} // namespace util::consumption
