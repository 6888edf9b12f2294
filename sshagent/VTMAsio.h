#pragma once
// Boost.Asio, included the one way that compiles here: Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, which GCC 12 in C++20 mode does not pull in by itself.
#include <utility>

#include <boost/asio.hpp>
