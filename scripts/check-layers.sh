#!/usr/bin/env bash
# Each layer includes only itself and the layers below it:
# net <- link <- vsp <- app <- shell <- health, ui; gateway <- program, and
# modbus (pure: includes only itself) for vsp and everything above. Inside
# app/, each room includes only the rooms it is allowed below. Prints every
# include that reaches up or sideways.
set -u
cd "${1:-$(dirname "$0")/..}"
allowed() {
    case "$1" in
    modbus) echo "modbus" ;;
    net) echo "net" ;;
    link) echo "net link" ;;
    vsp) echo "net link modbus vsp" ;;
    app/rules) echo "net link modbus vsp app/rules" ;;
    app/network) echo "net link modbus vsp app/network" ;;
    app/config) echo "net link modbus vsp app/rules app/config" ;;
    app/registry) echo "net link modbus vsp app/rules app/registry" ;;
    app/traffic) echo "net link modbus vsp app/rules app/config app/registry app/traffic" ;;
    app/relay) echo "net link modbus vsp app/rules app/network app/registry app/relay" ;;
    app/modbus) echo "net link modbus vsp app/rules app/network app/registry app/modbus" ;;
    app/ports) echo "net link modbus vsp app/rules app/network app/registry app/modbus app/ports" ;;
    app/dispatch) echo "net link modbus vsp app/rules app/network app/registry app/relay app/modbus app/dispatch" ;;
    app/view) echo "app/view" ;;
    app/manager) echo "net link modbus vsp app/rules app/network app/config app/registry app/traffic app/relay app/modbus app/ports app/dispatch app/view app/manager" ;;
    shell) echo "net link modbus vsp app shell" ;;
    health) echo "net link modbus vsp app shell health" ;;
    ui) echo "net link modbus vsp app health ui" ;;
    gateway) echo "net link modbus vsp app gateway" ;;
    esac
}
rooms="modbus net link vsp $(cd app && for d in */; do echo "app/${d%/}"; done) shell health ui gateway"
bad=0
for room in $rooms; do
    ok=$(allowed "$room")
    if [ -z "$ok" ]; then
        echo "$room/ has no place in the layers: add it to $0"
        bad=1
        continue
    fi
    while IFS= read -r line; do
        file=${line%%:*}
        inc=$(sed -n 's/.*#include "\(.*\)\/[^/]*".*/\1/p' <<<"$line")
        [ -z "$inc" ] && continue
        top=${inc%%/*}
        # a room's name grants the room; "app" grants every room of app/
        if ! grep -qw -- "$inc" <<<"$ok" && ! { [ "$top" = app ] && grep -qx app <<<"$(tr ' ' '\n' <<<"$ok")"; }; then
            echo "$file reaches into $inc/: $line"
            bad=1
        fi
    done < <(grep -Hn "#include \"" "$room"/*.h "$room"/*.cpp 2>/dev/null)
done
if ls app/*.h app/*.cpp >/dev/null 2>&1; then
    echo "app/ holds files outside its rooms"
    bad=1
fi
# The window shows rows; it neither locks the registry nor reads packet bytes.
if grep -Hn 'mutex()\|RegGuard\|lock_guard\|encode\(Link\|Relay\|Credentials\|Dtu\)\|parse\(Link\|Relay\|Dtu\)\|\[15\]' ui/*.cpp ui/*.h; then
    echo "ui/ locks the registry or handles packet bytes"
    bad=1
fi
[ $bad -eq 0 ] && echo "layers hold"
exit $bad
