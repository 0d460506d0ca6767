#!/usr/bin/env bash
# Builds the gateway's container image from this machine's own files, as no
# base image can be pulled: the release binary, the shared libraries it
# loads (as ldd names them), the CA certificates, a passwd and group with the
# non-root user, and /etc/quenfall-gateway with the sample configuration.
# Writes an OCI archive and prints what fills the image.
#
# Usage: packaging/build-image.sh BINARY OUT.tar [NAME:TAG]
#   BINARY  the release gateway (build/release/quenfall-gateway)
#   OUT.tar the OCI archive written; load it with
#           skopeo copy oci-archive:OUT.tar docker-daemon:NAME:TAG, podman load -i OUT.tar
# Buildah keeps its storage in a folder of its own beside OUT.tar, removed at
# the end, so nothing is left in /var/lib/containers.
set -euo pipefail
binary=$1
out=$2
name=${3:-quenfall-gateway:$("$binary" -version | awk '{print $2}')}
here=$(cd "$(dirname "$0")" && pwd)

# The service user; numeric so that Kubernetes' runAsNonRoot can check it.
uid=10001

work=$(mktemp -d "$(dirname "$(realpath -m "$out")")/image.XXXXXX")
cleanup() {
  buildah "${storage[@]}" rm -a >/dev/null 2>&1 || true
  buildah "${storage[@]}" rmi -a -f >/dev/null 2>&1 || true
  rm -rf "$work"
}
storage=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)
trap cleanup EXIT

root=$work/root
# Debian's merged /usr: /lib and /lib64 are links into /usr.
mkdir -p "$root"/usr/{bin,lib,lib64} "$root"/etc/ssl/certs "$root"/etc/quenfall-gateway "$root"/tmp
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
chmod 1777 "$root/tmp"

install -m 0755 "$binary" "$root/usr/bin/quenfall-gateway"
strip --strip-unneeded "$root/usr/bin/quenfall-gateway"
# Every library the loader maps, the loader itself included (the line
# without "=>"); linux-vdso has no file.
ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | sort -u |
  while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done

# Trust for the backends' TLS: OpenSSL's default file and folder, and gRPC's.
cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
mkdir -p "$root/usr/lib/ssl"
ln -s /etc/ssl/certs/ca-certificates.crt "$root/usr/lib/ssl/cert.pem"
ln -s /etc/ssl/certs "$root/usr/lib/ssl/certs"

cat >"$root/etc/passwd" <<EOF
root:x:0:0:root:/root:/usr/sbin/nologin
quenfall:x:$uid:$uid:quenfall-gateway:/nonexistent:/usr/sbin/nologin
EOF
cat >"$root/etc/group" <<EOF
root:x:0:
quenfall:x:$uid:
EOF
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"

# The sample configuration, its admin listener on every address so that a
# kubelet or a load balancer can reach /readyz; the keys are mounted here.
python3 - "$here/config.json" "$root/etc/quenfall-gateway/config.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["admin"]["address"] = "0.0.0.0:9090"
with open(sys.argv[2], "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
PY
install -m 0644 "$here/logger.json" "$root/etc/quenfall-gateway/logger.json"
chmod 0644 "$root/etc/quenfall-gateway/config.json"

ctr=$(buildah "${storage[@]}" from --quiet scratch)
buildah "${storage[@]}" copy --quiet "$ctr" "$root/" / >/dev/null
member_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["serverHandler"]["address"].rsplit(":",1)[1])' \
  "$here/config.json")
buildah "${storage[@]}" config \
  --user "$uid:$uid" \
  --workingdir /etc/quenfall-gateway \
  --entrypoint '["/usr/bin/quenfall-gateway", "-config-dir", "/etc/quenfall-gateway/", "-log-config", "/etc/quenfall-gateway/logger.json"]' \
  --cmd '' \
  --port "$member_port/tcp" --port 9090/tcp \
  --stop-signal SIGTERM \
  --label org.opencontainers.image.title=quenfall-gateway \
  --label org.opencontainers.image.version="$("$binary" -version | awk '{print $2}')" \
  "$ctr"
rm -f "$out"
buildah "${storage[@]}" commit --quiet --format oci --rm "$ctr" "oci-archive:$out:$name" >/dev/null

echo "image $name in $out; what fills it (uncompressed):"
(cd "$root" && du -sb usr/bin/quenfall-gateway usr/lib usr/lib64 etc | sort -rn)
du -sb "$root" | awk '{printf "total %.1f MB\n", $1 / 1e6}'
