/*
 * Checks the state and the tick count that flippers show after each tick, called directly or
 * through a base reference. The periodic cases cover an ordinary period, periods of 1 and below,
 * and very long ones. A probe derived from the periodic flipper shows that deleting through a base
 * pointer runs the derived destructor.
 */
#include "flipper.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace flipper {
namespace {

TEST(Flipper, InvertsOnEveryTick)
{
    Flipper flipper{true};
    for (const bool expected : {false, true, false, true, false}) {
        flipper.tick();
        EXPECT_EQ(flipper.state(), expected);
    }
}

TEST(Flipper, StartsFromTheGivenState)
{
    Flipper flipper{false};
    EXPECT_FALSE(flipper.state());
    EXPECT_TRUE(flipper.tick().state());
}

TEST(Flipper, ChainedTicksActOnTheSameObject)
{
    Flipper flipper{true};
    // Two inversions cancel out, so the state is true again, and the address shows that each tick
    // returned the object itself.
    Flipper& same = flipper.tick().tick();
    EXPECT_EQ(&same, &flipper);
    EXPECT_TRUE(flipper.state());

    PeriodicFlipper periodic{true, 3};
    // Binds without a cast because the override narrows the return type to PeriodicFlipper&.
    PeriodicFlipper& also_same = periodic.tick().tick().tick();
    EXPECT_EQ(&also_same, &periodic);
    EXPECT_FALSE(periodic.state());
    EXPECT_EQ(periodic.ticks(), 0);
}

TEST(PeriodicFlipper, InvertsOnEveryThirdTick)
{
    PeriodicFlipper flipper{true, 3};
    ASSERT_EQ(flipper.period(), 3);
    ASSERT_EQ(flipper.ticks(), 0);
    struct After {
        bool state;
        std::int32_t ticks;
    };
    // Seven ticks span two whole periods and the start of a third: the state inverts at ticks 3
    // and 6, where the count returns to 0.
    const std::vector<After> expected{{true, 1},  {true, 2}, {false, 0}, {false, 1},
                                      {false, 2}, {true, 0}, {true, 1}};
    for (std::size_t n = 0; n < expected.size(); ++n) {
        flipper.tick();
        EXPECT_EQ(flipper.state(), expected[n].state) << "after tick " << n + 1;
        EXPECT_EQ(flipper.ticks(), expected[n].ticks) << "after tick " << n + 1;
        EXPECT_EQ(flipper.period(), 3);
    }
}

TEST(PeriodicFlipper, DispatchesThroughABaseReference)
{
    PeriodicFlipper periodic{true, 3};
    Flipper& base = periodic;
    base.tick();
    base.tick();
    EXPECT_TRUE(base.state());
    base.tick();
    EXPECT_FALSE(base.state());
}

class ShortPeriod : public testing::TestWithParam<std::int32_t> {};

TEST_P(ShortPeriod, InvertsOnEveryTick)
{
    // Each tick raises the count from 0 to 1 before comparing, and 1 >= period holds for all of
    // these periods, so the flipper inverts and resets every time.
    PeriodicFlipper flipper{true, GetParam()};
    bool expected = true;
    for (int n = 0; n < 4; ++n) {
        flipper.tick();
        expected = !expected;
        EXPECT_EQ(flipper.state(), expected);
        EXPECT_EQ(flipper.ticks(), 0);
    }
}

// GoogleTest allows only letters, digits and underscores in these names, so -1 has to be spelled
// out. The last branch takes every other value; a further period needs its own branch, or its name
// would repeat Int32Min.
INSTANTIATE_TEST_SUITE_P(Periods, ShortPeriod, testing::Values(1, 0, -1, INT32_MIN),
                         [](const testing::TestParamInfo<std::int32_t>& row) {
                             return row.param == 1    ? std::string{"One"}
                                    : row.param == 0  ? std::string{"Zero"}
                                    : row.param == -1 ? std::string{"MinusOne"}
                                                      : std::string{"Int32Min"};
                         });

TEST(PeriodicFlipper, LongestPeriodTakesItsFirstTickWithoutFlipping)
{
    PeriodicFlipper flipper{true, INT32_MAX};
    flipper.tick();
    EXPECT_EQ(flipper.ticks(), 1);
    EXPECT_TRUE(flipper.state());
}

// A count of ticks too large for 16 bits: a narrower `ticks` would never reach the period.
TEST(PeriodicFlipper, LongPeriodCountsEveryTick)
{
    constexpr std::int32_t period = 40'000;
    PeriodicFlipper flipper{true, period};
    // Counting from 1 sends 39,999 ticks, one short of the period, so that the single tick after
    // the loop is the one that inverts.
    for (std::int32_t n = 1; n < period; ++n) {
        flipper.tick();
    }
    EXPECT_TRUE(flipper.state());
    EXPECT_EQ(flipper.ticks(), period - 1);
    flipper.tick();
    EXPECT_FALSE(flipper.state());
    EXPECT_EQ(flipper.ticks(), 0);
}

/// Records its own destruction, to show what a release through `Flipper*` reaches.
class DestructionProbe final : public PeriodicFlipper {
  public:
    // Keeps a reference to the caller's flag, which must outlive the probe because the destructor
    // writes to it.
    explicit DestructionProbe(bool& destroyed) : PeriodicFlipper{true, 3}, destroyed_{destroyed} {}
    DestructionProbe(const DestructionProbe&) = delete;
    DestructionProbe& operator=(const DestructionProbe&) = delete;
    DestructionProbe(DestructionProbe&&) = delete;
    DestructionProbe& operator=(DestructionProbe&&) = delete;
    ~DestructionProbe() override { destroyed_ = true; }

  private:
    bool& destroyed_;
};

TEST(PeriodicFlipper, IsReleasedWholeThroughAFlipperPointer)
{
    bool destroyed = false;
    // The conversion to unique_ptr<Flipper> makes the release a delete through Flipper*, which
    // reaches the probe only because that destructor is virtual.
    std::unique_ptr<Flipper> flipper = std::make_unique<DestructionProbe>(destroyed);
    flipper->tick();
    // Destroys the probe here, since the flag is read before the pointer would leave scope.
    flipper.reset();
    EXPECT_TRUE(destroyed);
}

} // namespace
} // namespace flipper
