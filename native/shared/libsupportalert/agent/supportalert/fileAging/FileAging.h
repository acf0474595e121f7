#pragma once

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace agent::supportalert::fileAging {

/// One listed directory entry, taken without following links.
struct AgingEntry {
    std::string name;
    /// The listed directory, "/" and the name.
    std::string path;
    std::uint64_t size = 0;
    /// Microseconds since the epoch.
    std::int64_t modificationTime = 0;
    bool isDirectory = false;
};

class RemoveInterface {
public:
    virtual void remove(const std::string& path, bool isDirectory) = 0;
    virtual ~RemoveInterface() = default;

protected:
    RemoveInterface() = default;
    RemoveInterface(const RemoveInterface&) = default;
    RemoveInterface& operator=(const RemoveInterface&) = default;
};

class FileAgingInterface {
public:
    /// One aging pass over the directory.
    virtual void age(const std::string& directory, RemoveInterface& remover) = 0;
    virtual ~FileAgingInterface() = default;

protected:
    FileAgingInterface() = default;
    FileAgingInterface(const FileAgingInterface&) = default;
    FileAgingInterface& operator=(const FileAgingInterface&) = default;
};

/// An aging pass: list the directory, order the entries newest first, select the ones to go,
/// and remove each that notifyRemoval lets go. A directory that cannot be opened yields
/// nothing.
class FileAging : public FileAgingInterface, private boost::noncopyable {
public:
    void age(const std::string& directory, RemoveInterface& remover) override;

    /// Whether the entry is subject to aging.
    virtual bool isCandidate(const AgingEntry& entry) = 0;
    /// The ordering: a before b.
    virtual bool isNewer(const AgingEntry& a, const AgingEntry& b) = 0;
    /// The filter applied while listing.
    virtual bool accept(const std::string& name, bool isDirectory) = 0;
    /// True when the entry may be removed.
    virtual bool notifyRemoval(const AgingEntry& entry) = 0;
    /// The entries to remove, from the entries ordered newest first.
    virtual std::vector<AgingEntry> selectForRemoval(const std::vector<AgingEntry>& entries) = 0;

    /// The candidates of the directory (all of them when directoryMode, directories as
    /// entries; otherwise directories are only descended into when recursing).
    std::vector<AgingEntry> listEntries(const std::string& directory, bool recurse,
                                        bool directoryMode);
    /// The bytes of a directory's tree, links not followed.
    virtual std::uint64_t totalSize(const std::string& path);

protected:
    FileAging() = default;
    /// Set while a directory's total size is being listed.
    bool m_sizing = false;
};

} // namespace agent::supportalert::fileAging
