/*
 * Carries a file, line, error code and description from a throw site to the catcher; what()
 * returns a fixed text, so the details come from the getters.
 */
#include "rix/common/ut_CThreadImp.h"

namespace UTIL {

// Null becomes empty, because a wstring cannot be built from null.
CException::CException(const wchar_t* file, int line, int code, const wchar_t* description)
    : m_file(file != nullptr ? file : L""),
      m_line(line),
      m_code(code),
      m_description(description != nullptr ? description : L"") {}

CException::~CException() = default;

const char* CException::what() const noexcept { return "Unknown exception"; }

std::wstring CException::GetFile() const { return m_file; }

int CException::GetLine() const { return m_line; }

int CException::GetErrorCode() const { return m_code; }

std::wstring CException::GetDescription() const { return m_description; }

}  // namespace UTIL
