# Sourced by everything that runs Windows programs under Wine: a private
# prefix, quiet Wine, no Mono or Gecko prompts. Wine's server inherits the
# standard streams of the first program, so callers send them to files.
: "${QRV_WINEPREFIX:?set QRV_WINEPREFIX to a folder under the build tree}"
export WINEPREFIX="$QRV_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# Creates the prefix once; later calls only check it is there.
qrv_wine_prefix_ready() {
  if [ ! -f "$WINEPREFIX/.qrv-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >"$WINEPREFIX/wineboot.log" 2>&1 </dev/null || return 1
    wineserver -w >/dev/null 2>&1 </dev/null
    touch "$WINEPREFIX/.qrv-ready"
  fi
}

# Ends this prefix's server and everything it runs, and nothing else.
qrv_wine_stop() {
  wineserver -k >/dev/null 2>&1 </dev/null || true
}
