#include <agent/PathAgent.h>

#include <util/detail/SpinLockWord.h>

namespace agent {

bool PathAgent::addProcessGroupTechnology(std::int32_t technology,
                                          const basics::string::EncodedString& edition,
                                          const basics::string::EncodedString& version)
{
    ProcessGroupTechnology entry{technology, edition, version};
    const util::detail::SpinWordGuard guard(m_technologyLock);
    m_processGroupTechnologies.insert(std::move(entry));
    return true;
}

std::vector<ProcessGroupTechnology> PathAgent::getProcessGroupTechnologies() const
{
    const util::detail::SpinWordGuard guard(m_technologyLock);
    return {m_processGroupTechnologies.begin(), m_processGroupTechnologies.end()};
}

} // namespace agent
