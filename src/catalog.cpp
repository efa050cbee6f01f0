#include "catalog.h"

#include <cstdio>
#include <cstring>

#define HALVEX_THEMES                                                                              \
    "github-dark one-dark dracula monokai tokyo-night catppuccin-mocha nord solarized-dark "       \
    "gruvbox-dark github-light catppuccin-latte solarized-light flower toy hot-pink boy-blue "     \
    "muscle-car candy rainbow vintage-radio"

#define HALVEX_SKINS                                                                               \
    "anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall "            \
    "brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement "     \
    "green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter rustic_stone_wall "          \
    "rustic_stone_wall_02 rusty_corrugated_iron rusty_metal aerial_wood_snips "                    \
    "american_walnut_veneer "                                                                      \
    "angli_veneer ash_veneer bamboo_veneer bamboo_wall bamboo_wall_02 bamboo_wall_03 "             \
    "leaf_scattered_gravel leafy_grass blue_metal_plate box_profile_metal_sheet "                  \
    "container_side corrugated_iron corrugated_iron_02 corrugated_iron_03 factory_wall "           \
    "aerial_beach_01 aerial_beach_02 aerial_beach_03 aerial_sand baseball_playground "             \
    "coast_land_rocks_01 coast_sand_01 coast_sand_02 blue_floor_tiles_01 brick_4 "                 \
    "brick_crosswalk brick_floor brick_floor_003 brick_floor_02 brick_floor_04 "                   \
    "brick_gravel brick_pavement cobblestone_01 cobblestone_02 cobblestone_03 cobblestone_04 "     \
    "cobblestone_05 cobblestone_color cobblestone_embedded_asphalt marble_01 "                     \
    "marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 marble_cliff_05 "             \
    "marble_cliff_06 marble_mosaic_tiles brown_leather fabric_leather_01 fabric_leather_02 "       \
    "leather_red_02 leather_red_03 leather_white bi_stretch book_pattern caban cotton_jersey "     \
    "crepe_georgette crepe_satin curly_teddy_checkered "                                           \
    "aerial_asphalt_01 asphalt_01 asphalt_02 asphalt_03 asphalt_04 asphalt_05 asphalt_06 "         \
    "asphalt_07 bicolour_gravel coral_gravel "                                                     \
    "flower_scattered_gravel gravel gravel_concrete gravel_concrete_02 gravel_concrete_03 "        \
    "anti_skid_tiles brown_floor_tiles checkered_pavement_tiles clay_roof_tiles "                  \
    "clay_roof_tiles_02 "

const char THEME_NAMES[] = HALVEX_THEMES;
const char SKIN_NAMES[] = HALVEX_SKINS;

static_assert(sizeof(THEME_NAMES) - 1 == 212, "theme catalogue length");
static_assert(sizeof(SKIN_NAMES) - 1 == 1582, "skin catalogue length");

// The catalogues framed by one space on each side. The skin frame ends in two spaces: the
// catalogue's own trailing space and the frame's, which is what admits the empty skin name.
static const char THEME_FRAME[] = " " HALVEX_THEMES " ";
static const char SKIN_FRAME[] = " " HALVEX_SKINS " ";

// Whether " candidate " occurs in `frame`. The candidate is compared whole and byte for byte; one
// longer than the frame can never occur in it.
static bool occurs_framed(const char* frame, size_t frame_len, const char* candidate) {
    size_t n = strlen(candidate);
    if (n + 2 > frame_len) return false;
    for (size_t at = 0; at + n + 2 <= frame_len; ++at) {
        if (frame[at] == ' ' && frame[at + n + 1] == ' ' &&
            memcmp(frame + at + 1, candidate, n) == 0)
            return true;
    }
    return false;
}

bool valid_theme(const char* candidate) {
    return occurs_framed(THEME_FRAME, sizeof(THEME_FRAME) - 1, candidate);
}

int valid_skin(const char* candidate) {
    return occurs_framed(SKIN_FRAME, sizeof(SKIN_FRAME) - 1, candidate) ? 1 : 0;
}

void list_themes() {
    fputs(THEME_NAMES, stdout);
    fputc('\n', stdout);
}

// Every space of the catalogue, the trailing one included, ends a line, so the listing is the
// catalogue with its spaces turned into line ends.
void list_skins() {
    for (const char* p = SKIN_NAMES; *p; ++p)
        fputc(*p == ' ' ? '\n' : *p, stdout);
}
