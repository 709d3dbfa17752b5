// trovanel-helper-digest HELPER OUT: run by the build after each link of
// the helper, so that the bridge does not hash the binary at every start
// (describe_helper reads OUT while HELPER is unchanged).
#include <cstdio>
#include <string>

#include "bridge_program/ssh_connect.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trovanel-helper-digest HELPER OUT\n");
    return 2;
  }
  if (!trovanel::bridge_program::write_helper_digest(argv[1], argv[2])) {
    std::fprintf(stderr, "trovanel-helper-digest: cannot read %s whole, or cannot write %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
