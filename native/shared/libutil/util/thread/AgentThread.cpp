#include <util/thread/AgentThread.h>

#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/ThrowWithLocation.h>

#include <pthread.h>

#include <cstdint>
#include <string>
#include <utility>

namespace util::thread {

namespace detail {

void checkAttributes(const AgentThreadAttributes& attributes)
{
    if (attributes.name.empty()) {
        UTIL_THROW(IllegalArgumentException("AgentThread must have a name."));
    }
}

void throwEmptyAgentThreadException()
{
    UTIL_THROW(IllegalStateException("Operation not permitted on an empty AgentThread object."));
}

} // namespace detail

namespace {

constexpr apr_interval_time_t kNoLimit = -1;

detail::StartedThread::Impl& checked(const std::unique_ptr<detail::StartedThread::Impl>& impl)
{
    if (!impl) {
        detail::throwEmptyAgentThreadException();
    }
    return *impl;
}

} // namespace

AgentThread::AgentThread(const AgentThreadAttributes& attributes,
                         std::unique_ptr<detail::TaskBase> task, void* outcome)
{
    detail::checkAttributes(attributes);
    auto impl = std::make_unique<detail::StartedThread::Impl>(
        attributes.log, std::string(attributes.name), outcome, std::move(task));
    impl->start(static_cast<std::size_t>(attributes.stackSize));
    m_impl = std::move(impl);
}

AgentThread::~AgentThread()
{
    if (m_impl && m_impl->hasThread()) {
        try {
            m_impl->join(kNoLimit);
        } catch (...) {
        }
    }
}

AgentThread::AgentThread(AgentThread&&) noexcept = default;

AgentThread& AgentThread::operator=(AgentThread&& other) noexcept
{
    if (this != &other) {
        AgentThread old(std::move(*this)); // joins whatever this held
        m_impl = std::move(other.m_impl);
    }
    return *this;
}

bool AgentThread::isDone() const
{
    return checked(m_impl).isDone();
}

void AgentThread::join()
{
    checked(m_impl).join(kNoLimit);
}

bool AgentThread::tryJoin(std::chrono::nanoseconds timeout)
{
    detail::StartedThread::Impl& impl = checked(m_impl);
    const std::int64_t nanos = timeout.count();
    const apr_interval_time_t micros = nanos <= 0 ? 0 : nanos / 1000 + (nanos % 1000 != 0 ? 1 : 0);
    try {
        impl.join(micros);
    } catch (...) {
        // A time-out and a rethrown body exception alike: the caller asks only whether it ended.
    }
    return impl.isDone();
}

void AgentThread::detach() noexcept
{
    util::detail::AprThreadBase::detach(std::move(m_impl));
}

int AgentThread::getRunningThreadCount() noexcept
{
    return util::detail::AprThreadBase::getRunningThreadCount();
}

bool hasStackSpace(std::size_t bytes) noexcept
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return true;
    }
    void* lowest = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    // The frame address, not a local's: sanitizers may keep locals on a stack of their own.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto low = reinterpret_cast<std::uintptr_t>(lowest);
    if (rc != 0 || here < low || here - low > size) {
        // Not measurable from here: nothing to warn about.
        return true;
    }
    // The stack grows down towards its lowest address.
    return here - low >= bytes;
}

} // namespace util::thread
