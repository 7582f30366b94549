// The forms settings must have, checked before anything is written (and by
// `rixctl check` on what is stored): each failure says what is wrong and what
// a good value looks like.
//
// Thread contract: stateless.
#pragma once

#include <cstdint>
#include <string>

#include "rix/common/settings_table.h"

namespace rix::ctl {

// Empty when `text` is a good value of `setting` (its type, length, minimum
// and form); else why not, as "NAME: ..." for the user.
std::string ValidateSetting(const SettingDef& setting, const std::string& text);
// The same on a number already stored.
std::string ValidateStoredNumber(const SettingDef& setting, uint32_t number);

// "HOST:PORT" of proxy=; false with *error set.
bool ParseHostPort(const std::string& text, std::string* host, uint32_t* port, std::string* error);

// A decimal number of 32 bits (signed: -2^31 .. 2^31-1).
bool ParseNumber(const std::string& text, bool isSigned, uint32_t* number);

}  // namespace rix::ctl
