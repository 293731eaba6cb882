#!/usr/bin/env bash
# Shows the question the agent asks about a site it does not know on a real
# notification server, so that a person can read it:
#
#   scripts/question-screenshot.sh [OUT_DIR]   (default: build/question-screenshot)
#
# It starts Xvfb, a private session bus, xfce4-notifyd and the agent (BIN,
# default build/zavivede, on a free port, in LANG, default pt_BR.UTF-8), sends
# the agent a page's request of an unknown HTTPS site, and writes
# OUT_DIR/question.png (the screen with the question); then it clicks the
# question's first button (allow) and writes OUT_DIR/answered.png, and prints
# what the page was answered and what the agent kept. Everything it starts runs
# with a HOME and XDG folders of its own and is ended when it ends. It
# installs the Debian packages it needs; it is not part of `make test`.
out=$(realpath -m "${1:-build/question-screenshot}")
source "$(dirname "$0")/../bench/lib.sh"

bin=${BIN:-$BUILD_DIR/zavivede}
width=800
height=600
bench_need Xvfb:xvfb xdotool:xdotool import:imagemagick xdpyinfo:x11-utils dbus-daemon:dbus-daemon \
  fc-list:fonts-dejavu-core curl:curl
[[ -e /usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd ]] || bench_need xfce4-notifyd-missing:xfce4-notifyd
[[ -x $bin ]] || { echo "no agent at $bin (make build first)" >&2; exit 1; }

bench_work
WAIT_SECONDS=20
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$out"
chmod 700 "$XDG_RUNTIME_DIR"

bench_display "$width" "$height"
bench_desktop_bus

/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd >"$work/notifyd.log" 2>&1 &
bench_pids+=($!)
has_server() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Notifications | grep -q 'boolean true'
}
wait_for has_server

port=$(free_port)
LANG=${LANG_SHOWN:-pt_BR.UTF-8} KX_VIRODI_API_PORT=$port "$bin" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
bench_pids+=($agent)
wait_port "$port"

# A page of a site nobody decided about, as a browser sends its fetch.
curl -s -o "$work/reply.txt" -w '%{http_code}' -H 'Origin: https://loja.exemplo.com.br' \
  -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors' -H 'Sec-Fetch-Dest: empty' \
  "http://127.0.0.1:$port/check-request-certificate?pedido=1" >"$work/status.txt" &
page=$!
# The agent's line in either language of its own.
wait_for grep -qE 'asking the user|perguntando ao usuário' "$work/agent.err"
sleep 2
import -window root "$out/question.png"

# The question's first button, "Permitir": xfce4-notifyd shows it at the top
# right of the screen; a click there answers as the user does.
button=$(xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null | head -n1)
if [[ -n $button ]]; then
  eval "$(xdotool getwindowgeometry --shell "$button")"
  echo "the notification's window: ${WIDTH}x${HEIGHT} at ${X},${Y}"
  # The buttons sit at the bottom right, "Permitir" left of "Recusar".
  xdotool mousemove $((X + WIDTH - 149)) $((Y + HEIGHT - 31)) click 1
fi
wait "$page" || true
echo "the page was answered $(cat "$work/status.txt"): $(cat "$work/reply.txt")"
import -window root "$out/answered.png"
echo "agent log:"
cat "$work/agent.err"
echo "kept: $(cat "$XDG_CONFIG_HOME/zavivede/sites" 2>/dev/null | grep -v '^#')"
