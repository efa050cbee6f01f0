/* The two embedded assets. The build generates their definitions from assets/index.html and
   assets/screenshot.png (see cmake/embed_asset.cmake); the bytes are the files' exact bytes and
   the sizes are the files' sizes, with no terminator. Shared by C (the generated sources) and C++.
 */
#ifndef HALVEX_ASSETS_H
#define HALVEX_ASSETS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct EmbeddedAsset {
    const unsigned char* data;
    size_t size;
};

/* The player page, served as "text/html; charset=utf-8". */
extern const struct EmbeddedAsset INDEX_HTML_ASSET;
/* The capture of the page, served as "image/png" and written by --screenshot. */
extern const struct EmbeddedAsset SCREENSHOT_PNG_ASSET;

#ifdef __cplusplus
}
#endif

#endif
