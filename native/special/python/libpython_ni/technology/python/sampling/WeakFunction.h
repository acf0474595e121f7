#pragma once

// Symbols of the hosting interpreter, looked up by name at run time: the library links no
// libpython, so plain test programs load it, and functions that only newer interpreters have
// are found where they exist.

#include <atomic>
#include <cstdint>
#include <cstring>

namespace technology::python::sampling {

namespace detail {

/// A symbol looked up in the global scope (dlsym RTLD_DEFAULT) the first time it is needed,
/// then kept. Threads racing for the first lookup find the same address.
class WeakSymbol {
public:
    constexpr explicit WeakSymbol(const char* name) noexcept : m_name(name) {}
    WeakSymbol(const WeakSymbol&) = delete;
    WeakSymbol& operator=(const WeakSymbol&) = delete;

    const char* name() const noexcept { return m_name; }

    /// The address, or null when the process has no such symbol.
    void* find() const noexcept;

    /// The address, or util::NotSupportedException "function not available: <name>".
    void* require() const;

    /// Stands `address` in for the symbol (null: look it up anew). For tests.
    void setForTesting(void* address) noexcept;

private:
    const char* m_name;
    mutable std::atomic<void*> m_address{nullptr};
    mutable std::atomic<bool> m_lookedUp{false};
};

} // namespace detail

/// A function of the interpreter. `ensure` looks it up (once) and throws
/// util::NotSupportedException "function not available: <name>" when it is missing; the call
/// operator forwards to it.
template <typename Function>
class WeakFunction : private detail::WeakSymbol {
public:
    using detail::WeakSymbol::name;
    using detail::WeakSymbol::WeakSymbol;

    /// The function, never null; throws when the interpreter lacks it.
    Function ensure() const { return toFunction(require()); }

    /// The function, or null when the interpreter lacks it.
    Function tryGet() const noexcept { return toFunction(find()); }

    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const
    {
        return ensure()(static_cast<Args&&>(args)...);
    }

    void setForTesting(Function function) noexcept
    {
        void* address = nullptr;
        std::memcpy(&address, &function, sizeof(address));
        detail::WeakSymbol::setForTesting(address);
    }

private:
    static Function toFunction(void* address) noexcept
    {
        static_assert(sizeof(Function) == sizeof(void*));
        Function function;
        std::memcpy(&function, &address, sizeof(function));
        return function;
    }
};

/// A data object of the interpreter (a type object), used for address comparisons only.
class WeakObject : private detail::WeakSymbol {
public:
    using detail::WeakSymbol::name;
    using detail::WeakSymbol::WeakSymbol;

    /// Its address, or 0 when the interpreter lacks it.
    std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(find()); }

    void setForTesting(const void* address) noexcept
    {
        detail::WeakSymbol::setForTesting(const_cast<void*>(address));
    }
};

} // namespace technology::python::sampling
