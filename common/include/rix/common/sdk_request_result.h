// The outcome of each service's last SDK request (register, load, unload,
// unregister), recorded by the manager for `rixsdk` to read: a registration
// has no answer on the wire, and an answer of the other three carries only a
// status, so the reason of a failure (the loader's message, the export that
// is missing, the file that was refused) travels this way.
//
//   Rix\LastRequest   one REG_SZ per service ID:
//                     "SERIAL TIME OPERATION ok" or
//                     "SERIAL TIME OPERATION failed: REASON"
//                     SERIAL is new with every record ("<pid>.<n>"), so that a
//                     client that read the value before it sent its request
//                     sees when its request was handled; TIME is UTC
//                     (YYYY-MM-DDTHH:MM:SSZ); OPERATION is one word.
//
// Kept across restarts. Value names ignore ASCII case. Every function may be
// called from any thread.
#pragma once

#include <map>
#include <string>

namespace rix {

inline constexpr const wchar_t* kRegLastRequestKey =
    L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix\\LastRequest";

struct SdkRequestResult {
  std::string serial;
  std::string time;
  std::string operation;  // "register", "load", "unload", "unregister"
  bool ok = false;
  std::string reason;  // UTF-8; empty when ok
};

// Records the outcome of `operation` for service `id`, stamped now.
void RecordSdkRequestResult(const std::wstring& id, const char* operation, bool ok,
                            const std::wstring& reason);
// The record's text form and back; false for a text that is not one.
std::string FormatSdkRequestResult(const SdkRequestResult& result);
bool ParseSdkRequestResult(const std::string& text, SdkRequestResult* out);
// Every recorded outcome, by ID as recorded.
std::map<std::wstring, SdkRequestResult> ReadSdkRequestResults();
// The outcome recorded for `id` (IDs compared without regard to ASCII case);
// false when there is none.
bool ReadSdkRequestResult(const std::wstring& id, SdkRequestResult* out);

}  // namespace rix
