#include <agent/Options.h>

#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace {

using agent::Option;
using agent::Options;
using agent::OptionType;
using testing::ElementsAre;
using testing::HasSubstr;

std::string assertionText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const util::AssertionErrorException& e) {
        return e.getMessage();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "<no throw>";
}

TEST(Options, DeclarationLowerCasesNamesAndKeepsArgumentsInOrder)
{
    Options options;
    util::String zone;
    std::int64_t timeout = 0;
    Option& option = options.add<OptionType::STRING>(
        &zone, "networkZone", Option::AliasNameArgument{"Location"},
        Option::EnvironmentVariableNameArgument{"NETWORK_ZONE"},
        Option::EnvironmentVariableNameArgument{"LOCATION"}, IPS2_KEY_NETWORK_ZONE);
    EXPECT_THAT(option.m_names, ElementsAre("networkzone", "location"));
    EXPECT_THAT(option.m_environmentVariables, ElementsAre("NETWORK_ZONE", "LOCATION"));
    EXPECT_EQ(option.m_inprocStoreKey, IPS2_KEY_NETWORK_ZONE);
    EXPECT_EQ(option.m_multiplier, 1);
    EXPECT_EQ(option.m_target, &zone);

    Option& http =
        options.add<OptionType::LONG>(&timeout, "httpTimeoutMs", Option::MultiplierArgument{1000});
    EXPECT_EQ(http.m_inprocStoreKey, IPS2_KEY_LAST);
    EXPECT_EQ(http.m_multiplier, 1000);

    EXPECT_EQ(options.find("NetworkZone"), &option);
    EXPECT_EQ(options.find("LOCATION"), &option);
    EXPECT_EQ(options.find("httptimeoutms"), &http);
    EXPECT_EQ(options.find("NETWORK_ZONE"), nullptr); // environment names are no option names
    ASSERT_EQ(options.getOptions().size(), 2u);
    EXPECT_EQ(options.getOptions()[1].get(), &http);
}

TEST(Options, RepeatedNamesAndTargetsAreRefusedAndLeaveTheTableAlone)
{
    Options options;
    bool a = false;
    bool b = false;
    bool c = false;
    options.add<OptionType::BOOLEAN>(&a, "agentName", Option::AliasNameArgument{"alias"});

    EXPECT_EQ(assertionText([&] { options.add<OptionType::BOOLEAN>(&a, "other"); }),
              "Assertion \"m_targetIndex.count(option.m_target) == 0\" failed. option targets "
              "must be unique");
    for (const auto& clash : {"AGENTNAME", "Alias"}) {
        EXPECT_EQ(assertionText([&] { options.add<OptionType::BOOLEAN>(&b, clash); }),
                  "Assertion \"m_nameIndex.count(name) == 0\" failed. option names must be "
                  "unique")
            << clash;
    }
    // An alias that repeats the option's own name, and a clash on the second alias.
    EXPECT_THAT(assertionText([&] {
                    options.add<OptionType::BOOLEAN>(&b, "fresh",
                                                     Option::AliasNameArgument{"FRESH"});
                }),
                HasSubstr("option names must be unique"));
    EXPECT_THAT(assertionText([&] {
                    options.add<OptionType::BOOLEAN>(&b, "first",
                                                     Option::AliasNameArgument{"second"},
                                                     Option::AliasNameArgument{"agentname"});
                }),
                HasSubstr("option names must be unique"));

    // Nothing of the refused options stayed behind.
    EXPECT_EQ(options.getOptions().size(), 1u);
    EXPECT_EQ(options.find("fresh"), nullptr);
    EXPECT_EQ(options.find("first"), nullptr);
    EXPECT_EQ(options.find("second"), nullptr);
    EXPECT_NO_THROW(options.add<OptionType::BOOLEAN>(&b, "first"));
    EXPECT_NO_THROW(options.add<OptionType::BOOLEAN>(&c, "second"));

    const auto illegal = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const util::IllegalArgumentException& e) {
            return std::string(e.getMessage());
        }
        return std::string("<no throw>");
    };
    EXPECT_EQ(illegal([&] { options.add<OptionType::BOOLEAN>(nullptr, "x"); }),
              "target != nullptr");
    bool d = false;
    EXPECT_EQ(
        illegal([&] { options.add<OptionType::BOOLEAN>(&d, "x", Option::AliasNameArgument{""}); }),
        "!value.value.empty()");
    EXPECT_EQ(illegal([&] {
                  options.add<OptionType::BOOLEAN>(&d, "y",
                                                   Option::EnvironmentVariableNameArgument{""});
              }),
              "!value.value.empty()");
}

// One field of every type; a case starts from the field's value and parses one text.
struct Fields {
    util::String string;
    bool boolean = false;
    util::ThreeStateOption threeState = util::ThreeStateOption::AUTO;
    std::int64_t longValue = 0;
    std::uint64_t hex = 0;
    std::size_t size = 0;
    std::uint64_t uint64 = 0;
    std::int32_t logLevel = 4;
    std::string stdString;
    std::chrono::milliseconds millis{0};
};

using Value = std::variant<std::string, bool, util::ThreeStateOption, std::int64_t, std::uint64_t,
                           std::int32_t, std::chrono::milliseconds>;

struct SetCase {
    OptionType type;
    Value before;
    const char* text;
    Value after;         // the field afterwards; equal to before on failure
    std::string message; // empty on success
};

void setField(Fields& f, OptionType type, const Value& v)
{
    switch (type) {
    case OptionType::STRING:
        f.string = std::get<std::string>(v);
        break;
    case OptionType::BOOLEAN:
        f.boolean = std::get<bool>(v);
        break;
    case OptionType::THREESTATE:
        f.threeState = std::get<util::ThreeStateOption>(v);
        break;
    case OptionType::LONG:
        f.longValue = std::get<std::int64_t>(v);
        break;
    case OptionType::HEX_UINT64:
        f.hex = std::get<std::uint64_t>(v);
        break;
    case OptionType::SIZE:
        f.size = std::get<std::uint64_t>(v);
        break;
    case OptionType::UINT64:
        f.uint64 = std::get<std::uint64_t>(v);
        break;
    case OptionType::LOGLEVEL:
        f.logLevel = std::get<std::int32_t>(v);
        break;
    case OptionType::STD_STRING:
        f.stdString = std::get<std::string>(v);
        break;
    case OptionType::STD_CHRONO_MILLISECONDS:
        f.millis = std::get<std::chrono::milliseconds>(v);
        break;
    }
}

Value getField(const Fields& f, OptionType type)
{
    switch (type) {
    case OptionType::STRING:
        return std::string(f.string.c_str());
    case OptionType::BOOLEAN:
        return f.boolean;
    case OptionType::THREESTATE:
        return f.threeState;
    case OptionType::LONG:
        return f.longValue;
    case OptionType::HEX_UINT64:
        return f.hex;
    case OptionType::SIZE:
        return std::uint64_t{f.size};
    case OptionType::UINT64:
        return f.uint64;
    case OptionType::LOGLEVEL:
        return f.logLevel;
    case OptionType::STD_STRING:
        return f.stdString;
    case OptionType::STD_CHRONO_MILLISECONDS:
        return f.millis;
    }
    return {};
}

void* target(Fields& f, OptionType type)
{
    switch (type) {
    case OptionType::STRING:
        return &f.string;
    case OptionType::BOOLEAN:
        return &f.boolean;
    case OptionType::THREESTATE:
        return &f.threeState;
    case OptionType::LONG:
        return &f.longValue;
    case OptionType::HEX_UINT64:
        return &f.hex;
    case OptionType::SIZE:
        return &f.size;
    case OptionType::UINT64:
        return &f.uint64;
    case OptionType::LOGLEVEL:
        return &f.logLevel;
    case OptionType::STD_STRING:
        return &f.stdString;
    case OptionType::STD_CHRONO_MILLISECONDS:
        return &f.millis;
    }
    return nullptr;
}

TEST(OptionSetFromText, EveryTypeParsesAndRefusesTable)
{
    using T = OptionType;
    using util::ThreeStateOption;
    using ms = std::chrono::milliseconds;
    using i64 = std::int64_t;
    using u64 = std::uint64_t;
    using i32 = std::int32_t;
    constexpr u64 u64Max = std::numeric_limits<u64>::max();
    const std::string noMessage;
    const SetCase cases[] = {
        {T::STRING, std::string("old"), "new value", std::string("new value"), noMessage},
        {T::STRING, std::string("old"), "", std::string(""), noMessage},
        {T::STD_STRING, std::string("old"), " spaced ", std::string(" spaced "), noMessage},

        {T::BOOLEAN, false, " Yes ", true, noMessage},
        {T::BOOLEAN, true, "off", false, noMessage},
        {T::BOOLEAN, false, "1", true, noMessage},
        {T::BOOLEAN, true, "maybe", true, "invalid argument 'maybe' - using default 'true'"},
        {T::BOOLEAN, false, "", false, "invalid argument '' - using default 'false'"},

        {T::THREESTATE, ThreeStateOption::NO, "Auto", ThreeStateOption::AUTO, noMessage},
        {T::THREESTATE, ThreeStateOption::NO, " a u t o ", ThreeStateOption::AUTO, noMessage},
        {T::THREESTATE, ThreeStateOption::AUTO, "true", ThreeStateOption::YES, noMessage},
        {T::THREESTATE, ThreeStateOption::AUTO, "NO", ThreeStateOption::NO, noMessage},
        {T::THREESTATE, ThreeStateOption::AUTO, "maybe", ThreeStateOption::AUTO,
         "invalid argument 'maybe' - using default 'AUTO'"},
        {T::THREESTATE, ThreeStateOption::YES, "automatic", ThreeStateOption::YES,
         "invalid argument 'automatic' - using default 'YES'"},
        {T::THREESTATE, static_cast<ThreeStateOption>(7), "x", static_cast<ThreeStateOption>(7),
         "invalid argument 'x' - using default 'ThreeStateOption(7)'"},

        {T::LONG, i64{3}, "42", i64{42}, noMessage},
        {T::LONG, i64{3}, " -17\n", i64{-17}, noMessage},
        {T::LONG, i64{3}, "+8", i64{8}, noMessage},
        {T::LONG, i64{3}, "-9223372036854775808", std::numeric_limits<i64>::min(), noMessage},
        // Only a whole number is one: a leading number with text after it is no value.
        {T::LONG, i64{3}, "  -17xyz", i64{3}, "invalid argument '  -17xyz' - using default '3'"},
        {T::LONG, i64{3}, "none", i64{3}, "invalid argument 'none' - using default '3'"},
        {T::LONG, i64{3}, "1e3", i64{3}, "invalid argument '1e3' - using default '3'"},
        {T::LONG, i64{3}, "", i64{3}, "invalid argument '' - using default '3'"},
        {T::LONG, i64{3}, " \t ", i64{3}, "invalid argument ' \t ' - using default '3'"},
        {T::LONG, i64{3}, "+-4", i64{3}, "invalid argument '+-4' - using default '3'"},
        {T::LONG, i64{3}, "- 4", i64{3}, "invalid argument '- 4' - using default '3'"},
        {T::LONG, i64{3}, "99999999999999999999", i64{3},
         "overflow parsing argument '99999999999999999999' - using default '3'"},
        {T::LONG, i64{3}, "9223372036854775808", i64{3},
         "overflow parsing argument '9223372036854775808' - using default '3'"},

        {T::STD_CHRONO_MILLISECONDS, ms{10000}, "2500", ms{2500}, noMessage},
        {T::STD_CHRONO_MILLISECONDS, ms{10000}, "2abc", ms{10000},
         "invalid argument '2abc' - using default '10000'"},
        {T::STD_CHRONO_MILLISECONDS, ms{10000}, "1e10", ms{10000},
         "invalid argument '1e10' - using default '10000'"},
        {T::STD_CHRONO_MILLISECONDS, ms{10000}, "2 ms", ms{10000},
         "invalid argument '2 ms' - using default '10000'"},
        {T::STD_CHRONO_MILLISECONDS, ms{10000}, "-99999999999999999999", ms{10000},
         "overflow parsing argument '-99999999999999999999' - using default '10000'"},

        {T::HEX_UINT64, u64{1}, "ff", u64{255}, noMessage},
        {T::HEX_UINT64, u64{1}, "0x10", u64{16}, noMessage},
        {T::HEX_UINT64, u64{1}, " FF ", u64{255}, noMessage},
        {T::HEX_UINT64, u64{0xab}, "fg", u64{0xab}, "invalid argument 'fg' - using default 'ab'"},
        {T::HEX_UINT64, u64{0xab}, "0x", u64{0xab}, "invalid argument '0x' - using default 'ab'"},
        {T::HEX_UINT64, u64{0xab}, "-1", u64{0xab},
         "overflow parsing argument '-1' - using default 'ab"},
        {T::HEX_UINT64, u64{0xab}, "1ffffffffffffffff", u64{0xab},
         "overflow parsing argument '1ffffffffffffffff' - using default 'ab"},

        {T::SIZE, u64{1}, "10kib", u64{10240}, noMessage},
        {T::SIZE, u64{1}, "2MiB", u64{2097152}, noMessage},
        {T::SIZE, u64{1}, "12", u64{12}, noMessage},
        {T::SIZE, u64{1}, " 3 KiB ", u64{3072}, noMessage},
        {T::SIZE, u64{1}, "3 KiB or MiB", u64{1},
         "invalid argument '3 KiB or MiB' - using default '1'"},
        {T::SIZE, u64{1}, "kib", u64{1}, "invalid argument 'kib' - using default '1'"},
        {T::SIZE, u64{1}, "10k", u64{1}, "invalid argument '10k' - using default '1'"},
        {T::SIZE, u64{1}, "10kibx", u64{1}, "invalid argument '10kibx' - using default '1'"},
        {T::SIZE, u64{1}, "1e3", u64{1}, "invalid argument '1e3' - using default '1'"},
        {T::SIZE, u64{5}, "-1", u64{5}, "overflow parsing argument '-1' - using default '5'"},
        {T::SIZE, u64{5}, " -4kib", u64{5},
         "overflow parsing argument ' -4kib' - using default '5'"},
        {T::SIZE, u64{5}, "18014398509481984kib", u64{5},
         "overflow parsing argument '18014398509481984kib' - using default '5'"},
        {T::SIZE, u64{5}, "18446744073709551615", u64Max, noMessage},
        {T::SIZE, u64{5}, "18446744073709551616", u64{5},
         "overflow parsing argument '18446744073709551616' - using default '5'"},

        {T::UINT64, u64{30}, "18446744073709551615", u64Max, noMessage},
        {T::UINT64, u64{30}, "18446744073709551616", u64{30},
         "overflow parsing argument '18446744073709551616' - using default '30'"},
        {T::UINT64, u64{30}, "-5", u64{30}, "overflow parsing argument '-5' - using default '30'"},
        {T::UINT64, u64{30}, "+7", u64{7}, noMessage},
        {T::UINT64, u64{30}, "12abc", u64{30}, "invalid argument '12abc' - using default '30'"},
        {T::UINT64, u64{30}, "  ", u64{30}, "invalid argument '  ' - using default '30'"},

        {T::LOGLEVEL, i32{4}, "LOG_FINE", i32{2}, noMessage},
        {T::LOGLEVEL, i32{4}, "fine", i32{2}, noMessage},
        {T::LOGLEVEL, i32{4}, "Off", i32{8}, noMessage},
        {T::LOGLEVEL, i32{4}, "SEVERE", i32{6}, noMessage},
        {T::LOGLEVEL, i32{2}, "verbose", i32{2},
         "invalid log level 'verbose' - using default 'fine   '"},
        {T::LOGLEVEL, i32{-1}, "verbose", i32{-1},
         "invalid log level 'verbose' - using default '<same as file loglevel>'"},
    };
    for (const auto& c : cases) {
        Fields fields;
        setField(fields, c.type, c.before);
        Option option(c.type, target(fields, c.type), "name");
        std::string message;
        const bool ok = option.setFromText(c.text, message);
        EXPECT_EQ(ok, c.message.empty()) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_TRUE(getField(fields, c.type) == c.after)
            << static_cast<int>(c.type) << " '" << c.text << "'";
    }
}

// A declared range takes both its ends and refuses the value just outside each, for every type
// that has one; a refused value leaves the field as it was.
TEST(OptionSetFromText, ARangeTakesBothEndsAndRefusesTheNextValueOut)
{
    struct Case {
        OptionType type;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {OptionType::UINT64, "0", false},     {OptionType::UINT64, "1", true},
        {OptionType::UINT64, "3600", true},   {OptionType::UINT64, "3601", false},
        {OptionType::LONG, "0", false},       {OptionType::LONG, "1", true},
        {OptionType::LONG, "3600", true},     {OptionType::LONG, "3601", false},
        {OptionType::SIZE, "0", false},       {OptionType::SIZE, "1", true},
        {OptionType::SIZE, "3600", true},     {OptionType::SIZE, "3601", false},
        {OptionType::STD_CHRONO_MILLISECONDS, "0", false},
        {OptionType::STD_CHRONO_MILLISECONDS, "1", true},
        {OptionType::STD_CHRONO_MILLISECONDS, "3600", true},
        {OptionType::STD_CHRONO_MILLISECONDS, "3601", false},
    };
    for (const Case& c : cases) {
        std::uint64_t unsignedValue = 7;
        std::int64_t signedValue = 7;
        std::chrono::milliseconds duration{7};
        void* target = c.type == OptionType::LONG ? static_cast<void*>(&signedValue)
                       : c.type == OptionType::STD_CHRONO_MILLISECONDS
                           ? static_cast<void*>(&duration)
                           : static_cast<void*>(&unsignedValue);
        Option option(c.type, target, "ranged");
        option.applyCtorArg(Option::RangeArgument{1, 3600});
        std::string message;
        const bool ok = option.setFromText(c.text, message);
        const std::string what = fmt::format("type {} text {}", static_cast<int>(c.type), c.text);
        EXPECT_EQ(ok, c.accepted) << what << ": " << message;
        const std::int64_t stored = c.type == OptionType::LONG ? signedValue
                                    : c.type == OptionType::STD_CHRONO_MILLISECONDS
                                        ? duration.count()
                                        : static_cast<std::int64_t>(unsignedValue);
        EXPECT_EQ(stored, c.accepted ? std::stoll(c.text) : 7) << what;
        if (!c.accepted) {
            EXPECT_EQ(message, fmt::format("value '{}' out of range [1, 3600] - using default '7'",
                                           c.text))
                << what;
        }
    }
}

TEST(OptionSetFromText, MultiplierAppliesAndOverflowsCleanly)
{
    std::int64_t micros = 30000000;
    Option http(OptionType::LONG, &micros, "httpTimeoutMs");
    http.m_multiplier = 1000;
    std::string message;
    EXPECT_TRUE(http.setFromText("5", message));
    EXPECT_EQ(micros, 5000); // milliseconds in, microseconds stored
    // A unit after the number is refused rather than read as milliseconds.
    EXPECT_FALSE(http.setFromText("5s", message));
    EXPECT_EQ(message, "invalid argument '5s' - using default '5000'");
    EXPECT_EQ(micros, 5000);
    EXPECT_FALSE(http.setFromText("9223372036854776", message));
    EXPECT_EQ(message, "overflow parsing argument '9223372036854776' - using default '5000'");
    EXPECT_EQ(micros, 5000);
    EXPECT_TRUE(http.setFromText("-9223372036854775", message));
    EXPECT_EQ(micros, -9223372036854775000);

    std::chrono::milliseconds interval{0};
    Option scaled(OptionType::STD_CHRONO_MILLISECONDS, &interval, "x");
    scaled.m_multiplier = 60000;
    EXPECT_TRUE(scaled.setFromText("3", message));
    EXPECT_EQ(interval.count(), 180000);

    bool flag = true;
    Option broken(static_cast<OptionType>(10), &flag, "x");
    EXPECT_FALSE(broken.setFromText("1", message));
    EXPECT_EQ(message, "invalid option type 10");

    util::String text("kept");
    Option nullText(OptionType::STRING, &text, "x");
    EXPECT_TRUE(nullText.setFromText(nullptr, message));
    EXPECT_STREQ(text.c_str(), "");
}

} // namespace
