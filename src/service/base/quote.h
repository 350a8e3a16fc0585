#pragma once
// The one quoting rule for texts shown inside double quotes in the service's messages (a refused
// string in a start body's error, the system's message in the dispatcher's failure line): the
// text stays readable, and nothing in it can hide, fake a quote or combine with one.
#include <string>
#include <string_view>

namespace helper {

// Appends `text` escaped: `"` and `\` behind a backslash; tab, CR, LF and NUL as \t \r \n \0;
// every code point that is_escaped_code_point names (controls, format characters, unassigned and
// private-use code points, separators other than the plain space, combining marks) as \u{hex} in
// lower case; everything else as it is. Ill-formed UTF-8 shows as U+FFFD, one per maximal subpart.
void append_escaped(std::string& out, std::string_view text);

inline std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

}  // namespace helper
