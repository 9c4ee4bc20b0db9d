/*
 * Listeners tally the events they get, and a dispatcher hands each event to its listeners in the
 * order they were added.
 */
#include "events.hpp"

#include "../opaque.hpp"

#include <algorithm>

namespace ev {

void Counter::on_event(const Event& /*event*/)
{
    ++seen;
}

void Recorder::on_event(const Event& event)
{
    total += event.value;
}

void Recorder::flush()
{
    ++flushed;
}

void Batch::flush()
{
    // Moves the count into the total, so no event is counted by two flushes.
    batches += seen;
    seen = 0;
}

void Audited::on_event(const Event& event)
{
    audited += event.kind;
}

void Dispatcher::send(const Event& event) const
{
    std::for_each(listeners_.begin(), listeners_.end(), [&event](Listener* listener) {
        examples::opaque(listener)->on_event(event); // call: on_event; expect: full dispatch
    });
}

} // namespace ev
