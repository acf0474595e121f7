#pragma once

#include <agent/OptionType.h>

#include <zarudazuzidavazir/ips2/Keys.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

/// One declared option: its names, where else a value may come from, and the field it
/// writes. Built by Options::add from a name and declaration arguments.
class Option {
public:
    /// Declaration arguments.
    struct AliasNameArgument {
        std::string_view value;
    };
    struct EnvironmentVariableNameArgument {
        std::string_view value;
    };
    struct MultiplierArgument {
        std::int64_t value;
    };
    /// The values a LONG, STD_CHRONO_MILLISECONDS, UINT64 or SIZE option accepts, both ends
    /// included, as written (before the multiplier; a SIZE in bytes). A value outside is
    /// refused like a text that does not parse, and the field keeps its value.
    struct RangeArgument {
        std::int64_t minimum;
        std::int64_t maximum;
    };
    /// What applying an alias or an environment variable yields (markers).
    struct ApplyAliasNameResult {};
    struct ApplyEnvVarResult {};

    Option(OptionType type, void* target, std::string_view name);

    /// Appends an alias; an empty one throws util::IllegalArgumentException.
    ApplyAliasNameResult applyCtorArg(const AliasNameArgument& value);
    /// Appends a bare environment variable name; an empty one throws.
    ApplyEnvVarResult applyCtorArg(const EnvironmentVariableNameArgument& value);
    void applyCtorArg(const MultiplierArgument& value) { m_multiplier = value.value; }
    /// An empty range (minimum above maximum) throws util::IllegalArgumentException.
    void applyCtorArg(const RangeArgument& value);
    void applyCtorArg(ips2_key key) { m_inprocStoreKey = key; }

    /// Lower-cases the ASCII letters of every name and alias.
    void lowerCaseNames();

    /// Parses the text by the option's type and writes the field. False leaves the field as
    /// it was and puts the reason into message. Never throws for bad text; a null text reads
    /// as the empty one.
    bool setFromText(const char* text, std::string& message);

    /// The name first, then the aliases; lower-cased once declared.
    std::vector<std::string> m_names;
    /// Bare names, case kept, in declaration order.
    std::vector<std::string> m_environmentVariables;
    /// The in-process store key, or IPS2_KEY_LAST for none.
    ips2_key m_inprocStoreKey = IPS2_KEY_LAST;
    OptionType m_type;
    void* m_target;
    /// Factor for LONG and STD_CHRONO_MILLISECONDS values.
    std::int64_t m_multiplier = 1;
    /// The accepted values; the whole range of the type unless declared.
    std::optional<RangeArgument> m_range;
};

} // namespace agent
