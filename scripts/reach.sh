# Sourced by run.sh and test.sh. The server gives up root for the user
# 'nobody', which must then reach what it writes, reads and runs. A checkout
# inside a home directory that others cannot enter (root's own is mode 0700)
# is out of its reach; the home is left as it is, and such directories are
# kept under /var/tmp instead, one per checkout.

# Prints DIR (a path inside the checkout TOP) when nobody can enter TOP, and
# otherwise the same name under /var/tmp/quarn-HASH, saying so on stderr.
quarn_reachable_dir() {
  local top=$1 dir=$2
  if [ "$(id -u)" -ne 0 ] || runuser -u nobody -- test -x "$top" 2>/dev/null; then
    echo "$top/$dir"
    return
  fi
  local alt
  alt=/var/tmp/quarn-$(printf %s "$top" | md5sum | cut -c1-8)/$dir
  echo "$(basename "$0"): the user nobody cannot enter $top; using $alt for $dir/" >&2
  mkdir -p "$alt"
  chmod 755 "$(dirname "$alt")"
  echo "$alt"
}
