// Who and where the helper runs.
#include "helper/identity.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.h"
#include "sys/io.h"

namespace trovanel::helper {

Identity local_identity() {
  Identity id;
  std::string uid = std::to_string(geteuid());
  // Read with plain system calls: <fstream> alone would bring the whole of
  // iostreams and the locale facets into the static helper, a third of what
  // each first use uploads.
  std::string passwd;
  if (!sys::read_whole_file("/etc/passwd", &passwd)) passwd.clear();
  for (size_t from = 0; from < passwd.size();) {
    size_t end = passwd.find('\n', from);
    if (end == std::string::npos) end = passwd.size();
    std::string_view line = std::string_view(passwd).substr(from, end - from);
    from = end + 1;
    // name:password:uid:gid:gecos:home:shell
    std::string_view f[7];
    size_t at = 0;
    int n = 0;
    for (; n < 7; ++n) {
      size_t c = line.find(':', at);
      f[n] = line.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at);
      if (c == std::string_view::npos) break;
      at = c + 1;
    }
    if (n >= 5 && f[2] == uid) {
      id.user = f[0];
      id.home = f[5];
      break;
    }
  }
  if (id.user.empty()) {
    const char* u = getenv("USER");
    if (u == nullptr || *u == '\0') u = getenv("LOGNAME");
    id.user = u != nullptr && *u != '\0' ? u : uid;
  }
  if (id.home.empty()) {
    const char* h = getenv("HOME");
    id.home = h != nullptr ? h : "";
  }
  utsname u{};
  if (uname(&u) == 0) {
    id.os = u.sysname;
    for (auto& c : id.os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    id.arch = u.machine;
  }
  std::string mid;
  if (!sys::read_whole_file("/etc/machine-id", &mid)) mid.clear();
  mid.resize(std::min(mid.size(), mid.find('\n')));
  while (!mid.empty() && std::isspace(static_cast<unsigned char>(mid.back()))) mid.pop_back();
  id.machine = !mid.empty() ? mid : std::string("host:") + u.nodename;
  // Test-only: another machine behind the same login, which a test cannot
  // otherwise bring about.
  if (const char* m = std::getenv("TROVANEL_TEST_MACHINE_ID"); m != nullptr && *m != '\0') id.machine = m;
  return id;
}

std::string identity_payload(const Identity& id) {
  std::string out;
  protocol::Writer w(out);
  w.bytes(id.user);
  w.bytes(id.home);
  w.bytes(id.os);
  w.bytes(id.arch);
  w.bytes(id.machine);
  return out;
}

}  // namespace trovanel::helper
