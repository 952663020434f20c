#pragma once
// What processes have spent of the CPU, for the benchmarks that measure a server while it waits.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velto::bench {

// CPU seconds (user + system) of the process and of every process below it, from /proc.
inline double cpu_seconds(pid_t root, bool with_children) {
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<pid_t, std::pair<pid_t, double>> all;  // pid → (parent, seconds)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        std::string field;
        for (char c : line.substr(close + 2)) {
            if (c == ' ') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        fields.push_back(field);
        // After the name: state(0) ppid(1) ... utime(11) stime(12).
        if (fields.size() < 13) continue;
        all[std::stoi(name)] = {std::stoi(fields[1]), (std::stod(fields[11]) + std::stod(fields[12])) / tick};
    }
    double total = 0;
    for (const auto& [pid, info] : all) {
        pid_t p = pid;
        bool below = p == root;
        while (!below && with_children && p > 1 && all.count(p)) {
            p = all[p].first;
            below = p == root;
        }
        if (below) total += info.second;
    }
    return total;
}

}  // namespace velto::bench
