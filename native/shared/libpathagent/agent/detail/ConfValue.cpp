#include <agent/detail/ConfValue.h>

#include <zarudazuzidavazir/pg/ConfValues.h>

namespace agent::detail {

std::optional<std::string> readConfValue(const std::string& path, const char* section,
                                         const char* key)
{
    if (path.empty()) {
        return std::nullopt;
    }
    pg_ConfQuery query{section, key, nullptr};
    // An unreadable file gives no value, like a missing key.
    (void)pg_readConfValues(path.c_str(), &query, 1);
    std::optional<std::string> value;
    if (query.value != nullptr) {
        value = query.value;
    }
    pg_freeConfValues(&query, 1);
    return value;
}

} // namespace agent::detail
