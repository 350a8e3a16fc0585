// child: the program the tests launch through the hub. A launched child gets exactly one argument,
// so that argument is a small script of actions, run in order once the whole script has parsed.
//
//   script := [ action { ";" action } ] [ "#" comment ]
//   action := NAME [ ":" VALUE ]  |  "spawn(" script ")"
//
// VALUE runs to the next unescaped ";" or "#" (or the ")" closing a spawn). Escapes in VALUE:
//   \n  \r  \t  \\  \;  \#  \(  \)  and \xHH (any byte, two hex digits).
// Inside spawn(...), write parentheses in texts as \( and \); the text between the parentheses is
// passed on unchanged (escapes and all) as the grandchild's script.
//
// Actions (standard error is "err", standard output "out"):
//   err:TEXT         write TEXT to err as it stands, no line feed added (an empty TEXT makes one
//                    zero-byte write)
//   out:TEXT         the same on out
//   argv             one line on err: "argv", then per argument after the program name a blank,
//                    "x" and the argument's UTF-8 bytes in lower-case hex. `argv x61 x` = "a", "".
//   handles          one line on err per open handle (Windows) or descriptor (Linux):
//                    "handle <value> <kind>", then "handles <count>". Linux: <value> is the
//                    descriptor number, <kind> its /proc/self/fd target. Windows: <value> in hex,
//                    <kind> the object type, for non-file objects followed by the object's name.
//   pid              "pid <process id>" and a line feed on err
//   sleep:MS         sleep MS milliseconds
//   lines:N:LEN      N lines on err in as few writes as possible; line i (from 1) is i in decimal,
//                    padded with "." to LEN bytes when shorter
//   fill:MIB         MIB mebibytes of "x" on err, without any line feed, in 64 KiB writes
//   waitfile:PATH    wait until the file PATH exists (at most 60 s; then exit code 4)
//   touch:PATH       create the file PATH (empty), a signal to a test that reads no output
//   spawn(SCRIPT)    start this program with SCRIPT as its argument, handing on the standard
//                    streams; do not wait for it
//   exit:CODE        end at once with exit code CODE
//
// An empty script does `argv` (so a launch with an empty argument shows what arrived). With other
// than exactly one argument the child writes the `argv` line and exits with code 3. A script that
// does not parse gives "child: bad script: <reason>" on err and exit code 2.
//
// Built as marked_child (CHILD_MARK defined), it first writes the line "marked child ran" on err,
// whatever its script: a test that must tell which of two copies ran puts this one where none
// may run.
//
// Examples:  "err:hello\n"   "pid;sleep:60000"   "lines:150:20"   "argv#any text at all"
//            "spawn(pid;waitfile:/tmp/go;err:late\n);err:parent\n"
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#include <winternl.h>
#else
#include <dirent.h>
#include <spawn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "escapes.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

struct Action {
  std::string name;
  std::string value;  // decoded; for spawn the raw nested script
};

struct BadScript {
  std::string reason;
};

// ---- output -----------------------------------------------------------------------------------

void write_to(bool error_stream, std::string_view bytes) {
#ifdef _WIN32
  const HANDLE handle = GetStdHandle(error_stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (bytes.empty()) {
    DWORD written = 0;
    WriteFile(handle, bytes.data(), 0, &written, nullptr);
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(bytes.size() > 65536 ? 65536 : bytes.size());
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return;
    }
    bytes.remove_prefix(written);
  }
#else
  const int fd = error_stream ? 2 : 1;
  if (bytes.empty()) {
    [[maybe_unused]] const auto ignored = ::write(fd, bytes.data(), 0);
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
}

void write_err(std::string_view bytes) { write_to(true, bytes); }

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// ---- arguments ----------------------------------------------------------------------------------

#ifdef _WIN32
std::string to_utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_utf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The arguments as the system splits the command line (the same rules every C runtime uses).
std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) {
    return out;
  }
  for (int i = 0; i < count; ++i) {
    out.push_back(to_utf8(list[i]));
  }
  LocalFree(list);
  return out;
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }
#endif

void print_argv(const std::vector<std::string>& args) {
  std::string line = "argv";
  for (std::size_t i = 1; i < args.size(); ++i) {
    line += " x" + hex(args[i]);
  }
  write_err(line + "\n");
}

// ---- parsing ------------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view script) : text_(script) {}

  std::vector<Action> parse() {
    std::vector<Action> actions;
    while (pos_ < text_.size() && text_[pos_] != '#') {
      actions.push_back(action());
      if (pos_ < text_.size() && text_[pos_] == ';') {
        ++pos_;
      } else if (pos_ < text_.size() && text_[pos_] != '#') {
        throw BadScript{"unexpected '" + std::string(1, text_[pos_]) + "' at " + std::to_string(pos_)};
      }
    }
    return actions;
  }

 private:
  Action action() {
    const auto start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ':' && text_[pos_] != ';' && text_[pos_] != '#' &&
           text_[pos_] != '(') {
      ++pos_;
    }
    Action result{std::string(text_.substr(start, pos_ - start)), {}};
    if (pos_ < text_.size() && text_[pos_] == '(') {
      if (result.name != "spawn") {
        throw BadScript{"'(' after " + result.name};
      }
      result.value = nested();
    } else if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      result.value = value();
    }
    return result;
  }

  // The raw text up to the matching ')', which is consumed.
  std::string nested() {
    ++pos_;  // '('
    const auto start = pos_;
    int depth = 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        std::string inner(text_.substr(start, pos_ - start));
        ++pos_;
        return inner;
      }
      ++pos_;
    }
    throw BadScript{"spawn( without )"};
  }

  std::string value() {
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != ';' && text_[pos_] != '#') {
      const char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) {
        throw BadScript{"\\ at the end"};
      }
      const std::size_t taken = test_escapes::decode_escape(text_, pos_, out);
      if (taken == 0) {
        throw BadScript{text_[pos_] == 'x' ? "bad \\x escape at " + std::to_string(pos_ + 1)
                                           : "unknown escape \\" + std::string(1, text_[pos_])};
      }
      pos_ += taken;
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

long long number(const std::string& text, const char* what) {
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) {
    throw BadScript{std::string(what) + " is not a number: " + text};
  }
  return std::stoll(text);
}

// ---- actions ------------------------------------------------------------------------------------

void print_handles() {
  std::vector<std::string> lines;
#ifdef _WIN32
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  const auto object_text = [&](HANDLE handle, int information_class) {
    std::vector<unsigned char> buffer(4096);
    ULONG needed = 0;
    if (query == nullptr || query(handle, static_cast<OBJECT_INFORMATION_CLASS>(information_class), buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed) < 0) {
      return std::string();
    }
    // Both the type and the name information begin with a UNICODE_STRING.
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    return to_utf8(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
  };
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) {
      continue;
    }
    std::string kind = object_text(handle, 2);  // ObjectTypeInformation
    if (kind.empty()) {
      kind = "?";
    }
    // Names of files (pipes above all) are not asked for: that query can block on a pipe.
    if (kind != "File") {
      const std::string name = object_text(handle, 1);  // ObjectNameInformation
      if (!name.empty()) {
        kind += " " + name;
      }
    }
    char number_text[32];
    std::snprintf(number_text, sizeof number_text, "0x%llx", static_cast<unsigned long long>(value));
    lines.push_back(std::string("handle ") + number_text + " " + kind);
  }
#else
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir != nullptr) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) {
        continue;
      }
      std::string target(4096, '\0');
      const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target.data(), target.size());
      target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
      lines.push_back("handle " + name + " " + target);
    }
    ::closedir(dir);
  }
#endif
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  out += "handles " + std::to_string(lines.size()) + "\n";
  write_err(out);
}

void print_pid() {
#ifdef _WIN32
  const auto pid = static_cast<unsigned long long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<unsigned long long>(::getpid());
#endif
  write_err("pid " + std::to_string(pid) + "\n");
}

struct LineCount {
  long long count;
  std::size_t length;
};

LineCount line_count(const std::string& value) {
  const auto colon = value.find(':');
  if (colon == std::string::npos) {
    throw BadScript{"lines needs N:LEN"};
  }
  return {number(value.substr(0, colon), "N"), static_cast<std::size_t>(number(value.substr(colon + 1), "LEN"))};
}

void write_fill(std::uint64_t mebibytes) {
  const std::string piece(64 * 1024, 'x');
  for (std::uint64_t i = 0; i < mebibytes * 16; ++i) write_err(piece);
}

void write_lines(const std::string& value) {
  const auto [count, length] = line_count(value);
  std::string out;
  for (long long i = 1; i <= count; ++i) {
    std::string line = std::to_string(i);
    if (line.size() < length) {
      line.append(length - line.size(), '.');
    }
    out += line;
    out += '\n';
    if (out.size() >= 1 << 20) {
      write_err(out);
      out.clear();
    }
  }
  write_err(out);
}

std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void touch(const std::string& path) {
  std::ofstream file(utf8_path(path), std::ios::binary);
  if (!file) {
    write_err("child: cannot create " + path + "\n");
    std::exit(6);
  }
}

void wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code error;
  while (!std::filesystem::exists(utf8_path(path), error)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#ifdef _WIN32
// The one argument, quoted for CommandLineToArgvW.
std::wstring quote_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
#endif

void spawn(const std::string& script) {
#ifdef _WIN32
  wchar_t own[32768];
  const DWORD length = GetModuleFileNameW(nullptr, own, 32768);
  std::wstring line = L"\"" + std::wstring(own, length) + L"\" " + quote_argument(to_utf16(script));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(own, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    write_err("child: spawn failed " + std::to_string(GetLastError()) + "\n");
    std::exit(5);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
#else
  std::string program = "child";
  std::string argument = script;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
    write_err("child: spawn failed\n");
    std::exit(5);
  }
#endif
}

void run(const Action& action) {
  const auto& [name, value] = action;
  if (name == "err") {
    write_to(true, value);
  } else if (name == "out") {
    write_to(false, value);
  } else if (name == "handles") {
    print_handles();
  } else if (name == "pid") {
    print_pid();
  } else if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(value, "MS")));
  } else if (name == "lines") {
    write_lines(value);
  } else if (name == "fill") {
    write_fill(number(value, "MIB"));
  } else if (name == "waitfile") {
    wait_for_file(value);
  } else if (name == "touch") {
    touch(value);
  } else if (name == "spawn") {
    spawn(value);
  } else if (name == "exit") {
    std::exit(static_cast<int>(number(value, "CODE")));
  }
}

// Rejects what would fail half-way through a run.
void check(const Action& action) {
  const auto& [name, value] = action;
  if (name == "sleep") {
    number(value, "MS");
  } else if (name == "exit") {
    number(value, "CODE");
  } else if (name == "lines") {
    line_count(value);
  } else if (name == "fill") {
    number(value, "MIB");
  } else if (name != "err" && name != "out" && name != "argv" && name != "handles" && name != "pid" &&
             name != "waitfile" && name != "touch" && name != "spawn") {
    throw BadScript{"unknown action '" + name + "'"};
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef CHILD_MARK
  write_err("marked child ran\n");
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() != 2) {
    print_argv(args);
    return 3;
  }
  try {
    std::vector<Action> actions = Parser(args[1]).parse();
    for (const auto& action : actions) {
      check(action);
    }
    if (actions.empty()) {
      print_argv(args);
    }
    for (const auto& action : actions) {
      if (action.name == "argv") {
        print_argv(args);
      } else {
        run(action);
      }
    }
  } catch (const BadScript& bad) {
    write_err("child: bad script: " + bad.reason + "\n");
    return 2;
  }
  return 0;
}
