/*
 * Keeps a numbered order of wakes, so a waiter whose key changed during its check is turned away
 * rather than parked. Its caller takes a mark, checks, then parks with that mark. Waking empties
 * the key's list and returns the waiters, which the caller resumes. One mutex guards the counter,
 * both maps and the parked count.
 */
#include "team_server/http/wake_board.h"

#include <algorithm>

namespace velto::teamserver {
namespace {

// A check takes far less than this, so a wake older than it can no longer be newer than a mark
// still in use; remembering fewer keys keeps the board's size to the machines woken lately.
constexpr auto kRememberWakes = std::chrono::seconds(120);
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

std::uint64_t WakeBoard::mark() const {
    std::lock_guard lock(mu_);
    return wakes_;
}

bool WakeBoard::park(std::int64_t key, std::uint64_t mark, std::uint64_t waiter,
                     const std::function<void()>& on_parked) {
    std::lock_guard lock(mu_);
    // Numbers decide, not clock times: with mark 7, a wake numbered 8 refuses the parking, while
    // one numbered 7 was already visible to the check.
    if (all_woken_at_ > mark) return false;
    if (auto it = woken_.find(key); it != woken_.end() && it->second.at > mark) return false;
    waiters_[key].push_back(waiter);
    ++parked_;
    if (on_parked) on_parked();
    return true;
}

void WakeBoard::unpark(std::int64_t key, std::uint64_t waiter) {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    auto& list = it->second;
    const auto found = std::find(list.begin(), list.end(), waiter);
    if (found == list.end()) return;
    *found = list.back();
    list.pop_back();
    --parked_;
    if (list.empty()) waiters_.erase(it);
}

std::vector<std::uint64_t> WakeBoard::wake(std::int64_t key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Recorded even when nobody is parked, since a waiter may be between its mark and its parking.
    woken_[key] = Woken{++wakes_, now};
    if (woken_.size() > kSweepAbove && now - last_sweep_ > kRememberWakes / 8) forget_old_wakes(now);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return {};
    std::vector<std::uint64_t> out = std::move(it->second);
    waiters_.erase(it);
    parked_ -= out.size();
    return out;
}

std::vector<std::uint64_t> WakeBoard::wake_all() {
    std::lock_guard lock(mu_);
    all_woken_at_ = ++wakes_;
    // The entries can go because all_woken_at_ is now higher than each of them.
    woken_.clear();
    std::vector<std::uint64_t> out;
    out.reserve(parked_);
    for (auto& [key, list] : waiters_) out.insert(out.end(), list.begin(), list.end());
    waiters_.clear();
    parked_ = 0;
    return out;
}

std::size_t WakeBoard::parked() const {
    std::lock_guard lock(mu_);
    return parked_;
}

void WakeBoard::forget_old_wakes(std::chrono::steady_clock::time_point now) {
    last_sweep_ = now;
    // Age alone decides here; entries of exactly 120 seconds stay.
    std::erase_if(woken_, [&](const auto& entry) { return now - entry.second.when > kRememberWakes; });
}

}  // namespace velto::teamserver
