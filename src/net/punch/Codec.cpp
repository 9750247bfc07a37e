#include "net/punch/Codec.h"

#include <event2/buffer.h>

#include <string>

#include "framework/Util.h"
#include "framework/logger.h"
#include "net/LogLimit.h"
#include "net/punch/Layout.h"

namespace p2p {
namespace net {
namespace punch {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void appendAttr(evbuffer* packet, uint16_t type, const uint8_t* value, uint16_t len) {
  uint8_t head[4];
  put16(head, type);
  put16(head + 2, len);
  evbuffer_add(packet, head, sizeof(head));
  if (len) evbuffer_add(packet, value, len);
}

std::string hexOf(const uint8_t* data, size_t len) { return conv::toHex(data, static_cast<unsigned long>(len)); }

}  // namespace

std::string Codec::hexForLog(const uint8_t* data, size_t len) {
  std::string out = hexOf(data, len);
  // Attributes as the reader walks them, by their stated lengths.
  size_t at = 4;
  while (at + 4 <= len) {
    uint16_t type = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    size_t vl = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
    at += 4;
    size_t end = vl < len - at ? at + vl : len;
    if (type == TOKEN) out.replace(2 * at, 2 * (end - at), 2 * (end - at), 'x');
    at = end;
  }
  return out;
}

void Codec::prependHeader(evbuffer* packet, uint16_t type) {
  uint8_t head[4];
  put16(head, type);
  // Taken from the buffer as it stands, so the header must go on last. A message with just TOKEN,
  // 4 bytes of head and 4 of value, gets length 8.
  put16(head + 2, static_cast<uint16_t>(evbuffer_get_length(packet)));
  evbuffer_prepend(packet, head, sizeof(head));
}

void Codec::appendToken(evbuffer* packet, uint32_t token) {
  uint8_t v[4] = {static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16),
                  static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
  appendAttr(packet, TOKEN, v, sizeof(v));
}

void Codec::appendNetType(evbuffer* packet) const {
  uint8_t v[2] = {myself->netType, target ? target->netType : static_cast<uint8_t>(0x80)};
  appendAttr(packet, NETTYPE, v, sizeof(v));
}

void Codec::appendAimAddr(evbuffer* packet) const { appendAddr(myself->aim, AIM, packet); }

void Codec::appendLevel(evbuffer* packet) const {
  // A level of -1 goes out as 0xFF, and read() casts it back to -1.
  uint8_t v = static_cast<uint8_t>(myself->level);
  appendAttr(packet, LEVEL, &v, 1);
}

void Codec::appendAgentAddr(evbuffer* packet) const { appendAddr(myself->agent, AGENT, packet); }
void Codec::appendOuterAddr(evbuffer* packet) const { appendAddr(myself->outer, OUTER, packet); }
void Codec::appendInnerAddr(evbuffer* packet) const { appendAddr(myself->inner, INNER, packet); }

void Codec::appendPrediction(evbuffer* packet) const {
  // Without a prediction zeros go out, which keeps the value at the 7 bytes read() insists on. The
  // flag comes from the own netType, not from p.flag.
  Prediction p = myPrediction ? *myPrediction : Prediction();
  uint8_t v[7];
  v[0] = (myself->netType & 0x08) ? 1 : 0;
  put16(v + 1, p.step);
  put16(v + 3, p.start);
  put16(v + 5, p.number);
  appendAttr(packet, PREDICTION, v, sizeof(v));
}

void Codec::appendAddr(const Address& addr, uint16_t type, evbuffer* packet) {
  if (!addr.isValid()) {
    P2P_WARN("invalid addr:%s, type:%u", addr.toString().c_str(), static_cast<unsigned>(type));
    return;
  }
  uint8_t v[18];
  size_t n = layout::fillAddrInfo(v, addr);
  appendAttr(packet, type, v, static_cast<uint16_t>(n));
}

void Codec::appendCharacter(evbuffer* packet, const Character* c) {
  // The aim's family rules both addresses: agent is written in it too, because one flag describes
  // the pair and readCharacter() accepts a single length for it, 4 + 2 * 18 = 40 bytes for IPv6.
  bool v6 = c->aim.isIPv6();
  uint8_t v[4 + 18 + 18];
  v[0] = c->protocol;
  v[1] = v6 ? 1 : 0;
  v[2] = c->netType;
  v[3] = static_cast<uint8_t>(c->level);
  size_t n = 4;
  n += layout::fillAddrInfoAs(v + n, c->aim, v6);
  n += layout::fillAddrInfoAs(v + n, c->agent, v6);
  appendAttr(packet, CHARACTER, v, static_cast<uint16_t>(n));
}

void Codec::appendCharacters(evbuffer* packet) const {
  if (!local) return;
  auto& infos = local->infos();
  auto byProtocol = infos.find(myself->protocol);
  if (byProtocol == infos.end()) return;
  for (auto& entry : byProtocol->second) {  // IPv4 first
    for (Character* c : entry.second.characters) {
      P2P_LOG_IF("net", debug, "[NET]append my character %s %d %d", c->aim.toString().c_str(), c->level,
                 c->netType);
      appendCharacter(packet, c);
    }
  }
}

evbuffer* Codec::build(uint16_t type, bool full, uint32_t tokenValue) const {
  evbuffer* p = evbuffer_new();
  if (!p) return nullptr;
  if (full) {
    // The order matters: parsePacket() still applies what came before a fault, so earlier
    // attributes survive a broken later one.
    appendToken(p, tokenValue);
    appendNetType(p);
    appendAimAddr(p);
    appendLevel(p);
    appendAgentAddr(p);
    appendOuterAddr(p);
    appendInnerAddr(p);
    appendPrediction(p);
    appendCharacters(p);
  }
  prependHeader(p, type);
  return p;
}

evbuffer* Codec::cached(evbuffer*& cache, uint16_t type, bool full, uint32_t tokenValue) const {
  // Addresses and token freeze with the first build; a change shows only once the owner has freed
  // the buffer and nulled cache. A failed build leaves cache null, so the next call tries again.
  if (!cache) cache = build(type, full, tokenValue);
  return cache;
}

evbuffer* Codec::bare(uint16_t type) {
  evbuffer* p = evbuffer_new();
  if (p) prependHeader(p, type);
  return p;
}

bool Codec::ownIsIPv6() const { return !myself->aim.isIPv4(); }

bool Codec::readAddr(Address& out, Reader& reader) const {
  out = ownIsIPv6() ? reader.ripv6() : reader.ripv4();
  return !reader.overrun();
}

bool Codec::readCharacter(Reader& r, uint16_t vlen, Message& out) const {
  if (vlen < 4) return false;
  const uint8_t* head = r.ptr();
  bool v6 = head[1] != 0;
  if (vlen != 4 + 2 * layout::addrSizeOf(v6)) return false;
  Character c;
  c.protocol = r.rb8();
  r.rb8();
  c.ipver = v6 ? 1 : 0;
  c.netType = r.rb8();
  c.level = static_cast<int8_t>(r.rb8());
  c.aim = v6 ? r.ripv6() : r.ripv4();
  c.agent = v6 ? r.ripv6() : r.ripv4();
  if (r.overrun()) return false;
  out.attributes = true;
  P2P_LOG_LIMITED_IF("net", debug, "new character level %d, addr %s netType %d", c.level,
                     c.aim.toString().c_str(), c.netType);
  // The layout was sound, but a peer's Character with another protocol or an
  // unusable aim must not reach the peer's tables or be punched at.
  if ((c.protocol != UDP && c.protocol != TCP) || !c.aim.isValid()) {
    P2P_LOG_LIMITED(warn, "drop character protocol %u aim %s", static_cast<unsigned>(c.protocol),
                    c.aim.toString().c_str());
    return true;
  }
  out.characters.push_back(c);
  return true;
}

uint16_t Codec::read(const uint8_t* data, size_t len, Message& out) const {
  out = Message();
  if (!data || len < 4) return 0;
  Reader r(data, len);
  uint16_t type = r.rb16();
  r.rb16();  // attributes run to the end of the data
  P2P_LOG_LIMITED_IF("net", debug, "[NET]onResult get msg type:%x len:%zu", static_cast<unsigned>(type), len);
  const size_t addrLen = layout::addrSizeOf(ownIsIPv6());
  while (!r.eof()) {
    if (r.size() < 4) {
      P2P_LOG_LIMITED(warn, "punch attribute header cut at %zu of %zu", len - r.size(), len);
      return 0;
    }
    uint16_t at = r.rb16();
    uint16_t vl = r.rb16();
    if (vl == 0) continue;
    if (r.size() < vl) {
      P2P_LOG_LIMITED(warn, "punch attribute %u of %u bytes cut at %zu", static_cast<unsigned>(at),
                      static_cast<unsigned>(vl), r.size());
      return 0;
    }
    bool fits = true;
    switch (at) {
      case NETTYPE:
        if ((fits = vl == 2)) {
          out.netType = r.rb8();
          r.skip(1);
          out.has |= Message::kNetType;
        }
        break;
      case AIM:
      case OUTER:
      case AGENT:
      case INNER:
        if ((fits = vl == addrLen)) {
          Address a;
          if (!readAddr(a, r)) return 0;
          if (at == AIM) {
            out.aim = a;
            out.has |= Message::kAim;
          } else if (at == OUTER) {
            out.outer = a;
            out.has |= Message::kOuter;
          } else if (at == AGENT) {
            out.agent = a;
            out.has |= Message::kAgent;
          } else {
            out.inner = a;
            out.has |= Message::kInner;
          }
        }
        break;
      case LEVEL:
        if ((fits = vl == 1)) {
          out.level = static_cast<int8_t>(r.rb8());
          out.has |= Message::kLevel;
        }
        break;
      case PREDICTION:
        if ((fits = vl == 7)) {
          Prediction p;
          p.flag = r.rb8() != 0;
          p.step = r.rb16();
          p.start = r.rb16();
          p.number = r.rb16();
          out.prediction = p;
          out.has |= Message::kPrediction;
        }
        break;
      case CHARACTER:
        fits = readCharacter(r, vl, out);
        break;
      case TOKEN:
        if ((fits = vl == 4)) {
          out.token = r.rb32();
          out.has |= Message::kToken;
        }
        break;
      default:
        P2P_LOG_LIMITED(error, "unknown attribute type:%u, str:%s", static_cast<unsigned>(at),
                        hexForLog(data, len).c_str());
        return 0;
    }
    if (!fits) {
      P2P_LOG_LIMITED(warn, "punch attribute %u with length %u", static_cast<unsigned>(at), static_cast<unsigned>(vl));
      return 0;
    }
    if (r.overrun()) return 0;
    if (at != CHARACTER) out.attributes = true;
  }
  out.type = type;
  return type;
}

void Codec::apply(const Message& m) const {
  if (!target) return;
  if (m.holds(Message::kNetType)) target->netType = m.netType;
  if (m.holds(Message::kAim)) target->aim = m.aim;
  if (m.holds(Message::kOuter)) target->outer = m.outer;
  if (m.holds(Message::kAgent)) target->agent = m.agent;
  if (m.holds(Message::kInner)) target->inner = m.inner;
  if (m.holds(Message::kLevel)) target->level = m.level;
  if (m.holds(Message::kPrediction)) {
    if (hisPrediction) *hisPrediction = m.prediction;
    target->step = static_cast<int16_t>(m.prediction.step);
  }
  if (m.holds(Message::kToken) && token) *token = m.token;
  for (const Character& c : m.characters) {
    if (!remote) break;
    // One Character per level: an announcement of another aim would move
    // where the punch for that level goes, or hide it from a later dig.
    Character* held = remote->characterOf(c.level, c.ipver, c.protocol);
    if (held && held->aim != c.aim) {
      P2P_LOG_LIMITED(warn, "[NET]keep character level %d at %s, announced %s", c.level,
                      held->aim.toString().c_str(), c.aim.toString().c_str());
      continue;
    }
    remote->addCharacter(new Character(c));
  }
  // Bare messages need no token: anybody's reach this line.
  P2P_LOG_LIMITED_IF("net", debug, "[NET]worker %p target aim %s", owner, target->aim.toString().c_str());
}

// If NETTYPE and AIM are sound but LEVEL claims 2 bytes, the result is 0 and yet target has the
// new netType and aim.
uint16_t Codec::parsePacket(const uint8_t* data, size_t len) const {
  Message m;
  // A fault stops the walk, but what came before it still counts.
  uint16_t type = read(data, len, m);
  apply(m);
  return type;
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
