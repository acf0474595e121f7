#pragma once

#include <agent/supportalert/fileAging/FileAging.h>

namespace agent::supportalert::fileAging {

/// Removes from the disk: a directory with its tree, never following a link (a link in the
/// tree is removed itself), anything else by unlinking the path. Failures are ignored.
class RemoveFromFS : public RemoveInterface {
public:
    void remove(const std::string& path, bool isDirectory) override;
};

} // namespace agent::supportalert::fileAging
