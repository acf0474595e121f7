#pragma once

#include <util/AprPool.h>
#include <util/DirectoryEntry.h>

#include <apr_file_info.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

namespace util::detail {

/// Walks the entries of one directory ("." and ".." included; callers skip them). Each entry
/// carries its name, type, change and modification time; a symbolic link is described itself
/// (type APR_LNK), never followed. A default-constructed iterator is the end. The pool must
/// outlive the iterator and its copies (which share the open directory).
template <class T>
class directory_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    directory_iterator() noexcept : m_end(true) {}
    /// Opens the directory and reads its first entry; throws AprException naming the path.
    directory_iterator(const std::string& path, AprPool& pool);

    /// The next entry. Throws std::out_of_range "out of range" at the end, std::logic_error
    /// "iterator invalid" after a failed read, AprException when reading fails (which makes the
    /// iterator invalid).
    directory_iterator& operator++();

    reference operator*() const noexcept { return m_entry; }
    pointer operator->() const noexcept { return &m_entry; }

    bool atEnd() const noexcept { return m_end; }

    /// Two ended iterators are equal; otherwise only copies standing on the same entry.
    friend bool operator==(const directory_iterator& a, const directory_iterator& b) noexcept
    {
        if (a.m_end || b.m_end) {
            return a.m_end == b.m_end;
        }
        return a.m_directory == b.m_directory && a.m_entry.info().name == b.m_entry.info().name;
    }

private:
    static apr_dir_t* open_directory(const std::string& path, AprPool& pool);

    std::shared_ptr<apr_dir_t> m_directory;
    bool m_end = false;
    bool m_invalid = false;
    mutable value_type m_entry;
};

extern template class directory_iterator<DirectoryEntry>;
extern template class directory_iterator<const DirectoryEntry>;

} // namespace util::detail
