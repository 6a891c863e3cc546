#!/bin/bash
# Starts or stops a single-host Ceph cluster with one gateway on 127.0.0.1, keeping all
# of its state in DIR (objects live in memory and go when the OSD stops).
#   radosgw.sh start DIR   -> stops what an earlier start left there, writes DIR/env
#                             (RGW_ENDPOINT, RGW_ACCESS_KEY, RGW_SECRET_KEY)
#   radosgw.sh stop DIR    -> stops the daemons by PID and removes DIR
# TARNWICK_RADOSGW_MEMSTORE_BYTES sizes the in-memory OSD (default 4 GiB: one run of the
# suite leaves about 1 GiB there, and objects only take memory once written).
# Exit status non-zero with a message on standard error when the cluster cannot start.
set -u

ACCESS_KEY=tarnwicktester
SECRET_KEY=tarnwick-secret-key-for-tests

die() {
  echo "radosgw.sh: $*" >&2
  for f in mkfs.out rgw.log; do
    [ -n "${DIR:-}" ] && [ -f "$DIR/log/$f" ] && tail -n 20 "$DIR/log/$f" >&2
  done
  # Leave nothing running behind a failed start.
  [ -n "${DIR:-}" ] && for p in rgw osd mon; do stop_pid "$DIR/$p.pid"; done
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

stop_pid() {
  local f=$1
  [ -f "$f" ] || return 0
  local pid
  pid=$(cat "$f")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$f"
}

stop() {
  stop_pid "$DIR/rgw.pid"
  stop_pid "$DIR/osd.pid"
  stop_pid "$DIR/mon.pid"
  rm -rf "$DIR"
}

osd_up() {
  ceph -c "$CONF" osd dump 2>/dev/null | grep -q "^osd.$OSD_ID up"
}

start_osd() {
  ceph-osd -c "$CONF" -i "$OSD_ID" -f >>"$DIR/log/osd.out" 2>&1 &
  echo $! >"$DIR/osd.pid"
  wait_for 30 osd_up
}

start() {
  for tool in ceph-authtool monmaptool ceph-mon ceph-osd radosgw radosgw-admin ceph uuidgen curl python3; do
    command -v "$tool" >/dev/null || die "$tool not found (install radosgw ceph-mon ceph-osd ceph-common uuid-runtime curl)"
  done
  # A cluster a killed or repeated run left in DIR goes first: its files would refuse
  # the new one's.
  stop
  mkdir -p "$DIR"/{mon,osd,rgw,run,log} || die "cannot create $DIR"
  DIR=$(cd "$DIR" && pwd)
  CONF="$DIR/ceph.conf"
  MON_PORT=$(free_port)
  RGW_PORT=$(free_port)
  FSID=$(uuidgen)
  cat >"$CONF" <<CONF
[global]
fsid = $FSID
mon host = v1:127.0.0.1:$MON_PORT
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = true
ms bind msgr2 = false
ms bind ipv6 = false
public addr = 127.0.0.1
cluster addr = 127.0.0.1
run dir = $DIR/run
admin socket = $DIR/run/\$cluster-\$name.asok
log file = $DIR/log/\$name.log
keyring = $DIR/keyring
mon data = $DIR/mon/\$name
osd data = $DIR/osd/\$name
osd objectstore = memstore
memstore device bytes = ${TARNWICK_RADOSGW_MEMSTORE_BYTES:-4294967296}
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
# The monitor's data is a few megabytes: a host disk with less than 5 % free (a shared
# build machine) must not shut it down.
mon data avail crit = 0
osd crush chooseleaf type = 0
mon max pg per osd = 1000
osd crush update on start = false
osd class update on start = false

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw dns name = localhost
rgw data = $DIR/rgw
rgw enable usage log = false
# Small listing pages, so that paging is exercised with a handful of objects.
rgw max listing results = 5
CONF
  ceph-authtool --create-keyring "$DIR/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null ||
    die "ceph-authtool failed"
  monmaptool --create --fsid "$FSID" --addv a "[v1:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null ||
    die "monmaptool failed"
  ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" --keyring "$DIR/keyring" \
    >>"$DIR/log/mkfs.out" 2>&1 || die "ceph-mon --mkfs failed"
  ceph-mon -c "$CONF" -i a -f >>"$DIR/log/mon.out" 2>&1 &
  echo $! >"$DIR/mon.pid"
  wait_for 30 ceph -c "$CONF" mon stat || die "monitor did not come up"

  local uuid
  uuid=$(uuidgen)
  # The monitor may answer "mon stat" a moment before it takes commands; "osd new" with
  # the same UUID is idempotent, so it is simply asked again.
  OSD_ID=""
  for ((i = 0; i < 60; i++)); do
    OSD_ID=$(ceph -c "$CONF" osd new "$uuid" 2>>"$DIR/log/mkfs.out") && break
    OSD_ID=""
    sleep 0.5
  done
  [ -n "$OSD_ID" ] || die "ceph osd new failed"
  ceph -c "$CONF" osd crush add "osd.$OSD_ID" 1.0 root=default >>"$DIR/log/mkfs.out" 2>&1 ||
    die "ceph osd crush add failed"
  mkdir -p "$DIR/osd/osd.$OSD_ID"
  ceph-osd -c "$CONF" -i "$OSD_ID" --mkfs --osd-uuid "$uuid" >>"$DIR/log/mkfs.out" 2>&1 ||
    die "ceph-osd --mkfs failed"
  local up=0
  for attempt in 1 2 3; do
    if start_osd; then up=1; break; fi
    stop_pid "$DIR/osd.pid"
  done
  [ "$up" = 1 ] || die "OSD did not come up"

  radosgw -c "$CONF" -n client.rgw.a -f >>"$DIR/log/rgw.out" 2>&1 &
  echo $! >"$DIR/rgw.pid"
  wait_for 60 curl -sf -o /dev/null "http://127.0.0.1:$RGW_PORT/" || die "gateway did not answer on port $RGW_PORT"
  radosgw-admin -c "$CONF" -n client.rgw.a user create --uid=tester --display-name=tester \
    --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" >>"$DIR/log/mkfs.out" 2>&1 ||
    die "radosgw-admin user create failed"
  cat >"$DIR/env" <<ENV
RGW_ENDPOINT=http://127.0.0.1:$RGW_PORT
RGW_ACCESS_KEY=$ACCESS_KEY
RGW_SECRET_KEY=$SECRET_KEY
ENV
}

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
DIR=$2
if [ "${TARNWICK_SKIP_PEERS:-}" = 1 ]; then
  echo "radosgw.sh: TARNWICK_SKIP_PEERS=1, nothing to do" >&2
  exit 0
fi
case "$1" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
