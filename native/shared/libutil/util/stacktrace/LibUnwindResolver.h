#pragma once

#include <util/stacktrace/StackTrace.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstdint>

namespace util::stacktrace {

/// Stack walking and symbol lookup through libunwind and the dynamic loader.
class LibUnwindResolver {
public:
    /// Stores the return addresses of the calling function and its callers, innermost first;
    /// returns how many. Inlined, so that it adds no frame of its own.
    [[gnu::always_inline]] static inline int backtrace(std::uint64_t* buffer, int size)
    {
        static_assert(sizeof(void*) == sizeof(std::uint64_t));
        return unw_backtrace(reinterpret_cast<void**>(buffer), size);
    }

    /// The module from the dynamic loader; the function from libunwind when demangling is
    /// asked for, else (or when libunwind finds none) the loader's nearest exported symbol.
    static StackFrame resolve(std::uint64_t address, bool demangle);
};

} // namespace util::stacktrace
