#pragma once

#include <agent/Option.h>
#include <agent/option/detail/OptionTypeTraits.h>

#include <util/Preconditions.h>

#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

/// A table of declared options, in declaration order, indexed by every name and alias
/// (compared without regard to ASCII case) and by target field. Names and targets must be
/// unique; a repeat is a programming error and throws util::AssertionErrorException.
class Options {
public:
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    /// Declares an option of type OT writing *target, named name, with declaration
    /// arguments (aliases, environment variables, a multiplier, a store key) applied in order.
    template <OptionType OT, typename... Args>
    Option& add(typename option::detail::OptionTypeTraits<OT>::ValueType* target,
                std::string_view name, Args&&... args)
    {
        UTIL_REQUIRE_ARGUMENT(target != nullptr);
        auto option = std::make_unique<Option>(OT, static_cast<void*>(target), name);
        (option->applyCtorArg(std::forward<Args>(args)), ...);
        option->lowerCaseNames();
        return add0(std::move(option));
    }

    /// Adds a complete option.
    Option& add0(std::unique_ptr<Option> option);

    /// The option with that name or alias, in any ASCII case; null when there is none.
    Option* find(std::string_view name) const;

    const std::vector<std::unique_ptr<Option>>& getOptions() const noexcept { return m_options; }

private:
    std::vector<std::unique_ptr<Option>> m_options;
    std::map<std::string_view, Option*> m_nameIndex; // views into the options' m_names
    std::set<const void*> m_targetIndex;
};

} // namespace agent
