#pragma once

// An event dispatcher with several listeners, some of them also sinks (a second base) or audited (a virtual
// base): calls through each base go through the thunks that adjust `this`.

#include <vector>

namespace ev {

struct Event {
    int kind;
    long value;
};

class Listener {
  public:
    virtual ~Listener() = default;
    virtual void on_event(const Event& event) = 0;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void flush() = 0;
};

class Counter : public Listener {
  public:
    void on_event(const Event& event) override;
    long seen = 0;
};

/// A listener and a sink: called through a Sink, its flush is entered through a thunk that adjusts `this`.
class Recorder : public Listener, public Sink {
  public:
    void on_event(const Event& event) override;
    void flush() override;
    long total = 0;
    long flushed = 0;
};

/// A counter that is a sink too, so that a call through a Sink has two overrides to choose from: with one,
/// a compiler that sees the whole program may call it directly.
class Batch : public Counter, public Sink {
  public:
    void flush() override;
    long batches = 0;
};

/// A listener through a virtual base, whose calls through a Listener go through a virtual thunk.
class Audited : public virtual Listener {
  public:
    void on_event(const Event& event) override;
    long audited = 0;
};

class Dispatcher {
  public:
    void add(Listener* listener) { listeners_.push_back(listener); }
    void send(const Event& event) const;

  private:
    std::vector<Listener*> listeners_;
};

} // namespace ev
