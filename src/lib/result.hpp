#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zenfold {

// What kind of failure an error is, for the callers that decide on it (ask again, wait, fall back) rather than
// only show it. The words are for people and may change; code branches on the kind. Most errors are Other.
enum class ErrorKind
{
    Other,
    Timeout,     // no answer within the time allowed
    Unreachable, // no connection could be made (refused, no such host, no route)
    NotAllowed,  // not attempted: the address is not one the rules allow
    Status,      // the peer answered with an HTTP status that is not success (error_status() says which)
    Stalled,     // the peer made no progress for too long
    Stopped,     // the caller ended it
};

// A value or the one human-readable error text that an operation defines, with its kind. Errors travel as values
// between modules; nothing throws across a module border.
template <typename T> class [[nodiscard]] Result
{
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Anything T can be made from, so a body may return another JSON flavour or a string literal directly.
    template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             std::is_constructible_v<T, U&&>) Result(U&& value)
        : state_(std::in_place_index<0>, T(std::forward<U>(value)))
    {}

    static Result failure(std::string error, ErrorKind kind = ErrorKind::Other, long status = 0)
    {
        return Result(Error{std::move(error), kind, status});
    }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(state_).text; }
    ErrorKind error_kind() const { return std::get<1>(state_).kind; }
    // The HTTP status of an ErrorKind::Status error, else 0.
    long error_status() const { return std::get<1>(state_).status; }

private:
    struct Error
    {
        std::string text;
        ErrorKind kind;
        long status;
    };
    explicit Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    std::variant<T, Error> state_;
};

// Success without a value, or an error text.
template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;

    static Result failure(std::string error, ErrorKind kind = ErrorKind::Other, long status = 0)
    {
        Result result;
        result.failed_ = true;
        result.error_ = std::move(error);
        result.kind_ = kind;
        result.status_ = status;
        return result;
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    ErrorKind error_kind() const { return kind_; }
    long error_status() const { return status_; }

private:
    bool failed_ = false;
    std::string error_;
    ErrorKind kind_ = ErrorKind::Other;
    long status_ = 0;
};

// Shorthand for returning an error from a function whose result type is deduced by the caller's declaration.
struct Failure
{
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    long status = 0;

    template <typename T> operator Result<T>() const& { return Result<T>::failure(text, kind, status); }
    template <typename T> operator Result<T>() && { return Result<T>::failure(std::move(text), kind, status); }
};

inline Failure fail(std::string text, ErrorKind kind = ErrorKind::Other, long status = 0)
{
    return Failure{std::move(text), kind, status};
}

// The error of a failed result passed on: its text, kind and status kept, so a caller further up can still tell a
// timeout or an HTTP status from any other failure. With a prefix, the text says what was being done.
template <typename T> Failure fail(const Result<T>& failed)
{
    return Failure{failed.error(), failed.error_kind(), failed.error_status()};
}
template <typename T> Failure fail(std::string_view prefix, const Result<T>& failed)
{
    return Failure{std::string(prefix) + failed.error(), failed.error_kind(), failed.error_status()};
}

} // namespace zenfold
