/* The whole-process C reference: the flipper run, in C, with a table of
 * function pointers in place of virtual calls. Same command line. */
#include "c_dispatch.h"

#include <stdlib.h>

static int32_t parse_count(const char* s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    const bool negative = *s == '-';
    if (negative || *s == '+') {
        ++s;
    }
    uint32_t value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = value * 10U + (uint32_t)(*s - '0');
    }
    return (int32_t)(negative ? 0U - value : value);
}

static struct c_flipper* hide(struct c_flipper* f)
{
    __asm__ volatile("" : "+r"(f));
    return f;
}

int main(int argc, char** argv)
{
    const int32_t count = argc == 2 ? parse_count(argv[1]) : 1;
    struct c_flipper* f = malloc(sizeof *f);
    if (f == NULL) {
        return 1;
    }
    c_flipper_init(f, true);
    c_send_ticks(hide(f), count);
    free(f);
    f = malloc(sizeof *f);
    if (f == NULL) {
        return 1;
    }
    c_periodic_flipper_init(f, true, 3);
    c_send_ticks(hide(f), count);
    free(f);
    return 0;
}
