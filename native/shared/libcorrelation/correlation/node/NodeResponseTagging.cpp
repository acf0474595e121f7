// The response tagging headers a method node carries for its response.

#include <correlation/node/Node.h>

#include <correlation/linking/ResponseTaggingHeaders.h>

#include <util/detail/SpinLockWord.h>

namespace correlation {

using util::detail::SpinWordGuard;

bool Node::setResponseTaggingHeaders(std::unique_ptr<ResponseTaggingHeaders>& headers)
{
    if (!headers || type != Method || isExited()) {
        return false;
    }
    {
        SpinWordGuard lock(m_lock);
        m_responseTaggingHeaders = std::shared_ptr<const ResponseTaggingHeaders>(std::move(headers));
    }
    setContentChanged(true);
    return true;
}

std::shared_ptr<const ResponseTaggingHeaders> Node::responseTaggingHeaders() const
{
    SpinWordGuard lock(m_lock);
    return m_responseTaggingHeaders;
}

} // namespace correlation
