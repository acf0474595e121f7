#pragma once

// The small numbers database sensors set on the connection-pool and SQL attachments: method
// types (the driver call), database service types (the kind of database work) and
// aggregation mechanisms, their log names, the method type's service type and operation name,
// and the db.system identifier of a database type's display name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace correlation {

/// "EXECUTE_QUERY", "MONGO_DB_FIND", …; "UNDEFINED_VALUE" for a number without a name.
const char* methodTypeName(std::int32_t methodType) noexcept;
/// "DB_SERVICE_TYPE_QUERY", …; any other number is named as a method type (a service type
/// that still holds the method type prints as that method type).
const char* serviceTypeName(std::int32_t serviceType) noexcept;
/// "DB_AGGREGATION_MECHANISM_JDBC", …; "invalid/bug" for any other number.
const char* aggregationMechanismName(std::int32_t mechanism) noexcept;
/// The database service type of a method type; none for a method type without an entry.
std::optional<std::int32_t> serviceTypeOfMethodType(std::int64_t methodType) noexcept;
/// The "db.operation.name" of a method type ("QUERY", "COMMIT", …); none for the others.
std::optional<std::string_view> operationNameOfMethodType(std::int64_t methodType) noexcept;
/// The "db.system" identifier of a database type's display name ("Oracle" -> "oracle"); the
/// whole text must match, case included.
std::optional<std::string_view> dbSystemOfDbType(std::string_view dbType) noexcept;

} // namespace correlation
