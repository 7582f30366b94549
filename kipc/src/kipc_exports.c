/* libkipc.so is the static KIPC library linked whole; its exports are the
 * ten functions of kipc.h (see kipc.map). */
#include "rix/kipc/kipc.h"
