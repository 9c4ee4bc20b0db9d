// The built program, run as a user runs it.

#include "row_name.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace {
using flipper::RowName;

struct Outcome {
    int spawn_error = 0;
    int status = -1;
    std::string out;
    std::string err;
};

/// What starts a program of the target: nothing natively, the emulator in a
/// cross build.
const std::vector<std::string> emulator{FLIPPER_EMULATOR};

/// Runs `program` with `args` after its name, stdin closed to /dev/null, and
/// collects its exit status and everything it wrote.
Outcome run_program(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> words{emulator};
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::array<int, 2> out{};
    std::array<int, 2> err{};
    if (pipe(out.data()) != 0 || pipe(err.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    Outcome outcome;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    int open_fds = 2;
    while (spawned == 0 && open_fds > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds.at(i).fd < 0 || fds.at(i).revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = read(fds.at(i).fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks.at(i)->append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                close(fds.at(i).fd);
                fds.at(i).fd = -1;
                --open_fds;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    if (spawned != 0) {
        outcome.spawn_error = spawned;
        return outcome;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return outcome;
}

struct Invocation {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Invocation& i, std::ostream* os)
{
    *os << i.name;
}

class Cli : public testing::TestWithParam<Invocation> {};

/// Runs `program` and expects it to exit with `status`, writing nothing.
void expect_silent_exit(const std::string& program, const std::vector<std::string>& args, int status)
{
    const Outcome outcome = run_program(program, args);
    ASSERT_EQ(outcome.spawn_error, 0) << "cannot start " << program;
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

void expect_silent_success(const std::vector<std::string>& args)
{
    expect_silent_exit(FLIPPER_EXE, args, 0);
}

/// The longest single argument Linux passes: 32 pages, less the closing NUL.
constexpr std::size_t longest_argument = 128 * 1024 - 1;

TEST_P(Cli, ExitsZeroAndWritesNothing)
{
    expect_silent_success(GetParam().args);
}

const auto invocations = std::to_array<Invocation>({
    {"NoArgument", {}},
    {"OneArgument", {"1000"}},
    {"SeveralArguments", {"5", "6", "7"}},
    {"EmptyArgument", {""}},
    {"Letters", {"abc"}},
    {"Negative", {"-7"}},
    {"Plus", {"+12"}},
    {"MinusSpace", {"- 12"}},
    {"LeadingSpace", {" \t12"}},
    {"Hex", {"0x10"}},
    {"WrapsToOne", {"4294967297"}},
    {"WrapsNegative", {"3000000000"}},
    {"Int32Min", {"-2147483648"}},
    {"HundredThousandDigits", {std::string(100'000, '9')}},
    {"LongestArgument", {std::string(longest_argument, '9')}},
    {"LongestArgumentOfSpaces", {std::string(longest_argument, ' ')}},
    {"ThousandsOfArguments", std::vector<std::string>(5000, "123")},
    {"PlusSpaceDigits", {"+ 5"}},
    {"MinusTabDigits", {"-\t5"}},
    {"PlusNewlineDigits", {"+\n5"}},
    {"MinusSpacesDigits", {"-   2147483648"}},
});

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(invocations), RowName{});

TEST(CliHostile, EveryByteAloneIsAFineArgument)
{
    for (int byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(testing::Message() << "byte " << byte);
        expect_silent_success({std::string(1, static_cast<char>(byte))});
    }
}

TEST(CliHostile, LongestArgumentIsTheKernelsLimit)
{
    if (!emulator.empty()) {
        GTEST_SKIP() << "qemu-user reports a refused exec as exit status 127, not as E2BIG";
    }
    EXPECT_EQ(run_program(FLIPPER_EXE, {std::string(longest_argument + 1, '9')}).spawn_error, E2BIG);
}

struct Exhaustion {
    const char* name;
    const char* program;
};

void PrintTo(const Exhaustion& e, std::ostream* os)
{
    *os << e.name;
}

class CliOutOfMemory : public testing::TestWithParam<Exhaustion> {};

// The status the manual gives for a flipper that cannot be allocated, written
// out rather than taken from the code under test.
TEST_P(CliOutOfMemory, ExitsOneAndWritesNothing)
{
    expect_silent_exit(GetParam().program, {"5"}, 1);
}

INSTANTIATE_TEST_SUITE_P(Allocation, CliOutOfMemory,
                         testing::Values(Exhaustion{"FlipperFails", FLIPPER_OUT_OF_MEMORY_1_EXE},
                                         Exhaustion{"PeriodicFlipperFails", FLIPPER_OUT_OF_MEMORY_2_EXE}),
                         RowName{});

} // namespace
