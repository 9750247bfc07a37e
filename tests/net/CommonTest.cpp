/*
 * Checks the low-level network helpers: address text, ordering and classes, NAT type bits, the
 * packet reader, base62 and socket setup. Tables of cases drive much of it, with inputs built by
 * hex, v4 and v6, which don't go through the address parser under test. Where a failure should
 * also be reported, a NetLog is created first and its count of matching messages is checked
 * afterwards. The socket tests open real sockets and read the options back from the kernel, so
 * they need a host with IPv4 loopback and IPv6.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/Common.h"
#include "net/NetLog.h"

using namespace p2p::net;

namespace {

// Takes two digits per byte and ignores an odd one at the end. Adjacent literals join before the
// call, so a packet can be written field by field.
std::vector<u8> hex(const std::string& h) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const u8* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Takes the port in host order and stores both parts in network order. The text must be a valid
// literal.
Address v4(const char* ip, uint16_t port) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  return Address::ipv4(a.s_addr, htons(port));
}

Address v6(const char* ip, uint16_t port) {
  in6_addr a;
  inet_pton(AF_INET6, ip, &a);
  return Address::ipv6(a.s6_addr, htons(port));
}

}  // namespace

TEST(AddressText, ParseAndPrintTable) {
  // A rejected text gives rc 1, family 0 and an empty printed form. IPv6 needs brackets when
  // parsed but is printed without them, so the printed form doesn't parse back: "::1:443" is
  // itself one of the rejected rows.
  struct Case {
    const char* text;
    int rc;
    int family;
    const char* printed;
  } cases[] = {
      {"192.168.1.2:80", 0, AF_INET, "192.168.1.2:80"},
      {"0.0.0.0:0", 0, AF_INET, "0.0.0.0:0"},
      {"255.255.255.255:65535", 0, AF_INET, "255.255.255.255:65535"},
      {"[::1]:443", 0, AF_INET6, "::1:443"},
      {"[2001:db8::1]:5000", 0, AF_INET6, "2001:db8::1:5000"},
      {"[::ffff:10.0.0.1]:1", 0, AF_INET6, "::ffff:10.0.0.1:1"},
      // The faults of the old sscanf/inet_addr parse.
      {"999.1.1.1:80", 1, 0, ""},
      {"1.2.3.4:70000", 1, 0, ""},
      {"1.2.3.4:65536", 1, 0, ""},
      {"1.2.3:80", 1, 0, ""},
      {"1.2.3.4:-1", 1, 0, ""},
      {"1.2.3.4:+80", 1, 0, ""},
      {"1.2.3.4: 80", 1, 0, ""},
      {"1.2.3.4:", 1, 0, ""},
      {"1.2.3.4:000080x", 1, 0, ""},
      {"192.168.1.2:80x", 1, 0, ""},
      {"192.168.1.2", 1, 0, ""},
      {"1111.2.3.4:80", 1, 0, ""},
      {"1.2.3.4.5:80", 1, 0, ""},
      {"a.b.c.d:80", 1, 0, ""},
      {":80", 1, 0, ""},
      {"", 1, 0, ""},
      {"[::1]:443x", 1, 0, ""},
      {"[::1]:70000", 1, 0, ""},
      {"[::1]443", 1, 0, ""},
      {"[::1]", 1, 0, ""},
      {"[]:80", 1, 0, ""},
      {"[::g]:80", 1, 0, ""},
      {"[1.2.3.4]:80", 1, 0, ""},
      {"::1:443", 1, 0, ""},
  };
  for (const Case& c : cases) {
    Address a = v4("9.9.9.9", 9);
    EXPECT_EQ(a.parseFrom(c.text), c.rc) << c.text;
    EXPECT_EQ(a.family(), c.family) << c.text;
    EXPECT_EQ(a.toString(), c.printed) << c.text;
  }
  Address a;
  ASSERT_EQ(a.parseFrom("192.168.1.2:80"), 0);
  // The address and port accessors return network order, hence htonl and htons on the expected
  // side.
  EXPECT_EQ(a.v4(), htonl(0xC0A80102u));
  EXPECT_EQ(a.port(), htons(80));
  EXPECT_EQ(a.length(), sizeof(sockaddr_in));
}

TEST(AddressValue, OrderEqualityAndValidity) {
  EXPECT_TRUE(v4("1.2.3.4", 80) == v4("1.2.3.4", 80));
  EXPECT_TRUE(v4("1.2.3.4", 80) != v4("1.2.3.4", 81));
  EXPECT_TRUE(v4("1.2.3.4", 80).areSameIP(v4("1.2.3.4", 81)));
  EXPECT_FALSE(v4("0.0.0.1", 80).areSameIP(v6("::1", 80)));
  // Family first, then the stored (network-order) port, then the address.
  EXPECT_LT(v4("9.9.9.9", 9), v6("::1", 1));
  // Port 256 is stored as 0x0001, port 1 as 0x0100.
  EXPECT_LT(v4("9.9.9.9", 256), v4("1.1.1.1", 1));
  // The stored values in the remark are how a little-endian host reads the bytes 02 00 00 00 and
  // 01 00 00 01, so this order is not the numeric order of the dotted text.
  EXPECT_LT(v4("2.0.0.0", 1), v4("1.0.0.1", 1));  // stored 0x00000002 < 0x01000001
  EXPECT_LT(v6("::1", 1), v6("::2", 1));
  // Two equal addresses must not compare as less in either direction, or sorted containers keyed
  // by address would break.
  EXPECT_FALSE(kEmptyAddr < Address());

  // Validity needs both a nonzero port and a nonzero address; the false rows below remove one at a
  // time.
  EXPECT_TRUE(v4("1.2.3.4", 80).isValid());
  EXPECT_TRUE(v6("::1", 80).isValid());
  EXPECT_FALSE(v4("1.2.3.4", 0).isValid());
  EXPECT_FALSE(v4("0.0.0.0", 80).isValid());
  EXPECT_FALSE(v6("::", 80).isValid());
  EXPECT_FALSE(kEmptyAddr.isValid());
  EXPECT_EQ(kEmptyAddr.toString(), "");

  Address r = v4("1.2.3.4", 80);
  r.reset();
  EXPECT_FALSE(r.isValid());
  EXPECT_EQ(r.family(), 0);
}

TEST(AddressClass, ReservedAndBroadcastTable) {
  struct Case {
    const char* ip;
    bool reserved;
    bool broadcast;
  } cases[] = {
      {"0.1.2.3", true, false},          {"10.255.0.1", true, false},      {"100.64.0.0", true, false},
      {"100.127.255.255", true, false},  {"100.128.0.0", false, false},    {"127.0.0.1", true, false},
      {"169.254.1.1", true, false},      {"169.255.0.0", false, false},    {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},   {"172.32.0.0", false, false},     {"172.168.0.0", true, false},
      {"172.170.0.1", true, false},      {"172.175.255.255", true, false}, {"172.176.0.0", false, false},
      {"192.0.0.7", true, false},        {"192.0.1.0", false, false},      {"192.0.2.9", true, false},
      {"192.88.99.1", true, false},      {"192.168.3.4", true, false},     {"192.169.0.0", false, false},
      {"198.18.0.0", true, false},       {"198.19.255.255", true, false},  {"198.20.0.0", false, false},
      {"198.51.100.7", true, false},     {"203.0.113.5", true, false},     {"203.0.114.0", false, false},
      {"224.0.0.1", true, true},         {"239.255.255.250", true, true},  {"240.0.0.1", true, false},
      {"255.255.255.255", true, false},  {"8.8.8.8", false, false},        {"223.255.255.255", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v4(c.ip, 1).isReserved(), c.reserved) << c.ip;
    EXPECT_EQ(v4(c.ip, 1).isBroadcast(), c.broadcast) << c.ip;
  }
  // The classes cover IPv4 alone: even a mapped private address or an IPv6 multicast one gives
  // false until it has been converted.
  for (const char* ip : {"::1", "fe80::1", "::ffff:10.0.0.1", "ff02::1"}) {
    EXPECT_FALSE(v6(ip, 1).isReserved()) << ip;
    EXPECT_FALSE(v6(ip, 1).isBroadcast()) << ip;
  }
}

TEST(NatTypes, DecodeAndNames) {
  // The bits are tested from the top and the first match wins: 0x80, then 0x40, then 0x10. 0x7F
  // has the last two set and is Blocked, and 0x17 is Symmetric despite its low bits. Below that
  // 0x04 opens the restricted group, where 0x01 beats 0x02, so 0x27 is Dynamic and 0x26
  // PortRestrictedCone.
  struct Case {
    u8 bits;
    NatType_ type;
    const char* name;
  } cases[] = {
      {0x80, Unknown, "Unknown"},   {0xFF, Unknown, "Unknown"},
      {0x40, Blocked, "Blocked"},   {0x7F, Blocked, "Blocked"},
      {0x30, Symmetric, "Symmetric"}, {0x17, Symmetric, "Symmetric"},
      {0x24, RestrictedCone, "RestrictedCone"}, {0x26, PortRestrictedCone, "PortRestrictedCone"},
      {0x25, Dynamic, "Dynamic"},   {0x27, Dynamic, "Dynamic"},
      {0x20, FullCone, "FullCone"}, {0x00, FullCone, "FullCone"},
      {0x2B, FullCone, "FullCone"},  // 0x02 and 0x01 alone mean nothing without 0x04
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toNatType(c.bits), c.type) << int(c.bits);
    EXPECT_STREQ(strNetType(c.bits), c.name) << int(c.bits);
  }
  EXPECT_STREQ(strNatType(static_cast<NatType_>(9)), "Unknown");
  EXPECT_STREQ(strNatType(static_cast<NatType_>(7)), "Unknown");
  // A negative value must be caught as well, so a check against the upper end alone is not enough.
  EXPECT_STREQ(strNatType(static_cast<NatType_>(-1)), "Unknown");
}

TEST(PacketReader, BigEndianFieldsAndAddresses) {
  // Eight plain bytes, then an IPv4 and an IPv6 address. Both carry the port ahead of the address:
  // 1f90 is 8080 and 0050 is 80.
  auto b = hex("0102030405060708" "1f90c0a80102" "0050" "20010db8000000000000000000000001");
  Reader r(b.data(), b.size());
  EXPECT_EQ(r.rb8(), 0x01);
  EXPECT_EQ(r.rb16(), 0x0203);
  EXPECT_EQ(r.rb32(), 0x04050607u);
  // The three reads took 1, 2 and 4 bytes; the skip then passes over 08 to reach the first
  // address.
  EXPECT_EQ(r.size(), b.size() - 7);
  r.skip(1);
  Address a = r.ripv4();
  EXPECT_EQ(a.toString(), "192.168.1.2:8080");
  Address b6 = r.ripv6();
  EXPECT_EQ(b6.toString(), "2001:db8::1:80");
  EXPECT_TRUE(r.eof());
  EXPECT_FALSE(r.overrun());

  auto n = hex("1f90c0a80102");
  Reader rn(n.data(), n.size());
  // The net_ reads keep the bytes in network order, ready for a sockaddr, while rb16 and rb32
  // convert to host order.
  u16 p = rn.net_rb16();
  u32 ip = rn.net_rb32();
  EXPECT_EQ(p, htons(8080));
  EXPECT_EQ(ip, htonl(0xC0A80102u));

  double d = 1.5;
  // The bytes come straight from a local double, so rf64 is expected to read host byte order,
  // unlike the integer reads.
  Reader rd(&d, sizeof(d));
  EXPECT_EQ(rd.rf64(), 1.5);
}

// A read that runs over takes what is left and fills the missing low bytes with zero: the second
// rb16 finds just cc and returns 0xcc00. Reaching the end exactly is no overrun; asking for more
// is.
TEST(PacketReader, OverrunsStopAtTheEnd) {
  NetLog log;
  auto b = hex("aabbcc");
  struct Case {
    const char* what;
    std::function<void(Reader&)> op;
  } cases[] = {
      {"rb16 twice", [](Reader& r) { EXPECT_EQ(r.rb16(), 0xaabb); EXPECT_FALSE(r.overrun()); EXPECT_EQ(r.rb16(), 0xcc00); }},
      {"rb32", [](Reader& r) { EXPECT_EQ(r.rb32(), 0xaabbcc00u); }},
      {"skip", [](Reader& r) { r.skip(4); }},
      {"ripv4", [](Reader& r) { Address a = r.ripv4(); EXPECT_EQ(a.port(), htons(0xaabb)); }},
      {"ripv6", [](Reader& r) { r.ripv6(); }},
      {"rf64", [](Reader& r) { r.rf64(); }},
      {"rb8 at end", [](Reader& r) { r.skip(3); EXPECT_FALSE(r.overrun()); EXPECT_EQ(r.rb8(), 0); }},
  };
  for (auto& c : cases) {
    // Each case gets a fresh reader because the overrun flag stays set once raised.
    Reader r(b.data(), b.size());
    c.op(r);
    EXPECT_TRUE(r.overrun()) << c.what;
    EXPECT_TRUE(r.eof()) << c.what;
    EXPECT_EQ(r.size(), 0u) << c.what;
    // The pointer stops at the end of the buffer and not beyond it, so the remaining size is 0 and
    // can't wrap to a huge value.
    EXPECT_EQ(r.ptr(), b.data() + b.size()) << c.what;
  }
  EXPECT_GE(NetLog::count("access error"), 7u);

  Reader r(b.data(), b.size());
  u8 out[8];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(r.read(out, sizeof(out), 2), 2u);
  EXPECT_FALSE(r.overrun());
  // Two of the three bytes are gone, so a request for five returns 1.
  EXPECT_EQ(r.read(out, sizeof(out), 5), 1u);  // only one byte left
  EXPECT_TRUE(r.overrun());
  EXPECT_EQ(out[0], 0xcc);
  // The previous read left bb here, so the zero proves that the missing part of the request is
  // cleared and old bytes don't show through.
  EXPECT_EQ(out[1], 0x00);

  // A null pointer counts as an empty buffer whatever length comes with it.
  Reader empty(nullptr, 10);
  EXPECT_TRUE(empty.eof());
  EXPECT_EQ(empty.rb8(), 0);
  EXPECT_TRUE(empty.overrun());
}

// Vectors from python3: int.from_bytes(b, 'big') written in base 62.
TEST(Base62, EncodeVectors) {
  // Digits run 0-9, a-z, A-Z. 0x0100 is 256, or 4 * 62 + 8, hence "48". Leading zero bytes leave
  // no trace in the text, so 0001 gives "1" and a decoder has to be told the length.
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"0001", "1"},
      {"0000", "0"},
      {"00", "0"},
      {"0100", "48"},
      {"ff", "47"},
      {"ffffffffffffffff", "lYGhA16ahyf"},
      {"00000000deadbeef", "44PzGf"},
      {"0123456789abcdef0011223344", "1TeDUcrSkf7ByfuiE"},
      {"ffffffffffffffffffffffffffffffffffffffff", "AwGeptL1TMEBFSqZfp4BXWGY80v"},
  };
  for (const Case& c : cases) {
    auto b = hex(c.hex);
    EXPECT_EQ(base62::encode(b.data(), b.size()), c.text) << c.hex;
    // Encoding works in the caller's buffer and leaves it all zero, so a caller that needs the
    // bytes later must pass a copy.
    for (u8 x : b) EXPECT_EQ(x, 0) << "input is consumed: " << c.hex;
  }
  u8 none = 7;
  // No input gives an empty string, which differs from the single zero byte that encodes as "0".
  EXPECT_EQ(base62::encode(&none, 0), "");
}

TEST(Base62, DecodeVectorsAndOverflow) {
  // len is the output size: a short value is padded with zeros on the left, and one that doesn't
  // fit returns 1, as "48" does with one byte since 256 exceeds 255. A character outside the
  // alphabet counts as zero: "a-b" is 10 * 3844 + 0 * 62 + 11 = 38451, or 0x9633.
  struct Case {
    const char* text;
    size_t len;
    int rc;
    const char* hex;  // expected output when rc == 0
  } cases[] = {
      {"48", 2, 0, "0100"},  {"48", 1, 1, nullptr},  {"zz", 2, 0, "089d"},   {"ZZZZ", 3, 0, "e1780f"},
      {"ZZZZ", 2, 1, nullptr}, {"a-b", 2, 0, "9633"},  {"", 3, 0, "000000"}, {"4444", 3, 0, "0ec8ec"},
      {"lYGhA16ahyf", 8, 0, "ffffffffffffffff"}, {"lYGhA16ahyf", 7, 1, nullptr},
      {"44PzGf", 8, 0, "00000000deadbeef"},
  };
  for (const Case& c : cases) {
    // The 0x55 filling exposes any byte that decode fails to write, the leading zeros above all.
    std::vector<u8> out(c.len, 0x55);
    EXPECT_EQ(base62::decode(c.text, out.data(), out.size()), c.rc) << c.text << "/" << c.len;
    // After a failure the content of the output is left unchecked, so callers should not rely on
    // it.
    if (c.rc == 0) {
      EXPECT_EQ(toHex(out.data(), out.size()), c.hex) << c.text;
    }
  }
  NetLog log;
  u8 one;
  EXPECT_EQ(base62::decode("1", nullptr, 4), 1);
  EXPECT_EQ(base62::decode("1", &one, 0), 1);
  EXPECT_EQ(NetLog::count("invalid output!"), 2u);
}

TEST(AddressMapping, CompatibleAddresses) {
  // One output serves all three calls, so it has to switch from IPv4 to IPv6 and back with nothing
  // left over from the call before.
  Address out;
  transCompatibleAddress(out, v6("::ffff:10.0.0.1", 5000));
  EXPECT_TRUE(out.isIPv4());
  EXPECT_EQ(out.toString(), "10.0.0.1:5000");
  transCompatibleAddress(out, v6("::1", 5000));
  EXPECT_EQ(out.toString(), "::1:5000");
  transCompatibleAddress(out, v4("1.2.3.4", 7));
  EXPECT_EQ(out, v4("1.2.3.4", 7));
}

namespace {
int intOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  // A failed query gives -1, which keeps it apart from an option that is switched off and reads 0.
  return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}
}  // namespace

TEST(SocketHelpers, UdpSocketsAreNonBlockingDualStackWithDefaults) {
  Address any;
  // The address is also an output: an empty one selects a dual-stack IPv6 socket and comes back
  // with its family filled in.
  int fd = createUdpSocket(any);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(any.family(), AF_INET6);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 64);
  EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
  EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT), 1);
  // No port was asked for, so the kernel picked one, which also shows that the socket is already
  // bound.
  EXPECT_NE(getLocalPort(fd), 0);
  EXPECT_EQ(setTTL6(fd, 5), 0);
  EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 5);
  closeUdpSocket(fd);
  // The descriptor is taken by reference and set to -1, so a second close can't hit a number that
  // the system has since given to another file.
  EXPECT_EQ(fd, -1);
  closeUdpSocket(fd);  // harmless twice

  Address v4any = v4("127.0.0.1", 0);
  fd = createUdpSocket(v4any);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(v4any.family(), AF_INET);
  EXPECT_EQ(intOpt(fd, IPPROTO_IP, IP_TTL), 64);
  EXPECT_EQ(intOpt(fd, IPPROTO_IP, IP_RECVTTL), 1);
  EXPECT_EQ(intOpt(fd, IPPROTO_IP, IP_PKTINFO), 1);
  EXPECT_EQ(setTTL(fd, 3), 0);
  EXPECT_EQ(intOpt(fd, IPPROTO_IP, IP_TTL), 3);
  // A TTL has to fit in one byte, so the kernel refuses 300 and the helper returns 1, as it does
  // for a bad descriptor.
  EXPECT_EQ(setTTL(fd, 300), 1);
  EXPECT_EQ(setTTL(-1, 3), 1);
  u16 port = getLocalPort(fd);
  EXPECT_NE(port, 0);

  // The port is taken: binding it again fails and logs.
  NetLog log;
  // getLocalPort returns network order while v4 expects host order, so without ntohs this would
  // try a different port.
  Address again = v4("127.0.0.1", ntohs(port));
  EXPECT_EQ(createUdpSocket(again), -1);
  EXPECT_EQ(NetLog::count("bind local udp socket failed!"), 1u);
  closeUdpSocket(fd);
  EXPECT_EQ(getLocalPort(-1), 0);
}

TEST(SocketHelpers, TcpSocketResetsOnClose) {
  int fd = createTcpSocket(0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // The struct starts with the opposite of the expected values, so the checks pass only if the
  // kernel filled it in. Linger switched on with a time of 0 makes close send a reset and drop
  // unsent data, so the port isn't held in TIME_WAIT.
  linger lg{0, 7};
  socklen_t len = sizeof(lg);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 0);
  close(fd);
}
