// Compiled by the test "reply_types.an_undeclared_member_does_not_compile", which expects the
// compiler to refuse the member the page contract does not declare.
#include "core/page_replies.h"

velto::contract::reply::ForceReset answer() {
    return velto::contract::reply::ForceResetDone{.undo = true, .not_covered = {"disk.img"}};
}
