#pragma once
// Which of the files a scan names really changed since a snapshot: their bytes or their mode,
// not merely their time. The workspace's files are outside input: read without following a link
// out of it, never blocking, within a bound. Runs on the work loop's thread; thread-safe.
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/timing.h"

namespace velto {

// Of `paths` (relative to the workspace), those whose bytes or mode differ from what the snapshot
// commit holds; a file the snapshot lacks, or one too large to compare, counts as changed. The
// error says why git could not tell.
Result<std::vector<std::string>> changed_since(const std::string& workspace, const std::string& commit,
                                               const std::vector<std::string>& paths, const Timing& timing,
                                               const CancelToken* stop = nullptr);

}  // namespace velto
