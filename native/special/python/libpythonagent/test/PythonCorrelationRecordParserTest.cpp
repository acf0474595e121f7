// The record parser on its own: the shapes it accepts, each refusal with its exact message, the
// boundaries of integers, nesting and key length, and arbitrary bytes from a fixed seed.

#include <technology/python/tracing/PythonCorrelationRecordParser.h>

#include <correlation/CaptureValue.h>
#include <correlation/node/Attributes.h>
#include <util/IllegalArgumentException.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pythoncorrelationrecordparsertest {

using correlation::Attribute;
using technology::python::tracing::detail::parseRecordAttribute;
using technology::python::tracing::detail::RecordKind;
namespace core = instrumentation::core;

constexpr RecordKind RECORD = RecordKind::RECORD;
constexpr RecordKind ARRAY = RecordKind::RECORD_ARRAY;

/// Keys are cut at 8 bytes and string values at 5, as the core cuts at its limits.
const technology::python::tracing::detail::FixedLimitRecordTexts kSmallLimits(8, 5);

Attribute parse(const std::string& json, RecordKind kind = RECORD, const char* key = "rec")
{
    return parseRecordAttribute(kSmallLimits, std::char_traits<char>::length(key), key,
                                json.c_str(), kind);
}

/// The refusal message, or "accepted".
std::string outcome(const std::string& json, RecordKind kind = RECORD, const char* key = "rec")
{
    try {
        (void)parse(json, kind, key);
        return "accepted";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

/// {"k":{"k":...{"k":1}...}} with `levels` objects.
std::string nested(int levels)
{
    std::string json;
    for (int i = 0; i < levels; ++i) {
        json += i == 0 ? "{" : "\"k\":{";
    }
    json += "\"v\":1";
    json.append(static_cast<std::size_t>(levels), '}');
    return json;
}

TEST(PythonCorrelationRecordParserTest, ARecordBecomesNestedListsInDocumentOrder)
{
    const Attribute record =
        parse(R"({"s":"text","b":true,"i":-42,"f":0.25,"n":{"x":"y"},"a":[1,2],"r":[{"q":1},{"q":2}]})");
    EXPECT_EQ(record.getKey().text(), "rec");
    ASSERT_NE(record.getList(), nullptr);
    const std::vector<Attribute>& members = *record.getList();
    ASSERT_EQ(members.size(), 7u);
    const char* keys[] = {"s", "b", "i", "f", "n", "a", "r"};
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].getKey().text(), keys[i]) << i;
    }
    EXPECT_EQ(members[0].getValue().getType(), core::CAPTURE_TYPE_STRING);
    EXPECT_EQ(members[0].getValue().getString().text(), "text");
    EXPECT_TRUE(members[1].getValue().getBool());
    EXPECT_EQ(members[2].getValue().getInt64(), -42);
    EXPECT_EQ(members[3].getValue().getType(), core::CAPTURE_TYPE_DOUBLE);
    ASSERT_NE(members[4].getList(), nullptr);
    EXPECT_EQ(members[4].getList()->at(0).getValue().getString().text(), "y");
    ASSERT_TRUE(members[5].getArray().has_value());
    EXPECT_EQ(members[5].getArray()->size(), 2u);
    ASSERT_NE(members[6].getListArray(), nullptr);
    EXPECT_EQ(members[6].getListArray()->size(), 2u);
    EXPECT_EQ(members[6].getListArray()->at(1).at(0).getValue().getInt64(), 2);

    const Attribute records = parse(R"([{"a":1},{"b":"x"}])", ARRAY);
    ASSERT_NE(records.getListArray(), nullptr);
    ASSERT_EQ(records.getListArray()->size(), 2u);
    EXPECT_EQ(records.getListArray()->at(1).at(0).getKey().text(), "b");
}

TEST(PythonCorrelationRecordParserTest, NumbersKeepTheirTypeUpToTheInt64Range)
{
    const struct {
        const char* number;
        core::CaptureType type;
    } cases[] = {
        {"9223372036854775807", core::CAPTURE_TYPE_INTEGER},
        {"-9223372036854775808", core::CAPTURE_TYPE_INTEGER},
        {"0", core::CAPTURE_TYPE_INTEGER},
        {"1.5", core::CAPTURE_TYPE_DOUBLE},
        {"1e3", core::CAPTURE_TYPE_DOUBLE},
        {"-9223372036854775809", core::CAPTURE_TYPE_DOUBLE},
        {"18446744073709551616", core::CAPTURE_TYPE_DOUBLE},
    };
    for (const auto& c : cases) {
        const Attribute record = parse(std::string(R"({"n":)") + c.number + "}");
        EXPECT_EQ(record.getList()->at(0).getValue().getType(), c.type) << c.number;
    }
    EXPECT_EQ(parse(R"({"n":9223372036854775807})").getList()->at(0).getValue().getInt64(),
              INT64_MAX);
    for (const char* tooLarge : {"9223372036854775808", "18446744073709551615"}) {
        EXPECT_EQ(outcome(std::string(R"({"n":)") + tooLarge + "}"),
                  "Integer value out of int64 range")
            << tooLarge;
    }
}

TEST(PythonCorrelationRecordParserTest, LimitsOfNestingKeysAndValues)
{
    EXPECT_EQ(outcome(nested(7)), "accepted");
    EXPECT_EQ(outcome(nested(8)), "Record attribute nesting depth exceeds supported limit");
    // In a record array the records themselves are level 1.
    EXPECT_EQ(outcome("[" + nested(7) + "]", ARRAY), "accepted");
    EXPECT_EQ(outcome("[" + nested(8) + "]", ARRAY),
              "Record attribute nesting depth exceeds supported limit");
    EXPECT_EQ(outcome(R"({"r":[)" + nested(6) + "]}"), "accepted");
    EXPECT_EQ(outcome(R"({"r":[)" + nested(7) + "]}"),
              "Record attribute nesting depth exceeds supported limit");

    // Keys: 8 bytes pass, 9 are refused, for members and for the attribute's own key.
    EXPECT_EQ(outcome(R"({"12345678":1})"), "accepted");
    EXPECT_EQ(outcome(R"({"123456789":1})"), "Record attribute key exceeds supported length");
    EXPECT_EQ(outcome(R"({"a":1})", RECORD, "123456789"),
              "Record attribute key exceeds supported length");

    // String values are cut and marked instead.
    const Attribute record = parse(R"({"s":"abcdefgh","t":"abcde"})");
    EXPECT_EQ(record.getList()->at(0).getValue().getString().text(), "abcde");
    EXPECT_TRUE(record.getList()->at(0).getValue().getString().truncated());
    EXPECT_FALSE(record.getList()->at(1).getValue().getString().truncated());
}

TEST(PythonCorrelationRecordParserTest, EachRefusalNamesItsReason)
{
    const std::string tooDeep = std::string(1100, '[') + std::string(1100, ']');
    const struct {
        std::string json;
        RecordKind kind;
        std::string message;
    } cases[] = {
        {"[]", RECORD, "Record attribute value must be a JSON object"},
        {"\"text\"", RECORD, "Record attribute value must be a JSON object"},
        {"{}", ARRAY, "Record array attribute value must be a JSON array"},
        {"[]", ARRAY, "Record array attribute value must not be empty"},
        {R"([{"a":1},2])", ARRAY, "Record array attribute value must be an array of JSON objects"},
        {R"({"a":[]})", RECORD, "Empty array value is not permitted in record attributes"},
        {R"({"a":[{"b":1},2]})", RECORD,
         "Record attribute array value must not mix records with non-record elements"},
        {R"({"a":[1,{"b":1}]})", RECORD, "Object or array value in unexpected context"},
        {R"({"a":[[1]]})", RECORD, "Object or array value in unexpected context"},
        {R"({"a":null})", RECORD, "Null value is not permitted in record attributes"},
        {R"({"a":[1,null]})", RECORD, "Null value is not permitted in record attributes"},
        // What the attribute model itself refuses.
        {R"({"a":[1,"x"]})", RECORD, "Attribute(): All values in array must have the same type"},
        {"{}", RECORD, "Attribute(): Empty attribute lists are not supported"},
        {R"({"a":{}})", RECORD, "Attribute(): Empty attribute lists are not supported"},
        {R"({"":1})", RECORD, "Attribute(): Attribute key must not be empty"},
        // Not JSON at all.
        {R"({"a":1} x)", RECORD,
         "Attribute value must be valid JSON: rapidjsonutil: JSON parse error at offset "},
        {"", RECORD, "Attribute value must be valid JSON: rapidjsonutil: JSON parse error"},
        {R"({"a":01})", RECORD, "Attribute value must be valid JSON: rapidjsonutil: JSON parse error"},
        {tooDeep, RECORD,
         "Attribute value must be valid JSON: rapidjsonutil: JSON max depth limit 1024 reached "
         "while parsing at offset"},
    };
    for (const auto& c : cases) {
        const std::string message = outcome(c.json, c.kind);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.json.substr(0, 40);
    }
    EXPECT_EQ(outcome(R"({"a":1})", RECORD, ""), "Attribute(): Attribute key must not be empty");

    try {
        (void)parseRecordAttribute(kSmallLimits, 1, "k", nullptr, RECORD);
        ADD_FAILURE() << "a null text was taken";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("serializedJsonValue != nullptr"), std::string::npos);
    }
}

/// Mutations of every accepted shape and plain random bytes: each is a record or a refusal,
/// never anything else (under the sanitizers: no fault, no leak, no overflow).
TEST(PythonCorrelationRecordParserTest, ArbitraryInputIsARecordOrARefusal)
{
    const std::vector<std::string> seeds = {
        R"({"s":"text","b":true,"i":-42,"f":0.25,"n":{"x":"y"},"a":[1,2],"r":[{"q":1}]})",
        R"([{"a":1},{"b":[true,false]}])", nested(7), R"({"u":"\u00e4\u0000z"})",
        R"({"big":9223372036854775807,"e":-1e308})",
    };
    std::mt19937_64 random(20261216);
    const auto pick = [&random](std::size_t bound) {
        return static_cast<std::size_t>(random() % bound);
    };
    const char alphabet[] = "{}[]\":,0123456789.eE-+truefalsnl\\u \x01\xff\xc3";
    std::size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        if (round % 4 == 3) {
            text.resize(pick(64));
            for (char& c : text) {
                c = static_cast<char>(random());
            }
        } else {
            text = seeds[pick(seeds.size())];
            for (std::size_t edits = 1 + pick(4); edits > 0 && !text.empty(); --edits) {
                const std::size_t at = pick(text.size());
                const char c = alphabet[pick(sizeof(alphabet) - 1)];
                switch (pick(3)) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    text.erase(at, 1);
                }
            }
        }
        // The parser reads up to the first NUL, as from a C caller.
        const std::string cString = text.substr(0, text.find('\0'));
        try {
            const Attribute a = parseRecordAttribute(kSmallLimits, 1, "k", cString.c_str(),
                                                     round % 2 == 0 ? RECORD : ARRAY);
            EXPECT_TRUE(a.getList() != nullptr || a.getListArray() != nullptr) << cString;
            ++accepted;
        } catch (const std::runtime_error&) {
        }
    }
    // The mutations keep some inputs valid, so both outcomes are exercised.
    EXPECT_GT(accepted, 0u);
}

} // namespace pythoncorrelationrecordparsertest
