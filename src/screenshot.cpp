/*
 * Writes the embedded picture through file_put_whole and reports the outcome; the theme appears
 * only in the message and does not alter the picture.
 */
#include "screenshot.h"

#include "assets.h"
#include "file.h"

#include <cstdio>
#include <cstring>

int export_screenshot(const char* path, const char* theme) {
    int error =
        file_put_whole(&FILE_CALLS, path, SCREENSHOT_PNG_ASSET.data, SCREENSHOT_PNG_ASSET.size);
    if (error != 0) {
        fprintf(stderr, "screenshot: %s\n", strerror(error));
        return 1;
    }
    printf("screenshot: %s (embedded demo-playing capture, theme=%s)\n", path, theme);
    return 0;
}
