#pragma once
// Fetching the update feed and the update itself: HTTPS only, plain HTTP only from this machine's
// loopback address (where the tests serve them), and never more than a caller's byte cap.
// Stateless; thread-safe (each call uses its own HTTP client).
#include <chrono>
#include <cstddef>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"

namespace velto {

// True for an https address, or an http one whose host is 127.0.0.1, localhost or [::1].
bool is_allowed_update_address(const std::string& url);

// The body of a GET of `url` answered with a 2xx status; errors start with "download: ".
Result<std::string> download_update_file(const std::string& url, std::chrono::milliseconds limit, std::size_t max_bytes,
                                         const CancelToken* cancel = nullptr);

}  // namespace velto
