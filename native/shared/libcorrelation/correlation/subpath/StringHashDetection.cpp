/*
 * While an instance lives it is the buffer's string observer, counting the strings that carry a
 * hash and warning about them with the path's debug text.
 */
#include <correlation/subpath/StringHashDetection.h>

#include <correlation/Correlation.h>
#include <correlation/subpath/SubPath.h>

#include <protostream/OutputBuffer.h>
#include <util/HashableString.h>
#include <util/Log.h>

namespace correlation {

StringHashDetection::StringHashDetection(Correlation& correlation, const SubPath& path,
                                         protostream::OutputBuffer& buffer)
    : m_correlation(correlation), m_path(path), m_buffer(buffer),
      m_previous(buffer.getStringObserver())
{
    buffer.setStringObserver(this);
}

StringHashDetection::~StringHashDetection()
{
    // Puts back the observer found at construction, so nested instances must end in reverse order
    // and the buffer must outlive them.
    m_buffer.setStringObserver(m_previous);
}

void StringHashDetection::observe(const util::HashableString& value)
{
    // An unavailable value is written as its mark alone, a value without hash as its text.
    if (value.unavailable() || value.hash() == 0) {
        return;
    }
    ++m_hashCount;
    // Counting comes first, so the count keeps growing after the single warning; the debug flag
    // asks for a warning per hash.
    if (m_reported && !m_correlation.debugFlags().logWarnings.get()) {
        return;
    }
    m_reported = true;
    if (util::Log::isLoggable(&m_correlation.log(), util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(&m_correlation.log(), util::Log::LEVEL_WARNING,
                                "String Hash detected in: {} => {:#018x}", m_path.getDebugString(),
                                value.hash());
    }
}

} // namespace correlation
