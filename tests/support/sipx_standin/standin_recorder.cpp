/*
 * Keeps the last argument text of each entry and handle in a map and, while a log file is open,
 * appends a line per call to it. Record builds both texts from the same arguments, so the log can
 * hide what the map keeps. One mutex guards the map, the level and the file.
 */
#include "tests/support/sipx_standin/standin_recorder.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace SipxStandin {

namespace {

constexpr int32_t kLogNone = 8;

std::mutex g_mutex;
std::map<std::pair<uintptr_t, std::string>, std::string> g_recorded;
int32_t g_logLevel = kLogNone;
std::FILE* g_logFile = nullptr;

std::string Joined(const std::vector<TArg>& args, std::string TArg::*part) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) text += '|';
    text += args[i].*part;
  }
  return text;
}

}  // namespace

// recorded is declared before logged in TArg, so it is already set when logged copies it.
TArg::TArg(const char* text) : recorded(text ? text : "(null)"), logged(recorded) {}
TArg::TArg(TSecret secret) : recorded(secret.text ? secret.text : "(null)"), logged("(hidden)") {}
TArg::TArg(bool value) : recorded(value ? "1" : "0"), logged(recorded) {}
TArg::TArg(int32_t value) : recorded(std::to_string(value)), logged(recorded) {}
TArg::TArg(uintptr_t value) : recorded(std::to_string(value)), logged(recorded) {}

void Record(uintptr_t handle, const char* entry, const std::vector<TArg>& args) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recorded[{handle, entry}] = Joined(args, &TArg::recorded);
  // Handle 3, entry "Gain" and the arguments 50 and true give the line "Gain 3 50|1"; writing
  // under the lock keeps lines of different threads apart.
  if (g_logFile && g_logLevel != kLogNone) {
    std::fprintf(g_logFile, "%s %lu %s\n", entry, static_cast<unsigned long>(handle),
                 Joined(args, &TArg::logged).c_str());
    std::fflush(g_logFile);
  }
}

bool Recorded(uintptr_t handle, const char* entry, std::string* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_recorded.find({handle, entry});
  if (found == g_recorded.end()) return false;
  *text = found->second;
  return true;
}

void ForgetRecorded(uintptr_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_recorded.begin(); it != g_recorded.end();) {
    // erase returns the next valid iterator; stepping on from the erased one would be undefined.
    it = it->first.first == handle ? g_recorded.erase(it) : std::next(it);
  }
}

void SetLogLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logLevel = level;
}

bool SetLogFile(const char* file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The old file is closed first, so when the new one cannot be opened the pointer is null and
  // logging is off.
  if (g_logFile) std::fclose(g_logFile);
  g_logFile = (file && *file) ? std::fopen(file, "a") : nullptr;
  return g_logFile || !file || !*file;
}

}  // namespace SipxStandin
