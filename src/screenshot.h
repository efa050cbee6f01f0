// The export of the embedded picture to a file.
#pragma once

/// Writes the embedded picture to `path` in binary mode. Returns 0 after printing the export
/// message, or 1 after printing "screenshot: " and the system's text when the file cannot be
/// written or put in place. A file is replaced by a whole new one; it is written in place only
/// where a replacement would lose what it is (other hard links, an owner, group or extended
/// attribute that cannot be given to a new file) or where its directory refuses the new file or
/// the rename, and a device or a FIFO always is. A failed replacement leaves the path as it
/// was; a write in place begins only with room for the whole picture, and one that still fails
/// partway may leave a mix of the old file and the picture.
int export_screenshot(const char* path, const char* theme);
