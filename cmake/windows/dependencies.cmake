# The Windows edition's libraries, all from Debian: zstd's decoder and simdjson compiled from
# Debian's source packages (apt-get source; scripts/lib.sh fetches them into build-mingw-src/),
# libgcrypt from libgcrypt-mingw-w64-dev, the nlohmann/json header from nlohmann-json3-dev and
# GoogleTest from the googletest source package. HTTP (WinHTTP) and SHA-256 (BCrypt) are the
# system's own. Everything links statically: Quor_Launcher.exe needs only system DLLs.
enable_language(C)

set(QUOR_WINDOWS_SOURCES_DIR "${PROJECT_SOURCE_DIR}/build-mingw-src" CACHE PATH
    "Folder holding Debian's zstd and simdjson source packages, unpacked by apt-get source")
file(GLOB QUOR_ZSTD_SOURCE_DIR LIST_DIRECTORIES true "${QUOR_WINDOWS_SOURCES_DIR}/libzstd-*")
file(GLOB QUOR_SIMDJSON_SOURCE_DIR LIST_DIRECTORIES true "${QUOR_WINDOWS_SOURCES_DIR}/simdjson-*")
list(FILTER QUOR_ZSTD_SOURCE_DIR INCLUDE REGEX "/libzstd-[^/]*$")
list(FILTER QUOR_SIMDJSON_SOURCE_DIR INCLUDE REGEX "/simdjson-[^/]*$")
if(NOT QUOR_ZSTD_SOURCE_DIR OR NOT QUOR_SIMDJSON_SOURCE_DIR)
  message(FATAL_ERROR "Debian's zstd and simdjson sources are missing from "
          "${QUOR_WINDOWS_SOURCES_DIR}: run scripts/build_windows.sh, which fetches them")
endif()

# Static everything: libgcc, libstdc++ and winpthread inside the executable.
add_link_options(-static -static-libgcc -static-libstdc++)
# A release executable carries no symbols: they are most of its size.
add_link_options($<$<CONFIG:Release>:-s>)
# Unicode Win32 calls only; no min/max macros from windows.h; Windows 7 and later.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)

# ---- zstd: the decoder only (the launcher never compresses) ------------------------------------
set(_zstd_lib "${QUOR_ZSTD_SOURCE_DIR}/lib")
add_library(quor_zstd STATIC
  ${_zstd_lib}/common/debug.c ${_zstd_lib}/common/entropy_common.c
  ${_zstd_lib}/common/error_private.c ${_zstd_lib}/common/fse_decompress.c
  ${_zstd_lib}/common/xxhash.c ${_zstd_lib}/common/zstd_common.c
  ${_zstd_lib}/decompress/huf_decompress.c ${_zstd_lib}/decompress/zstd_ddict.c
  ${_zstd_lib}/decompress/zstd_decompress.c ${_zstd_lib}/decompress/zstd_decompress_block.c
  ${CMAKE_CURRENT_LIST_DIR}/zstd_compress_bound.c)
target_include_directories(quor_zstd SYSTEM PUBLIC ${_zstd_lib})
# The x86-64 Huffman decoder in assembly is written for ELF; the C decoder takes its place.
target_compile_definitions(quor_zstd PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_LEGACY_SUPPORT=0
                                             XXH_NAMESPACE=ZSTD_)
target_compile_options(quor_zstd PRIVATE -w -O3)

# ---- simdjson: the stamp cache's fast reader, from the amalgamated source -----------------------
add_library(quor_simdjson STATIC ${QUOR_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.cpp)
target_include_directories(quor_simdjson SYSTEM PUBLIC ${QUOR_SIMDJSON_SOURCE_DIR}/singleheader)
target_compile_options(quor_simdjson PRIVATE -w)

# ---- nlohmann/json: the header of Debian's package, seen through a folder of its own so that no
# host header comes along with it -------------------------------------------------------------------
set(_json_include "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY ${_json_include})
if(NOT EXISTS ${_json_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_json_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${_json_include})

# ---- libgcrypt (Ed25519) -------------------------------------------------------------------------
find_path(QUOR_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(QUOR_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(QUOR_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
add_library(quor_gcrypt INTERFACE)
target_include_directories(quor_gcrypt SYSTEM INTERFACE ${QUOR_GCRYPT_INCLUDE})
target_link_libraries(quor_gcrypt INTERFACE ${QUOR_GCRYPT_LIBRARY} ${QUOR_GPG_ERROR_LIBRARY} ws2_32)
