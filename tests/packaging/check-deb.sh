#!/usr/bin/env bash
# Builds the Debian package of a build folder and checks what it holds.
# Usage: check-deb.sh CMAKE BUILD_DIR [FORTIFY: ON when the build fortifies libc calls]
set -euo pipefail
cmake=$1
build=$2
fortify=${3:-OFF}  # ON: the build fortifies libc calls (_FORTIFY_SOURCE)
cpack="$(dirname "$cmake")/cpack"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$out" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || {
  cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)

fail() { echo "FAIL: $*"; exit 1; }
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/quenfall-gateway ./usr/lib/systemd/system/quenfall-gateway.service \
            ./etc/quenfall-gateway/config.json ./etc/quenfall-gateway/logger.json ./etc/default/quenfall-gateway \
            ./usr/share/doc/quenfall-gateway/README.md ./usr/share/doc/quenfall-gateway/docs/configuration.md \
            ./usr/share/quenfall-gateway/monitoring/quenfall-gateway-alerts.yml \
            ./usr/share/quenfall-gateway/monitoring/quenfall-gateway-dashboard.json; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
grep -q '^-rwxr-xr-x .* ./usr/bin/quenfall-gateway$' <<<"$contents" || fail "the gateway is not executable"
grep -q '^-rw-r----- .* ./etc/default/quenfall-gateway$' <<<"$contents" || fail "/etc/default/quenfall-gateway is not 0640"

[ "$(dpkg-deb -f "$deb" Package)" = quenfall-gateway ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libgrpc++ libhiredis libstdc++6 adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -e "$deb" "$out/control"
for conffile in /etc/quenfall-gateway/config.json /etc/quenfall-gateway/logger.json /etc/default/quenfall-gateway; do
  grep -qx "$conffile" "$out/control/conffiles" || fail "$conffile is not a conffile"
done
for script in postinst prerm postrm; do
  [ -x "$out/control/$script" ] || fail "no $script"
done
grep -q 'adduser --system' "$out/control/postinst" || fail "postinst does not make the service user"

dpkg-deb -x "$deb" "$out/root"
# The packaged binary is hardened: PIE, full RELRO with BIND_NOW, the stack
# protector, and (in builds without sanitizers) fortified libc calls.
bin="$out/root/usr/bin/quenfall-gateway"
readelf -h "$bin" | grep -q 'Type: *DYN' || fail "the gateway is not position independent"
dynamic=$(readelf -d "$bin")
grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic" || fail "the gateway is not a PIE"
grep -Eq '\(BIND_NOW\)|FLAGS_1.* NOW' <<<"$dynamic" || fail "the gateway is not linked with BIND_NOW"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "the gateway has no RELRO segment"
symbols=$(readelf --dyn-syms -W "$bin")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "the gateway has no stack protector"
if [ "$fortify" = ON ]; then
  grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "the gateway calls no fortified libc function"
fi
unit="$out/root/usr/lib/systemd/system/quenfall-gateway.service"
for line in 'Type=exec' 'User=quenfall' 'KillSignal=SIGTERM' 'Restart=on-failure' 'LimitNOFILE=1048576' \
            'EnvironmentFile=-/etc/default/quenfall-gateway' \
            'ExecStart=/usr/bin/quenfall-gateway -config-dir /etc/quenfall-gateway/ -log-config /etc/quenfall-gateway/logger.json'; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
# The sample config: a listen address, and more than one central API call at a time.
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["serverHandler"]["address"]; assert c["external"]["grpc"]["maxConcurrentCalls"] > 1' \
  "$out/root/etc/quenfall-gateway/config.json" || fail "sample config.json"
if grep -v '^#' "$out/root/etc/default/quenfall-gateway" | grep -q .; then
  fail "/etc/default/quenfall-gateway sets something"
fi

# The shipped logger configuration loads and writes JSON lines at info and
# above: a start without config.json ends with one panic entry.
mkdir "$out/empty"
if (cd "$out/empty" && "$out/root/usr/bin/quenfall-gateway" -config-dir ./ \
      -log-config "$out/root/etc/quenfall-gateway/logger.json" 2>"$out/start.log"); then
  fail "a start without config.json went on"
fi
python3 - "$out/root/etc/quenfall-gateway/logger.json" "$out/start.log" <<'PY' || fail "logger.json: $(cat "$out/start.log")"
import json, sys
assert json.load(open(sys.argv[1]))["level"] == "info"
log = open(sys.argv[2]).read()
assert "Loading of logger config has been failed" not in log and "development mode" not in log
entries = [json.loads(line) for line in log.splitlines() if line.startswith("{")]
assert [(e["level"], e["msg"]) for e in entries] == [("panic", "Config: have no config files in [[config.json]]")], entries
PY

# Maintainer scripts, with stand-ins that write down how they were called
# for the commands the scripts call. Each runs from a copy that looks for a
# running systemd in a folder of the test's own, so that systemd runs or
# not as each case says (no mount namespace: a chroot or a container may
# not allow one).
S=quenfall-gateway.service
mkdir -p "$out/stubs/all" "$out/stubs/runtime"
for cmd in getent adduser chown chmod systemctl deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$out/calls" >"$out/stubs/all/$cmd"
  chmod +x "$out/stubs/all/$cmd"
  [ "$cmd" = deb-systemd-helper ] || ln -s "$out/stubs/all/$cmd" "$out/stubs/runtime/$cmd"
done
mkdir -p "$out/run-yes/systemd/system" "$out/run-no"
maint() {  # maint yes|no SCRIPT ARGS...: the commands it called, joined by |
  local systemd=$1 script=$2
  shift 2
  : >"$out/calls"
  sed "s|/run/systemd/system|$out/run-$systemd/systemd/system|g" "$out/control/$script" >"$out/maint.sh"
  env -u DPKG_ROOT PATH="$out/stubs/all:$PATH" sh -e "$out/maint.sh" "$@" >/dev/null
  paste -sd'|' "$out/calls"
}
base="getent passwd quenfall|chown root:quenfall /etc/quenfall-gateway|chmod 0750 /etc/quenfall-gateway"
base+="|chown root:quenfall /etc/default/quenfall-gateway|chmod 0640 /etc/default/quenfall-gateway"
base+="|deb-systemd-helper update-state $S"
while IFS=';' read -r systemd run want; do
  # shellcheck disable=SC2086  # the script and its arguments
  got=$(maint "$systemd" $run) || fail "$run (systemd running: $systemd) failed"
  [ "$got" = "$want" ] || fail "$run (systemd running: $systemd) called [$got], not [$want]"
done <<CASES
yes;postinst configure;$base|systemctl --system daemon-reload
yes;postinst configure 0.1.0;$base|systemctl --system daemon-reload|deb-systemd-invoke restart $S
no;postinst configure 0.1.0;$base
yes;prerm upgrade 0.1.0;
yes;prerm remove;deb-systemd-invoke stop $S|deb-systemd-helper disable $S
no;prerm remove;deb-systemd-helper disable $S
yes;postrm upgrade 0.1.0;
yes;postrm remove;systemctl --system daemon-reload
yes;postrm purge;deb-systemd-helper purge $S|systemctl --system daemon-reload
CASES

# The real deb-systemd-helper on the unpacked tree: removal takes out the
# link that an operator's "systemctl enable" made, purge the helper's record.
wants="$out/root/etc/systemd/system/multi-user.target.wants"
state="$out/root/var/lib/systemd/deb-systemd-helper-enabled/$S.dsh-also"
script() {
  DPKG_ROOT="$out/root" DPKG_MAINTSCRIPT_PACKAGE=quenfall-gateway PATH="$out/stubs/runtime:$PATH" \
    sh "$out/control/$1" "$2"
}
script postinst configure
[ -f "$state" ] || fail "postinst leaves no deb-systemd-helper record"
[ ! -e "$wants/$S" ] || fail "postinst enabled the service"
mkdir -p "$wants"
ln -s "/usr/lib/systemd/system/$S" "$wants/$S"
script prerm remove
[ ! -L "$wants/$S" ] || fail "removal leaves the service enabled"
script postrm purge
[ ! -e "$state" ] || fail "purge leaves the deb-systemd-helper record"
echo "package ok: $(basename "$deb")"
