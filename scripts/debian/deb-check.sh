#!/usr/bin/env bash
# The packages of `make deb` on this machine's own nginx: installs them with
# apt, checks that the module is enabled and that `nginx -t` passes, takes a
# visitor through the installed nginx and module (the journey of
# scripts/debian/debian-nginx-check.sh, then a real nginx that loads the module
# the way /etc/nginx/nginx.conf does, through modules-enabled, across a reload,
# and over HTTP/3 where that nginx has it), checks the tool against what that
# nginx did, removes the module's package
# (nginx's configuration must still test good and an nginx must still start),
# purges it (nothing of it left), purges what apt installed for it, and leaves
# the machine's nginx configuration as it found it.  Root only; starts no
# service: policy-rc.d says "not now" to the package's reload trigger, and the
# nginx started here has a configuration, port, pid file and logs of its own
# in a temporary folder.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
deb="$top/build/deb"
pkgs=(libnginx-mod-http-vantorell vantorell-check)
so=/usr/lib/nginx/modules/ngx_http_vantorell_module.so
enabled=/etc/nginx/modules-enabled/50-mod-http-vantorell.conf
available=/usr/share/nginx/modules-available/mod-http-vantorell.conf
example=/usr/share/doc/libnginx-mod-http-vantorell/examples/vantorell-data.json
say() { echo "deb-check: $*"; }
fail() { say "FAIL: $*" >&2; exit 1; }
# installed, or removed with its configuration left
present() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'; }

[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes packages"
for p in "${pkgs[@]}"; do
  if present "$p"; then
    fail "$p is already installed here; this check would change what the operator has"
  fi
done
module_deb=$(ls "$deb"/libnginx-mod-http-vantorell_*.deb 2>/dev/null | head -n 1)
tool_deb=$(ls "$deb"/vantorell-check_*.deb 2>/dev/null | head -n 1)
[ -n "$module_deb" ] && [ -n "$tool_deb" ] || fail "no packages in $deb: run make deb first"

# what nginx's configuration looks like now, to compare at the end, and which
# packages are installed: apt may pull in nginx itself for the module's ABI
snapshot() { [ ! -d /etc/nginx ] || find /etc/nginx -printf '%p %y %m %l\n' | sort; }
installed() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' | sort; }
before=$(snapshot)
packages_before=$(installed)
pulled_in=

run=$(mktemp -d /tmp/vantorell-deb-check.XXXXXX)
chmod 755 "$run"           # the workers (nobody) read the data file and pages
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

policy=
cleanup() {
  # a failed step must not leave an nginx running or the packages behind
  stop_nginx 2> /dev/null || true
  for p in "${pkgs[@]}"; do
    if present "$p"; then
      dpkg --purge "$p" > /dev/null 2>&1 || true
    fi
  done
  [ -z "$pulled_in" ] || apt-get purge -y -qq $pulled_in > /dev/null 2>&1 || true
  [ -z "$policy" ] || rm -f "$policy"
  rm -rf "$run"
}
trap cleanup EXIT
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\n# deb-check: no service starts or reloads while packages change\nexit 101\n' > "$policy"
  chmod 755 "$policy"
fi

# ---- an nginx of this check's own, configured as an operator would --------
# It loads its modules as Debian's nginx.conf does, from modules-enabled, so
# the link the package made is what loads the module.  With "on" its server
# runs the example data file's experiments over static pages.
write_conf() {
  local module=$1
  mkdir -p "$run/html" "$run/temp"
  : > "$run/access.log"
  printf 'page %s\n' promo > "$run/html/promo"
  printf 'variation %s\n' 1 > "$run/html/experiment_101_variation_1"
  printf 'variation %s\n' 2 > "$run/html/experiment_101_variation_2"
  # the example data file the package ships, while it is installed
  if [ "$module" = on ]; then
    cp "$example" "$run/data.json"
  fi
  chmod -R a+rX "$run"
  {
    echo "include /etc/nginx/modules-enabled/*.conf;"
    echo "worker_processes 1;"
    echo "pid $run/nginx.pid;"
    echo "error_log $run/error.log notice;"
    echo "events { worker_connections 64; }"
    echo "http {"
    if [ "$module" = on ]; then
      # what the module decided, as an exposure log would write it, the
      # location the request ended in, and the cookies as nginx joined them
      echo '  log_format vars "$server_protocol|$uri|$vantorell_visitor_code|$vantorell_visitor_new|$vantorell_experiments|$vantorell_experiment|$vantorell_variation|$http_cookie";'
      echo "  access_log $run/access.log vars;"
    else
      echo "  access_log off;"
    fi
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $run/temp/$t;"; done
    echo "  server {"
    echo "    listen 127.0.0.1:$port;"
    if [ "$module" = on ] && [ -n "$quic_port" ]; then
      echo "    listen 127.0.0.1:$quic_port quic;"
      echo "    ssl_certificate $run/cert.pem;"
      echo "    ssl_certificate_key $run/key.pem;"
    fi
    echo "    root $run/html;"
    if [ "$module" = on ]; then
      echo "    vantorell_module on;"
      echo "    vantorell_data_file $run/data.json;"
    fi
    echo "  }"
    echo "}"
  } > "$run/nginx.conf"
}

nginx_pid() { cat "$run/nginx.pid" 2> /dev/null || true; }
worker_pids() { pgrep -P "$(nginx_pid)" | sort | tr '\n' ' '; }

start_nginx() {
  nginx -c "$run/nginx.conf" || fail "nginx did not start: $(tail -n 5 "$run/error.log" 2> /dev/null)"
  for _ in $(seq 100); do
    [ -n "$(worker_pids)" ] && curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  fail "nginx started but does not answer on 127.0.0.1:$port"
}

stop_nginx() {
  local pid
  pid=$(nginx_pid)
  [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || return 0
  kill -QUIT "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid"
  fail "nginx did not stop on QUIT"
}

# the body of a page, with the cookie jar; fails on anything but a 200
page() {
  local status
  status=$(curl -s -o "$run/body" -w '%{http_code}' -b "$run/jar" -c "$run/jar" \
             "http://127.0.0.1:$port$1") || fail "curl $1"
  [ "$status" = 200 ] || fail "$1 answered $status"
  cat "$run/body"
}

# /promo with each line of $2 as a Cookie field of its own, over what the
# arguments after it tell curl (the URL's start is $1); leaves the body in
# $run/body, the headers in $run/headers, the access log's line in
# $run/logged, and the HTTP version curl spoke in $version
visit() {
  local base=$1 cookies=$2 line out status
  shift 2
  local -a lines=() headers=()
  [ -z "$cookies" ] || mapfile -t lines <<< "$cookies"
  for line in "${lines[@]}"; do headers+=(-H "Cookie: $line"); done
  : > "$run/access.log"
  out=$(curl -s --max-time 20 -o "$run/body" -D "$run/headers" -w '%{http_code} %{http_version}' \
          "$@" "${headers[@]}" "$base/promo") || fail "curl $base/promo with Cookie: ${lines[*]}"
  read -r status version <<< "$out"
  [ "$status" = 200 ] || fail "$base/promo with Cookie: ${lines[*]} answered $status"
  # nginx writes the line once the response is out: wait for it
  for _ in $(seq 50); do [ -s "$run/access.log" ] && break; sleep 0.1; done
  cp "$run/access.log" "$run/logged"
  [ "$(wc -l < "$run/logged")" -eq 1 ] || fail "the access log has not one line for /promo: $(cat "$run/logged")"
}

# the visit above was visitor $1 (new: $2) in variation $3 of experiment 101:
# its page, its code in the refreshed cookie, and the variables, over the
# protocol $4 ($server_protocol) that curl spoke as $5; $6 is the Cookie
# fields sent, one a line
seen_as() {
  local code=$1 new=$2 variation=$3 protocol=$4 spoken=$5 cookies=$6 set_code want
  [ "$version" = "$spoken" ] || fail "curl spoke HTTP/$version, not HTTP/$spoken"
  [ "$(cat "$run/body")" = "variation $variation" ] \
    || fail "over $protocol with Cookie: $cookies the visitor saw \"$(cat "$run/body")\", not variation $variation"
  set_code=$(sed -n 's/^[Ss]et-[Cc]ookie: vantorellVisitorCode=\([^;]*\).*/\1/p' "$run/headers" | tr -d '\r')
  [ "$set_code" = "$code" ] || fail "over $protocol with Cookie: $cookies the visitor's cookie became \"$set_code\", not $code"
  # nginx joins a request's Cookie fields with "; ", in the order sent
  want="$protocol|/experiment_101_variation_$variation|$code|$new|101=$variation|101|$variation|${cookies//$'\n'/; }"
  [ -n "$cookies" ] || want="${want%|}|-"
  [ "$(cat "$run/logged")" = "$want" ] \
    || fail "over $protocol the access log wrote \"$(cat "$run/logged")\", not \"$want\""
}

# Browsers send the site's other cookies in the same field, and a client may
# split them over several Cookie fields (HTTP/2 and HTTP/3 clients may send
# one a cookie): the visitor is still the same one, with the same variation
# and the same code in the refreshed cookie.  One case per line; a case of
# several lines is several Cookie fields.
among_other_cookies() {
  local protocol=$1 spoken=$2 base=$3 cookies
  shift 3
  local -a cases=("a=1; vantorellVisitorCode=$code; b=2"
                  "a=1; b=2; vantorellVisitorCode=$code"
                  "vantorellVisitorCode=$code; a=1"
                  "a=1"$'\n'"vantorellVisitorCode=$code; b=2"
                  "a=1"$'\n'"vantorellVisitorCode=$code"$'\n'"b=2")
  for cookies in "${cases[@]}"; do
    visit "$base" "$cookies" "$@"
    seen_as "$code" 0 "${first#variation }" "$protocol" "$spoken" "$cookies"
  done
}

# HTTP/3 where this nginx has it (Debian 13's does, Debian 12's does not), on
# a UDP port of its own, with a certificate made for this check
quic_port=
http3_setup() {
  local features
  # read whole: grep -q stopping early would fail the pipeline with SIGPIPE
  [[ "$(nginx -V 2>&1)" == *--with-http_v3_module* ]] || return 0
  features=$(curl -V | sed -n 's/^Features: //p')
  [[ " $features " == *" HTTP3 "* ]] \
    || fail "this nginx has HTTP/3 and this curl does not (its features: $features)"
  command -v openssl > /dev/null || fail "the HTTP/3 check makes its certificate with openssl: not installed"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
      -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
      -keyout "$run/key.pem" -out "$run/cert.pem" > "$run/openssl.log" 2>&1 \
    || { cat "$run/openssl.log"; fail "openssl req: no certificate for HTTP/3"; }
  quic_port=$(python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
}

no_alarm_in_log() {
  ! grep -E '\[(alert|crit|emerg)\]' "$run/error.log" || fail "the error log has the lines above"
}

export DEBIAN_FRONTEND=noninteractive

say "installing $(basename "$module_deb") and $(basename "$tool_deb")"
apt-get install -y -qq --no-install-recommends "$module_deb" "$tool_deb" > "$deb/check-install.log" 2>&1 \
  || { tail -n 30 "$deb/check-install.log"; fail "apt-get install"; }

pulled_in=$(comm -13 <(echo "$packages_before") <(installed) | grep -vxF -e "${pkgs[0]}" -e "${pkgs[1]}" | tr '\n' ' ' || true)
[ -z "$pulled_in" ] || say "apt installed for them: $pulled_in (purged at the end)"

# apt must refuse the module with any other nginx: it depends on the ABI that
# this nginx provides, and on no other
abi=$(dpkg-query -W -f='${Provides}' nginx | grep -o 'nginx-abi-[^ ,]*' || true)
[ -n "$abi" ] || fail "the installed nginx provides no nginx-abi-*"
[ "$(dpkg-deb -f "$module_deb" Depends | grep -o 'nginx-abi-[^ ,]*')" = "$abi" ] \
  || fail "$(basename "$module_deb") does not depend on $abi alone: $(dpkg-deb -f "$module_deb" Depends)"

[ -f "$so" ] || fail "$so is missing"
[ "$(readlink "$enabled")" = "$available" ] || fail "$enabled does not link to $available"
nginx -t -q || fail "nginx -t with the module enabled"
# from a file: grep -q would stop reading at the line, and nginx, still
# writing the rest of its configuration, would die of SIGPIPE and fail the
# pipeline
nginx -T > "$run/nginx-T" 2> /dev/null || fail "nginx -T"
grep -q '^load_module modules/ngx_http_vantorell_module.so;' "$run/nginx-T" \
  || fail "nginx -T does not show the module's load_module"
vantorell-check --help > /dev/null 2>&1 || vantorell-check 2>&1 | grep -q 'vantorell-check' \
  || fail "vantorell-check does not run"
man -w vantorell-check > /dev/null || fail "no manual page for vantorell-check"
[ -f "$example" ] || fail "the package has no example data file at $example"

say "a visitor through /usr/sbin/nginx and the installed module"
(cd "$top" && VANTORELL_NGINX=/usr/sbin/nginx VANTORELL_MODULE="$so" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration/test_outcome.py::test_a_visitors_journey) \
  || fail "the visitor's journey"

http3_setup
say "a visitor through an nginx that loads the module from modules-enabled, across a reload"
write_conf on
start_nginx
first=$(page /promo)
case "$first" in
  "variation 1"|"variation 2") ;;
  *) fail "/promo answered \"$first\", not a variation of experiment 101" ;;
esac
code=$(awk '$6 == "vantorellVisitorCode" {print $7}' "$run/jar")
[ ${#code} -eq 16 ] || fail "no visitor code cookie after /promo (cookie: \"$code\")"
workers=$(worker_pids)
nginx -c "$run/nginx.conf" -s reload || fail "nginx -s reload"
for _ in $(seq 100); do
  now=$(worker_pids)
  [ -n "$now" ] && [ "$now" != "$workers" ] && break
  sleep 0.1
done
[ "$(worker_pids)" != "$workers" ] || fail "the reload started no new worker"
again=$(page /promo)
[ "$again" = "$first" ] || fail "after the reload the visitor saw \"$again\", before \"$first\""
[ "$(awk '$6 == "vantorellVisitorCode" {print $7}' "$run/jar")" = "$code" ] \
  || fail "the visitor's code changed across the reload"
say "visitor $code saw \"$first\" before and after the reload"

say "the visitor's code among other cookies"
among_other_cookies HTTP/1.1 1.1 "http://127.0.0.1:$port"

if [ -z "$quic_port" ]; then
  say "HTTP/3: not in this nginx"
else
  h3=(--http3-only --cacert "$run/cert.pem")
  say "HTTP/3: a new visitor, on 127.0.0.1:$quic_port (QUIC)"
  visit "https://127.0.0.1:$quic_port" "" "${h3[@]}"
  new_code=$(cut -d'|' -f3 "$run/logged")
  [ ${#new_code} -eq 16 ] || fail "over HTTP/3 a new visitor got no code: $(cat "$run/logged")"
  new_variation=$(cut -d'|' -f7 "$run/logged")
  # the variation the code's number picks, as nginx does over HTTP/1.1
  location=$(vantorell-check explain "$run/data.json" http://127.0.0.1/promo --code "$new_code" --format json |
               python3 -c 'import json, sys; print(json.load(sys.stdin)["location"])') \
    || fail "vantorell-check explain"
  [ "$location" = "/experiment_101_variation_$new_variation" ] \
    || fail "over HTTP/3 nginx sent $new_code to variation $new_variation, explain to \"$location\""
  seen_as "$new_code" 1 "$new_variation" HTTP/3.0 3 ""
  say "HTTP/3: visitor $new_code got its cookie and \"variation $new_variation\""
  say "HTTP/3: the visitor's code among other cookies"
  among_other_cookies HTTP/3.0 3 "https://127.0.0.1:$quic_port" "${h3[@]}"
  say "HTTP/3: visitor $code saw \"$first\" with its cookie in one Cookie field and in several"
fi
no_alarm_in_log
stop_nginx

say "vantorell-check agrees with the installed nginx"
# the example's second experiment has weights summing to 0.67: a warning
status=0
vantorell-check lint "$run/data.json" > "$run/lint.txt" || status=$?
[ "$status" -eq 1 ] || { cat "$run/lint.txt"; fail "lint of the example exited $status, not 1 (warnings)"; }
location=$(vantorell-check explain "$run/data.json" http://127.0.0.1/promo --code "$code" --format json |
             python3 -c 'import json, sys; print(json.load(sys.stdin)["location"])') \
  || fail "vantorell-check explain"
[ "$location" = "/experiment_101_variation_${first#variation }" ] \
  || fail "explain sends $code to \"$location\", nginx served \"$first\""

say "removing the module's package"
apt-get remove -y -qq "${pkgs[@]}" > "$deb/check-remove.log" 2>&1 \
  || { tail -n 30 "$deb/check-remove.log"; fail "apt-get remove"; }
[ ! -e "$so" ] || fail "$so is still there after remove"
nginx -t -q || fail "nginx -t after the module's package was removed"
say "nginx starts and serves without the module"
write_conf off
start_nginx
[ "$(page /promo)" = "page promo" ] || fail "without the module /promo is not the page itself"
no_alarm_in_log
stop_nginx

say "purging"
# apt knows a package of a local file only while it is installed: dpkg purges
dpkg --purge "${pkgs[@]}" > "$deb/check-purge.log" 2>&1 \
  || { tail -n 30 "$deb/check-purge.log"; fail "dpkg --purge"; }
for p in "${pkgs[@]}"; do ! present "$p" || fail "$p is still known to dpkg after purge"; done
if [ -n "$pulled_in" ]; then
  say "purging what apt installed for them"
  apt-get purge -y -qq $pulled_in > "$deb/check-purge-deps.log" 2>&1 \
    || { tail -n 30 "$deb/check-purge-deps.log"; fail "apt-get purge $pulled_in"; }
  pulled_in=
fi
left=$(find /etc/nginx /usr/lib/nginx /usr/share/nginx /usr/bin /usr/share/man/man1 \
         /usr/share/doc \( -name '*vantorell*' \) -print 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
[ "$(snapshot)" = "$before" ] || { diff <(echo "$before") <(snapshot) >&2 || true; fail "/etc/nginx differs from before"; }
say "ok"
