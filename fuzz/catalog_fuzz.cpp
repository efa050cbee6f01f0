// The membership tests against the reference of reference.h, which compares runs of names
// instead of searching framed text. Any byte string is a candidate.
#include "catalog.h"
#include "reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void mismatch(const char* which, const std::string& candidate, int got, int expected) {
    fprintf(stderr, "%s(\"%s\") (%zu bytes) gave %d, the reference %d\n", which, candidate.c_str(),
            candidate.size(), got, expected);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> themes = pieces(THEME_NAMES);
    static const std::vector<std::string> skins = pieces(SKIN_NAMES);

    // The candidate is a text: what comes before the first zero byte. It gets an allocation of
    // its own, exactly as long as it, so that any read past its terminator is caught.
    size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    std::string candidate(reinterpret_cast<const char*>(data), n);
    char* text = static_cast<char*>(malloc(n + 1));
    memcpy(text, candidate.data(), n);
    text[n] = '\0';

    int theme_expected = member_of(candidate, themes) ? 1 : 0;
    int skin_expected = member_of(candidate, skins) ? 1 : 0;
    int theme_got = valid_theme(text) ? 1 : 0;
    int skin_got = valid_skin(text);
    if (theme_got != theme_expected) mismatch("valid_theme", candidate, theme_got, theme_expected);
    if (skin_got != skin_expected) mismatch("valid_skin", candidate, skin_got, skin_expected);
    if (memcmp(text, candidate.data(), n) != 0 || text[n] != '\0') {
        fprintf(stderr, "a membership test changed its candidate\n");
        abort();
    }
    free(text);
    return 0;
}
