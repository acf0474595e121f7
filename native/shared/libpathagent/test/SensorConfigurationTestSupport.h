#pragma once

// JSON fixtures of sensor entries for the sensor-configuration tests.

#include <rapidjsonutil/Parse.h>

#include <gtest/gtest.h>

#include <string_view>

namespace sensortest {

/// The fixture text as a document; a broken fixture fails the test that uses it.
inline rapidjson::Document parseFixture(std::string_view text)
{
    rapidjson::Document document;
    const auto parsed = rapidjsonutil::parse(document, text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return document;
}

} // namespace sensortest
