#include <correlation/sampling/Entry.h>

#include <correlation/sampling/SharedGenerator.h>

#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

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
             std::uint64_t captureReason, std::optional<std::string> name,
             SharedGenerator* generator)
    : m_key(key), m_count(count), m_analyzerType(analyzerType), m_captureReason(captureReason),
      m_name(std::move(name)), m_generator(generator)
{
}

void Entry::setExponent(std::uint32_t exponent) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    if (m_generator != nullptr) {
        m_countdown.setExponent(exponent, *m_generator);
    } else {
        m_countdown.setExponent(exponent);
    }
}

void Entry::setState(std::uint32_t exponent, std::uint64_t captureReason, bool ignored,
                     bool fixed) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    m_captureReason = captureReason;
    m_ignored = ignored;
    m_fixed = fixed;
    if (m_generator != nullptr) {
        m_countdown.setExponent(exponent, *m_generator);
    } else {
        m_countdown.setExponent(exponent);
    }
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
    return m_generator != nullptr ? m_countdown.next(*m_generator) : m_countdown.next();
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

std::uint64_t Entry::captureReason() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_captureReason;
}

std::string Entry::describe() const
{
    return fmt::format("{}({})", analyzerTypeName(m_analyzerType), m_name ? *m_name : "null");
}

} // namespace correlation::sampling
