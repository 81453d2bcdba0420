// Winsock 1.1 behind the mail seams, the DNS servers from the registry or the
// IP helper library, the computer name and the clock.
#include <winsock.h>
#include <windows.h>
#include <iptypes.h>

#include <memory>
#include <vector>

#include "qelExceptProcess.h"
#include "qelMailNet.h"
#include "qelMailNetSockets.h"
#include "qelStrings.h"
#include "qelTools.h"

namespace qel {

namespace {

// The same socket calls over Winsock 1.1, with SOCKET handles and INVALID_SOCKET as none.
struct TWinsockSockets {
  using Handle = SOCKET;
  static constexpr Handle kInvalid = INVALID_SOCKET;
  static Handle Open(int type) { return socket(AF_INET, type, 0); }
  static void Close(Handle s) { closesocket(s); }
  static bool ResolveHost(const std::string& host, uint32_t& address) {
    if (host.empty()) return false;
    // inet_addr gives INADDR_NONE for text that is not a dotted address, so such text falls
    // through to gethostbyname.
    const unsigned long dotted = inet_addr(host.c_str());
    if (dotted != INADDR_NONE) {
      address = ntohl(dotted);
      return true;
    }
    const hostent* h = gethostbyname(host.c_str());
    // The lookup counts only when it gives an IPv4 entry with at least one address; the first is
    // copied out of Winsock's memory.
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr)
      return false;
    u_long a;
    memcpy(&a, h->h_addr_list[0], sizeof a);
    address = ntohl(a);
    return true;
  }
  // 1: readable, 0: time-out, -1: error.
  static int WaitReadable(Handle s, unsigned timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The time-out is split into seconds and microseconds, e.g. 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000 * 1000)};
    // Winsock ignores select's first argument, so 0 is passed; a positive result means the one
    // socket is readable.
    const int r = select(0, &set, nullptr, nullptr, &tv);
    return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
  }
  static bool SendTo(Handle s, const uint8_t* data, size_t length, const sockaddr_in& to) {
    return sendto(s, reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(length);
  }
  static long ReceiveFrom(Handle s, uint8_t* buffer, size_t capacity, sockaddr_in& from) {
    int fromLength = sizeof from;
    return recvfrom(s, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                    reinterpret_cast<sockaddr*>(&from), &fromLength);
  }
  static long Send(Handle s, const char* data, size_t length) { return send(s, data, static_cast<int>(length), 0); }
  static long Receive(Handle s, char* buffer, size_t capacity) {
    return recv(s, buffer, static_cast<int>(capacity), 0);
  }
};

// Frees the loaded library when the TModule holding it goes out of scope, on every return path of
// ServersOfIpHelper.
struct TModuleFree {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using TModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, TModuleFree>;

using TGetNetworkParams = DWORD(WINAPI*)(PFIXED_INFO info, PULONG size);

// The DNS servers from GetNetworkParams, which is looked up at run time; a missing library or
// routine, or a failed call, gives an empty list.
std::vector<std::string> ServersOfIpHelper() {
  static constexpr TScrambledText kLibrary("IpHlpApi.dll");
  static constexpr TScrambledText kRoutine("GetNetworkParams");
  const TModule library(LoadLibraryA(kLibrary.Plain().c_str()));
  if (!library) return {};
  const auto getParams = reinterpret_cast<TGetNetworkParams>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), kRoutine.Plain().c_str())));
  if (getParams == nullptr) return {};
  ULONG needed = 0;
  // The first call, with no buffer, only reports the size needed; the second is given twice that
  // size.
  getParams(nullptr, &needed);
  if (needed == 0) return {};
  ULONG size = needed * 2;
  std::vector<uint8_t> buffer(size);
  auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
  if (getParams(info, &size) != ERROR_SUCCESS) return {};
  std::vector<std::string> servers;
  // The address text is read up to its first zero or the end of its fixed array, whichever comes
  // first.
  const auto text = [](const IP_ADDR_STRING* a) {
    return std::string(a->IpAddress.String, strnlen(a->IpAddress.String, sizeof a->IpAddress.String));
  };
  // The current server goes first when set, and a list entry equal to the first collected server
  // is not added again; empty entries are left out.
  if (info->CurrentDnsServer != nullptr && !text(info->CurrentDnsServer).empty())
    servers.push_back(text(info->CurrentDnsServer));
  for (const IP_ADDR_STRING* a = &info->DnsServerList; a != nullptr; a = a->Next) {
    const std::string s = text(a);
    if (!s.empty() && (servers.empty() || s != servers.front())) servers.push_back(s);
  }
  return servers;
}

}  // namespace

// Asks for Winsock 1.1; when the start-up fails Ready is false and the destructor skips
// WSACleanup, keeping the two calls paired.
TSocketsInUse::TSocketsInUse() {
  WSADATA data;
  Ready_ = WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

TSocketsInUse::~TSocketsInUse() {
  if (Ready_) WSACleanup();
}

std::unique_ptr<TDnsTransport> NewDnsTransport() {
  return std::make_unique<mailnet::TDatagramTransport<TWinsockSockets>>();
}

std::unique_ptr<TMailSocket> ConnectMailSocket(const std::string& host, uint16_t port) {
  return mailnet::Connect<TWinsockSockets>(host, port);
}

std::vector<std::string> FindNameServers() {
  // Windows 95 (also OSR2) and NT up to 4 keep their DNS servers in the registry only.
  const TOS os = OsInfo();
  // Every other system is asked through the IP helper library.
  if (os.Kind != osWin95 && os.Kind != osWin95OSR2 && os.Kind != osWinNT3 && os.Kind != osWinNT4)
    return ServersOfIpHelper();
  // The 9x systems keep TCP/IP settings under VxD\MSTCP, NT under Tcpip\Parameters.
  const std::string path = std::string("System\\CurrentControlSet\\Services\\") +
                           (os.Is9x ? "VxD\\MSTCP" : "Tcpip\\Parameters");
  // A server list given by DHCP is preferred; the fixed NameServer value is read only when that
  // one is empty.
  std::string value = ReadRegString(HKEY_LOCAL_MACHINE, path, "DhcpNameServer");
  if (value.empty()) value = ReadRegString(HKEY_LOCAL_MACHINE, path, "NameServer");
  while (!value.empty() && value.back() == '\0') value.pop_back();
  // Trailing zero bytes were dropped just before, so they do not end up in the last server name.
  return SplitNameServerValue(value);
}

std::string LocalHostName() {
  const std::string name = LocalComputerName();
  // An empty computer name falls back to "localhost", as on the POSIX side.
  return name.empty() ? std::string("localhost") : name;
}

uint64_t SystemFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The two 32-bit halves of FILETIME joined into one count of 100 ns units since 1601.
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

}  // namespace qel
