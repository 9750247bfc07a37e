// The text cipher on arbitrary texts: stays inside its buffer, and decrypting
// what it encrypted gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app_interface/app_common.h"
#include "app_interface/utils_cipher.h"

static const char* quiet(const char*, int, const char*) { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sg_msg_handle.store(quiet);
  if (size < 1) return 0;
  int mode = data[0] % 3;
  char buf[61] = {0};
  size_t n = size - 1 < 60 ? size - 1 : 60;
  std::memcpy(buf, data + 1, n);
  char original[61];
  std::memcpy(original, buf, sizeof(buf));
  int rc = utils_text_cipher_conv(buf, "PRODX1", "cam-0001", mode);
  if (buf[60] != '\0') std::abort();
  if (mode == 1 && rc == 0) {
    if (utils_text_cipher_conv(buf, "PRODX1", "cam-0001", 0) != 0) std::abort();
    if (std::strcmp(buf, original) != 0) std::abort();
  }
  return 0;
}
