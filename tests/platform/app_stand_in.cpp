// A real process standing in for the app in tests of what must end with it or outlive it:
//   app_stand_in sleep-prevention   starts the sleep-prevention tool, prints its pid, then waits
//   app_stand_in instance DIR       claims the single-instance lock in DIR and prints "first",
//                                   "second reached" or "second unreached"; the first then prints
//                                   "shown" for each later start, until its input ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/desktop.h"
#include "platform/single_instance.h"

using namespace velto;

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Until the test closes our input or kills us.
void wait_for_end_of_input() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "sleep-prevention") {
        auto tool = platform::SystemDesktop().start_sleep_prevention();
        if (!tool) {
            std::printf("error: %s\n", tool.error().c_str());
            return 1;
        }
        std::printf("%d\n", static_cast<int>(tool->pid()));
        std::fflush(stdout);
        wait_for_end_of_input();
        return 0;
    }
    if (what == "instance" && argc > 2) {
        auto instance = platform::SingleInstance::claim(argv[2], std::chrono::milliseconds(5000));
        if (!instance) {
            std::printf("error: %s\n", instance.error().c_str());
            return 1;
        }
        if (!instance->first()) {
            say(instance->reached() ? "second reached" : "second unreached");
            return 0;
        }
        say("first");
        instance->serve([] { say("shown"); });
        wait_for_end_of_input();
        return 0;
    }
    std::fprintf(stderr, "usage: app_stand_in sleep-prevention | instance DIR\n");
    return 2;
}
