/*
 * Checks the count conversion against a table of worked cases and against the model, a second
 * implementation. Each row of the table is put to both, so a mistake in the model is not left to
 * show only as a disagreement. Generated texts and a sweep over leading bytes then compare the two
 * directly, with no expected values written down. A second table checks which argument counts lead
 * to a conversion and which to the default of 1.
 */
#include "count.hpp"
#include "count_model.hpp"

#include "row_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace flipper {
namespace {
using flipper::PrintTo;

struct Conversion {
    const char* name;
    // Owns its characters, since some rows are built at run time, such as the one of 100,000
    // nines.
    std::string text;
    std::int32_t expected;
};

class ParseCount : public testing::TestWithParam<Conversion> {};

TEST_P(ParseCount, FollowsTheDecimalRule)
{
    EXPECT_EQ(parse_count(GetParam().text.c_str()), GetParam().expected);
}

TEST_P(ParseCount, AgreesWithTheModel)
{
    EXPECT_EQ(model::count(GetParam().text), GetParam().expected);
}

// The powers of ten follow from their factors of two: 10^31 is 2^31 times an odd number, so modulo
// 2^32 it leaves 2^31, read as INT32_MIN, while 10^32 is a multiple of 2^32 and leaves 0.
const auto conversions = std::to_array<Conversion>({
    {"Empty", "", 0},
    {"Zero", "0", 0},
    {"Five", "5", 5},
    {"LettersOnly", "abc", 0},
    {"Negative", "-7", -7},
    {"MinusZero", "-0", 0},
    {"DigitsThenLetters", "12abc", 12},
    {"StopsAtFirstNonDigit", "12x34", 12},
    {"PlusSign", "+12", 12},
    {"LeadingSpace", " 12", 12},
    {"EverySpaceCharacter", "\t\n\v\f\r 12", 12},
    {"TrailingSpace", "12 ", 12},
    {"SpaceAfterMinus", "- 12", 0},
    {"SpaceAfterPlus", "+ 12", 0},
    {"TwoSigns", "+-12", 0},
    {"DoubleMinus", "--12", 0},
    {"SignOnly", "-", 0},
    {"SpacesOnly", " \t ", 0},
    {"Hex", "0x10", 0},
    {"LeadingZeros", "0000012", 12},
    // Octal escapes, so that the digits after them stay digits: 0x1c, 0xa0, 0x85.
    {"FileSeparatorIsNoSpace", "\03412", 0},
    {"NoBreakSpaceIsNoSpace", "\24012", 0},
    {"NextLineIsNoSpace", "\20512", 0},
    {"FullwidthDigitIsNoDigit", "\xef\xbc\x91", 0},
    {"Int32Max", "2147483647", INT32_MAX},
    {"TwoPow31WrapsNegative", "2147483648", INT32_MIN},
    {"Uint32MaxWrapsToMinusOne", "4294967295", -1},
    {"TwoPow32WrapsToZero", "4294967296", 0},
    {"TwoPow32PlusOneWrapsToOne", "4294967297", 1},
    {"Int32Min", "-2147483648", INT32_MIN},
    {"MinusTwoPow31PlusOneWraps", "-2147483649", INT32_MAX},
    {"MinusTwoPow32PlusOne", "-4294967297", -1},
    {"TenPow31", "1" + std::string(31, '0'), INT32_MIN},
    {"TenPow32", "1" + std::string(32, '0'), 0},
    // 2^32 divides 10^k for k >= 32, so 10^k - 1 wraps to -1.
    {"HundredThousandNines", std::string(100'000, '9'), -1},
});

INSTANTIATE_TEST_SUITE_P(Table, ParseCount, testing::ValuesIn(conversions), RowName{});

/// Inputs weighted towards the characters the rule treats specially.
std::string random_text(std::mt19937& gen)
{
    static constexpr std::array<char, 18> special{'\t',   '\n',   '\v',   '\f',   '\r',   ' ',
                                                  '+',    '-',    '0',    '1',    '9',    'x',
                                                  '\x1c', '\x7f', '\x80', '\xa0', '\xff', '\x85'};
    std::uniform_int_distribution<int> length{0, 40};
    std::uniform_int_distribution<int> kind{0, 9};
    // Starts at 1 because a NUL would end the text for both sides and leave the rest untested.
    std::uniform_int_distribution<int> byte{1, 255};
    std::uniform_int_distribution<int> digit{'0', '9'};
    std::uniform_int_distribution<std::size_t> pick{0, special.size() - 1};
    std::string text;
    for (int n = length(gen); n > 0; --n) {
        // Of the ten values, four give a digit, four a special character and two an arbitrary
        // byte.
        const int k = kind(gen);
        if (k < 4) {
            text += static_cast<char>(digit(gen));
        } else if (k < 8) {
            text += special.at(pick(gen));
        } else {
            text += static_cast<char>(byte(gen));
        }
    }
    // About one text in ten gets a tail of one repeated digit, up to 40 * 50 = 2000 long, so that
    // the value can wrap many times over.
    if (kind(gen) == 0) {
        text += std::string(static_cast<std::size_t>(length(gen)) * 50, static_cast<char>(digit(gen)));
    }
    return text;
}

TEST(ParseCountProperty, MatchesTheModelOnGeneratedInputs)
{
    // The fixed seed makes a failing run repeat with the same standard library; the distributions
    // may give other texts with another one.
    std::mt19937 gen{20261220};
    for (int n = 0; n < 200'000; ++n) {
        const std::string text = random_text(gen);
        ASSERT_EQ(parse_count(text.c_str()), model::count(text)) << testing::PrintToString(text);
    }
}

TEST(ParseCountProperty, MatchesTheModelOnEveryByteBeforeDigits)
{
    for (int b = 1; b < 256; ++b) {
        // The tails tell the roles of the leading byte apart: before "-7" a space gives -7, the
        // digit 5 gives 5, and a sign or any other byte gives 0.
        for (const char* tail : {"", "7", "-7", "+7", " 7"}) {
            const std::string text = std::string(1, static_cast<char>(b)) + tail;
            ASSERT_EQ(parse_count(text.c_str()), model::count(text)) << testing::PrintToString(text);
        }
    }
}

struct CommandLine {
    const char* name;
    // Includes the program name, but not the closing null pointer, which the test adds.
    std::vector<const char*> args;
    std::int32_t expected;
};

class IterationsFromArgs : public testing::TestWithParam<CommandLine> {};

TEST_P(IterationsFromArgs, ConvertsOnlyALoneArgument)
{
    std::vector<const char*> argv = GetParam().args;
    // Taken before the null pointer is appended, so that argc does not count it, as in main.
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    EXPECT_EQ(iterations_from_args(argc, argv.data()), GetParam().expected);
}

const auto command_lines = std::to_array<CommandLine>({
    {"EmptyVector", {}, 1},
    {"NoArgument", {"flipper"}, 1},
    {"OneArgument", {"flipper", "42"}, 42},
    {"OneNegativeArgument", {"flipper", "-42"}, -42},
    {"OneEmptyArgument", {"flipper", ""}, 0},
    {"TwoArguments", {"flipper", "42", "43"}, 1},
    {"TwoEmptyArguments", {"flipper", "", ""}, 1},
    {"ThreeArguments", {"flipper", "0", "0", "0"}, 1},
});

INSTANTIATE_TEST_SUITE_P(Table, IterationsFromArgs, testing::ValuesIn(command_lines), RowName{});

} // namespace
} // namespace flipper
