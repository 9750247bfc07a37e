/*
 * Builds the information string that main prints for the app: encodePeerName() enciphers the name
 * and plomInfo() frames it, an empty string meaning failure in both.
 */
#include "plom_info.h"

#include <mbedtls/base64.h>

#include <cstdint>
#include <vector>

#include "app_interface/utils_cipher.h"

namespace talvo_device {

std::string encodePeerName(const std::string& peerName, const std::string& productId,
                           const std::string& deviceName) {
  if (peerName.empty() || peerName.size() > kMaxInfoName) return std::string();
  if (peerName.find('\0') != std::string::npos) return std::string();
  // The cipher and the pair swap both work in place, so they get a copy.
  std::vector<uint8_t> bytes(peerName.begin(), peerName.end());
  // The app undoes these steps in reverse: Base64, pair swap, counter mode.
  if (utils_data_cipher_ot(bytes.data(), bytes.size(), bytes.data(), productId.c_str(), deviceName.c_str()) != 0)
    return std::string();
  _byte_shift(bytes.data(), bytes.size());
  // The longest name, 45 bytes, gives 60 characters, and the encoder's closing zero makes 61.
  unsigned char text[64] = {0};
  size_t n = 0;
  if (mbedtls_base64_encode(text, sizeof(text), &n, bytes.data(), bytes.size()) != 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), n);
}

std::string plomInfo(const std::string& peerName, const std::string& productId, const std::string& deviceName,
                     const std::string& version) {
  std::string cipher = encodePeerName(peerName, productId, deviceName);
  if (cipher.empty()) return cipher;
  // Base64 text has no "%", so the first one marks where the version starts.
  return "PLOM" + cipher + "%" + version;
}

}  // namespace talvo_device
