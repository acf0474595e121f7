#pragma once

#include <basics/serializer/Serializer.h>
#include <util/Demangle.h>
#include <util/Log.h>
#include <util/ParseNothing.h>
#include <util/Result.h>
#include <util/detail/PrettyFunction.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace basics::container {

/// Dispatches content exchanged between processes to the functions registered for it: per
/// content domain (an int id) and per content type, an ordered list of functions. An object in
/// memory is passed to call(); serialised bytes, with the hash of their type, to
/// callSerialized(), whose functions deserialise before they call the handler. Failures come
/// back as util::Result values, never as exceptions.
///
/// Content may arrive while functions are still being registered (a companion that receives
/// worker items during its own initialisation): the lists are immutable snapshots, replaced
/// whole by each registration under a mutex of the registrations only. A call reads the current
/// snapshot through one atomic pointer and holds no lock, also not while the functions run: a
/// handler may itself register, and a fork during a call leaves nothing locked in the child.
/// Replaced snapshots are kept until the registry goes (registrations are few, made at
/// initialisation), so a call never sees its snapshot freed. Nothing is ever removed.
class FunctionRegistry {
public:
    using TypeFunction = std::function<void(const void* object)>;
    using SerializedFunction =
        std::function<void(std::string_view bytes, util::Log* log,
                           const std::source_location& where, int failureLevel)>;

    /// Appends the handler for content of type T under the id, both for objects and for bytes
    /// made by basics::serializer::serialize<T>. Several handlers of one id and type are called
    /// in registration order. Only running out of memory fails; the lists then stay as they
    /// were.
    template <typename T>
    util::Result
    registerFunction(int typeId, std::function<void(const T&)> handler,
                     const std::source_location& where = std::source_location::current())
    {
        try {
            TypeFunction typed = [handler](const void* object) {
                handler(*static_cast<const T*>(object));
            };
            SerializedFunction serialized = makeSerializedCallback<T>(std::move(handler), where);
            const std::lock_guard<std::mutex> lock(m_registrationLock);
            auto next = std::make_unique<Tables>(*m_current.load(std::memory_order_acquire));
            next->typed[typeId][std::type_index(typeid(T))].push_back(std::move(typed));
            next->serialized[typeId][typeHashOf<T>()].push_back(std::move(serialized));
            m_snapshots.reserve(m_snapshots.size() + 1);
            m_current.store(next.get(), std::memory_order_release);
            m_snapshots.push_back(std::move(next));
        } catch (const std::bad_alloc&) {
            return util::Result(fmt::format("{}: Memory allocation failed",
                                            util::detail::shortFunctionName(__PRETTY_FUNCTION__)));
        }
        return {};
    }

    /// The function that handles serialised content of type T: it deserialises the bytes and
    /// calls the handler. It reports empty or undecodable bytes at the failure level and a
    /// handler's exception at level 7 to the log, not to the caller.
    template <typename T>
    static SerializedFunction makeSerializedCallback(std::function<void(const T&)> handler,
                                                     std::source_location registeredAt)
    {
        return [handler = std::move(handler), registeredAt](std::string_view bytes, util::Log* log,
                                                            const std::source_location& where,
                                                            int failureLevel) {
            if (bytes.empty()) {
                if (util::Log::isLoggable(log, failureLevel)) {
                    util::Log::logFormatted(
                        log, failureLevel,
                        "FunctionRegistry: Failed to deserialize, empty string of type '{}' "
                        "(registered at {}, called at {})",
                        basics::serializer::itemTypeName<T>(), formatLocation(registeredAt),
                        formatLocation(where));
                }
                return;
            }
            T object{};
            const util::Result result = basics::serializer::deserialize(bytes, object);
            if (result.isError()) {
                if (util::Log::isLoggable(log, failureLevel)) {
                    util::Log::logFormatted(
                        log, failureLevel,
                        "FunctionRegistry: Failed to deserialize '{}' of type '{}' (registered "
                        "at {}, called at {}): {}",
                        escapedBytes(bytes), basics::serializer::itemTypeName<T>(),
                        formatLocation(registeredAt), formatLocation(where), result.toString());
                }
                return;
            }
            try {
                handler(object);
            } catch (const std::exception& e) {
                if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
                    util::Log::logFormatted(
                        log, util::Log::LEVEL_DEBUG,
                        "FunctionRegistry: Exception occurred in typeFunc of type '{}' "
                        "(registered at {}, called at {}): {}",
                        basics::serializer::itemTypeName<T>(), formatLocation(registeredAt),
                        formatLocation(where), e.what());
                }
            }
        };
    }

    /// Calls every function registered for the id and the object's type, in order; the first
    /// std::exception stops the calls and is returned as the error.
    util::Result call(int typeId, const std::type_info& type, const void* object,
                      const std::source_location& where = std::source_location::current()) const;

    /// Hands the bytes to every function registered for the id and the type hash (see
    /// typeHashOf). Their own failures go to the log, not into the result; bytes that do not
    /// decode are written at the failure level (a receiver of another process's items raises
    /// it: the item is lost).
    util::Result
    callSerialized(int typeId, std::uint64_t typeHash, std::string_view bytes, util::Log* log,
                   const std::source_location& where = std::source_location::current(),
                   int failureLevel = util::Log::LEVEL_DEBUG) const;

    /// The type hash that callSerialized expects for content of type T.
    template <typename T>
    static std::uint64_t typeHashOf() noexcept
    {
        return typeid(T).hash_code();
    }

    /// The typed registrations as JSON text: per id, sorted, the type names (sorted) with the
    /// number of functions of each.
    std::string toString() const;

    /// "<file name without directories>:<line>".
    static std::string formatLocation(const std::source_location& location);
    /// The readable name of the type.
    static std::string typeDisplayName(const std::type_info& type);
    /// Bytes that failed to deserialise as a log-safe text: raw binary would cut the log line
    /// at its first NUL, and with it the reason of the failure.
    static std::string escapedBytes(std::string_view bytes);

private:
    using TypedLists = boost::unordered_flat_map<std::type_index, std::vector<TypeFunction>,
                                                 std::hash<std::type_index>>;
    using SerializedLists =
        boost::unordered_flat_map<std::uint64_t, std::vector<SerializedFunction>>;

    struct Tables {
        boost::unordered_flat_map<int, TypedLists> typed;
        boost::unordered_flat_map<int, SerializedLists> serialized;
    };

    std::mutex m_registrationLock;
    /// Every snapshot made, the current one last; guarded by m_registrationLock.
    std::vector<std::unique_ptr<const Tables>> m_snapshots{[] {
        std::vector<std::unique_ptr<const Tables>> first;
        first.push_back(std::make_unique<const Tables>());
        return first;
    }()};
    std::atomic<const Tables*> m_current{m_snapshots.back().get()};
};

} // namespace basics::container

template <>
struct fmt::formatter<basics::container::FunctionRegistry> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const basics::container::FunctionRegistry& registry, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), "{}", registry.toString());
    }
};
