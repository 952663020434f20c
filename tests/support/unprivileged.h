#pragma once
// Checks that need a user the system holds to its permissions (an unwritable folder, an
// unreadable file) run as one even when the suite runs as root: the check then runs in a child
// process that has dropped to the user "nobody", and its failures count in the test.
#include <functional>

namespace velto::test {

// Runs `check` as this user, or, when this process is root, in a forked child as nobody (the
// effect of `setpriv --reuid=nobody --regid=nogroup --clear-groups`). The check makes its own
// temporary folders and HOME, so they belong to the user it runs as.
void as_unprivileged_user(const std::function<void()>& check);

}  // namespace velto::test
