/*
 * Turns the launcher's arguments into a LaunchSettings, or ends the run early with an exit code.
 * The parser walks argv once, storing each value as it meets it; theme and skin names are checked
 * against the catalogues on the spot, while the port's range is judged only after the loop. The
 * stored strings point into argv, so argv must outlive the settings.
 */
#include "cli.h"

#include "catalog.h"
#include "screenshot.h"

#include <climits>
#include <cstdio>
#include <cstring>

// Used as a printf format whose single %s takes THEME_NAMES, so a literal percent sign added here
// must be doubled.
static const char HELP_TEXT[] =
    "Usage: zorvane-halvex [--theme NAME] [--geometry WxH] [--fullscreen]\n"
    "       [--skin NAME] [--screenshot FILE.png] [--port N] [--no-open] [--verbose|--quiet] "
    "[--version]\n"
    "Themes (20): %s\n"
    "List themes: zorvane-halvex --theme\n"
    "Self-contained: embeds the player, inherits browser codecs/drivers, no install needed.\n";

static const char VERSION_LINE[] = "halvex " HALVEX_VERSION " (ZORVANE player-620, 620/620)\n";

int port_value(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    // The increment applies to p while the comparison sees the old character, so either sign is
    // skipped and only '-' sets the flag.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping after each digit keeps the next multiplication by ten far from overflow,
        // however long the text. The cap is one above INT_MAX so that -2147483648 still reaches
        // INT_MIN: its value stops at 2147483648, which the negative branch maps there without
        // negating an int out of range.
        if (value > (long long)INT_MAX + 1) value = (long long)INT_MAX + 1;
    }
    if (negative) return value > INT_MAX ? INT_MIN : -(int)value;
    return value > INT_MAX ? INT_MAX : (int)value;
}

// The value of an "=" form when `arg` begins with `name` followed by "=", else null.
static const char* equals_value(const char* arg, const char* name) {
    size_t n = strlen(name);
    // A match of n characters proves that arg[n] can be read, at worst as the terminator.
    // "--themes" fails on the 's', and "--theme=" gives a pointer to an empty string, not null.
    return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

static int check_theme(const char* value) {
    if (valid_theme(value)) return PARSE_CONTINUE;
    fprintf(stderr, "invalid theme %s\nThemes (20): %s\n", value, THEME_NAMES);
    return 2;
}

static int check_skin(const char* value) {
    if (valid_skin(value)) return PARSE_CONTINUE;
    fprintf(stderr, "invalid skin %s\n", value);
    return 2;
}

int parse_command_line(int argc, char** argv, LaunchSettings* s) {
    const char* port_text = nullptr; // as the last port option gave it, for the message
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        const char* value;
        int outcome = PARSE_CONTINUE;
        if (strcmp(arg, "--help") == 0) {
            printf(HELP_TEXT, THEME_NAMES);
            return 0;
        } else if (strcmp(arg, "--version") == 0) {
            fputs(VERSION_LINE, stdout);
            return 0;
        } else if (strcmp(arg, "--theme") == 0) {
            // A following word that starts with '-' counts as the next option, so "--theme
            // --quiet" lists the themes and exits.
            if (!next || next[0] == '-') {
                list_themes();
                return 0;
            }
            s->theme = argv[++i];
            outcome = check_theme(s->theme);
        } else if ((value = equals_value(arg, "--theme"))) {
            s->theme = value;
            outcome = check_theme(value);
        } else if (strcmp(arg, "--skin") == 0) {
            if (!next || next[0] == '-') {
                list_skins();
                return 0;
            }
            s->skin = argv[++i];
            outcome = check_skin(s->skin);
        } else if ((value = equals_value(arg, "--skin"))) {
            s->skin = value;
            outcome = check_skin(value);
        } else if (strcmp(arg, "--geometry") == 0) {
            if (!next) {
                fputs("--geometry needs WxH\n", stderr);
                return 2;
            }
            s->geometry = argv[++i];
        } else if ((value = equals_value(arg, "--geometry"))) {
            s->geometry = value;
        } else if (strcmp(arg, "--fullscreen") == 0) {
            s->fullscreen = 1;
        } else if (strcmp(arg, "--port") == 0) {
            if (!next) {
                fputs("--port needs N\n", stderr);
                return 2;
            }
            port_text = argv[++i];
            // A negative number is accepted as the value here, unlike after --theme, and left to
            // the range check below. As that check sees only the last port, "--port 70000 --port
            // 80" passes.
            s->port = port_value(port_text);
        } else if ((value = equals_value(arg, "--port"))) {
            port_text = value;
            s->port = port_value(value);
        } else if (strcmp(arg, "--no-open") == 0) {
            s->open_browser = 0;
        } else if (strcmp(arg, "--verbose") == 0) {
            s->quiet = 0;
        } else if (strcmp(arg, "--quiet") == 0) {
            s->quiet = 1;
        } else if (strcmp(arg, "--screenshot") == 0) {
            if (!next) {
                fputs("--screenshot needs FILE.png\n", stderr);
                return 2;
            }
            // Exports with the theme read so far: a --theme placed after this option has no
            // effect, because parsing ends here.
            return export_screenshot(next, s->theme);
        } else if ((value = equals_value(arg, "--screenshot"))) {
            return export_screenshot(value, s->theme);
        } else {
            fprintf(stderr, "unknown option %s\n", arg);
            return 2;
        }
        // Only the theme and skin checks change the outcome; a rejected name stops the parse
        // before later arguments are read.
        if (outcome != PARSE_CONTINUE) return outcome;
    }
    // The URL must name the port that is served, so only ports a socket can take go on; 0 asks
    // the system for a free one.
    if (s->port < 0 || s->port > 65535) {
        // port_text is set whenever an option changed the port, so it is non-null here as long as
        // the caller's initial port is in range, as the default 9350 is.
        fprintf(stderr, "invalid port %s\n", port_text);
        return 2;
    }
    return PARSE_CONTINUE;
}
