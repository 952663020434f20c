#pragma once
// A value or a one-line human error text with its kind. Failures travel as values.
#include <string>
#include <utility>
#include <variant>

namespace velto {

// What code may decide on about a failure; the sentence beside it is for the user alone, so no
// code reads its wording.
enum class ErrorKind {
    Other,
    AlreadyRunning,  // the thing to start runs already
    NoAnswerYet,     // the other end held a question past our deadline: nothing failed
    NotRegular,      // a file was a link, a folder or something else than a regular file
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
};

inline Error fail(std::string text, ErrorKind kind = ErrorKind::Other) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    ErrorKind error_kind() const { return std::get<1>(v_).kind; }
    // The failure as it is, to pass on as another Result's.
    const Error& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// For operations that only succeed or fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace velto
