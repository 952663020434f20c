#pragma once
// Installing a verified release over the running app: the app and, when the release carries it,
// the agent program beside it. What runs now is kept as the previous copy, and the new version is
// marked as on trial until it shows that it starts. Thread-safe as far as the file system is.
#include <optional>
#include <string_view>

#include "common/result.h"
#include "update/pending_update.h"

namespace velto {

// On success both programs are in place and the trial marker names `version`; on any failure the
// installed files are as they were.
Status install_release(const UpdateFiles& files, std::string_view app, std::optional<std::string_view> zeph,
                       const std::string& version, const std::string& kept);

}  // namespace velto
