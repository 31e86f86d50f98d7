#!/usr/bin/env bash
# Installs the package that scripts/package.sh built, on this machine, and
# checks what its maintainer scripts do: the service's folder made 0711 (its
# files hidden, its ports reachable for their group) and
# an existing Config.xml 0600; the service started, every file of its folder
# with the mode it must have (history.db and its log 0600), its ports' links
# into the terminals' own devpts instance, and neither a link nor the
# instance left once it stopped; an upgrade restarts a running service (where
# systemd runs); a removal keeps the data; a purge removes them and leaves no
# link of the unit. Needs root; skipped where the package or its folder is
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "package-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root, skipped"; exit 0; }
if dpkg-query -W -f='${Status}' vsp-manager 2>/dev/null | grep -q installed || [ -e /var/lib/vsp-manager ]; then
  echo "package-check: vsp-manager is installed here already, skipped"
  exit 0
fi
deb=$(ls build/vsp-manager_*.deb)
# Whatever happens, the machine is left without the package, so the next run checks again.
link=/etc/systemd/system/multi-user.target.wants/vsp-manager.service
service=""
terminals=/var/lib/vsp-manager/terminals
trap '[ -z "$service" ] || kill -9 "$service" 2>/dev/null || true; while mountpoint -q $terminals; do umount -l $terminals || break; done; dpkg -P vsp-manager >/dev/null 2>&1 || true; rm -rf /var/lib/vsp-manager; rm -f "$link"' EXIT
dpkg -i "$deb" >/dev/null
[ ! -e "$link" ] || fail "the installation enabled the service by itself"
# As the administrator enables it (systemctl makes the link without a running systemd too).
systemctl enable vsp-manager.service >/dev/null 2>&1 || true
[ -L "$link" ] || fail "systemctl enable made no link"
restarted="not checked: systemd does not run here"
if [ -d /run/systemd/system ]; then
  systemctl start vsp-manager.service
  before=$(systemctl show -p MainPID --value vsp-manager.service)
  dpkg -i "$deb" >/dev/null
  after=$(systemctl show -p MainPID --value vsp-manager.service)
  systemctl is-active --quiet vsp-manager.service || fail "the upgrade left the service stopped"
  [ "$before" != "$after" ] || fail "the upgrade did not restart the running service (pid $before)"
  restarted="restarted"
fi
[ "$(stat -c %a /var/lib/vsp-manager)" = 711 ] || fail "the service's folder is not 0711"
printf '<VSPConfig><Sys udpport="21012" tcpport="" mode="2" usr="u" pwd="p" /></VSPConfig>' \
  > /var/lib/vsp-manager/Config.xml
chmod 0644 /var/lib/vsp-manager/Config.xml
dpkg -i "$deb" >/dev/null  # an upgrade: an existing file with credentials becomes 0600
[ "$(stat -c %a /var/lib/vsp-manager/Config.xml)" = 600 ] || fail "Config.xml is not 0600 after configure"
/usr/bin/vsp-manager --help | grep -q "^Usage: vsp-manager" || fail "the installed program does not run"
# The service started (by systemd, or as its unit would start it where systemd
# does not run: its umask and command line): every file in its folder has
# the mode it must have, and no link outlives its stop.
unit=$(dpkg -L vsp-manager | grep '/systemd/system/vsp-manager.service$')
udp=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '<VSPConfig><Sys udpport="%s" tcpport="" mode="0" usr="" pwd="" />\n<CommPort port="3" netproto="0" appproto="1" serproto="0"><DTU id="PK1" /></CommPort>\n</VSPConfig>\n' \
  "$udp" > /var/lib/vsp-manager/Config.xml
started="as its unit says"
if [ -d /run/systemd/system ]; then
  systemctl start vsp-manager.service
  started="by systemd"
else
  mask=$(sed -n 's/^UMask=//p' "$unit")
  [ -n "$mask" ] || fail "the unit sets no UMask"
  # shellcheck disable=SC2046
  (umask "$mask"; exec $(sed -n 's/^ExecStart=//p' "$unit") </dev/null >/dev/null 2>/tmp/vsp-package-check.log) &
  service=$!
fi
answered=""
for _ in $(seq 100); do
  if [ -e /var/lib/vsp-manager/history.db-wal ] && /usr/bin/vsp-manager --dir /var/lib/vsp-manager status >/dev/null 2>&1; then
    answered=yes; break
  fi
  sleep 0.1
done
[ -n "$answered" ] || fail "the service did not start: $(cat /tmp/vsp-package-check.log 2>/dev/null)"
modes=$(cd /var/lib/vsp-manager && find . -mindepth 1 -printf '%p %y %m\n' | sort)
expected=$(printf '%s\n' "./.vsp-manager.lock f 600" "./.vsp-manager.sock s 660" "./Config.xml f 600" \
  "./history.db f 600" "./history.db-shm f 600" "./history.db-wal f 600" "./ports d 755" "./ports/COM3 l 777" \
  "./terminals d 755" "./terminals/0 c 660" "./terminals/ptmx c 600" | sort)
[ "$modes" = "$expected" ] || fail "the service's folder holds, with modes:
$modes
instead of:
$expected"
pts=$(readlink /var/lib/vsp-manager/ports/COM3)
[ "$pts" = $terminals/0 ] || fail "the port's link leads to $pts, not into $terminals"
[ "$(stat -f -c %T $terminals)" = devpts ] && [ "$(stat -c %d $terminals)" != "$(stat -c %d /dev/pts)" ] ||
  fail "$terminals is not a devpts instance of the service's own: $(stat -f -c %T $terminals), device $(stat -c %d $terminals)"
[ "$(stat -c '%a %G' "$pts")" = "660 dialout" ] || fail "the port's terminal $pts is $(stat -c '%a %G' "$pts")"
if [ -d /run/systemd/system ]; then
  systemctl stop vsp-manager.service
else
  kill -TERM "$service"
  wait "$service" || fail "the service did not end with status 0 on SIGTERM"
  # shellcheck disable=SC2046
  $(sed -n 's/^ExecStopPost=//p' "$unit") || fail "the unit's ExecStopPost failed"
fi
[ -z "$(find /var/lib/vsp-manager/ports -type l)" ] || fail "links left after the service stopped"
! mountpoint -q $terminals || fail "$terminals still mounted after the service stopped"
dpkg -r vsp-manager >/dev/null
[ -f /var/lib/vsp-manager/Config.xml ] || fail "a removal took the service's data"
dpkg -P vsp-manager >/dev/null
[ ! -e /var/lib/vsp-manager ] || fail "a purge left /var/lib/vsp-manager"
[ ! -L "$link" ] && [ ! -e "$link" ] || fail "a purge left $link"
[ ! -e /etc/systemd/system/vsp-manager.service ] || fail "a purge left the unit masked"
echo "package-check: folder 0711, Config.xml 0600, data kept on removal and gone on purge with the unit's link;" \
  "the port's link into the service's own devpts instance, unmounted at the stop;" \
  "a running service on upgrade: $restarted; started $started, its folder's files: $(echo "$modes" | tr '\n' ',')"
