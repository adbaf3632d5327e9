#!/usr/bin/env bash
# The agent's main job, end to end, in a sandbox: a scriptable master
# (master-sim, real TLS on 127.0.0.1) and a web server stand-in (torvel-stub
# on the installation's unix socket). The agent logs in, applies commands and
# a full synchronisation, answers remote calls, and we show what each side
# saw. Firewall and clock programs are recording stubs; nothing of the host
# changes and no traffic leaves the machine.
#
#   scripts/demo.sh          run the tour, then stop every process of it
#   scripts/demo.sh --keep   leave the sandbox node running and print what to try
#   scripts/demo.sh --stop   stop the node a --keep run left running
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/build/demo
pids_file=$demo/pids

# Ends the processes a --keep run left, each only while it still runs one of
# the demo's programs (a recycled process id is left alone).
stop_kept() {
  [[ -f $pids_file ]] || return 0
  local pid exe stopped=()
  for pid in $(cat "$pids_file"); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case ${exe##*/} in
      qvslave | master-sim | torvel-stub) kill "$pid" 2>/dev/null && stopped+=("$pid") ;;
    esac
  done
  for _ in $(seq 50); do # until they have ended, 5 s at most
    local alive=false
    for pid in "${stopped[@]}"; do kill -0 "$pid" 2>/dev/null && alive=true; done
    $alive || break
    sleep 0.1
  done
  rm -f "$pids_file"
}

keep=false
case ${1:-} in
  "") ;;
  --keep) keep=true ;;
  --stop)
    stop_kept
    echo "stopped the sandbox node in $demo"
    exit 0
    ;;
  *)
    echo "usage: $0 [--keep | --stop]" >&2
    exit 2
    ;;
esac
stop_kept

bash scripts/deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE= >/dev/null
ninja -C build qvslave master-sim torvel-stub >/dev/null

rm -rf "$demo"
mkdir -p "$demo"/{bin,etc,ext,var,stubs,master}
echo "== the sandbox installation: $demo (bin/qvslave, etc/qvslave.json, etc/vhs.db)"
ln -s "$root/build/qvslave" "$demo/bin/qvslave"
cp etc/install.sql etc/update.sql "$demo/etc/"
printf '12\n' >"$demo/etc/uid"
for tool in iptables ipset date; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/stubs/calls.log"\n' "$tool" "$demo" >"$demo/stubs/$tool"
  chmod +x "$demo/stubs/$tool"
done
admin_password=demo-admin-password
skey=demo-node-key

# The master: a test CA, a certificate, and the scenario it plays.
sim=build/tools/master-sim/master-sim
$sim gen-certs --dir "$demo/master" >/dev/null
cat >"$demo/master/scenario" <<'JSON'
{"sleep_ms": 1500}
{"send": {"op": 6, "seq": 1, "body": {"name": "shop.example", "status": 1, "access_log": 1}}}
{"send": {"op": 6, "seq": 2, "body": {"name": "blog.example", "status": 1, "access_log": 0}}}
{"send": {"op": 9, "seq": 3, "body": {"vhost": "shop.example", "id": 1, "domain": "www.shop.example", "host": "192.0.2.10:80"}}}
{"send": {"op": 9, "seq": 4, "body": {"vhost": "blog.example", "id": 2, "domain": "www.blog.example", "host": "192.0.2.20:80"}}}
{"send": {"op": 12, "seq": 5, "body": {"vhost": "shop.example", "name": "vhost-config", "id": 100001, "value": "<!-- shop rules -->"}}}
{"send": {"op": 7, "seq": 6, "body": {"name": "blog.example"}}}
{"send": {"op": 70, "seq": 7, "body": {"cmd": "addrouter", "data": {"Id": 0, "Indexd": 1, "Dst_ip": "198.51.100.0/24", "Gateway": "[{\"ip\":\"192.0.2.1\",\"weight\":\"1\",\"port\":\"80\",\"selfip\":\"\"}]", "Hash": 1}}}}
{"send": {"op": 12, "seq": 8, "body": {"vhost": ".", "name": ".cache", "id": 1, "value": "{\"Max_normal_size\":\"1g\",\"Max_intelligent_size\":\"4g\",\"Refresh_time\":\"600\"}"}}}
{"rpc": {"seq": 7, "call": "hello", "args": {}}}
{"wait_rpc_result": 7, "timeout_ms": 10000}
{"rpc": {"seq": 8, "call": "queryall", "args": {"ctype": "system"}}}
{"wait_rpc_result": 8, "timeout_ms": 10000}
{"sleep_ms": 4000}
JSON
# A kept master holds the agent's connection and answers a health check's
# handshake beside it; the tour's master closes it and ends.
if $keep; then
  master_args=(--concurrent 1 --accept 1000000 --accept-timeout-ms 2147483647 --linger-ms 2147483647)
  stub_args=()
else
  echo '{"close": true}' >>"$demo/master/scenario"
  master_args=(--accept 1 --linger-ms 500)
  stub_args=(--exit-after 120)
fi
$sim serve --listen 127.0.0.1:0 --port-file "$demo/master/port" \
  --cert "$demo/master/server.pem" --key "$demo/master/server.key" --skey "$skey" \
  --scenario "$demo/master/scenario" --transcript "$demo/master/transcript" \
  "${master_args[@]}" >"$demo/master/log" 2>&1 &
sim_pid=$!
stub=build/tools/torvel-stub/torvel-stub
$stub --root "$demo" --password "$admin_password" --record "$demo/torvel-calls" \
  "${stub_args[@]}" >"$demo/torvel-stub.log" 2>&1 &
stub_pid=$!
trap 'kill $sim_pid $stub_pid ${agent_pid:-} 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s $demo/master/port ]] && break; sleep 0.1; done
port=$(cat "$demo/master/port")
loopback_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$demo/etc/qvslave.json" <<JSON
{
  "master_host": "127.0.0.1:$port",
  "master_ca_file": "$demo/master/ca.pem",
  "default_admin_password": "$admin_password",
  "iptables_path": "$demo/stubs/iptables",
  "ipset_path": "$demo/stubs/ipset",
  "date_path": "$demo/stubs/date",
  "loopback_listen": "127.0.0.1:$loopback_port",
  "timings": {"cycle_pause": 1, "cycle_retry": 1, "keepalive_poll": 0.5, "flush_interval": 1}
}
JSON
# The node's identity as the master's init call would have stored it; the
# agent's first-time initialisation keeps stored values.
sqlite3 "$demo/etc/vhs.db" <etc/install.sql
sqlite3 "$demo/etc/vhs.db" \
  "replace into setting (name,value) values ('master_sid','3'),('master_nid','7'),('skey','$skey');"

if $keep; then
  echo "== the agent starts and keeps running; meanwhile the web server's side asks its loopback endpoint"
  (cd "$demo/bin" && exec ./qvslave) >"$demo/agent.log" 2>&1 &
else
  echo "== the agent runs for at most 15 seconds; meanwhile the web server's side asks its loopback endpoint"
  (cd "$demo/bin" && timeout 15 ./qvslave || true) >"$demo/agent.log" 2>&1 &
fi
agent_pid=$!
python3 - "$loopback_port" <<'PY'
import sys, time, urllib.request
base = "http://127.0.0.1:%s" % sys.argv[1]
for _ in range(100):
    try:
        hello = urllib.request.urlopen(base + "/hello", timeout=2).read().decode()
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("the loopback endpoint did not answer")
def scrape():  # the operators' counters, sample -> value
    text = urllib.request.urlopen(base + "/metrics", timeout=5).read().decode()
    return dict(l.rsplit(" ", 1) for l in text.splitlines() if l and not l.startswith("#"))
before = scrape()  # the master sends its commands 1.5 s after the login
time.sleep(1)  # the login first, so the report can reach the master
report = urllib.request.urlopen(base + "/report", data=b"ips=192.0.2.99", timeout=5).read().decode()
print("   GET /hello -> %s; POST /report ips=192.0.2.99 -> %s" % (hello, report))
for _ in range(50):
    after = scrape()
    if after.get("qvslave_sync_seq") == "9" and after.get("qvslave_pending_sites") == "0":
        break
    time.sleep(0.2)
print("   GET /metrics: the lines that moved (histogram buckets left out)")
for name, value in after.items():
    if before.get(name) != value and "_bucket{" not in name:
        print("   %-62s %4s -> %s" % (name, before.get(name, "-"), value))
PY
if $keep; then
  # The scenario's last call answered: the sections below show its results.
  python3 - "$demo/master/transcript" <<'PY'
import json, sys, time
for _ in range(200):
    for line in open(sys.argv[1]):
        e = json.loads(line)
        if e["event"] == "recv" and e["op"] == 29002 and e["seq"] == 8:
            sys.exit(0)
    time.sleep(0.1)
sys.exit("the master saw no reply to its queryall call")
PY
else
  wait $agent_pid
fi
echo "== the agent's output, abridged"
grep -E 'engine start|connect to master end|job op=|build .* access.xml|router commit|build ng name|send rpc' \
  "$demo/agent.log" | sed 's/^/   | /' | head -40

echo "== the login the master received"
python3 - "$demo/master/transcript" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "login":
        print("   Seq", e["seq"], "signature ok:", e["sign_ok"])
        print("  ", json.dumps(e["login"]))
        break
PY
echo "== the access-rule file of the remaining site (cdn_home/shop.example.access.xml)"
sed 's/^/   | /' "$demo/cdn_home/shop.example.access.xml"
echo "== node-wide files the web server reads (ext/router.xml, ext/cache.qv.xml)"
sed 's/^/   | /' "$demo/ext/router.xml"
sed 's/^/   | /' "$demo/ext/cache.qv.xml"; echo
echo "== site rows stored in etc/vhs.db"
sqlite3 "$demo/etc/vhs.db" "select '   vhost  ' || name || ' log=' || log_file from vhost"
sqlite3 "$demo/etc/vhs.db" "select '   domain ' || vhost || ' ' || domain || ' -> ' || value from domain"
sqlite3 "$demo/etc/vhs.db" "select '   item   ' || vhost || ' ' || name || ' #' || id || ' ' || value from vhost_config"
echo "== sequence numbers stored in etc/vhs.db"
sqlite3 "$demo/etc/vhs.db" \
  "select '   ' || name || ' = ' || value from setting where name in ('sync_seq','full_sync_seq','full_sync_offset') order by name"
echo "== remote call replies (hello, queryall) and the address report the master received"
python3 - "$demo/master/transcript" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "recv" and (29000 <= e["op"] <= 29003 or e["op"] == 60):
        body = e.get("body", "")
        print("   op", e["op"], "seq", e["seq"], body[:300] + ("..." if len(body) > 300 else ""))
PY
echo "== admin calls the web server stand-in received"
python3 - "$demo/torvel-calls" <<'PY'
import json, sys, os
if os.path.exists(sys.argv[1]):
    for line in open(sys.argv[1]):
        e = json.loads(line)
        params = {k: v for k, v in e.get("params", {}).items() if k in ("name", "vh")}
        print("   %s %s %s authorised=%s" % (e.get("method"), e.get("whm_call") or e.get("path"), params, e.get("authorized")))
PY
echo "== firewall and clock commands the agent ran (recorded by stubs)"
sed 's/^/   /' "$demo/stubs/calls.log"

if $keep; then
  echo "$agent_pid $sim_pid $stub_pid" >"$pids_file"
  trap - EXIT
  url=http://127.0.0.1:$loopback_port
  cat <<EOF
== the sandbox node keeps running (agent, master-sim, torvel-stub); try:
   build/demo/bin/qvslave check              # one line per health check, all "ok"
   build/demo/bin/qvslave show shop.example  # the site's rows, pending rebuild and rule file drift
   $url/status                 # the status page, in a browser
   curl -s $url/metrics        # the operators' counters
   less build/demo/agent.log                 # the agent's output; the master's: build/demo/master/transcript
== stop it: scripts/demo.sh --stop   (or: kill $agent_pid $sim_pid $stub_pid)
EOF
fi
