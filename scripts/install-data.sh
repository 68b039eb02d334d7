#!/usr/bin/env bash
# Copies the server's data files (error page templates, the MIME table and
# its icons) into DEST, where the sample configuration, with @TOP@/var made
# DEST, expects them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: install-data.sh DEST}
mkdir -p "$dest"
rm -rf "$dest/errors" "$dest/icons"
cp -r "$top/etc/errors" "$dest/errors"
cp -r "$top/etc/icons" "$dest/icons"
cp "$top/etc/mime.conf" "$dest/mime.conf"
chmod -R a+rX "$dest/errors" "$dest/icons" "$dest/mime.conf"
