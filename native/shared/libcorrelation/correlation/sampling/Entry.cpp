#include <correlation/sampling/Entry.h>

#include <util/detail/SpinLockWord.h>

namespace correlation::sampling {

namespace {

constexpr const char* ANALYZER_TYPE_NAMES[] = {
    "WebRequest",       "Rmi",        "MessagingService", "CustomService",
    "ClientWebRequest", "WebService", "MethodOnly",       "Thrift",
    "RemoteCall",       "Akka",       "AwsLambda",        "AzureFunctions"};

} // namespace

const char* analyzerTypeName(AnalyzerType type) noexcept
{
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(ANALYZER_TYPE_NAMES) ? ANALYZER_TYPE_NAMES[index] : "Other";
}

Entry::Entry(const SamplingKey& key, std::uint64_t count, AnalyzerType analyzerType,
             std::uint64_t captureReason, std::optional<std::string> name)
    : m_key(key), m_count(count), m_analyzerType(analyzerType), m_captureReason(captureReason),
      m_name(std::move(name))
{
}

void Entry::setExponent(std::uint32_t exponent) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    m_countdown.setExponent(exponent);
}

void Entry::setIgnored(bool ignored) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    m_ignored = ignored;
}

void Entry::setFixed(bool fixed) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    m_fixed = fixed;
}

bool Entry::shouldSample(std::int32_t pathInfo) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    if (auto decided = SamplingCountdown::decideByPathInfo(pathInfo, m_countdown.exponent())) {
        return *decided;
    }
    return m_countdown.next();
}

std::uint32_t Entry::exponent() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_countdown.exponent();
}

bool Entry::isIgnored() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_ignored;
}

bool Entry::isFixed() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_fixed;
}

} // namespace correlation::sampling
