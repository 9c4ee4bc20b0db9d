/*
 * Turns a lone command-line argument into a 32-bit tick count, wrapping on overflow.
 */
#include "count.hpp"

namespace flipper {

namespace {

constexpr bool is_space(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

} // namespace

std::int32_t parse_count(const char* text) noexcept
{
    while (is_space(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (negative || *text == '+') {
        ++text;
    }
    // Unsigned, so that the wrap modulo 2^32 is defined behaviour.
    std::uint32_t value = 0;
    for (; is_digit(*text); ++text) {
        value = value * 10U + static_cast<std::uint32_t>(*text - '0');
    }
    if (negative) {
        // For "-2147483648" the value is 2^31, which this leaves as it is and the cast reads as
        // INT32_MIN.
        value = 0U - value;
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t iterations_from_args(int argc, const char* const* argv) noexcept
{
    // argc can be 0, so argv[1] is read only once argc is known to be 2.
    return argc == 2 ? parse_count(argv[1]) : 1;
}

} // namespace flipper
