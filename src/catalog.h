// The theme and skin catalogues that the launcher shares with the player page.
#pragma once

// Twenty theme names joined by single spaces: 212 characters, no leading or trailing space.
extern const char THEME_NAMES[];
// One hundred skin names, each followed by one space: 1582 characters.
extern const char SKIN_NAMES[];

/// True when `candidate`, framed by one space on each side, occurs in the framed theme catalogue.
bool valid_theme(const char* candidate);
/// Returns 1 when `candidate` is a member of the skin catalogue under the same test, else 0.
int valid_skin(const char* candidate);

/// Writes THEME_NAMES and a line end to standard output.
void list_themes();
/// Writes the skin names to standard output, one per line, in catalogue order.
void list_skins();
