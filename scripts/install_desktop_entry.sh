#!/usr/bin/env bash
# Installs the desktop entry that makes quenmoor://, clash:// and
# clashmeta:// links reach the client, for the current user only:
# $XDG_DATA_HOME/applications/quenmoor.desktop and the scheme defaults in
# $XDG_CONFIG_HOME/mimeapps.list. A link opened while the client runs is
# handed to the running client (single instance).
# Usage: scripts/install_desktop_entry.sh /absolute/path/to/quenmoor
set -euo pipefail
client=${1:?usage: install_desktop_entry.sh CLIENT}
case $client in
  /*) ;;
  *) client="$PWD/$client" ;;
esac
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
apps="$data_home/applications"
entry="$apps/quenmoor.desktop"
mkdir -p "$apps"

# A path with blanks or other reserved characters is quoted, as the desktop
# entry format asks; a plain one is not, since xdg-open's own launcher (used
# outside a desktop environment) does not understand quotes.
if [[ $client =~ ^[A-Za-z0-9/._+-]+$ ]]; then
  escaped=$client
else
  escaped=${client//\\/\\\\}
  escaped=\"${escaped//\"/\\\"}\"
fi
tmp=$(mktemp "$apps/.quenmoor.desktop.XXXXXX")
cat > "$tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Quenmoor
Comment=Proxy client
Exec=$escaped %u
Terminal=false
Categories=Network;
MimeType=x-scheme-handler/quenmoor;x-scheme-handler/clash;x-scheme-handler/clashmeta;
StartupNotify=false
ENTRY
chmod 0644 "$tmp"
mv -f "$tmp" "$entry"

if command -v xdg-mime >/dev/null; then
  for scheme in quenmoor clash clashmeta; do
    xdg-mime default quenmoor.desktop "x-scheme-handler/$scheme" || true
  done
fi
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
echo "desktop entry: $entry"
