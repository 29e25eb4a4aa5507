# Sourced by with-avahi and with-avahi-pair. Starts a private system bus and an
# avahi-daemon inside the current network and mount namespaces and stops both by pid.

# namespace_preflight WRAPPER: stops with a message saying what is missing when this machine
# cannot make the private network and mount namespaces the wrapper needs.
namespace_preflight() {
  local me="$1" prog missing=() err
  for prog in unshare ip nsenter mount dbus-daemon avahi-daemon avahi-browse; do
    command -v "$prog" >/dev/null 2>&1 || missing+=("$prog")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "$me: needs ${missing[*]} (Debian packages util-linux, iproute2, mount, dbus-daemon," \
      "avahi-daemon and avahi-utils; scripts/test installs them)" >&2
    exit 1
  fi
  if err=$(unshare --net --mount --propagation private -- true 2>&1); then
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$me: needs root to make a private network and mount namespace (unshare --net --mount):" \
      "run the tests as root or through sudo" >&2
  elif ! mountpoint -q /; then
    echo "$me: the root folder is not a mount point (a plain chroot?), so no private mount" \
      "namespace can be made. Bind-mount the chroot folder onto itself before entering it" \
      "(mount --bind DIR DIR), or run in a container or virtual machine" >&2
  else
    echo "$me: cannot make a private network and mount namespace: $err." \
      "It needs the CAP_SYS_ADMIN and CAP_NET_ADMIN capabilities (in a container: --privileged," \
      "or --cap-add SYS_ADMIN --cap-add NET_ADMIN with seccomp and AppArmor allowing unshare)" >&2
  fi
  exit 1
}

# Refuses to run in the machine's own network namespace: nothing may multicast there.
avahi_require_private_netns() {
  if [[ "$(readlink /proc/self/ns/net)" == "$(readlink /proc/1/ns/net)" ]]; then
    echo "with-avahi: refusing to start avahi-daemon in the machine's own network namespace" >&2
    exit 70
  fi
}

# avahi_start_daemons HOSTNAME IFACES: needs a private mount namespace.
avahi_start_daemons() {
  local host="$1" ifaces="$2"
  avahi_require_private_netns
  if [[ -n "$(avahi_leftover_pids)" ]]; then
    echo "with-avahi: this namespace already runs avahi-daemon or dbus-daemon" >&2
    return 1
  fi
  AVAHI_DIR=$(mktemp -d /tmp/brelvo-avahi.XXXXXX)
  mkdir -p /run/dbus /run/avahi-daemon
  mount -t tmpfs -o mode=755 tmpfs /run/dbus
  mount -t tmpfs -o mode=755 tmpfs /run/avahi-daemon
  cat >"$AVAHI_DIR/avahi-daemon.conf" <<CONF
[server]
host-name=$host
allow-interfaces=$ifaces
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
[rlimits]
CONF
  # WITH_AVAHI_BUS_NAMES: names a test may own on this private system bus (a fake logind).
  local busconf=() name
  if [[ -n "${WITH_AVAHI_BUS_NAMES:-}" ]]; then
    {
      echo '<busconfig><include>/usr/share/dbus-1/system.conf</include><policy context="mandatory">'
      for name in $WITH_AVAHI_BUS_NAMES; do
        echo "<allow own=\"$name\"/><allow send_destination=\"$name\"/>"
      done
      echo '</policy></busconfig>'
    } >"$AVAHI_DIR/system-bus.conf"
    busconf=(--config-file="$AVAHI_DIR/system-bus.conf")
  else
    busconf=(--system)
  fi
  dbus-daemon "${busconf[@]}" --nofork --nopidfile --nosyslog >"$AVAHI_DIR/dbus.log" 2>&1 &
  DBUS_PID=$!
  local i
  for i in $(seq 200); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.025; done
  avahi-daemon -f "$AVAHI_DIR/avahi-daemon.conf" --no-rlimits --no-chroot --no-proc-title \
    >"$AVAHI_DIR/avahi.log" 2>&1 &
  AVAHI_PID=$!
  for i in $(seq 200); do
    if ! kill -0 "$AVAHI_PID" 2>/dev/null; then
      echo "with-avahi: avahi-daemon exited:" >&2; cat "$AVAHI_DIR/avahi.log" >&2; return 1
    fi
    if timeout 5 avahi-browse --all --terminate --parsable >/dev/null 2>&1; then
      grep -q 'Server startup complete' "$AVAHI_DIR/avahi.log" && return 0
    fi
    sleep 0.05
  done
  echo "with-avahi: avahi-daemon did not answer:" >&2; cat "$AVAHI_DIR/avahi.log" >&2
  return 1
}

avahi_stop_pid() {
  local pid="$1" i
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Daemons a test restarted itself, still running in this private namespace.
avahi_leftover_pids() {
  local me pid
  me="$(readlink /proc/self/ns/net)"
  for pid in $(pgrep -x 'avahi-daemon|dbus-daemon' 2>/dev/null); do
    [[ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" == "$me" ]] && echo "$pid"
  done
  return 0
}

avahi_stop_daemons() {
  avahi_stop_pid "${AVAHI_PID:-}"; AVAHI_PID=
  local pid
  for pid in $(avahi_leftover_pids); do
    [[ "$pid" == "${DBUS_PID:-}" ]] && continue
    echo "with-avahi: stopping leftover $(cat "/proc/$pid/comm" 2>/dev/null) $pid" >&2
    avahi_stop_pid "$pid"
  done
  avahi_stop_pid "${DBUS_PID:-}"; DBUS_PID=
  if [[ -n "${AVAHI_DIR:-}" ]]; then
    if [[ -n "${WITH_AVAHI_KEEP_LOGS:-}" ]]; then cat "$AVAHI_DIR"/*.log >&2; fi
    rm -rf "$AVAHI_DIR"; AVAHI_DIR=
  fi
}
