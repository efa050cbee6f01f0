// The console that the program's text goes to. One source per platform implements it
// (console_posix.cpp, console_win32.cpp).
#pragma once

/// Lets a console that standard output or standard error writes to show the program's text as
/// the UTF-8 it is, for as long as the program runs: the console's former output code page comes
/// back when the program ends by returning, by exit(), by Ctrl-C or Ctrl-Break, or when the
/// console is closed. Does nothing when neither stream is a console, when the program's own text
/// is not UTF-8 (a system that ignores the manifest), and where terminals take the bytes as they
/// are (POSIX).
void console_use_utf8();
