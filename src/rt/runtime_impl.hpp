// Template definitions of runtime.hpp.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace rt {

template <class T>
Task<std::optional<T>> with_timeout(Clock::duration limit, Task<T> task) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(task) || sleep_for(limit));
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
}

inline Task<bool> with_timeout(Clock::duration limit, Task<void> task) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(task) || sleep_for(limit));
    co_return result.index() == 0;
}

}  // namespace rt
