#pragma once

#include <cstdint>
#include <string>

namespace util::tlv {

/// The caller's receiver of parsed fields. For each field the parser asks for a target of the
/// field's kind; null means the field is not wanted and it is skipped.
class IDataHolder {
public:
    virtual ~IDataHolder() = default;

    /// Where the bytes of field `id` go (their previous content is replaced).
    virtual std::string* bytesTarget(int id) = 0;
    virtual std::int64_t* int64Target(int id) = 0;
    virtual std::int32_t* int32Target(int id) = 0;

    /// Called after the bytes of field `id` were stored into `value`, the target given for it.
    virtual void onValue(int id, std::string* value) = 0;
};

} // namespace util::tlv
