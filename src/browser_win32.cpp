// The browser through the command interpreter's `start`.
#include "browser.h"

#include <cstdio>
#include <cstdlib>

// The URL holds only catalogue characters, digits and the format's own, and its quotes keep the
// "&" of the query from separating commands.
bool open_in_browser(const char* url) {
    char command[512];
    snprintf(command, sizeof command, "start \"\" \"%s\"", url);
    (void)system(command);
    return true;
}
