// The stand-in's recorders and its log. Every setter records its arguments (the last
// call per entry and handle) for the test controls; when a log file is set and the log
// level is not 8 (none), each recorded call also writes one line to it. Secret
// arguments (passwords) are kept in the recorder but written to the log as "(hidden)";
// SIP messages are never logged, only their length, so no Authorization header can
// reach the log.
#ifndef STANDINS_SIPX_STANDIN_RECORDER_H
#define STANDINS_SIPX_STANDIN_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace SipxStandin {

// A secret text: recorded as it is, logged hidden.
struct TSecret {
  const char* text;
};

// One argument, as the recorder and as the log shows it.
struct TArg {
  TArg(const char* text);  // NOLINT: arguments convert implicitly
  TArg(TSecret secret);    // NOLINT
  TArg(bool value);        // NOLINT
  TArg(int32_t value);     // NOLINT
  TArg(uintptr_t value);   // NOLINT

  std::string recorded;
  std::string logged;
};

// Records entry's arguments under handle (0: process-wide) and logs them.
void Record(uintptr_t handle, const char* entry, const std::vector<TArg>& args);
// The recorded text; false when entry was never recorded under handle.
bool Recorded(uintptr_t handle, const char* entry, std::string* text);
// Forgets what was recorded under handle (an instance, line or transport that went).
void ForgetRecorded(uintptr_t handle);

void SetLogLevel(int32_t level);
// Opens file for appending (null or empty: logging off); false when it cannot be opened.
bool SetLogFile(const char* file);

}  // namespace SipxStandin

#endif  // STANDINS_SIPX_STANDIN_RECORDER_H
