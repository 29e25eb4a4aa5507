# Sourced by with-machines and with-three-hosts: two hosts and a server host, each a network
# namespace of its own, and the cloud server in the server host.

# hosts_make ME LETTER NET LINK_A LINK_B: makes the namespaces $nsa, $nsb and $nss (named
# brelvo-LETTER<pid>-a, -b and -s; $tag holds the common part). A bridge in $nss joins all
# three (NET.0.0/24: the server host .1, the hosts .2 and .3 on their interface up0, with a
# default route through it so they count as online; nothing is forwarded further). A veth
# pair joins the two hosts directly (LINK_A in the first, LINK_B in the second, NET.1.2 and
# .3). $work is a folder for the hosts' pid, environment and log files; every pid written
# there and every process in the namespaces is stopped on exit, and the namespaces removed.
hosts_make() {
  local err n ns
  hosts_me=$1
  tag="brelvo-$2$$"
  nsa="$tag-a" nsb="$tag-b" nss="$tag-s"
  work=$(mktemp -d "/tmp/$hosts_me.XXXXXX")
  host_pids=()
  trap hosts_cleanup EXIT
  trap 'exit 130' INT TERM
  if ! err=$(ip netns add "$nss" 2>&1); then
    echo "$hosts_me: cannot add a named network namespace (ip netns add): $err" >&2
    exit 1
  fi
  ip netns add "$nsa"
  ip netns add "$nsb"
  for ns in "$nss" "$nsa" "$nsb"; do ip -n "$ns" link set lo up; done
  ip -n "$nss" link add br0 type bridge
  ip -n "$nss" addr add "$3.0.1/24" dev br0
  ip -n "$nss" link set br0 up
  n=2
  for ns in "$nsa" "$nsb"; do
    ip -n "$nss" link add "p$n" type veth peer name up0 netns "$ns"
    ip -n "$nss" link set "p$n" master br0 up
    ip -n "$ns" addr add "$3.0.$n/24" dev up0
    ip -n "$ns" link set up0 up
    ip -n "$ns" route add default via "$3.0.1" dev up0
    n=$((n + 1))
  done
  ip -n "$nsa" link add "$4" type veth peer name "$5" netns "$nsb"
  ip -n "$nsa" addr add "$3.1.2/24" dev "$4"
  ip -n "$nsb" addr add "$3.1.3/24" dev "$5"
  ip -n "$nsa" link set "$4" up
  ip -n "$nsb" link set "$5" up
  hosts_server_address="$3.0.1"
}

hosts_cleanup() {
  local f pid ns
  for f in "$work"/*.pid; do [[ -s $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  for pid in "${host_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$nsa" "$nsb" "$nss"; do
    if ip netns list | grep -qw "$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}

# hosts_wait NAME SECONDS: until host NAME's placeholder has written $work/NAME.pid; stops
# with the hosts' logs when it has not by then.
hosts_wait() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [[ -s "$work/$1.pid" ]] && return 0
    sleep 0.05
  done
  echo "$hosts_me: host $1 did not start" >&2
  cat "$work"/*.log >&2 2>/dev/null || true
  exit 1
}

# hosts_start_server SERVER: starts PostgreSQL and brelvo-cloud (the wrapper SERVER, that is
# with-cloud-server) in the server host, in a mount namespace of its own, listening on the
# bridge address with a certificate naming it, around a placeholder $work/s.pid that a prefix
# may enter. hosts_server_ready waits for it.
hosts_start_server() {
  ip netns exec "$nss" unshare --mount --propagation private -- env BRELVO_CLOUD_LISTEN="$hosts_server_address" "$1" \
    sh -c 'env | grep -E "^BRELVO_CLOUD_(URL|CA_FILE|ADMIN_TOKEN|LOG)=" | sed "s/^/export /" >"$1.cloud.tmp" &&
           mv "$1.cloud.tmp" "$1.cloud" && echo $$ >"$1.tmp" && mv "$1.tmp" "$1.pid" && exec sleep 100000' sh "$work/s" \
    >"$work/s.log" 2>&1 &
  host_pids+=($!)
}

# hosts_server_ready: waits for the server host and exports the server's BRELVO_CLOUD_URL,
# _CA_FILE, _ADMIN_TOKEN and _LOG here.
hosts_server_ready() {
  # The database's first start can be slow on a loaded machine.
  hosts_wait s 120
  # shellcheck disable=SC1091
  source "$work/s.cloud"
}
