#!/usr/bin/env bash
# Runs the two-device demo: two network namespaces joined by one private veth
# link (nothing touches the host's interfaces), the advertising side in one,
# the discovering side in the other, and prints their transcript.
#
#   run_demo.sh <path to orlith_demo>      (as root)
#
# Exits 0 when both sides finished their part, non-zero with the reason and
# the tail of the library's log otherwise; bounded to 60 s.
set -euo pipefail

BIN=${1:-}
LIMIT=60
if [ -z "$BIN" ] || [ ! -x "$BIN" ]; then
  echo "demo: usage: $0 <path to orlith_demo>" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: must run as root (it creates network namespaces)" >&2
  exit 1
fi
if ! command -v ip >/dev/null; then
  echo "demo: 'ip' from iproute2 is missing" >&2
  exit 1
fi

TAG="orldemo-$$-$RANDOM"
NS_A="$TAG-a"
NS_B="$TAG-b"
LOGS=$(mktemp -d)
PIDS=()

cleanup() {
  local pid
  # timeout passes the signal on to the demo program it runs.
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Deleting a namespace also deletes its end of the link.
  ip netns del "$NS_A" 2>/dev/null || true
  ip netns del "$NS_B" 2>/dev/null || true
  rm -rf "$LOGS"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM HUP

# device <namespace> <link> <address>
device() {
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
  ip -n "$1" route add 224.0.0.0/4 dev "$2"
}

echo "== Setting up two devices: namespaces $NS_A (10.79.0.1) and $NS_B (10.79.0.2)"
ip netns add "$NS_A"
ip netns add "$NS_B"
# The link is made inside the first namespace and its peer end moved straight
# into the second, so it never exists among the host's interfaces.
ip -n "$NS_A" link add orl0 type veth peer name orl0 netns "$NS_B"
device "$NS_A" orl0 10.79.0.1
device "$NS_B" orl0 10.79.0.2

echo "== Running: Alice advertises on device A, Bob discovers from device B"
ip netns exec "$NS_A" timeout --kill-after=5 "$LIMIT" "$BIN" advertise Alice 2>"$LOGS/alice.log" &
PIDS+=($!)
ip netns exec "$NS_B" timeout --kill-after=5 "$LIMIT" "$BIN" discover Bob 2>"$LOGS/bob.log" &
PIDS+=($!)

failed=0
status_a=0
status_b=0
wait "${PIDS[0]}" || status_a=$?
wait "${PIDS[1]}" || status_b=$?
for side in "Alice:$status_a:alice" "Bob:$status_b:bob"; do
  IFS=: read -r name status log <<<"$side"
  if [ "$status" -ne 0 ]; then
    failed=1
    if [ "$status" -eq 124 ]; then
      echo "demo: FAILED: $name did not finish within $LIMIT s" >&2
    else
      echo "demo: FAILED: $name exited with status $status" >&2
    fi
    echo "---- last lines of $name's library log:" >&2
    tail -n 15 "$LOGS/$log.log" >&2 || true
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "== Demo finished: advertise, discover, connect, accept, messages both ways, disconnect"
