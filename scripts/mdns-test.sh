#!/usr/bin/env bash
# mdns-test.sh [ANNOUNCER]: the mDNS announcement on the wire, against real
# avahi-daemons, with the project's own advertise_mdns (tests/net/mdns_announce,
# default build/plain/tests/net/mdns_announce).
#
# Everything runs inside network, mount and UTS namespaces made here, so no
# packet reaches the machine's own interfaces:
#   pc     veth 10.214.0.1/24 and 10.214.1.1/24, a private /run with its own
#          system bus and avahi-daemon, the announcer under test
#   phone  veth 10.214.0.2/24, its own bus and avahi-daemon (avahi-browse, and
#          a second announcer for a name conflict), the raw querier
#   bare   nothing at all: no bus, no daemon
# Needs root (skips with a message otherwise). Cleans up every process and
# namespace it made. Closing line "N passed, N failed"; exit 0 when all passed.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=$(realpath -m "${1:-build/plain/tests/net/mdns_announce}")
QUERY="python3 $ROOT/tests/net/mdns_query.py"

if [ "$(id -u)" != 0 ]; then
  echo "mdns-test: skipped: needs root for network namespaces"
  exit 0
fi
[ -x "$BIN" ] || { echo "mdns-test: no announcer at $BIN; build it first"; exit 1; }

W=$(mktemp -d "${TMPDIR:-/tmp}/merovane-mdns.XXXXXX")
T0=$(date +%s%N)
PASS=0 FAIL=0
ms() { echo $(( ($(date +%s%N) - T0) / 1000000 )); }
say() { echo "[$(ms) ms] $*"; }
ok() { PASS=$((PASS + 1)); say "PASS: $*"; }
bad() { FAIL=$((FAIL + 1)); say "FAIL: $*"; }

# ---------------------------------------------------------------- install
# The test-only packages. Debian's maintainer scripts would start
# avahi-daemon in the root namespace, on the machine's real interfaces:
# policy-rc.d (exit 101) forbids that while they install.
OWN_POLICY=0
cleanup_policy() { [ "$OWN_POLICY" = 1 ] && rm -f /usr/sbin/policy-rc.d; OWN_POLICY=0; }
PKGS="avahi-daemon avahi-utils dbus iproute2 python3 util-linux"
missing=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $PKGS 2>/dev/null | awk '$1 != "ii" {print $2}')
if [ -n "$missing" ] || ! dpkg-query -W $PKGS >/dev/null 2>&1; then
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && OWN_POLICY=1
  fi
  say "installing $PKGS"
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $PKGS \
    >"$W/apt.log" 2>&1 || { tail -20 "$W/apt.log"; cleanup_policy; echo "mdns-test: apt-get install failed"; exit 1; }
  cleanup_policy
fi

# ---------------------------------------------------------------- namespaces
S=$$
NS_PC=mvpc$S NS_PH=mvph$S NS_BARE=mvbr$S
declare -A HOLDER
PIDS=()

cleanup() {
  local p n q
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for n in pc phone bare; do
    p=${HOLDER[$n]:-}
    [ -n "$p" ] && [ -e "/proc/$p/ns/mnt" ] || continue
    # Whatever runs in a mount namespace made here was started here.
    for q in /proc/[0-9]*; do
      q=${q#/proc/}
      [ "$q" != "$p" ] && [ "/proc/$q/ns/mnt" -ef "/proc/$p/ns/mnt" ] && kill "$q" 2>/dev/null
    done
    kill "$p" 2>/dev/null
  done
  for n in $NS_PC $NS_PH $NS_BARE; do ip netns del "$n" 2>/dev/null; done
  cleanup_policy
  rm -rf "$W"
  return 0
}
trap cleanup EXIT

holder() {  # name netns hostname: a process that keeps the namespaces alive
  setsid ip netns exec "$2" unshare --mount --uts --propagation private -- bash -c \
    "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus && hostname $3 && echo \$\$ > $W/holder.$1 && exec sleep infinity" \
    </dev/null >"$W/holder.$1.log" 2>&1 &
  local i
  for i in $(seq 50); do [ -s "$W/holder.$1" ] && break; sleep 0.1; done
  HOLDER[$1]=$(cat "$W/holder.$1")
}
on() { local h=${HOLDER[$1]}; shift; nsenter -t "$h" -n -m -u -- "$@"; }

wait_for() {  # file regex seconds [count]
  local end=$(( $(date +%s%N) + $3 * 1000000000 )) n
  while [ "$(date +%s%N)" -le "$end" ]; do
    n=$(grep -cE -- "$2" "$1" 2>/dev/null)
    [ "${n:-0}" -ge "${4:-1}" ] && return 0
    sleep 0.05
  done
  return 1
}
retry() {  # seconds command...: until the command succeeds
  local end=$(( $(date +%s%N) + $1 * 1000000000 ))
  shift
  until "$@"; do [ "$(date +%s%N)" -le "$end" ] || return 1; sleep 0.2; done
}

ip netns add $NS_PC && ip netns add $NS_PH && ip netns add $NS_BARE || { echo "mdns-test: cannot make namespaces"; exit 1; }
ip link add va$S netns $NS_PC type veth peer name vb$S netns $NS_PH
ip -n $NS_PC addr add 10.214.0.1/24 dev va$S
ip -n $NS_PC addr add 10.214.1.1/24 dev va$S
ip -n $NS_PH addr add 10.214.0.2/24 dev vb$S
for n in $NS_PC $NS_PH $NS_BARE; do ip -n $n link set lo up; done
ip -n $NS_PC link set va$S up && ip -n $NS_PH link set vb$S up
holder pc $NS_PC mv-pc
holder phone $NS_PH mv-phone
holder bare $NS_BARE mv-bare
say "namespaces up"

start_bus() { on "$1" dbus-daemon --system --fork --print-pid; }
start_avahi() { on "$1" bash -c "setsid avahi-daemon </dev/null >$2 2>&1 & echo \$!"; }
# start_announcer host tag args...: runs it, with its debug log, on a
# command FIFO; prints the pid of its wrapper, which writes its exit status
# to $W/tag.rc.
start_announcer() {
  local h=$1 tag=$2
  shift 2
  mkfifo "$W/$tag.cmd"
  on "$h" bash -c 'f=$1; o=$2; e=$3; shift 3; setsid bash -c "\"\$@\" <>$f >$o 2>$e; echo \$? >$f.rc" _ "$@" </dev/null >/dev/null 2>&1 & echo $!' _ \
    "$W/$tag.cmd" "$W/$tag.out" "$W/$tag.err" env MEROVANE_LOG=debug "$BIN" "$@"
}
exited() { [ -s "$W/$1.cmd.rc" ]; }

# ---------------------------------------------------------------- no responder
# Neither making nor dropping an announcement waits for a daemon: without a
# system bus the responder says why once and keeps trying.
t=$(ms)
NONE=$(start_announcer bare none --name Office.PC --id 0123456789ab --port 41234); PIDS+=("$NONE")
if wait_for "$W/none.out" '^advertised OfficePC\._merovane\._tcp\.local\.$' 5 \
   && wait_for "$W/none.err" 'mDNS: cannot reach avahi-daemon: Daemon not running; trying again every 5 s' 5; then
  ok "no system bus: started in $(( $(ms) - t )) ms, said why"
else bad "no system bus: $(cat "$W/none.out" "$W/none.err")"; fi
echo quit >"$W/none.cmd"
if retry 5 exited none && [ "$(cat "$W/none.cmd.rc")" = 0 ]; then ok "no system bus: ended on quit"
else bad "no system bus: exit $(cat "$W/none.cmd.rc" 2>/dev/null)"; fi

# A program started before avahi-daemon (a login autostart) announces as
# soon as the daemon appears, and says so once, when it is established.
PIDS+=("$(start_bus pc)")
HOST=merovane-0123456789ab.local
ADDRS=10.214.0.1,10.214.1.1
advertising() { echo "mDNS: advertising $1\\._merovane\\._tcp\\.local\\. on port $2"; }
t=$(ms)
ANN=$(start_announcer pc ann --name Office.PC --id 0123456789ab --port 41234); PIDS+=("$ANN")
if wait_for "$W/ann.out" '^advertised OfficePC\._merovane\._tcp\.local\.$' 5; then
  ok "system bus without avahi-daemon: advertise_mdns returned in $(( $(ms) - t )) ms"
else bad "no start without a daemon: $(cat "$W/ann.out" "$W/ann.err")"; fi
sleep 0.5
if grep -q 'mDNS: advertising' "$W/ann.err"; then bad "advertising logged before any daemon ran"; fi

# ---------------------------------------------------------------- responders
AVAHI_PC=$(start_avahi pc "$W/avahi-pc.log"); PIDS+=("$AVAHI_PC")
PIDS+=("$(start_bus phone)")
PIDS+=("$(start_avahi phone "$W/avahi-phone.log")")
if wait_for "$W/avahi-pc.log" 'Server startup complete' 10 && wait_for "$W/avahi-phone.log" 'Server startup complete' 10; then
  ok "two avahi-daemons up"
else bad "avahi-daemon did not start: $(cat "$W/avahi-pc.log" "$W/avahi-phone.log")"; echo "$PASS passed, $FAIL failed"; exit 1; fi

# ---------------------------------------------------------------- announce
wire() {  # instance name: the full record set as the phone sees it
  on phone $QUERY check 10.214.0.2 "$1" $HOST 41234 $ADDRS v=1 id=0123456789ab "name=$2" >"$W/wire.json"
}
gone() { on phone $QUERY absent 10.214.0.2 "$1" >/dev/null; }

if wait_for "$W/ann.err" "$(advertising OfficePC 41234)" 15 && retry 10 wire OfficePC Office.PC; then
  ok "the daemon appeared: OfficePC, SRV $HOST:41234, A $ADDRS, TXT v=1 id=0123456789ab name=Office.PC in order ($(( $(ms) - t )) ms)"
else bad "not announced when the daemon appeared: $(cat "$W/wire.json") $(tail -5 "$W/ann.err")"; fi
sleep 1
n=$(grep -c 'mDNS: advertising' "$W/ann.err")
if [ "$n" = 1 ]; then ok "\"mDNS: advertising\" logged once"; else bad "\"mDNS: advertising\" logged $n times"; fi

# Another mDNS stack resolves it; avahi-browse prints TXT reversed, so
# compare TXT as a set there.
line=$(on phone avahi-browse -r -t -p _merovane._tcp 2>/dev/null | awk -F';' '$1 == "=" && $3 == "IPv4" && $4 == "OfficePC"' | head -1)
IFS=';' read -r _ _ _ _ _ _ host addr port txt <<<"$line"
set_of() { tr -d '"' | tr ' ' '\n' | sort | tr '\n' ' '; }
if [ "$host" = "$HOST" ] && [ "$port" = 41234 ] && [[ "$addr" =~ ^10\.214\.[01]\.1$ ]] \
   && [ "$(set_of <<<"$txt")" = "$(set_of <<<'v=1 id=0123456789ab name=Office.PC')" ]; then
  ok "avahi-browse on the phone: $host $addr $port $txt"
else bad "avahi-browse on the phone: '$line'"; fi

# ---------------------------------------------------------------- rename
t=$(ms)
echo "rename Home PC" >"$W/ann.cmd"
if wait_for "$W/ann.out" '^withdrawn in [0-9]+ us$' 5 && wait_for "$W/ann.out" '^advertised Home PC\._merovane' 5 \
   && wait_for "$W/ann.err" "$(advertising "Home PC" 41234)" 10 && retry 10 wire "Home PC" "Home PC"; then
  ok "renamed: Home PC on the wire in $(( $(ms) - t )) ms, release took $(grep -oE '[0-9]+ us' "$W/ann.out" | head -1)"
else bad "rename: $(cat "$W/ann.out") $(cat "$W/wire.json")"; fi
if retry 5 gone OfficePC; then ok "wire: OfficePC no longer answered"; else bad "OfficePC still answered"; fi

# ---------------------------------------------------------------- name conflict
# A second PC on the link claims the same name: its announcer must move to
# the next name rather than stay silent.
t=$(ms)
ANN2=$(start_announcer phone ann2 --name "Home PC" --id feedfacecafe --port 41235); PIDS+=("$ANN2")
wait_for "$W/ann2.err" "$(advertising "Home PC #2" 41235)" 10
if retry 10 bash -c "nsenter -t ${HOLDER[pc]} -n -m -u -- $QUERY check 10.214.0.1 'Home PC #2' merovane-feedfacecafe.local 41235 10.214.0.2 v=1 id=feedfacecafe 'name=Home PC' >'$W/wire2.json'" \
   && grep -q 'Home PC is taken, advertising Home PC #2' "$W/ann2.err" && wire "Home PC" "Home PC"; then
  ok "conflict: the newcomer moved to 'Home PC #2' in $(( $(ms) - t )) ms, the first kept 'Home PC'"
else bad "conflict: $(cat "$W/wire2.json" "$W/ann2.out" "$W/ann2.err")"; fi
echo quit >"$W/ann2.cmd"
retry 5 exited ann2 && [ "$(cat "$W/ann2.cmd.rc")" = 0 ] || bad "second announcer: exit $(cat "$W/ann2.cmd.rc" 2>/dev/null) $(cat "$W/ann2.err")"

# A second PC with the same device id (a copied configuration) claims the
# same host name: renaming cannot help, so it gives up after its renames
# instead of renaming forever, and the first PC's records stay intact.
t=$(ms)
ANN3=$(start_announcer phone ann3 --name Twin --id 0123456789ab --port 41236); PIDS+=("$ANN3")
if wait_for "$W/ann3.err" 'conflicts on the network after 10 renames' 25 && gone Twin && gone "Twin #11" \
   && wire "Home PC" "Home PC"; then
  ok "same host name: the newcomer stopped after 10 renames in $(( $(ms) - t )) ms; Home PC intact"
else bad "same host name: $(tail -5 "$W/ann3.err") $(cat "$W/wire.json")"; fi
echo quit >"$W/ann3.cmd"
retry 5 exited ann3 && [ "$(cat "$W/ann3.cmd.rc")" = 0 ] || bad "third announcer: exit $(cat "$W/ann3.cmd.rc" 2>/dev/null)"

# ---------------------------------------------------------------- daemon restart
t=$(ms)
kill "$AVAHI_PC"
if wait_for "$W/ann.err" 'avahi-daemon went away' 5; then ok "daemon loss noticed"; else bad "daemon loss not noticed: $(cat "$W/ann.err")"; fi
AVAHI_PC=$(start_avahi pc "$W/avahi-pc2.log"); PIDS+=("$AVAHI_PC")
if wait_for "$W/ann.err" "$(advertising "Home PC" 41234)" 15 2 && retry 10 wire "Home PC" "Home PC"; then ok "announced again after the daemon restarted, in $(( $(ms) - t )) ms"
else bad "not back after the daemon restart: $(cat "$W/wire.json") $(tail -5 "$W/ann.err")"; fi

# ---------------------------------------------------------------- frozen daemon
# A daemon that takes requests but never answers (stopped with SIGSTOP)
# holds only the responder's thread: a rename, a new start and an exit all
# return at once; the rename is on the wire once the daemon runs again.
kill -STOP "$AVAHI_PC"
t=$(ms)
echo "rename Frozen PC" >"$W/ann.cmd"
if wait_for "$W/ann.out" '^withdrawn in [0-9]+ us$' 2 2 && wait_for "$W/ann.out" '^advertised Frozen PC\._merovane' 2; then
  ok "frozen daemon: rename returned in $(( $(ms) - t )) ms, release took $(grep -oE '[0-9]+ us' "$W/ann.out" | tail -1)"
else bad "frozen daemon: rename hung: $(cat "$W/ann.out")"; fi
t=$(ms)
FROZEN=$(start_announcer pc frozen --name Cold --id 0123456789ab --port 41237); PIDS+=("$FROZEN")
if wait_for "$W/frozen.out" '^advertised Cold\._merovane' 2; then ok "frozen daemon: a new start returned in $(( $(ms) - t )) ms"
else bad "frozen daemon: start hung: $(cat "$W/frozen.out" "$W/frozen.err")"; fi
t=$(ms)
echo quit >"$W/frozen.cmd"
if retry 2 exited frozen && [ "$(cat "$W/frozen.cmd.rc")" = 0 ]; then ok "frozen daemon: quit ended the process in $(( $(ms) - t )) ms"
else bad "frozen daemon: quit hung: $(cat "$W/frozen.err")"; fi
sleep 1
kill -CONT "$AVAHI_PC"
t=$(ms)
if wait_for "$W/ann.err" "$(advertising "Frozen PC" 41234)" 30 && retry 10 wire "Frozen PC" "Frozen PC" && retry 5 gone "Home PC"; then
  ok "thawed: Frozen PC on the wire in $(( $(ms) - t )) ms, Home PC withdrawn"
else bad "thawed: $(cat "$W/wire.json") $(tail -5 "$W/ann.err")"; fi

# ---------------------------------------------------------------- long label
# 22 three-byte letters are 66 bytes, more than a DNS label holds: the
# instance takes the first 21, the TXT name keeps all 22.
KA=$'\xe0\xa6\x95'
LONG=$(printf "$KA%.0s" $(seq 22))
CUT=$(printf "$KA%.0s" $(seq 21))
t=$(ms)
echo "rename $LONG" >"$W/ann.cmd"
if wait_for "$W/ann.err" "$(advertising "$CUT" 41234)" 10 && retry 5 wire "$CUT" "$LONG"; then
  ok "a 66-byte name is announced as its first 21 letters (63 bytes) in $(( $(ms) - t )) ms; TXT keeps all 22"
else bad "long label: $(tail -3 "$W/ann.out") $(cat "$W/wire.json")"; fi

# ---------------------------------------------------------------- withdraw
echo withdraw >"$W/ann.cmd"
if wait_for "$W/ann.out" '^withdrawn in [0-9]+ us$' 5 4 && retry 5 gone "$CUT"; then
  ok "withdrawn ($(grep -oE '[0-9]+ us' "$W/ann.out" | tail -1)): nothing answers"
else bad "still answered after withdraw"; fi
sleep 1.2  # peers drop a record 1 s after its goodbye
n=$(on phone avahi-browse -t -p _merovane._tcp 2>/dev/null | grep -c '^+')
if [ "${n:-0}" = 0 ]; then ok "the phone's avahi lists nothing"; else bad "the phone's avahi still lists $n entries"; fi
echo quit >"$W/ann.cmd"
if retry 5 exited ann && [ "$(cat "$W/ann.cmd.rc")" = 0 ]; then ok "announcer ended on quit with status 0"
else bad "announcer on quit: exit $(cat "$W/ann.cmd.rc" 2>/dev/null) $(tail -20 "$W/ann.err")"; fi

# ---------------------------------------------------------------- TXT limit
on pc "$BIN" --name "$(printf 'n%.0s' $(seq 251))" --id 0123456789ab --port 41234 </dev/null >"$W/long.out" 2>&1
rc=$?
if [ $rc = 3 ] && grep -qx 'failed TXT property name is longer than 255 bytes' "$W/long.out"; then
  ok "a 256-byte name property is refused before registering"
else bad "long name: rc=$rc $(cat "$W/long.out")"; fi

say "done"
echo "$PASS passed, $FAIL failed"
[ "$FAIL" = 0 ]
