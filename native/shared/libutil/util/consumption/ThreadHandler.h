#pragma once

#include <util/consumption/IVisitable.h>

#include <cstdint>
#include <memory>
#include <string>

namespace util {
class RuntimeConfig;
} // namespace util

namespace util::consumption {

class ThreadRegistration;

/// The table of registered threads. Entries of ended threads keep their last measurement and
/// stay for the table's lifetime; the registrations share ownership of the table.
class ThreadHandler final : public IVisitable {
public:
    /// Registers the consumption level in `config`.
    explicit ThreadHandler(RuntimeConfig& config);
    ~ThreadHandler() override;

    ThreadHandler(const ThreadHandler&) = delete;
    ThreadHandler& operator=(const ThreadHandler&) = delete;

    /// Adds an entry for the registration; returns its id (0, 1, 2, ... in registration order).
    std::uint64_t addThread(ThreadRegistration& registration, const std::string& name);
    /// Takes a last measurement of the registration's entry and forgets the registration.
    void removeThread(ThreadRegistration& registration);

    /// Visits, at level 1 or more, every entry in id order, measuring those still registered;
    /// returns the number of entries (0 below level 1).
    std::int64_t accept(IVisitor& visitor) override;

    /// The property's current level.
    int getLevel() const noexcept;

private:
    struct Table;
    std::unique_ptr<Table> m_table;
};

} // namespace util::consumption
