#!/usr/bin/env bash
# Started from an XFCE session, the private desktop keeps none of the session's variables: the
# command inside meets its own display, bus and runtime folder, and no desktop it would hand URLs to.
set -uo pipefail
with_desktop=$1
fail() { echo "FAIL: $*"; exit 1; }
session=(XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_DESKTOP=xfce XDG_SESSION_TYPE=x11 XDG_SESSION_ID=c2 DESKTOP_SESSION=xfce
         GNOME_KEYRING_CONTROL=/nonexistent/keyring SSH_AUTH_SOCK=/nonexistent/ssh XAUTHORITY=/nonexistent/Xauthority
         DISPLAY=:97 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus XDG_RUNTIME_DIR=/nonexistent/runtime
         XDG_DATA_DIRS=/usr/share/xfce4:/usr/share XDG_CONFIG_DIRS=/etc/xdg/xdg-xfce:/etc/xdg
         QT_QPA_PLATFORMTHEME=gtk3 GTK_MODULES=canberra-gtk-module BROWSER=exo-open)
# The user's own data folder, where a desktop keeps its login keyring.
data=$(mktemp -d)
trap 'rm -rf "$data" "$data.err"' EXIT
# TIDEWICK_IN_DESKTOP unset: this starts a private desktop of its own even when run inside one.
inside=$(env -u TIDEWICK_IN_DESKTOP "${session[@]}" XDG_DATA_HOME="$data" "$with_desktop" env 2>"$data.err") ||
  fail "with-desktop failed (exit $?): $(tail -n 20 "$data.err")"
[ -e "$data/keyrings" ] && fail "the private keyring was kept in the caller's XDG_DATA_HOME"
for assignment in "${session[@]}"; do
  grep -qxF "$assignment" <<<"$inside" && fail "the session's $assignment reached the private desktop"
done
for name in DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR; do
  grep -q "^$name=." <<<"$inside" || fail "the private desktop set no $name"
done
exit 0
