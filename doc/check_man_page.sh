#!/bin/sh
# Renders a manual page as man would show it and fails on any warning:
# groff prints warnings on standard error and still exits 0. Then man -l must
# show it too, as an operator would read it.
set -eu
page=$1
[ -s "$page" ] || { echo "no page at $page" >&2; exit 1; }
warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi
if command -v man >/dev/null; then
  shown=$(MANWIDTH=80 MANPAGER=cat man -l "$page")
  case $shown in
    *NAME*DESCRIPTION*) ;;
    *) echo "man -l $page shows no NAME and DESCRIPTION" >&2; exit 1 ;;
  esac
fi
