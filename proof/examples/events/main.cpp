// events COUNT [LISTENERS]: sends COUNT events to the listeners that LISTENERS names, one a letter: c a
// counter, r a recorder, b a batch, a an audited listener; then flushes the sinks among them.

#include "../opaque.hpp"
#include "events.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 10;
    const std::string_view names = argc > 2 ? argv[2] : "crba";
    std::vector<std::unique_ptr<ev::Listener>> owned;
    std::vector<ev::Sink*> sinks;
    ev::Dispatcher dispatcher;
    for (const char c : names) {
        if (c == 'c') {
            owned.push_back(std::make_unique<ev::Counter>());
        } else if (c == 'r') {
            auto recorder = std::make_unique<ev::Recorder>();
            sinks.push_back(recorder.get());
            owned.push_back(std::move(recorder));
        } else if (c == 'b') {
            auto batch = std::make_unique<ev::Batch>();
            sinks.push_back(batch.get());
            owned.push_back(std::move(batch));
        } else if (c == 'a') {
            owned.push_back(std::make_unique<ev::Audited>());
        } else {
            continue;
        }
        dispatcher.add(owned.back().get());
    }
    for (long n = 0; n < count; ++n) {
        dispatcher.send(ev::Event{static_cast<int>(n % 3), n});
        for (ev::Sink* sink : sinks) {
            examples::opaque(sink)->flush(); // call: flush; expect: full dispatch
        }
    }
    std::printf("%zu listeners, %zu sinks\n", owned.size(), sinks.size());
    return 0;
}
