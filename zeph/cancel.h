#pragma once
// A flag that asks one piece of work to stop. Copies share the flag; thread-safe.
#include <atomic>
#include <memory>

namespace velto::zeph {

class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool cancelled() const { return flag_->load(); }
    bool same_as(const CancelToken& other) const { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace velto::zeph
