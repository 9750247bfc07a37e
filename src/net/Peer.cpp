#include "net/Peer.h"

#include <cassert>
#include <cstring>

#include "framework/logger.h"

namespace p2p {
namespace net {

namespace {
// Shared by every peer, hence const: nobody may write through it.
const Character kNullCharacter{};

// Wire form of one endpoint: port then 4 or 16 address bytes; an address of
// the other family contributes zeros.
u8* putEndpoint(u8* p, const Address& a, bool v6) {
  // Port and address are copied in the byte order Address holds them; getEndpoint reads them back
  // the same way, so the two must change together.
  u16 port = a.port();
  std::memcpy(p, &port, 2);
  p += 2;
  if (v6) {
    if (a.isIPv6())
      std::memcpy(p, a.v6(), 16);
    else
      std::memset(p, 0, 16);
    return p + 16;
  }
  u32 ip = a.isIPv4() ? a.v4() : 0;
  std::memcpy(p, &ip, 4);
  return p + 4;
}

Address getEndpoint(const u8* p, bool v6) {
  u16 port;
  // Copied rather than cast, as p points into a byte array with no alignment guarantee.
  std::memcpy(&port, p, 2);
  if (v6) return Address::ipv6(p + 2, port);
  u32 ip;
  std::memcpy(&ip, p + 2, 4);
  return Address::ipv4(ip, port);
}
}  // namespace

const Character* Peer::nullCharacter() { return &kNullCharacter; }

Peer::Peer() : newchar_(&kNullCharacter) { P2P_OBJECT_INIT(Peer); }

Peer::~Peer() { Peer::destroy(); }

int Peer::init() {
  reset();
  return 0;
}

int Peer::destroy() {
  reset();
  return 0;
}

// Deletes every character, so pointers obtained from this peer end here; newchar_ moves to the
// shared null one first. Indexing also creates all four records, which lets later lookups use
// find.
void Peer::reset() {
  name_.clear();
  newchar_ = &kNullCharacter;
  for (u8 proto : {UDP, TCP}) {
    for (u8 ver : {kIPv4, kIPv6}) {
      Information& info = infos_[proto][ver];
      info.protocol = proto;
      info.ipver = ver;
      info.agent = Address();
      info.outer = Address();
      info.inner = Address();
      info.netType = 0x80;
      for (Character* c : info.characters) delete c;
      info.characters.clear();
    }
  }
}

// Searches UDP before TCP and IPv4 before IPv6. If no outer address is set, the UDP IPv4 record
// comes back, so callers check outer themselves.
Peer::Information& Peer::getInfo() {
  for (u8 proto : {UDP, TCP})
    for (u8 ver : {kIPv4, kIPv6}) {
      Information& info = infos_[proto][ver];
      if (info.outer.isValid()) return info;
    }
  P2P_WARN("peer %p info empty", static_cast<void*>(this));
  return infos_[UDP][kIPv4];
}

// Built once and then cached, so later address changes do not show until reset or setName. With no
// outer address the result is empty and nothing is cached.
const std::string& Peer::name() {
  if (!name_.empty()) return name_;
  Information& info = getInfo();
  if (!info.outer.isValid()) {
    P2P_WARN("peer address empty %p", static_cast<void*>(this));
    return name_;
  }
  if (info.ipver > kIPv6) {
    P2P_WARN("invalid family");
    assert(false && "invalid family");
    return name_;
  }
  bool v6 = info.ipver == kIPv6;
  u8 bytes[kNameBytesV6];
  u8* p = bytes;
  *p++ = info.protocol;
  *p++ = info.ipver;
  p = putEndpoint(p, info.agent, v6);
  p = putEndpoint(p, info.outer, v6);
  // Two leading bytes and two endpoints: 2 + 6 + 6 = 14 bytes for IPv4, 2 + 18 + 18 = 38 for IPv6.
  name_ = base62::encode(bytes, static_cast<size_t>(p - bytes));
  return name_;
}

size_t Peer::decodeName(const std::string& name, u8* out) {
  size_t len = name.size() < kNameV6MinText ? kNameBytesV4 : kNameBytesV6;
  if (base62::decode(name, out, len) != 0) {
    P2P_LOG_IF("net", debug, "invalid peer name:%s", logger::masked(name).c_str());
    return 0;
  }
  // The IP-version byte must agree with the form: a 38-byte layout read
  // from a 14-byte name would run past the decoded bytes.
  if (out[0] > TCP || out[1] > kIPv6) return 0;
  if ((len == kNameBytesV4) != (out[1] == kIPv4)) return 0;
  return len;
}

int Peer::setName(const std::string& name) {
  u8 bytes[kNameBytesV6];
  if (decodeName(name, bytes) == 0) {
    P2P_WARN("invalid name %s", logger::masked(name).c_str());
    return 1;
  }
  if (!name_.empty()) P2P_WARN("peer has name %s", logger::masked(name_).c_str());
  setFeature(bytes);
  name_ = name;
  return 0;
}

// Expects bytes that decodeName accepted, as it has no length to check. The agent starts at byte 2
// and the outer address at 8 for IPv4 or 20 for IPv6.
void Peer::setFeature(const u8* bytes) {
  u8 proto = bytes[0];
  u8 ver = bytes[1];
  if (proto > TCP || ver > kIPv6) return;
  Information& info = infos_[proto][ver];
  bool v6 = info.ipver == kIPv6;
  const u8* p = bytes + 2;
  info.agent = getEndpoint(p, v6);
  p += v6 ? 18 : 6;
  info.outer = getEndpoint(p, v6);
  if (logger::canLog("net")) {
    std::string a = info.agent.toString(), o = info.outer.toString();
    P2P_DEBUG("[NET]peer set name agent %s, outer %s netType %d", a.c_str(), o.c_str(), info.netType);
  }
  // Local copies, because the first addCharacter may run listeners that change info before the
  // second. Both addresses are already in the record, so each character's snapshot holds the pair.
  Address outerAddr = info.outer, agentAddr = info.agent;
  addCharacter(outerAddr, kLevelOuter, proto);
  addCharacter(agentAddr, kLevelAgent, proto);
}

// Stricter than decodeName: a text that decodes well still fails if either address is invalid.
bool Peer::isValidName(const std::string& name) {
  u8 bytes[kNameBytesV6];
  size_t len = decodeName(name, bytes);
  if (len == 0) return false;
  bool v6 = len == kNameBytesV6;
  Address agent = getEndpoint(bytes + 2, v6);
  Address outer = getEndpoint(bytes + (v6 ? 20 : 8), v6);
  return agent.isValid() && outer.isValid();
}

u8 Peer::protocolOf(const std::string& name) {
  u8 bytes[kNameBytesV6];
  std::memset(bytes, 0, sizeof(bytes));
  if (!isValidName(name)) {
    decodeName(name, bytes);
    P2P_WARN("invalid name %s protocol %d", logger::masked(name).c_str(), bytes[0]);
    return 255;
  }
  decodeName(name, bytes);
  return bytes[0];
}

// Returns this even when it refuses the address, so calls can be chained but a refusal shows only
// in the log.
Peer* Peer::addCharacter(const Address& aim, i8 level, u8 protocol) {
  if (!aim.isValid() || protocol > TCP) {
    P2P_WARN("peer %p add character address invalid ", static_cast<void*>(this));
    return this;
  }
  auto* c = new Character();
  c->aim = aim;
  c->level = level;
  c->protocol = protocol;
  c->ipver = aim.isIPv4() ? kIPv4 : kIPv6;
  if (level == kLevelOuter) {
    // Copied at this moment; a type learned later has to be written to the character as well.
    c->netType = infos_[protocol][c->ipver].netType;
  } else {
    c->netType = 0x04;
    P2P_LOG_IF("net", info, "set character %p netType to %s", static_cast<void*>(c), strNetType(c->netType));
  }
  P2P_LOG_IF("net", debug, "peer %p new character:%p", static_cast<void*>(this), static_cast<void*>(c));
  return addCharacter(c);
}

// Takes ownership of c: it is either stored or deleted, so callers must not use it afterwards.
// newchar_ tells which character now holds the address.
Peer* Peer::addCharacter(Character* c) {
  if (!c) return this;
  // Out-of-range values would create records that reset does not visit, and their characters would
  // not be freed.
  if (c->protocol > TCP || c->ipver > kIPv6) {
    delete c;
    return this;
  }
  Information& info = infos_[c->protocol][c->ipver];
  auto it = info.characters.find(c);
  if (it != info.characters.end()) {
    // The set already has an equal entry, so that object takes the new address and NAT type.
    // Pointers to it stay valid, its snapshot of the record is unchanged and no event fires.
    Character* held = *it;
    held->aim = c->aim;
    held->netType = c->netType;
    newchar_ = held;
    if (logger::canLog("net")) {
      std::string a = c->aim.toString();
      P2P_DEBUG("peer %p delete character:%p aim addr %s", static_cast<void*>(this), static_cast<void*>(c), a.c_str());
    }
    delete c;
    return this;
  }
  // The first address of each level fills an empty slot in the record; later ones do not overwrite
  // it.
  if (c->level == kLevelOuter && !info.outer.isValid())
    info.outer = c->aim;
  else if (c->level == kLevelInner && !info.inner.isValid())
    info.inner = c->aim;
  else if (c->level == kLevelAgent && !info.agent.isValid())
    info.agent = c->aim;
  c->depth = depth_;
  // Taken after the slot above is filled, so the snapshot includes this character's own address.
  c->agent = info.agent;
  c->outer = info.outer;
  c->inner = info.inner;
  c->peer = this;
  if (logger::canLog("net")) {
    std::string a = c->aim.toString();
    P2P_DEBUG("%p addAddr dest:%s level:%d", static_cast<void*>(this), a.c_str(), c->level);
  }
  info.characters.insert(c);
  P2P_LOG_IF("net", debug, "peer %p insert character %p", static_cast<void*>(this), static_cast<void*>(c));
  // Set before the trigger, since listeners find the new character through it.
  newchar_ = c;
  trigger("new_character");
  return this;
}

Character* Peer::characterOf(i8 level, u8 ipver, u8 protocol) {
  auto p = infos_.find(protocol);
  if (p == infos_.end()) return nullptr;
  auto v = p->second.find(ipver);
  if (v == p->second.end()) return nullptr;
  // A stack probe with just the searched fields set; the set finds the stored character that
  // compares equal to it.
  Character probe;
  probe.level = level;
  probe.ipver = ipver;
  auto it = v->second.characters.find(&probe);
  return it == v->second.characters.end() ? nullptr : *it;
}

Character* Peer::findCharacter(const Address& aim, u8 protocol) {
  auto p = infos_.find(protocol);
  if (p == infos_.end()) return nullptr;
  auto v = p->second.find(aim.isIPv4() ? kIPv4 : kIPv6);
  if (v == p->second.end()) return nullptr;
  // The set is not searched by address, so this walks the characters one by one.
  for (Character* c : v->second.characters)
    if (c->aim == aim) return c;
  return nullptr;
}

// Gives the shared null character instead of a null pointer, so callers may read the result
// without a check. The cast is sound because findCharacter changes nothing.
const Character* Peer::characterOf(const Address& aim, u8 protocol) const {
  Character* c = const_cast<Peer*>(this)->findCharacter(aim, protocol);
  return c ? c : &kNullCharacter;
}

}  // namespace net
}  // namespace p2p
