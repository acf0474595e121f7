#include <osapi/DiskDeviceType.h>

#include <array>

namespace osapi {

DiskDeviceType diskDeviceTypeFromText(std::string_view text) noexcept
{
    struct Rule {
        std::string_view text;
        bool prefix;
        DiskDeviceType type;
    };
    // Tried in order: "raid" exactly comes before the "raid" prefix.
    static constexpr std::array<Rule, 22> RULES = {{
        {"disk", false, DiskDeviceType::Disk},
        {"part", true, DiskDeviceType::Part},
        {"lvm", false, DiskDeviceType::Lvm},
        {"crypt", false, DiskDeviceType::Crypt},
        {"dmraid", true, DiskDeviceType::DmRaid},
        {"mpath", true, DiskDeviceType::Mpath},
        {"dm", false, DiskDeviceType::Dm},
        {"raid0", false, DiskDeviceType::Raid0},
        {"raid1", false, DiskDeviceType::Raid1},
        {"raid4", false, DiskDeviceType::Raid4},
        {"raid5", false, DiskDeviceType::Raid5},
        {"raid6", false, DiskDeviceType::Raid6},
        {"raid10", false, DiskDeviceType::Raid10},
        {"linear", false, DiskDeviceType::Linear},
        {"multipath", false, DiskDeviceType::Multipath},
        {"md", false, DiskDeviceType::Md},
        {"raid", false, DiskDeviceType::Raid},
        {"raid", true, DiskDeviceType::RaidOther},
        {"rom", false, DiskDeviceType::Rom},
        {"loop", false, DiskDeviceType::Loop},
        {"nvme disk", false, DiskDeviceType::NvmeDisk},
        {"scsi disk", false, DiskDeviceType::ScsiDisk},
    }};
    for (const Rule& rule : RULES) {
        if (rule.prefix ? text.substr(0, rule.text.size()) == rule.text : text == rule.text) {
            return rule.type;
        }
    }
    return DiskDeviceType::Unknown;
}

} // namespace osapi
