#pragma once
// Sole owner of a POSIX file descriptor.
#include <unistd.h>

#include "service/base/unique_owner.h"

namespace helper {

struct FdTraits {
  using Value = int;
  static int invalid() noexcept { return -1; }
  static bool is_valid(int fd) noexcept { return fd >= 0; }
  // A close error cannot be acted upon: the descriptor is gone either way.
  static void release(int fd) noexcept { ::close(fd); }
};

using UniqueFd = UniqueOwner<FdTraits>;

}  // namespace helper
