#pragma once

// The OS information message (topology.OsiInformation): the host, its OS, cores and memory,
// the one process group instance of this process, the network interfaces, the host group,
// security contexts and the varnholdex enrichment. The OS information module keeps what it read
// at init and the results of its platform detections, and hands them (OsiBuildInput) to
// buildOsiInformation at each period. Every part comes from the given message allocator; a
// refused allocation throws OutOfMessageBuffersException and gives back every part built so far.

#include <agent/communication/Message.h>
#include <agent/module/OsiInfoModule.h>

#include <topology/OsiInformation.pb-c.h>

#include <cstddef>

namespace agent::module {

using OsiInformationMessage =
    communication::Message<Topology__OsiInformation, topology__osi_information__init>;
using OsiInformationPointer = communication::UnpackedMessagePointer<Topology__OsiInformation>;

/// Texts longer than this are sent whole after a warning (one per call site and thread every
/// 12 hours).
inline constexpr std::size_t OSI_TEXT_WARNING_LIMIT = 32512;

/// The message, or null when there is nothing to send yet: no agent, or cluster time not
/// known (logged at fine level). Throws OutOfMessageBuffersException when the allocator refuses.
OsiInformationPointer buildOsiInformation(communication::MessageAllocator& allocator,
                                          const OsiBuildInput& input);

} // namespace agent::module
