// The UEM volatile settings model from its JSON text: what each document fills, where a value
// of the wrong type stops the extraction, that a text which does not parse keeps the previous
// model, and that the model's memory is taken in blocks and given back at once.

#include <agent/configuration/UemVolatileSettingsModel.h>

#include <rapidjsonutil/Error.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace uemvolatilesettingsmodeltest {

using agent::configuration::UemVolatileSettingsModel;
using Sampling = std::map<std::string, std::int32_t>;

/// The model in plain containers, for comparing and printing.
struct Plain {
    struct App {
        std::int32_t percentage;
        Sampling sampling;
        bool operator==(const App&) const = default;
    };
    std::map<std::string, App> applications;
    std::map<std::string, std::int32_t> mobile;
    Sampling resourceCapture;
    std::int32_t resourceCaptureDefault = 100000;
    Sampling additional;
    std::int32_t additionalDefault = 100000;
    bool operator==(const Plain&) const = default;
};

void PrintTo(const Plain& p, std::ostream* out)
{
    const auto sampling = [&](const Sampling& s) {
        *out << '{';
        for (const auto& [k, v] : s) {
            *out << k << ':' << v << ' ';
        }
        *out << '}';
    };
    for (const auto& [id, app] : p.applications) {
        *out << "app " << id << ' ' << app.percentage << ' ';
        sampling(app.sampling);
        *out << '\n';
    }
    for (const auto& [id, percentage] : p.mobile) {
        *out << "mobile " << id << ' ' << percentage << '\n';
    }
    *out << "capture ";
    sampling(p.resourceCapture);
    *out << " default " << p.resourceCaptureDefault << " additional ";
    sampling(p.additional);
    *out << " default " << p.additionalDefault;
}

Sampling plainSampling(const agent::configuration::SamplingMap& map)
{
    Sampling out;
    for (const auto& [key, value] : map) {
        out.emplace(std::string(key), value);
    }
    return out;
}

Plain plain(const UemVolatileSettingsModel& model)
{
    Plain out;
    for (const auto& [id, app] : model.applications) {
        out.applications.emplace(std::string(id),
                                 Plain::App{app.adaptiveVisitPercentage,
                                            plainSampling(app.resourceCaptureSamplingMilliperc)});
    }
    for (const auto& [id, percentage] : model.mobileApplications) {
        out.mobile.emplace(std::string(id), percentage);
    }
    out.resourceCapture = plainSampling(model.resourceCapture.samplingMilliperc);
    out.resourceCaptureDefault = model.resourceCapture.defaultValue;
    out.additional = plainSampling(model.additionalResourceCapture.samplingMilliperc);
    out.additionalDefault = model.additionalResourceCapture.defaultValue;
    return out;
}

/// The expected model: these entries, everything else at its reset value.
Plain expect(std::map<std::string, Plain::App> applications,
             std::map<std::string, std::int32_t> mobile = {}, Sampling resourceCapture = {})
{
    Plain out;
    out.applications = std::move(applications);
    out.mobile = std::move(mobile);
    out.resourceCapture = std::move(resourceCapture);
    return out;
}

TEST(UemVolatileSettingsModelTest, DocumentsFillTheModelUpToTheFirstValueOfTheWrongType)
{
    struct Case {
        const char* name;
        const char* json;
        Plain expected;
    };
    const std::vector<Case> cases = {
        {"an empty object", "{}", {}},
        {"an array as the document", R"([{"applicationConfigurations":{"a":{}}}])", {}},
        {"every part",
         R"({"applicationConfigurations":{
               "b":{"adaptiveVisitPercentage":50,
                    "resourceCaptureSamplingMilliperc":{"x":1,"y":-2,"x":3}},
               "a":{"adaptiveVisitPercentage":null,"resourceCaptureSamplingMilliperc":null}},
             "mobileRUMConfigs":{"m":{"adaptiveVisitPercentage":7},"n":{}},
             "resourceCaptureConfiguration":{"resourceCaptureSamplingMilliperc":{"r":9}}})",
         expect({{"a", {100000, {}}}, {"b", {50, {{"x", 3}, {"y", -2}}}}},
                {{"m", 7}, {"n", 100000}}, {{"r", 9}})},
        {"an application given as an empty object", R"({"applicationConfigurations":{"a":{}}})",
         expect({{"a", {100000, {}}}})},
        {"a percentage given as text stops after inserting its application",
         R"({"applicationConfigurations":{"a":{"adaptiveVisitPercentage":"5"},"b":{}},
             "mobileRUMConfigs":{"m":{"adaptiveVisitPercentage":7}}})",
         expect({{"a", {100000, {}}}})},
        {"a percentage beyond 32 bits stops",
         R"({"applicationConfigurations":{"a":{"adaptiveVisitPercentage":2147483648}}})",
         expect({{"a", {100000, {}}}})},
        {"a fractional percentage stops",
         R"({"mobileRUMConfigs":{"m":{"adaptiveVisitPercentage":1.5}}})",
         expect({}, {{"m", 100000}})},
        {"applications given as an array stop at once",
         R"({"applicationConfigurations":[],"mobileRUMConfigs":{"m":{}}})",
         {}},
        {"an application that is no object stops after its insertion",
         R"({"applicationConfigurations":{"a":5,"b":{}}})", expect({{"a", {100000, {}}}})},
        {"a sampling map given as an array is passed over",
         R"({"applicationConfigurations":{"a":{"resourceCaptureSamplingMilliperc":[1],
                                             "adaptiveVisitPercentage":4}},
             "mobileRUMConfigs":{"m":{}}})",
         expect({{"a", {4, {}}}}, {{"m", 100000}})},
        {"a sampling value that is no integer stops after its key",
         R"({"applicationConfigurations":{"a":{"resourceCaptureSamplingMilliperc":
                                                   {"x":1,"y":"2","z":3}}},
             "mobileRUMConfigs":{"m":{}}})",
         expect({{"a", {100000, {{"x", 1}, {"y", 100000}}}}})},
        {"null lists are absent",
         R"({"applicationConfigurations":null,"mobileRUMConfigs":null,
             "resourceCaptureConfiguration":{"resourceCaptureSamplingMilliperc":{"r":1}}})",
         expect({}, {}, {{"r", 1}})},
        {"a mobile application that is no object stops after its insertion",
         R"({"mobileRUMConfigs":{"m":[],"n":{}},
             "resourceCaptureConfiguration":{"resourceCaptureSamplingMilliperc":{"r":1}}})",
         expect({}, {{"m", 100000}})},
        {"a resource-capture configuration that is no object",
         R"({"mobileRUMConfigs":{"m":{}},"resourceCaptureConfiguration":null})",
         expect({}, {{"m", 100000}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt over a filled model: a successful parse starts afresh.
        UemVolatileSettingsModel model;
        agent::configuration::rebuildVolatileSettings(
            R"({"applicationConfigurations":{"old":{}},"mobileRUMConfigs":{"old":{}},
                "resourceCaptureConfiguration":{"resourceCaptureSamplingMilliperc":{"old":1}}})",
            model);
        model.additionalResourceCapture.defaultValue = 1;
        agent::configuration::rebuildVolatileSettings(c.json, model);
        EXPECT_EQ(plain(model), c.expected);
    }
}

TEST(UemVolatileSettingsModelTest, TextThatDoesNotParseThrowsAndKeepsThePreviousModel)
{
    const Plain previous = expect({{"a", {5, {}}}});
    for (const std::string& text : {std::string(R"({"applicationConfigurations":)"), std::string(),
                                    std::string(1100, '[') + std::string(1100, ']')}) {
        UemVolatileSettingsModel model;
        agent::configuration::rebuildVolatileSettings(
            R"({"applicationConfigurations":{"a":{"adaptiveVisitPercentage":5}}})", model);
        EXPECT_THROW(agent::configuration::rebuildVolatileSettings(text, model),
                     rapidjsonutil::Error)
            << text.substr(0, 40);
        EXPECT_EQ(plain(model), previous);
    }
}

/// Counts what the model takes from and gives back to the memory below it.
class CountingResource : public std::pmr::memory_resource {
public:
    std::vector<std::size_t> blocks; // sizes taken
    std::size_t outstanding = 0;
    std::size_t freed = 0;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        blocks.push_back(bytes);
        outstanding += bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override
    {
        outstanding -= bytes;
        ++freed;
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
    {
        return this == &other;
    }
};

TEST(UemVolatileSettingsModelTest, MemoryComesInBlocksAndGoesBackAtTheNextRebuild)
{
    // A document large enough for many blocks, with keys too long for the short-string buffer.
    std::string json = R"({"applicationConfigurations":{)";
    for (int i = 0; i < 200; ++i) {
        json += (i == 0 ? "" : ",") + std::string(R"("application-with-a-long-id-)") +
                std::to_string(i) +
                R"(":{"adaptiveVisitPercentage":1,"resourceCaptureSamplingMilliperc":{
                    "a-resource-key-longer-than-sso":2}})";
    }
    json += "}}";

    CountingResource upstream;
    {
        UemVolatileSettingsModel model(&upstream);
        EXPECT_TRUE(upstream.blocks.empty()); // nothing before the first entry
        agent::configuration::rebuildVolatileSettings(json, model);
        ASSERT_EQ(model.applications.size(), 200U);
        const std::size_t firstBuild = upstream.outstanding;
        const std::size_t blocks = upstream.blocks.size();
        // Blocks, not entries: far fewer than the 1000 or so nodes and texts, none below the
        // first block's size, and nothing given back while building.
        EXPECT_GT(blocks, 1U);
        EXPECT_LT(blocks, 100U);
        EXPECT_GE(upstream.blocks.front(), UemVolatileSettingsModel::INITIAL_BLOCK_SIZE);
        EXPECT_EQ(upstream.freed, 0U);

        // The next rebuild gives everything back first: the memory does not pile up.
        agent::configuration::rebuildVolatileSettings(json, model);
        EXPECT_EQ(upstream.freed, blocks);
        EXPECT_EQ(upstream.outstanding, firstBuild);

        // A failed parse keeps the model and its memory.
        EXPECT_THROW(agent::configuration::rebuildVolatileSettings("{", model),
                     rapidjsonutil::Error);
        EXPECT_EQ(upstream.outstanding, firstBuild);
        EXPECT_EQ(model.applications.size(), 200U);

        model.reset();
        EXPECT_EQ(upstream.outstanding, 0U);
        EXPECT_TRUE(model.applications.empty());
        // Usable after a reset.
        agent::configuration::rebuildVolatileSettings(R"({"mobileRUMConfigs":{"m":{}}})", model);
        EXPECT_EQ(model.mobileApplications.size(), 1U);
    }
    EXPECT_EQ(upstream.outstanding, 0U);
}

} // namespace uemvolatilesettingsmodeltest
