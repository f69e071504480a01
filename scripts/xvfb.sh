# Sourced by the scripts that need an X server: starts Xvfb on a free display.
kx_start_xvfb() {
    local fifo
    fifo="$(mktemp -u)"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    KX_XVFB_PID=$!
    local display
    read -r -t 20 display <"$fifo" || { echo "Xvfb did not start." >&2; rm -f "$fifo"; return 1; }
    rm -f "$fifo"
    export DISPLAY=":$display"
    export QT_QPA_PLATFORM=xcb
    # A desktop session provides a private runtime folder; without one Qt warns
    # and makes its own in the temporary folder, where it stays.
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
        KX_XVFB_RUNTIME_DIR="$(mktemp -d)"
        export XDG_RUNTIME_DIR="$KX_XVFB_RUNTIME_DIR"
    fi
}

# Stops the Xvfb that kx_start_xvfb started and waits until it is gone; always
# succeeds, so that it can end any exit trap.
kx_stop_xvfb() {
    if [ -n "${KX_XVFB_PID:-}" ]; then
        kill "$KX_XVFB_PID" 2>/dev/null || true
        wait "$KX_XVFB_PID" 2>/dev/null || true
        KX_XVFB_PID=""
    fi
    if [ -n "${KX_XVFB_RUNTIME_DIR:-}" ]; then
        rm -rf "$KX_XVFB_RUNTIME_DIR" || true
        KX_XVFB_RUNTIME_DIR=""
    fi
    return 0
}
