// POSIX terminals take the program's bytes as they are: nothing to switch.
#include "console.h"

void console_use_utf8() {}
