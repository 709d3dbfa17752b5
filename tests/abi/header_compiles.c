/* The public header must compile as plain C; this file is built as C99. */
#include "trovanel/trovanel.h"

int trovanel_abi_header_compiles_as_c(void);
int trovanel_abi_header_compiles_as_c(void) {
  char buf[8];
  size_t cap = sizeof buf;
  (void)cap;
  return TROVANEL_OK + (int)sizeof(uint64_t) + (int)(buf[0] = 0);
}
