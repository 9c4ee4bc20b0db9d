/* The C reference for the per-tick figures: the same two field updates,
 * dispatched through a table of function pointers, in a count-up loop. */
#ifndef FLIPPER_BENCH_C_DISPATCH_H
#define FLIPPER_BENCH_C_DISPATCH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct c_flipper;

/** One tick of a C flipper. */
typedef void (*c_tick_fn)(struct c_flipper*);

/** A flipper in C: its operations table and its fields. */
struct c_flipper {
    const c_tick_fn* ops;
    bool state;
    int32_t period;
    int32_t ticks;
};

/** Makes `f` a flipper holding `state` that inverts on every tick. */
void c_flipper_init(struct c_flipper* f, bool state);

/** Makes `f` a flipper holding `state` that inverts on every `period`-th tick. */
void c_periodic_flipper_init(struct c_flipper* f, bool state, int32_t period);

/** Calls `f`'s tick through its table `count` times, counting up. */
void c_send_ticks(struct c_flipper* f, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
