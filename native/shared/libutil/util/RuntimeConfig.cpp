/*
 * Keeps named boolean, integer and string settings in three hash tables, each guarded by its own
 * spin word. A write reaches a name's value cell only if its priority is not below that of the
 * last accepted write. Registration adds a default and returns a property bound to the same cell,
 * so later writes need no new lookup by its holder. apply merges or replaces a whole set of values
 * and returns the changes, which the describe methods turn into text. Live stores form a global
 * list, and their table locks are held across a fork.
 */
#include <util/RuntimeConfig.h>
#include <util/RuntimeConfigAfterFork.h>

#include <util/ForkHeldLocks.h>
#include <util/Masking.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace util {

namespace {

// Lets the tables be searched with a string_view without building a std::string.
struct NameHash {
    using is_transparent = void;
    // Stored std::string keys are hashed through this same string_view form, so a stored name and
    // a searched one with equal characters land in the same bucket.
    std::size_t operator()(std::string_view name) const noexcept
    {
        return std::hash<std::string_view>{}(name);
    }
};

// Holds a spin word for a scope, so that an exception, such as a failed allocation during a map
// insert, still releases it.
class SpinGuard {
public:
    explicit SpinGuard(std::int32_t& word) noexcept : m_word(word)
    {
        detail::spinLockAcquire(m_word);
    }
    ~SpinGuard() { detail::spinLockRelease(m_word); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::int32_t& m_word;
};

template <typename T>
struct Entry {
    using Cell = typename RuntimeProperty<T>::Cell;

    // The property is built from the value member, so value must stay declared before it. Both
    // refer to one cell.
    explicit Entry(const T& initial) : value(std::make_shared<Cell>(initial)), property(value) {}

    std::shared_ptr<Cell> value;
    RuntimeProperty<T> property;
    T defaultValue{};
    // False for a name known only through set or apply without alsoDefault; such an entry is
    // erased by a replace that omits it.
    bool hasDefault = false;
    // Priority of the last accepted write; a write or reset with a lower one is refused.
    int priority = RuntimeConfig::PRIORITY_REGISTRATION;
};

template <typename T>
class Table {
public:
    Table() { m_entries.max_load_factor(1.0f); }

    // Registers a name without disturbing a value set earlier. After a set to 5, registering with
    // default 3 returns a property whose cell still holds 5 and keeps 3 as the default;
    // registering again with 7 changes nothing, because the first default wins.
    const RuntimeProperty<T>& registerProperty(std::string_view name, const T& defaultValue)
    {
        SpinGuard guard(m_spin);
        auto it = m_entries.find(name);
        if (it == m_entries.end()) {
            Entry<T> entry(defaultValue);
            entry.defaultValue = defaultValue;
            entry.hasDefault = true;
            // A later rehash does not move the map's elements, so the reference returned below
            // survives other insertions.
            it = m_entries.emplace(std::string(name), std::move(entry)).first;
        } else if (!it->second.hasDefault) {
            it->second.defaultValue = defaultValue;
            it->second.hasDefault = true;
        }
        // Entries with a default are never removed, so the reference outlives the lock.
        return it->second.property;
    }

    bool set(std::string_view name, const T& value, int priority, bool alsoDefault)
    {
        SpinGuard guard(m_spin);
        return setLocked(name, value, priority, alsoDefault);
    }

    /// In a forked child: the word another thread of the parent held is free.
    void resetAfterFork() noexcept { m_spin = 0; }

    /// A fork's last preparation: the table and, for strings, every value cell it holds are
    /// whole at the fork (a half-done rehash or assignment would not be).
    void lockForFork() noexcept
    {
        // Stays held on return, until unlockAfterFork. Taking the table first also fixes the set
        // of entries, so the same cells are locked and later unlocked.
        detail::spinLockAcquire(m_spin);
        if constexpr (std::is_same_v<T, std::string>) {
            for (auto& [name, entry] : m_entries) {
                entry.value->lockForFork();
            }
        }
    }

    // Releases the cells before the table word; the other way round, another thread could insert
    // or erase an entry while the loop still walks the map.
    void unlockAfterFork() noexcept
    {
        if constexpr (std::is_same_v<T, std::string>) {
            for (auto& [name, entry] : m_entries) {
                entry.value->unlockAfterFork();
            }
        }
        detail::spinLockRelease(m_spin);
    }

    bool has(std::string_view name)
    {
        SpinGuard guard(m_spin);
        return m_entries.find(name) != m_entries.end();
    }

    // Applies the input under a single hold of the table lock. A value refused for its priority,
    // or reported as unchanged by its cell, adds no change record. In REPLACE mode, entries absent
    // from the input are then reset or removed: with a, b and c stored and only a in the input, b
    // and c are handled by resetLocked.
    void apply(const std::unordered_map<std::string, T>& input, RuntimeConfig::ApplyMode mode,
               int priority, bool alsoDefault, std::vector<RuntimePropertyChange<T>>& changes)
    {
        SpinGuard guard(m_spin);
        for (const auto& [name, value] : input) {
            if (setLocked(name, value, priority, alsoDefault)) {
                changes.push_back({name, value, RuntimePropertyChangeKind::SET});
            }
        }
        if (mode == RuntimeConfig::ApplyMode::REPLACE) {
            // Collected first, because resetLocked may erase an entry, and advancing an iterator
            // to an erased entry is undefined.
            std::vector<typename Map::iterator> omitted;
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (input.find(it->first) == input.end()) {
                    omitted.push_back(it);
                }
            }
            // Erasing one entry leaves the iterators to the others valid.
            for (auto it : omitted) {
                resetLocked(it, priority, changes);
            }
        }
        // Hash order is arbitrary; sorting by name gives the caller a repeatable order, with sets
        // and resets mixed.
        std::sort(changes.begin(), changes.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
    }

private:
    using Map = std::unordered_map<std::string, Entry<T>, NameHash, std::equal_to<>>;

    // Writes one value; the caller must hold m_spin. A new name is stored whatever the priority
    // and counts as changed.
    bool setLocked(std::string_view name, const T& value, int priority, bool alsoDefault)
    {
        auto it = m_entries.find(name);
        if (it == m_entries.end()) {
            Entry<T> entry(value);
            entry.priority = priority;
            if (alsoDefault) {
                entry.defaultValue = value;
                entry.hasDefault = true;
            }
            m_entries.emplace(std::string(name), std::move(entry));
            return true;
        }
        Entry<T>& entry = it->second;
        // Equal priority is accepted: over an entry at 10, a write at 5 is refused and one at 10
        // goes through. A refused write leaves the default alone too, even with alsoDefault.
        if (priority < entry.priority) {
            return false;
        }
        const bool changed = entry.value->set(value);
        // Stored even when the value did not change, so repeating a value at a higher priority
        // still shuts out lower writes.
        entry.priority = priority;
        if (alsoDefault) {
            entry.defaultValue = value;
            entry.hasDefault = true;
        }
        return changed;
    }

    // Takes an omitted entry back to its default, or erases it when it has none; the caller must
    // hold m_spin. An entry of higher priority is left as it is. After an erase the iterator is no
    // longer valid.
    void resetLocked(typename Map::iterator it, int priority,
                     std::vector<RuntimePropertyChange<T>>& changes)
    {
        Entry<T>& entry = it->second;
        if (priority < entry.priority) {
            return;
        }
        if (entry.hasDefault) {
            // The stored priority stays: a reset is not a write of the caller's own value.
            if (entry.value->set(entry.defaultValue)) {
                changes.push_back(
                    {it->first, entry.defaultValue, RuntimePropertyChangeKind::RESET});
            }
            return;
        }
        // Record first: if that fails for want of memory the entry simply stays.
        changes.push_back({it->first, T{}, RuntimePropertyChangeKind::UNSET});
        m_entries.erase(it);
    }

    // Guards m_entries; 0 means free, which resetAfterFork relies on.
    std::int32_t m_spin = 0;
    Map m_entries;
};

// Builds texts such as "Setting integer property 'x' to 5". RESET and UNSET share the word
// "Resetting"; an UNSET shows "<not set>" in place of the value, which also gets quotes when
// quoted is true.
template <typename T>
std::string describeChange(const char* typeWord, const RuntimePropertyChange<T>& change,
                           bool quoted)
{
    std::string valueText = change.kind == RuntimePropertyChangeKind::UNSET
                                ? std::string("<not set>")
                                : fmt::format("{}", change.value);
    if (quoted) {
        valueText = "'" + valueText + "'";
    }
    const char* action = change.kind == RuntimePropertyChangeKind::SET ? "Setting" : "Resetting";
    return fmt::format("{} {} property '{}' to {}", action, typeWord, change.name, valueText);
}

} // namespace

namespace {

/// A store's tables, linked into the list of live stores (for resetRuntimeConfigsAfterFork).
struct Store {
    Table<bool> booleans;
    Table<int> integers;
    Table<std::string> strings;
    // Both links are guarded by g_storesWord, not by the table locks.
    Store* previous = nullptr;
    Store* next = nullptr;

    // Takes the three table locks in a fixed order; unlockAfterFork releases them in reverse. The
    // void pointer is the store that was passed to forkHeld.
    static void lockForFork(void* store) noexcept
    {
        auto* s = static_cast<Store*>(store);
        s->booleans.lockForFork();
        s->integers.lockForFork();
        s->strings.lockForFork();
    }
    static void unlockAfterFork(void* store) noexcept
    {
        auto* s = static_cast<Store*>(store);
        s->strings.unlockAfterFork();
        s->integers.unlockAfterFork();
        s->booleans.unlockAfterFork();
    }

    // Last member: registered once the tables exist, unregistered before they go.
    ForkHeldLocks forkHeld{&Store::lockForFork, &Store::unlockAfterFork, this};
};

// Guards g_stores and the links of the stores in the list.
std::int32_t g_storesWord = 0;
Store* g_stores = nullptr;

} // namespace

struct RuntimeConfig::Impl : Store {};

RuntimeConfig::RuntimeConfig() : m_impl(std::make_unique<Impl>())
{
    SpinGuard guard(g_storesWord);
    // The new store becomes the head: after A and then B are made, the list runs B, A.
    m_impl->next = g_stores;
    if (g_stores != nullptr) {
        g_stores->previous = m_impl.get();
    }
    g_stores = m_impl.get();
}

// Unlinks the store while its tables still exist; m_impl is destroyed only after this body, so a
// walk of the list cannot meet a destroyed store. A null previous means this store is the head, so
// g_stores moves on to the next one.
RuntimeConfig::~RuntimeConfig()
{
    SpinGuard guard(g_storesWord);
    if (m_impl->previous != nullptr) {
        m_impl->previous->next = m_impl->next;
    } else {
        g_stores = m_impl->next;
    }
    if (m_impl->next != nullptr) {
        m_impl->next->previous = m_impl->previous;
    }
}

void resetRuntimeConfigsAfterFork() noexcept
{
    // Meant for a forked child, where the forking thread is the only one. The word is overwritten
    // rather than acquired, because its holder may not exist here and waiting would never end.
    // With other threads running, this would release locks they hold.
    g_storesWord = 0;
    for (Store* store = g_stores; store != nullptr; store = store->next) {
        store->booleans.resetAfterFork();
        store->integers.resetAfterFork();
        store->strings.resetAfterFork();
    }
}

const RuntimeProperty<bool>& RuntimeConfig::registerBoolean(std::string_view name,
                                                            bool defaultValue)
{
    return m_impl->booleans.registerProperty(name, defaultValue);
}

const RuntimeProperty<bool>&
RuntimeConfig::registerBooleanProperty(const RuntimePropertyDefinition<bool>& definition)
{
    return registerBoolean(definition.name, definition.defaultValue);
}

const RuntimeProperty<int>& RuntimeConfig::registerInteger(std::string_view name, int defaultValue)
{
    return m_impl->integers.registerProperty(name, defaultValue);
}

const RuntimeProperty<int>&
RuntimeConfig::registerIntegerProperty(const RuntimePropertyDefinition<int>& definition)
{
    return registerInteger(definition.name, definition.defaultValue);
}

const RuntimeProperty<std::string>& RuntimeConfig::registerString(std::string_view name,
                                                                  const std::string& defaultValue)
{
    return m_impl->strings.registerProperty(name, defaultValue);
}

const RuntimeProperty<std::string>&
RuntimeConfig::registerStringProperty(const RuntimePropertyDefinition<std::string>& definition)
{
    return registerString(definition.name, std::string(definition.defaultValue));
}

bool RuntimeConfig::setBoolean(std::string_view name, bool value, int priority, bool alsoDefault)
{
    return m_impl->booleans.set(name, value, priority, alsoDefault);
}

bool RuntimeConfig::setBoolean(const RuntimePropertyDefinition<bool>& definition, bool value,
                               int priority, bool alsoDefault)
{
    return setBoolean(definition.name, value, priority, alsoDefault);
}

bool RuntimeConfig::setBooleanDefaultPriority(std::string_view name, bool value)
{
    // Passing false for alsoDefault keeps the registered default, so a later reset goes back to
    // that and not to this value.
    return setBoolean(name, value, PRIORITY_DEFAULT, false);
}

bool RuntimeConfig::setInteger(std::string_view name, int value, int priority, bool alsoDefault)
{
    return m_impl->integers.set(name, value, priority, alsoDefault);
}

bool RuntimeConfig::setInteger(const RuntimePropertyDefinition<int>& definition, int value,
                               int priority, bool alsoDefault)
{
    return setInteger(definition.name, value, priority, alsoDefault);
}

bool RuntimeConfig::setString(std::string_view name, const std::string& value, int priority,
                              bool alsoDefault)
{
    return m_impl->strings.set(name, value, priority, alsoDefault);
}

bool RuntimeConfig::hasBoolean(std::string_view name) const
{
    return m_impl->booleans.has(name);
}

bool RuntimeConfig::hasInteger(std::string_view name) const
{
    return m_impl->integers.has(name);
}

RuntimeConfig::Changes RuntimeConfig::apply(const PropertyValues& values, ApplyMode mode,
                                            int priority, bool alsoDefault)
{
    // The tables are locked one after another, not together, so another thread can see new
    // booleans beside old strings. An exception in a later table leaves the earlier ones applied.
    // In REPLACE mode an empty map resets or removes the entries of its type, as far as the
    // priority allows.
    Changes changes;
    m_impl->booleans.apply(values.booleanMap, mode, priority, alsoDefault, changes.booleans);
    m_impl->integers.apply(values.longMap, mode, priority, alsoDefault, changes.integers);
    m_impl->strings.apply(values.stringMap, mode, priority, alsoDefault, changes.strings);
    return changes;
}

std::string RuntimeConfig::describeBooleanChange(const RuntimePropertyChange<bool>& change)
{
    return describeChange("boolean", change, false);
}

std::string RuntimeConfig::describeIntegerChange(const RuntimePropertyChange<int>& change)
{
    return describeChange("integer", change, false);
}

std::string RuntimeConfig::describeStringChange(const RuntimePropertyChange<std::string>& change)
{
    // Keeps the value of a secret setting out of the text while its name and kind stay visible. An
    // UNSET carries no value, so it takes the normal path and prints "<not set>".
    if (change.kind != RuntimePropertyChangeKind::UNSET && isSecretSettingName(change.name)) {
        RuntimePropertyChange<std::string> hidden{change.name, "<hidden>", change.kind};
        return describeChange("string", hidden, true);
    }
    return describeChange("string", change, true);
}

} // namespace util
