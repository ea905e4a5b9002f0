// Corpus replay of the fuzz targets without libFuzzer: `fuzz_replay <target> <path>...`
// runs every file named, and every regular file of every directory named (in name
// order), once through the target's entry point. Each target's LLVMFuzzerTestOneInput
// and LLVMFuzzerInitialize are renamed at compile time to <target>_TestOneInput and
// <target>_Initialize; the table of targets is generated from ZOLT_FUZZ_TARGETS
// (tests/fuzz/CMakeLists.txt). A crash, sanitizer report or abort fails the run, and so
// does a path that gives no input at all (a corpus that went missing).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fuzz/replay_targets.h"

namespace {

namespace fs = std::filesystem;

const SFuzzTarget* FindTarget(const char* name) {
  for (size_t i = 0; i < kFuzzTargetCount; ++i) {
    if (strcmp(kFuzzTargets[i].name, name) == 0) return &kFuzzTargets[i];
  }
  return nullptr;
}

// The inputs under path: the file itself, or a directory's regular files by name.
bool CollectInputs(const fs::path& path, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    inputs.push_back(path);
    return true;
  }
  if (!fs::is_directory(path, error)) return false;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
    if (entry.is_regular_file(error)) found.push_back(entry.path());
  }
  if (found.empty()) return false;
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

bool ReadInput(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

void Usage() {
  fprintf(stderr, "usage: fuzz_replay <target> <file or directory>...\ntargets:");
  for (size_t i = 0; i < kFuzzTargetCount; ++i) fprintf(stderr, " %s", kFuzzTargets[i].name);
  fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Usage();
    return 2;
  }
  const SFuzzTarget* target = FindTarget(argv[1]);
  if (!target) {
    fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    Usage();
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!CollectInputs(argv[i], inputs)) {
      fprintf(stderr, "fuzz_replay: %s gives no input\n", argv[i]);
      return 1;
    }
  }
  if (target->initialize && target->initialize(&argc, &argv) != 0) {
    fprintf(stderr, "fuzz_replay: %s failed to initialise\n", target->name);
    return 1;
  }
  std::vector<uint8_t> bytes;
  for (const fs::path& input : inputs) {
    if (!ReadInput(input, bytes)) {
      fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
      return 1;
    }
    fprintf(stderr, "Running: %s\n", input.c_str());
    // A heap copy of exactly the input's size (never null, as libFuzzer passes it), so
    // that a read past its end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    if (!bytes.empty()) memcpy(exact.get(), bytes.data(), bytes.size());
    target->testOneInput(exact.get(), bytes.size());
  }
  fprintf(stderr, "%s: %zu inputs replayed\n", target->name, inputs.size());
  return 0;
}
