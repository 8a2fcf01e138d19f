#!/usr/bin/env bash
# make test-all, after make build and make unit: the integration suite against
# every release, then the module built apart against the newest release's
# sources for its binary (custom-check), then Debian's package.  A failing
# release does not hide the others: the run fails at its end.  A release whose
# sources are not at hand (fetch-nginx.sh's status 3: a clone without
# ../shared/nginx beside it) is named, and left out without failing the run.
#
# The Makefile gives, in the environment: BUILD (the build folder),
# NGINX_VERSIONS (the releases, oldest first), PYTHON (the interpreter with
# pytest) and MAKE (the make to build a release with).
set -uo pipefail

: "${BUILD:?run by make test-all: BUILD is not set}"
: "${NGINX_VERSIONS:?run by make test-all: NGINX_VERSIONS is not set}"
: "${PYTHON:?run by make test-all: PYTHON is not set}"
: "${MAKE:?run by make test-all: MAKE is not set}"

cd "$(dirname "$0")/.." || exit 1

status=0
tested=
missing=
for v in $NGINX_VERSIONS; do
  echo "== nginx $v"
  bash scripts/fetch-nginx.sh "$v" "$BUILD"; rc=$?
  if [ $rc -eq 3 ]; then missing="$missing $v"; continue; fi
  if [ $rc -ne 0 ] || ! $MAKE --no-print-directory NGINX_VERSION="$v" release; then
    status=1; continue
  fi
  echo "== integration tests, nginx $v"
  VANTORELL_NGINX="$BUILD/nginx-$v/sbin/nginx" \
  VANTORELL_MODULE="$BUILD/nginx-$v/modules/ngx_http_vantorell_module.so" \
    "$PYTHON" -m pytest -q -n auto tests/integration || status=1
  tested=$v
done
if [ -n "$tested" ]; then
  echo "== the module built apart for nginx $tested's binary (make NGINX_SRC=...)"
  $MAKE --no-print-directory NGINX_VERSION="$tested" custom-check || status=1
fi
echo "== Debian's nginx package with the module"
bash scripts/debian/debian-nginx-check.sh || status=1
if [ -n "$missing" ]; then
  echo "== NOT TESTED: nginx$missing: the sources are not at hand" \
       "(scripts/fetch-nginx.sh takes them from ../shared/nginx/ or NGINX_ARCHIVES=/path;" \
       "docs/building.md tells how to make them)"
fi
exit $status
