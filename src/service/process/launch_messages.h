#pragma once
// The launch failure texts that the service answers and logs byte for byte.
#include <string_view>

namespace helper {

inline constexpr std::string_view kNoFileNameMessage = "program path has no file name";
inline constexpr std::string_view kProgramNotFoundMessage = "program not found";
inline constexpr std::string_view kNulByteMessage = "nul byte found in provided data";
inline constexpr std::string_view kBatchArgumentsMessage = "batch file arguments are invalid";
inline constexpr std::string_view kThreadSpawnMessage = "failed to spawn thread";
// A program the service will not open: a device's or the object manager's name (Windows), or a
// file that turns out not to be an ordinary one (a pipe, a FIFO, a device, a socket).
inline constexpr std::string_view kDevicePathMessage = "program path names a device, not a file";
inline constexpr std::string_view kNotARegularFileMessage = "program is not a regular file";

}  // namespace helper
