// Fuzzes the media-type parser and the start route's content-type check. Besides crashes and
// undefined behaviour it checks that every part lies within the value, that a parsed value
// written out again in its plain form parses to the same parts, and that only visible ASCII
// and tab are ever accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/media_type.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::string plain_form(const helper::MediaType& m) {
  std::string out(m.type);
  out += '/';
  out += m.subtype;
  if (!m.suffix.empty()) {
    out += '+';
    out += m.suffix;
  }
  for (const auto& p : m.parameters) {
    out += ';';
    out += p.name;
    out += '=';
    out += p.value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool json = helper::is_json_content_type(value);
  const std::optional<helper::MediaType> parsed = helper::parse_media_type(value);
  if (json) {
    if (!parsed) broken("accepted without parsing", value);
    for (const char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) broken("accepted a byte it may not", value);
    }
  }
  if (!parsed) return 0;
  if (parsed->type.empty() || parsed->subtype.empty()) broken("empty type or subtype", value);
  if (!within(parsed->type, value) || !within(parsed->subtype, value) || !within(parsed->suffix, value)) {
    broken("part outside the value", value);
  }
  for (const auto& p : parsed->parameters) {
    if (p.name.empty() || p.value.empty() || !within(p.name, value) || !within(p.value, value)) {
      broken("bad parameter", value);
    }
  }
  const std::string plain = plain_form(*parsed);
  const std::optional<helper::MediaType> again = helper::parse_media_type(plain);
  if (!again || plain_form(*again) != plain) broken("plain form parses differently", value);
  if (helper::is_json_content_type(plain) != json) broken("plain form judged differently", value);
  return 0;
}
