#pragma once

#include <util/thread/detail/TaskBase.h>
#include <util/thread/detail/TaskOutcome.h>

#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace util::thread::detail {

/// A callable with its bound arguments (`Tuple` is std::tuple<F, Args...>) whose result R, or
/// the exception it threw, lands in the outcome slot. run never lets the callable's exception
/// escape.
template <class R, class Tuple>
class Task final : public TaskBase {
public:
    explicit Task(Tuple callable) : m_callable(std::move(callable)) {}

    void run(void* outcome) override
    {
        auto& slot = *static_cast<TaskOutcome<R>*>(outcome);
        slot.reset();
        try {
            if constexpr (std::is_void_v<R>) {
                std::apply(invoker, m_callable);
                slot.emplace();
            } else {
                slot.emplace(std::apply(invoker, m_callable));
            }
        } catch (...) {
            slot.emplace(tl::unexpect, std::current_exception());
        }
    }

private:
    static constexpr auto invoker = [](auto&&... parts) -> decltype(auto) {
        return std::invoke(std::forward<decltype(parts)>(parts)...);
    };

    Tuple m_callable;
};

/// The task of calling `f` with `args` (stored by value), for a thread with result type R.
template <class R, class F, class... Args>
std::unique_ptr<TaskBase> makeTask(F&& f, Args&&... args)
{
    using Tuple = std::tuple<std::decay_t<F>, std::decay_t<Args>...>;
    return std::make_unique<Task<R, Tuple>>(Tuple(std::forward<F>(f), std::forward<Args>(args)...));
}

} // namespace util::thread::detail
