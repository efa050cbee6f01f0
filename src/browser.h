// Opening the default browser. One source per platform implements it (browser_posix.cpp,
// browser_win32.cpp).
#pragma once

/// Asks the system to open `url` in the default browser, without waiting for the browser and
/// ignoring the outcome. Returns false, having started nothing, where nothing could show the page
/// (POSIX: no graphical session and no browser chosen in the environment); true otherwise.
bool open_in_browser(const char* url);
