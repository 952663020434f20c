#pragma once
// The user's chat messages not yet answered. Thread-safe: a command appends, the work loop takes
// everything at once; each message queued wakes the loop, so it is answered now.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "core/loop_wake.h"

namespace velto {

// The messages taken for answering, and the request that Stop in chat makes of their turns.
struct ChatBatch {
    std::vector<std::string> texts;
    std::shared_ptr<CancelToken> stop;
};

class ChatQueue {
public:
    explicit ChatQueue(LoopWake& wake) : wake_(wake) {}

    void push(std::string text) {
        {
            std::lock_guard lock(mu_);
            texts_.push_back(std::move(text));
        }
        wake_.ring();  // answered now, not after the loop's wait
    }
    std::vector<std::string> take_all() {
        std::lock_guard lock(mu_);
        return std::exchange(texts_, {});
    }
    // Takes every queued message at once; until the next batch, Stop in chat cancels this one.
    ChatBatch take_batch() {
        std::lock_guard lock(mu_);
        batch_stop_ = std::make_shared<CancelToken>();
        return {std::exchange(texts_, {}), batch_stop_};
    }
    // Stop in chat: the turn answering the batch is cancelled, the batch's other messages are not
    // answered, and messages queued but not yet taken are dropped: the user stopped their answer.
    // (They stay among the founder words and in the activity log.)
    void stop_turn() {
        std::lock_guard lock(mu_);
        if (batch_stop_) batch_stop_->cancel();
        texts_.clear();
    }
    // New conversation: as Stop in chat, and the loop opens a new session for the chat.
    void new_conversation() {
        {
            std::lock_guard lock(mu_);
            if (batch_stop_) batch_stop_->cancel();
            texts_.clear();
            new_conversation_ = true;
        }
        wake_.ring();
    }
    // True once after new_conversation().
    bool take_new_conversation() {
        std::lock_guard lock(mu_);
        return std::exchange(new_conversation_, false);
    }
    // Puts messages taken but not answered back at the front of the queue, in their order.
    void put_back(std::vector<std::string> texts) {
        std::lock_guard lock(mu_);
        texts.insert(texts.end(), std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end()));
        texts_ = std::move(texts);
    }

private:
    LoopWake& wake_;
    std::mutex mu_;
    std::vector<std::string> texts_;
    std::shared_ptr<CancelToken> batch_stop_;
    bool new_conversation_ = false;
};

}  // namespace velto
