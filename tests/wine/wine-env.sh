# Sourced by everything that runs Windows programs under Wine: a private
# prefix, quiet Wine, no Mono or Gecko prompts. Wine's server inherits the
# standard streams of the first program, so callers send them to files.
: "${QRV_WINEPREFIX:?set QRV_WINEPREFIX to a folder under the build tree}"
export WINEPREFIX="$QRV_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# Makes a prefix at $1 with wineboot, and waits until Wine is done with it.
qrv_wine_boot() {
  mkdir -p "$1"
  WINEPREFIX="$1" wineboot -i >"$1/wineboot.log" 2>&1 </dev/null || return 1
  WINEPREFIX="$1" wineserver -w >/dev/null 2>&1 </dev/null
  touch "$1/.qrv-ready"
}

# Creates the prefix once; later calls only check it is there. With
# QRV_WINE_TEMPLATE naming a folder, the prefix is a copy of the one made
# there once, which nothing ever runs in: every suite then starts from the
# same fresh prefix, and a copy takes seconds where wineboot takes Wine a
# minute on a busy machine.
qrv_wine_prefix_ready() {
  [ -f "$WINEPREFIX/.qrv-ready" ] && return 0
  if [ -z "${QRV_WINE_TEMPLATE:-}" ]; then
    rm -rf "$WINEPREFIX"
    qrv_wine_boot "$WINEPREFIX"
    return
  fi
  (
    exec 8>"$QRV_WINE_TEMPLATE.lock"
    flock 8
    qrv_wine_template_ready || exit 1
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    cp -a "$QRV_WINE_TEMPLATE" "$WINEPREFIX"
  )
}

# The same, under the prefix's lock, for callers that may run side by side;
# says so when it fails.
qrv_wine_prefix_ready_locked() {
  (
    exec 9>"$WINEPREFIX.lock"
    flock 9
    qrv_wine_prefix_ready
  ) || { echo "could not create the Wine prefix $WINEPREFIX" >&2; return 1; }
}

# Makes the prefix at QRV_WINE_TEMPLATE once; the caller holds its lock.
qrv_wine_template_ready() {
  [ -f "$QRV_WINE_TEMPLATE/.qrv-ready" ] && return 0
  rm -rf "$QRV_WINE_TEMPLATE"
  mkdir -p "$(dirname "$QRV_WINE_TEMPLATE")"
  qrv_wine_boot "$QRV_WINE_TEMPLATE"
}

# Ends this prefix's server and everything it runs, and nothing else.
qrv_wine_stop() {
  wineserver -k >/dev/null 2>&1 </dev/null || true
}
