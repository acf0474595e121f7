#pragma once

#include <correlation/node/Attributes.h>
#include <util/ForkHeldLocks.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace protostream::protocols::messages {
class SubPathMetaDataMessageEncoder;
}
namespace util {
class Log;
}

namespace correlation {

/// The resource attributes the agent lists for every sub-path, with the hash that names the
/// list on the wire. A new list replaces the held one (and its serialised form) only when its
/// hash differs. Its word is held across every fork: a forked child (a worker whose set-up
/// hands it the shared attributes) finds the list whole and the word free, whatever another
/// thread of the parent was doing with it.
class SubPathResourceAttributes {
public:
    SubPathResourceAttributes() = default;
    SubPathResourceAttributes(const SubPathResourceAttributes&) = delete;
    SubPathResourceAttributes& operator=(const SubPathResourceAttributes&) = delete;

    using List = std::vector<std::shared_ptr<const Attribute>>;

    /// Takes the list; true when it replaced the held one.
    bool set(List&& attributes);
    /// A copy of the held list and its hash.
    List get(std::uint64_t* hash = nullptr) const;
    std::uint64_t hash() const;
    /// The serialised form, kept until the list changes; empty when none is stored.
    std::string serialized() const;
    void setSerialized(std::string bytes);

    /// Writes the last `limit` attributes (fields 33 and 34) into the sub-path metadata, from
    /// a cache that is rebuilt only when the list or the limit changes. Nothing for a limit of
    /// 0 or an empty list. True when the fields were written.
    bool writeTo(protostream::protocols::messages::SubPathMetaDataMessageEncoder& encoder,
                 std::uint32_t limit, util::Log& log);

    static std::uint64_t hashOf(const List& attributes) noexcept;

private:
    mutable std::int32_t m_lock = 0;
    List m_attributes;
    std::uint64_t m_hash = 0;
    /// The wire-order body of a SubPathResourceAttributes message, with the hash and the limit
    /// it was made for.
    std::string m_serialized;
    std::uint64_t m_cacheHash = 0;
    std::uint32_t m_cacheLimit = 0;
    // Last: registered once the rest exists. Holders wait for nothing but memory.
    util::ForkHeldLocks m_forkHeld{&SubPathResourceAttributes::lockForFork,
                                   &SubPathResourceAttributes::unlockAfterFork, this};

    static void lockForFork(void* self) noexcept;
    static void unlockAfterFork(void* self) noexcept;
};

} // namespace correlation
