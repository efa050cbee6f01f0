# Script mode: cmake -DINPUT=file -DOUTPUT=file.c -DARRAY=NAME -DHANDLE=name -P embed_asset.cmake
#
# Writes a C source holding the input file's exact bytes as a static array named ARRAY, and an
# `EmbeddedAsset` handle named HANDLE with its address and size. The array is sized to the file,
# so C drops the string literal's terminator: no byte is added to the asset.
foreach(var INPUT OUTPUT ARRAY HANDLE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "embed_asset.cmake: ${var} is not set")
    endif()
endforeach()

file(SIZE "${INPUT}" size)
file(READ "${INPUT}" hex HEX)

# One literal chunk per 64 bytes, every byte as its own \xHH escape: an escape is never followed
# by a plain hex digit, so no escape can swallow the next byte.
string(REPEAT "." 128 line)
string(REGEX REPLACE "(${line})" "\\1\"\n\"" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")

get_filename_component(name "${INPUT}" NAME)
if(size EQUAL 0)
    # A zero-length array is not C; an empty asset still gets one byte of storage and size 0.
    set(body "static const unsigned char ${ARRAY}[1];\n")
    set(length 0)
else()
    set(body "static const unsigned char ${ARRAY}[${size}] =\n\"${hex}\";\n")
    set(length "sizeof ${ARRAY}")
endif()
file(WRITE "${OUTPUT}.tmp"
    "/* generated from ${name} by embed_asset.cmake, do not edit */\n"
    "#include \"assets.h\"\n\n"
    "${body}\n"
    "const struct EmbeddedAsset ${HANDLE} = {${ARRAY}, ${length}};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
