#pragma once
// The content-type check of the start route, and the small media-type parser behind it.
//
// Grammar (the media type of HTTP, RFC 9110 section 8.3.1, with the structured-syntax suffix
// split off the subtype):
//
//   media-type = OWS type "/" subtype [ "+" suffix ] *( OWS ";" OWS [ parameter ] ) OWS
//   type = token;  subtype = 1*( tchar except "+" );  suffix = token
//   parameter = token "=" ( token / quoted-string )
//   quoted-string = DQUOTE *( qdtext / "\" ( HTAB / SP / VCHAR ) ) DQUOTE
//
// OWS is spaces and tabs. Decisions where the wording leaves room, chosen to follow that grammar
// and to refuse anything it does not describe:
//   "application/json;"           accepted: an empty parameter between or after ";" is allowed
//                                 (so is "application/json;;charset=utf-8");
//   "application/json; charset"   refused: a parameter needs "=" and a value;
//   "application/json; charset="  refused: a token value cannot be empty (`charset=""` is fine);
//   an unterminated quoted string refused;
//   blanks around "/"             refused ("application / json"): the grammar has none there;
//   blanks around ";"             accepted ("application/json ; charset=utf-8");
//   blanks around "="             refused;
//   blanks before or after the whole value: accepted (HTTP strips them from field values);
//   "application/json+"           refused: a suffix cannot be empty.
// The caller has already made sure that every byte is visible ASCII or a tab.
#include <optional>
#include <string_view>
#include <vector>

namespace helper {

struct MediaTypeParameter {
  std::string_view name;
  std::string_view value;  // as written: a token, or a quoted string with its quotes and escapes
};

struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view suffix;  // after "+", empty when there is none
  std::vector<MediaTypeParameter> parameters;
};

// Parses a whole content-type value; nullopt when it is not a media type by the grammar above.
std::optional<MediaType> parse_media_type(std::string_view value);

// The start route's check of the first content-type value: only visible ASCII (0x20-0x7E) and
// tab, a media type by the grammar above, and type "application" with subtype "json" compared
// without regard to case. The suffix and the parameters are not examined.
bool is_json_content_type(std::string_view first_value);

}  // namespace helper
