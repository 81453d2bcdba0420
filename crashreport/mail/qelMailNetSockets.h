// The mail seams over a platform's sockets: a back end names its few socket
// calls in an Api class and takes the DNS transport, the mail socket and the
// connection from here, so both platforms run the same logic. Include after
// the platform's socket header (sockaddr_in, bind, connect, htonl).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qelMailNet.h"

namespace qel::mailnet {

inline sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// One socket of the platform, closed with its owner.
template <class Api>
class TSocket {
 public:
  using Handle = typename Api::Handle;
  // Owns the handle it is given; the destructor closes it unless Release has handed it on, so a
  // socket is closed once.
  explicit TSocket(Handle s = Api::kInvalid) : Socket_(s) {}
  ~TSocket() { Reset(); }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  Handle Get() const { return Socket_; }
  bool Valid() const { return Socket_ != Api::kInvalid; }
  Handle Release() {
    const Handle s = Socket_;
    Socket_ = Api::kInvalid;
    return s;
  }
  // Closes the handle held, if any, before taking the new one; with no argument the owner is left
  // empty.
  void Reset(Handle s = Api::kInvalid) {
    if (Valid()) Api::Close(Socket_);
    Socket_ = s;
  }

 private:
  Handle Socket_;
};

template <class Api>
class TDatagramTransport final : public TDnsTransport {
 public:
  bool Open() override {
    // Reset closes a socket left from an earlier Open, so Open may be called again without leaking
    // one.
    Socket_.Reset(Api::Open(SOCK_DGRAM));
    if (!Socket_.Valid()) return false;
    // Binding to any address and port 0 lets the system pick the local port to which every reply
    // comes back.
    const sockaddr_in any = SocketAddress(INADDR_ANY, 0);
    return bind(Socket_.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  }
  bool Resolve(const std::string& host, uint32_t& address) override { return Api::ResolveHost(host, address); }
  bool SendTo(uint32_t address, uint16_t port, const uint8_t* data, size_t length) override {
    return Api::SendTo(Socket_.Get(), data, length, SocketAddress(address, port));
  }
  TReceive ReceiveFrom(uint8_t* buffer, size_t capacity, unsigned timeoutMs, size_t& received,
                       uint32_t& fromAddress, uint16_t& fromPort) override {
    // Waiting first keeps a silent server from blocking for good: a time-out and a wait error are
    // reported apart, and only a readable socket is read.
    const int w = Api::WaitReadable(Socket_.Get(), timeoutMs);
    if (w == 0) return TReceive::Timeout;
    if (w < 0) return TReceive::Error;
    sockaddr_in from{};
    // An error here may be the port-unreachable report of a dead server.
    const long n = Api::ReceiveFrom(Socket_.Get(), buffer, capacity, from);
    if (n < 0) return TReceive::Error;
    received = static_cast<size_t>(n);
    // The sender's address and port go back in host order so the caller can compare them with the
    // servers it asked.
    fromAddress = ntohl(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
    return TReceive::Datagram;
  }
  void Close() override { Socket_.Reset(); }

 private:
  TSocket<Api> Socket_;
};

template <class Api>
class TStreamSocket final : public TMailSocket {
 public:
  explicit TStreamSocket(typename Api::Handle s) : Socket_(s) {}
  bool Send(const char* data, size_t length) override {
    // A send may take only part of the text; the loop moves past what was taken until all is
    // written, and a zero or negative count ends it as a failure.
    while (length > 0) {
      const long n = Api::Send(Socket_.Get(), data, length);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  TReceive Receive(char* buffer, size_t capacity, unsigned timeoutMs, size_t& received) override {
    const int w = Api::WaitReadable(Socket_.Get(), timeoutMs);
    if (w == 0) return TReceive::Timeout;
    if (w < 0) return TReceive::Error;
    const long n = Api::Receive(Socket_.Get(), buffer, capacity);
    if (n < 0) return TReceive::Error;
    // A zero-byte read after the socket was readable means the peer closed the connection.
    if (n == 0) return TReceive::Closed;
    received = static_cast<size_t>(n);
    return TReceive::Data;
  }

 private:
  TSocket<Api> Socket_;
};

template <class Api>
std::unique_ptr<TMailSocket> Connect(const std::string& host, uint16_t port) {
  uint32_t address = 0;
  // On any failure below, the local TSocket closes the half-made socket as it goes out of scope
  // and null is returned.
  if (host.empty() || !Api::ResolveHost(host, address)) return nullptr;
  TSocket<Api> s(Api::Open(SOCK_STREAM));
  if (!s.Valid()) return nullptr;
  const sockaddr_in to = SocketAddress(address, port);
  if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return nullptr;
  // Release passes the connected handle to the TStreamSocket, which closes it from here on.
  return std::make_unique<TStreamSocket<Api>>(s.Release());
}

}  // namespace qel::mailnet
