// The export of the embedded picture to a file.
#pragma once

/// Writes the embedded picture to `path` in binary mode. Returns 0 after printing the export
/// message, or 1 after printing "screenshot: " and the system's text when opening, writing,
/// closing or putting the file in place fails. A failure leaves a file at `path` as it was, and
/// none where there was none; only a path that is not a regular file (a device, a FIFO) is
/// written directly, and may hold part of the picture then.
int export_screenshot(const char* path, const char* theme);
