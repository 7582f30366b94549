// The record of the isolated plug-in hosts in the registry.
#pragma once

#include <map>
#include <string>

#include "rix/plughost/isolated_plugin.h"

namespace rix {

// What the manager tells other programs (`rixsdk list`, `rixctl status`) of
// its isolated libraries: one REG_SZ per library path under Rix\PluginHosts,
// "LOADED PID RESTARTS LAST-EXIT" (LOADED 1 or 0, PID 0 while no host runs,
// LAST-EXIT the rest of the text, may be empty), written by each host's
// supervisor at every change and removed when the library's host is stopped;
// the key is emptied at the manager's start and end.
inline constexpr const wchar_t* kRegPluginHostsKey =
    L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix\\PluginHosts";
void RecordPluginHost(const std::wstring& path, const plughost::HostStatus& status, bool gone);
void ClearPluginHosts();
// By library path.
std::map<std::wstring, plughost::HostStatus> ReadPluginHosts();

}  // namespace rix
