// The terminal: whether standard input is one, and a line read from it
// without echo (a password prompt).
//
// Thread contract: IsTerminal from any thread; ReadLineWithoutEcho from one
// thread at a time (it changes the terminal and the handlers of SIGINT,
// SIGTERM and SIGHUP while it waits, and puts both back).
#pragma once

#include <string>
#include <string_view>

namespace rix::platform {

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// Writes `prompt` to standard error, reads one line from standard input (a
// terminal) with echo off, and ends the prompt's line. The line break is not
// part of *line. False at the end of input or on failure. Echo is turned back
// on in every case, also when a signal ends the process during the wait.
bool ReadLineWithoutEcho(std::string_view prompt, std::string* line);

}  // namespace rix::platform
