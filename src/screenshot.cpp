#include "screenshot.h"

#include "assets.h"
#include "file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Writes the whole picture to `out` and closes it. Returns 0, or the errno of the first step that
// failed: a short write, or a failed close (a full disk may show only there).
static int write_picture(FILE* out) {
    errno = 0;
    size_t written = fwrite(SCREENSHOT_PNG_ASSET.data, 1, SCREENSHOT_PNG_ASSET.size, out);
    int error = written == SCREENSHOT_PNG_ASSET.size ? 0 : errno != 0 ? errno : EIO;
    if (fclose(out) != 0 && error == 0) error = errno;
    return error;
}

int export_screenshot(const char* path, const char* theme) {
    // A file, or a path with nothing yet, gets the picture under a new name beside it first, so
    // that a failure leaves what was there, or nothing. A device or a FIFO cannot be replaced and
    // is written directly; so is a file whose directory takes no new file, which can only be
    // written in place.
    file_staging staging;
    bool staged = file_kind_of(path) != FILE_OTHER && file_stage(path, &staging);
    FILE* out = staged ? staging.stream : fopen(path, "wb");
    if (!out) {
        fprintf(stderr, "screenshot: %s\n", strerror(errno));
        return 1;
    }
    int error = write_picture(out);
    if (staged) {
        if (error == 0 && !file_commit(&staging)) error = errno;
        if (error != 0) remove(staging.temp);
    }
    if (error != 0) {
        fprintf(stderr, "screenshot: %s\n", strerror(error));
        return 1;
    }
    printf("screenshot: %s (embedded demo-playing capture, theme=%s)\n", path, theme);
    return 0;
}
