#pragma once

#include <cstdint>

namespace flipper {

/// A boolean that inverts itself on every tick.
class Flipper {
  public:
    /// A flipper holding `state`.
    explicit Flipper(bool state) noexcept : state_{state} {}

    Flipper(const Flipper&) = delete;
    Flipper& operator=(const Flipper&) = delete;
    Flipper(Flipper&&) = delete;
    Flipper& operator=(Flipper&&) = delete;

    /// Virtual, so that any flipper is released whole through a `Flipper*`.
    virtual ~Flipper();

    /// Inverts `state`; returns this flipper.
    virtual Flipper& tick() noexcept;

    /// The current value.
    [[nodiscard]] bool state() const noexcept { return state_; }

  protected:
    /// Inverts `state`.
    void invert() noexcept { state_ = !state_; }

  private:
    bool state_;
};

/// A flipper that inverts its state only on every `period`-th tick.
class PeriodicFlipper : public Flipper {
  public:
    /// A flipper holding `state` that inverts it once every `period` ticks;
    /// a `period` below 1 inverts on every tick.
    PeriodicFlipper(bool state, std::int32_t period) noexcept : Flipper{state}, period_{period} {}

    PeriodicFlipper(const PeriodicFlipper&) = delete;
    PeriodicFlipper& operator=(const PeriodicFlipper&) = delete;
    PeriodicFlipper(PeriodicFlipper&&) = delete;
    PeriodicFlipper& operator=(PeriodicFlipper&&) = delete;

    ~PeriodicFlipper() override;

    /// Counts the tick; when `ticks` reaches `period`, inverts `state` and
    /// restarts the count at 0. Returns this flipper.
    PeriodicFlipper& tick() noexcept override;

    /// Ticks per inversion, fixed at construction.
    [[nodiscard]] std::int32_t period() const noexcept { return period_; }

    /// Ticks counted since the last inversion: from 0 to `period` - 1 when
    /// `period` >= 1.
    [[nodiscard]] std::int32_t ticks() const noexcept { return ticks_; }

  private:
    std::int32_t period_;
    std::int32_t ticks_ = 0;
};

} // namespace flipper
