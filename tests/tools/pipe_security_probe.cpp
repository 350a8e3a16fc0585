// Whether this system enforces a named pipe's security as Windows does, shown without the service.
//   pipe_security_probe dacl   a pipe whose DACL has no entry (nobody may open it) is opened by its
//                              own creator; an event with that DACL is opened the same way.
//   pipe_security_probe sqos   a client opens a pipe with SECURITY_SQOS_PRESENT |
//                              SECURITY_IDENTIFICATION; the server impersonates it.
// Exit status 0: as on Windows (the pipe's open refused; an identification-level token); 1: not
// (Wine lets the pipe's open through while it refuses the event's, and hands out an
// impersonation-level token); 2: the probe could not be set up. The process's end closes its handles.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "dacl") == 0) {
    ACL acl;
    SECURITY_DESCRIPTOR descriptor;
    if (!::InitializeAcl(&acl, sizeof acl, ACL_REVISION) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE)) {
      return 2;
    }
    SECURITY_ATTRIBUTES nobody{sizeof nobody, &descriptor, FALSE};
    const wchar_t* name = L"\\\\.\\pipe\\pipe-security-probe-dacl";
    if (::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, &nobody) == INVALID_HANDLE_VALUE) {
      return 2;
    }
    const bool pipe_opened =
        ::CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE;
    if (::CreateEventW(&nobody, TRUE, FALSE, L"pipe-security-probe-dacl") == nullptr) return 2;
    const bool event_opened = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"pipe-security-probe-dacl") != nullptr;
    std::printf("pipe open %s; event open %s\n", pipe_opened ? "let through" : "refused",
                event_opened ? "let through" : "refused");
    return pipe_opened ? 1 : 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "sqos") == 0) {
    const wchar_t* name = L"\\\\.\\pipe\\pipe-security-probe-sqos";
    const HANDLE server = ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr);
    const HANDLE client = ::CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    DWORD count = 0;
    char byte = 'x';
    HANDLE token = nullptr;
    SECURITY_IMPERSONATION_LEVEL level{};
    // A server impersonates its client once it has read from it.
    if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE ||
        !::WriteFile(client, &byte, 1, &count, nullptr) || !::ReadFile(server, &byte, 1, &count, nullptr) ||
        !::ImpersonateNamedPipeClient(server) || !::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ||
        !::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &count)) {
      return 2;
    }
    ::RevertToSelf();
    std::printf("impersonation level %d (identification is %d)\n", static_cast<int>(level),
                static_cast<int>(SecurityIdentification));
    return level == SecurityIdentification ? 0 : 1;
  }
  return 2;
}
