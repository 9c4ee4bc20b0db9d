/*
 * Each init function points the object at a one-entry static table, and c_send_ticks calls entry 0
 * through it, so an init must come first.
 */
#include "c_dispatch.h"

static void flip(struct c_flipper* f)
{
    f->state = !f->state;
}

static void periodic_flip(struct c_flipper* f)
{
    f->ticks += 1;
    /* With period 3, ticks goes 1, 2, 3, then state inverts and ticks restarts at 0; a period of 1
       or less inverts every time. */
    if (f->ticks >= f->period) {
        f->state = !f->state;
        f->ticks = 0;
    }
}

static const c_tick_fn flipper_ops[] = {flip};
static const c_tick_fn periodic_flipper_ops[] = {periodic_flip};

void c_flipper_init(struct c_flipper* f, bool state)
{
    f->ops = flipper_ops;
    f->state = state;
    f->period = 0;
    f->ticks = 0;
}

void c_periodic_flipper_init(struct c_flipper* f, bool state, int32_t period)
{
    f->ops = periodic_flipper_ops;
    f->state = state;
    f->period = period;
    f->ticks = 0;
}

void c_send_ticks(struct c_flipper* f, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        f->ops[0](f);
    }
}
