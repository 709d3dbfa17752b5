/* Asks for the size, then takes the text: the output buffer rule from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trovanel/trovanel.h"

int main(void) {
  const char *line = "{\"id\":\"r1\",\"ok\":true,\"result\":{\"b\":1,\"a\":2}}";
  int32_t need = trovanel_bridge_result_object(line, NULL, 0); /* size, or 1/2/3 */
  if (need <= 3) return 1; /* not JSON / not an object / no result */
  char *buf = malloc((size_t)need);
  if (buf == NULL || trovanel_bridge_result_object(line, buf, (size_t)need) != 0) return 1;
  puts(buf); /* {"a":2,"b":1} */
  int ok = strcmp(buf, "{\"a\":2,\"b\":1}") == 0;
  free(buf);
  return ok ? 0 : 1;
}
