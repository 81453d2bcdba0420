// Query packets, reply parsing (well-formed and hostile), and the query round
// and root walk over a scripted in-memory transport: nothing here touches a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "DnsMessage.h"
#include "qelDns.h"

using namespace qel;
using dnstest::TBytes;
using TList = std::vector<std::string>;

namespace {

// Builds a reply of the asked type and parses it into a result seeded with a stale entry, so every
// expectation on an empty or exact list below also checks that parsing replaces what the result
// held before.
TDnsReply Parse(const TBytes& b, uint16_t type = DnsTypeMX) {
  TDnsReply r;
  r.Answers.push_back("stale");
  ParseDnsReply(b.data(), b.size(), DnsQueryId, type, r);
  return r;
}

// One MX record whose owner name is a compression pointer back to the question name, so the reply
// stays short and its byte offsets stay fixed for the tests that patch it.
dnstest::TReply MxReply(const std::string& exchanger) {
  dnstest::TReply r;
  r.Answers.push_back({dnstest::Pointer(dnstest::kQuestionOffset), DnsTypeMX, dnstest::MxData(dnstest::Name(exchanger))});
  return r;
}

}  // namespace

// The expected bytes are identifier 0x0001, flags 0x0100, one question, three zero counts, then
// the labels, type 15 and class 1.
TEST(DnsQuery, Layout) {
  const TBytes q = BuildDnsQuery("mail.example.com", DnsTypeMX);
  const TBytes expected = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p',
                           'l', 'e', 3, 'c', 'o', 'm', 0, 0, 15, 0, 1};
  EXPECT_EQ(q, expected);
  // Each dot becomes a length byte, plus one leading length byte and the closing zero (+2), with
  // 12 header and 4 type/class bytes: 16 + 2 + 16 = 34 = 16 + 1 + 17.
  EXPECT_EQ(q.size(), std::string("mail.example.com").size() + 1 + 17);
  // A trailing dot names the same root-ended name, so the packet must be identical.
  EXPECT_EQ(BuildDnsQuery("mail.example.com.", DnsTypeMX), expected);
  const TBytes ns = BuildDnsQuery("example.com", DnsTypeNS);
  // The last four bytes are type and class, each big-endian, so size - 3 is the low byte of the
  // type.
  EXPECT_EQ(ns[ns.size() - 3], DnsTypeNS);
}

TEST(DnsQuery, NamesThatCannotBeAsked) {
  // 63 bytes is the longest label that can be asked; the same label with one more byte must be
  // refused.
  const std::string label63(63, 'a');
  std::string long253;
  while (long253.size() < 253) long253 += (long253.empty() ? "" : ".") + std::string(61, 'b');
  // Labels of 61 bytes joined by dots, cut to exactly 253 characters, the longest name the test
  // expects to be accepted; one more character must be refused.
  long253.resize(253);
  EXPECT_FALSE(BuildDnsQuery(label63 + ".com", DnsTypeMX).empty());
  EXPECT_FALSE(BuildDnsQuery(long253, DnsTypeMX).empty());
  // Empty names, a lone dot and empty labels (leading or doubled dots) cannot be encoded and must
  // give an empty packet.
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                 label63 + "a.com", long253 + "c"}) {
    EXPECT_TRUE(BuildDnsQuery(bad, DnsTypeMX).empty()) << bad;
  }
}

TEST(DnsReply, CompressedNamesAreExpanded) {
  dnstest::TReply r;
  // mx1.<question> written as a label and a pointer, mx2 as a pointer to mx1's data name.
  TBytes mx1 = {3, 'm', 'x', '1'};
  const TBytes back = dnstest::Pointer(dnstest::kQuestionOffset);
  mx1.insert(mx1.end(), back.begin(), back.end());
  r.Answers.push_back({back, DnsTypeMX, dnstest::MxData(mx1)});
  // Offset of mx1's data name: 12 header, 13 for the question name example.com, 4 type/class, 2
  // owner pointer, 10 type/class/TTL/length, 2 preference = 43.
  const uint16_t mx1Name = static_cast<uint16_t>(12 + 13 + 4 + 2 + 10 + 2);
  // The second record's data is only a pointer to mx1's name, which itself ends in a pointer, so
  // expansion must follow a chain of two pointers.
  r.Answers.push_back({back, DnsTypeMX, dnstest::MxData(dnstest::Pointer(mx1Name), 20)});
  const TDnsReply p = Parse(r.Bytes());
  EXPECT_EQ(p.Answers, (std::vector<std::string>{"mx1.example.com", "mx1.example.com"}));
}

TEST(DnsReply, OnlyRecordsOfTheAskedTypeCount) {
  dnstest::TReply r;
  const TBytes back = dnstest::Pointer(dnstest::kQuestionOffset);
  // A CNAME and an SOA among the answers must be skipped, leaving only the MX exchanger.
  r.Answers.push_back({back, 5, dnstest::Name("alias.example.net")});               // CNAME
  r.Answers.push_back({back, 6, dnstest::Name("ns.example.com") /* SOA-like */});  // SOA
  r.Answers.push_back({back, DnsTypeMX, dnstest::MxData(dnstest::Name("mx.example.net"))});
  r.Authority.push_back({back, DnsTypeNS, dnstest::Name("ns1.example.com")});
  EXPECT_EQ(Parse(r.Bytes()).Answers, std::vector<std::string>{"mx.example.net"});
  EXPECT_TRUE(Parse(r.Bytes()).Authority.empty());  // authority is read for NS queries only

  // For an NS question the authority section is read, and again only its NS records count.
  dnstest::TReply ns;
  ns.QuestionType = DnsTypeNS;
  ns.Authority.push_back({back, DnsTypeNS, dnstest::Name("a.gtld.test")});
  ns.Authority.push_back({back, 6, dnstest::Name("soa.gtld.test")});
  const TDnsReply p = Parse(ns.Bytes(), DnsTypeNS);
  EXPECT_TRUE(p.Answers.empty());
  EXPECT_EQ(p.Authority, std::vector<std::string>{"a.gtld.test"});
}

TEST(DnsReply, ExchangersComeInOrderOfPreference) {
  using TMx = std::pair<uint16_t, std::string>;
  struct TCase {
    const char* What;
    std::vector<TMx> Records;  // as the reply lists them
  };
  const TCase cases[] = {
      {"worse one listed first", {{20, "mx2.example.com"}, {10, "mx1.example.com"}}},
      {"already in order", {{10, "mx1.example.com"}, {20, "mx2.example.com"}}},
      {"three, the best in the middle", {{30, "c.example.com"}, {5, "a.example.com"}, {20, "b.example.com"}}},
      {"both bytes of the preference count", {{256, "big.example.com"}, {255, "small.example.com"}}},
      {"preferences are unsigned", {{65535, "last.example.com"}, {0, "first.example.com"}, {1, "one.example.com"}}},
      {"equal preferences", {{20, "x.example.com"}, {10, "a.example.com"}, {10, "b.example.com"}}},
      {"one record", {{7, "only.example.com"}}},
  };
  // Each case is checked for the set of names and for non-decreasing preference, not for one exact
  // order, since equal preferences may come either way.
  for (const TCase& c : cases) {
    dnstest::TReply r;
    std::map<std::string, uint16_t> preference;
    for (const auto& [pref, name] : c.Records) {
      r.Answers.push_back({dnstest::Pointer(dnstest::kQuestionOffset), DnsTypeMX, dnstest::MxData(dnstest::Name(name), pref)});
      // Every name is unique within a case, so the map gives each returned name its preference for
      // the order check.
      preference[name] = pref;
    }
    // A record of another type between them changes nothing.
    r.Answers.insert(r.Answers.begin() + 1, {dnstest::Pointer(dnstest::kQuestionOffset), 5, dnstest::Name("alias.example.net")});
    const std::vector<std::string> got = Parse(r.Bytes()).Answers;
    // Every exchanger once, lowest preference first; equal preferences in any order.
    std::vector<std::string> sortedGot = got, sortedAll;
    for (const auto& [pref, name] : c.Records) sortedAll.push_back(name);
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedAll.begin(), sortedAll.end());
    EXPECT_EQ(sortedGot, sortedAll) << c.What;
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_LE(preference[got[i - 1]], preference[got[i]]) << c.What << ": " << got[i - 1] << " before " << got[i];
  }
}

TEST(DnsReply, HostileRepliesGiveNothing) {
  const TBytes good = MxReply("mx.example.com").Bytes();
  ASSERT_EQ(Parse(good).Answers, TList{"mx.example.com"});
  // With the question example.com: 12 + 13 + 4 = 29 is where the answer's owner pointer starts,
  // and 29 + 14 = 43 is where the exchanger name begins; mxName - 3 is the low byte of the data
  // length.
  const size_t answerName = 12 + 13 + 4;       // owner of the answer record
  const size_t mxName = answerName + 2 + 10 + 2;  // data name after the preference

  struct TCase {
    const char* What;
    std::function<void(TBytes&)> Spoil;
  };
  // Each case spoils one copy of the good reply; the header cases touch the identifier low byte,
  // the response bit, and the response code (3 name error, 2 server failure), and b[7] is the low
  // byte of the answer count.
  const TCase cases[] = {
      {"shorter than a header", [](TBytes& b) { b.resize(11); }},
      {"empty", [](TBytes& b) { b.clear(); }},
      {"another identifier", [](TBytes& b) { b[1] = 2; }},
      {"not a response", [](TBytes& b) { b[2] &= 0x7F; }},
      {"name error", [](TBytes& b) { b[3] |= 3; }},
      {"server failure", [](TBytes& b) { b[3] |= 2; }},
      {"pointer to itself", [&](TBytes& b) { b[answerName] = 0xC0, b[answerName + 1] = static_cast<uint8_t>(answerName); }},
      {"pointer forwards", [&](TBytes& b) { b[answerName + 1] = static_cast<uint8_t>(mxName); }},
      {"pointer loop in data",
       [&](TBytes& b) { b[mxName] = 0xC0, b[mxName + 1] = static_cast<uint8_t>(mxName); }},
      {"pointer past the end", [&](TBytes& b) { b[answerName] = 0xFF, b[answerName + 1] = 0xFF; }},
      {"label type 0x40", [&](TBytes& b) { b[mxName] = 0x41; }},
      {"label type 0x80", [&](TBytes& b) { b[mxName] = 0x82; }},
      {"label longer than the data", [&](TBytes& b) { b[mxName] = 40; }},
      {"record cut off", [](TBytes& b) { b.resize(b.size() - 3); }},
      {"data length past the end", [&](TBytes& b) { b[mxName - 3] = 0xFF; }},
      {"MX data without a name", [&](TBytes& b) { b[mxName - 3] = 2; b.resize(mxName); }},
      {"question cut off", [](TBytes& b) { b.resize(20); }},
      {"more answers than present", [](TBytes& b) { b[7] = 2; }},
      {"question never ends", [](TBytes& b) { std::fill(b.begin() + 12, b.end(), 0x3F); }},
  };
  for (const TCase& c : cases) {
    TBytes b = good;
    c.Spoil(b);
    // Every hostile case must leave both lists empty, which also proves the stale seed was
    // dropped.
    const TDnsReply p = Parse(b);
    EXPECT_TRUE(p.Answers.empty() && p.Authority.empty()) << c.What;
  }
}

TEST(DnsReply, NamesOver255BytesAreRefused) {
  // 5 labels of 63 bytes in the data, each within the record: 320 bytes of name.
  TBytes longName;
  // Five 64-byte labels plus the zero: 321 bytes on the wire, over the 255-byte limit.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  longName.push_back(0);
  dnstest::TReply r;
  r.Answers.push_back({dnstest::Pointer(dnstest::kQuestionOffset), DnsTypeMX, dnstest::MxData(longName)});
  EXPECT_TRUE(Parse(r.Bytes()).Answers.empty());
  // Cutting from offset 254 keeps three whole labels and 62 bytes of the fourth, then the closing
  // zero: 255 bytes.
  longName.erase(longName.begin() + 3 * 64 + 62, longName.end() - 1);  // 63+63+63+61: 255 bytes on the wire
  // Shortens the fourth label's length byte to 61 to match the 61 bytes left after it; the text
  // name is 3*63 + 61 + 3 dots = 253 characters.
  longName[3 * 64] = 61;
  dnstest::TReply ok;
  ok.Answers.push_back({dnstest::Pointer(dnstest::kQuestionOffset), DnsTypeMX, dnstest::MxData(longName)});
  ASSERT_EQ(Parse(ok.Bytes()).Answers.size(), 1u);
  EXPECT_EQ(Parse(ok.Bytes()).Answers[0].size(), 3u * 63 + 61 + 3);
}

TEST(DnsText, DomainsAndServerLists) {
  const std::pair<std::string, std::string> domains[] = {
      {"user@example.com", "example.com"},
      {"Support Team <help@mail.example.com>", "mail.example.com"},
      {"<x@a.b.c.example.org>", "a.b.c.example.org"},
      {"no-at-sign", "no-at-sign"},
  };
  // The domain is what follows "@", with any closing ">" dropped; an address without "@" is taken
  // as the domain itself.
  for (const auto& [address, domain] : domains) EXPECT_EQ(MailDomain(address), domain) << address;
  const std::pair<std::string, std::string> shorts[] = {
      {"a.b.example.com", "b.example.com"}, {"mail.example.com", "mail.example.com"},
      {"example.com", "example.com"},       {"x.y.z.example.co.uk", "example.co.uk"}};
  // These cases expect the last three labels, so names of three labels or fewer stay as they are.
  for (const auto& [domain, s] : shorts) EXPECT_EQ(ShortDomain(domain), s) << domain;
  // Spaces and commas both separate addresses, and empty pieces from doubled or trailing
  // separators are dropped.
  EXPECT_EQ(SplitNameServerValue("10.0.0.1 10.0.0.2"), (TList{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(SplitNameServerValue("10.0.0.1,10.0.0.2"), (TList{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(SplitNameServerValue("10.0.0.1, 10.0.0.2 "), (TList{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(SplitNameServerValue(""), TList{});
}

namespace {

// DNS servers in memory: each answers a question with datagrams of its script.
class TScriptedDns : public TDnsTransport {
public:
  using TScript = std::function<std::vector<TBytes>(const std::string& name, uint16_t type)>;
  // Keyed by address; a server without a script receives the query but never answers.
  std::map<uint32_t, TScript> Servers;
  // Names the transport can resolve; any other name fails to resolve and is never sent a query.
  std::map<std::string, uint32_t> Hosts;
  std::vector<std::string> Log;  // "address type name" per query sent
  // Sent before every reading when set: datagrams that are not replies to us.
  std::function<bool(TBytes&, uint32_t&, uint16_t&)> Noise;

  // 10.0.0.last in host byte order; the log keeps just the last number via address & 0xFF.
  static uint32_t Ip(int last) { return 0x0A000000u | static_cast<uint32_t>(last); }

  bool Open() override { return true; }
  bool Resolve(const std::string& host, uint32_t& address) override {
    const auto it = Hosts.find(host);
    if (it == Hosts.end()) return false;
    address = it->second;
    return true;
  }
  // Reads the question back from the packet, name from offset 12 and type right after it, so the
  // log shows what the client really asked.
  bool SendTo(uint32_t address, uint16_t port, const uint8_t* data, size_t length) override {
    EXPECT_EQ(port, 53);
    size_t pos = 12;
    std::string name;
    EXPECT_TRUE(ReadDnsName(data, length, pos, name));
    const uint16_t type = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
    Log.push_back(std::to_string(address & 0xFF) + " " + std::to_string(type) + " " + name);
    const auto it = Servers.find(address);
    if (it != Servers.end())
      for (TBytes& d : it->second(name, type)) Pending.push_back({std::move(d), address});
    return true;
  }
  TReceive ReceiveFrom(uint8_t* buffer, size_t capacity, unsigned, size_t& received, uint32_t& from,
                       uint16_t& fromPort) override {
    TBytes d;
    fromPort = 53;
    // Noise is asked first on every read, so noise that always answers starves the queued replies.
    if (Noise && Noise(d, from, fromPort)) {
    } else if (!Pending.empty()) {
      d = std::move(Pending.front().first);
      from = Pending.front().second;
      Pending.pop_front();
    } else {
      return TReceive::Timeout;
    }
    // A datagram longer than the caller's buffer is cut to its capacity.
    received = std::min(d.size(), capacity);
    std::copy(d.begin(), d.begin() + static_cast<long>(received), buffer);
    return TReceive::Datagram;
  }
  // Dropping queued replies here keeps one round's leftovers from reaching the next round.
  void Close() override { Pending.clear(); }

private:
  std::deque<std::pair<TBytes, uint32_t>> Pending;
};

// NS records for every given answer and authority name, each owned by a pointer to offset 12,
// where the question name begins.
TBytes NsReply(const std::string& question, const std::vector<std::string>& answers,
               const std::vector<std::string>& authority) {
  dnstest::TReply r;
  r.Question = question;
  r.QuestionType = DnsTypeNS;
  for (const auto& a : answers) r.Answers.push_back({dnstest::Pointer(12), DnsTypeNS, dnstest::Name(a)});
  for (const auto& a : authority) r.Authority.push_back({dnstest::Pointer(12), DnsTypeNS, dnstest::Name(a)});
  return r.Bytes();
}

// Sets the question to the name actually asked so the reply matches the query.
TBytes Mx(const std::string& question, const std::string& exchanger) {
  dnstest::TReply r = MxReply(exchanger);
  r.Question = question;
  return r.Bytes();
}

}  // namespace

TEST(DnsQueryRound, FirstUsableReplyWinsAndForeignDatagramsAreIgnored) {
  TScriptedDns dns;
  dns.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}, {"10.0.0.2", TScriptedDns::Ip(2)}, {"ns.example", TScriptedDns::Ip(3)}};
  dns.Servers[TScriptedDns::Ip(1)] = [](const std::string& n, uint16_t) {
    dnstest::TReply failed = MxReply("wrong.example");
    failed.Question = n;
    // Response code 2 must make the answer unread, and the reply with identifier 0x4242 is not for
    // this query; both must pass the round on to the next server.
    failed.Flags |= 2;  // server failure, with an answer that must not be read
    dnstest::TReply foreignId = MxReply("forged.example");
    foreignId.Id = 0x4242;
    return std::vector<TBytes>{failed.Bytes(), foreignId.Bytes()};
  };
  dns.Servers[TScriptedDns::Ip(3)] = [](const std::string& n, uint16_t) { return std::vector<TBytes>{Mx(n, "mx.example.com")}; };
  TDnsConfig config;
  // "unknown.host" cannot be resolved, so it is skipped and the log shows no query to it.
  const TDnsReply r = QueryDnsServers(dns, config, "example.com", {"10.0.0.1", "unknown.host", "ns.example"}, DnsTypeMX);
  EXPECT_EQ(r.Answers, TList{"mx.example.com"});
  EXPECT_EQ(dns.Log, (std::vector<std::string>{"1 15 example.com", "3 15 example.com"}));

  // A reply from an address we did not ask is not taken.
  TScriptedDns spoofed;
  spoofed.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}};
  spoofed.Servers[TScriptedDns::Ip(1)] = [](const std::string&, uint16_t) { return std::vector<TBytes>{}; };
  bool once = true;
  spoofed.Noise = [&](TBytes& d, uint32_t& from, uint16_t&) {
    if (!once) return false;
    once = false;
    d = Mx("example.com", "spoofed.example");
    from = TScriptedDns::Ip(9);
    return true;
  };
  EXPECT_TRUE(QueryDnsServers(spoofed, config, "example.com", {"10.0.0.1"}, DnsTypeMX).Answers.empty());
}

TEST(DnsQueryRound, EndlessForeignDatagramsCannotHoldItOpen) {
  TScriptedDns dns;
  dns.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}};
  // Foreign-identifier replies from the asked address itself, at every read, without end.
  dns.Noise = [](TBytes& d, uint32_t& from, uint16_t&) {
    dnstest::TReply r = MxReply("noise.example");
    r.Id = 77;
    d = r.Bytes();
    from = TScriptedDns::Ip(1);
    return true;
  };
  TDnsConfig config;
  // The round must still end soon after its 200 ms timeout; the 3 s bound shows that a stream of
  // unusable datagrams cannot keep extending the wait.
  config.ReplyTimeoutMs = 200;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(QueryDnsServers(dns, config, "example.com", {"10.0.0.1"}, DnsTypeMX).Answers.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(DnsLookup, ShortDomainIsAskedWhenTheFullOneHasNoExchanger) {
  TScriptedDns dns;
  dns.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}};
  // Only the short domain has an exchanger; the full name gets a reply with no answers.
  dns.Servers[TScriptedDns::Ip(1)] = [](const std::string& n, uint16_t) {
    if (n == "b.example.com") return std::vector<TBytes>{Mx(n, "mx.b.example.com")};
    dnstest::TReply empty;
    empty.Question = n;
    return std::vector<TBytes>{empty.Bytes()};
  };
  TDnsConfig config;
  EXPECT_EQ(FindMailExchanger(dns, config, "Me <me@host.a.b.example.com>", {"10.0.0.1"}), TList{"mx.b.example.com"});
  EXPECT_EQ(dns.Log, (std::vector<std::string>{"1 15 host.a.b.example.com", "1 15 b.example.com"}));
  dns.Log.clear();
  // example.com is its own short domain, so the log must show a single query.
  EXPECT_TRUE(FindMailExchanger(dns, config, "me@example.com", {"10.0.0.1"}).empty());
  EXPECT_EQ(dns.Log, std::vector<std::string>{"1 15 example.com"});  // its own short domain: asked once
}

TEST(DnsLookup, EveryExchangerInOrderOfPreferenceEachOnce) {
  TScriptedDns dns;
  dns.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}};
  dns.Servers[TScriptedDns::Ip(1)] = [](const std::string& n, uint16_t) {
    dnstest::TReply r;
    r.Question = n;
    // mx1 appears at preferences 10 and 30 and must come back once, at its best place, ahead of 15
    // and 20.
    for (const auto& [pref, host] : std::vector<std::pair<uint16_t, std::string>>{
             {20, "mx2.example.com"}, {10, "mx1.example.com"}, {30, "mx1.example.com"}, {15, "mx3.example.com"}})
      r.Answers.push_back({dnstest::Pointer(12), DnsTypeMX, dnstest::MxData(dnstest::Name(host), pref)});
    return std::vector<TBytes>{r.Bytes()};
  };
  TDnsConfig config;
  EXPECT_EQ(FindMailExchanger(dns, config, "me@example.com", {"10.0.0.1"}),
            (TList{"mx1.example.com", "mx3.example.com", "mx2.example.com"}));
}

TEST(DnsLookup, WalkFromTheRootsThroughReferrals) {
  TScriptedDns dns;
  dns.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}, {"tld.ns", TScriptedDns::Ip(2)}, {"ns.example.com", TScriptedDns::Ip(3)},
               {"sub.ns", TScriptedDns::Ip(4)}};
  dns.Servers[TScriptedDns::Ip(1)] = [](const std::string& n, uint16_t) { return std::vector<TBytes>{NsReply(n, {}, {"tld.ns"})}; };
  dns.Servers[TScriptedDns::Ip(2)] = [](const std::string& n, uint16_t) { return std::vector<TBytes>{NsReply(n, {}, {"sub.ns"})}; };
  dns.Servers[TScriptedDns::Ip(4)] = [](const std::string& n, uint16_t) {
    return std::vector<TBytes>{NsReply(n, {"ns.example.com"}, {})};
  };
  dns.Servers[TScriptedDns::Ip(3)] = [](const std::string& n, uint16_t type) {
    return type == DnsTypeMX && n == "mail.example.com" ? std::vector<TBytes>{Mx(n, "mx.example.com")} : std::vector<TBytes>{};
  };
  TDnsConfig config;
  // With no name servers given, the lookup starts at these roots and walks NS referrals (type 2)
  // down to a server that answers them.
  config.RootServers = {"10.0.0.1"};
  EXPECT_EQ(FindMailExchanger(dns, config, "x@mail.example.com", {}), TList{"mx.example.com"});
  // Roots and the TLD server give only authority referrals; sub.ns answers ns.example.com, and
  // only then is the MX question (type 15) asked.
  EXPECT_EQ(dns.Log, (std::vector<std::string>{"1 2 mail.example.com", "2 2 mail.example.com", "4 2 mail.example.com",
                                               "3 15 mail.example.com"}));

  // Roots that give no referral end the walk at once.
  TScriptedDns silent;
  silent.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}};
  EXPECT_TRUE(FindMailExchanger(silent, config, "x@mail.example.com", {}).empty());
  // The root gets its one NS query and, giving no referral, ends the walk.
  EXPECT_EQ(silent.Log.size(), 1u);
}

TEST(DnsLookup, EndlessReferralsStopAfterTenRounds) {
  TScriptedDns dns;
  dns.Hosts = {{"10.0.0.1", TScriptedDns::Ip(1)}, {"loop.ns", TScriptedDns::Ip(2)}};
  // Both servers refer every NS question to loop.ns, so the walk could never end by itself.
  for (int i : {1, 2})
    dns.Servers[TScriptedDns::Ip(i)] = [](const std::string& n, uint16_t type) {
      return type == DnsTypeNS ? std::vector<TBytes>{NsReply(n, {}, {"loop.ns"})} : std::vector<TBytes>{};
    };
  TDnsConfig config;
  config.RootServers = {"10.0.0.1"};
  EXPECT_TRUE(FindMailExchanger(dns, config, "x@example.com", {}).empty());
  // root, the first step, ten rounds, then the MX query at the last referral.
  EXPECT_EQ(dns.Log.size(), 1u + 1u + 10u + 1u);
  // The MX query goes to the last referral it was given, loop.ns, at 10.0.0.2.
  EXPECT_EQ(dns.Log.back(), "2 15 example.com");
}
