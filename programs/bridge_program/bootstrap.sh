# Starts the session helper on the remote machine; the bridge feeds this text
# to a plain POSIX sh on its standard input, after these assignments:
#   tb_rev   the helper revision asked for (letters, digits, . _ + -)
#   tb_sha   SHA-256 of the helper binary the bridge carries for tb_rev, in
#            lowercase hex; empty when the bridge carries another revision
#   tb_size  that binary's size in bytes; 0 when it carries none
#   tb_gz_size  the size of the same binary gzip-compressed, which the
#            bridge sends instead when this machine has gzip; 0 for none
#   tb_dir   the helper folder the user named; empty for the default places
#   tb_ahead what follows this text on standard input before anything is
#            asked for: "gz" the tb_gz_size compressed bytes, "raw" the
#            tb_size bytes of the helper, empty nothing. A fast start that
#            found no helper reads exactly this text (padded with blank
#            lines before the last line, which must stay "tb_main"), so the
#            bridge sends the upload behind it without waiting to be asked;
#            the first install takes it, or it is read and dropped before an
#            installed helper starts.
#
# The bridge sends it without comment lines, blank lines and indentation, so
# that it fits in a new TCP connection's first window: no line of a
# here-document or of a quoted string may begin with "#" or need its
# leading blanks.
#
# Everything happens inside functions and the last line calls them, so the
# shell has read this whole text before anything runs: what follows on
# standard input (the helper binary, then the helper's frames) is never
# swallowed as script by a shell that reads ahead.
#
# To the bridge, on standard output, one line each, before the helper's
# banner:
#   TROVANEL-BOOTSTRAP start               the login is over, this script runs
#   TROVANEL-BOOTSTRAP note TEXT           progress for the user
#   TROVANEL-BOOTSTRAP upload FOLDER       send tb_size bytes of the helper now
#   TROVANEL-BOOTSTRAP upload-gz FOLDER    send the tb_gz_size compressed bytes now
#   TROVANEL-BOOTSTRAP install FOLDER      installing there from what tb_ahead sent
#   TROVANEL-BOOTSTRAP run PATH            the helper starts; its banner follows
#   TROVANEL-BOOTSTRAP error CODE TEXT     giving up; sh exits
# These are gathered and written at once, when the bridge must act (an upload, an
# error) or when the helper starts: sshd turns Nagle's algorithm off only for
# sessions with a terminal, so over a session without one each small write
# after the first would wait a round trip for the previous one's
# acknowledgement. The helper this bridge carries writes what is gathered
# itself (--preamble), in one write with its banner and its first frame.
#
# A helper lives in <base>/<revision>-x86_64-<sha256>/trovanel-helper, so
# machines sharing a home over NFS never mix builds, and a file is only run
# when it, its folder and the base folder belong to this user, nobody else
# may write them, its content has the hash the folder name promises, and it
# names the revision asked for. An install writes a temporary file in that
# folder (mode 0700), checks the hash, and renames it into place: a second
# bridge installing at the same time never runs a half-written file, and no
# lock file is needed.
#
# Hashing the 1 MB helper costs more than the rest of a start together, so it is done
# once per install: trovanel-helper.verified beside the helper holds the
# helper's `ls -ldnic --full-time` line without the name (inode, mode,
# owner, size, change time to the nanosecond) as it was when its hash last
# matched. A file that
# is still that inode, unchanged since (any write or chmod moves the change
# time, any replacement the inode), is not hashed again. An ls without
# --full-time (minutes only) makes no record and hashes every time.

tb_out=""
tb_nl='
'
tb_ifs=$IFS
tb_say() {
  tb_out="${tb_out}TROVANEL-BOOTSTRAP $*
"
}
tb_flush() {
  printf '%s' "$tb_out"
  tb_out=""
}
tb_fail() {
  tb_say "error $1 $2"
  tb_flush
  exit 1
}
tb_note() { tb_say "note $*"; }

# Reads what tb_ahead says follows, once: into $1 (decompressed), or to
# nowhere without $1. Exactly those bytes leave standard input whatever
# happens to the write or the decompression, so a failed attempt never
# leaves binary data to be read as the helper's first frames.
tb_take() {
  tb_into=${1:-/dev/null}
  case $tb_ahead in
    gz) head -c "$tb_gz_size" | { gzip -dc > "$tb_into" 2>/dev/null; cat > /dev/null; } ;;
    raw) head -c "$tb_size" | { cat > "$tb_into" 2>/dev/null; cat > /dev/null; } ;;
  esac
  tb_ahead=""
}

# SHA-256 of file $1 in hex on stdout; nothing when no tool can compute it.
tb_hash() {
  if command -v sha256sum >/dev/null 2>&1; then
    set -- $(sha256sum < "$1" 2>/dev/null)
  elif command -v shasum >/dev/null 2>&1; then
    set -- $(shasum -a 256 < "$1" 2>/dev/null)
  elif command -v openssl >/dev/null 2>&1; then
    set -- $(openssl dgst -sha256 -r < "$1" 2>/dev/null)
  else
    return 1
  fi
  printf '%s' "${1:-}"
}

# Succeeds when $1 is of type $2 ("-" a regular file, "d" a folder; links
# never pass), owned by this user and writable neither by its group nor by
# others.
tb_private() {
  tb_type=$2
  set -- $(LC_ALL=C ls -ldn -- "$1" 2>/dev/null)
  [ "$#" -ge 3 ] && [ "$3" = "$tb_uid" ] || return 1
  case $1 in
    "$tb_type"*) ;;
    *) return 1 ;;
  esac
  case $1 in
    ?????w* | ????????w*) return 1 ;;
  esac
  return 0
}

# Succeeds when the `ls -ldni` line $1 is of type $2, owned by this user and
# writable neither by its group nor by others (tb_private, from a line).
tb_private_line() {
  tb_type=$2
  set -- $1
  [ "$#" -ge 4 ] && [ "$4" = "$tb_uid" ] || return 1
  case $2 in
    "$tb_type"*) ;;
    *) return 1 ;;
  esac
  case $2 in
    ?????w* | ????????w*) return 1 ;;
  esac
  return 0
}

# tb_st: the fields of the `ls -ldnic --full-time` line $1 that say which
# file it is and in what state (inode, mode, links, owner, group, size,
# change time), without its name, which another spelling of the same path
# would change.
tb_state() {
  set -- $1
  tb_st="${1-} ${2-} ${3-} ${4-} ${5-} ${6-} ${7-} ${8-} ${9-}"
}

# Records that the helper $1, as it is now, has the hash it should have.
# Best effort: without the record the next start hashes again.
tb_stamp() {
  tb_line=$(LC_ALL=C ls -ldnic --full-time -- "$1" 2>/dev/null)
  [ -n "$tb_line" ] || return 0
  tb_state "$tb_line"
  [ -n "${tb_host:-}" ] || tb_host=$(uname -n 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)
  # Written aside and renamed: a reader never sees half a record. A killed
  # shell's leftover goes with the next install's (tb_install).
  tb_rec=${1%/*}/.record-$tb_host-$$
  rm -f -- "$tb_rec" 2>/dev/null
  { printf '%s\n' "$tb_st" > "$tb_rec" && mv -f -- "$tb_rec" "$1.verified"; } 2>/dev/null ||
    rm -f -- "$tb_rec" 2>/dev/null
  return 0
}

# Runs the helper at $1 if it is safe to run, its content hashes to $2 and
# it names revision tb_rev; returns otherwise.
tb_run_if_sound() {
  tb_file=$1
  tb_folder=${1%/*}
  tb_base=${tb_folder%/*}
  [ -e "$tb_file" ] || [ -L "$tb_file" ] || return 1
  # One ls for the base, the folder, the helper and its record, in that
  # order (ls sorts its operands by name, and a path sorts before what it
  # holds).
  tb_full=1
  tb_lines=$(LC_ALL=C ls -ldnic --full-time -- "$tb_base" "$tb_folder" "$tb_file" "$tb_file.verified" 2>/dev/null)
  if [ -z "$tb_lines" ]; then
    tb_full=0
    tb_lines=$(LC_ALL=C ls -ldnic -- "$tb_base" "$tb_folder" "$tb_file" 2>/dev/null)
  fi
  # Split at line ends by the shell itself: `read` takes a system call per
  # byte.
  tb_want=$2
  IFS=$tb_nl
  set -- $tb_lines
  IFS=$tb_ifs
  tb_l_base=${1-} tb_l_folder=${2-} tb_l_file=${3-} tb_l_stamp=${4-}
  if ! tb_private_line "$tb_l_base" d || ! tb_private_line "$tb_l_folder" d; then
    tb_note "not using $tb_folder: it or its parent belongs to another user or others may write it"
    return 1
  fi
  if ! tb_private_line "$tb_l_file" -; then
    tb_note "not running $tb_file: not a plain file of this user that only they may write"
    return 1
  fi
  tb_recorded=""
  if [ "$tb_full" = 1 ] && [ -n "$tb_l_stamp" ] && tb_private_line "$tb_l_stamp" -; then
    IFS= read -r tb_recorded < "$tb_file.verified" 2>/dev/null || tb_recorded=""
  fi
  tb_state "$tb_l_file"
  if [ -z "$tb_recorded" ] || [ "$tb_recorded" != "$tb_st" ]; then
    if [ "$(tb_hash "$tb_file")" != "$tb_want" ]; then
      tb_note "not running $tb_file: its content does not match its SHA-256"
      return 1
    fi
    if [ ! -x "$tb_file" ]; then
      chmod 700 "$tb_file" 2>/dev/null || return 1
    fi
    tb_stamp "$tb_file"
  fi
  # A failed exec would end this shell: try it first (a folder remounted
  # noexec since the install, a binary this machine cannot run), and make
  # sure it is the revision asked for.
  tb_version=$("$tb_file" --version 2>/dev/null) || tb_version=""
  case $tb_version in
    "trovanel-helper $tb_rev "*) ;;
    "")
      tb_note "cannot run $tb_file here"
      return 1
      ;;
    *)
      tb_note "not running $tb_file: it is not revision $tb_rev"
      return 1
      ;;
  esac
  # An upload nobody took would be read as the helper's first frames.
  [ -z "$tb_ahead" ] || tb_take
  tb_say "run $tb_file"
  # What the helper creates is the user's, as if made in their own login.
  umask "$tb_umask"
  # Only the carried helper (its hash is tb_sha) is known to take --preamble.
  if [ -n "$tb_sha" ]; then
    exec "$tb_file" --preamble "$tb_out"
  fi
  tb_flush
  exec "$tb_file"
}

# Looks for an installed helper of tb_rev under base $1 and runs it.
tb_find() {
  if [ -n "$tb_sha" ]; then
    tb_run_if_sound "$1/$tb_rev-x86_64-$tb_sha/trovanel-helper" "$tb_sha"
    return 1
  fi
  set +f
  for tb_candidate in "$1/$tb_rev"-x86_64-*/trovanel-helper; do
    set -f
    tb_h=${tb_candidate%/trovanel-helper}
    tb_h=${tb_h##*-x86_64-}
    case $tb_h in
      *[!0-9a-f]*) continue ;;
    esac
    [ "${#tb_h}" -eq 64 ] || continue
    tb_run_if_sound "$tb_candidate" "$tb_h"
  done
  set -f
  return 1
}

# Installs the carried helper under base $1 and runs it. A base that cannot
# hold it (not creatable, not ours, read-only, full, mounted noexec) is left
# for the next one, with a note saying why.
tb_install() {
  tb_b=$1
  # Names this machine's uploads (a home shared over NFS has others').
  [ -n "${tb_host:-}" ] || tb_host=$(uname -n 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)
  tb_d=$tb_b/$tb_rev-x86_64-$tb_sha
  mkdir -p -- "$tb_b" 2>/dev/null
  if ! tb_private "$tb_b" d; then
    tb_note "cannot use $tb_b: cannot create it, or it is not a folder of this user that only they may write"
    return 1
  fi
  mkdir -m 700 -- "$tb_d" 2>/dev/null
  if ! tb_private "$tb_d" d; then
    tb_note "cannot use $tb_d: cannot create it, or it is not a folder of this user that only they may write"
    return 1
  fi
  tb_probe=$tb_d/.probe-$tb_host-$$
  rm -f -- "$tb_probe"
  if ! { printf '#!/bin/sh\nexit 0\n' > "$tb_probe" && chmod 700 "$tb_probe" && "$tb_probe"; } 2>/dev/null; then
    rm -f -- "$tb_probe"
    tb_note "cannot use $tb_b: cannot write and run a program there (read-only, full or mounted noexec)"
    return 1
  fi
  rm -f -- "$tb_probe"
  # Uploads and records that a killed bridge left behind on this machine.
  set +f
  for tb_stale in "$tb_d"/.upload-"$tb_host"-* "$tb_d"/.record-"$tb_host"-*; do
    case ${tb_stale##*-} in
      *[!0-9]* | "") continue ;;
    esac
    kill -0 "${tb_stale##*-}" 2>/dev/null || rm -f -- "$tb_stale"
  done
  set -f
  tb_tmp=$tb_d/.upload-$tb_host-$$
  rm -f -- "$tb_tmp"
  # Said at once, sent ahead or not: the bridge then knows the stage.
  if [ -n "$tb_ahead" ]; then
    tb_say "install $tb_d"
  elif [ "$tb_gz_size" -gt 0 ] && command -v gzip >/dev/null 2>&1; then
    tb_ahead=gz
    tb_say "upload-gz $tb_d"
  else
    tb_ahead=raw
    tb_say "upload $tb_d"
  fi
  tb_flush
  tb_take "$tb_tmp"
  if [ "$(tb_hash "$tb_tmp")" != "$tb_sha" ]; then
    rm -f -- "$tb_tmp"
    tb_note "cannot use $tb_b: the helper could not be written there whole (full?)"
    return 1
  fi
  tb_final=$tb_d/trovanel-helper
  # A link or folder in the way would take the rename into it.
  if [ -L "$tb_final" ] || [ -d "$tb_final" ]; then
    rm -rf -- "$tb_final" 2>/dev/null
  fi
  if ! chmod 700 "$tb_tmp" || ! mv -f -- "$tb_tmp" "$tb_final"; then
    rm -f -- "$tb_tmp"
    tb_note "cannot use $tb_b: cannot put the helper in place"
    return 1
  fi
  tb_stamp "$tb_final"
  tb_say "note installed $tb_final"
  tb_run_if_sound "$tb_final" "$tb_sha"
  return 1
}

# Calls $1 with each base folder in turn, until one of them runs the helper.
tb_each_base() {
  if [ -n "$tb_dir" ]; then
    case $tb_dir in
      "~/"*) tb_dir=$HOME/${tb_dir#"~/"} ;;
    esac
    "$1" "$tb_dir"
    return 1
  fi
  tb_cache=${XDG_CACHE_HOME:-${HOME:-}/.cache}
  case $tb_cache in
    /?*) "$1" "$tb_cache/trovanel" ;;
  esac
  case ${XDG_RUNTIME_DIR:-} in
    /?*) "$1" "$XDG_RUNTIME_DIR/trovanel" ;;
  esac
  "$1" "/tmp/trovanel-$tb_uid"
  return 1
}

# Fails naming the first of the commands "$@" this shell cannot find: an
# error that names the folder or the system instead would send the reader
# the wrong way.
tb_need() {
  for tb_tool in "$@"; do
    command -v "$tb_tool" >/dev/null 2>&1 ||
      tb_fail helper_install_failed "the remote machine has no $tb_tool command (PATH is ${PATH:-empty}); the helper's start needs $*"
  done
}

tb_main() {
  # A login script's last words may lack their line end.
  tb_out='
'
  tb_say start
  tb_need uname id ls mkdir chmod mv rm head cat tr
  set -f
  # What the start needs to know, in one command substitution (each costs
  # a process): the login's umask (only the install is private; the helper
  # gets the login's own back), the system and processor, the user's number.
  # One line each, "-" for a command that fails.
  tb_facts=$(umask; uname -s -m 2>/dev/null || echo -; id -u 2>/dev/null || echo -)
  IFS=$tb_nl
  set -- $tb_facts
  IFS=$tb_ifs
  tb_umask=${1-} tb_uid=${3--}
  set -- ${2--}
  tb_os=${1--} tb_arch=${2--}
  [ "$tb_os" != - ] || tb_os=""
  [ "$tb_arch" != - ] || tb_arch=""
  [ "$tb_uid" != - ] || tb_uid=""
  umask 077
  if [ "$tb_os" != Linux ] || [ "$tb_arch" != x86_64 ]; then
    tb_fail unsupported_remote "the remote machine runs ${tb_os:-an unknown system} on ${tb_arch:-an unknown processor}; the helper runs on Linux x86_64 only"
  fi
  [ -n "$tb_uid" ] || tb_fail helper_install_failed "id -u failed on the remote machine"
  case $tb_dir in
    "" | /* | "~/"*) ;;
    *) tb_fail helper_install_failed "the helper folder $tb_dir is not an absolute path" ;;
  esac
  command -v sha256sum >/dev/null 2>&1 || command -v shasum >/dev/null 2>&1 || command -v openssl >/dev/null 2>&1 ||
    tb_fail helper_install_failed "the remote machine has neither sha256sum, shasum nor openssl to check the helper with"
  tb_each_base tb_find
  if [ "$tb_size" -eq 0 ]; then
    tb_fail helper_revision_unavailable "helper revision $tb_rev is not installed on the remote machine and this bridge carries another revision"
  fi
  tb_each_base tb_install
  tb_fail helper_install_failed "the helper could not be installed in any folder"
}

tb_main
