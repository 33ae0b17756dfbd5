// Driver for builds without libFuzzer: runs a target on every file of the corpus folders it is
// given, then on inputs made by seeded mutations of them, so the oracles run in every build and
// on every architecture. When a check ends the process, the input that failed is written to
// <target>-failure.bin in the working folder, so it can be handed to the libFuzzer build as it is.
//
//   fuzz_<name> [--mutations=N] [--seed=S] <corpus folder or file>...

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzTarget.h"

namespace {

using Input = std::vector<uint8_t>;

Input ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const Input* current = nullptr;
char failurePath[4096];

// Only async-signal-safe calls: the process is ending on a failed check or a fault.
void KeepFailingInput(int signal) {
    if (current != nullptr) {
        const int fd = ::open(failurePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            const ssize_t written = ::write(fd, current->data(), current->size());
            (void)written;
            ::close(fd);
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void Run(const Input& input) {
    current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current = nullptr;
}

Input Mutate(Input input, const std::vector<Input>& corpus, std::mt19937_64& rng) {
    static const uint8_t interesting[] = {0x00, 0x3D, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xE0,
                                          0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x2B, 0x2D, 0x5F};
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        const size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!input.empty())
                    input[at % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                input.insert(input.begin() + at, static_cast<uint8_t>(rng()));
                break;
            case 2:
                input.insert(input.begin() + at, interesting[rng() % sizeof interesting]);
                break;
            case 3:
                if (!input.empty())
                    input.erase(input.begin() + at % input.size());
                break;
            case 4: {  // splice a piece of another input
                const Input& other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    const size_t from = rng() % other.size();
                    const size_t n = std::min<size_t>(other.size() - from, 1 + rng() % 16);
                    input.insert(input.begin() + at, other.begin() + from,
                                 other.begin() + from + n);
                }
                break;
            }
            case 5:
                if (!input.empty())
                    input[at % input.size()] = interesting[rng() % sizeof interesting];
                break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    std::snprintf(failurePath, sizeof failurePath, "%s-failure.bin", name.c_str());
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        std::signal(signal, KeepFailingInput);
    size_t mutations = 0;
    uint64_t seed = 1;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--mutations=", 0) == 0) {
            mutations = std::strtoull(arg.c_str() + 12, nullptr, 10);
        } else if (arg.rfind("--seed=", 0) == 0) {
            seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());  // the same order everywhere
            for (const auto& file : files)
                corpus.push_back(ReadFile(file));
        } else {
            corpus.push_back(ReadFile(arg));
        }
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "no corpus input given\n");
        return 2;
    }
    for (const Input& input : corpus)
        Run(input);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < mutations; ++i)
        Run(Mutate(corpus[rng() % corpus.size()], corpus, rng));
    std::printf("%zu corpus inputs and %zu mutations (seed %llu) passed\n", corpus.size(),
                mutations, static_cast<unsigned long long>(seed));
    return 0;
}
