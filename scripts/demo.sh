#!/usr/bin/env bash
# Builds the agent, lays out a fresh sandbox installation under build/demo/,
# runs the agent there with recording stubs in place of the firewall and
# clock programs, and shows what it did. Nothing of the host is changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build qvslave >/dev/null

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"/{bin,etc,ext,var,stubs}
ln -s "$root/build/qvslave" "$demo/bin/qvslave"
cp etc/install.sql etc/update.sql "$demo/etc/"
printf '12\n' >"$demo/etc/uid"

for tool in iptables ipset date; do
  cat >"$demo/stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >> "$demo/stubs/calls.log"
STUB
  chmod +x "$demo/stubs/$tool"
done

cat >"$demo/etc/qvslave.json" <<JSON
{
  "master_host": "127.0.0.1:3320",
  "default_admin_password": "demo-admin-password",
  "iptables_path": "$demo/stubs/iptables",
  "ipset_path": "$demo/stubs/ipset",
  "date_path": "$demo/stubs/date"
}
JSON

echo "== running the agent in $demo"
(cd "$demo/bin" && timeout 60 ./qvslave) | sed 's/^/   | /'

echo "== settings stored in etc/vhs.db (secrets masked)"
sqlite3 "$demo/etc/vhs.db" \
  "select name, case when name in ('skey','torvel_passwd') and value <> '' then '******' else value end from setting order by name" |
  sed 's/^/   /'
echo "== installed schema number (etc/install.lock): $(cat "$demo/etc/install.lock")"
echo "== identity file etc/uid consumed: $([[ -e $demo/etc/uid ]] && echo no || echo yes)"
echo "== firewall commands the agent ran (recorded by stubs)"
sed 's/^/   /' "$demo/stubs/calls.log"
