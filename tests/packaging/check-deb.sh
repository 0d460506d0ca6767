#!/usr/bin/env bash
# Builds the Debian package of a build folder and checks what it holds.
# Usage: check-deb.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
cpack="$(dirname "$cmake")/cpack"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$out" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || {
  cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)

fail() { echo "FAIL: $*"; exit 1; }
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/quenfall-gateway ./usr/lib/systemd/system/quenfall-gateway.service \
            ./etc/quenfall-gateway/config.json ./usr/share/doc/quenfall-gateway/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
grep -q '^-rwxr-xr-x .* ./usr/bin/quenfall-gateway$' <<<"$contents" || fail "the gateway is not executable"

[ "$(dpkg-deb -f "$deb" Package)" = quenfall-gateway ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libgrpc++ libhiredis libstdc++6 adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -e "$deb" "$out/control"
grep -qx /etc/quenfall-gateway/config.json "$out/control/conffiles" || fail "config.json is not a conffile"
[ -x "$out/control/postinst" ] || fail "no postinst"
grep -q 'adduser --system' "$out/control/postinst" || fail "postinst does not make the service user"

dpkg-deb -x "$deb" "$out/root"
unit="$out/root/usr/lib/systemd/system/quenfall-gateway.service"
for line in 'Type=exec' 'User=quenfall' 'KillSignal=SIGTERM' 'Restart=on-failure' 'LimitNOFILE=1048576' \
            'ExecStart=/usr/bin/quenfall-gateway -config-dir /etc/quenfall-gateway/'; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
# The sample config: a listen address, and more than one central API call at a time.
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["serverHandler"]["address"]; assert c["external"]["grpc"]["maxConcurrentCalls"] > 1' \
  "$out/root/etc/quenfall-gateway/config.json" || fail "sample config.json"
echo "package ok: $(basename "$deb")"
