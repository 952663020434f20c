#pragma once
// The page's command table: a command name, its JSON argument object, one answer.
// Registration happens before the bridge opens; dispatching is thread-safe afterwards.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "core/app_handle.h"
#include "core/page_contract.h"
#include "core/shared_state.h"

namespace velto {

// What a command expects of one named argument: a JSON text, a JSON boolean, or any JSON value.
using ArgKind = contract::ArgType;
struct ArgSpec {
    const char* name;
    ArgKind kind;
};

// The named arguments of one call, already checked against the command's ArgSpecs: a missing or
// mistyped argument fails the call before the command runs.
class CommandArgs {
public:
    explicit CommandArgs(const Json& args) : args_(args) {}
    std::string text(const char* name) const { return args_.at(name).get<std::string>(); }
    const Json& value(const char* name) const { return args_.at(name); }

private:
    const Json& args_;
};

// Commands answer JSON text; failures a command knows of travel inside the answer.
using CommandFn = std::function<std::string(AppHandle&, SharedState&, const CommandArgs&)>;

std::string answer(const Json& value);

class Dispatcher {
public:
    Dispatcher(AppHandle& app, SharedState& state) : app_(app), state_(state) {}

    void add(const std::string& name, CommandFn fn) { add(name, {}, std::move(fn)); }
    void add(const std::string& name, std::vector<ArgSpec> args, CommandFn fn);
    // The command's answer, or the bridge's error for an unknown name or a bad argument.
    Result<std::string> dispatch(const std::string& name, const Json& args) const;
    // Every command registered, by name.
    std::vector<std::string> names() const;

private:
    AppHandle& app_;
    SharedState& state_;
    struct Command {
        std::vector<ArgSpec> args;
        CommandFn fn;
    };
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace velto
