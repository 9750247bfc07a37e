#pragma once
// The device's peer-to-peer information string as the app expects it:
// "PLOM", the enciphered own peer name, "%" and the device's version.

#include <string>

namespace talvo_device {

// The version the device announces (the app accepts 2.4 and above).
constexpr const char kDeviceVersion[] = "2.4.1";

// Longest peer name the app can take back: its decoder reads at most 60
// Base64 characters, which carry 45 bytes.
constexpr size_t kMaxInfoName = 45;

// Base64 of the AES-128-CTR cipher text of peerName (key and counter from the
// hex HMAC-MD5 of productId under deviceName), its bytes swapped in pairs.
// Empty when the name is empty, longer than kMaxInfoName or holds a zero byte.
std::string encodePeerName(const std::string& peerName, const std::string& productId,
                           const std::string& deviceName);

// "PLOM" + encodePeerName(...) + "%" + version; empty when the name cannot be
// encoded.
std::string plomInfo(const std::string& peerName, const std::string& productId, const std::string& deviceName,
                     const std::string& version = kDeviceVersion);

}  // namespace talvo_device
