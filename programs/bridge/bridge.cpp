// trovanel-bridge's core.
#include "bridge/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "bridge/channel.h"
#include "bridge/front.h"
#include "bridge/leading_id.h"
#include "bridge/ssh_connect.h"
#include "helper/engine.h"
#include "json/json.h"
#include "protocol/frame_io.h"
#include "text/utf8.h"
#include "sys/big_buffer.h"
#include "sys/io.h"
#include "sys/os_error.h"

namespace trovanel::bridge {
namespace {

// How long serve waits for the helper to say who it runs as before it gives up with helper_failed.
constexpr auto kIdentifyWait = std::chrono::seconds(30);

// The capabilities are taken from the front's own method table, so a method added there is
// announced without a change here. The remote's fields and the host go through to_text_lossy
// because they need not be UTF-8.
std::string handshake_line(const BridgeOptions& options, const helper::Identity& id,
                           const std::string& helper_revision, bool local) {
  json::Object remote;
  remote.set("arch", json::Value(text::to_text_lossy(id.arch)));
  remote.set("home", json::Value(text::to_text_lossy(id.home)));
  remote.set("os", json::Value(text::to_text_lossy(id.os)));
  remote.set("user", json::Value(text::to_text_lossy(id.user)));
  json::Array caps;
  for (const auto& m : methods()) caps.emplace_back(m.name);
  json::Object h;
  h.set("bridge_version", json::Value(protocol::kBridgeVersion));
  h.set("capabilities", json::Value(std::move(caps)));
  h.set("helper_revision", json::Value(text::to_text_lossy(helper_revision)));
  h.set("host", json::Value(text::to_text_lossy(options.host)));
  h.set("protocol_version", json::Value(protocol::kProtocolVersion));
  h.set("remote", json::Value(std::move(remote)));
  h.set("transport", json::Value(local ? "local" : "ssh"));
  json::Object result;
  result.set("handshake", json::Value(std::move(h)));
  json::Object env;
  env.set("id", json::Value("handshake"));
  env.set("ok", json::Value(true));
  env.set("result", json::Value(std::move(result)));
  return json::write(json::Value(std::move(env))) + "\n";
}

// The host gets the failure as a JSON line on out_fd, and stderr gets it as plain text. This
// writes past the front's output queue, so it fits only before anything was pushed there.
int fail(int out_fd, const ConnectError& e) {
  (void)sys::write_all(out_fd, failure_envelope(e));
  std::string line = "trovanel-bridge: " + e.code + ": " + e.message + "\n";
  (void)sys::write_all(2, line);
  return 1;
}

// What is read of the input once the helper has ended: the lines already
// on their way get their helper_failed answers, a host that keeps writing
// does not keep the bridge.
constexpr size_t kEndDrainBytes = 16u << 20;

// Reads request lines until the input ends or the helper's stream does
// (woken through wake_fd); then takes, without waiting, what the input
// already holds. Lines longer than the largest request the body limit
// allows are skipped whole, answered bad_request when their id can be read
// from their start.
void read_requests(Front& front, const BridgeOptions& options, int in_fd, int wake_fd) {
  // Base64 takes 4 characters for 3 bytes, and 8 MiB are left for the rest of the request. A
  // max_body_bytes of 3,000,000 gives 4,000,000 + 8,388,608 = 12,388,608 bytes.
  const size_t max_line = options.max_body_bytes / 3 * 4 + (8u << 20);
  std::string buf;
  size_t scanned = 0;
  bool skipping = false;
  bool ending = false;
  size_t taken_at_end = 0;
  char chunk[1 << 16];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Before the end, poll blocks on both descriptors; while ending it looks at the input alone
    // and returns at once, so an empty input shows as ready == 0.
    int ready = ::poll(fds, ending ? 1 : 2, ending ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!ending && fds[1].revents != 0) {
      ending = true;
      continue;
    }
    if (ending && (ready == 0 || taken_at_end > kEndDrainBytes)) return;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the last line without LF is not a whole request
    if (ending) taken_at_end += static_cast<size_t>(n);
    sys::reserve_growing(buf, static_cast<size_t>(n));
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      // scanned marks how far buf is known to hold no LF, so a long line is not searched again
      // from its start with each chunk. With "ab" held and "c\nd" read, the search begins at 2,
      // finds the LF at 3, hands on "abc" and leaves "d" with scanned at 1.
      size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      // The view points into buf, so it holds only until the erase after this loop.
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // This LF ends the overlong line: what stands before it is that line's tail and is dropped,
      // and the next line is handled normally.
      if (skipping) {
        skipping = false;
      } else if (!line.empty()) {
        front.handle_line(line);
      }
      start = nl + 1;
      scanned = start;
    }
    buf.erase(0, start);
    scanned -= start;
    // Only an unfinished line is left in buf here, so a line whose LF came with the chunk that
    // crossed the limit has been handled already.
    if (buf.size() > max_line) {
      // The rest of a skipped line can fill buf again and again; this test keeps it to one message
      // and at most one answer.
      if (!skipping) {
        std::string why = "the request line is longer than " + std::to_string(max_line) +
                          " bytes, the most a body of TROVANEL_BRIDGE_MAX_BODY_BYTES (" +
                          std::to_string(options.max_body_bytes) + ") needs";
        auto id = leading_id(buf);
        std::string msg = "trovanel-bridge: skipped a request line longer than " +
                          std::to_string(max_line) + " bytes" +
                          (id ? " (id " + *id + ", answered bad_request)" : std::string()) + "\n";
        (void)sys::write_all(2, msg);
        if (id) front.refuse(*id, why);
      }
      skipping = true;
      buf.clear();
      scanned = 0;
    }
  }
}

int serve(const BridgeOptions& options, Front& front, int in_fd, int out_fd, bool local,
          const std::string& helper_revision) {
  std::string error;
  // Until the identity is here no request is read, which makes the handshake the first line on the
  // output.
  auto id = front.identify(kIdentifyWait, &error);
  if (!id) return fail(out_fd, {"helper_failed", "the helper did not answer: " + error, true});
  front.output().push(handshake_line(options, *id, helper_revision, local));
  read_requests(front, options, in_fd, front.end_fd());
  int code = 0;
  // After the helper's end, the answers already queued are written out and the code is 1; when
  // just the input ended, drain first waits for requests still open.
  if (front.helper_ended()) {
    std::string line = "trovanel-bridge: " + front.helper_end_reason() + "; exiting\n";
    (void)sys::write_all(2, line);
    front.output().flush();
    code = 1;
  } else {
    front.drain();
  }
  return code;
}

// No handshake line: the host reads the reason in the stderr tail of the
// open's process_died.
int cannot_start(int err) {
  std::string line = "trovanel-bridge: cannot start: " + sys::os_error_text(err) + "\n";
  (void)sys::write_all(2, line);
  return 1;
}

}  // namespace

std::string failure_envelope(const ConnectError& e) {
  json::Object err;
  err.set("code", json::Value(text::to_text_lossy(e.code)));
  err.set("message", json::Value(text::to_text_lossy(e.message)));
  err.set("retryable", json::Value(e.retryable));
  json::Object env;
  env.set("error", json::Value(std::move(err)));
  env.set("id", json::Value("handshake"));
  env.set("ok", json::Value(false));
  env.set("result", json::Value());
  return json::write(json::Value(std::move(env))) + "\n";
}

int serve_link(const BridgeOptions& options, HelperLink link, int in_fd, int out_fd) {
  auto banner = protocol::parse_banner(link.banner_line);
  if (!banner)
    return fail(out_fd, {"helper_failed", "the helper's banner is not understood: \"" + link.banner_line + "\"", false});
  if (banner->protocol_version != protocol::kProtocolVersion)
    return fail(out_fd, {"helper_revision_unavailable",
                         "the helper speaks protocol " + std::to_string(banner->protocol_version) +
                             ", this bridge " + std::to_string(protocol::kProtocolVersion),
                         false});
  Front front(options, out_fd);
  if (front.start_error() != 0) return cannot_start(front.start_error());
  // The channel has to be attached before serve runs, because identify may send its request
  // through it and a front without a channel drops frames.
  front.attach(make_link_channel(std::move(link), front));
  return serve(options, front, in_fd, out_fd, false, banner->revision);
}

// The host name "local" runs the helper engine in this process, without ssh or a banner; any other
// name is connected to over ssh and goes on through serve_link.
int run_bridge(const BridgeOptions& options, int in_fd, int out_fd) {
  if (options.host == "local") {
    if (options.helper_revision != protocol::kHelperRevision)
      return fail(out_fd, {"helper_revision_unavailable",
                           "this bridge carries helper revision " + std::string(protocol::kHelperRevision) +
                               ", not " + options.helper_revision +
                               "; pass the revision that trovanel-bridge --version names",
                           false});
    Front front(options, out_fd);
    if (front.start_error() != 0) return cannot_start(front.start_error());
    front.attach(make_engine_channel(front));
    return serve(options, front, in_fd, out_fd, true, std::string(protocol::kHelperRevision));
  }
  // Progress goes to stderr because out_fd carries the JSON lines alone.
  auto link = connect_over_ssh(options, options.host, options.helper_revision, [](std::string_view line) {
    std::string l = "trovanel-bridge: " + std::string(line) + "\n";
    (void)sys::write_all(2, l);
  }, in_fd);
  if (auto* e = std::get_if<ConnectError>(&link)) return fail(out_fd, *e);
  return serve_link(options, std::move(std::get<HelperLink>(link)), in_fd, out_fd);
}

}  // namespace trovanel::bridge
