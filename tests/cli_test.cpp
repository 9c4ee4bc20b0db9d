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
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
using flipper::PrintTo;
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

/// A row of the table of command lines: its name, and its lines (one, or one
/// for each byte of a row of single bytes).
struct Row {
    std::string name;
    std::vector<std::vector<std::string>> lines;
};

/// Reads the table of command lines that CMake expanded from
/// proof/command_lines.txt: NUL-ended fields, for each line its row's name,
/// group, ticks, count of arguments, then the arguments.
std::vector<Row> read_command_lines(const char* path)
{
    std::ifstream file{path, std::ios::binary};
    std::vector<std::string> fields;
    for (std::string field; std::getline(file, field, '\0');) {
        fields.push_back(field);
    }
    if (fields.empty()) {
        throw std::runtime_error{std::string{"no command lines in "} + path};
    }
    std::vector<Row> rows;
    for (std::size_t i = 0; i < fields.size();) {
        if (i + 4 > fields.size() || i + 4 + std::stoul(fields.at(i + 3)) > fields.size()) {
            throw std::runtime_error{"the command line " + fields.at(i) + " is cut short in " + path};
        }
        const std::string& name = fields.at(i);
        const std::size_t count = std::stoul(fields.at(i + 3));
        i += 4;
        if (rows.empty() || rows.back().name != name) {
            rows.push_back({name, {}});
        }
        const auto first = fields.begin() + static_cast<std::ptrdiff_t>(i);
        rows.back().lines.emplace_back(first, first + static_cast<std::ptrdiff_t>(count));
        i += count;
    }
    return rows;
}

const std::vector<Row> command_lines = read_command_lines(FLIPPER_COMMAND_LINES);

class Cli : public testing::TestWithParam<Row> {};

/// Runs `program` and expects it to exit with `status`, writing nothing.
void expect_silent_exit(const std::string& program, const std::vector<std::string>& args, int status)
{
    const Outcome outcome = run_program(program, args);
    ASSERT_EQ(outcome.spawn_error, 0) << "cannot start " << program;
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

TEST_P(Cli, ExitsZeroAndWritesNothing)
{
    for (const std::vector<std::string>& args : GetParam().lines) {
        SCOPED_TRACE(args.size() == 1 && args.front().size() == 1
                         ? testing::Message()
                               << "byte " << (static_cast<unsigned>(args.front().front()) & 0xFFU)
                         : testing::Message() << args.size() << " arguments");
        expect_silent_exit(FLIPPER_EXE, args, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(command_lines), RowName{});

/// The table's longest argument: the longest single argument Linux passes,
/// 32 pages less the closing NUL.
std::string longest_argument()
{
    for (const Row& row : command_lines) {
        if (row.name == "LongestArgument") {
            return row.lines.at(0).at(0);
        }
    }
    ADD_FAILURE() << "the table of command lines has no row LongestArgument";
    return {};
}

TEST(CliHostile, LongestArgumentIsTheKernelsLimit)
{
    if (!emulator.empty()) {
        GTEST_SKIP() << "qemu-user reports a refused exec as exit status 127, not as E2BIG";
    }
    const std::string longest = longest_argument();
    ASSERT_EQ(longest.size(), 128 * 1024 - 1);
    EXPECT_EQ(run_program(FLIPPER_EXE, {longest + longest.back()}).spawn_error, E2BIG);
}

struct Exhaustion {
    const char* name;
    const char* program;
};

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
