#pragma once

#include <cstdint>

namespace flipper {

/// Converts `text` (NUL-terminated) to a tick count, never failing: skips
/// leading tab, LF, VT, FF, CR and space, takes one optional '+' or '-', reads
/// ASCII digits up to the first other character in 32-bit arithmetic that
/// wraps modulo 2^32, negates the value after a '-', and reads the result as
/// two's complement. Text without digits gives 0.
[[nodiscard]] std::int32_t parse_count(const char* text) noexcept;

/// The tick count a command line asks for: its one argument converted by
/// `parse_count` when exactly one follows the program name, otherwise 1.
[[nodiscard]] std::int32_t iterations_from_args(int argc, const char* const* argv) noexcept;

} // namespace flipper
