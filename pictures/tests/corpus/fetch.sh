#!/bin/bash
# Gets the corpus files again from their Debian packages, as MANIFEST.tsv names
# them (file, package, version, path in the package). A package served in
# another version is said so; its file is taken all the same.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
tail -n +2 "$here/MANIFEST.tsv" | cut -f2 | sort -u | while read -r pkg; do
  apt-get download "$pkg" >/dev/null
  mkdir -p "x/$pkg"
  dpkg-deb -x "$pkg"_*.deb "x/$pkg"
done
tail -n +2 "$here/MANIFEST.tsv" | while IFS=$'\t' read -r file pkg version path; do
  got=$(dpkg-deb -f "$pkg"_*.deb Version)
  [ "$got" = "$version" ] || echo "$pkg: $got served, $version listed" >&2
  mkdir -p "$here/$(dirname "$file")"
  cp "x/$pkg$path" "$here/$file"
done
