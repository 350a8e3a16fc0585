#include "service/process/command_line.h"

#include "service/base/ascii.h"

#include "service/process/launch_plan.h"

namespace helper {

namespace {

// Writes `count` backslashes.
void put_backslashes(std::string& out, std::size_t count) { out.append(count, '\\'); }

// cmd's percent expansion runs over the whole line before anything else; %cd:~,% is a substring
// of an always-defined variable that expands to nothing, so "%%cd:~,%" leaves exactly one %.
void put_batch_text(std::string& out, char c) {
  if (c == '%') {
    out += "%%cd:~,%";
  } else {
    out += c;
  }
}

// Walks `arg` the way the C runtime reads backslashes: each character other than a backslash goes
// to `put` with the number of backslashes right before it, which are not written yet (how many
// stand for them depends on what follows). Returns the number of backslashes at the end.
template <class Put>
std::size_t walk_backslash_runs(std::string_view arg, Put put) {
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    put(backslashes, c);
    backslashes = 0;
  }
  return backslashes;
}

}  // namespace

std::string encode_argument(std::string_view arg) {
  const bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (wrap) {
    out += '"';
  }
  const std::size_t backslashes = walk_backslash_runs(arg, [&out](std::size_t before, char c) {
    // Before a quote the doubled backslashes stay backslashes; one more escapes the quote.
    put_backslashes(out, c == '"' ? before * 2 + 1 : before);
    out += c;
  });
  // Trailing backslashes would escape the closing quote unless doubled.
  put_backslashes(out, wrap ? backslashes * 2 : backslashes);
  if (wrap) {
    out += '"';
  }
  return out;
}

std::string command_line(std::string_view program, std::string_view arg) {
  std::string out;
  out.reserve(program.size() + arg.size() + 5);
  out += '"';
  out += program;
  out += "\" ";
  out += encode_argument(arg);
  return out;
}

std::string encode_batch_argument(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  const std::size_t backslashes = walk_backslash_runs(arg, [&out](std::size_t before, char c) {
    if (c == '"') {
      // cmd has no escape for a quote inside quotes except doubling it; a program that parses
      // the forwarded %1 by the C runtime's rules reads "" inside quotes as one quote.
      put_backslashes(out, before * 2);
      out += "\"\"";
    } else {
      put_backslashes(out, before);
      put_batch_text(out, c);
    }
  });
  put_backslashes(out, backslashes * 2);
  out += '"';
  return out;
}

std::string batch_command_line(std::string_view script, std::string_view arg) {
  std::string out = "cmd.exe /e:ON /v:OFF /d /c \"\"";
  for (const char c : script) {
    put_batch_text(out, c);
  }
  out += "\" ";
  out += encode_batch_argument(arg);
  out += '"';
  return out;
}

bool is_batch_file(std::string_view path) {
  const auto last = path.find_last_not_of(". ");
  if (last == std::string_view::npos) {
    return false;
  }
  path = path.substr(0, last + 1);
  return iends_with(path, ".bat") || iends_with(path, ".cmd");
}

}  // namespace helper
