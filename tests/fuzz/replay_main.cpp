// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput without
// libFuzzer, so the g++ build (and its sanitizer presets) runs every corpus
// entry as an ordinary test. Arguments are files or directories of files;
// directories are read in name order so a failure always names the same input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

std::vector<std::filesystem::path> inputs_of(const char *arg) {
    std::vector<std::filesystem::path> found;
    std::filesystem::path p(arg);
    if (std::filesystem::is_directory(p)) {
        for (const auto &e : std::filesystem::directory_iterator(p)) {
            if (e.is_regular_file()) {
                found.push_back(e.path());
            }
        }
        std::sort(found.begin(), found.end());
    } else {
        found.push_back(p);
    }
    return found;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto &path : inputs_of(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
                return 1;
            }
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    // An empty corpus would make this test pass without running anything.
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    std::fprintf(stderr, "replay: %zu inputs, no failure\n", replayed);
    return 0;
}
