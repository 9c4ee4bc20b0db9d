// flipper's run with each tick made another way: `flipper_reference KIND
// [COUNT]`, KIND direct, table or inline (reference.hpp), COUNT read as
// flipper reads it. The same two objects one after the other and the same
// tick loop, so that timing these beside flipper shows what the virtual call
// itself costs. Exits 2 for a KIND it does not know.

#include "reference.hpp"
#include "count.hpp"
#include "run.hpp"

#include <cstdint>

namespace {

using flipper::bench::Kind;

template <Kind K>
void both_phases(std::int32_t count) noexcept
{
    auto first = flipper::bench::make_object<false>();
    flipper::bench::send_reference_ticks<K, false>(*flipper::hide_dynamic_type(&first), count);
    auto second = flipper::bench::make_object<true>();
    flipper::bench::send_reference_ticks<K, true>(*flipper::hide_dynamic_type(&second), count);
}

} // namespace

int main(int argc, char** argv)
{
    Kind kind{};
    if (argc < 2 || !flipper::bench::kind_from_name(argv[1], kind)) {
        return 2;
    }
    // The count as flipper reads its command line, with the kind in place of the program's name.
    const std::int32_t count = flipper::iterations_from_args(argc - 1, argv + 1);
    switch (kind) {
    case Kind::direct:
        both_phases<Kind::direct>(count);
        break;
    case Kind::table:
        both_phases<Kind::table>(count);
        break;
    case Kind::inline_update:
        both_phases<Kind::inline_update>(count);
        break;
    }
    return 0;
}
