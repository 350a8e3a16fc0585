#pragma once
// The Windows command line of a launched child, as pure text functions so that they can be
// tested on every platform. All texts are UTF-8: the characters that matter here (quote,
// backslash, blank, tab, percent) are single bytes that never occur inside a multi-byte sequence,
// so encoding before the conversion to UTF-16 gives the same result as encoding after it.
#include <string>
#include <string_view>

namespace helper {

// `arg` written as one argument for CommandLineToArgvW (and the C runtime's parser): wrapped in
// quotes when empty or holding a blank or tab; an inner quote as \" with the backslashes before
// it doubled; trailing backslashes doubled when wrapped; every other backslash literal.
std::string encode_argument(std::string_view arg);

// `"` + program + `"` + blank + encode_argument(arg): the child sees exactly two arguments.
std::string command_line(std::string_view program, std::string_view arg);

// `arg` written for cmd.exe so that it stays data: always wrapped in quotes; an inner quote as ""
// (backslashes before it doubled), trailing backslashes doubled, and every % as %%cd:~,% (which
// cmd expands to a single %, so that no %NAME% can ever expand). Every quote cmd meets is paired,
// so & | < > ^ ( ) and blanks stay inside quotes: the script sees this text (after the expansion)
// as %1, and the argument with each quote doubled as %~1. Backslashes are doubled where a program
// given %1 by the script would otherwise read them as escapes.
std::string encode_batch_argument(std::string_view arg);

// cmd.exe /e:ON /v:OFF /d /c ""<script>" <encode_batch_argument(arg)>": cmd strips the outer pair
// of quotes and runs the script with the one argument. A % in the script path is protected the
// same way as in the argument.
std::string batch_command_line(std::string_view script, std::string_view arg);

// Whether Windows runs `path` as a batch file: it ends in .bat or .cmd in any case, once the
// trailing dots and blanks (which Windows ignores when opening a file) are trimmed.
bool is_batch_file(std::string_view path);

}  // namespace helper
