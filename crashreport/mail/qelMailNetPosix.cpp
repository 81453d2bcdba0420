// POSIX sockets behind the mail seams, for host tests.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "qelMailNet.h"
#include "qelMailNetSockets.h"

namespace qel {

namespace {

// The socket calls that mailnet's templates need, over POSIX: handles are file descriptors, -1
// marks none, and addresses pass in and out in host byte order.
struct TPosixSockets {
  using Handle = int;
  static constexpr Handle kInvalid = -1;
  static Handle Open(int type) { return ::socket(AF_INET, type, 0); }
  static void Close(Handle s) { ::close(s); }
  static bool ResolveHost(const std::string& host, uint32_t& address) {
    in_addr a{};
    // A dotted address is taken as it is, with no lookup; anything else goes to getaddrinfo,
    // limited to IPv4, whose first result is used before the list is freed.
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
      address = ntohl(a.s_addr);
      return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    address = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return true;
  }
  // 1: readable, 0: time-out, -1: error.
  static int WaitReadable(Handle s, unsigned timeoutMs) {
    pollfd p{s, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeoutMs));
    // poll counts the ready descriptors among its one, so the result is already 0 or 1; only a
    // negative result is folded to -1.
    return r < 0 ? -1 : r;
  }
  static bool SendTo(Handle s, const uint8_t* data, size_t length, const sockaddr_in& to) {
    return ::sendto(s, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
  }
  static long ReceiveFrom(Handle s, uint8_t* buffer, size_t capacity, sockaddr_in& from) {
    socklen_t fromLength = sizeof from;
    return ::recvfrom(s, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  }
  // MSG_NOSIGNAL keeps a write to a connection the server has closed from raising SIGPIPE; the
  // call fails instead, which Send treats as a broken session.
  static long Send(Handle s, const char* data, size_t length) { return ::send(s, data, length, MSG_NOSIGNAL); }
  static long Receive(Handle s, char* buffer, size_t capacity) { return ::recv(s, buffer, capacity, 0); }
};

}  // namespace

// POSIX sockets need no start-up, so they are ready as soon as one of these exists.
TSocketsInUse::TSocketsInUse() : Ready_(true) {}
TSocketsInUse::~TSocketsInUse() = default;

std::unique_ptr<TDnsTransport> NewDnsTransport() {
  return std::make_unique<mailnet::TDatagramTransport<TPosixSockets>>();
}

std::unique_ptr<TMailSocket> ConnectMailSocket(const std::string& host, uint16_t port) {
  return mailnet::Connect<TPosixSockets>(host, port);
}

std::vector<std::string> FindNameServers() {
  std::vector<std::string> servers;
  // A missing resolv.conf yields an empty list, which sends FindMailExchanger on the walk from the
  // root servers.
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  while (std::getline(conf, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Only lines whose first word is exactly "nameserver" count, and only their second word is
    // taken.
    if (words >> key >> value && key == "nameserver") servers.push_back(value);
  }
  return servers;
}

std::string LocalHostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("localhost");
}

uint64_t SystemFileTime() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
  // Nanoseconds since 1970 become 100 ns units, then move to the 1601 base that the Windows side's
  // count uses and RfcDateTime reads.
  return static_cast<uint64_t>(units) + 116444736000000000ull;
}

}  // namespace qel
