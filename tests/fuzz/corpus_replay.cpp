// Replays a fuzz target's corpus without the fuzzing engine: the main of
// the fuzz.corpus.* tests, built with any compiler and for any target, so
// every build runs every input that ever mattered through the target's
// checks.
//
//   NAME_replay CORPUS_DIR...
//
// Feeds every regular file of each directory (in name order) to
// LLVMFuzzerTestOneInput, once. A target reports a finding by aborting, so
// the test fails at the input that caused it (named on standard error
// before it runs). Fails when a directory cannot be read or the directories
// hold no input at all: a replay that ran nothing is no pass.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The regular files of `directory`, in name order; false when it cannot be
// read.
bool ListInputs(const std::string& directory, std::vector<std::string>* inputs) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return false;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(listing)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat info;
        if (entry->d_name[0] != '.' && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            found.push_back(path);
        }
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!ListInputs(argv[i], &inputs)) {
            std::fprintf(stderr, "%s: cannot read the corpus directory %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no input in the corpus: nothing was replayed\n", argv[0]);
        return 1;
    }
    for (const std::string& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: cannot open %s\n", argv[0], path.c_str());
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                      std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "replaying %s\n", path.c_str());
        std::fflush(stderr);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed, no finding\n", inputs.size());
    return 0;
}
