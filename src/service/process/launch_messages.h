#pragma once
// The launch failure texts that the service answers and logs byte for byte.
#include <string_view>

namespace helper {

inline constexpr std::string_view kNoFileNameMessage = "program path has no file name";
inline constexpr std::string_view kProgramNotFoundMessage = "program not found";
inline constexpr std::string_view kNulByteMessage = "nul byte found in provided data";
inline constexpr std::string_view kBatchArgumentsMessage = "batch file arguments are invalid";
inline constexpr std::string_view kThreadSpawnMessage = "failed to spawn thread";

}  // namespace helper
