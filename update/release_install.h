#pragma once
// Staging a verified release beside the installed app: the installed build is kept as the previous
// one (checked whole), the journal is started, and the new app and zeph are written and flushed in
// the stage folder, where the restart runs the new build on trial. The installed app and zeph are
// not touched. Thread-safe; one process at a time changes an install folder.
#include <optional>
#include <string_view>

#include "common/result.h"
#include "update/update_files.h"

namespace velto {

// On success the journal says "staged" for `version`; on any failure nothing is staged and the
// journal is gone (a copy of the installed build may have been kept). Staging the same release
// again is a no-op.
Status install_release(const UpdateFiles& files, std::string_view app, std::optional<std::string_view> zeph,
                       const std::string& version, const std::string& kept);

}  // namespace velto
