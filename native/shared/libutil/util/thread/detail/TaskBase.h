#pragma once

namespace util::thread::detail {

/// The one job of an agent thread. `outcome` points to the TaskOutcome of the result type of the
/// concrete task.
class TaskBase {
public:
    virtual ~TaskBase() {}
    virtual void run(void* outcome) = 0;

protected:
    TaskBase() = default;
    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;
};

} // namespace util::thread::detail
