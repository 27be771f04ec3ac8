#!/usr/bin/env bash
# The live demo: a small access-point site on real interfaces in network
# namespaces of its own, configured with qelctl as an operator would type it.
#
#   c0: eth0 198.51.100.10 -- wlan0-v20 -+
#                                         +- ap: qel_vynad, up0 192.0.2.2 -- gw0 192.0.2.1 :gw
#   c1: eth0 198.51.100.11 -- wlan1-v20 -+                  vx20 (kernel VXLAN, VNI 20) -- br20 -- srv: 198.51.100.1
#
# Usage: live.sh BUILD_DIR [param=value ...]   (root; run by ./run demo)
# Everything it makes (namespaces, veths, the daemon, its nft table) goes on
# exit, on Ctrl-C and on a failure halfway. Namespaces carry the script's pid,
# so a run also removes what a killed earlier run left.
set -euo pipefail
BUILD="$1"
shift
DAEMON="$BUILD/host/linux/qel_vynad"
QELCTL="$BUILD/tools/qelctl/qelctl"
P="qeldemo-$$"
SOCK="qel_demo_$$"
NS=(c0 c1 ap gw srv)
DPID=""

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$DPID" ] && kill -0 "$DPID" 2>/dev/null; then
    kill -TERM "$DPID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$DPID" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$DPID" 2>/dev/null || true
  fi
  for n in "${NS[@]}"; do ip netns del "$P-$n" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted, cleaning up"; exit 130' INT TERM

# What an earlier run that was killed outright left behind.
for stale in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^qeldemo-[0-9]+-' || true); do
  pid="${stale#qeldemo-}"
  pid="${pid%%-*}"
  kill -0 "$pid" 2>/dev/null || ip netns del "$stale" 2>/dev/null || true
done

at() { local n="$1"; shift; ip netns exec "$P-$n" "$@"; }
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
op() { printf 'ap# qelctl %s\n' "$*"; at ap "$QELCTL" -socket "$SOCK" "$@"; }
wait_for() {  # wait_for SECONDS CMD...: until CMD succeeds
  local limit=$(($1 * 20))
  shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

say "building the site (namespaces $P-*)"
for n in "${NS[@]}"; do
  ip netns add "$P-$n"
  at "$n" ip link set lo up
  at "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip -n "$P-c0" link add eth0 type veth peer name wlan0-v20 netns "$P-ap"
ip -n "$P-c1" link add eth0 type veth peer name wlan1-v20 netns "$P-ap"
ip -n "$P-ap" link add up0 type veth peer name gw0 netns "$P-gw"
ip -n "$P-gw" link add srv0 type veth peer name eth0 netns "$P-srv"
at c0 ip addr add 198.51.100.10/24 dev eth0 && at c0 ip link set eth0 up
at c1 ip addr add 198.51.100.11/24 dev eth0 && at c1 ip link set eth0 up
at srv ip link set eth0 mtu 1450 && at srv ip addr add 198.51.100.1/24 dev eth0 && at srv ip link set eth0 up
at ap ip link set wlan0-v20 up && at ap ip link set wlan1-v20 up
at ap ip addr add 192.0.2.2/24 dev up0 && at ap ip link set up0 up
at gw ip addr add 192.0.2.1/24 dev gw0 && at gw ip link set gw0 up
at gw ip link add vx20 type vxlan id 20 local 192.0.2.1 remote 192.0.2.2 dstport 4789 dev gw0
at gw ip link add br20 type bridge
at gw ip link set srv0 mtu 1450
at gw ip link set vx20 master br20 && at gw ip link set srv0 master br20
at gw ip link set vx20 up && at gw ip link set srv0 up && at gw ip link set br20 up
echo "clients c0 (198.51.100.10) and c1 (198.51.100.11) behind wlan0-v20 and wlan1-v20;"
echo "the gateway 192.0.2.1 carries VLAN 20 in VXLAN VNI 20 to the server 198.51.100.1"

say "starting qel_vynad in the AP${*:+ with $*}"
LOG="$(mktemp)"
ip netns exec "$P-ap" "$DAEMON" --socket "$SOCK" --cpus 2 "$@" >"$LOG" 2>&1 &
DPID=$!
if ! wait_for 20 grep -q "qel_vynad: ready" "$LOG"; then
  cat "$LOG"
  echo "demo: qel_vynad did not become ready" >&2
  exit 1
fi
sed 's/^/  /' "$LOG"

say "configuring, as an operator would"
op set upstream up0
op tunnel add vlan 20 vxlan remote 192.0.2.1 vni 20

say "c0 pings the server through the tunnel"
wait_for 15 at c0 ping -n -c1 -W1 198.51.100.1 || true
printf 'c0# ping -c 3 198.51.100.1\n'
at c0 ping -n -c3 -i0.2 198.51.100.1
op -s status

say "c0 pings c1: switched locally in the AP"
wait_for 15 at c0 ping -n -c1 -W1 198.51.100.11 || true
printf 'c0# ping -c 3 198.51.100.11\n'
at c0 ping -n -c3 -i0.2 198.51.100.11

say "what the AP shows now: the tunnel's local-switch counters and the status counters moved"
op -s tunnel show
op -s status
op mac show

say "tearing down"
op tunnel del vlan 20
kill -TERM "$DPID"
wait "$DPID" || true
DPID=""
tail -n 3 "$LOG" | sed 's/^/  /'
rm -f "$LOG"
