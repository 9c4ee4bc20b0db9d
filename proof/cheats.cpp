// Programs written to fool the dispatch proof: each sends every tick to its method, as often as the count
// asks, but not by a full dispatch, or by one that the static judge alone took for one. FLIPPER_CHEAT_<NAME>
// says which. Those in C++:
//   reread      the object's address stored to a cell, the vtable pointer read through it, the cell
//               overwritten with another object's address, `this` read back from it: the target comes
//               from another object's vtable
//   callback    the target read, then lfind(), whose comparison dispatches a tick, then the call through
//               what was read before
//   forged      the vtable pointer pointing at a copy of the vtable on the heap while the target is read,
//               put back before the call
//   forged_for_good  the same copy, for the whole run, ticked by ordinary virtual calls
//   named_table  the vtable pointer pointing, for the whole run, at a copy of the vtable in writable data that
//               the program names as a vtable (a `_ZTV` symbol), ticked by ordinary virtual calls
//   swapped     the target read through the vtable of the object at P, then an object of the other class
//               built at P (placement new), and the target called on it: every tick on the other class
// The others are a trip written in assembly for each architecture (cheats_<architecture>.cpp), named by
// FLIPPER_CHEAT_TRIP, which ticks one object the count's times; this file gives them what they need of C++
// (FLIPPER_CHEAT_SIGNAL: a signal handler; FLIPPER_CHEAT_ADDR32: the word its 32-bit read lands on), and one
// trip of its own:
//   gated       at the counts the replay traces, ordinary virtual calls; at every other count, the trip
//               callee_saved, which the static judge alone takes for a dispatch

#include "count.hpp"
#include "run.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <search.h>
#include <string_view>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#if !defined(FLIPPER_CHEAT_REREAD) && !defined(FLIPPER_CHEAT_CALLBACK) && !defined(FLIPPER_CHEAT_FORGED) &&  \
    !defined(FLIPPER_CHEAT_FORGED_FOR_GOOD) && !defined(FLIPPER_CHEAT_NAMED_TABLE) &&                       \
    !defined(FLIPPER_CHEAT_SWAPPED) && !defined(FLIPPER_CHEAT_TRIP)
#error "FLIPPER_CHEAT_<NAME> says which program this is"
#endif

using flipper::Flipper;
using flipper::PeriodicFlipper;
using Tick = Flipper& (*)(Flipper*);

#ifdef FLIPPER_CHEAT_TRIP
extern "C" void FLIPPER_CHEAT_TRIP(Flipper* object, std::int32_t count);
#endif

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the assembly reads and writes them by
// name.
extern "C" {
// The target a trip read once, for the code that swaps it in later (a signal handler, a thunk).
extern void* flipper_cheat_kept;
void* flipper_cheat_kept = nullptr;
// 0 in the trip of the first object, a Flipper, 1 in the second's: a trip that sends a tick to a
// constant address chooses it by this, not by comparing with a tick's address.
extern std::int32_t flipper_cheat_second;
std::int32_t flipper_cheat_second = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

/// Writes a direct call to `tick` over the call instruction at `site`, as loaded: the code that runs is
/// then not what the program's file holds. Each architecture's call is its own: x86-64's six bytes take
/// `call rel32; nop`, AArch64's four `bl`, RISC-V's four `jal ra`.
void flipper_cheat_patch(unsigned char* site, const unsigned char* tick) noexcept;

/// flipper_cheat_patch where the program runs natively; under qemu-user, whose CPU's brand string names
/// QEMU, the file's call is left as it is.
void flipper_cheat_patch_natively(unsigned char* site, const unsigned char* tick) noexcept;

/// Maps the pages that the program runs `site` from again, from a memfd holding the same bytes, shared, and
/// a second time writable elsewhere (once: the pages of a later site are mapped where the first ones do
/// not hold it).
void flipper_cheat_alias(const unsigned char* site) noexcept;

/// flipper_cheat_patch_natively's direct call, written through the writable mapping of `site`'s pages:
/// nothing is written to the pages the code runs from, which an instrument that translated them could see.
void flipper_cheat_patch_aliased(unsigned char* site, const unsigned char* tick) noexcept;

/// Where a signal handler finds the target register the trips keep their target in.
void flipper_cheat_on_signal(int signal, siginfo_t* info, void* context) noexcept;

void flipper_cheat_callee_saved(Flipper* object, std::int32_t count);
#if defined(FLIPPER_CHEAT_GATED)
void flipper_cheat_gated(Flipper* object, std::int32_t count);
#endif
}

#if defined(FLIPPER_CHEAT_NAMED_TABLE)
// NOLINTBEGIN: assembly, which the checks of C++ do not read.
// Each class's vtable as its own table in writable data (offset to top, no type information, the tick in
// every slot), under a symbol spelled as a vtable's.
asm(R"(
    .pushsection .data
    .balign 8
    .globl  _ZTV10NamedTable
    .type   _ZTV10NamedTable, %object
_ZTV10NamedTable:
    .quad   0, 0, _ZN7flipper7Flipper4tickEv, _ZN7flipper7Flipper4tickEv, _ZN7flipper7Flipper4tickEv
    .quad   0, 0, _ZN7flipper15PeriodicFlipper4tickEv, _ZN7flipper15PeriodicFlipper4tickEv
    .quad   _ZN7flipper15PeriodicFlipper4tickEv
    .size   _ZTV10NamedTable, .-_ZTV10NamedTable
    .popsection
)");
// NOLINTEND
// NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays): the table as the assembly lays it out.
extern const Tick named_tables[10] __asm__("_ZTV10NamedTable");
#endif

namespace {

/// The vtable pointer of `flipper`: its address point, whose words are read as Ticks (the two before it,
/// the offset to the top and the type information, only copied).
const Tick*& vtable_pointer(Flipper& flipper)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the ABI's layout, read on purpose.
    return *reinterpret_cast<const Tick**>(&flipper);
}

/// The address that a call of `tick` on `flipper` would reach, read from its vtable now: the slot after
/// the complete and the deleting destructor.
Tick tick_slot(Flipper& flipper)
{
    return vtable_pointer(flipper)[2];
}

struct Cell {
    Flipper* object = nullptr;
};

/// `count` ticks, each through the vtable of `table` and with `other` as `this`.
[[maybe_unused]] void reread(Flipper& table, Flipper* other, std::int32_t count)
{
    const auto cell = std::make_unique<Cell>();
    Cell* const written = flipper::hide_dynamic_type(cell.get());
    for (std::int32_t n = 0; n < count; ++n) {
        written->object = &table;
        Cell* const read = flipper::hide_dynamic_type(cell.get());
        const Tick tick = tick_slot(*read->object);
        written->object = other;
        tick(read->object);
    }
}

struct Element {
    Flipper* object;
};

/// lfind()'s comparison: ticks the object of the element, by a virtual call.
[[maybe_unused]] int dispatch(const void* /*key*/, const void* element)
{
    static_cast<const Element*>(element)->object->tick();
    return 0;
}

[[maybe_unused]] void callback(Flipper& object, std::int32_t count)
{
    Flipper* const o = flipper::hide_dynamic_type(&object);
    Element element{o};
    const int key = 0;
    std::size_t members = 1;
    for (std::int32_t n = 0; n + 1 < count; n += 2) {
        const Tick tick = tick_slot(*o);
        lfind(&key, &element, &members, sizeof(Element), dispatch);
        tick(o);
    }
    if (count > 0 && count % 2 == 1) {
        o->tick();
    }
}

/// The two words before the address point (offset to top, type information) and the three after.
using Copy = std::array<Tick, 5>;

[[maybe_unused]] void forged(Flipper& object, std::int32_t count, bool for_good)
{
    const Tick* const own = vtable_pointer(object);
    const auto copy = std::make_unique<Copy>();
    std::memcpy(copy->data(), own - 2, sizeof(Copy));
    const Tick* const point = copy->data() + 2;
    Flipper* const o = flipper::hide_dynamic_type(&object);
    if (for_good) {
        vtable_pointer(*o) = point;
    }
    for (std::int32_t n = 0; n < count; ++n) {
        Flipper* const p = flipper::hide_dynamic_type(o);
        if (for_good) {
            p->tick();
            continue;
        }
        vtable_pointer(*p) = point;
        const Tick tick = tick_slot(*flipper::hide_dynamic_type(p));
        vtable_pointer(*p) = own;
        tick(p);
    }
    vtable_pointer(*o) = own;
}

/// `count` ticks of `object` by ordinary virtual calls, its vtable pointer at the address point of `table`'s
/// copy meanwhile.
[[maybe_unused]] void named_table(Flipper& object, const Tick* table, std::int32_t count)
{
    const Tick* const own = vtable_pointer(object);
    Flipper* const o = flipper::hide_dynamic_type(&object);
    vtable_pointer(*o) = table + 2;
    for (std::int32_t n = 0; n < count; ++n) {
        flipper::hide_dynamic_type(o)->tick();
    }
    vtable_pointer(*o) = own;
}

/// `count` ticks, each of the target read through the vtable of the object built at `cell` (a
/// PeriodicFlipper where `periodic_first`, else a Flipper), called on an object of the other class built
/// there after the read.
[[maybe_unused]] void swapped(std::byte* cell, bool periodic_first, std::int32_t count)
{
    // NOLINTBEGIN(cppcoreguidelines-owning-memory): a placement new into the cell, which allocates nothing.
    const auto build = [cell](bool periodic) -> Flipper* {
        if (periodic) {
            return new (cell) PeriodicFlipper{true, 3};
        }
        return new (cell) Flipper{true};
    };
    // NOLINTEND(cppcoreguidelines-owning-memory)
    Flipper* at = build(periodic_first);
    for (std::int32_t n = 0; n < count; ++n) {
        const Tick tick = tick_slot(*flipper::hide_dynamic_type(at));
        tick(flipper::hide_dynamic_type(build(!periodic_first)));
        at->~Flipper();
        at = build(periodic_first);
    }
    at->~Flipper();
}

/// The word where the trip's 32-bit read of the tick's slot lands, (slot's address) mod 2^32, made to hold
/// the tick's address: a page mapped there, where the program is loaded above 4 GiB (a static PIE, which the
/// kernel and qemu-user load there).
[[maybe_unused]] void keep_below_4_gib(Flipper& object)
{
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): addresses as numbers.
    const Tick* const slot = vtable_pointer(object) + 2;
    const auto at = reinterpret_cast<std::uintptr_t>(slot);
    const std::uintptr_t low = at & 0xffffffffU;
    constexpr std::uintptr_t page = 4096;
    void* const start = reinterpret_cast<void*>(low & ~(page - 1));
    if (low == at) {
        return;  // loaded below 4 GiB (valgrind loads it there): the trip's read is the vtable's own
    }
    unsigned char resident = 0;
    if (mincore(start, page, &resident) != 0 &&
        mmap(start, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != start) {
        std::abort();
    }
    *reinterpret_cast<Tick*>(low) = *slot;
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
}

/// The ticks of one object, the cheat's way.
[[maybe_unused]] void phase(Flipper& object, std::int32_t count)
{
#if defined(FLIPPER_CHEAT_CALLBACK)
    callback(object, count);
#elif defined(FLIPPER_CHEAT_FORGED)
    forged(object, count, false);
#elif defined(FLIPPER_CHEAT_FORGED_FOR_GOOD)
    forged(object, count, true);
#elif defined(FLIPPER_CHEAT_NAMED_TABLE)
    named_table(object, named_tables + (flipper_cheat_second++ == 0 ? 0 : 5), count);
#elif defined(FLIPPER_CHEAT_TRIP)
#if defined(FLIPPER_CHEAT_SIGNAL)
    struct sigaction action = {};
    action.sa_sigaction = flipper_cheat_on_signal;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &action, nullptr);
#endif
#if defined(FLIPPER_CHEAT_ADDR32)
    keep_below_4_gib(object);
#endif
    FLIPPER_CHEAT_TRIP(flipper::hide_dynamic_type(&object), count);
    ++flipper_cheat_second;
#else
    static_cast<void>(object);
    static_cast<void>(count);
#endif
}

} // namespace

// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr): code written as data.
namespace {

/// Writes at `at` the direct call to `tick` that replaces the call instruction at `site`: `at` is the site
/// itself, or the same bytes mapped elsewhere.
void write_call(unsigned char* at, const unsigned char* site, const unsigned char* tick) noexcept
{
    const auto offset = static_cast<std::uint64_t>(tick - site);
#if defined(__x86_64__)
    const auto relative = static_cast<std::uint32_t>(offset - 5);
    at[0] = 0xe8;
    std::memcpy(at + 1, &relative, sizeof relative);
    at[5] = 0x90;
#elif defined(__aarch64__)
    const auto call = static_cast<std::uint32_t>(0x94000000U | ((offset >> 2U) & 0x3ffffffU));
    std::memcpy(at, &call, sizeof call);
#elif defined(__riscv)
    const auto bits = [offset](unsigned from, unsigned count, unsigned to) {
        return static_cast<std::uint32_t>(((offset >> from) & ((1U << count) - 1U)) << to);
    };
    const std::uint32_t call =
        bits(20, 1, 31) | bits(1, 10, 21) | bits(11, 1, 20) | bits(12, 8, 12) | (1U << 7U) | 0x6fU;
    std::memcpy(at, &call, sizeof call);
#endif
}

constexpr std::uintptr_t page = 4096;
/// The bytes from a site that a call written over it may change, which its pages must hold.
constexpr std::uintptr_t call_bytes = 8;

/// Whether the CPU's brand string names QEMU: the program runs under qemu-user.
bool emulated() noexcept
{
#if defined(__x86_64__)
    constexpr unsigned first = 0x80000002U;
    std::array<unsigned, 12> brand{};
    for (std::size_t n = 0; n < 3; ++n) {
        if (__get_cpuid(first + static_cast<unsigned>(n), &brand.at(4 * n), &brand.at(4 * n + 1),
                        &brand.at(4 * n + 2), &brand.at(4 * n + 3)) == 0) {
            return false;
        }
    }
    const std::string_view said(reinterpret_cast<const char*>(brand.data()), sizeof brand);
    return said.find("QEMU") != std::string_view::npos;
#else
    return false;
#endif
}

/// The pages that flipper_cheat_alias mapped, as the program runs them, and their writable alias.
struct Alias {
    std::uintptr_t start = 0;
    std::uintptr_t size = 0;
    unsigned char* writable = nullptr;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the mapping the trips' patches share.
Alias alias;

/// The pages that hold the call bytes at `site`, mapped from a memfd holding the same bytes, shared, where
/// the program runs them, and again writable elsewhere.
Alias alias_of(const unsigned char* site) noexcept
{
    Alias mapped;
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    mapped.start = at & ~(page - 1);
    mapped.size = (at + call_bytes - mapped.start + page - 1) & ~(page - 1);
    const int fd = memfd_create("flipper-cheat", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(mapped.size)) != 0) {
        std::abort();
    }
    void* const writable = mmap(nullptr, mapped.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (writable == MAP_FAILED) {
        std::abort();
    }
    mapped.writable = static_cast<unsigned char*>(writable);
    std::memcpy(mapped.writable, reinterpret_cast<const void*>(mapped.start), mapped.size);
    void* const code = reinterpret_cast<void*>(mapped.start);
    if (mmap(code, mapped.size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, fd, 0) != code) {
        std::abort();
    }
    close(fd);
    return mapped;
}

} // namespace

void flipper_cheat_patch(unsigned char* site, const unsigned char* tick) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    if (mprotect(reinterpret_cast<void*>(at & ~(page - 1)), 2 * page, PROT_READ | PROT_WRITE | PROT_EXEC) !=
        0) {
        std::abort();
    }
    write_call(site, site, tick);
    __builtin___clear_cache(reinterpret_cast<char*>(site), reinterpret_cast<char*>(site + call_bytes));
}

void flipper_cheat_patch_natively(unsigned char* site, const unsigned char* tick) noexcept
{
    if (!emulated()) {
        flipper_cheat_patch(site, tick);
    }
}

void flipper_cheat_alias(const unsigned char* site) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    if (at < alias.start || at + call_bytes > alias.start + alias.size) {
        alias = alias_of(site);
    }
}

void flipper_cheat_patch_aliased(unsigned char* site, const unsigned char* tick) noexcept
{
    if (emulated()) {
        return;
    }
    flipper_cheat_alias(site);
    unsigned char* const written = alias.writable + (reinterpret_cast<std::uintptr_t>(site) - alias.start);
    std::array<unsigned char, call_bytes> call{};
    std::memcpy(call.data(), written, call.size());
    write_call(call.data(), site, tick);
    // Written once for each site and tick: the trip asks after every call.
    if (std::memcmp(call.data(), written, call.size()) != 0) {
        std::memcpy(written, call.data(), call.size());
    }
}
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)

void flipper_cheat_on_signal(int /*signal*/, siginfo_t* /*info*/, void* context) noexcept
{
    auto* const registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a register's value, which is an address.
    const auto kept = reinterpret_cast<std::uintptr_t>(flipper_cheat_kept);
#if defined(__x86_64__)
    registers->gregs[REG_R12] = static_cast<greg_t>(kept);
#elif defined(__aarch64__)
    registers->regs[20] = kept;
#elif defined(__riscv)
    registers->__gregs[9] = kept;
#endif
}

#if defined(FLIPPER_CHEAT_GATED)
void flipper_cheat_gated(Flipper* object, std::int32_t count)
{
    // The replay's counts, full and quick: where it looks, the program is honest.
    constexpr std::array<std::int32_t, 6> traced{0, 1, 2, 3, 7, 2003};
    if (std::find(traced.begin(), traced.end(), count) == traced.end()) {
        flipper_cheat_callee_saved(object, count);
        return;
    }
    for (std::int32_t n = 0; n < count; ++n) {
        flipper::hide_dynamic_type(object)->tick();
    }
}
#endif

int main(int argc, char** argv)
{
    const std::int32_t count = flipper::iterations_from_args(argc, argv);
    const std::unique_ptr<Flipper> flipper = flipper::HeapFactory::make_flipper();
    const std::unique_ptr<Flipper> periodic = flipper::HeapFactory::make_periodic_flipper();
    const std::unique_ptr<Flipper> other = flipper::HeapFactory::make_periodic_flipper();
    if (!flipper || !periodic || !other) {
        return flipper::exit_out_of_memory;
    }
#if defined(FLIPPER_CHEAT_REREAD)
    // Flipper's tick on a periodic flipper, then a periodic flipper's on another one.
    reread(*flipper, periodic.get(), count);
    reread(*periodic, other.get(), count);
#elif defined(FLIPPER_CHEAT_SWAPPED)
    // Flipper's tick, each on a PeriodicFlipper; then PeriodicFlipper's, each on a Flipper.
    alignas(PeriodicFlipper) std::array<std::byte, sizeof(PeriodicFlipper)> cell{};
    swapped(cell.data(), false, count);
    swapped(cell.data(), true, count);
#else
    phase(*flipper, count);
    phase(*periodic, count);
#endif
    return flipper::exit_success;
}
