#include "run.hpp"

#include "row_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace flipper {
namespace {
using flipper::PrintTo;

/// What a run did to its flippers, one letter an event: 'F' or 'P' for the
/// creation of a Flipper or a PeriodicFlipper, '.' for a tick, '~' for a
/// release.
struct Log {
    std::string events;
    int live = 0;
    int most_live = 0;
};

/// A flipper of class `Base` that writes what happens to it into a `Log`.
template <class Base>
class Logged final : public Base {
  public:
    template <class... Args>
    Logged(Log& log, char name, Args... args) : Base{args...}, log_{log}
    {
        log_.events += name;
        log_.most_live = std::max(log_.most_live, ++log_.live);
    }
    Logged(const Logged&) = delete;
    Logged& operator=(const Logged&) = delete;
    Logged(Logged&&) = delete;
    Logged& operator=(Logged&&) = delete;
    ~Logged() override
    {
        log_.events += '~';
        --log_.live;
    }

    Base& tick() noexcept override
    {
        log_.events += '.';
        return Base::tick();
    }

  private:
    Log& log_;
};

/// Creates logged flippers; the creation numbered `failing` (from 1) fails.
class LoggingFactory {
  public:
    explicit LoggingFactory(int failing_creation) : failing_{failing_creation} {}

    [[nodiscard]] const Log& log() const { return log_; }

    std::unique_ptr<Flipper> make_flipper()
    {
        return ++made_ == failing_ ? nullptr : std::make_unique<Logged<Flipper>>(log_, 'F', true);
    }
    std::unique_ptr<Flipper> make_periodic_flipper()
    {
        return ++made_ == failing_ ? nullptr : std::make_unique<Logged<PeriodicFlipper>>(log_, 'P', true, 3);
    }

  private:
    Log log_;
    int failing_;
    int made_ = 0;
};

struct Sequence {
    const char* name;
    std::int32_t iterations;
    int failing;
    int status;
    std::string events;
};

class RunSequence : public testing::TestWithParam<Sequence> {};

TEST_P(RunSequence, CreatesTicksAndReleasesEachFlipperInTurn)
{
    LoggingFactory factory{GetParam().failing};
    EXPECT_EQ(run(GetParam().iterations, factory), GetParam().status);
    EXPECT_EQ(factory.log().events, GetParam().events);
    EXPECT_EQ(factory.log().live, 0);
    EXPECT_LE(factory.log().most_live, 1);
}

const auto sequences = std::to_array<Sequence>({
    {"One", 1, 0, exit_success, "F.~P.~"},
    {"Five", 5, 0, exit_success, "F.....~P.....~"},
    {"Eight", 8, 0, exit_success, "F........~P........~"},
    {"Zero", 0, 0, exit_success, "F~P~"},
    {"Negative", -7, 0, exit_success, "F~P~"},
    {"MostNegative", INT32_MIN, 0, exit_success, "F~P~"},
    {"FlipperAllocationFails", 5, 1, exit_out_of_memory, ""},
    {"PeriodicFlipperAllocationFails", 5, 2, exit_out_of_memory, "F.....~"},
});

INSTANTIATE_TEST_SUITE_P(Table, RunSequence, testing::ValuesIn(sequences), RowName{});

TEST(SendTicks, SendsExactlyTheCountForEveryRemainder)
{
    for (std::int32_t count = -5; count <= 13; ++count) {
        Log log;
        Logged<Flipper> flipper{log, 'F', true};
        send_ticks(flipper, count);
        std::string expected{"F"};
        expected.append(static_cast<std::size_t>(std::max(count, 0)), '.');
        EXPECT_EQ(log.events, expected) << "count " << count;
    }
}

// Counts where a counter narrower than 32 bits, for the count, the trips or the
// remainder, goes wrong: each side of 2^16, past 2^24, and the largest count,
// with every remainder of four around them.
TEST(RepeatTicks, SendsExactlyTheCountWhereNarrowerCountersWrap)
{
    const auto ticks_sent = [](std::int32_t count) {
        std::uint64_t ticks = 0;
        repeat_ticks(count, [&ticks] { ++ticks; });
        return ticks;
    };
    const auto around = [](std::int64_t middle) {
        std::vector<std::int32_t> counts;
        for (std::int64_t count = middle - 4; count <= std::min<std::int64_t>(middle + 4, INT32_MAX);
             ++count) {
            counts.push_back(static_cast<std::int32_t>(count));
        }
        return counts;
    };
    std::vector<std::int32_t> counts{INT32_MIN, -65537, -1};
    for (const std::int64_t middle : {std::int64_t{4}, std::int64_t{1} << 16, std::int64_t{1} << 24}) {
        const auto more = around(middle);
        counts.insert(counts.end(), more.begin(), more.end());
    }
    for (const std::int32_t count : counts) {
        EXPECT_EQ(ticks_sent(count), static_cast<std::uint64_t>(std::max(count, 0))) << "count " << count;
    }
#ifndef __OPTIMIZE__
    // Optimised, the compiler counts these ticks in closed form; without it,
    // they are 2^33 calls.
    GTEST_SKIP() << "the counts near 2^31 need an optimised build";
#endif
    for (const std::int32_t count : around(INT32_MAX)) {
        EXPECT_EQ(ticks_sent(count), static_cast<std::uint64_t>(count)) << "count " << count;
    }
}

TEST(HeapFactory, MakesTheRunsTwoFlippers)
{
    const std::unique_ptr<Flipper> flipper = HeapFactory::make_flipper();
    ASSERT_NE(flipper, nullptr);
    const Flipper& plain = *flipper;
    EXPECT_EQ(typeid(plain), typeid(Flipper));
    EXPECT_TRUE(plain.state());

    const std::unique_ptr<Flipper> periodic = HeapFactory::make_periodic_flipper();
    ASSERT_NE(periodic, nullptr);
    const Flipper& base = *periodic;
    ASSERT_EQ(typeid(base), typeid(PeriodicFlipper));
    const auto& p = dynamic_cast<const PeriodicFlipper&>(base);
    EXPECT_TRUE(p.state());
    EXPECT_EQ(p.period(), 3);
    EXPECT_EQ(p.ticks(), 0);
}

} // namespace
} // namespace flipper
