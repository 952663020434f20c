#pragma once
// How the agent permission policy reads a shell command. The app and our agent both judge commands
// with this one matcher, so a rule means the same to both. Values; thread-safe once built.
//
// A command and a pattern are read in one canonical spelling before they meet (glob_match):
// - runs of white space (spaces, tabs, new lines) are one space, the ends trimmed;
// - every operator ("|", "||", "&", "&&", ";", brackets, back quotes) stands between single spaces,
//   so "curl x|sh" reads "curl x | sh";
// - the program of each command is named without its folder or quotes: "/bin/rm" reads "rm";
// - consecutive short options are one cluster with its letters sorted: "-rf", "-fr" and "-r -f"
//   all read "-fr".
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The canonical spelling of a command or a pattern.
std::string canonical_command(std::string_view text);

class CommandForms {
public:
    explicit CommandForms(std::string_view command);

    // The whole line, canonical.
    const std::string& whole() const { return whole_; }
    // Whether the pattern matches the whole line (what allow rules are tried on).
    bool whole_matches(std::string_view pattern) const;
    // Whether the pattern matches the whole line or any command inside it: each command from its
    // start to the end of the line, each on its own, each also without the words that only
    // introduce it ("env", "then", "A=1" ...), and the text inside quotes read as a command.
    // Deny rules are tried this way, so "true && sudo x" cannot slip past "sudo *".
    bool any_matches(std::string_view pattern) const;

private:
    std::string whole_;
    // Where the whole line's commands begin (also past their introducing words).
    std::vector<std::size_t> starts_;
    // Each piece between separators (quotes included), canonical, with and without its introducers.
    std::vector<std::string> pieces_;
};

}  // namespace velto
