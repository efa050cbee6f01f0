#include "screenshot.h"

#include "assets.h"
#include "file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Writes the whole picture to `out`, cuts it to the picture's length when `cut`, and closes it.
// Returns 0, or the errno of the first step that failed: a short write, the cut, or a failed
// close (a full disk may show only there).
static int write_picture(FILE* out, bool cut) {
    errno = 0;
    size_t written = fwrite(SCREENSHOT_PNG_ASSET.data, 1, SCREENSHOT_PNG_ASSET.size, out);
    int error = written == SCREENSHOT_PNG_ASSET.size ? 0 : errno != 0 ? errno : EIO;
    // The cut goes to the file, so what the stream holds goes first.
    if (error == 0 && cut)
        error = fflush(out) == 0 ? file_cut(out, SCREENSHOT_PNG_ASSET.size) : errno;
    if (fclose(out) != 0 && error == 0) error = errno;
    return error;
}

// The picture under a new name beside the file, moved over it when whole. Returns 0, or the
// errno (or FILE_NOT_KEPT) of the step that failed, with the path as it was.
static int replace_with_picture(const char* path, bool* write_failed) {
    FileStaging staging;
    int error = file_stage(path, &staging);
    if (error != 0) return error;
    error = write_picture(staging.stream, false);
    *write_failed = error != 0; // the end of the export, whatever the way
    if (error == 0) error = file_commit(&staging);
    if (error != 0) file_discard(&staging);
    return error;
}

// The picture over the file itself; begins only when the file has room for all of it.
static int write_picture_in_place(const char* path) {
    FILE* out = file_open_in_place(path);
    if (!out) return errno;
    int error = file_room_for(path, out, SCREENSHOT_PNG_ASSET.size);
    if (error != 0) {
        fclose(out);
        return error;
    }
    return write_picture(out, true);
}

int export_screenshot(const char* path, const char* theme) {
    file_writes_begin();
    FileKind kind = file_kind_of(path);
    FileWay way = file_way_for(kind, 0);
    int error = 0;
    if (way == WAY_REPLACE) {
        bool write_failed = false;
        error = replace_with_picture(path, &write_failed);
        if (error != 0 && !write_failed) way = file_way_for(kind, error);
    }
    if (way == WAY_IN_PLACE) error = write_picture_in_place(path);
    file_writes_end();
    if (error != 0) {
        fprintf(stderr, "screenshot: %s\n", strerror(error));
        return 1;
    }
    printf("screenshot: %s (embedded demo-playing capture, theme=%s)\n", path, theme);
    return 0;
}
