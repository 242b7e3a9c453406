#!/usr/bin/env bash
# The operator's alternative to `coresetup` and `install`: lays a tree of new
# files over a server root with mkdir, sed, chmod and chown, from a skeleton
# in which every value of the run is a %%%NAME%%% token. The skeleton is made
# once from what the real program made (--make-skeleton), so the script lays
# out exactly the same paths, modes, owners and contents.
#
#   tree_script.sh --make-skeleton SOURCE PATHLIST SKELETON NAME=VALUE...
#       copies the paths listed in PATHLIST (relative to SOURCE, one a line)
#       with their modes and owners, then turns each VALUE back into its
#       token (longest values first, so a path goes before a name inside it)
#   tree_script.sh SKELETON TARGET USER NAME=VALUE...
#       lays the skeleton over TARGET with the tokens filled in, then hands
#       the paths the skeleton gives USER to USER and USER's group
set -euo pipefail

if [ "$1" = --make-skeleton ]; then
  src=$2 list=$3 skel=$4
  shift 4
  rm -rf "$skel" && mkdir -p "$skel"
  (cd "$src" && tar -c --no-recursion -T "$list") | (cd "$skel" && tar -x -p --same-owner)
  args=()
  while read -r pair; do
    args+=(-e "s|${pair#*=}|%%%${pair%%=*}%%%|g")
  done < <(for pair in "$@"; do printf '%s %s\n' "${#pair}" "$pair"; done | sort -rn | cut -d' ' -f2-)
  find "$skel" -type f -exec sed -i "${args[@]}" {} +
  exit 0
fi

skel=$1 target=$2 user=$3
shift 3
args=()
for pair in "$@"; do args+=(-e "s|%%%${pair%%=*}%%%|${pair#*=}|g"); done
cd "$skel"
find . -mindepth 1 -type d | while read -r d; do mkdir -p "$target/$d"; done
find . -type f | while read -r f; do
  sed "${args[@]}" "$f" > "$target/$f"
  chmod --reference="$f" "$target/$f"
done
find . -mindepth 1 -type d | while read -r d; do chmod --reference="$d" "$target/$d"; done
find . -mindepth 1 -user "$user" -print0 | (cd "$target" && xargs -0 -r chown "$user:")
