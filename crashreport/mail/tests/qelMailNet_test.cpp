// Real sockets inside the private network namespace of scripts/with-mailnet.sh:
// dnsmasq and aiosmtpd on loopback, and a scripted UDP responder here for
// hostile replies and the walk from the roots. Nothing leaves loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "DnsMessage.h"
#include "MailNamespace.h"
#include "qelMailNet.h"

using namespace qel;
using dnstest::TBytes;
namespace fs = std::filesystem;

namespace {

// UDP port 53 on some loopback addresses; each answers by a script keyed by the asked name.
class TUdpResponder {
public:
  using TScript = std::function<std::vector<TBytes>(const std::string& name, uint16_t type, uint16_t id)>;

  // Binds one UDP socket to port 53 of the address and keeps it with its script. Every call must
  // come before Start, because Run reads Sockets_ on its own thread without a lock. A socket's
  // index in Sockets_ is what ties a polled descriptor back to its script.
  void Serve(const std::string& address, TScript script) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << address;
    Sockets_.push_back({fd, std::move(script)});
  }
  // Starts the single thread that serves every socket added so far; a socket added afterwards
  // would race with Run.
  void Start() {
    Thread_ = std::thread([this] { Run(); });
  }
  // Setting Stop_ ends Run within one 50 ms poll timeout. The sockets are closed only after the
  // join, so Run never polls a closed descriptor.
  ~TUdpResponder() {
    Stop_ = true;
    if (Thread_.joinable()) Thread_.join();
    for (auto& s : Sockets_) ::close(s.first);
  }

private:
  // The pollfd list is rebuilt on each pass from Sockets_ in the same order, so fds[i] and
  // Sockets_[i] always name the same socket.
  void Run() {
    while (!Stop_) {
      std::vector<pollfd> fds;
      for (auto& s : Sockets_) fds.push_back({s.first, POLLIN, 0});
      // A timeout or a poll error just loops, which rechecks Stop_ at least every 50 ms.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // A longer query arrives cut to 512 bytes; only the name and type are read from it.
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The question section begins right after the 12-byte header.
        size_t pos = 12;
        std::string name;
        // Some datagrams are dropped without a reply: those shorter than the header, those with an
        // unreadable name, and those with fewer than 4 bytes left for type and class. ReadDnsName
        // leaves pos just past the name.
        if (n < 12 || !ReadDnsName(buf, static_cast<size_t>(n), pos, name) || pos + 4 > static_cast<size_t>(n)) continue;
        // Both fields are big-endian. The type is the two bytes after the question name, and the
        // id is the first two bytes of the header, handed to the script so its replies can echo
        // it.
        const uint16_t type = static_cast<uint16_t>((buf[pos] << 8) | buf[pos + 1]);
        const uint16_t id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
        // Each reply goes out as its own datagram to the querying address and port. An empty list
        // means silence, so the querier waits out its timeout.
        for (const TBytes& reply : Sockets_[i].second(name, type, id))
          ::sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  // Each descriptor is paired with the script that answers the queries arriving on it.
  std::vector<std::pair<int, TScript>> Sockets_;
  std::thread Thread_;
  // Atomic because the destructor writes it on the test thread while Run reads it on its own
  // thread.
  std::atomic<bool> Stop_{false};
};

// Echoes the question, its type and the query id; callers add the records.
dnstest::TReply Reply(const std::string& question, uint16_t type, uint16_t id) {
  dnstest::TReply r;
  r.Question = question;
  r.QuestionType = type;
  r.Id = id;
  return r;
}

// The answer's owner is a compression pointer to offset 12, where the question name starts, so the
// answer reuses the question's name without encoding it again.
TBytes MxTo(const std::string& q, uint16_t id, const std::string& exchanger) {
  dnstest::TReply r = Reply(q, DnsTypeMX, id);
  r.Answers.push_back({dnstest::Pointer(12), DnsTypeMX, dnstest::MxData(dnstest::Name(exchanger))});
  return r.Bytes();
}

// Every hostile form the parser must survive; the name asked picks one.
std::vector<TBytes> Hostile(const std::string& name, uint16_t, uint16_t id) {
  // owner is the first byte of the answer record, after the header, the question name and 4 bytes
  // of type and class. data skips the 2-byte pointer, the 10 bytes of type, class, TTL and data
  // length, and the 2-byte preference, landing on the exchanger name. For a name encoded in 11
  // bytes, owner is 27 and data is 41.
  TBytes good = MxTo(name, id, "mx.hostile.test");
  const size_t owner = 12 + dnstest::Name(name).size() + 4;
  const size_t data = owner + 2 + 10 + 2;
  // Each name corrupts the reply differently. The loop case makes the exchanger name a pointer to
  // its own offset. The label case puts 0x7F where a label length goes, above the 63 a label may
  // have. The trunc case cuts 4 bytes so the record is shorter than it declares. The rcode case
  // sets response code 3. The wrongid case flips bits of the id. The flood case sends 200
  // datagrams, each 5 bytes and shorter than a header.
  if (name == "loop.test") good[data] = 0xC0, good[data + 1] = static_cast<uint8_t>(data);
  else if (name == "label.test") good[data] = 0x7F;
  else if (name == "trunc.test") good.resize(good.size() - 4);
  else if (name == "rcode.test") good[3] |= 3;
  else if (name == "wrongid.test") good[1] ^= 0x55;
  else if (name == "flood.test") return std::vector<TBytes>(200, TBytes(good.begin(), good.begin() + 5));
  // Any other name gets the intact reply.
  return {good};
}

// Binary mode keeps CR LF pairs as they are, so spool files compare byte for byte.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Set by the wrapper script. It is an empty path when unset, which SetUp rejects before any test
// reads the spool.
fs::path Spool() {
  const char* s = std::getenv("ZIVO_MAIL_SPOOL");
  return s ? fs::path(s) : fs::path();
}

// Each stored mail is one subdirectory, and the tests expect the newest to be named by the new
// count, so before + 1 names the mail just sent.
size_t SpoolCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(Spool()))
    if (e.is_directory()) ++n;
  return n;
}

class MailNet : public ::testing::Test {
protected:
  // These assertions stop the test before its body runs. The second one makes sure a default
  // TDnsConfig asks only the namespace's dnsmasq.
  void SetUp() override {
    ASSERT_FALSE(Spool().empty()) << "run through scripts/with-mailnet.sh";
    ASSERT_EQ(FindNameServers(), std::vector<std::string>{"127.0.0.53"}) << "resolv.conf of the namespace";
  }
};

}  // namespace

TEST_F(MailNet, ExchangerFromTheMachinesNameServer) {
  TDnsConfig config;
  EXPECT_EQ(FindMailExchanger(config, "x@a.mail.test"), std::vector<std::string>{"mx.a.mail.test"});
  EXPECT_EQ(FindMailExchanger(config, "Bee <bee@b.mail.test>"), std::vector<std::string>{"mx.b.mail.test"});
  // No MX for the full domain (four labels): its short domain's exchanger.
  EXPECT_EQ(FindMailExchanger(config, "y@sub.c.mail.test"), std::vector<std::string>{"mx.a.mail.test"});
  // A domain with no exchanger at any level gives an empty list rather than some fallback host.
  EXPECT_TRUE(FindMailExchanger(config, "z@nothing.test").empty());
  // The reply lists the worse one first.
  EXPECT_EQ(FindMailExchanger(config, "p@pref.mail.test"),
            (std::vector<std::string>{"mx10.pref.mail.test", "mx20.pref.mail.test"}));
}

// Each hostile form must yield no answers and return within 2 s, while a single reply wait is 400
// ms. So no malformed reply or burst of datagrams may keep the query waiting much past its
// timeout.
TEST_F(MailNet, HostileRepliesGiveNothingInBoundedTime) {
  TUdpResponder responder;
  // Only the first responder sends hostile replies; the second answers every name with a good
  // exchanger.
  responder.Serve("127.0.0.60", Hostile);
  responder.Serve("127.0.0.61", [](const std::string& n, uint16_t, uint16_t id) { return std::vector<TBytes>{MxTo(n, id, "mx.good.test")}; });
  responder.Start();
  TDnsConfig config;
  config.ReplyTimeoutMs = 400;
  for (const char* name : {"loop.test", "label.test", "trunc.test", "rcode.test", "wrongid.test", "flood.test"}) {
    const std::unique_ptr<TDnsTransport> transport = NewDnsTransport();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(QueryDnsServers(*transport, config, name, {"127.0.0.60"}, DnsTypeMX).Answers.empty()) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << name;
  }
  // A failed reply of one server does not stop the wait for the others.
  const std::unique_ptr<TDnsTransport> transport = NewDnsTransport();
  // For this name the first server replies with an error code and the second with a good
  // exchanger; the good answer must still come back.
  EXPECT_EQ(QueryDnsServers(*transport, config, "rcode.test", {"127.0.0.60", "127.0.0.61"}, DnsTypeMX).Answers,
            std::vector<std::string>{"mx.good.test"});
}

// The walk passes through three responders. The root answers every name with only an authority
// record naming the second, the second answers with an NS record naming the third, and only the
// third answers MX queries. Name servers are written as address text.
TEST_F(MailNet, WalkFromConfiguredRoots) {
  TUdpResponder responder;
  const auto ns = [](const std::string& n, uint16_t id, std::vector<std::string> answers, std::vector<std::string> authority) {
    dnstest::TReply r = Reply(n, DnsTypeNS, id);
    for (const auto& a : answers) r.Answers.push_back({dnstest::Pointer(12), DnsTypeNS, dnstest::Name(a)});
    for (const auto& a : authority) r.Authority.push_back({dnstest::Pointer(12), DnsTypeNS, dnstest::Name(a)});
    return std::vector<TBytes>{r.Bytes()};
  };
  responder.Serve("127.0.0.62", [&](const std::string& n, uint16_t, uint16_t id) { return ns(n, id, {}, {"127.0.0.63"}); });
  responder.Serve("127.0.0.63", [&](const std::string& n, uint16_t, uint16_t id) { return ns(n, id, {"127.0.0.64"}, {}); });
  // Any query other than MX gets no reply and runs into the 1000 ms timeout.
  responder.Serve("127.0.0.64", [](const std::string& n, uint16_t type, uint16_t id) {
    return type == DnsTypeMX ? std::vector<TBytes>{MxTo(n, id, "mx.walk.test")} : std::vector<TBytes>{};
  });
  responder.Start();
  TDnsConfig config;
  config.RootServers = {"127.0.0.62"};
  config.ReplyTimeoutMs = 1000;
  // Only the third responder knows mx.walk.test, so the expected list can come only from a walk
  // that starts at RootServers; the third argument is an empty list.
  EXPECT_EQ(FindMailExchanger(config, "a@walk.test", std::vector<std::string>{}), std::vector<std::string>{"mx.walk.test"});
}

namespace {

// Files sit in a folder named after the process id, so concurrent runs stay apart; the test
// removes that folder at its end.
fs::path TempFile(const std::string& name, const std::string& content) {
  const fs::path p = fs::temp_directory_path() / ("qelmail_net_" + std::to_string(::getpid())) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace

TEST_F(MailNet, ThroughTheServerWithAuthLogin) {
  std::string binary;
  // These computed bytes must come back from the spool byte for byte.
  for (int i = 0; i < 4000; ++i) binary += static_cast<char>((i * 131) ^ (i >> 3));
  const fs::path shot = TempFile("screenShot.png", binary);
  const fs::path extra = TempFile("extra.log", std::string("two\r\nlines\r\n"));
  TSystemMailNetwork net;
  // The subject holds a non-ASCII byte, and the body has a line of one dot and a line starting
  // with two dots. The stored subject and body therefore show encoding and dot handling end to
  // end.
  TSmtpMail mail = mailns::ServerMail("qelExcept <reporter@app.test>", "dev@example.test;Bee <bee@example.test>",
                                      "Lunsel.exe: Acesso inv\xE1lido",
                                      "date/time         : 2026-12-09\r\n.\r\n..two dots\r\nexception message : boom\r\n");
  // Attachment paths are joined with '|'.
  mail.Attachments = shot.string() + "|" + extra.string();
  const size_t before = SpoolCount();
  ASSERT_TRUE(SendSmtpMail(net, mail));
  ASSERT_EQ(SpoolCount(), before + 1);
  const fs::path got = Spool() / std::to_string(before + 1);
  const std::string meta = ReadFile(got / "meta.txt");
  // meta has more lines than these, so only this run, in this order, is required: the server with
  // its port, the account, then the sender and each recipient without display names.
  EXPECT_NE(meta.find("server 127.0.0.27:587\nlogin reporter\nfrom reporter@app.test\n"
                      "rcpt dev@example.test\nrcpt bee@example.test\n"), std::string::npos) << meta;
  EXPECT_EQ(ReadFile(got / "subject.txt"), mail.Subject);
  EXPECT_EQ(ReadFile(got / "body.txt"), mail.Body);
  EXPECT_EQ(ReadFile(got / "attachments" / "screenShot.png"), binary);
  EXPECT_EQ(ReadFile(got / "attachments" / "extra.log"), "two\r\nlines\r\n");

  // With a wrong password, authentication fails, SendSmtpMail returns false and the spool gets no
  // new mail.
  mail.Password = "wrong";
  EXPECT_FALSE(SendSmtpMail(net, mail));
  EXPECT_EQ(SpoolCount(), before + 1);
  fs::remove_all(shot.parent_path());
}

namespace {

// The MX reply of the namespace's DNS server as it arrives, unparsed.
TBytes RawMxReply(const std::string& domain) {
  // Sends its own query and returns the reply bytes unparsed. It returns an empty vector if
  // opening, resolving, sending or receiving fails.
  const std::unique_ptr<TDnsTransport> transport = NewDnsTransport();
  const TBytes query = BuildDnsQuery(domain, DnsTypeMX);
  uint32_t server = 0;
  if (!transport->Open() || !transport->Resolve("127.0.0.53", server) ||
      !transport->SendTo(server, 53, query.data(), query.size()))
    return {};
  TBytes reply(DnsMaxMessage);
  size_t received = 0;
  uint32_t from = 0;
  uint16_t port = 0;
  // Waits up to 2000 ms; any outcome but a datagram counts as no reply.
  if (transport->ReceiveFrom(reply.data(), reply.size(), 2000, received, from, port) != TDnsTransport::TReceive::Datagram)
    return {};
  reply.resize(received);
  return reply;
}

// Returns haystack.size() when the needle is absent, since std::search then yields end.
size_t Find(const TBytes& haystack, const std::string& needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return static_cast<size_t>(it - haystack.begin());
}

}  // namespace

// The preferred exchanger of pref.mail.test (127.0.0.25) refuses "refused..."
// for good and "busy..." for now; the other one (127.0.0.26) takes everything.
TEST_F(MailNet, DirectMailGoesToTheBestExchangerThatTakesIt) {
  struct TCase {
    const char* What;
    const char* Recipient;
    const char* Server;  // where the mail must land; null: nowhere, and not sent
  };
  const TCase cases[] = {
      {"both exchangers up: the preferred one", "one@pref.mail.test", "server 127.0.0.25:25\n"},
      {"the preferred one refuses the connection: the next one", "two@down.mail.test", "server 127.0.0.26:25\n"},
      {"the preferred one refuses the recipient for now: the next one", "busy@pref.mail.test", "server 127.0.0.26:25\n"},
      {"the preferred one refuses the recipient for good: not sent, not passed on", "refused@pref.mail.test", nullptr},
  };
  for (const TCase& c : cases) {
    // The reply lists the worse exchanger first, so its order alone would pick the wrong one.
    const TBytes raw = RawMxReply(MailDomain(c.Recipient));
    // The length byte 4 plus the first label matches the start of each exchanger name; the worse
    // exchanger must come first in the raw bytes.
    ASSERT_LT(Find(raw, "\x04mx20"), Find(raw, "\x04mx10")) << c.What;
    // Needed because an absent mx10 would give size(), which lets the check above pass whenever
    // mx20 is present.
    ASSERT_LT(Find(raw, "\x04mx10"), raw.size()) << c.What;

    TSystemMailNetwork net;
    TSmtpMail mail;
    mail.Recipients = c.Recipient;
    mail.Subject = "bug report";
    mail.Body = "report\r\n";
    const size_t before = SpoolCount();
    // The send succeeds exactly when the case names a server.
    EXPECT_EQ(SendSmtpMail(net, mail), c.Server != nullptr) << c.What;
    if (c.Server == nullptr) {
      // A refusal for good ends delivery, so the other exchanger, which takes everything, gets
      // nothing either.
      EXPECT_EQ(SpoolCount(), before) << c.What;
      continue;
    }
    ASSERT_EQ(SpoolCount(), before + 1) << c.What;
    const std::string meta = ReadFile(Spool() / std::to_string(before + 1) / "meta.txt");
    // rfind from position 0 can match only at the start, so meta must begin with the expected
    // server line.
    EXPECT_EQ(meta.rfind(c.Server, 0), 0u) << c.What << "\n" << meta;
  }
}

TEST_F(MailNet, DirectToEachExchangerOneSessionPerRecipient) {
  TSystemMailNetwork net;
  TSmtpMail mail;
  // The third recipient's domain has no exchanger, so there are only two sessions, one per
  // reachable recipient, stored in list order.
  mail.Recipients = "one@a.mail.test, Two <two@b.mail.test>, three@nothing.test";
  mail.Subject = "bug report";
  mail.Body = "report\r\n";
  const size_t before = SpoolCount();
  ASSERT_TRUE(SendSmtpMail(net, mail));
  ASSERT_EQ(SpoolCount(), before + 2);
  const std::string first = ReadFile(Spool() / std::to_string(before + 1) / "meta.txt");
  const std::string second = ReadFile(Spool() / std::to_string(before + 2) / "meta.txt");
  // login stays empty with no account, and with no sender the recipient also serves as the
  // envelope sender.
  EXPECT_NE(first.find("server 127.0.0.25:25\nlogin \nfrom one@a.mail.test\nrcpt one@a.mail.test\n"), std::string::npos) << first;
  // The To header keeps the recipient's display-name form.
  EXPECT_NE(second.find("server 127.0.0.26:25\nlogin \nfrom two@b.mail.test\nrcpt two@b.mail.test\nto Two <two@b.mail.test>"),
            std::string::npos) << second;
}
