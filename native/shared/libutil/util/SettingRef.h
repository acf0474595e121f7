#pragma once

#include <util/RuntimeProperty.h>

namespace util {

/// Read handle on an integer setting of the runtime configuration, taken once when the
/// setting is registered and read at every use, so that a value the configuration writes
/// later (also from the server) counts from the next read on, without any notification.
///
/// It holds only the address of the value cell and owns nothing: the runtime configuration
/// that registered the setting, or a copy of its property handle, must outlive it.
class SettingRef {
public:
    explicit SettingRef(const RuntimeIntegerProperty& property) noexcept
        : m_cell(property.cell().get())
    {
    }

    /// The value now in the cell: one lock-free 32-bit load, never a torn value.
    int get() const noexcept { return m_cell->get(); }

private:
    const RuntimeIntegerProperty::Cell* m_cell;
};

} // namespace util
