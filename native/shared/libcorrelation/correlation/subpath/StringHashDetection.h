#pragma once

#include <protostream/IStringObserver.h>

#include <cstdint>

namespace protostream {
class OutputBuffer;
}

namespace correlation {

class Correlation;
class SubPath;

/// Watches the strings of one sub-path message while it is written and reports those sent as
/// a hash reference only (the server must know their text already): the first of a message,
/// or every one with "debugLogWarningsCorrelationNative". Registers itself as the buffer's
/// string observer for its lifetime and puts the previous one back when it goes.
class StringHashDetection final : public protostream::IStringObserver {
public:
    StringHashDetection(Correlation& correlation, const SubPath& path,
                        protostream::OutputBuffer& buffer);
    ~StringHashDetection() override;
    StringHashDetection(const StringHashDetection&) = delete;
    StringHashDetection& operator=(const StringHashDetection&) = delete;

    void observe(const util::HashableString& value) override;

    /// The live count: hash references written so far.
    const std::uint32_t& hashCount() const noexcept { return m_hashCount; }

private:
    Correlation& m_correlation;
    const SubPath& m_path;
    protostream::OutputBuffer& m_buffer;
    protostream::IStringObserver* m_previous;
    std::uint32_t m_hashCount = 0;
    bool m_reported = false;
};

} // namespace correlation
