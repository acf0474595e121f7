#pragma once

#include <util/detail/AprThreadBase.h>
#include <util/thread/detail/TaskBase.h>

#include <memory>
#include <string>

namespace util::thread::detail {

struct StartedThread {
    /// The thread behind an AgentThread: runs its task into the outcome slot, then drops the
    /// task, both in the new thread.
    class Impl final : public util::detail::AprThreadBase {
    public:
        Impl(Log* log, std::string name, void* outcome, std::unique_ptr<TaskBase> task)
            : AprThreadBase(log, std::move(name)), m_outcome(outcome), m_task(std::move(task))
        {
        }
        ~Impl() override;

    protected:
        void run() override;

    private:
        void* m_outcome;
        std::unique_ptr<TaskBase> m_task;
    };
};

} // namespace util::thread::detail
