// A small expected<T, E> for error values at boundaries, shaped after C++23's std::expected so
// that the switch to the standard type is a rename once the toolchain offers it.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

// Wraps an error so Expected's constructors can tell an error from a value, even when T and E are
// the same type.
template <class E>
class Unexpected {
  public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

  private:
    E error_;
};

// The argument's type is decayed, so a reference argument yields an Unexpected that holds its own
// copied or moved value.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// Holds the value at variant index 0 and the error at index 1; has_value and every accessor decide
// by that index.
template <class T, class E>
class [[nodiscard]] Expected {
  public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : storage_(std::in_place_index<0>) {}

    // Excluding Expected and Unexpected<E> keeps copies and errors off this path, so they reach
    // the copy constructor or the error constructor instead.
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::decay_t<U>, Expected>)&&(
        !std::is_same_v<std::decay_t<U>, Unexpected<E>>)Expected(U&& value)
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
    Expected(Unexpected<E> error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Expected*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(checked_value()); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

    template <class U>
    T value_or(U&& fallback) const& {
        // Returns a copy of the value, or the fallback converted to T when an error is held.
        return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    // The assert only fires in builds without NDEBUG; otherwise std::get throws
    // std::bad_variant_access when the other alternative is held.
    T& checked_value() {
        assert(has_value());
        return std::get<0>(storage_);
    }
    E& checked_error() {
        assert(!has_value());
        return std::get<1>(storage_);
    }

    std::variant<T, E> storage_;
};

// Success carries no value here, so an empty optional error means success and a
// default-constructed Expected succeeds.
template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    Expected(Unexpected<E> error) : error_(std::in_place, std::move(error).error()) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // Only checks that no error is held; there is nothing to return.
    void value() const { assert(has_value()); }

    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

  private:
    std::optional<E> error_;
};

}  // namespace util
