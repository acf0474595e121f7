// Dimension keys and values under the four handlers, string validity, the two sets, merge, the
// dimension limits and the resource line.

#include <vornv2/Exception.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>
#include <vornv2/detail/DimensionRules.h>
#include <vornv2/detail/ForbiddenCodePoints.h>

#include <LogTestSupport.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornv2dimensionstest {

using vornv2::DimensionTarget;
using vornv2::InvalidDataHandler;
using vornv2::InvalidKeyHandler;
using vornv2::Kvp;
using vornv2::StringValidityError;

constexpr int WARNING = util::Log::LEVEL_WARNING;

struct Switches {
    bool validate = true;
    bool adaptationDisabled = false;
    int maxPairs = 100;
    int customerPercentage = 40;
};

std::shared_ptr<vornv2::VornV2Options> makeOptions(util::RuntimeConfig& config, Switches s = {})
{
    auto options = std::make_shared<vornv2::VornV2Options>(config);
    const int p = util::RuntimeConfig::PRIORITY_HIGHEST;
    config.setBoolean("optionRuntimeValidateVornV2Values", s.validate, p, false);
    config.setBoolean("debugDisableResourceAttributesAdaptationNative", s.adaptationDisabled, p,
                      false);
    config.setInteger("maxNumberOfDimKeyValuePairs", s.maxPairs, p, false);
    config.setInteger("debugCustomerDimensionsPercentageLimitOfGlobal", s.customerPercentage, p,
                      false);
    return options;
}

std::string keyWarning(const std::string& key)
{
    return "vornv2 dimension key '" + key +
           "' does not match the line format. See the EBNF for details.";
}
std::string normalizedKeyWarning(const std::string& key)
{
    return "vornv2 dimension key '" + key +
           "' does not match the line format. After normalization it doesn't have a single valid "
           "character. See the EBNF for details.";
}

struct KeyCase {
    InvalidKeyHandler handler;
    bool adaptationDisabled;
    std::string key;
    std::optional<std::string> admitted; // nothing: dropped (or thrown under raise)
    std::string warning;                 // the exact warning or exception text, if any
};

TEST(VornV2DimensionKeys, eachHandlerAdmitsRewritesDropsOrThrows)
{
    const std::string long351(351, 'k');
    const std::string long350(350, 'k');
    const std::vector<KeyCase> cases = {
        {InvalidKeyHandler::accept, false, "a\\=b", "a\\=b", ""},
        {InvalidKeyHandler::accept, false, long351, long351, ""},
        // Structure-breaking keys are refused even under accept.
        {InvalidKeyHandler::accept, false, "a=b", std::nullopt, keyWarning("a=b")},
        {InvalidKeyHandler::accept, false, "a b", std::nullopt, keyWarning("a b")},
        {InvalidKeyHandler::accept, false, "a\nb", std::nullopt, keyWarning("a\nb")},
        {InvalidKeyHandler::accept, false, "", std::nullopt, keyWarning("")},
        {InvalidKeyHandler::skip, false, "process.pid", "process.pid", ""},
        {InvalidKeyHandler::skip, false, "a\\\\b\\=c", "a\\\\b\\=c", ""},
        {InvalidKeyHandler::skip, false, long350, long350, ""},
        {InvalidKeyHandler::skip, false, long351, std::nullopt, keyWarning(long351)},
        {InvalidKeyHandler::skip, false, "a=b", std::nullopt, keyWarning("a=b")},
        {InvalidKeyHandler::skip, false, "a\\b", std::nullopt, keyWarning("a\\b")},
        {InvalidKeyHandler::skip, false, "ab\\", std::nullopt, keyWarning("ab\\")},
        {InvalidKeyHandler::skip, false, "", std::nullopt, keyWarning("")},
        {InvalidKeyHandler::raise, false, "a=b", std::nullopt, keyWarning("a=b")},
        {InvalidKeyHandler::raise, false, long351, std::nullopt, keyWarning(long351)},
        {InvalidKeyHandler::raise, false, "ok.key", "ok.key", ""},
        {InvalidKeyHandler::normalize, false, "a=b", "a\\=b", ""},
        {InvalidKeyHandler::normalize, false, "a\\=b", "a\\\\\\=b", ""},
        {InvalidKeyHandler::normalize, false, "  a  b\t\tc  ", "_a_b_c_", ""},
        {InvalidKeyHandler::normalize, false, "a\r\nb", "a_b", ""},
        {InvalidKeyHandler::normalize, false, "x.", std::nullopt, normalizedKeyWarning("x.")},
        {InvalidKeyHandler::normalize, false, "   ", std::nullopt, normalizedKeyWarning("   ")},
        {InvalidKeyHandler::normalize, false, "\xC3\xA9", std::nullopt,
         normalizedKeyWarning("\xC3\xA9")},
        {InvalidKeyHandler::normalize, false, long351, std::nullopt, normalizedKeyWarning(long351)},
        // Adaptation off: no rewriting and no length limit, but the key must still keep the line
        // structure.
        {InvalidKeyHandler::normalize, true, "a\\=b", "a\\=b", ""},
        {InvalidKeyHandler::normalize, true, long351, long351, ""},
        {InvalidKeyHandler::normalize, true, "a b", std::nullopt, keyWarning("a b")},
        {InvalidKeyHandler::normalize, true, "a=b", std::nullopt, keyWarning("a=b")},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "handler " << static_cast<int>(c.handler) << " key '"
                                        << c.key << "' adaptation off " << c.adaptationDisabled);
        util::RuntimeConfig config;
        auto options = makeOptions(config, {.adaptationDisabled = c.adaptationDisabled});
        logtest::RecordingLog log;
        if (c.handler == InvalidKeyHandler::raise && !c.admitted) {
            try {
                vornv2::detail::getValidDimension(&log, options, c.key, Kvp(1), c.handler,
                                                  InvalidDataHandler::skip);
                ADD_FAILURE() << "no exception";
            } catch (const vornv2::Exception& e) {
                EXPECT_EQ(c.warning, e.what());
            }
            continue;
        }
        const auto admitted = vornv2::detail::getValidDimension(
            &log, options, c.key, Kvp(1), c.handler, InvalidDataHandler::skip);
        if (c.admitted) {
            ASSERT_TRUE(admitted.has_value());
            EXPECT_EQ(*c.admitted, admitted->first);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_FALSE(admitted.has_value());
            EXPECT_EQ(std::vector<logtest::RecordingLog::Line>({{c.warning, WARNING}}),
                      log.lines());
        }
    }
}

TEST(VornV2DimensionKeys, droppedKeyIsNotFollowedByAValueCheck)
{
    util::RuntimeConfig config;
    auto options = makeOptions(config);
    logtest::RecordingLog log;
    EXPECT_FALSE(vornv2::detail::getValidDimension(
        &log, options, "a=b", Kvp("bad\n"), InvalidKeyHandler::skip, InvalidDataHandler::raise));
    EXPECT_EQ(1u, log.lines().size());
}

struct ValueCase {
    InvalidDataHandler handler;
    Switches switches;
    std::string value;
    bool admitted;
    std::string warning; // exact warning (or exception text under raise); empty: silent
};

std::string skipWarning(const std::string& v)
{
    return "vornv2 dimension value '" + v + "' is invalid, skipping";
}
std::string normalizeWarning(const std::string& v)
{
    return "vornv2 dimension value '" + v +
           "' is invalid. Can't proceed with normalization, skipping";
}
std::string raiseText(const std::string& v)
{
    return "vornv2 dimension value '" + v + "' is invalid";
}

TEST(VornV2DimensionValues, eachHandlerAdmitsDropsOrThrows)
{
    const std::string lineFeed = "a\nb";
    const std::string lineSeparator = "a\xE2\x80\xA8";
    const std::string unassigned = "\xCD\xB8";
    const std::string badUtf8 = "\xC3(";
    const std::string max(2048, 'v');
    const std::string over(2049, 'v');
    const std::string quotesAtLimit = std::string(2046, 'v') + "\"";
    const std::string quotesOverLimit = std::string(2047, 'v') + "\\";
    const Switches off{.validate = false};
    const std::vector<ValueCase> cases = {
        {InvalidDataHandler::accept, {}, "say \"hi\" \\o/", true, ""},
        {InvalidDataHandler::accept, {}, unassigned, true, ""},
        {InvalidDataHandler::accept, {}, over, true, ""},
        {InvalidDataHandler::accept, {}, lineFeed, false, skipWarning(lineFeed)},
        {InvalidDataHandler::accept, {}, "tab\there", false, skipWarning("tab\there")},
        {InvalidDataHandler::accept, {}, "nel\xC2\x85", false, skipWarning("nel\xC2\x85")},
        {InvalidDataHandler::accept, {}, lineSeparator, false, skipWarning(lineSeparator)},
        {InvalidDataHandler::skip, {}, "say \"hi\"", true, ""},
        {InvalidDataHandler::skip, {}, max, true, ""},
        {InvalidDataHandler::skip, {}, over, false, skipWarning(over)},
        {InvalidDataHandler::skip, {}, lineFeed, false, skipWarning(lineFeed)},
        {InvalidDataHandler::skip, {}, lineSeparator, false, skipWarning(lineSeparator)},
        {InvalidDataHandler::skip, {}, unassigned, false, skipWarning(unassigned)},
        {InvalidDataHandler::skip, {}, badUtf8, false, skipWarning(badUtf8)},
        {InvalidDataHandler::raise, {}, max, true, ""},
        {InvalidDataHandler::raise, {}, over, false, raiseText(over)},
        {InvalidDataHandler::raise, {}, lineFeed, false, raiseText(lineFeed)},
        {InvalidDataHandler::raise, {}, unassigned, false, raiseText(unassigned)},
        {InvalidDataHandler::normalize, {}, "say \"hi\"", true, ""},
        {InvalidDataHandler::normalize, {}, lineFeed, false, normalizeWarning(lineFeed)},
        {InvalidDataHandler::normalize, {}, lineSeparator, false, normalizeWarning(lineSeparator)},
        {InvalidDataHandler::normalize, {}, unassigned, false, normalizeWarning(unassigned)},
        {InvalidDataHandler::normalize, {}, max, true, ""},
        // The limit applies to the escaped text, and a value over it goes silently.
        {InvalidDataHandler::normalize, {}, over, false, ""},
        {InvalidDataHandler::normalize, {}, quotesAtLimit, true, ""},
        {InvalidDataHandler::normalize, {}, quotesOverLimit, false, ""},
        // Without validation values pass, except what could break the line.
        {InvalidDataHandler::skip, off, unassigned, true, ""},
        {InvalidDataHandler::skip, off, over, true, ""},
        {InvalidDataHandler::raise, off, badUtf8, true, ""},
        {InvalidDataHandler::normalize, off, "say \"hi\"", true, ""},
        {InvalidDataHandler::skip, off, lineFeed, false, skipWarning(lineFeed)},
        {InvalidDataHandler::normalize, off, "cr\r", false, skipWarning("cr\r")},
        {InvalidDataHandler::raise, off, lineFeed, false, raiseText(lineFeed)},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "handler " << static_cast<int>(c.handler) << " value '"
                     << c.value.substr(0, 40) << "' validate " << c.switches.validate);
        util::RuntimeConfig config;
        auto options = makeOptions(config, c.switches);
        logtest::RecordingLog log;
        if (c.handler == InvalidDataHandler::raise && !c.admitted) {
            try {
                vornv2::detail::getValidDimensionValue(&log, options, c.value, c.handler);
                ADD_FAILURE() << "no exception";
            } catch (const vornv2::Exception& e) {
                EXPECT_EQ(c.warning, e.what());
            }
            continue;
        }
        const auto admitted =
            vornv2::detail::getValidDimensionValue(&log, options, c.value, c.handler);
        // Admitted values are stored as given; the writer escapes them.
        EXPECT_EQ(c.admitted ? std::optional<std::string>(c.value) : std::nullopt, admitted);
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(std::vector<logtest::RecordingLog::Line>({{c.warning, WARNING}}),
                      log.lines());
        }
    }
}

TEST(VornV2DimensionValues, adaptationOffAdmitsUnchangedWithOneNoticePerDayAndThread)
{
    // A thread of its own: the notice's state is per thread.
    std::thread([] {
        util::RuntimeConfig config;
        auto options = makeOptions(config, {.adaptationDisabled = true});
        logtest::RecordingLog log;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ("q\"\\", vornv2::detail::getValidDimensionValue(
                                   &log, options, "q\"\\", InvalidDataHandler::normalize));
        }
        EXPECT_EQ(std::vector<logtest::RecordingLog::Line>(
                      {{"vornv2::detail::getValidDimensionValue resource attributes adaptation "
                        "disabled, no normalization performed on dimension's value",
                        util::Log::LEVEL_INFO}}),
                  log.lines());
    }).join();
}

TEST(VornV2DimensionValues, listKeepsAdmittedElementsAndOtherTypesPassUnchecked)
{
    util::RuntimeConfig config;
    auto options = makeOptions(config);
    logtest::RecordingLog log;
    const auto mixed = vornv2::detail::getValidDimension(
        &log, options, "k", Kvp(Kvp::Strings{"ok", "a\nb", "fine"}), InvalidKeyHandler::skip,
        InvalidDataHandler::skip);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(Kvp(Kvp::Strings{"ok", "fine"}), mixed->second);
    EXPECT_EQ(1u, log.lines().size());

    const auto none =
        vornv2::detail::getValidDimension(&log, options, "k", Kvp(Kvp::Strings{"\x01", "\xFF"}),
                                          InvalidKeyHandler::skip, InvalidDataHandler::skip);
    ASSERT_TRUE(none);
    EXPECT_EQ(Kvp(Kvp::Strings{}), none->second);

    for (const Kvp& value : {Kvp(true), Kvp(std::int64_t{-7}), Kvp(vornv2::Unset{})}) {
        const auto admitted = vornv2::detail::getValidDimension(
            &log, options, "k", value, InvalidKeyHandler::raise, InvalidDataHandler::raise);
        ASSERT_TRUE(admitted);
        EXPECT_EQ(value, admitted->second);
    }
}

struct ValidityCase {
    std::string text;
    StringValidityError expected;
    const char* what;
};

TEST(VornV2StringValidity, decodesUtf8AndRefusesTheForbiddenCategories)
{
    using E = StringValidityError;
    const std::vector<ValidityCase> cases = {
        {"", E::valid, "empty"},
        {"plain ascii ~", E::valid, "ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", E::valid, "2, 3 and 4 bytes"},
        {"\t", E::invalidCategory, "Cc tab"},
        {"\x7F", E::invalidCategory, "Cc DEL"},
        {"\xC2\x85", E::invalidCategory, "Cc NEL"},
        {"\xC2\xAD", E::invalidCategory, "Cf soft hyphen"},
        {"\xE2\x80\x8B", E::invalidCategory, "Cf zero-width space"},
        {"\xEE\x80\x80", E::invalidCategory, "Co U+E000"},
        {"\xCD\xB8", E::invalidCategory, "Cn U+0378"},
        {"\xEF\xBF\xBF", E::invalidCategory, "Cn U+FFFF"},
        {"\xE2\x80\xA8", E::invalidCategory, "Zl"},
        {"\xE2\x80\xA9", E::invalidCategory, "Zp"},
        {"\x80", E::invalidUTF8Sequence, "continuation as lead"},
        {"\xC3", E::invalidUTF8Sequence, "runs past the end"},
        {"\xE2\x82", E::invalidUTF8Sequence, "runs past the end (3)"},
        {"\xC3(", E::invalidUTF8Sequence, "bad continuation"},
        {"\xC0\xAF", E::invalidUTF8Sequence, "overlong 2"},
        {"\xE0\x80\xAF", E::invalidUTF8Sequence, "overlong 3"},
        {"\xF0\x80\x80\xAF", E::invalidUTF8Sequence, "overlong 4"},
        {"\xED\xA0\x80", E::invalidUTF8Sequence, "surrogate"},
        {"\xF4\x90\x80\x80", E::invalidUTF8Sequence, "above U+10FFFF"},
        {"\xF8\x88\x80\x80\x80", E::invalidUTF8Sequence, "5-byte lead"},
        {"ok\t\x80", E::invalidCategory, "first problem decides"},
        {"ok\x80\t", E::invalidUTF8Sequence, "first problem decides"},
    };
    for (const ValidityCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, vornv2::detail::checkStringValidity(c.text));
    }
    // Plane 16 is private use (Co) as a whole.
    EXPECT_EQ(E::invalidCategory, vornv2::detail::checkStringValidity("\xF4\x8F\xBF\xBD"));
    EXPECT_EQ("StringValidityError::invalidCategory", fmt::format("{:l}", E::invalidCategory));
    EXPECT_EQ("StringValidityError::invalidUTF8Sequence",
              fmt::format("{:l}", E::invalidUTF8Sequence));
    EXPECT_EQ("invalid StringValidityError enum", fmt::format("{:l}", E::valid));
}

TEST(VornV2StringValidity, tableIsSortedDisjointAndCoversTheBoundaries)
{
    using vornv2::detail::forbiddenCodePointRanges;
    ASSERT_GT(vornv2::detail::forbiddenCodePointRangeCount, 100u);
    for (std::size_t i = 1; i < vornv2::detail::forbiddenCodePointRangeCount; ++i) {
        ASSERT_LT(forbiddenCodePointRanges[i - 1].last + 1, forbiddenCodePointRanges[i].first);
    }
    EXPECT_TRUE(vornv2::detail::isForbiddenCodePoint(0));
    EXPECT_TRUE(vornv2::detail::isForbiddenCodePoint(0x10FFFF));
    EXPECT_FALSE(vornv2::detail::isForbiddenCodePoint(' '));
    EXPECT_FALSE(vornv2::detail::isForbiddenCodePoint(0xFFFD));
    EXPECT_NE(std::string(vornv2::detail::forbiddenCodePointsUnicodeVersion).find('.'),
              std::string::npos);
}

TEST(VornV2DimensionSets, targetsKeepAKeyInOneSetOnly)
{
    vornv2::OwnDimensions own;
    vornv2::CustomerDimensions customer;
    using vornv2::detail::setDimension;
    EXPECT_TRUE(setDimension(DimensionTarget::own, "k", Kvp(1), own, customer));
    // An own key shadows a customer pair.
    EXPECT_FALSE(setDimension(DimensionTarget::customer, "k", Kvp(2), own, customer));
    EXPECT_EQ(Kvp(1), own.at("k"));
    EXPECT_TRUE(customer.empty());
    // customerOverride moves the key over.
    EXPECT_TRUE(setDimension(DimensionTarget::customerOverride, "k", Kvp(3), own, customer));
    EXPECT_TRUE(own.empty());
    EXPECT_EQ(Kvp(3), customer.at("k"));
    // An own pair takes it back, replacing the value.
    EXPECT_TRUE(setDimension(DimensionTarget::own, "k", Kvp(4), own, customer));
    EXPECT_EQ(Kvp(4), own.at("k"));
    EXPECT_TRUE(customer.empty());
    EXPECT_TRUE(setDimension(DimensionTarget::customer, "c", Kvp(5), own, customer));
    EXPECT_TRUE(setDimension(DimensionTarget::customer, "c", Kvp(6), own, customer));
    EXPECT_EQ(Kvp(6), customer.at("c"));
    // Unset as own removes the key from both sets; as customer from the customer set only.
    EXPECT_FALSE(setDimension(DimensionTarget::own, "c", Kvp(vornv2::Unset{}), own, customer));
    EXPECT_FALSE(setDimension(DimensionTarget::own, "k", Kvp(vornv2::Unset{}), own, customer));
    EXPECT_TRUE(own.empty());
    EXPECT_TRUE(customer.empty());
    EXPECT_TRUE(setDimension(DimensionTarget::own, "o", Kvp(7), own, customer));
    EXPECT_FALSE(setDimension(DimensionTarget::customer, "o", Kvp(vornv2::Unset{}), own, customer));
    EXPECT_EQ(1u, own.size());
}

TEST(VornV2DimensionSets, customerOrderPutsPrimaryTagsThenOwnPrefixFirst)
{
    vornv2::CustomerDimensions customer;
    for (const char* key : {"b", "zq.b", "primary_tags.z", "a", "zq.a", "primary_tags.a"}) {
        customer.emplace(key, Kvp(1));
    }
    std::vector<std::string> order;
    for (const auto& [key, value] : customer) {
        order.push_back(key);
    }
    EXPECT_EQ(
        (std::vector<std::string>{"primary_tags.a", "primary_tags.z", "zq.a", "zq.b", "a", "b"}),
        order);
}

TEST(VornV2DimensionSets, mergeLetsOthersOwnPairsWinAndKeepsTheInvariant)
{
    util::RuntimeConfig config;
    auto options = makeOptions(config);
    logtest::RecordingLog log;
    vornv2::Resource mine(&log, options, InvalidKeyHandler::skip, InvalidDataHandler::skip);
    mine.addDimension(DimensionTarget::own, "a", 1)
        .addDimension(DimensionTarget::customer, "b", 1)
        .addDimension(DimensionTarget::customer, "c", 1);
    vornv2::Resource other(nullptr, nullptr, InvalidKeyHandler::accept, InvalidDataHandler::accept);
    other.addDimension(DimensionTarget::own, "b", 2)
        .addDimension(DimensionTarget::own, "d", 2)
        .addDimension(DimensionTarget::customer, "a", 3)
        .addDimension(DimensionTarget::customer, "e", 3);
    mine.merge(other);
    EXPECT_EQ((vornv2::OwnDimensions{{"a", 1}, {"b", 2}, {"d", 2}}), mine.own());
    EXPECT_EQ((vornv2::CustomerDimensions{{"c", 1}, {"e", 3}}), mine.customer());
    EXPECT_EQ(&log, mine.log());
    EXPECT_EQ(InvalidKeyHandler::skip, mine.keyHandler());
    EXPECT_EQ(options, mine.options());
}

struct LimitCase {
    Switches switches;
    std::uint64_t total;
    std::uint64_t customer;
};

TEST(VornV2DimensionLimits, totalAndCustomerShare)
{
    constexpr std::uint64_t U = vornv2::VornV2Options::UNLIMITED;
    const std::vector<LimitCase> cases = {
        {{}, 100, 40},
        {{.maxPairs = 7}, 7, 2},
        {{.maxPairs = -5}, 0, 0},
        {{.maxPairs = 10, .customerPercentage = 150}, 10, 10},
        {{.maxPairs = 10, .customerPercentage = -3}, 10, 0},
        {{.adaptationDisabled = true, .maxPairs = 3}, U, U},
    };
    for (const LimitCase& c : cases) {
        util::RuntimeConfig config;
        auto options = makeOptions(config, c.switches);
        EXPECT_EQ(std::make_pair(c.total, c.customer), options->dimensionLimits());
    }
    // The registered defaults, and a change seen at the next read.
    util::RuntimeConfig config;
    const vornv2::VornV2Options defaults(config);
    EXPECT_TRUE(defaults.validateValues());
    EXPECT_FALSE(defaults.adaptationDisabled());
    EXPECT_EQ(std::make_pair(std::uint64_t{100}, std::uint64_t{40}), defaults.dimensionLimits());
    config.setInteger("maxNumberOfDimKeyValuePairs", 10, util::RuntimeConfig::PRIORITY_HIGHEST,
                      false);
    EXPECT_EQ(std::make_pair(std::uint64_t{10}, std::uint64_t{4}), defaults.dimensionLimits());
}

struct SegmentCase {
    Switches switches;
    int own;
    int customer;
    std::size_t writtenOwn;
    std::size_t writtenCustomer;
};

TEST(VornV2DimensionLimits, segmentCutsOwnThenCustomerPairsAtTheEdges)
{
    const std::vector<SegmentCase> cases = {
        {{}, 120, 60, 100, 0},
        {{}, 100, 60, 100, 0},
        {{}, 99, 60, 99, 1},
        {{}, 30, 60, 30, 40},
        {{}, 0, 41, 0, 40},
        {{}, 0, 39, 0, 39},
        {{.maxPairs = 0}, 5, 5, 0, 0},
        {{.adaptationDisabled = true}, 120, 60, 120, 60},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " own, " << c.customer << " customer");
        util::RuntimeConfig config;
        vornv2::Resource resource(nullptr, makeOptions(config, c.switches), InvalidKeyHandler::skip,
                                  InvalidDataHandler::skip);
        for (int i = 0; i < c.own; ++i) {
            resource.addDimension(DimensionTarget::own, fmt::format("own{:03}", i), i);
        }
        for (int i = 0; i < c.customer; ++i) {
            resource.addDimension(DimensionTarget::customer, fmt::format("cus{:03}", i), i);
        }
        const std::string line = fmt::format("{}", resource);
        std::string expected = "+";
        for (std::size_t i = 0; i < c.writtenOwn + c.writtenCustomer; ++i) {
            expected += i == 0 ? " " : ",";
            expected += i < c.writtenOwn ? fmt::format("own{:03}={}", i, i)
                                         : fmt::format("cus{0:03}={0}", i - c.writtenOwn);
        }
        EXPECT_EQ(expected + "\n", line);
    }
}

TEST(VornV2ResourceLine, emptyAndFullSetsWithEveryValueForm)
{
    util::RuntimeConfig config;
    vornv2::Resource resource(nullptr, makeOptions(config), InvalidKeyHandler::normalize,
                              InvalidDataHandler::normalize);
    EXPECT_EQ("+\n", fmt::format("{}", resource));
    resource.addDimension(DimensionTarget::own, "process.pid", 42);
    EXPECT_EQ("+ process.pid=42\n", fmt::format("{}", resource));
    resource.addDimension(DimensionTarget::own, "flag", false)
        .addDimension(DimensionTarget::own, "delta", std::int64_t{-9})
        .addDimension(DimensionTarget::own, "say", "he said \"hi\" \\o/")
        .addDimension(DimensionTarget::own, "tags", Kvp::Strings{"x", "y\"z"})
        .addDimension(DimensionTarget::own, "none", Kvp::Strings{})
        .addDimension(DimensionTarget::customer, "primary_tags.team", "blue")
        .addDimension(DimensionTarget::customer, "extra key", "v");
    EXPECT_EQ("+ delta=-9,flag=false,none=[],process.pid=42,say=\"he said \\\"hi\\\" \\\\o/\","
              "tags=[\"x\",\"y\\\"z\"],primary_tags.team=\"blue\",extra_key=\"v\"\n",
              fmt::format("{}", resource));
    EXPECT_EQ("vornv2::Kvp: INCORRECT TYPE", fmt::format("{}", Kvp(vornv2::Unset{})));
    // A copy shares the options and has sets of its own.
    vornv2::Resource copy = resource;
    copy.addDimension(DimensionTarget::own, "process.pid", vornv2::Unset{});
    EXPECT_EQ(Kvp(42), resource.own().at("process.pid"));
    EXPECT_FALSE(copy.own().contains("process.pid"));
}

} // namespace vornv2dimensionstest
