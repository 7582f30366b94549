// Page choice, listener start and the temporary page of the panel.
#include "rix/panel/rixpanel_Page.h"

#include <filesystem>
#include <system_error>

#include "rix/page/rixmgr_HTMLParser.h"
#include "rix/codec/utf_converter.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/kipc/kipc_settings.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"

namespace rix {
namespace {

// Picks the HTML page the panel shows and, for the generated page, starts a listener and writes a
// temporary copy with the connection details filled in. PrepareHTML starts the listener before it
// calls WriteTempPage, because the copy carries the port and address as they stand after the
// start. The listener and the path of the copy stay in the object until DeinitUIMgr releases them.
// The caller holds the accept thread and passes it back to DeinitUIMgr, which waits for it.
constexpr uint32_t kPathCapacity = 261;
constexpr uint32_t kAcceptThreadWaitMs = 1500;

std::wstring RixPath(const wchar_t* subPath) {
  // Zeroed, so the result is an empty string if nothing is written to the buffer.
  wchar_t buffer[kPathCapacity] = {};
  GetRixDirs(buffer, kPathCapacity, subPath);
  return buffer;
}

bool IsFile(const std::wstring& path) {
  // With an error code the query does not throw; a path that cannot be examined counts as no file.
  std::error_code ignored;
  return !path.empty() && std::filesystem::is_regular_file(ToUtf8(path), ignored);
}

// The sub-path without its leading separator, as the trace lines show it.
std::wstring Relative(const wchar_t* subPath) { return subPath + 1; }

}  // namespace

PanelPageKind ChoosePanelPage() {
  uint32_t count = 0;
  // A return of 0 means the value could not be read, which is different from a stored count of 0,
  // though both lead to the same page.
  if (GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &count, 0) == 0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX UI] Could not determine the number of installed RIX on this machine. Will "
              L"use default HTML");
    return PanelPageKind::kNoService;
  }
  if (count == 0) return PanelPageKind::kNoService;
  uint32_t version = 0;
  // The version is compared only after a successful read. A missing value and a 2 both give
  // kReqNotMeet, while 3 passes.
  if (GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixMSXMLVer, &version, 0) ==
          0 ||
      version < 3) {
    return PanelPageKind::kReqNotMeet;
  }
  if (IsFile(RixPath(kPageGeneratedSubPath))) return PanelPageKind::kGenerated;
  RIX_TRACE(kTraceError,
            L"[RIX UI] Could not find the generated HTML from: \"%ls\". Will use default HTML: "
            L"\"%ls\" instead.",
            Relative(kPageGeneratedSubPath).c_str(), Relative(kPageNoServiceSubPath).c_str());
  return PanelPageKind::kNoService;
}

CRixPanelPage::CRixPanelPage() = default;

CRixPanelPage::~CRixPanelPage() {
  // No thread handle is at hand here, so the listener is stopped and the copy removed without
  // waiting for the thread. After an earlier DeinitUIMgr this finds nothing left to do.
  std::shared_ptr<platform::Thread> none;
  DeinitUIMgr(none);
}

// Failures on the way to the generated page fall back to the page without services. Call
// DeinitUIMgr before calling this again: a second run replaces the listener and overwrites the
// path of the earlier copy, which would then not be removed.
std::wstring CRixPanelPage::PrepareHTML(std::shared_ptr<platform::Thread>& acceptThread) {
  std::wstring result;
  const PanelPageKind kind = ChoosePanelPage();
  if (kind == PanelPageKind::kReqNotMeet) {
    result = RixPath(kPageReqNotMeetSubPath);
  } else if (kind == PanelPageKind::kNoService) {
    result = RixPath(kPageNoServiceSubPath);
  } else {
    listener = std::make_unique<CRixUIMgrListener>();
    const std::string settings = ToUtf8(RixPath(kPanelSettingsSubPath));
    int port = kipc::ReadIniInt(settings, kPanelSettingsSection, kPanelPortKey, 0);
    std::wstring address;
    bool started;
    // A missing key reads as 0 and takes the plain start, as does an out-of-range value such as
    // 70000, which is first reset to 0. A setting from 1 to 65535 takes the workaround.
    if (port <= 0 || port > 65535) {
      port = 0;
      started = listener->Start(acceptThread, port, address);
    } else {
      RIX_TRACE(kTraceInfo, L"[RIX UI] Using workaround for proxy redirect environment");
      started = listener->StartWithWorkaround(acceptThread, port, address);
    }
    if (!started) {
      // Dropped at once, so BoundPort answers 0 from here on.
      listener.reset();
      result = RixPath(kPageNoServiceSubPath);
      RIX_TRACE(kTraceFatal,
                L"[RIX UI] Could not initialise the UI listener. Will display \"%ls\" instead.",
                result.c_str());
    } else {
      result = WriteTempPage(RixPath(kPageGeneratedSubPath), port, address);
      if (result.empty()) {
        // A generated page that cannot be read or copied: the page without
        // services is shown, and nothing needs the listener.
        DeinitUIMgr(acceptThread);
        result = RixPath(kPageNoServiceSubPath);
      }
    }
  }
  RIX_TRACE(kTraceInfo, L"[RIX UI] Load HTML from: %ls", result.c_str());
  return result;
}

std::wstring CRixPanelPage::WriteTempPage(const std::wstring& generatedPath, int port,
                                          const std::wstring& address) {
  CRixMgrHTMLParser parser;
  // An empty path is the failure result throughout this method; PrepareHTML reacts to it by
  // shutting the listener down.
  if (!parser.LoadFile(generatedPath)) return {};
  parser.ReplaceToken(kTokenPortNum, std::to_wstring(port));
  parser.ReplaceToken(kToken1SpFilePath, FileUrlFromPath(RixPath(kPageSpacerSubPath)));
  parser.ReplaceToken(kTokenLocalIp, address);
  std::string bytes = EncodeUtf8PerUnit(parser.GetContent());
  // The NUL counts towards the string's size, so it is part of the bytes handed to CreateNewFile.
  bytes.push_back('\0');

  const std::wstring folder = FromUtf8(platform::UserTempFolder());
  // The name carries the tick count; a name already taken (another panel in
  // the same millisecond, or one planted there) moves on to the next number.
  uint32_t tick = platform::TickCount();
  // Starting at tick 5000, the names run from 5000 to 5099 before the method gives up. The
  // unsigned tick wraps to 0 at its upper end.
  for (int attempt = 0; attempt < 100; ++attempt, ++tick) {
    const std::wstring path =
        folder + L"HTMLTemp - " + std::to_wstring(static_cast<long>(tick)) + L".HTML";
    uint32_t error = 0;
    if (platform::CreateNewFile(ToUtf8(path), bytes, &error)) {
      RIX_TRACE(kTraceInfo, L"[RIX UI] Temp HTML is saved as: %ls", path.c_str());
      // Stored only after the file was created, so DeinitUIMgr never deletes a file that belongs
      // to someone else.
      tempPagePath = path;
      return path;
    }
    // Only a taken name is worth another number; other errors end the search at once.
    if (error != platform::kErrFileExists) {
      RIX_TRACE(kTraceError, L"[RIX HTML Parser] Could not open file. Error code: %d",
                static_cast<int>(error));
      return {};
    }
  }
  return {};
}

int CRixPanelPage::BoundPort(uint32_t timeoutMs) const {
  // Without a listener the answer is 0.
  return listener ? listener->BoundPort(timeoutMs) : 0;
}

void CRixPanelPage::DeinitUIMgr(std::shared_ptr<platform::Thread>& acceptThread) {
  // Stopping comes before the wait below, which would otherwise run its full time on a thread that
  // is still accepting.
  if (listener) listener->Stop();
  if (!tempPagePath.empty()) {
    uint32_t error = 0;
    if (!platform::RemoveFile(ToUtf8(tempPagePath), &error)) {
      RIX_TRACE(kTraceError,
                L"[RIX HTML Parser] Unable to remove the temporary HTML file. Error code: %d",
                static_cast<int>(error));
    }
    // Cleared even when the removal failed, so a later call does not try again.
    tempPagePath.clear();
  }
  if (acceptThread) {
    // Closing the socket ends the accept thread at once; one that still runs
    // after the wait holds only shared state and is left to finish.
    if (acceptThread->Wait(kAcceptThreadWaitMs) != platform::kWaitObject0) {
      RIX_TRACE(kTraceInfo, L"[RIX UI] Force to terminate socket accepting thread...");
      acceptThread->Detach();
      RIX_TRACE(kTraceInfo, L"[RIX UI] Socket accepting thread has been terminated successfully");
    }
    // The parameter is a reference, so the caller's pointer becomes empty too and a repeated call
    // skips the wait.
    acceptThread.reset();
  }
  if (listener) {
    // Destroyed only after the wait, so the listener object outlives a thread that ends in time.
    listener.reset();
    RIX_TRACE(kTraceInfo, L"[RIX UI] Deinit RIX UI Mgr successfully!");
  }
}

}  // namespace rix
