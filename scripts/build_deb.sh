#!/usr/bin/env bash
# Builds the Debian package of folvane into DIR and prints its path.
#
#   scripts/build_deb.sh DIR [BUILD_DIR]
#
# BUILD_DIR (default DIR/build) is the CMake build directory to build the
# Release binary in; an existing Release build is reused as it is.
#
# The package holds what cmake --install puts under /usr (the binary as
# /usr/bin/folvane, the manual page, the snippets and units as examples),
# the snippets where each web server looks for them, as configuration
# files (/etc/lighttpd/conf-available/50-folvane.conf and
# 50-folvane-fastcgi.conf, /etc/apache2/conf-available/folvane.conf,
# folvane-fastcgi.conf and folvane-fcgid.conf, /etc/nginx/snippets/
# folvane.conf and folvane-fastcgi.conf), and the systemd units of the
# FastCGI socket, /lib/systemd/system/folvane.socket and folvane.service,
# which nothing enables. Its postinst makes /srv/dav owned by www-data; its
# prerm stops and disables the units on removal; its postrm disables the
# snippets on removal and, on purge, removes /srv/dav only when it is
# empty. Needs cmake, g++, libexpat1-dev, libsqlite3-dev and dpkg-dev.
set -euo pipefail

if (($# != 1 && $# != 2)); then
  echo "usage: $0 DIR [BUILD_DIR]" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=${2:-$out/build}
stage=$out/stage
rm -rf "$stage"

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFOLVANE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DFOLVANE_INSTALL_SNIPPETS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target folvane >/dev/null
DESTDIR=$stage cmake --install "$build" >/dev/null
strip "$stage/usr/bin/folvane"
install -d "$stage/lib/systemd/system"
install -m 0644 "$repo/packaging/systemd/folvane.socket" \
  "$repo/packaging/systemd/folvane.service" "$stage/lib/systemd/system/"
gzip -9n "$stage/usr/share/man/man8/folvane.8"

version=$(sed -n 's/^project(folvane VERSION \([0-9.]*\) .*/\1/p' \
  "$repo/CMakeLists.txt")
arch=$(dpkg --print-architecture)
mkdir -p "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: folvane
Version: $version
Architecture: $arch
Maintainer: folvane developers <folvane@localhost>
Section: httpd
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: libc6
Recommends: libpq5
Suggests: lighttpd | apache2 | nginx
Description: WebDAV server run as a CGI program or FastCGI responder
 folvane serves one directory tree over WebDAV (class 1 and 2) as a CGI
 program behind lighttpd, Apache httpd, or nginx with fcgiwrap, or as
 resident FastCGI workers: started by lighttpd or mod_fcgid, or by the
 systemd socket unit folvane.socket for nginx and Apache's mod_proxy_fcgi.
 Snippets for each serve /srv/dav at /dav; see folvane(8).
CONTROL
(cd "$stage" && find etc -type f | sed 's|^|/|' | LC_ALL=C sort) \
  >"$stage/DEBIAN/conffiles"
install -m 0755 "$repo/packaging/debian/postinst" \
  "$repo/packaging/debian/prerm" "$repo/packaging/debian/postrm" \
  "$stage/DEBIAN/"

deb=$out/folvane_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
