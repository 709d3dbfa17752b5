/*
 * Calls the library from plain C and exits nonzero when it fails.
 */
#include <stdio.h>

#include "trovanel/trovanel.h"

int main(void) {
  char out[64];
  int32_t r = trovanel_bridge_result_object("{\"ok\":true,\"result\":{}}", out, sizeof out);
  printf("%d %s\n", (int)r, r == 0 ? out : "");
  return r == 0 ? 0 : 1;
}
