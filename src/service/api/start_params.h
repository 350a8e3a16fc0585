#pragma once
// The body of a "start" request: the program to launch and its one argument, read from JSON.
#include <string>
#include <string_view>
#include <variant>

namespace helper {

struct StartParams {
  std::string path;  // the program to launch, UTF-8
  std::string arg;   // the single argument handed to it, UTF-8

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// Reads a whole request body as a StartParams: a JSON object with exactly the string members
// "path" and "arg" (other members are checked for well-formedness and ignored), or an array of
// exactly two strings. On failure, returns the reader's message with its position, such as
// "missing field `path` at line 1 column 2"; the HTTP layer puts "Request body deserialize
// error: " in front of it. Clients show these texts to people and tests compare them byte for
// byte, so every message and position is fixed.
//
// Single pass, linear in the body's size, and without recursion: ignored values may nest to any
// depth (their open brackets are kept one bit each).
std::variant<StartParams, std::string> read_start_params(std::string_view body);

}  // namespace helper
