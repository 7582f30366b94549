// The failure lines of one operation (trace_capture.h).
#include "rix/common/trace_capture.h"

#include <utility>

#include "rix/common/trace_priority.h"

namespace rix {
namespace {
thread_local TraceFailureCapture* t_capture = nullptr;
}  // namespace

TraceFailureCapture::TraceFailureCapture() : outer_(t_capture) { t_capture = this; }

TraceFailureCapture::~TraceFailureCapture() { t_capture = outer_; }

std::wstring TraceFailureCapture::Text() const {
  std::wstring text;
  for (const std::wstring& line : lines_) {
    if (!text.empty()) text += L" | ";
    text += line;
  }
  return text;
}

bool TraceFailureCapture::Active() { return t_capture != nullptr; }

void TraceFailureCapture::Keep(int level, std::wstring text) {
  TraceFailureCapture* capture = t_capture;
  if (capture == nullptr || SyslogPriorityOfTraceLevel(level) > kPriorityWarning) return;
  if (capture->lines_.size() >= kMaxLines) return;
  if (text.size() > kMaxLineChars) text.resize(kMaxLineChars);
  capture->lines_.push_back(std::move(text));
}

}  // namespace rix
