// The device information an app hands over (or the cloud returns), through
// the client's whole check: the "PLOM" prefix, the version gate, the Base64
// and AES decoding into the device's peer name, and the proxy taking that
// name. Whatever the text: one of the known results, a name the proxy took
// is the decoded one and a valid one, and only a TCP name asks for TCP.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_interface/app_common.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "net/Peer.h"

namespace {

const char* quiet(const char*, int, const char*) { return nullptr; }

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sg_msg_handle.store(quiet);
  // An empty text would ask the cloud instead.
  const std::string info(reinterpret_cast<const char*>(data), size);
  if (info.c_str()[0] == '\0') return 0;
  // The proxy is only told the name here: it never listens.
  static ProxyServer* proxy = ProxyServer::create();
  proxy->setRemoteName("");

  AppPlomClient client;
  std::snprintf(client.id_, sizeof(client.id_), "fuzz");
  std::snprintf(client.productId_, sizeof(client.productId_), "PRODX1");
  std::snprintf(client.deviceName_, sizeof(client.deviceName_), "cam-0001");
  client.proxy_ = proxy;
  int type = -1;
  const int rc = client._set_remote_plominfo(kPlomInfoKey, info.c_str(), &type);

  if (std::memchr(client.peerName_, '\0', sizeof(client.peerName_)) == nullptr) __builtin_trap();
  if ((rc == -1014) != !startsWith(info.c_str(), "PLOM")) __builtin_trap();
  const std::string taken = proxy->remoteName();
  switch (rc) {
    case 0:
      if (taken != client.peerName_) __builtin_trap();
      if (!startsWith(taken, kLanPeerPrefix) && !p2p::net::Peer::isValidName(taken)) __builtin_trap();
      if ((type == 2) != (p2p::net::Peer::protocolOf(taken) == p2p::net::TCP)) __builtin_trap();
      break;
    case 1:  // decoded, but no name the proxy takes
    case -1007:
    case -1014:
    case -1015:
      if (!taken.empty() || type != -1) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  client.proxy_ = nullptr;
  return 0;
}
