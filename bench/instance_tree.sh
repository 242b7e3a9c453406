#!/usr/bin/env bash
# The operator's alternative to `install`: lays out an instance by copying a
# skeleton tree and filling its values in with sed, mkdir for the empty
# directories, then the owner and modes. The skeleton is an instance made once
# by `install` with its values turned back into %%%NAME%%% tokens
# (bench/run.sh makes it with `instance_tree.sh --make-skeleton`).
#
#   instance_tree.sh SKELETON ROOT SERVERID SERVERNAME PORT USER DOCROOT JAVAHOME
#   instance_tree.sh --make-skeleton INSTANCE SKELETON ROOT SERVERID SERVERNAME PORT USER DOCROOT JAVAHOME
set -euo pipefail

if [ "$1" = --make-skeleton ]; then
  src=$2 skel=$3 root=$4 id=$5 name=$6 port=$7 user=$8 docroot=$9 java=${10}
  rm -rf "$skel"
  cp -a "$src" "$skel"
  # Longest values first, so a path is replaced before a name inside it.
  find "$skel" -type f -exec sed -i \
    -e "s|$docroot|%%%DOCROOT%%%|g" -e "s|$java|%%%JAVAHOME%%%|g" \
    -e "s|$root|%%%ROOT%%%|g" -e "s|$name|%%%SERVERNAME%%%|g" \
    -e "s|$id|%%%SERVERID%%%|g" -e "s|\\b$port\\b|%%%PORT%%%|g" {} +
  exit 0
fi

skel=$1 root=$2 id=$3 name=$4 port=$5 user=$6 docroot=$7 java=$8
inst=$root/$id
mkdir -p "$inst"
# Directories first (mkdir), then every file copied through sed.
(cd "$skel" && find . -mindepth 1 -type d) | while read -r d; do mkdir -p "$inst/$d"; done
(cd "$skel" && find . -type f) | while read -r f; do
  sed -e "s|%%%DOCROOT%%%|$docroot|g" -e "s|%%%JAVAHOME%%%|$java|g" \
      -e "s|%%%ROOT%%%|$root|g" -e "s|%%%SERVERNAME%%%|$name|g" \
      -e "s|%%%SERVERID%%%|$id|g" -e "s|%%%PORT%%%|$port|g" "$skel/$f" > "$inst/$f"
  chmod --reference="$skel/$f" "$inst/$f"
done
(cd "$skel" && find . -mindepth 1 -type d) | while read -r d; do chmod --reference="$skel/$d" "$inst/$d"; done
chown -R "$user" "$inst"
