#include <agent/resourceattributes/PlatformEnvironmentAttributes.h>

#include <agent/resourceattributes/ResourceAttributes.h>
#include <osapi/SystemIdentity.h>
#include <resourceattributes/ResourceAttributeStorageBuilder.h>
#include <util/Log.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platformenvironmenttest {

using envtest::Variable;
using agent::resourceattributes::AttributeDescriptor;
using agent::resourceattributes::AttributeSink;
using agent::resourceattributes::PlatformEnvironmentInputs;
using resourceattributes::Domain;
using resourceattributes::InsertMode;
using resourceattributes::Realm;
using resourceattributes::Source;

/// Every variable the steps read, removed, then the case's own.
std::vector<Variable> onlyThese(const std::vector<Variable>& own)
{
    std::vector<Variable> table;
    for (const char* name :
         {"WEBSITE_OWNER_NAME", "WEBSITE_SITE_NAME", "REGION_NAME", "WEBSITE_RESOURCE_GROUP",
          "ZQ_WEBSITE_RESOURCE_GROUP", "AWS_EXECUTION_ENV", "AWS_LAMBDA_FUNCTION_NAME",
          "AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "AWS_LAMBDA_FUNCTION_VERSION", "AWS_REGION",
          "AWS_LAMBDA_INITIALIZATION_TYPE", "VCAP_APPLICATION"}) {
        table.push_back({name, nullptr});
    }
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

/// Each accepted add as "key=value domain/realm/priority/source"; refuses empty values as the
/// real sinks do.
struct RecordingSink final : AttributeSink {
    std::vector<std::string> adds;

    RecordingSink& sink() { return *this; }

    bool add(const std::string& key, const basics::string::EncodedString& value,
             const AttributeDescriptor& d, InsertMode mode) override
    {
        if (value.empty() || mode != InsertMode::keepExisting) {
            return false;
        }
        adds.push_back(fmt::format("{}={} {}/{}/{}/{}", key, value.text(),
                                   resourceattributes::name(d.domain), d.realm, d.priority,
                                   resourceattributes::name(d.source)));
        return true;
    }
    bool addIfAbsent(const std::string& key, const basics::string::EncodedString& value,
                     const AttributeDescriptor& d) override
    {
        return add(key, value, d, InsertMode::keepExisting);
    }
};

/// The adds of one collection in a child with the environment table, one per line.
std::string collectInChild(const std::vector<Variable>& variables, PlatformEnvironmentInputs inputs)
{
    return envtest::inChildWith(onlyThese(variables), [inputs] {
        RecordingSink recorder;
        agent::resourceattributes::addPlatformEnvironmentAttributes(recorder.sink(), inputs);
        std::string text;
        for (const std::string& add : recorder.adds) {
            text += add + "\n";
        }
        return text;
    });
}

TEST(PlatformEnvironmentAttributesTest, AzureAppServiceFromTheEnvironment)
{
    const struct {
        const char* name;
        std::vector<Variable> variables;
        const char* expected;
    } cases[] = {
        {"a whole App Service",
         {{"WEBSITE_OWNER_NAME", "Sub-1+westeurope-WebSpace"},
          {"WEBSITE_SITE_NAME", "MySite"},
          {"REGION_NAME", " West\tEurope "},
          {"WEBSITE_RESOURCE_GROUP", "My-RG"}},
         "azure.subscription=Sub-1 predefined/Container/40/paasMetadata\n"
         "cloud.provider=azure predefined/Container/40/paasMetadata\n"
         "azure.location=westeurope predefined/Container/40/paasMetadata\n"
         "azure.resource.id=/subscriptions/sub-1/resourcegroups/my-rg/providers/microsoft.web/"
         "sites/mysite predefined/Container/40/paasMetadata\n"
         "azure.resource.group=My-RG predefined/Container/40/paasMetadata\n"},
        {"only the owner name: only the subscription",
         {{"WEBSITE_OWNER_NAME", "sub-2+x"}},
         "azure.subscription=sub-2 predefined/Container/40/paasMetadata\n"},
        {"an owner without '+' and no region: no subscription, id or location",
         {{"WEBSITE_OWNER_NAME", "sub-3"},
          {"WEBSITE_SITE_NAME", "s"},
          {"ZQ_WEBSITE_RESOURCE_GROUP", "rg"}},
         "cloud.provider=azure predefined/Container/40/paasMetadata\n"
         "azure.resource.group=rg predefined/Container/40/paasMetadata\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collectInChild(c.variables, {}), c.expected) << c.name;
    }
}

TEST(PlatformEnvironmentAttributesTest, AwsLambdaFromTheEnvironmentAndTheExtension)
{
    const std::vector<Variable> lambda = {{"AWS_LAMBDA_FUNCTION_NAME", "fn"},
                                          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
                                          {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
                                          {"AWS_REGION", "eu-west-1"},
                                          {"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"},
                                          {"AWS_EXECUTION_ENV", "AWS_Lambda_python3.12"}};
    const std::string c = " customerDefined/Container/40/paasMetadata\n";
    PlatformEnvironmentInputs registered;
    registered.lambdaAccountId = "123456789012";
    // The pid is the child's: the line is checked apart.
    auto withoutPid = [](std::string text) {
        const std::size_t at = text.find("process.pid=");
        EXPECT_NE(at, std::string::npos);
        return text.substr(0, at);
    };
    EXPECT_EQ(withoutPid(collectInChild(lambda, registered)),
              "aws.execution_environment=AWS_Lambda_python3.12" + c + "faas.name=fn" + c +
                  "cloud.resource_id=arn:aws:lambda:eu-west-1:123456789012:function:fn" + c +
                  "aws.arn=arn:aws:lambda:eu-west-1:123456789012:function:fn" + c +
                  "faas.version=$LATEST" + c + "cloud.account.id=123456789012" + c +
                  "aws.account.id=123456789012" + c + "cloud.region=eu-west-1" + c +
                  "aws.region=eu-west-1" + c + "aws.lambda.initialization_type=on-demand" + c +
                  "faas.max_memory=134217728" + c + "cloud.provider=aws" + c +
                  "cloud.platform=aws_lambda" + c + "os.name=LINUX" + c);

    // Before the extension registered: no account id and no ARN, everything else.
    const std::string early = collectInChild(lambda, {});
    for (const char* key : {"cloud.account.id", "aws.account.id", "aws.arn", "cloud.resource_id"}) {
        EXPECT_EQ(early.find(key), std::string::npos) << key;
    }
    EXPECT_NE(early.find("faas.max_memory=134217728"), std::string::npos);
    EXPECT_NE(early.find("process.pid="), std::string::npos);

    // Outside Lambda nothing but the execution environment.
    EXPECT_EQ(collectInChild({{"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}, registered),
              "aws.execution_environment=AWS_ECS_FARGATE" + c);
}

TEST(PlatformEnvironmentAttributesTest, HostAndCloudFoundryKeysOnlyForTheIdentificationMessage)
{
    const std::vector<Variable> cf = {
        {"VCAP_APPLICATION", R"({"organization_name":"org-a","space_name":"s"})"}};
    PlatformEnvironmentInputs identification;
    identification.forIdentificationMessage = true;
    identification.hostName = "host-1";
    const std::string h = " predefined/Host/70/processGroupResult\n";
    EXPECT_EQ(collectInChild(cf, identification),
              "host.name=host-1" + h + "os.type=LINUX" + h + "os.architecture=X86" + h +
                  "os.version=" + osapi::getKernelRelease() + h +
                  "cloudfoundry.organization.name=org-a predefined/Container/40/paasMetadata\n");

    PlatformEnvironmentInputs enrichment = identification;
    enrichment.forIdentificationMessage = false;
    EXPECT_EQ(collectInChild(cf, enrichment), "");

    // No host name (semantic host names switched off): the sink refuses the empty value.
    identification.hostName.clear();
    EXPECT_EQ(collectInChild({}, identification).rfind("os.type=LINUX", 0), 0u);
}

TEST(PlatformEnvironmentAttributesTest, BrokenCloudFoundryDataOnlyWarns)
{
    const std::string text =
        envtest::inChildWith(onlyThese({{"VCAP_APPLICATION", "not json"}}), [] {
            logtest::RecordingLog log;
            RecordingSink recorder;
            agent::resourceattributes::addCloudFoundryAttributes(recorder.sink(), &log, &log);
            std::string lines;
            for (const auto& line : log.lines()) {
                lines += fmt::format("{}:{}\n", line.level, line.text);
            }
            return lines + fmt::format("adds={}", recorder.adds.size());
        });
    // The exception's whole text follows (with where it was thrown).
    EXPECT_EQ(text.rfind("5:Exception while collecting Cloud Foundry attributes: BaseException: "
                         "Could not parse VCAP_APPLICATION",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 7), "\nadds=0");
}

TEST(PlatformEnvironmentAttributesTest, BothSinksTakeTheDescriptors)
{
    const std::string text = envtest::inChildWith(
        onlyThese({{"AWS_EXECUTION_ENV", "AWS_Lambda_x"}, {"WEBSITE_OWNER_NAME", "sub+y"}}), [] {
            logtest::RecordingLog log;
            PlatformEnvironmentInputs inputs;
            inputs.debugLog = &log;
            agent::resourceattributes::ResourceAttributes set(0);
            agent::resourceattributes::SetSink setSink(set);
            agent::resourceattributes::addPlatformEnvironmentAttributes(setSink, inputs);
            // A predefined value of the same key displaces the customer-defined one.
            setSink.add("aws.execution_environment",
                        basics::string::EncodedString("from-elsewhere"),
                        {Domain::predefined, Realm::Container, 10, Source::unknown},
                        InsertMode::keepExisting);
            resourceattributes::ResourceAttributeStorageBuilder builder(&log);
            agent::resourceattributes::StorageSink storageSink(builder);
            agent::resourceattributes::addPlatformEnvironmentAttributes(storageSink, inputs);
            std::string out = fmt::format(
                "primary={} secondary={} builder={}\n", set.primary().size(),
                set.secondary().size(),
                builder.storage().contains("aws.execution_environment") &&
                    builder.storage().contains("azure.subscription"));
            for (const auto& line : log.lines()) {
                out += line.text + "\n";
            }
            return out;
        });
    EXPECT_EQ(text, "primary=2 secondary=0 builder=true\n"
                    "Resource Attribute from Azure Env Var [azure.subscription:sub]\n"
                    "Resource Attribute from AWS Env Var AWS_EXECUTION_ENV "
                    "[aws.execution_environment:AWS_Lambda_x]\n"
                    "Resource Attribute from Azure Env Var [azure.subscription:sub]\n"
                    "Resource Attribute from AWS Env Var AWS_EXECUTION_ENV "
                    "[aws.execution_environment:AWS_Lambda_x]\n");
}

} // namespace platformenvironmenttest
