#pragma once
// The pattern language of the agent's permission policy: "*" matches any run of characters (also an
// empty one); every other character matches itself. The app and our agent judge rules alike with it.
#include <string_view>

namespace velto {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velto
