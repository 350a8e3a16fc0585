// The descriptor of the service's pipes: the process token's user, and nobody else.
#include "service/process/pipe_security_win32.h"

#include "service/base/unique_handle.h"

namespace helper {

// Works in dependency order: the token's user gives the SID, the SID sizes the ACL, and the
// descriptor ends up pointing into both buffers, so neither may be resized afterwards.
DWORD PipeSecurity::build() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
  const UniqueHandle owned_token(token);
  // Stays 0 if the sizing call below cannot set it; that call is expected to fail, so its result
  // is ignored.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Rounds up to whole 8-byte elements: 44 bytes give (44 + 7) / 8 = 6.
  user_.resize((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return ::GetLastError();
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  acl_.resize((acl_size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  // Stops at the first failure, so GetLastError still belongs to that call.
  if (!::InitializeAcl(acl(), acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl(), ACL_REVISION, GENERIC_ALL, sid) ||
      !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE)) {
    return ::GetLastError();
  }
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  return 0;
}

}  // namespace helper
