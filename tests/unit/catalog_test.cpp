/*
 * Checks which texts the theme and skin catalogues accept. Two tables pair a candidate with the
 * expected verdict, and each row runs as a test of its own through a parameterized suite. The
 * plain tests at the end cover candidates built from the catalogue strings themselves: the whole
 * skin list and texts longer than a catalogue.
 */
#include "catalog.h"

#include "table.h"

#include <gtest/gtest.h>

#include <string>

// The text in what also goes into the failure message, next to the candidate in quotes, so that
// stray spaces show.
struct MembershipRow {
    const char* candidate;
    bool member;
    const char* what;
};

// A member is one name or a run of neighbours in catalogue order, joined by single spaces and
// ending at a name's end. So "nord solarized-dark" passes, while its reverse and "dark", a mere
// part of a name, fail.
static const MembershipRow THEME_ROWS[] = {
    {"nord", true, "a single name"},
    {"github-dark", true, "the first name"},
    {"vintage-radio", true, "the last name"},
    {"nord solarized-dark", true, "adjacent names in catalogue order"},
    {"one-dark dracula monokai", true, "a run of three"},
    {"solarized-dark nord", false, "adjacent names reversed"},
    {"nord  solarized-dark", false, "joined by two spaces"},
    {"Nord", false, "letter case counts"},
    {"dark", false, "part of a name"},
    {"github", false, "the front of a name"},
    {"", false, "the empty text"},
    {" ", false, "a single space"},
    {" nord", false, "a leading space"},
    {"nord ", false, "a trailing space"},
    {"nord solarized-dark\"", false, "a run followed by a quote"},
    {"nord&", false, "a name followed by an ampersand"},
    {"nord solarized-darkx", false, "a run followed by a letter"},
    {"github-dark one-dark dracula monokai tokyo-night catppuccin-mocha nord solarized-dark "
     "gruvbox-dark github-light catppuccin-latte solarized-light flower toy hot-pink boy-blue "
     "muscle-car candy rainbow vintage-radio",
     true, "the whole catalogue"},
    {"nord\tsolarized-dark", false, "a tab is not a space"},
};

// The same rule as for themes, with two differences: the empty text is a member, and the last name
// may be followed by one space, though not by two.
static const MembershipRow SKIN_ROWS[] = {
    {"marble_01", true, "a single name"},
    {"anti_slip_concrete", true, "the first name"},
    {"clay_roof_tiles_02", true, "the last name"},
    {"", true, "the empty name means no skin"},
    {"marble_01 marble_cliff_01", true, "adjacent names in catalogue order"},
    {"clay_roof_tiles_02 ", true, "the last name may carry the catalogue's trailing space"},
    {"clay_roof_tiles clay_roof_tiles_02 ", true, "a run ending at the last name, with its space"},
    {"marble_cliff_01 marble_01", false, "adjacent names reversed"},
    {"anti_slip_concrete ", false, "a trailing space on any other name"},
    {"none", false, "the menu's none entry is not a skin"},
    {"marble", false, "part of a name"},
    {"Marble_01", false, "letter case counts"},
    {" ", false, "a single space"},
    {"  ", false, "two spaces"},
    {"marble_01  marble_cliff_01", false, "joined by two spaces"},
    {"marble_01 marble_cliff_01x", false, "a run followed by a letter"},
    {"brick_4\"", false, "a name followed by a quote"},
    {"clay_roof_tiles_02  ", false, "two trailing spaces"},
};

// Two separate fixture types, because an instantiation feeds its rows to every TEST_P of its
// suite; sharing one would run theme rows against valid_skin.
class ThemeMembership : public ::testing::TestWithParam<MembershipRow> {};
class SkinMembership : public ::testing::TestWithParam<MembershipRow> {};

TEST_P(ThemeMembership, Decides) {
    const MembershipRow& row = GetParam();
    EXPECT_EQ(valid_theme(row.candidate), row.member) << row.what << ": \"" << row.candidate << '"';
}

TEST_P(SkinMembership, Decides) {
    const MembershipRow& row = GetParam();
    // Compared with exactly 1 or 0, so another nonzero result would fail too.
    EXPECT_EQ(valid_skin(row.candidate), row.member ? 1 : 0)
        << row.what << ": \"" << row.candidate << '"';
}

INSTANTIATE_TEST_SUITE_P(Rows, ThemeMembership, ::testing::ValuesIn(THEME_ROWS),
                         name_by_what<MembershipRow>);
INSTANTIATE_TEST_SUITE_P(Rows, SkinMembership, ::testing::ValuesIn(SKIN_ROWS),
                         name_by_what<MembershipRow>);

TEST(Catalog, WholeSkinCatalogueIsAMember) {
    EXPECT_EQ(valid_skin(SKIN_NAMES), 1);
    // Keeps the first 1581 characters, so this count has to change whenever the length of
    // SKIN_NAMES does.
    std::string without_trailing_space(SKIN_NAMES, 1581);
    EXPECT_EQ(valid_skin(without_trailing_space.c_str()), 1);
}

TEST(Catalog, CandidateLongerThanTheCatalogue) {
    // Each name in the doubled list is valid and the join is a single space, yet the first name
    // after the last is no run of the catalogue.
    std::string long_theme = std::string(THEME_NAMES) + " " + THEME_NAMES;
    EXPECT_FALSE(valid_theme(long_theme.c_str()));
    std::string long_skin = std::string(4096, 'a');
    EXPECT_EQ(valid_skin(long_skin.c_str()), 0);
}
