# Shared by scripts/run and scripts/test. Source it; do not run it.
set -euo pipefail

BRELVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BRELVO_BUILD="${BRELVO_BUILD_DIR:-$BRELVO_ROOT/build}"
# The program alone, as scripts/run builds it (no test or benchmark packages needed).
BRELVO_RUN_BUILD="${BRELVO_RUN_BUILD_DIR:-$BRELVO_ROOT/build-run}"

log() { printf '%s\n' "$*" >&2; }

# ensure_packages [all|run]: installs the packages of scripts/packages.txt that are missing.
ensure_packages() {
  local scope="${1:-all}" pkgs=() missing=()
  while read -r name tag; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    [[ "$scope" == run && "$tag" == "[test]" ]] && continue
    pkgs+=("$name")
  done < "$BRELVO_ROOT/scripts/packages.txt"
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { log "Need root or sudo to install: ${missing[*]}"; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The compiler cache, where there is one: the program's and the suite's build folders then
# compile the shared sources once.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$BRELVO_ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
launcher_args() {
  command -v ccache >/dev/null || return 0
  printf '%s\n' -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
}

# configure [cmake args...]: configures $BRELVO_BUILD (cheap when nothing changed).
configure() {
  local launcher
  mapfile -t launcher < <(launcher_args)
  cmake -S "$BRELVO_ROOT" -B "$BRELVO_BUILD" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

# build [targets...]: builds the given targets, or everything.
build() {
  local args=()
  for t in "$@"; do args+=(--target "$t"); done
  cmake --build "$BRELVO_BUILD" --parallel "$(nproc)" "${args[@]}"
}

# build_program: configures $BRELVO_RUN_BUILD with tests and benchmarks off and builds brelvo
# (BRELVO_JOBS compile jobs at once, all processors by default). Warnings are errors as in the
# suite's build (BRELVO_WERROR=OFF turns that off): with the same flags the compiler cache
# serves the program's objects to both folders. Each build's output is added to build.log.
build_program() {
  local launcher log="$BRELVO_RUN_BUILD/build.log"
  mapfile -t launcher < <(launcher_args)
  mkdir -p "$BRELVO_RUN_BUILD"
  log "Building Brelvo (the compiler's output goes to $log)..."
  printf '\n==== Build of %s at %s\n' "$BRELVO_ROOT" "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" >>"$log"
  if ! { cmake -S "$BRELVO_ROOT" -B "$BRELVO_RUN_BUILD" -G Ninja "${launcher[@]}" -DBRELVO_TESTS=OFF -DBRELVO_BENCH=OFF \
           -DBRELVO_WERROR="${BRELVO_WERROR:-ON}" &&
         cmake --build "$BRELVO_RUN_BUILD" --parallel "${BRELVO_JOBS:-$(nproc)}" --target brelvo; } >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    log "The build failed; its whole output is at the end of $log."
    exit 1
  fi
}

# has_display: whether there is a display to show the program on.
has_display() { [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; }

# no_display_advice: what to do without a display.
no_display_advice() {
  log "Brelvo needs a graphical session, and none was found (DISPLAY is not set)."
  log "Run it from a desktop session, or under a virtual X server, for example:"
  log "  xvfb-run -a $BRELVO_ROOT/scripts/run"
}

# run_program PROGRAM [ARGS...]: runs the program and returns its exit status. On a terminal it
# runs as the terminal's foreground job, alone: Ctrl+C then reaches the program only, which
# quits cleanly while its display (the X server of xvfb-run, say) is still there.
run_program() {
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"
  local rc=0
  if [[ -t 0 ]]; then
    set -m
    "$@" || rc=$?
    set +m
  else
    "$@" || rc=$?
  fi
  return "$rc"
}

# desktop_exec_arg ARG: ARG as one argument of a desktop file's Exec key: "%" doubled, quoted
# (with ", `, $ and \ escaped) when it holds a reserved character, then the file's own
# backslash escape.
desktop_exec_arg() {
  local a=${1//%/%%}
  case $a in
    ''|*[[:space:]\"\'\\\<\>~\|\&\;\$\*\?\#\(\)\`]*)
      a=${a//\\/\\\\}; a=${a//\"/\\\"}; a=${a//\`/\\\`}; a=${a//\$/\\\$}
      a="\"$a\"" ;;
  esac
  printf '%s' "${a//\\/\\\\}"
}

# The development build's desktop entry: its own desktop id, so that it never shadows the
# installed package's brelvo.desktop (the user's applications folder comes first).
BRELVO_DEV_DESKTOP_ID=brelvo-dev.desktop

# register_links PROGRAM: writes the desktop entry that opens brelvo:// links with PROGRAM into
# the user's applications folder and makes it the links' handler. An entry of the package's id
# that an older scripts/run wrote for this checkout goes.
register_links() {
  local program=$1 data_home="${XDG_DATA_HOME:-}" line
  [[ "$data_home" == /* ]] || data_home="$HOME/.local/share"
  local apps="$data_home/applications"
  mkdir -p "$apps"
  local exec_line="Exec=$(desktop_exec_arg "$program") %u"
  while IFS= read -r line; do
    case $line in
      Exec=*) line="$exec_line" ;;
      Name=*) line="$line (development build)" ;;
    esac
    printf '%s\n' "$line"
  done <"$BRELVO_ROOT/resources/brelvo.desktop" >"$apps/$BRELVO_DEV_DESKTOP_ID.new"
  mv "$apps/$BRELVO_DEV_DESKTOP_ID.new" "$apps/$BRELVO_DEV_DESKTOP_ID"
  if [[ -f "$apps/brelvo.desktop" ]] && grep -qxF "$exec_line" "$apps/brelvo.desktop"; then
    rm -f "$apps/brelvo.desktop"
  fi
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$apps" || log "update-desktop-database failed; brelvo:// links may not open Brelvo yet."
  fi
  if command -v xdg-mime >/dev/null; then
    xdg-mime default "$BRELVO_DEV_DESKTOP_ID" x-scheme-handler/brelvo 2>/dev/null ||
      log "xdg-mime failed; brelvo:// links may not open Brelvo yet."
  fi
}
