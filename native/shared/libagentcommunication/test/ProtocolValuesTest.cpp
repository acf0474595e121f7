#include <agent/communication/ProtocolValues.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace agent::communication;

struct Conversion {
    const char* name;
    std::int32_t (*convert)(std::uint32_t);
    std::vector<std::pair<std::uint32_t, std::int32_t>> cases;
};

TEST(ProtocolValuesTest, ConversionsMapTheAgentsValuesToTheProtocolNumbers)
{
    const std::vector<Conversion> conversions{
        {"abi", toProtocolAbi, {{32, 1}, {64, 2}, {288, 1}, {320, 2}, {16, 0}, {0, 0}}},
        {"osType",
         toProtocolOsType,
         {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 0}, {258, 0}}},
        {"architecture",
         toProtocolOsArchitecture,
         {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 4}, {7, 7}, {8, 8}, {9, 0}}},
        {"cloud", toProtocolCloudType, {{0, 0}, {1, 1}, {6, 6}, {7, 0}, {0x105, 5}, {0x100, 0}}},
        {"hypervisor",
         toProtocolHypervisorType,
         {{0, 0}, {1, 1}, {9, 9}, {10, 11}, {11, 12}, {12, 0}, {0x10a, 11}}},
        {"platform",
         toProtocolPlatformCode,
         {{0, 0}, {1, 10}, {8, 3}, {12, 26}, {18, 38}, {30, 29}, {31, 0}}},
    };
    for (const Conversion& conversion : conversions) {
        for (const auto& [input, expected] : conversion.cases) {
            EXPECT_EQ(conversion.convert(input), expected) << conversion.name << " " << input;
        }
    }
    EXPECT_EQ(toProtocolAgentType(28), 28);
    EXPECT_EQ(toProtocolNumber(-5), -5);
}

/// Packs the record, frees it into the allocator and unpacks the bytes again, so the test
/// reads what the server would.
class VersionMessageTest : public ::testing::Test {
protected:
    Protocols__Dispatching__Version* roundTrip(Protocols__Dispatching__Version* record)
    {
        std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&record->base));
        protobuf_c_message_pack(&record->base, bytes.data());
        MessageAllocator::freeMessage(&record->base, m_allocator);
        EXPECT_EQ(m_allocator.getAllocatedSize(), 0U);
        return protocols__dispatching__version__unpack(m_allocator.getProtobufCAllocator(),
                                                       bytes.size(), bytes.data());
    }

    void TearDown() override { EXPECT_EQ(m_allocator.getAllocatedSize(), 0U); }

    MessageAllocator m_allocator{4096};
};

TEST_F(VersionMessageTest, TextIsWrittenWithoutZeroAndCcsidOnlyWhenNotUtf8)
{
    struct Case {
        std::optional<std::string> text;
        std::int32_t ccsid;
        bool timestamp;
        bool hasCcsid;
    };
    for (const Case& c :
         {Case{"20260910-140959", 1209, true, false}, Case{"20260910-140959", 367, true, true},
          Case{"", 1209, true, false}, Case{std::nullopt, 367, false, false}}) {
        auto* decoded = roundTrip(buildVersionMessage({1, 345, 79, c.text}, c.ccsid, m_allocator));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->major_, 1U);
        EXPECT_EQ(decoded->minor_, 345U);
        EXPECT_EQ(decoded->revision, 79U);
        EXPECT_FALSE(decoded->has_build);
        ASSERT_EQ(decoded->timestamp != nullptr, c.timestamp);
        if (c.timestamp) {
            EXPECT_TRUE(decoded->timestamp->has_value);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->timestamp->value.data),
                                  decoded->timestamp->value.len),
                      *c.text);
            EXPECT_EQ(decoded->timestamp->has_ccsid != 0, c.hasCcsid);
            if (c.hasCcsid) {
                EXPECT_EQ(decoded->timestamp->ccsid, c.ccsid);
            }
        }
        MessageAllocator::freeMessage(&decoded->base, m_allocator);
    }
}

TEST_F(VersionMessageTest, ExhaustedAllocatorThrowsAndKeepsNothing)
{
    // Every limit below what the whole message needs fails at one of its three allocations.
    const std::string text = "a-longer-label-than-the-records";
    auto* whole = buildVersionMessage({1, 2, 3, text}, 367, m_allocator);
    const std::uint64_t needed = m_allocator.getAllocatedSize();
    MessageAllocator::freeMessage(&whole->base, m_allocator);
    for (std::uint64_t limit = 0; limit < needed; ++limit) {
        MessageAllocator small(limit);
        EXPECT_THROW(buildVersionMessage({1, 2, 3, text}, 367, small), OutOfMessageBuffersException)
            << limit;
        EXPECT_EQ(small.getAllocatedSize(), 0U) << limit;
    }
}

TEST_F(VersionMessageTest, CopyToMessageBytesCopiesWithoutZero)
{
    ProtobufCBinaryData field{};
    copyToMessageBytes(field, m_allocator, "abc\0def", 7);
    ASSERT_EQ(field.len, 7U);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data), field.len),
              std::string("abc\0def", 7));
    m_allocator.free(field.data);

    copyToMessageBytes(field, m_allocator, "ignored", 0);
    EXPECT_EQ(field.len, 0U);
    EXPECT_EQ(field.data, nullptr);

    MessageAllocator none(0);
    try {
        copyToMessageBytes(field, none, "abc", 3);
        FAIL() << "no exception";
    } catch (const OutOfMessageBuffersException& exception) {
        EXPECT_STREQ(exception.what(), "out of message buffers for 3 bytes");
    }
}

} // namespace
