// The command line: the launcher's only configuration.
#pragma once

struct LaunchSettings {
    const char* theme = "github-dark";
    const char* skin = "";
    const char* geometry = "1600x1100"; // shown in the banner only
    int fullscreen = 0;
    int port = 9350;
    int open_browser = 1;
    int quiet = 0;
};

/// The parse goes on to the serving stage.
constexpr int PARSE_CONTINUE = -1;

/// Reads argv[1..argc-1] into `settings`, left to right. An option that prints, exports or fails
/// writes its one output and returns its exit code (0, 1 or 2) at once, without reading later
/// arguments; otherwise returns PARSE_CONTINUE with the settings complete.
int parse_command_line(int argc, char** argv, LaunchSettings* settings);

/// Integer value of a port text: leading white space, an optional sign, then decimal digits up to
/// the first non-digit; no digits give 0. Values beyond the 32-bit range saturate at its bounds.
int port_value(const char* text);
