/* An app as small as it gets: the installed header and libtalvop2p.so only. */
#include <stdio.h>
#include <string.h>
#include <talvo/app_p2p.h>

int main(void) {
  const char* user = getUserID();
  app_config_t none = {0};
  if (!user || strlen(user) != 32) return 1;
  if (startService("", "product", "device", none) != TALVO_ERR_PARAM) return 2;
  if (getStreamLinkMode("never-started") != TALVO_LINK_LAN || delegateHttpFlv("never-started")) return 3;
  printf("user id %s\n", user);
  return 0;
}
