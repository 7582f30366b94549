// What a program that loads plug-ins exports to them: the ten KIPC functions
// and UTFConverter. Referring to them from the program keeps them in it (the
// static libraries would otherwise leave them out); the program's link exports
// them ("--export-dynamic-symbol=KIPC_*", "..._ZN3rix12UTFConverter*").
// Included once per program (the manager, the isolated plug-ins' host).
#pragma once

#include "rix/codec/utf_converter.h"
#include "rix/kipc/kipc.h"

namespace rix {

[[maybe_unused]] inline const void* const kExportedToPlugins[] = {
    reinterpret_cast<const void*>(&KIPC_Init),
    reinterpret_cast<const void*>(&KIPC_DeInit),
    reinterpret_cast<const void*>(&KIPC_ReceiveStart),
    reinterpret_cast<const void*>(&KIPC_ReceiveStop),
    reinterpret_cast<const void*>(&KIPC_SendData),
    reinterpret_cast<const void*>(&KIPC_CreateCommand),
    reinterpret_cast<const void*>(&KIPC_ReplyCommand),
    reinterpret_cast<const void*>(&KIPC_CmdDataCopy),
    reinterpret_cast<const void*>(&KIPC_FreeCommand),
    reinterpret_cast<const void*>(&KIPC_Nothing),
    reinterpret_cast<const void*>(&UTFConverter::encodeURL),
    reinterpret_cast<const void*>(&UTFConverter::decodeURL),
    reinterpret_cast<const void*>(&UTFConverter::encodeUTF),
    reinterpret_cast<const void*>(&UTFConverter::decodeUTF),
};

}  // namespace rix
