#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zenfold {

// A value or the one human-readable error text that an operation defines. Errors travel as values between
// modules; nothing throws across a module border.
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

    static Result failure(std::string error) { return Result(Error{std::move(error)}); }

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

private:
    struct Error
    {
        std::string text;
    };
    explicit Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    std::variant<T, Error> state_;
};

// Success without a value, or an error text.
template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;

    static Result failure(std::string error)
    {
        Result result;
        result.failed_ = true;
        result.error_ = std::move(error);
        return result;
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

// Shorthand for returning an error from a function whose result type is deduced by the caller's declaration.
struct Failure
{
    std::string text;

    template <typename T> operator Result<T>() const& { return Result<T>::failure(text); }
    template <typename T> operator Result<T>() && { return Result<T>::failure(std::move(text)); }
};

inline Failure fail(std::string text)
{
    return Failure{std::move(text)};
}

} // namespace zenfold
