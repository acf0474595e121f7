#pragma once

#include <util/detail/AtomicSynchronizedVariable.h>
#include <util/detail/SpinLockSynchronizedVariable.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util {

namespace detail {

/// The value cell of a runtime property: one atomic for bool and int, a spin-guarded string.
template <typename T>
struct RuntimePropertyCell {
    using type = AtomicSynchronizedVariable<T>;
};

template <>
struct RuntimePropertyCell<std::string> {
    using type = SpinLockSynchronizedVariable<std::string>;
};

} // namespace detail

/// Read handle on a runtime property. It shares the value cell with the store, so a value
/// written later is seen at once, and it keeps the cell alive after the store is gone.
/// Copying takes one more shared reference.
template <typename T>
class RuntimeProperty {
public:
    using Cell = typename detail::RuntimePropertyCell<T>::type;

    /// A handle on a cell of its own that holds T{} and that no store writes.
    RuntimeProperty() : m_cell(std::make_shared<Cell>(T{})) {}
    explicit RuntimeProperty(std::shared_ptr<Cell> cell) noexcept : m_cell(std::move(cell)) {}

    /// The current value: one atomic load for bool and int, a copy under the cell's spin word
    /// for strings.
    T get() const { return m_cell->get(); }

    const std::shared_ptr<Cell>& cell() const noexcept { return m_cell; }

private:
    std::shared_ptr<Cell> m_cell;
};

using RuntimeBooleanProperty = RuntimeProperty<bool>;
using RuntimeIntegerProperty = RuntimeProperty<int>;
using RuntimeStringProperty = RuntimeProperty<std::string>;

/// A property as modules declare it: a constant name and its compiled default.
template <typename T>
struct RuntimePropertyDefinition {
    std::string_view name;
    T defaultValue;
};

template <>
struct RuntimePropertyDefinition<std::string> {
    std::string_view name;
    std::string_view defaultValue;
};

} // namespace util
