// Page preparation of the panel: which page to show, the command listener the
// generated page needs, and the temporary copy of that page with the
// listener's address and port filled in.
//
// Thread contract: a CRixPanelPage is used by one thread (the panel's main
// thread); the listener it owns runs threads of its own (see
// cntrixuimgr_Listener.h).
#pragma once

#include <memory>
#include <string>

#include "rix/common/settings_table.h"
#include "rix/panel/cntrixuimgr_Listener.h"
#include "rix/platform/thread.h"

namespace rix {

// The settings file below the application path, and its key.
inline constexpr const wchar_t* kPanelSettingsSubPath = L"\\Setting.ini";
inline constexpr const char* kPanelSettingsSection = SettingNamed("FWPortNum").section.data();
inline constexpr const char* kPanelPortKey = SettingNamed("FWPortNum").name.data();

// The command line that the console button runs (REG_SZ under the Rix key):
// the suite's main user interface.
inline constexpr const wchar_t* kValMainUICommand = SettingNamed("MainUICommand").wideName;
inline constexpr const wchar_t* kDefMainUICommand = SettingNamed("MainUICommand").defaultText;

enum class PanelPageKind {
  kNoService,   // no service, no readable count, or no generated page
  kReqNotMeet,  // the XML engine is too old
  kGenerated,   // the generated page: needs the listener
};

// Chooses the page by RixNum, RixMSXMLVer and whether the generated page
// exists, with the trace lines of each case.
PanelPageKind ChoosePanelPage();

class CRixPanelPage {
 public:
  CRixPanelPage();
  ~CRixPanelPage();
  CRixPanelPage(const CRixPanelPage&) = delete;
  CRixPanelPage& operator=(const CRixPanelPage&) = delete;

  // Chooses the page, starts the listener when the page needs it and returns
  // the path of the page to show (the temporary copy for the generated page).
  // Empty when no application path is known.
  std::wstring PrepareHTML(std::shared_ptr<platform::Thread>& acceptThread);
  // Stops the listener (waiting up to 1500 ms for its accept thread, which is
  // then left to end on its own) and removes the temporary page.
  void DeinitUIMgr(std::shared_ptr<platform::Thread>& acceptThread);

  CRixUIMgrListener* Listener() const { return listener.get(); }
  const std::wstring& TempPagePath() const { return tempPagePath; }
  // The port the listener got (it may differ from the one in the page when
  // the page's port was taken); 0 without a listener.
  int BoundPort(uint32_t timeoutMs) const;

 private:
  std::wstring WriteTempPage(const std::wstring& generatedPath, int port,
                             const std::wstring& address);

  std::unique_ptr<CRixUIMgrListener> listener;
  std::wstring tempPagePath;
};

}  // namespace rix
