#pragma once
// Folders inside the workspace opened one part at a time from the workspace's own folder, never
// through a link, so that whatever is read or written there really lies inside. Keeps the
// folders it opened for the next path. Owned by one thread at a time.
#include <map>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto {

class WorkspaceDirs {
public:
    explicit WorkspaceDirs(const std::string& root);

    // The open folder that holds `rel_path`'s last part, and that part's name. With `create`,
    // missing folders on the way are made (with `folder_bits`); a part that is a link, a file or
    // anything but a folder is an error, as is a missing one without `create`.
    Result<int> parent_of(const std::string& rel_path, std::string& leaf, bool create = false,
                          unsigned folder_bits = 0755);

    // Forgets the folders it keeps open (after folders were removed or made).
    void forget() { open_.clear(); }

private:
    UniqueFd root_;
    std::string root_error_;
    std::map<std::string, UniqueFd> open_;
};

}  // namespace velto
