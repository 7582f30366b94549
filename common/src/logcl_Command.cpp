#include "rix/common/logcl_Command.h"

#include <cwchar>

#include "rix/platform/text.h"

namespace rix {

namespace {
constexpr size_t kInitialReserve = 1024;
}  // namespace

CCmdProtocol::CCmdProtocol() : m_separator(L"\t") { m_text.reserve(kInitialReserve); }

CCmdProtocol::CCmdProtocol(const wchar_t* text, int byteLength) : m_separator(L"\t") {
  if (text != nullptr) {
    if (byteLength < 0) {
      m_text.assign(text);
    } else {
      // The length counts two bytes per character, so 10 takes five characters; a negative length
      // means NUL-terminated text.
      m_text.assign(text, static_cast<size_t>(byteLength) / 2);
    }
  }
  m_firstField = (byteLength == 0);
}

CCmdProtocol::CCmdProtocol(std::wstring_view text)
    : m_separator(L"\t"), m_text(text), m_firstField(text.empty()) {}

CCmdProtocol::~CCmdProtocol() = default;

void CCmdProtocol::AppendField(std::wstring_view field) {
  const size_t needed = m_separator.size() + field.size();
  if (m_text.capacity() - m_text.size() < needed) {
    // Doubles until the field fits: with 1000 characters in 1024 and 100 more needed, it reserves
    // 2048.
    size_t capacity = m_text.capacity() == 0 ? kInitialReserve : m_text.capacity() * 2;
    while (capacity - m_text.size() < needed) capacity *= 2;
    m_text.reserve(capacity);
  }
  // A flag is used instead of testing for empty text, so an empty first field still counts:
  // appending "" and then "a" gives a tab and "a".
  if (m_firstField) {
    m_firstField = false;
  } else {
    m_text.append(m_separator);
  }
  m_text.append(field);
}

CCmdProtocol& CCmdProtocol::Append(const wchar_t* text, int length) {
  if (text == nullptr) {
    AppendField({});
  } else if (length < 0) {
    AppendField(std::wstring_view(text));
  } else {
    AppendField(std::wstring_view(text, static_cast<size_t>(length)));
  }
  return *this;
}

CCmdProtocol& CCmdProtocol::AppendInt(int32_t value) {
  AppendField(std::to_wstring(value));
  return *this;
}

CCmdProtocol& CCmdProtocol::AppendUInt(uint32_t value) {
  AppendField(std::to_wstring(value));
  return *this;
}

CCmdProtocol& CCmdProtocol::NextToken(std::wstring& out) {
  // Past the end each call gives an empty token, which looks the same as an empty field.
  if (m_readPos >= m_text.size()) {
    out.clear();
    return *this;
  }
  const size_t end = m_text.find_first_of(m_separator, m_readPos);
  if (end == std::wstring::npos) {
    out.assign(m_text, m_readPos, std::wstring::npos);
    m_readPos = m_text.size();
  } else {
    out.assign(m_text, m_readPos, end - m_readPos);
    // Skips just one separator, so two in a row yield an empty field between them.
    m_readPos = end + 1;
  }
  return *this;
}

// Affects later calls only; separators already in the text stay as they are.
void CCmdProtocol::SetSeparator(const char* ansiText) {
  if (ansiText == nullptr) return;
  m_separator = FromUtf8(ansiText);
}

std::wstring BuildLogWriteCommand(int32_t time, uint32_t processId, uint32_t threadId,
                                  int32_t level, const wchar_t* sourceFile, int32_t line,
                                  const wchar_t* message) {
  CCmdProtocol cmd;
  // The order of the eight fields is the message format. A null file or message still takes its
  // place as an empty field, so later fields do not shift.
  cmd.Append(L"LOG_WRITE")
      .AppendInt(time)
      .AppendUInt(processId)
      .AppendUInt(threadId)
      .AppendInt(level)
      .Append(sourceFile)
      .AppendInt(line)
      .Append(message);
  return cmd.GetText();
}

}  // namespace rix
