/* A host built against an installed trovanel: the version macros agree with
 * each other and with the version the build expects (argv[1]), a pure export
 * answers, and the installed bridge (argv[2], whose --version names helper
 * revision argv[3], the one the header names) opens on the key "local" with
 * the header's revision and answers a ping. */
#include <stdio.h>
#include <string.h>
#include <trovanel/trovanel.h>

#define TEXT_OF(x) #x
#define TEXT(x) TEXT_OF(x)

int main(int argc, char **argv) {
  const char *joined = TEXT(TROVANEL_VERSION_MAJOR) "." TEXT(TROVANEL_VERSION_MINOR) "." TEXT(
      TROVANEL_VERSION_PATCH);
  char out[64];
  int32_t rc;
  if (strcmp(joined, TROVANEL_VERSION_STRING) != 0) {
    fprintf(stderr, "version macros disagree: %s vs %s\n", joined, TROVANEL_VERSION_STRING);
    return 1;
  }
  if (argc > 1 && strcmp(argv[1], TROVANEL_VERSION_STRING) != 0) {
    fprintf(stderr, "header says %s, the build says %s\n", TROVANEL_VERSION_STRING, argv[1]);
    return 1;
  }
  rc = trovanel_workspace_normalize_remote_root("/srv//app/./src", out, sizeof out);
  if (rc != TROVANEL_OK || strcmp(out, "/srv/app/src") != 0) {
    fprintf(stderr, "normalize_remote_root gave %d\n", (int)rc);
    return 1;
  }
  if (argc > 3) {
    static char answer[1 << 16];
    if (strcmp(argv[3], TROVANEL_HELPER_REVISION) != 0) {
      fprintf(stderr, "header names helper revision %s, the bridge carries %s\n",
              TROVANEL_HELPER_REVISION, argv[3]);
      return 1;
    }
    const char *ping = "{\"id\":\"p1\",\"method\":\"bridge/ping\"}";
    rc = trovanel_broker_open_session("local", argv[2], TROVANEL_HELPER_REVISION, NULL, 20000, answer, sizeof answer);
    if (rc != TROVANEL_OK || strstr(answer, "\"kind\":\"opened\"") == NULL) {
      fprintf(stderr, "open_session gave %d: %s\n", (int)rc, rc == 0 ? answer : "");
      return 1;
    }
    rc = trovanel_broker_request("local", "p1", ping, 20000, answer, sizeof answer);
    if (rc != TROVANEL_OK || strstr(answer, "\\\"pong\\\":true") == NULL) {
      fprintf(stderr, "ping gave %d: %s\n", (int)rc, rc == 0 ? answer : "");
      return 1;
    }
    if (trovanel_broker_shutdown_all() != 1) return 1;
    printf("bridge: pong\n");
  }
  printf("trovanel %s: %s\n", TROVANEL_VERSION_STRING, out);
  return 0;
}
