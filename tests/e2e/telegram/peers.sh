#!/usr/bin/env bash
# Starts the Telegram-side peers of the tests on free loopback ports, and
# stops them by PID. Every start prints one line "PID PORT" once the peer
# accepts connections; its log goes to DIR.
#   peers.sh tinyproxy DIR             HTTP proxy that forwards only to loopback
#   peers.sh microsocks DIR            SOCKS5 proxy on loopback
#   peers.sh botapi DIR TOKEN [NAME]   the Bot API fixture (bot_api_fixture.js),
#                                      recording to DIR/botapi-requests.jsonl
#   peers.sh tls DIR                   a TLS server (openssl s_server) with a
#                                      fresh self-signed certificate for 127.0.0.1
#   peers.sh stop PID                  ends a peer started here and waits for it
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

wait_listening() {  # pid port
  for _ in $(seq 1 100); do
    if ! kill -0 "$1" 2>/dev/null; then
      echo "peer $1 ended before listening" >&2
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "peer $1 does not listen on port $2" >&2
  kill "$1" 2>/dev/null || true
  return 1
}

cmd=${1:?command}
case "$cmd" in
  tinyproxy)
    dir=${2:?dir}
    mkdir -p "$dir"
    port=$(free_port)
    printf '%s\n' '^127\.0\.0\.1$' '^localhost$' >"$dir/tinyproxy.filter"
    cat >"$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 600
Allow 127.0.0.1
MaxClients 100
LogLevel Info
Filter "$dir/tinyproxy.filter"
FilterType ere
FilterDefaultDeny Yes
DisableViaHeader Yes
CONF
    tinyproxy -d -c "$dir/tinyproxy.conf" </dev/null >>"$dir/tinyproxy.log" 2>&1 &
    pid=$!
    wait_listening "$pid" "$port"
    echo "$pid $port"
    ;;
  microsocks)
    dir=${2:?dir}
    mkdir -p "$dir"
    port=$(free_port)
    microsocks -i 127.0.0.1 -p "$port" </dev/null >>"$dir/microsocks.log" 2>&1 &
    pid=$!
    wait_listening "$pid" "$port"
    echo "$pid $port"
    ;;
  botapi)
    dir=${2:?dir}
    token=${3:?token}
    name=${4:-fixture_bot}
    mkdir -p "$dir"
    out="$dir/botapi.out"
    : >"$out"
    node "$here/bot_api_fixture.js" --token "$token" --username "$name" \
      --record "$dir/botapi-requests.jsonl" </dev/null >"$out" 2>>"$dir/botapi.log" &
    pid=$!
    port=
    for _ in $(seq 1 200); do
      port=$(sed -n 's/^PORT //p' "$out")
      [[ -n "$port" ]] && break
      kill -0 "$pid" 2>/dev/null || { echo "bot api fixture ended" >&2; exit 1; }
      sleep 0.05
    done
    [[ -n "$port" ]] || { echo "bot api fixture did not start" >&2; kill "$pid"; exit 1; }
    echo "$pid $port"
    ;;
  tls)
    dir=${2:?dir}
    mkdir -p "$dir"
    port=$(free_port)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
      -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
      -keyout "$dir/tls.key" -out "$dir/tls.crt" >>"$dir/tls.log" 2>&1
    openssl s_server -accept "127.0.0.1:$port" -cert "$dir/tls.crt" -key "$dir/tls.key" \
      -www -quiet </dev/null >>"$dir/tls.log" 2>&1 &
    pid=$!
    wait_listening "$pid" "$port"
    echo "$pid $port"
    ;;
  stop)
    pid=${2:?pid}
    kill "$pid" 2>/dev/null || exit 0
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
