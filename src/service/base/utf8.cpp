#include "service/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace helper {

std::size_t ascii_run_end(std::string_view bytes, std::size_t from) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (from + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + from, 8);
    if ((word & kHighBits) != 0) break;
    from += 8;
  }
  while (from < bytes.size() && static_cast<unsigned char>(bytes[from]) < 0x80) ++from;
  return from;
}

bool next_code_point(std::string_view bytes, std::size_t& i, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  }
  // Well-formed sequences (Unicode, table 3-7): the lead byte fixes the number of trailing bytes
  // and the range of the first one; later ones are always 80..BF.
  std::size_t trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1Fu;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;  // no overlong forms
    cp = lead & 0x0Fu;
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;  // no surrogates
    cp = lead & 0x0Fu;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0Fu;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;  // no overlong forms
    cp = lead & 0x07u;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;  // nothing above U+10FFFF
    cp = lead & 0x07u;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
    cp = lead & 0x07u;
  } else {
    ++i;  // 80..C1 and F5..FF never start a sequence: each is a subpart of its own
    return false;
  }
  std::size_t end = i + 1;
  std::size_t matched = 0;
  while (matched < trailing && end < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[end]);
    if (byte < low || byte > high) break;
    cp = (cp << 6) | (byte & 0x3Fu);
    ++end;
    ++matched;
    low = 0x80;
    high = 0xBF;
  }
  // On failure the bytes so far are the maximal subpart; the byte that broke it starts afresh.
  i = end;
  return matched == trailing;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp = 0;
  while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
    if (!next_code_point(bytes, i, cp)) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes, std::size_t spare) {
  std::string out;
  out.reserve(bytes.size() + spare);
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < bytes.size()) {
    if (const std::size_t ascii_end = ascii_run_end(bytes, i); ascii_end != i) {
      out.append(bytes.data() + i, ascii_end - i);
      i = ascii_end;
      continue;
    }
    const std::size_t start = i;
    if (next_code_point(bytes, i, cp)) {
      out.append(bytes.data() + start, i - start);
    } else {
      out += kReplacementCharacter;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace helper
