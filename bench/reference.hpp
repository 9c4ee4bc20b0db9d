#pragma once

// The reference family: flipper's two tick bodies on bare fields, and the
// three other ways of making a tick that the benchmarks time beside the
// virtual call, each sent by flipper's own tick loop (`repeat_ticks`).
//   direct  a call to a function that is neither virtual nor inlined
//   table   a call through a C-style table of function pointers that the
//           object points to, as C code dispatches
//   inline  no call: the update itself, after which every store must reach
//           memory, as it does before a call

#include "run.hpp"

#include <cstdint>
#include <string_view>

namespace flipper::bench {

/// A flipper's fields without its class: what the references update.
struct Fields {
    bool state = true;
    std::int32_t period = 3;
    std::int32_t ticks = 0;
};

/// A `Flipper`'s tick (Periodic false) or a `PeriodicFlipper`'s (true), on bare fields.
template <bool Periodic>
inline void update(Fields& f) noexcept
{
    if constexpr (Periodic) {
        f.ticks += 1;
        if (f.ticks >= f.period) {
            f.state = !f.state;
            f.ticks = 0;
        }
    } else {
        f.state = !f.state;
    }
}

/// Makes the compiler finish every store before it and forget what memory
/// holds, as a call it cannot see into would.
inline void memory_barrier() noexcept
{
    asm volatile("" : : : "memory");
}

struct Object;

/// The operations of a C-style object: its tick, by pointer.
struct Operations {
    void (*tick)(Object&) noexcept;
};

/// A C-style object: its operations table and its fields.
struct Object {
    const Operations* ops = nullptr;
    Fields fields;
};

/// `update` behind a call that is never inlined.
template <bool Periodic>
[[gnu::noinline]] inline void direct_tick(Object& o) noexcept
{
    update<Periodic>(o.fields);
}

/// `update` as a table entry.
template <bool Periodic>
void table_tick(Object& o) noexcept
{
    update<Periodic>(o.fields);
}

/// The table of a `Flipper`-like (false) or `PeriodicFlipper`-like (true) object.
template <bool Periodic>
inline constexpr Operations operations{table_tick<Periodic>};

/// The ways of making a tick.
enum class Kind { direct, table, inline_update };

/// The kind a name (direct, table, inline) stands for; false when it names none.
inline bool kind_from_name(std::string_view name, Kind& kind) noexcept
{
    if (name == "direct") {
        kind = Kind::direct;
    } else if (name == "table") {
        kind = Kind::table;
    } else if (name == "inline") {
        kind = Kind::inline_update;
    } else {
        return false;
    }
    return true;
}

/// Sends `count` ticks made the `K` way to `o`, through flipper's tick loop.
template <Kind K, bool Periodic>
void send_reference_ticks(Object& o, std::int32_t count) noexcept
{
    if constexpr (K == Kind::table) {
        repeat_ticks(count, [&o] { o.ops->tick(o); });
    } else if constexpr (K == Kind::direct) {
        repeat_ticks(count, [&o] { direct_tick<Periodic>(o); });
    } else {
        repeat_ticks(count, [&o] {
            update<Periodic>(o.fields);
            memory_barrier();
        });
    }
}

/// A fresh object of the `Flipper`-like (false) or `PeriodicFlipper`-like (true) kind.
template <bool Periodic>
[[nodiscard]] inline Object make_object() noexcept
{
    return Object{&operations<Periodic>, Fields{}};
}

} // namespace flipper::bench
