#include <resourceattributes/ProcessGroupItem.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace processgroupitemtest {

using Items = std::vector<std::pair<std::uint32_t, const char*>>;

enum Orchestration : int { NONE = 0, KUBERNETES = 1, CLOUD_FOUNDRY = 2, PURE_DOCKER = 3, SERVERLESS = 4 };

void fill(PgIdItemList& list, const Items& items)
{
    list.count = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        list.items[i].key = items[i].first;
        list.items[i].value = const_cast<char*>(items[i].second);
        list.items[i].text = list.items[i].value;
    }
}

TEST(ProcessGroupItemTest, DecisionOrderAndDecidingItem)
{
    constexpr std::uint32_t FABRIC = PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_CODEPACKAGENAME;
    constexpr std::uint32_t SPRING = PG_ID_CALC_INPUT_KEY_AZURE_SPRING_APPLICATION_NAME;
    constexpr std::uint32_t NAME = PG_ID_CALC_INPUT_KEY_CONTAINER_NAME;
    constexpr std::uint32_t ID = PG_ID_CALC_INPUT_KEY_CONTAINER_ID;
    constexpr std::uint32_t POD = PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME;
    constexpr std::uint32_t CF = PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID;
    constexpr std::uint32_t ARN = PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINER_ARN;
    constexpr std::uint32_t DYNO = PG_ID_CALC_INPUT_KEY_HEROKU_DYNO;
    const struct {
        const char* name;
        Items first;
        Items second;
        int expected;
        const char* decidingValue; // null: no item
    } cases[] = {
        {"nothing", {}, {}, NONE, nullptr},
        {"pod beats containers", {}, {{NAME, "c"}, {POD, "ns/pod-1"}, {ID, "abc"}}, KUBERNETES,
         "ns/pod-1"},
        {"last pod", {}, {{POD, "p1"}, {POD, "p2"}}, KUBERNETES, "p2"},
        {"ECS ARN beats pod", {}, {{POD, "p"}, {ARN, "arn:aws:ecs:task/1"}}, SERVERLESS,
         "arn:aws:ecs:task/1"},
        {"last instance item", {}, {{DYNO, "web.1"}, {ARN, "arn"}}, SERVERLESS, "arn"},
        {"service fabric alone", {{FABRIC, "Code"}}, {}, SERVERLESS, "Code"},
        {"service fabric with instance", {{FABRIC, "Code"}},
         {{PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_INSTANCEID, "13"}}, SERVERLESS, "13"},
        {"spring apps with pod", {{SPRING, "app"}}, {{POD, "p"}, {NAME, "c"}}, SERVERLESS, "p"},
        {"spring apps alone", {{SPRING, "app"}}, {{NAME, "c"}}, PURE_DOCKER, "c"},
        {"the first list's keys count only there", {}, {{FABRIC, "Code"}}, NONE, nullptr},
        {"cloud foundry", {}, {{NAME, "c"}, {CF, "guid"}}, CLOUD_FOUNDRY, "guid"},
        {"first container with a value stays", {}, {{NAME, "n"}, {ID, "i"}}, PURE_DOCKER, "n"},
        {"empty name gives way to the id", {}, {{NAME, ""}, {ID, "i"}}, PURE_DOCKER, "i"},
        {"both empty: the later", {}, {{ID, ""}, {NAME, ""}}, PURE_DOCKER, ""},
        {"null value gives way", {}, {{NAME, nullptr}, {ID, "i"}}, PURE_DOCKER, "i"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessGroupIdResult result{};
        fill(result.groupItems, c.first);
        fill(result.nodeItems, c.second);
        const PgIdItem* item = reinterpret_cast<const PgIdItem*>(&result); // a non-null start
        EXPECT_EQ(static_cast<int>(resourceattributes::findProcessGroupItem(result, &item)),
                  c.expected);
        if (c.decidingValue == nullptr) {
            EXPECT_EQ(item, nullptr);
        } else {
            ASSERT_NE(item, nullptr);
            EXPECT_STREQ(item->value, c.decidingValue);
        }
        EXPECT_EQ(static_cast<int>(resourceattributes::findProcessGroupItem(result)), c.expected);
    }
}

TEST(ProcessGroupItemTest, CountBeyondTheArrayIsNotBelieved)
{
    ProcessGroupIdResult result{};
    result.nodeItems.count = 1000;
    result.nodeItems.items[MAX_ITEM_ENTRIES - 1].key = PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME;
    result.nodeItems.items[MAX_ITEM_ENTRIES - 1].value = const_cast<char*>("pod");
    const PgIdItem* item = nullptr;
    EXPECT_EQ(static_cast<int>(resourceattributes::findProcessGroupItem(result, &item)),
              KUBERNETES);
    EXPECT_EQ(item, &result.nodeItems.items[MAX_ITEM_ENTRIES - 1]);
}

} // namespace processgroupitemtest
