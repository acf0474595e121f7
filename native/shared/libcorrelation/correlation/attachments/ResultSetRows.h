#pragma once

#include <cstdint>

namespace correlation {

/// What the SQL result-set aggregation kind (type 81) counts of the rows its result set read;
/// the node takes it into its aggregation content at method exit.
class ResultSetRows {
public:
    /// Rows read; 0 or less: nothing to take.
    virtual std::int32_t resultSetRowCount() const noexcept = 0;
    /// The value the node's result-set record keeps beside the rows; -1 none.
    virtual std::int64_t resultSetValue() const noexcept = 0;

protected:
    ~ResultSetRows() = default;
};

} // namespace correlation
