#pragma once

#include <cstdint>

namespace correlation {

/// The handle of a path as it crosses the exported interface; 0 means no path.
///
/// Bits, from the least significant: 0-12 slot (0 is never a slot), 13 always 0, 14 dropped
/// local path, 15 local link, 16-30 local-path index (0 = the slot's own path, 0x7FFF = none),
/// 31 ignored, 32-47 slot generation (never 0 for a slot path), 48-59 local generation,
/// 60-63 lane.
using HTrelline = std::uint64_t;

namespace handle {

inline constexpr HTrelline SLOT_MASK = 0x1FFF;
inline constexpr HTrelline DROPPED_LOCAL_PATH_BIT = HTrelline{1} << 14;
inline constexpr HTrelline LOCAL_LINK_BIT = HTrelline{1} << 15;
inline constexpr int LOCAL_INDEX_SHIFT = 16;
inline constexpr HTrelline LOCAL_INDEX_MASK = 0x7FFF;
inline constexpr HTrelline NO_LOCAL_INDEX = 0x7FFF;
// The local-link mark and the local index (bits 15-30).
inline constexpr HTrelline LOCAL_PART_MASK =
    LOCAL_LINK_BIT | (LOCAL_INDEX_MASK << LOCAL_INDEX_SHIFT);
static_assert(LOCAL_PART_MASK == 0x7FFF8000ULL);
inline constexpr HTrelline SUBPATH_CONTEXT_BIT = HTrelline{1} << 30;
inline constexpr HTrelline IGNORED_BIT = HTrelline{1} << 31;
inline constexpr int GENERATION_SHIFT = 32;
inline constexpr HTrelline GENERATION_MASK = 0xFFFF;
inline constexpr int LOCAL_GENERATION_SHIFT = 48;
inline constexpr HTrelline LOCAL_GENERATION_MASK = 0xFFF;
inline constexpr int LANE_SHIFT = 60;

constexpr std::uint32_t slotOf(HTrelline h) noexcept
{
    return static_cast<std::uint32_t>(h & SLOT_MASK);
}
constexpr std::uint32_t laneOf(HTrelline h) noexcept
{
    return static_cast<std::uint32_t>(h >> LANE_SHIFT);
}
constexpr std::uint32_t generationOf(HTrelline h) noexcept
{
    return static_cast<std::uint32_t>((h >> GENERATION_SHIFT) & GENERATION_MASK);
}
constexpr std::uint32_t localIndexOf(HTrelline h) noexcept
{
    return static_cast<std::uint32_t>((h >> LOCAL_INDEX_SHIFT) & LOCAL_INDEX_MASK);
}
constexpr std::uint32_t localGenerationOf(HTrelline h) noexcept
{
    return static_cast<std::uint32_t>((h >> LOCAL_GENERATION_SHIFT) & LOCAL_GENERATION_MASK);
}
constexpr bool isIgnored(HTrelline h) noexcept
{
    return (h & IGNORED_BIT) != 0;
}
constexpr bool isSubPathContext(HTrelline h) noexcept
{
    return (h & (IGNORED_BIT | SUBPATH_CONTEXT_BIT)) == (IGNORED_BIT | SUBPATH_CONTEXT_BIT);
}
constexpr bool isDroppedLocalPath(HTrelline h) noexcept
{
    return (h & DROPPED_LOCAL_PATH_BIT) != 0 && (h & LOCAL_LINK_BIT) == 0 && localIndexOf(h) != 0;
}
/// Ignored, sub-path-context and dropped-local-path handles name no slot of the accessor.
constexpr bool namesNoSlot(HTrelline h) noexcept
{
    return isIgnored(h) || isDroppedLocalPath(h);
}

/// The handle of the path a lane put into one of its slots.
constexpr HTrelline makeSlotHandle(std::uint32_t lane, std::uint32_t generation,
                                   std::uint32_t slot) noexcept
{
    return HTrelline{lane} << LANE_SHIFT |
           (HTrelline{generation} & GENERATION_MASK) << GENERATION_SHIFT |
           (HTrelline{slot} & SLOT_MASK);
}

/// The handle of a path that is not recorded: the low 16 bits of its tag id beside the mark.
constexpr HTrelline makeIgnored(std::int32_t tagId) noexcept
{
    return IGNORED_BIT | (HTrelline{static_cast<std::uint32_t>(tagId)} & GENERATION_MASK)
                             << GENERATION_SHIFT;
}

/// The handle of a path kept in a sub-path context: the low 12 bits of the thread's lane
/// selector and the low 24 bits of the tag id.
constexpr HTrelline makeSubPathContext(std::uint32_t laneSelector, std::int32_t tagId) noexcept
{
    return IGNORED_BIT | SUBPATH_CONTEXT_BIT | (HTrelline{laneSelector} & 0xFFF) |
           (HTrelline{static_cast<std::uint32_t>(tagId)} & 0xFFFFFF) << GENERATION_SHIFT;
}

/// A dropped local path made from a local link's handle: bits 0-13, 31, 32-47 and 60-63 are
/// kept, bits 16-27 of the link move to 48-59, the index becomes "none", bit 14 is set.
constexpr HTrelline makeDroppedLocalPath(HTrelline linkHandle) noexcept
{
    constexpr HTrelline kept =
        0x3FFF | IGNORED_BIT | GENERATION_MASK << GENERATION_SHIFT | HTrelline{0xF} << LANE_SHIFT;
    return (linkHandle & kept) | NO_LOCAL_INDEX << LOCAL_INDEX_SHIFT |
           ((linkHandle >> LOCAL_INDEX_SHIFT) & LOCAL_GENERATION_MASK) << LOCAL_GENERATION_SHIFT |
           DROPPED_LOCAL_PATH_BIT;
}

/// The bits a local path or local link copies from its main path's handle: lane, slot
/// generation, ignored mark and slot (bits 14 and 15 come along, 0 in a slot handle).
inline constexpr HTrelline MAIN_HANDLE_MASK = 0xF000FFFF80007FFFULL;

/// A registered local path: the main path's handle with the local index and the low 12 bits
/// of the local path id as generation.
constexpr HTrelline makeLocalPathHandle(HTrelline mainHandle, std::uint32_t localIndex,
                                        std::int32_t localPathId) noexcept
{
    return (mainHandle & MAIN_HANDLE_MASK) |
           (HTrelline{localIndex} & LOCAL_INDEX_MASK) << LOCAL_INDEX_SHIFT |
           (HTrelline{static_cast<std::uint32_t>(localPathId)} & LOCAL_GENERATION_MASK)
               << LOCAL_GENERATION_SHIFT;
}

/// A local link: the creating path's handle with the link id, its generation and the mark.
constexpr HTrelline makeLocalLinkHandle(HTrelline creatingHandle, std::uint32_t linkId,
                                        std::uint32_t generation) noexcept
{
    return (creatingHandle & MAIN_HANDLE_MASK) |
           (HTrelline{linkId} & LOCAL_INDEX_MASK) << LOCAL_INDEX_SHIFT |
           (HTrelline{generation} & LOCAL_GENERATION_MASK) << LOCAL_GENERATION_SHIFT |
           LOCAL_LINK_BIT;
}

} // namespace handle

/// The handle of a free-standing link; the negative values are markers, not table handles.
using HLink = std::int64_t;

inline constexpr HLink INVALID_LINK = 0;
inline constexpr HLink IGNORED_LINK = -2;
inline constexpr HLink IGNORED_ROOTPATH_NOLINK = -3;

/// The handle of an attachment within one sub-path; 0 none, -2 ignored.
using HAttachment = std::int64_t;

/// The number of a node within the process (1 to 0x7ffffffe, then from 1 again); attachments
/// made for a node carry it. 0 = none.
using SerialNo = std::int32_t;

} // namespace correlation
