#!/usr/bin/env bash
# Copies the server's data files (error page templates) into DEST, where
# the sample configuration, with @TOP@/var made DEST, expects them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: install-data.sh DEST}
mkdir -p "$dest"
rm -rf "$dest/errors"
cp -r "$top/etc/errors" "$dest/errors"
chmod -R a+rX "$dest/errors"
