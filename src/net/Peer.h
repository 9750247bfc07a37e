#pragma once
// What is known of one endpoint of the network: per protocol and IP version
// its agent, outer and inner addresses, its NAT-type byte and the ranked
// Characters at which it may be reached; and its base62 peer name.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/Observable.h"
#include "net/Common.h"

namespace p2p {
namespace net {

class Peer;

constexpr i8 kLevelInner = 0;
constexpr i8 kLevelOuter = 62;  // '>'
constexpr i8 kLevelAgent = 63;  // '?'

// Byte lengths of the two peer-name forms.
constexpr size_t kNameBytesV4 = 14;
constexpr size_t kNameBytesV6 = 38;
// A name text shorter than this is the IPv4 form.
constexpr size_t kNameV6MinText = 31;

struct Character {
  Peer* peer = nullptr;
  Address aim;
  u8 netType = 0;
  int32_t step = 0;  // signed distance between successive mapped ports
  u8 ipver = 0;
  u8 protocol = 0;
  i8 level = 0;
  u8 depth = 0;
  Address agent;
  Address outer;
  Address inner;

  static Character* clone(const Character* c) { return new Character(*c); }
};

// Higher level first, then higher IP version: one Character per level and
// IP version in a set.
struct CharacterComp {
  bool operator()(const Character* a, const Character* b) const {
    if (a->level != b->level) return a->level > b->level;
    return a->ipver > b->ipver;
  }
};

class Peer : public MultiObservable<Peer> {
 public:
  struct Information {
    u8 protocol = UDP;
    u8 ipver = kIPv4;
    Address agent;
    Address outer;
    Address inner;
    u8 netType = 0x80;
    std::set<Character*, CharacterComp> characters;
  };
  using Infos = std::map<u8, std::map<u8, Information>>;

  P2P_CREATE(Peer)
  Peer();
  ~Peer() override;
  int init() override;
  int destroy() override;

  // The shared stand-in for "no character": level 0, invalid aim, immutable.
  static const Character* nullCharacter();

  const std::string& name();
  // 0 when applied; 1 when the text is not a well-formed name (nothing changes).
  int setName(const std::string& name);
  void setFeature(const u8* bytes);
  static bool isValidName(const std::string& name);
  static u8 protocolOf(const std::string& name);

  Information& getInfo();
  Address outer() { return getInfo().outer; }
  Address inner() { return getInfo().inner; }
  Address agent() { return getInfo().agent; }
  u8 netType() { return getInfo().netType; }

  Peer* addCharacter(const Address& aim, i8 level, u8 protocol);
  Peer* addCharacter(Character* c);
  Character* characterOf(i8 level, u8 ipver, u8 protocol);
  // Never null: the null character when aim is not held.
  const Character* characterOf(const Address& aim, u8 protocol) const;
  // The held character for aim, or null: for callers that update it.
  Character* findCharacter(const Address& aim, u8 protocol);

  Infos& infos() { return infos_; }
  std::vector<Address>& gateways() { return gateways_; }
  u8 depth() const { return depth_; }
  void setDepth(u8 d) { depth_ = d; }
  const Character* newchar() const { return newchar_; }

  void reset();

 private:
  // Decodes a name text into its 14 or 38 bytes and checks its shape;
  // returns the byte count, 0 when malformed.
  static size_t decodeName(const std::string& name, u8* out);

  Infos infos_;
  std::string name_;
  const Character* newchar_;
  std::vector<Address> gateways_;
  u8 depth_ = 255;
};

}  // namespace net
}  // namespace p2p
