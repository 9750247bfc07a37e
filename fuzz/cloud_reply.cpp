// Hostile cloud replies: the finder and the reply parser stay inside their
// input, and what they return is bounded by it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_interface/app_common.h"
#include "app_interface/req_cloudAPI.h"
#include "app_interface/utils_json.h"

static const char* quiet(const char*, int, const char*) { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sg_msg_handle.store(quiet);
  if (size < 1) return 0;
  // First byte: path length; then the path, then the text.
  size_t pathLen = data[0] % 16;
  if (pathLen > size - 1) pathLen = size - 1;
  std::string path(reinterpret_cast<const char*>(data + 1), pathLen);
  path = path.c_str();
  char* text = static_cast<char*>(std::malloc(size - 1 - pathLen + 1));
  std::memcpy(text, data + 1 + pathLen, size - 1 - pathLen);
  text[size - 1 - pathLen] = '\0';

  char* value = utils_get_json_value(path.c_str(), text);
  if (value && std::strlen(value) > std::strlen(text)) std::abort();
  std::free(value);

  char out[64];
  std::memset(out, 'x', sizeof(out));
  int rc = parsePLOMInfo("fuzz", text, "_sys_plom_info", out, sizeof(out));
  if (rc != 0 && rc != -1018) std::abort();
  if (rc == 0 && !std::memchr(out, '\0', sizeof(out))) std::abort();
  std::free(text);
  return 0;
}
