// Files replaced as a whole.
//
// ReplaceFileAtomically stands in for writing a file in place: the new bytes
// go to a fresh file in the same folder (created exclusively, never through a
// planted name), are flushed to disk and renamed over the target, and the
// folder is flushed so that the rename survives a power cut. Readers, and a
// crash at any moment, see the old content or the new, never a mixture.
//
// Thread contract: stateless; any thread may call it. Two writers of the same
// path race like two renames: the last one wins, each result is whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rix::platform {

// The step of a replacement that failed: the temporary file could not be
// made (kCreate); its bits, content, sync or close failed (kWrite); the rename
// over the path failed (kRename). kNone after a success.
enum class FileReplaceStep { kNone, kCreate, kWrite, kRename };

struct FileReplaceOptions {
  // Permission bits of the new file. Unset: the bits of the regular file being
  // replaced are kept (a symbolic link at the path is replaced, not followed,
  // and counts as no file), and a file that did not exist gets `newFileMode`.
  std::optional<uint32_t> mode;
  // The bits a file that did not exist is created with, less the umask (as
  // open() applies it). Unset: 0644 less the umask.
  std::optional<uint32_t> newFileMode;
  // When given, receives the step that failed (kNone on success).
  FileReplaceStep* failedStep = nullptr;
};

// Replaces the file at `path` (UTF-8 file-system path) with `bytes`. On failure
// the old file is untouched, no temporary file is left, and `error` (if given)
// and the last error receive a Windows-compatible code (123 for an empty path
// or one ending in "/").
//
// Test-only: when RIX_TEST_KILL_BEFORE_RENAME names the file's base name, the
// process kills itself (SIGKILL) after the new content is flushed and before
// the rename, where a crash would hurt most.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                           uint32_t* error = nullptr, const FileReplaceOptions& options = {});

}  // namespace rix::platform

namespace rix::platform {

// Creates the file at `path` exclusively (it must not exist under any form: a
// symbolic link planted at the name is refused, never followed), readable and
// writable by its owner only, and writes `bytes`. False with 80 (file exists)
// when the name is taken; a failed write removes the new file again.
bool CreateNewFile(const std::string& path, std::string_view bytes, uint32_t* error = nullptr);
// Removes the file (or link) at `path`; a folder is refused.
bool RemoveFile(const std::string& path, uint32_t* error = nullptr);
// The user's temporary folder, with a final "/": $TMPDIR when it is an
// absolute path, else /tmp.
std::string UserTempFolder();
// The configuration folder, where the settings files (SntDebug.ini,
// VuVavezu.ini) live: $RIX_CONFIG_DIR when it is set and not empty, else the
// folder compiled in from the install prefix (RIX_DEFAULT_CONFIG_DIR); without
// a final "/" (except "/" itself). The variable is read on every call.
std::string ConfigDir();
// The file `name` in ConfigDir(), joined with exactly one "/".
std::string ConfigFilePath(std::string_view name);

}  // namespace rix::platform
