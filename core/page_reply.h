#pragma once
// The one shape of an answer that may fail, for every command of the page contract that can:
// {"ok": true, ...what it did} or {"ok": false, "error": sentence, ...}. The generated reply types
// (core/page_replies.h) are built on it. Plain values; thread-compatible.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace velto::contract {

// A refusal with nothing but the sentence the window shows.
struct Refused {
    std::string error;
    template <class J>
    friend void to_json(J& j, const Refused& r) {
        j = J::object();
        j["error"] = r.error;
    }
};

// What a command that may fail did (`Done`) or why it did not (`Failed`, which has an `error`).
// The JSON of either is its members with "ok" beside them.
template <class DoneT, class FailedT>
class Outcome {
public:
    using Done = DoneT;
    using Failed = FailedT;

    Outcome(Done done) : v_(std::in_place_index<0>, std::move(done)) {}
    Outcome(Failed failed) : v_(std::in_place_index<1>, std::move(failed)) {}
    // A failure the layers below said as a sentence.
    Outcome(const Error& error) requires std::is_same_v<Failed, Refused>
        : v_(std::in_place_index<1>, Refused{error.text}) {}

    bool ok() const { return v_.index() == 0; }
    const Done& done() const { return std::get<0>(v_); }
    const Failed& failed() const { return std::get<1>(v_); }

    // "ok" first, then the members of what was done or of the refusal.
    template <class J>
    void write(J& j) const {
        const J members = ok() ? J(done()) : J(failed());
        j = J::object();
        j["ok"] = ok();
        for (const auto& [key, value] : members.items()) j[key] = value;
    }

private:
    std::variant<Done, Failed> v_;
};

}  // namespace velto::contract
