// Differential fuzzing of the count conversion: every input must convert to
// the value that the independent model gives.

#include "count.hpp"
#include "count_model.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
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
        std::cerr << "parse_count gave " << converted << " where the model gives " << expected << '\n';
        std::abort();
    }
    return 0;
}
