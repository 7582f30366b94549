// The failure lines one operation traces, kept for its caller.
//
// While a TraceFailureCapture lives on a thread, every line that thread
// traces with a level meaning warning or worse (SyslogPriorityOfTraceLevel,
// as the journal files it) is also kept here, without the line's
// "[tag][program]" prefix, whether or not a log server takes it. An operation
// that fails can so tell its caller why in the words its trace used (the
// loader's message, the export that is missing, the file that was refused).
//
// Thread contract: a capture belongs to the thread that made it; captures
// nest (the inner one sees the lines while it lives).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rix {

class TraceFailureCapture {
 public:
  TraceFailureCapture();
  ~TraceFailureCapture();
  TraceFailureCapture(const TraceFailureCapture&) = delete;
  TraceFailureCapture& operator=(const TraceFailureCapture&) = delete;

  // The lines kept so far, oldest first: the first kMaxLines, each cut to
  // kMaxLineChars.
  const std::vector<std::wstring>& Lines() const { return lines_; }
  // The lines joined by " | ".
  std::wstring Text() const;

  static constexpr size_t kMaxLines = 8;
  static constexpr size_t kMaxLineChars = 600;

  // Called by the trace facility for each line of this thread.
  static bool Active();
  static void Keep(int level, std::wstring text);

 private:
  std::vector<std::wstring> lines_;
  TraceFailureCapture* outer_;
};

}  // namespace rix
