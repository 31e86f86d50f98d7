#!/usr/bin/env bash
# Installs the package that scripts/package.sh built, on this machine, and
# checks what its maintainer scripts do: the service's folder made 0711 (its
# files hidden, its ports reachable for their group) and
# an existing Config.xml 0600; an upgrade restarts a running service (where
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
trap 'dpkg -P vsp-manager >/dev/null 2>&1 || true; rm -rf /var/lib/vsp-manager; rm -f "$link"' EXIT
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
dpkg -r vsp-manager >/dev/null
[ -f /var/lib/vsp-manager/Config.xml ] || fail "a removal took the service's data"
dpkg -P vsp-manager >/dev/null
[ ! -e /var/lib/vsp-manager ] || fail "a purge left /var/lib/vsp-manager"
[ ! -L "$link" ] && [ ! -e "$link" ] || fail "a purge left $link"
[ ! -e /etc/systemd/system/vsp-manager.service ] || fail "a purge left the unit masked"
echo "package-check: folder 0711, Config.xml 0600, data kept on removal and gone on purge with the unit's link;" \
  "a running service on upgrade: $restarted"
