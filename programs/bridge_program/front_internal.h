// What the parts of the front share: the pending request's record, the
// digest its writes keep, and the log line. Only the front's own files
// include it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "bridge_program/answer_lines.h"
#include "bridge_program/front.h"
#include "bridge_program/mirror_build.h"
#include "bridge_program/output.h"
#include "bridge_program/prefetch_cache.h"
#include "helper/identity.h"
#include "protocol/protocol.h"
#include "text/base64.h"

namespace trovanel::bridge_program {

// One line on stderr, with the program's name before it.
void log_line(std::string_view text);

inline std::string request_payload(protocol::Op op) { return std::string(1, static_cast<char>(op)); }

// SHA-256 over chunks as they come.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  void add(std::string_view b) { ok_ = ok_ && EVP_DigestUpdate(ctx_, b.data(), b.size()) == 1; }
  // Empty when the digest could not be made (which then matches nothing).
  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

inline std::string sha256_of(std::string_view bytes) {
  Sha256 h;
  h.add(bytes);
  return h.digest();
}

struct Front::Pending {
  std::mutex mu;
  protocol::Op op = protocol::Op::kPing;
  std::string id_json;
  uint64_t request = 0;
  // The request frame's payload, kept for a repeat on a new link.
  std::string payload;
  // The link generation it was last sent on; 0 before it was sent at all.
  // Whoever moves it forward sends (submit, relink, resend_write).
  std::atomic<uint64_t> sent_gen{0};
  // When the bridge gives the request up (set before it is registered).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  uint64_t timeout_ms = 0;
  // An internal Compare: told whether the remote file holds the bytes
  // (false also when it could not be asked). Never answered on stdout.
  std::function<void(bool)> compared;

  // file/read
  std::string path;
  std::string line;  // the answer so far, when it is not being streamed
  text::Base64Appender b64;
  uint64_t body_bytes = 0;
  bool has_body = false;
  // How the answer leaves: built whole; streamed, waiting for stdout or
  // holding it; or given.
  enum class Road { kWhole, kWaiting, kStreaming, kDone };
  Road road = Road::kWhole;
  bool helper_waits = false;  // the helper sends no chunk before the first credit
  uint32_t held = 0;          // chunks in `line` whose credit is withheld
  uint32_t window = 0;        // credits out for the streamed line (see answers.cpp)
  std::shared_ptr<Output::Stream> stream;
  std::atomic<bool> line_open{false};  // the streamed line has begun and not ended
  // dir/list
  using Entry = ListEntry;
  std::vector<Entry> entries;
  uint64_t entries_json_bytes = 0;  // at least what the entries take in the answer
  // mirror
  std::shared_ptr<MirrorBuild> mirror;
  std::string mirror_error;  // why a lost walk could not be walked again
  // read-ahead (mirror with prefetch, prefetch): its cache ticket, ended
  // with the request and renewed when the request is walked again on a new
  // link (the hook of its mirror build reads the id through `id`); a
  // prefetch's counts
  struct Ticket {
    PrefetchCache* cache = nullptr;
    std::shared_ptr<std::atomic<uint64_t>> id;
    explicit Ticket(PrefetchCache& c) : cache(&c), id(std::make_shared<std::atomic<uint64_t>>(c.begin())) {}
    ~Ticket() { cache->end(id->load()); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void renew() { cache->end(id->exchange(cache->begin())); }
  };
  std::unique_ptr<Ticket> ticket;
  std::string prefetch_root;
  uint64_t files_prefetched = 0, bytes_prefetched = 0;
  // watch/start: its root is in path, for the read-ahead cache
  // file/write: what was sent, to find out on a new link whether it was
  // applied (the answer lost with the old one).
  std::shared_ptr<const std::string> write_body;
  std::string write_sha;  // SHA-256 of write_body
  bool has_expect = false;
  uint64_t expect_size = 0;
  int64_t expect_mtime = 0;
  std::atomic<bool> resolving{false};  // the frames are those of the read that finds it out
  bool rs_started = false;             // with mu: its Result came
  uint64_t rs_bytes = 0;
  std::unique_ptr<Sha256> rs_sha;
  // watch/poll, watch/stop: the watch as the host names it
  uint64_t watch_host = 0;
  // A watch started again on a new link by the bridge itself, not by a
  // host request; its outcome.
  bool restart = false;
  uint64_t restarted_id = 0;
  std::optional<WatchBook::Failure> restart_failure;
  // identity, at the handshake; and a watch started again
  std::condition_variable cv;
  bool done = false;
  std::optional<helper::Identity> identity;
  std::string error;

  // The bridge's own requests: nobody waits for their answer line, and a
  // new link does not repeat them.
  bool internal() const { return op == protocol::Op::kIdentity || restart; }
};

}  // namespace trovanel::bridge_program
