#include <technology/python/sampling/StackSamplingMessages.h>

#include <cstring>

namespace technology::python::sampling::messages {

UnpackedMessagePointer<Protocols__Dispatching__HashableString>
createName(MessageAllocator& allocator, std::string_view name)
{
    auto text = create<HashableString>(allocator);
    text->has_hash = 1;
    text->hash = 0;
    text->has_value = 1;
    if (!name.empty()) {
        auto* bytes = static_cast<std::uint8_t*>(allocator.alloc(name.size()));
        if (bytes == nullptr) {
            throw agent::communication::OutOfMessageBuffersException(name.size());
        }
        std::memcpy(bytes, name.data(), name.size());
        text->value.data = bytes;
        text->value.len = name.size();
    }
    return text;
}

UnpackedMessagePointer<Stacksampling__LeafDataProtoMsg>
createLeafData(MessageAllocator& allocator, std::int32_t count, bool truncated)
{
    if (count <= 0) {
        return nullptr;
    }
    auto leaf = create<LeafData>(allocator);
    leaf->has_countstaterunning = 1;
    leaf->countstaterunning = count;
    if (truncated) {
        leaf->has_isstacktruncated = 1;
        leaf->isstacktruncated = 1;
    }
    return leaf;
}

} // namespace technology::python::sampling::messages
