#pragma once
// A pipe used only to wake threads blocked in poll(): closing the write end makes the read end
// readable (end of file) for every poller. Move-only; owned by one thread.
#include "common/result.h"
#include "common/unique_fd.h"

namespace velto {

struct WakePipe {
    UniqueFd read_end;
    UniqueFd write_end;

    static Result<WakePipe> create();
    void wake() { write_end.reset(); }
};

}  // namespace velto
