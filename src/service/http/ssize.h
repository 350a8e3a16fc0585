#pragma once
// ssize_t for nghttp2.h, which declares its callbacks with it. MinGW's headers define the POSIX
// type; MSVC's do not, and there Windows' own signed size type stands in. Included ahead of
// nghttp2.h.
#if defined(_MSC_VER)
#include <basetsd.h>

using ssize_t = SSIZE_T;
#endif
