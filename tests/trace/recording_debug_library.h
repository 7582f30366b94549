// What the recording debug library saw, one text per call:
//   "I|settings|date|time"                      SD_InitDebug_with_Ini_0200
//   "A|file|line|level|text"                    SD_TraceA_0200 (format applied)
//   "W|r1,r2,r3|file|line|level|text"           SD_TraceW
#pragma once

#include <string>
#include <vector>

extern "C" {
// The calls so far (the library's own storage; stays valid while it is loaded).
using TestDbgCallsFn = std::vector<std::wstring>* (*)();
}
