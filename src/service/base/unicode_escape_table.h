#pragma once
// Which code points the start body's reader writes as \u{h} escapes when it quotes a refused
// string in an error message. The table behind it is generated from the Unicode Character
// Database by scripts/gen_unicode_escape_table.py.

namespace helper {

// True for controls, format characters, surrogates, private-use and unassigned code points,
// separators other than U+0020, and code points with the Grapheme_Extend property.
bool is_escaped_code_point(char32_t cp);

}  // namespace helper
