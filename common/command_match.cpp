/*
 * Brings commands and patterns into one spelling and matches them as globs. tokenize splits the
 * text into words and operators, canonicalise_command rewrites the words of each command in place,
 * and canonicalise joins them again and notes where commands begin. CommandForms does this once
 * for the whole line and once for each piece between separators, and keeps the results. Patterns
 * go through the same steps at every match, so a change to the spelling rules applies to both
 * sides.
 */
#include "common/command_match.h"

#include <algorithm>
#include <set>

#include "common/glob.h"

namespace velto {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_joining_operator(char c) { return c == '|' || c == '&' || c == ';'; }
bool is_single_operator(char c) { return c == '(' || c == ')' || c == '{' || c == '}' || c == '`'; }
// Where a piece of a line ends: operators, new lines and quotes (the text inside quotes may be a
// command of its own, as in `sh -c "sudo x"`).
bool is_piece_separator(char c) {
    return is_joining_operator(c) || is_single_operator(c) || c == '\n' || c == '"' || c == '\'';
}

// `starts_command` marks the first word of the text and the first after an operator or a new line;
// operators themselves never carry it.
struct Token {
    std::string text;
    bool op = false;
    bool starts_command = false;
};

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word;
    bool next_starts = true;
    auto end_word = [&] {
        if (word.empty()) return;
        tokens.push_back({std::move(word), false, next_starts});
        word.clear();
        next_starts = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A new line leaves no token, only the mark on the next word, so in the joined text it
        // becomes a plain space.
        if (c == '\n') {
            end_word();
            next_starts = true;
        } else if (is_blank(c)) {
            end_word();
        } else if (is_joining_operator(c)) {
            end_word();
            // A run of these characters is one token, so "&&" stays whole. i is set to the last of
            // them because the loop still adds one.
            std::size_t j = i;
            while (j < text.size() && is_joining_operator(text[j])) ++j;
            tokens.push_back({std::string(text.substr(i, j - i)), true, false});
            next_starts = true;
            i = j - 1;
        } else if (is_single_operator(c)) {
            end_word();
            tokens.push_back({std::string(1, c), true, false});
            next_starts = true;
        } else {
            word += c;
        }
    }
    end_word();
    return tokens;
}

// True for a shell name followed by "=": "A=1" and "_x=" pass, while "=x", "1A=x" and "a-b=c" do
// not.
bool is_assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = word[i];
        const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Words that only introduce the command that follows them.
bool is_introducer(std::string_view word) {
    static const std::set<std::string_view> kWords = {"then",    "do",      "else",  "elif", "if",
                                                      "while",   "until",   "!",     "time", "exec",
                                                      "command", "builtin", "nohup", "env",  "nice"};
    return kWords.count(word) > 0 || is_assignment(word);
}

// "/bin/rm", "\rm" and "'rm'" all name the program rm.
std::string program_name(std::string word) {
    // The order matters: the quotes come off before the folder is cut, so "/bin/rm" in quotes also
    // ends as rm.
    if (!word.empty() && word.front() == '\\') word.erase(0, 1);
    if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front())
        word = word.substr(1, word.size() - 2);
    const auto slash = word.rfind('/');
    if (slash != std::string::npos && slash + 1 < word.size() && word.find('*') == std::string::npos)
        word.erase(0, slash + 1);
    return word;
}

// One dash and then letters only, so "--force" and "-9" are left alone. A long option with a
// single dash counts as well: "-name" becomes "-aemn", in commands and patterns alike.
bool is_short_options(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    return std::all_of(word.begin() + 1, word.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

struct Canon {
    std::string text;
    std::vector<std::size_t> starts;
};

// One command's words: its program named plainly and its short options merged.
void canonicalise_command(std::vector<Token>& words, std::size_t first, std::size_t end) {
    if (first >= end) return;
    // The first word gets its plain name before the test for introducers, so in "/usr/bin/env rm"
    // the loop passes env and goes on to name rm.
    words[first].text = program_name(words[first].text);
    std::size_t program = first;
    while (program < end && is_introducer(words[program].text)) ++program;
    if (program < end) words[program].text = program_name(words[program].text);
    for (std::size_t i = program + 1; i < end;) {
        if (!is_short_options(words[i].text)) {
            ++i;
            continue;
        }
        std::string letters;
        std::size_t j = i;
        // Gathers neighbouring option words only: "-r -f -r" becomes "-fr", while "-r x -f" keeps
        // both, as x stands between them.
        for (; j < end && is_short_options(words[j].text); ++j) letters += words[j].text.substr(1);
        std::sort(letters.begin(), letters.end());
        letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
        words[i].text = "-" + letters;
        // Emptied and not erased, so the caller's indexes stay right; canonicalise skips empty
        // words when it joins.
        for (std::size_t k = i + 1; k < j; ++k) words[k].text.clear();  // merged away
        i = j;
    }
}

Canon canonicalise(std::string_view text) {
    std::vector<Token> tokens = tokenize(text);
    // Commands run from a starting word to the next operator.
    for (std::size_t i = 0; i < tokens.size();) {
        if (tokens[i].op) {
            ++i;
            continue;
        }
        // A new line has no operator token, so a later word that starts a command ends the range
        // too. The test for end == i lets the command's own first word through.
        std::size_t end = i;
        while (end < tokens.size() && !tokens[end].op && (end == i || !tokens[end].starts_command)) ++end;
        canonicalise_command(tokens, i, end);
        i = end;
    }
    Canon out;
    bool in_introducers = false;
    for (const Token& t : tokens) {
        if (t.text.empty()) continue;
        // The space is added before an offset is noted, so each start points at the first
        // character of a word. "env A=1 rm x" gives the starts 0, 4 and 8: one for each introducer
        // and one for rm.
        if (!out.text.empty()) out.text += ' ';
        if (t.op) {
            in_introducers = false;
        } else if (t.starts_command) {
            out.starts.push_back(out.text.size());
            in_introducers = is_introducer(t.text);
        } else if (in_introducers) {
            // The first word past the introducers starts the command proper.
            out.starts.push_back(out.text.size());
            in_introducers = is_introducer(t.text);
        }
        out.text += t.text;
    }
    return out;
}

// Tries the pattern on the text from each start to the end of the line, not just to the end of
// that command.
bool matches_from(std::string_view pattern, const std::string& text, const std::vector<std::size_t>& starts) {
    for (std::size_t s : starts)
        if (glob_match(pattern, std::string_view(text).substr(s))) return true;
    return false;
}

}  // namespace

std::string canonical_command(std::string_view text) { return canonicalise(text).text; }

CommandForms::CommandForms(std::string_view command) {
    Canon whole = canonicalise(command);
    whole_ = std::move(whole.text);
    starts_ = std::move(whole.starts);
    std::size_t begin = 0;
    // Runs one step past the last character, so the end of the text closes the last piece. The
    // line sh -c "sudo x" gives the pieces "sh -c" and "sudo x"; the empty one after the closing
    // quote is dropped.
    for (std::size_t i = 0; i <= command.size(); ++i) {
        if (i < command.size() && !is_piece_separator(command[i])) continue;
        // A piece holds no operator and no new line, so its starts belong to one command and the
        // last is where its introducers end. "env A=1 rm x" is kept as "rm x" and in full.
        Canon piece = canonicalise(command.substr(begin, i - begin));
        if (!piece.text.empty()) {
            // Each piece on its own, also without its introducers.
            std::size_t last = piece.starts.empty() ? 0 : piece.starts.back();
            if (!piece.starts.empty() && piece.starts.front() != last) {
                pieces_.push_back(piece.text.substr(last));
            }
            pieces_.push_back(std::move(piece.text));
        }
        begin = i + 1;
    }
}

bool CommandForms::whole_matches(std::string_view pattern) const {
    return glob_match(canonical_command(pattern), whole_);
}

bool CommandForms::any_matches(std::string_view pattern) const {
    // The whole line is tried besides the starts because it may open with an operator: in "( rm x
    // )" the first start is 2.
    const std::string p = canonical_command(pattern);
    if (glob_match(p, whole_) || matches_from(p, whole_, starts_)) return true;
    return std::any_of(pieces_.begin(), pieces_.end(), [&](const std::string& piece) { return glob_match(p, piece); });
}

}  // namespace velto
