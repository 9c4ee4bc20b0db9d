// Differential fuzzing of the count conversion: every input must convert to
// the value that the independent model gives.

#include "count.hpp"
#include "count_model.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(data[i]);
    }
    // argv delivers NUL-terminated strings; c_str() is what the program sees.
    const std::int32_t converted = flipper::parse_count(text.c_str());
    const std::int32_t expected = flipper::model::count(text);
    if (converted != expected) {
        std::fprintf(stderr, "parse_count gave %d where the model gives %d\n", converted, expected);
        std::abort();
    }
    return 0;
}
