// Replays corpus files through the fuzz target, for builds without libFuzzer.
// Usage: flipper_fuzz_replay PATH... (files, or folders of files)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& file)
{
    std::ifstream in{file, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    // A failed open sets failbit and is caught here; an empty file opens normally and is replayed
    // as a zero-length input.
    if (!in.good() && !in.eof()) {
        std::cerr << "cannot read " << file << '\n';
        return false;
    }
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // The result is not needed: the target aborts the whole process on a mismatch, so returning at
    // all means the input passed.
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int replayed = 0;
    for (const char* arg : std::span{argv, static_cast<std::size_t>(argc)}.subspan(1)) {
        const std::filesystem::path path{arg};
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path)) {
            // Takes the folder's direct entries only, in unspecified order, without descending
            // into subfolders.
            for (const auto& entry : std::filesystem::directory_iterator{path}) {
                files.push_back(entry.path());
            }
        } else {
            files.push_back(path);
        }
        for (const auto& file : files) {
            if (!replay(file)) {
                return 1;
            }
            ++replayed;
        }
    }
    std::cout << "replayed " << replayed << " inputs\n";
    // Replaying nothing counts as failure, so a run with no arguments or only an empty folder
    // cannot pass for a successful one.
    return replayed > 0 ? 0 : 1;
}
