#pragma once

#include <cstdint>
#include <string_view>

namespace flipper::model {

/// The count conversion stated a second way, to check `parse_count` against:
/// membership in written-out character sets, 64-bit arithmetic reduced modulo
/// 2^32 at every digit, and the signed reading done by comparison. `text`
/// ends at its end or at its first NUL, whichever comes first.
inline std::int32_t count(std::string_view text)
{
    constexpr std::int64_t modulus = std::int64_t{1} << 32;
    constexpr std::string_view spaces{"\t\n\v\f\r "};
    constexpr std::string_view digits{"0123456789"};

    text = text.substr(0, text.find('\0'));
    std::size_t at = text.find_first_not_of(spaces);
    if (at == std::string_view::npos) {
        return 0;
    }
    text.remove_prefix(at);

    std::int64_t sign = 1;
    if (text.starts_with('+') || text.starts_with('-')) {
        sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
    }

    std::int64_t value = 0;
    for (const char c : text) {
        const std::size_t digit = digits.find(c);
        if (digit == std::string_view::npos) {
            break;
        }
        value = (value * 10 + static_cast<std::int64_t>(digit)) % modulus;
    }
    value = (sign * value + modulus) % modulus;
    return static_cast<std::int32_t>(value >= modulus / 2 ? value - modulus : value);
}

} // namespace flipper::model
