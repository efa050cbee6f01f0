// zorvane-halvex: serves the embedded player page on 127.0.0.1 and opens the browser on it.
#include "cli.h"
#include "console.h"
#include "serve.h"

int main(int argc, char** argv) {
    console_use_utf8();
    LaunchSettings settings;
    int outcome = parse_command_line(argc, argv, &settings);
    if (outcome == PARSE_CONTINUE) outcome = serve(settings);
    return console_end(outcome);
}
