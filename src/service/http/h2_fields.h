#pragma once
// One header field as nghttp2 takes it, over bytes the caller keeps alive until nghttp2 has
// copied them (a submit call copies them).
#include "service/http/ssize.h"  // before nghttp2.h

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string_view>

namespace helper {

inline nghttp2_nv h2_field(std::string_view name, std::string_view value) {
  // nghttp2's struct is not const-correct; it never writes through these pointers.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace helper
