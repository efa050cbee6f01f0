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

// What a parse holds besides the settings: the port as the last port option gave it, for the
// message about a port out of range.
struct ParseState {
    LaunchSettings* settings;
    const char* port_text;
};

// Whether an option takes a value, and where "--name value" finds it.
enum ValueUse {
    NO_VALUE,           // "--name" alone; "--name=..." is unknown
    VALUE,              // the next argument, whatever it is; its absence fails
    VALUE_UNLESS_OPTION // the next argument unless there is none or it begins with "-"; then none
};

// An option's action gets its value (null when a VALUE_UNLESS_OPTION option has none) and
// returns PARSE_CONTINUE or the exit code.
static int show_help(const char*, ParseState*) {
    printf(HELP_TEXT, THEME_NAMES);
    return 0;
}
static int show_version(const char*, ParseState*) {
    fputs(VERSION_LINE, stdout);
    return 0;
}
static int take_theme(const char* value, ParseState* p) {
    if (!value) {
        list_themes();
        return 0;
    }
    p->settings->theme = value;
    return check_theme(value);
}
static int take_skin(const char* value, ParseState* p) {
    if (!value) {
        list_skins();
        return 0;
    }
    p->settings->skin = value;
    return check_skin(value);
}
static int take_geometry(const char* value, ParseState* p) {
    p->settings->geometry = value;
    return PARSE_CONTINUE;
}
static int take_fullscreen(const char*, ParseState* p) {
    p->settings->fullscreen = 1;
    return PARSE_CONTINUE;
}
static int take_port(const char* value, ParseState* p) {
    p->port_text = value;
    p->settings->port = port_value(value);
    return PARSE_CONTINUE;
}
static int take_no_open(const char*, ParseState* p) {
    p->settings->open_browser = 0;
    return PARSE_CONTINUE;
}
static int take_verbose(const char*, ParseState* p) {
    p->settings->quiet = 0;
    return PARSE_CONTINUE;
}
static int take_quiet(const char*, ParseState* p) {
    p->settings->quiet = 1;
    return PARSE_CONTINUE;
}
static int take_screenshot(const char* value, ParseState* p) {
    return export_screenshot(value, p->settings->theme);
}

struct Option {
    const char* name;
    ValueUse value;
    const char* needs; // what a VALUE option's missing value is called in its message
    int (*action)(const char* value, ParseState* p);
};

static const Option OPTIONS[] = {
    {"--help", NO_VALUE, nullptr, show_help},
    {"--version", NO_VALUE, nullptr, show_version},
    {"--theme", VALUE_UNLESS_OPTION, nullptr, take_theme},
    {"--skin", VALUE_UNLESS_OPTION, nullptr, take_skin},
    {"--geometry", VALUE, "WxH", take_geometry},
    {"--fullscreen", NO_VALUE, nullptr, take_fullscreen},
    {"--port", VALUE, "N", take_port},
    {"--no-open", NO_VALUE, nullptr, take_no_open},
    {"--verbose", NO_VALUE, nullptr, take_verbose},
    {"--quiet", NO_VALUE, nullptr, take_quiet},
    {"--screenshot", VALUE, "FILE.png", take_screenshot},
};

// The option that `arg` names, as "--name" or, for an option with a value, "--name=value"; its
// "=" value goes to *value (null for the first form). Null for an unknown option.
static const Option* find_option(const char* arg, const char** value) {
    for (const Option& o : OPTIONS) {
        size_t n = strlen(o.name);
        if (strncmp(arg, o.name, n) != 0) continue;
        if (arg[n] == '\0') {
            *value = nullptr;
            return &o;
        }
        if (arg[n] == '=' && o.value != NO_VALUE) {
            *value = arg + n + 1;
            return &o;
        }
    }
    return nullptr;
}

int parse_command_line(int argc, char** argv, LaunchSettings* s) {
    ParseState p = {s, nullptr};
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        const Option* o = find_option(argv[i], &value);
        if (!o) {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
        if (!value && o->value != NO_VALUE) {
            if (i + 1 < argc && (o->value == VALUE || argv[i + 1][0] != '-')) {
                value = argv[++i];
            } else if (o->value == VALUE) {
                fprintf(stderr, "%s needs %s\n", o->name, o->needs);
                return 2;
            }
        }
        int outcome = o->action(value, &p);
        if (outcome != PARSE_CONTINUE) return outcome;
    }
    // The URL must name the port that is served, so only ports a socket can take go on; 0 asks
    // the system for a free one.
    if (s->port < 0 || s->port > 65535) {
        fprintf(stderr, "invalid port %s\n", p.port_text);
        return 2;
    }
    return PARSE_CONTINUE;
}
