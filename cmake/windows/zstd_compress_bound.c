/* The one function of zstd's compressor the launcher calls: the largest frame a body of a given
   size compresses to, which bounds what a download may hold. It is zstd's own formula from
   zstd.h, so the decoder-only build need not carry the whole compressor for it. */
#include <zstd.h>

size_t ZSTD_compressBound(size_t srcSize) { return ZSTD_COMPRESSBOUND(srcSize); }
