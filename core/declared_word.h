#pragma once
// Words the native side shares with the page (status states, severities, event and command
// names), checked against the page contract while the code compiles: a word that is not declared
// in core/page_contract.json does not build. Values are plain views of literals; thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "core/page_contract.h"

namespace velto {
namespace contract {

template <const auto& Declared>
constexpr bool is_declared(std::string_view word) {
    for (std::string_view w : Declared)
        if (w == word) return true;
    return false;
}

// Never defined: reaching it while compiling a declared word stops the build at that word.
void word_is_not_declared_in_the_page_contract();

}  // namespace contract

template <const auto& Declared>
class DeclaredWord {
public:
    consteval DeclaredWord(const char* word) : word_(word) { check(); }
    consteval DeclaredWord(std::string_view word) : word_(word) { check(); }

    // A word that comes while the program runs (from a file, say): the declared one, or nothing.
    static std::optional<DeclaredWord> read(std::string_view word) {
        for (std::string_view declared : Declared)
            if (declared == word) return DeclaredWord(declared, Checked{});
        return std::nullopt;
    }

    constexpr std::string_view view() const { return word_; }
    std::string str() const { return std::string(word_); }
    friend constexpr bool operator==(DeclaredWord a, std::string_view b) { return a.word_ == b; }

private:
    struct Checked {};
    constexpr DeclaredWord(std::string_view declared, Checked) : word_(declared) {}
    consteval void check() const {
        if (!contract::is_declared<Declared>(word_)) contract::word_is_not_declared_in_the_page_contract();
    }
    std::string_view word_;
};

using StatusState = DeclaredWord<contract::kState>;
using Severity = DeclaredWord<contract::kSeverity>;
using EventName = DeclaredWord<contract::kEvents>;
using CommandName = DeclaredWord<contract::kCommandNames>;

}  // namespace velto
