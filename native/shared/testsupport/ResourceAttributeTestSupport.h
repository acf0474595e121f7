#pragma once

// The parts of the resource attribute collection tests: a process-group result with items, the
// metadata files in a scratch directory, and one text line per stored attribute, so that a
// test (or a forked child with its own environment) compares sinks as lists of lines.

#include <LogTestSupport.h>
#include <PathTestSupport.h>

#include <agent/resourceattributes/AttributeCollection.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/ProcessGroupIdResult.h>
#include <virtualization/cloud/CloudData.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ratest {

/// Appends an item whose text and value are one copy of value (null: an item without value).
inline void addItem(PgIdItemList& list, std::uint32_t key, const char* value)
{
    PgIdItem& item = list.items[list.count++];
    item = PgIdItem{};
    item.key = key;
    item.value = value != nullptr ? ::strdup(value) : nullptr;
    item.text = item.value;
}

/// An EC2 instance in us-east-1a ("i-0abc", account 123456789012) with the tags.
inline std::shared_ptr<const virtualization::cloud::CLOUD_DATA>
ec2Instance(std::vector<std::pair<std::string, std::string>> tags)
{
    virtualization::cloud::CLOUD_DATA data;
    data.type = virtualization::cloud::CLOUD_TYPE::EC2;
    auto& ec2 = data.ec2Metadata.emplace();
    ec2.instanceId = "i-0abc";
    ec2.availabilityZone = "us-east-1a";
    ec2.region = "us-east-1";
    ec2.accountId = "123456789012";
    ec2.hostname = "ip-10-0-0-1";
    ec2.localHostname = "ip-10.internal";
    ec2.instanceType = "m5.large";
    ec2.tags = std::move(tags);
    return std::make_shared<const virtualization::cloud::CLOUD_DATA>(std::move(data));
}

inline void setText(char* field, std::size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text);
}

/// "S key=value domain realm priority source" per storage record, in insertion order.
inline std::vector<std::string> storageLines(const resourceattributes::ResourceAttributeStorage& storage)
{
    std::vector<std::string> lines;
    for (const auto& record : storage) {
        lines.push_back(fmt::format("S {}={} {} {} {} {}", record.key, record.value,
                                    resourceattributes::name(record.domain),
                                    resourceattributes::name(record.realm), record.priority,
                                    resourceattributes::name(record.source)));
    }
    return lines;
}

/// "P key=value realm" for the primary table's values, "C …" for the secondary table's.
inline std::vector<std::string> setLines(const agent::resourceattributes::ResourceAttributes& set)
{
    std::vector<std::string> lines;
    for (const auto& [table, tag] : {std::pair{&set.primary(), 'P'}, {&set.secondary(), 'C'}}) {
        for (const auto& [key, values] : table->entries()) {
            for (const auto& value : values) {
                lines.push_back(fmt::format("{} {}={} {}", tag, key, value.value.text(),
                                            resourceattributes::name(value.realm)));
            }
        }
    }
    return lines;
}

inline std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

inline std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// The two metadata files below dir/vostrelan/enrichment.
inline void writeMetadataFiles(const std::filesystem::path& dir, const std::string& hostFile,
                               const std::string& processFile)
{
    const auto enrichment = dir / "vostrelan/enrichment";
    std::filesystem::create_directories(enrichment);
    std::ofstream(enrichment / "zq_host_metadata.properties") << hostFile;
    std::ofstream(enrichment / "zq_metadata.properties") << processFile;
}

} // namespace ratest
