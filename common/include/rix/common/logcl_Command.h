// The log-server client and the command-text class.
//
// LogServerWrite turns one trace line into a tab-separated LOG_WRITE command
// (UTF-16LE on the wire, one NUL at the end) and writes it over its own
// connection to the pipe "Log_ServerNamePipe", in pieces of at most 1024
// bytes. It reports its own failures only through TraceLibW, so a failing log
// server never leads back into the trace facility's sink.
//
// CCmdProtocol builds such texts field by field, or splits a text into fields
// at any character of its separator set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rix {

// Name of the log server's pipe.
inline constexpr const char* kLogServerPipeName = "Log_ServerNamePipe";
// Waiting for a free log-server instance lasts at most this long per wait.
inline constexpr uint32_t kLogServerWaitMs = 20000;

// True after a complete write of the command to the log server; false when the
// log server could not be reached or the write failed. Never throws. Any
// thread may call it; each call uses its own connection.
bool LogServerWrite(int32_t time, uint32_t processId, uint32_t threadId, int32_t level,
                    const wchar_t* sourceFile, int32_t line, const wchar_t* message);
// The same with narrow (UTF-8) source file and message.
bool LogServerWriteA(int32_t time, uint32_t processId, uint32_t threadId, int32_t level,
                     const char* sourceFile, int32_t line, const char* message);

// The LOG_WRITE command text for these values (without its terminating NUL).
std::wstring BuildLogWriteCommand(int32_t time, uint32_t processId, uint32_t threadId,
                                  int32_t level, const wchar_t* sourceFile, int32_t line,
                                  const wchar_t* message);

// Command text builder and tokenizer. One thread at a time.
//
// Builder: fields are joined by the whole separator text (TAB by default).
// Parser: any one character of the separator set ends a field; consecutive
// separators give empty fields; once the text is used up every further field
// is empty.
class CCmdProtocol {
 public:
  // Builder: empty text with room for 1024 characters.
  CCmdProtocol();
  // Parser over a copy of `text`. `byteLength` counts the text as it travels
  // (UTF-16, two bytes per character) and is halved to characters; -1 means a
  // NUL-terminated text. A null text parses as empty.
  CCmdProtocol(const wchar_t* text, int byteLength);
  // Parser over a copy of `text`.
  explicit CCmdProtocol(std::wstring_view text);
  virtual ~CCmdProtocol();

  CCmdProtocol(const CCmdProtocol&) = default;
  CCmdProtocol& operator=(const CCmdProtocol&) = default;

  // Appends one field; `length` in characters or -1 for a NUL-terminated text.
  // A null text appends nothing but still counts as a field.
  CCmdProtocol& Append(const wchar_t* text, int length = -1);
  CCmdProtocol& AppendInt(int32_t value);
  CCmdProtocol& AppendUInt(uint32_t value);
  // Stores the next field in `out` (empty once the text is used up).
  CCmdProtocol& NextToken(std::wstring& out);
  // Replaces the separator set by `ansiText` (UTF-8); null changes nothing.
  void SetSeparator(const char* ansiText);

  const std::wstring& GetText() const { return m_text; }
  const wchar_t* GetBuffer() const { return m_text.c_str(); }
  size_t GetLength() const { return m_text.size(); }
  size_t GetReadPosition() const { return m_readPos; }

 private:
  void AppendField(std::wstring_view field);

  std::wstring m_separator;
  std::wstring m_text;
  size_t m_readPos = 0;
  bool m_firstField = true;
};

}  // namespace rix
