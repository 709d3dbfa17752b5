/* trovanel native core: the one public C header.
 *
 * Shared rules, stated once:
 *
 * Texts. Every `const char *` argument is a NUL-terminated UTF-8 string. A
 * required text that is NULL gives TROVANEL_ERR_NULL (-1); one that is not
 * valid UTF-8 gives TROVANEL_ERR_UTF8 (-2). NULL tests come first, over all
 * required pointers, then the UTF-8 checks in parameter order; the broker's
 * open and request calls instead test and check one argument at a time. Texts
 * are borrowed for the call only; nothing the host passes is kept.
 *
 * Output buffer. Every export that hands back text takes `out, out_cap` last
 * and builds the whole text first. needed = length + 1 (the NUL). If needed
 * exceeds 2147483647 it returns TROVANEL_ERR_TOO_LONG (-4) and writes nothing.
 * If `out` is NULL or `out_cap` < needed it returns needed and writes nothing,
 * not even a NUL. Otherwise it copies the text and a NUL and returns 0. An
 * export with side effects has done its work either way: calling again to
 * learn the size does it again.
 *
 * Errors never unwind into the caller. An internal failure without a result
 * code (memory exhausted, a thread that cannot start) prints one line to
 * standard error and aborts the process.
 *
 * Every export may be called from any thread, concurrently. Lists inside one
 * text are joined by the unit separator 0x1F. Handles and tokens are unsigned
 * 64-bit; 0 means none. JSON texts the library writes are compact, object
 * members in ascending byte order of their names (the order used below).
 *
 * Bridges and the host's exit. Nothing runs when the host exits or unloads
 * the library: bridges are not killed then. The kernel closes the host's
 * ends of each bridge's pipes (they are close-on-exec, so programs the host
 * starts later do not hold them; a child forked without exec does), so a
 * bridge reads the end of its standard input and gets EPIPE or SIGPIPE on
 * its next write; a bridge is expected to exit then (the reference bridge
 * does). Call trovanel_broker_shutdown_all() before exiting to end them at
 * once; the library itself ends a bridge only with SIGKILL (reset), never
 * by closing its input first. docs/protocol.md describes what a bridge
 * reads and writes.
 */
#ifndef TROVANEL_TROVANEL_H
#define TROVANEL_TROVANEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TROVANEL_API __attribute__((visibility("default")))
#else
#define TROVANEL_API
#endif

/* The version of this header and of the library it came with. The build
 * reads these lines, so they stay plain decimal and one per line. The
 * library's SONAME carries the major number: it changes only when an
 * existing export changes its prototype or its contract. */
#define TROVANEL_VERSION_MAJOR 1
#define TROVANEL_VERSION_MINOR 0
#define TROVANEL_VERSION_PATCH 0
#define TROVANEL_VERSION_STRING "1.0.0"
/* The helper revision the trovanel-bridge of this release carries (what
 * `trovanel-bridge --version` prints after "helper-revision"): the revision
 * to pass to trovanel_broker_open_session with that bridge. The bridge is
 * built from this line, so the two cannot differ; it changes with any change
 * of the wire between the bridge and its helper. */
#define TROVANEL_HELPER_REVISION "1.0.0-p3"

#define TROVANEL_OK 0
#define TROVANEL_ERR_NULL (-1)
#define TROVANEL_ERR_UTF8 (-2)
#define TROVANEL_ERR_UNMAPPABLE (-3)
#define TROVANEL_ERR_TOO_LONG (-4)
#define TROVANEL_ERR_ENV_JSON (-20)
#define TROVANEL_ERR_OUTCOME_JSON (-21)
#define TROVANEL_ERR_RESULT_JSON (-22)
#define TROVANEL_ERR_WRITE_FAILED (-2147483647 - 1)

/* ---- bridge: pure functions on bridge lines ------------------------------
 * All read their first text as exactly one JSON value (space, tab, LF, CR
 * around it allowed; at most 127 nested levels). Status codes 1, 2, 3 are
 * returned instead of writing anything. */

/* Builds {"error":{"code":"bridge_stdout_eof","message":M,"retryable":true},
 * "id":I,"ok":false,"result":null}. id, message: required (any UTF-8, empty
 * included). Output buffer result. */
TROVANEL_API int32_t trovanel_bridge_build_eof_error_envelope(const char *id, const char *message,
                                                              char *out, size_t out_cap);

/* Writes the error object's string `code`, trimmed of Unicode white space.
 * 1 when the input is not JSON, not an object, has no `error` object, no
 * string `code`, or the code is blank. */
TROVANEL_API int32_t trovanel_bridge_error_code(const char *response, char *out, size_t out_cap);

/* Writes the error object's string `message` unchanged when it is not blank;
 * otherwise (any other input, text that is not JSON included) the fallback
 * unchanged. response, fallback: required. No status codes; an empty
 * fallback needs 1 byte. */
TROVANEL_API int32_t trovanel_bridge_error_message(const char *response, const char *fallback,
                                                   char *out, size_t out_cap);

/* Writes the `handshake` object of {"ok":true,"result":{"handshake":{...}}},
 * compact with sorted keys. 1: not JSON; 2: not that shape. */
TROVANEL_API int32_t trovanel_bridge_extract_handshake(const char *line, char *out, size_t out_cap);

/* Reduces a mirror answer to its report:
 * {"aborted_by_failure_budget":B,"deferred_directories":[S,...],
 *  "directories_created":N,"entries_pruned":N,"entries_scanned":N,
 *  "error_detail":S or null,"file_placeholders_created":N,
 *  "truncated_by_entry_limit":B}
 * read from the members of the same names in `result`: a count that is not
 * an integer within signed 64 bits is 0, a flag that is not true is false,
 * non-string list items are left out. 1: not JSON; 2: not an object or
 * `ok` is not true; 3: `result` missing or not an object. */
TROVANEL_API int32_t trovanel_bridge_parse_mirror_result(const char *response, char *out,
                                                         size_t out_cap);

/* Writes {"id":<string id or null>,"payload":<the whole object>}. 1: not
 * JSON; 2: not an object. */
TROVANEL_API int32_t trovanel_bridge_parse_response_packet(const char *line, char *out,
                                                           size_t out_cap);

/* Writes the payload's `method`, looking through one "channel/dispatch"
 * wrapper to params.body.method; "unknown" when there is no string method
 * (not JSON, not an object). No status codes; an empty method needs 1 byte. */
TROVANEL_API int32_t trovanel_bridge_payload_method_label(const char *payload, char *out,
                                                          size_t out_cap);

/* 1 when the line is a JSON object with a boolean `ok`, else 0; -1, -2. */
TROVANEL_API int32_t trovanel_bridge_response_envelope_valid(const char *line);

/* Writes {"error_code":<string error.code or null>,"is_error":<ok is false>}.
 * 1: not JSON; 2: not an object. */
TROVANEL_API int32_t trovanel_bridge_response_status(const char *response, char *out,
                                                     size_t out_cap);

/* Writes the `result` object. 1: not JSON; 2: not an object; 3: no object
 * `result`. An empty `result` needs 3 bytes, the same value as code 3: only
 * a call with a buffer of 3 or more bytes tells them apart. */
TROVANEL_API int32_t trovanel_bridge_result_object(const char *response, char *out, size_t out_cap);

/* ---- broker: bridge processes and requests -------------------------------- */

/* Starts (or reuses) the bridge for session_key: program (found through
 * PATH when it has no slash) --host KEY --helper-revision REV --persistent,
 * on three pipes, host environment plus env_json pairs
 * ([["NAME","VALUE"],...]; NULL or blank: none), SIGPIPE at its default.
 * Blocks until the bridge's first stdout line, its end, or timeout_ms (0:
 * only a line already there counts, so in practice "handshake_timeout"); one
 * open at a time across all keys. Writes one of these outcome objects:
 *   {"handshake_json":LINE,"kind":"opened"}  LINE: the first line (any JSON;
 *       a bridge that cannot serve answers {"error":{...},"ok":false,...}
 *       and exits: trovanel_bridge_extract_handshake gives 2 for it)
 *   {"handshake_json":LINE,"kind":"reused"}  a live bridge was registered:
 *       nothing started, program, env_json and timeout_ms unused
 *   {"error":TEXT,"kind":"spawn_failed"}     TEXT: the OS error, e.g.
 *       "No such file or directory (os error 2)"; nothing registered
 *   {"kind":"handshake_timeout","stderr_tail":TAIL}
 *   {"exit_code":N or null,"kind":"process_died","stderr_tail":TAIL}  output
 *       ended or the process exited first; N only when it had exited with
 *       a code (null after a signal, or while it still runs)
 *   {"error":TEXT,"kind":"handshake_invalid_json","raw":LINE}  TEXT: the
 *       JSON reader's message with line and column, or "empty handshake
 *       line"
 * TAIL is as trovanel_broker_stderr_tail with limit 800. On every kind but
 * "opened" and "reused" the bridge has been killed and unregistered. -20:
 * unusable env_json, nothing started; -21: outcome not serialisable.
 * Arguments are checked one at a time. Calling again to learn the size
 * gives "reused" (or starts again if the bridge died meanwhile). */
TROVANEL_API int32_t trovanel_broker_open_session(const char *session_key, const char *program,
                                                  const char *helper_revision,
                                                  const char *env_json, uint64_t timeout_ms,
                                                  char *out, size_t out_cap);

/* Writes the stored handshake line (the first line, as in "handshake_json")
 * of the key's bridge, whatever its state; empty text when no bridge is
 * registered or it has not answered yet. */
TROVANEL_API int32_t trovanel_broker_handshake(const char *session_key, char *out, size_t out_cap);

/* 1 when a bridge is registered, its output has not ended and its process
 * runs; else 0. */
TROVANEL_API int32_t trovanel_broker_is_active(const char *session_key);

/* Unregisters the key's bridge, ends each of its requests at once (writing or
 * waiting) as broken_pipe, closes its input, kills it (SIGKILL) and reaps
 * it. Returns within about a second even when the kill is refused; such a
 * bridge is reaped whenever it ends. 1 if one was registered, else 0. */
TROVANEL_API int32_t trovanel_broker_reset(const char *session_key);

/* Resets every registered bridge; returns how many (clamped to 2147483647). */
TROVANEL_API int32_t trovanel_broker_shutdown_all(void);

/* Writes request_line (plus LF when it lacks one) to the bridge and waits up
 * to timeout_ms for the answer whose `id` is request_id (0: the line is
 * sent, and only an answer already there counts). The write may take up to
 * timeout_ms too, and a line not out by then is a timeout (a line begun is
 * finished later, whole): the call returns within about twice timeout_ms
 * whatever the bridge does. request_id must be unique among the key's
 * requests in flight. Writes one of:
 *   {"kind":"response","response":LINE}  LINE: the answer line, without CR/LF
 *   {"kind":"timeout"}                   a later answer is dropped
 *   {"error":MSG,"kind":"broken_pipe"}   MSG: "Disconnected: bridge stdout
 *       ended ..." (its output ended, or it was reset, while waiting),
 *       "session is not Active ...", "bridge process exited[ with code N]"
 *       or "stdin write failed: ..."
 *   {"kind":"session_missing"}           no bridge registered under the key
 * A bridge that closed its input gives broken_pipe, never SIGPIPE in the
 * host, and the host's SIGPIPE disposition is left as it is. -21: outcome
 * not serialisable. Arguments are checked one at a time. Calling again sends
 * again: give a buffer large enough for the longest answer at once. */
TROVANEL_API int32_t trovanel_broker_request(const char *session_key, const char *request_id,
                                             const char *request_line, uint64_t timeout_ms,
                                             char *out, size_t out_cap);

/* Writes the last 10 stderr lines of the key's bridge joined by LF, cut to
 * byte_limit bytes at a character boundary (0 means 800); empty text when no
 * bridge is registered. */
TROVANEL_API int32_t trovanel_broker_stderr_tail(const char *session_key, uint64_t byte_limit,
                                                 char *out, size_t out_cap);

/* ---- file: remote files ------------------------------------------------- */

/* Reads remote_absolute_path through the session's bridge and writes the
 * bytes atomically to local_cache_path. Sends one line
 *   {"id":"file_open_<ns>","method":"file/read","params":
 *    {"remote_absolute_path":P},"timeout_ms":T,"trace":"off"}
 * (ids distinct among concurrent calls) and waits max(timeout_ms, 1000) ms
 * (so 0 waits one second; T is timeout_ms as given). The answer's `error`
 * wins; else its result.metadata ({"kind":"regular_file"|...,"size_bytes":N})
 * and result.body_b64 (standard base64) are used: body decoded, then the
 * policy guards on the stated kind and size, then the binary test on the
 * first binary_sniff_bytes bytes, then the write. Writes one of:
 *   {"bytes_written":N,"metadata":M,"outcome":"OK"}
 *   {"metadata":M,"outcome":"BLOCKED_BINARY_HEURISTIC"}  a zero byte seen
 *   {"metadata":M,"outcome":"BLOCKED_BY_POLICY","unsupported_reason":R}
 *       R: "unsupported_remote_kind" (kind not "regular_file"),
 *       "file_too_large" (size_bytes > max_bytes) or
 *       "zero_byte_read_not_allowed" (size 0 or unknown, allow_zero_byte 0)
 *   {"detail":MSG,"error_code":CODE,"outcome":"REMOTE_NOT_FOUND"}  CODE is
 *       "file_read_failed" and MSG holds "No such file", "ENOENT" or "lstat"
 *   {"detail":MSG,"error_code":CODE,"outcome":"TRANSPORT_ERROR"}  any other
 *       bridge error (CODE "unknown" when it has no string code)
 *   {"detail":TEXT,"outcome":"TRANSPORT_ERROR"}  timeout, broken pipe, no
 *       session, an answer that is not JSON or lacks result/metadata, a bad
 *       body_b64, or the local write failing
 * M is the bridge's metadata object as sent. With "OK" the file written has
 * M's mtime_ns (an integer, nanoseconds since the epoch) as its modification
 * time, when M has one and the file system takes it. Every outcome but "OK" leaves
 * the cache file as it was. Calling again (also to learn the size) repeats
 * the request and the write. */
TROVANEL_API int32_t trovanel_file_open_transaction(const char *session_key,
                                                    const char *remote_absolute_path,
                                                    const char *local_cache_path,
                                                    uint64_t max_bytes,
                                                    uint64_t binary_sniff_bytes,
                                                    int allow_zero_byte, uint64_t timeout_ms,
                                                    char *out, size_t out_cap);

/* Maps a local mirror path (or one in local_root/__extern) to its remote
 * path; pure text work. 1 when the path lies outside local_root. */
TROVANEL_API int32_t trovanel_file_map_local_to_remote(const char *remote_root,
                                                       const char *local_root,
                                                       const char *local_path, char *out,
                                                       size_t out_cap);

/* Maps a remote path below remote_root to its mirror path; pure text work.
 * -3 when it is not below the root, has a ".." component or more than
 * max_depth components below the root. */
TROVANEL_API int32_t trovanel_file_map_remote_to_local(const char *remote_root,
                                                       const char *remote_path,
                                                       const char *local_root, uint64_t max_depth,
                                                       char *out, size_t out_cap);

/* Maps a remote path to local_root/__extern/<path>; pure text work. -3 for
 * an empty or all-slash path, a ".." component or more than max_depth
 * components. */
TROVANEL_API int32_t trovanel_file_map_external_remote_to_local(const char *remote_path,
                                                                const char *local_root,
                                                                uint64_t max_depth, char *out,
                                                                size_t out_cap);

/* 1 when path (normalised) lies within local_root/__extern, else 0. */
TROVANEL_API int32_t trovanel_file_is_external_cache_path(const char *local_root, const char *path);

/* Remote kind codes, as the file exports take them. */
#define TROVANEL_KIND_REGULAR_FILE 0
#define TROVANEL_KIND_DIRECTORY 1
#define TROVANEL_KIND_SYMLINK 2

/* Replaces the file at path with len bytes at data through a temporary file
 * and rename, creating missing parent directories. data may be NULL when len
 * is 0. 0 on success, -2147483648 on any file-system failure, which leaves
 * the destination as it was and no temporary file behind. The temporary
 * sibling ".<name>.atomic-<nanoseconds>.part" is created exclusively and never
 * through a symbolic link; a taken name moves on to a later reading. When
 * that name would pass 255 bytes, <name> is shortened to its first bytes,
 * "~" and 16 hexadecimal digits of a hash of it. */
TROVANEL_API int32_t trovanel_file_atomic_write(const char *path, const uint8_t *data, size_t len);

/* 1 when any of the len bytes is zero, else 0; -1 for NULL data with len > 0. */
TROVANEL_API int32_t trovanel_file_is_likely_binary(const uint8_t *data, size_t len);

/* Judges a remote file before it is read: kind is a kind code (0 regular
 * file, 1 directory, 2 symbolic link). 0 may open; 1 size_bytes >
 * max_bytes; 2 kind 1 or 2; 3 size 0 and allow_zero_byte 0; the first that
 * applies in the order 2, 1, 3. -1 for a kind other than 0, 1, 2. Pure. */
TROVANEL_API int32_t trovanel_file_open_guard_reason(uint32_t kind, uint64_t size_bytes,
                                                     uint64_t max_bytes, int allow_zero_byte);

/* Stamps. A remote stamp is what the host knows of one version of a remote
 * file: two 64-bit words of the host's choosing (for example modification
 * time in nanoseconds and size) and a kind code. It is passed as a presence
 * flag (non-zero: present; when 0 the three fields are ignored), word 1,
 * word 2, kind. Two stamps are equal when all three fields are equal; the
 * library gives the words no other meaning.
 *
 * Whether an open file should be reloaded, baseline = the stamp it was read
 * at, current = the remote's stamp now. 0 no reload (equal); 1 reload
 * (different); 2 gate 0 or no baseline; 3 no current stamp. Pure. */
TROVANEL_API int32_t trovanel_file_reload_recommendation(
    int gate, int baseline_present, uint64_t baseline_word_1, uint64_t baseline_word_2,
    uint32_t baseline_kind, int current_present, uint64_t current_word_1, uint64_t current_word_2,
    uint32_t current_kind);

/* Whether a save may go ahead over the remote file (stamps as above). 0 may
 * save (stamps equal); 1 no baseline; 2 no current stamp; 3 current
 * kind is 1 (directory); 4 current kind is 2 (symbolic link); 5 the stamps
 * differ. The first that applies in that order. Pure. */
TROVANEL_API int32_t trovanel_file_save_decision(int baseline_present, uint64_t baseline_word_1,
                                                 uint64_t baseline_word_2, uint32_t baseline_kind,
                                                 int current_present, uint64_t current_word_1,
                                                 uint64_t current_word_2, uint32_t current_kind);

/* ---- eager_hydrate: filling mirror placeholders ------------------------------ */

/* Lists the empty regular files below mirror_root whose name is in names
 * (0x1F-separated), never entering "__extern" or following symbolic links
 * (mirror_root itself is followed); paths joined by 0x1F in the order found,
 * each mirror_root as given joined with "/", ill-formed UTF-8 in directory
 * names replaced by U+FFFD. Empty text when names holds no name or
 * mirror_root is no directory. Both required. Reads the file system only;
 * any thread. */
TROVANEL_API int32_t trovanel_eager_hydrate_find_candidates(const char *mirror_root,
                                                            const char *names, char *out,
                                                            size_t out_cap);

/* Hydrates those candidates through the session in batches (batch_size,
 * pause between batches, up to max_workers threads per batch; 0 counts as
 * 1, more than 256 as 256). Writes {"failed":N,"hydrated":[{"local_path":P,
 * "metadata":M},...],"skipped_existing":N}: skipped when the placeholder is
 * no longer an empty regular file at its turn, or no longer the same empty
 * file when its content arrives (what the user wrote is kept); failed when
 * its path is not UTF-8 or its open transaction is not OK (the placeholder
 * stays as it was). Each candidate is read with
 * trovanel_file_open_transaction's request and guards (timeout_ms per file,
 * 0 waits one second); its remote path is the candidate mapped from
 * mirror_root to remote_root. metadata is the bridge's metadata object. All
 * four texts required. Blocks for the whole run; every thread is joined
 * before it returns. Calling again to learn the size hydrates again. -22:
 * report not serialisable. */
TROVANEL_API int32_t trovanel_eager_hydrate_apply(const char *mirror_root, const char *session_key,
                                                  const char *remote_root, const char *names,
                                                  uint64_t batch_size, uint64_t batch_pause_ms,
                                                  uint64_t max_bytes, uint64_t binary_sniff_bytes,
                                                  int allow_zero_byte, uint64_t timeout_ms,
                                                  uint64_t max_workers, char *out,
                                                  size_t out_cap);

/* ---- settings and tool: documents in, clean JSON out -----------------------
 * Every text argument is required. A document is read as exactly one JSON
 * value (space, tab, LF, CR around it; at most 127 nested levels); any other
 * text counts as null and gives the defaults, never an error code. Results
 * are compact JSON, object keys in byte order. Ids are trimmed of Unicode
 * white space and compared byte for byte; the first accepted entry of an id
 * wins and a rejected entry leaves no trace. A setting text is "None" for
 * null, "True"/"False" for booleans, a string itself, and the compact JSON
 * of anything else. -22 (result not serialisable) is never returned in
 * practice: these results can always be written. Pure; any thread. */

/* Normalises code servers: array elements that are objects with a non-blank
 * string `id` and a `type` of exactly "exec_once" or "lsp_stdio", each as
 * {"argv","id","lifecycle","match_globs","server_type"}: argv and
 * match_globs the setting texts of those arrays (else []), lifecycle trimmed
 * or "manual", server_type the input `type`. Anything else gives "[]". */
TROVANEL_API int32_t trovanel_settings_normalize_code_server(const char *settings_json, char *out,
                                                             size_t out_cap);
/* Normalises extensions: objects with a non-blank string `id` whose
 * `install_argv` and `remove_argv` arrays each keep a non-blank setting
 * text, each as {"cwd","id","install_argv","label","probe_argv",
 * "remove_argv"}: command lists without their blank texts (probe_argv []
 * unless an array), label trimmed or the id, cwd trimmed or null. Anything
 * else gives "[]". */
TROVANEL_API int32_t trovanel_settings_normalize_extensions(const char *settings_json, char *out,
                                                            size_t out_cap);
/* Merges normalised extension settings into a catalog: the catalog's objects
 * with a string `id` in order and unchanged, except that the first of each
 * id that a settings entry has (untrimmed, exact) becomes that entry; then
 * the settings entries the catalog lacks, in settings order. Both NULL tests
 * come before either UTF-8 check. */
TROVANEL_API int32_t trovanel_settings_merge_extension_catalog(const char *catalog_json,
                                                               const char *extensions_json,
                                                               char *out, size_t out_cap);
/* Normalises the checking pipeline: of an array (or a single string), the
 * trimmed strings "ruff_lint" and "pyright_check" in order of first
 * appearance; ["ruff_lint","pyright_check"] when that is empty or the
 * document is anything else (30 bytes with the NUL). */
TROVANEL_API int32_t trovanel_settings_normalize_pipeline(const char *settings_json, char *out,
                                                          size_t out_cap);
/* Turns ruff's JSON findings (an array) into diagnostics in input order:
 * each object with a string `message` gives {"code"?,"message","path",
 * "range"?,"severity":"warning","source":"ruff"}; code trimmed, left out
 * when blank; path the non-blank `filename` unchanged, else fallback_path
 * (may be empty); range only when location.row is an integer within signed
 * 64 bits: line = row, character = column - 1 (at least 0), the end falling
 * back on the start. Both NULL tests come before the UTF-8 checks; "[]" for
 * text that is not JSON or not an array, never an error code. Pure. */
TROVANEL_API int32_t trovanel_tool_parse_ruff_diagnostics(const char *ruff_json,
                                                          const char *fallback_path, char *out,
                                                          size_t out_cap);

/* ---- orch and queue: orchestration state, queue labels ------------------ */

/* Advances the connect generation and returns it: the first call returns 1
 * (0 is the generation before it); it stops at 2^64-1. */
TROVANEL_API uint64_t trovanel_orch_bump_connect_generation(void);
/* 1 when token is not the current generation, else 0. */
TROVANEL_API int32_t trovanel_orch_is_connect_token_stale(uint64_t token);
/* Records (token, host) as the in-flight connect, replacing any record; the
 * token is not checked against the generation. host: required, copied (may
 * be empty). Returns 0; -1 or -2 leave the previous record in place. */
TROVANEL_API int32_t trovanel_orch_set_connect_inflight(uint64_t token, const char *host);
/* Clears the in-flight record when it carries token (the host is not
 * compared); 1 if cleared, else 0. No record carries token 0. */
TROVANEL_API int32_t trovanel_orch_clear_connect_inflight_if(uint64_t token);
/* Writes the in-flight host, or the empty text when there is no record.
 * Output buffer result. */
TROVANEL_API int32_t trovanel_orch_inflight_host(char *out, size_t out_cap);
/* Enters a lane (it is paused while its count is above 0); returns the new
 * count, clamped to 2147483647 (the count itself stops at 4294967295).
 * lane: required, compared byte for byte; the empty text is a lane. */
TROVANEL_API int32_t trovanel_orch_enter_interactive_lane(const char *lane);
/* Leaves a lane; returns the remaining count, clamped to 2147483647, or 0
 * when the lane is released. Leaving a lane never entered returns 0. */
TROVANEL_API int32_t trovanel_orch_exit_interactive_lane(const char *lane);
/* 1 when the lane is paused, else 0. */
TROVANEL_API int32_t trovanel_orch_lane_is_paused(const char *lane);
/* Writes "dropped", "at_cap", "high", "elevated" or "normal" when out is not
 * NULL and out_cap exceeds the label's length, else returns length + 1.
 * ratio_mode: any non-zero value is true. Never -1, -2 or -4. Pure. */
TROVANEL_API int32_t trovanel_queue_pressure_label(int ratio_mode, uint64_t depth,
                                                   uint64_t dropped_count, uint64_t capacity,
                                                   char *out, size_t out_cap);
/* Writes the last count items of the 0x1F-separated labels as a compact
 * JSON array of strings. Every separator splits, so empty items count; "[]"
 * for empty labels or a count of 0. labels: required. Output buffer result. */
TROVANEL_API int32_t trovanel_queue_tail_labels_json(const char *labels, uint64_t count, char *out,
                                                     size_t out_cap);

/* ---- workspace, interpreter, local_watcher ------------------------------------ */

/* Writes the normalised remote root ("/" for empty; "//" prefix kept; empty
 * and "." components dropped; ".." kept; relative roots stay relative).
 * root: required. Output buffer result. Pure. */
TROVANEL_API int32_t trovanel_workspace_normalize_remote_root(const char *root, char *out,
                                                              size_t out_cap);
/* Writes the 16-lowercase-hex-digit workspace cache key of target, the
 * normalised remote_root and qualifier; the same in every process. target,
 * remote_root: required (both NULL-tested first). qualifier may be NULL
 * (absent), which differs from empty. Always needs 17 bytes. Pure. */
TROVANEL_API int32_t trovanel_workspace_cache_key(const char *target, const char *remote_root,
                                                  const char *qualifier, char *out,
                                                  size_t out_cap);
/* Writes the environment name derived from an interpreter path (may be
 * empty); the path is not resolved. path: required. Output buffer result. */
TROVANEL_API int32_t trovanel_interpreter_derive_venv_name(const char *path, char *out,
                                                           size_t out_cap);
/* Starts a recursive watch on an existing directory (symbolic links
 * followed; a relative root is taken against the current directory, and
 * the paths reported are absolute). Returns its handle (1, 2, ..., never
 * reused), or 0 on any failure: NULL, invalid UTF-8, not a directory, or a
 * directory below it that cannot be watched (permissions, watch limits). */
TROVANEL_API uint64_t trovanel_local_watcher_start(const char *root);
/* Moves the changed paths out, sorted component-wise and de-duplicated,
 * joined by 0x1F (ill-formed UTF-8 replaced by U+FFFD). Paths through a
 * hidden component, "__extern", or ending in ".trovanel-metadata" below the
 * root are left out (".python-version" in any case is kept). The root
 * itself is reported when changes may have been missed: rescan it. out is
 * required: -1 for NULL out or an unknown handle. A too-small out_cap
 * returns the needed size and keeps the paths for the next drain; -4
 * discards them. */
TROVANEL_API int32_t trovanel_local_watcher_drain(uint64_t handle, char *out, size_t out_cap);
/* Stops a watcher; 1 if the handle was known, else 0. Does not wait for
 * its thread; paths still queued are discarded. */
TROVANEL_API int32_t trovanel_local_watcher_stop(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif /* TROVANEL_TROVANEL_H */
