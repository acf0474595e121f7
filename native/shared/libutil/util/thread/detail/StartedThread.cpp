#include <util/thread/detail/StartedThread.h>

namespace util::thread::detail {

StartedThread::Impl::~Impl() = default;

void StartedThread::Impl::run()
{
    // Whatever the task holds is released in the thread that used it, also when run throws.
    const std::unique_ptr<TaskBase> task = std::move(m_task);
    if (task) {
        task->run(m_outcome);
    }
}

} // namespace util::thread::detail
