#!/usr/bin/env bash
# Where the kernel refuses a user namespace (user.max_user_namespaces=0, a chroot), the namespace
# helpers the demo and the tests call (require_mount_namespace) must say so at once. util-linux
# 2.41's unshare, asked for --map-users or --map-groups there, fails but leaves its id-mapping
# helper child waiting for ever with what it inherited open, so a caller reading its output
# hangs. Here a stand-in unshare does just that (a child keeps the standard output it was given)
# for a normal user who has subordinate ids and newuidmap, named in copies of /etc/passwd,
# /etc/subuid and /etc/subgid bound over them in a private mount namespace.
# Usage: tests/lib/refused_namespace.sh
source "$(dirname "$0")/common.sh"
lib=$(realpath "$(dirname "$0")")
if [[ ${REFUSED_NAMESPACE_STAGE:-} != inside ]]; then
  ns=(unshare --mount --propagation private)
  [[ $(id -u) == 0 ]] || ns=(unshare --user --map-root-user --mount --propagation private)
  err=$("${ns[@]}" true 2>&1 </dev/null) || skip "cannot make a private mount namespace ($err)"
  REFUSED_NAMESPACE_STAGE=inside exec "${ns[@]}" bash "$0" "$@"
fi

for file in passwd group subuid subgid; do
  [[ -e /etc/$file ]] || skip "no /etc/$file to bind a copy over"
done
scratch=$(mktemp -d)
mount -t tmpfs -o mode=755 refused-namespace "$scratch" || fail "cannot mount a tmpfs"
uid=4242
cp /etc/passwd /etc/group "$scratch/"
echo "probe:x:$uid:$uid:probe:/nonexistent:/bin/bash" >>"$scratch/passwd"
echo "probe:x:$uid:" >>"$scratch/group"
echo "probe:200000:65536" >"$scratch/subuid"
cp "$scratch/subuid" "$scratch/subgid"
for file in passwd group subuid subgid; do
  mount --bind "$scratch/$file" "/etc/$file" || fail "cannot bind a copy over /etc/$file"
done

# The stand-ins: unshare as util-linux 2.41's on such a kernel (each call recorded), and
# newuidmap and newgidmap, which only need to be there.
mkdir "$scratch/bin"
cat >"$scratch/bin/unshare" <<SH
#!/bin/sh
echo "\$*" >>"$scratch/calls"
case " \$* " in
  *" --map-users="* | *" --map-groups="*) sleep 60 & ;;
esac
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
SH
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/newuidmap"
cp "$scratch/bin/newuidmap" "$scratch/bin/newgidmap"
chmod 755 "$scratch/bin/"*

# As the user probe (its own user namespace maps it; exec drops every capability), without
# CI, whose skip would be a failure instead.
start=$SECONDS
status=0
output=$(unshare --user --map-user="$uid" --map-group="$uid" -- env -u CI PATH="$scratch/bin:$PATH" \
  timeout 30 bash -c 'source "$0/common.sh"; echo "$(id -un)"; require_mount_namespace' "$lib" \
  2>&1 </dev/null) || status=$?
seconds=$((SECONDS - start))

expect_eq "who asked, and what require_mount_namespace said and how it ended, after $seconds s" \
  "probe
SKIP: not root, and cannot make a user namespace with a private mount namespace (unshare: unshare failed: Operation not permitted)
exit status 77" "$output
exit status $status"
((seconds < 10)) || fail "require_mount_namespace took $seconds s"
# The stand-in was asked, and never with an id mapping its helper would wait in.
[[ -s $scratch/calls ]] || fail "the stand-in unshare was never run"
! grep -e '--map-users\|--map-groups' "$scratch/calls" ||
  fail "unshare was asked for an id mapping after the kernel refused a user namespace"
echo "PASS: a refused user namespace is reported at once ($(wc -l <"$scratch/calls") calls of unshare)"
