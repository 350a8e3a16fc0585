#pragma once
// The security of the service's pipes on Windows: who may open them.
#include <windows.h>

#include <cstdint>
#include <vector>

namespace helper {

// A descriptor owned by the account the service runs as (the user of its process token), whose
// one entry lets that account in and nobody else. The default descriptor would let every account
// read and, under LocalService, every process of that account in fully (as the creator-owner).
class PipeSecurity {
 public:
  PipeSecurity() = default;
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;

  // 0 on success, else the error code.
  DWORD build();

  // For CreateNamedPipeW, once built; not inheritable. Points into this object.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

  std::vector<std::uint64_t> user_;  // the token's user, whose SID the entry and the owner point to
  std::vector<std::uint64_t> acl_;   // the one entry, suitably aligned
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace helper
