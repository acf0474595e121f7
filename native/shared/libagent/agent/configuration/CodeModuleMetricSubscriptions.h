#pragma once

#include <agent/configuration/CodeModuleMetricSubscriptionsData.h>

#include <cstdint>
#include <memory>
#include <string>

struct Protocols__Messages__Configuration__CodeModuleMetricSubscriptions;

namespace agent::configuration {

/// The code-module metric subscriptions the server delivers. The data is an immutable record
/// behind a shared pointer that one spin word guards: get() hands out a snapshot that stays
/// valid whatever later updates do, and an update only swaps the pointer.
class CodeModuleMetricSubscriptions {
public:
    using Message = Protocols__Messages__Configuration__CodeModuleMetricSubscriptions;
    using Data = CodeModuleMetricSubscriptionsData;

    CodeModuleMetricSubscriptions();
    CodeModuleMetricSubscriptions(const CodeModuleMetricSubscriptions&) = delete;
    CodeModuleMetricSubscriptions& operator=(const CodeModuleMetricSubscriptions&) = delete;

    std::int64_t getRevision() const noexcept;
    /// The current record; never null.
    std::shared_ptr<const Data> get() const noexcept;
    /// Replaces the record; null stands for a new empty one.
    void set(std::shared_ptr<const Data> data);

    /// A new record from the message: its revision and the subscriptions in message order,
    /// empty entries skipped; provider and metric type keep their low 16 and 8 bits. The
    /// native-subscription part is not taken over.
    static std::shared_ptr<const Data> build(const Message& message);
    /// set(build(message)).
    void update(const Message& message);

    /// Writes the message's wire encoding to the path, replacing the file whole with mode 0644.
    /// Throws util::AprException naming the file, or util::IllegalStateException on a short
    /// write; the old file then stays as it was.
    static void writeToFile(const std::string& path, const Message& message);

    /// Reads a file written by writeToFile and applies it with update. Throws
    /// std::runtime_error when the file cannot be read and util::AssertionErrorException
    /// "Failed to parse CodeModuleMetricSubscriptions." when its bytes are no such message; the
    /// record is then unchanged.
    void readFromFile(const std::string& path);

private:
    mutable std::int32_t m_lock = 0;
    std::shared_ptr<const Data> m_data;
};

} // namespace agent::configuration
