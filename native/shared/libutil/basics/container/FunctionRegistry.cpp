#include <basics/container/FunctionRegistry.h>

#include <algorithm>
#include <tuple>

namespace basics::container {

namespace {

constexpr std::size_t ESCAPED_BYTES_LIMIT = 200;

// The standard library marks some mangled names with a leading '*' (types local to one
// translation unit); it is not part of the name.
std::string displayName(const char* mangled)
{
    if (mangled != nullptr && *mangled == '*') {
        ++mangled;
    }
    return util::demangle(mangled);
}

} // namespace

util::Result FunctionRegistry::call(int typeId, const std::type_info& type, const void* object,
                                    const std::source_location& where) const
{
    const Tables* const tables = m_current.load(std::memory_order_acquire);
    const auto lists = tables->typed.find(typeId);
    if (lists == tables->typed.end()) {
        return util::Result(
            fmt::format("FunctionRegistry: No type function registered with ID {}! (called at {})",
                        typeId, formatLocation(where)));
    }
    const auto functions = lists->second.find(std::type_index(type));
    if (functions == lists->second.end()) {
        return util::Result(fmt::format("FunctionRegistry: No type function type was registered "
                                        "for call type '{}'! (called at {})",
                                        typeDisplayName(type), formatLocation(where)));
    }
    for (const TypeFunction& function : functions->second) {
        try {
            function(object);
        } catch (const std::exception& e) {
            return util::Result(fmt::format("FunctionRegistry: Exception occurred in type function "
                                            "'{}' (called at {}): {}",
                                            typeDisplayName(type), formatLocation(where),
                                            e.what()));
        }
    }
    return {};
}

util::Result FunctionRegistry::callSerialized(int typeId, std::uint64_t typeHash,
                                              std::string_view bytes, util::Log* log,
                                              const std::source_location& where,
                                              int failureLevel) const
{
    const Tables* const tables = m_current.load(std::memory_order_acquire);
    const auto lists = tables->serialized.find(typeId);
    if (lists == tables->serialized.end()) {
        return util::Result(fmt::format("FunctionRegistry: No deserialization type function "
                                        "registered with ID {}! (called at {})",
                                        typeId, formatLocation(where)));
    }
    const auto functions = lists->second.find(typeHash);
    if (functions == lists->second.end()) {
        return util::Result(fmt::format("FunctionRegistry: No registered type function type hash "
                                        "matches the call type hash! (called at {})",
                                        formatLocation(where)));
    }
    for (const SerializedFunction& function : functions->second) {
        function(bytes, log, where, failureLevel);
    }
    return {};
}

std::string FunctionRegistry::toString() const
{
    std::vector<std::tuple<int, std::string, std::size_t>> entries;
    const Tables* const tables = m_current.load(std::memory_order_acquire);
    for (const auto& [typeId, lists] : tables->typed) {
        for (const auto& [type, functions] : lists) {
            entries.emplace_back(typeId, displayName(type.name()), functions.size());
        }
    }
    std::sort(entries.begin(), entries.end());
    std::string text = "{";
    bool firstId = true;
    bool firstName = true;
    int currentId = 0;
    for (const auto& [typeId, name, count] : entries) {
        if (firstId || typeId != currentId) {
            if (!firstId) {
                text += "]";
            }
            fmt::format_to(std::back_inserter(text), "{}\"{}\": [", firstId ? "" : ", ", typeId);
            firstId = false;
            firstName = true;
            currentId = typeId;
        }
        fmt::format_to(std::back_inserter(text),
                       "{}{{\"type\": \"{}\", \"registeredFunctions\": {}}}", firstName ? "" : ", ",
                       name, count);
        firstName = false;
    }
    if (!firstId) {
        text += "]";
    }
    text += "}";
    return text;
}

std::string FunctionRegistry::formatLocation(const std::source_location& location)
{
    std::string_view file = location.file_name() != nullptr ? location.file_name() : "";
    if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    return fmt::format("{}:{}", file, location.line());
}

std::string FunctionRegistry::escapedBytes(std::string_view bytes)
{
    return basics::serializer::detail::escapeBytes(bytes, ESCAPED_BYTES_LIMIT);
}

std::string FunctionRegistry::typeDisplayName(const std::type_info& type)
{
    return displayName(type.name());
}

} // namespace basics::container
