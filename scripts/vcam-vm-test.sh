#!/usr/bin/env bash
# vcam-vm-test.sh TEST_BINARY [ARGS...]: runs a static test program against a
# real v4l2loopback device. The machines we build on cannot load kernel
# modules, so this boots Debian's own kernel in a throw-away qemu guest with a
# tiny initramfs: busybox, the v4l2loopback module (built with DKMS) and its
# dependencies loaded with the set-up's options as /dev/video10, kmod's
# modprobe and modinfo over a /lib/modules tree, v4l2loopback-ctl, FFmpeg as
# a consumer of the field (with its 200-odd shared libraries, ~240 MB), and a
# pkexec stand-in that runs its command (the guest is root already).
#
# Exit status: the test's own inside the guest; 2 setup failure on the host;
# 3 no result from the guest. Needs root and the Debian 12 repositories; a
# user other than root gets "vcam-vm-test: skipped: ..." and status 0.
#
#   VCAM_ACCEL=auto|kvm|tcg  default auto: KVM where it can boot a stock kernel, else TCG
#   VCAM_TIMEOUT_S=600       whole-guest limit
#   VCAM_SKIP_INSTALL=1      no apt-get
#   VCAM_KEEP=1              keep the work folder (printed)
set -euo pipefail

ACCEL=${VCAM_ACCEL:-auto}
TIMEOUT_S=${VCAM_TIMEOUT_S:-600}
# As busybox sh in the guest reads them: insmod joins its arguments with
# plain spaces, so the quotes around the label must reach the kernel's parser.
MODPARAMS="devices=1 video_nr=10 'card_label=\"Merovane Virtual Camera\"' exclusive_caps=1 max_buffers=2"
# Heavy, and needed only here: kept out of install-deps.sh so that ordinary
# builds do not pay for a kernel and an emulator.
PKGS=(qemu-system-x86 linux-image-amd64 linux-headers-amd64 v4l2loopback-dkms v4l2loopback-utils
      busybox-static cpio kmod ffmpeg)

say() { printf '[vcam-vm %s] %s\n' "$(date +%T)" "$*" >&2; }
fail() { say "ERROR: $*"; exit 2; }

[ $# -ge 1 ] || fail "usage: $0 TEST_BINARY [ARGS...]"
if [ "$(id -u)" != 0 ]; then
  echo "vcam-vm-test: skipped: needs root (apt-get, dkms, the guest's kernel module)"
  exit 0
fi
TEST=$(readlink -f "$1"); shift
[ -f "$TEST" ] && [ -x "$TEST" ] || fail "$TEST is not an executable file"
T0=$SECONDS

if [ "${VCAM_SKIP_INSTALL:-0}" != 1 ]; then
  missing=()
  for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    # INITRD=No: the kernel's own initramfs is never booted here; DKMS still
    # builds the module for it.
    DEBIAN_FRONTEND=noninteractive INITRD=No apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends "${missing[@]}" >/tmp/vcam-vm-apt.log 2>&1 ||
      { tail -30 /tmp/vcam-vm-apt.log >&2; fail "apt-get install failed"; }
  fi
fi

# The kernel linux-image-amd64 stands for, not the host's (uname -r).
KVER=$(dpkg-query -W -f='${Depends}' linux-image-amd64 | sed -n 's/.*linux-image-\([^ ,]*\).*/\1/p')
[ -n "$KVER" ] && [ -e "/boot/vmlinuz-$KVER" ] || fail "no Debian kernel image (KVER='$KVER')"
if ! modinfo -k "$KVER" v4l2loopback >/dev/null 2>&1; then
  say "building v4l2loopback for $KVER"
  dkms autoinstall -k "$KVER" >&2 || true
  if ! modinfo -k "$KVER" v4l2loopback >/dev/null 2>&1; then
    V=$(dpkg-query -W -f='${Version}' v4l2loopback-dkms | sed 's/-[^-]*$//')
    dkms install "v4l2loopback/$V" -k "$KVER" >&2 || fail "dkms cannot build v4l2loopback $V"
  fi
fi

WORK=$(mktemp -d /tmp/vcam-vm.XXXXXX)
if [ "${VCAM_KEEP:-0}" = 1 ]; then say "work folder $WORK"; else trap 'rm -rf "$WORK"' EXIT; fi
R=$WORK/root
# /etc/modprobe.d and /etc/modules-load.d exist on every system with kmod
# and systemd; the set-up writes into them.
mkdir -p "$R"/{bin,usr/bin,dev,proc,sys,tmp,etc/modprobe.d,etc/modules-load.d,lib64,"lib/modules/$KVER/extra"}
cp /bin/busybox "$R/bin/busybox"

# A host program (and the libraries it loads) at the same path in the guest.
copy_in() { # $1 host file, $2 guest path
  mkdir -p "$R$(dirname "$2")"
  cp -L "$1" "$R$2"
  if readelf -l "$1" 2>/dev/null | grep -q 'program interpreter'; then
    ldd "$1" | grep -o '/[^ ]*' | while read -r lib; do
      [ -e "$R$lib" ] || { mkdir -p "$R$(dirname "$lib")"; cp -L "$lib" "$R$lib"; }
    done
  fi
}

# The module with its dependencies, leaves first, in a tree modprobe can use.
declare -A seen=()
ORDER=()
add_module() {
  local m=$1 d
  [ -n "${seen[$m]:-}" ] && return
  seen[$m]=1
  for d in $(modinfo -k "$KVER" -F depends "$m" | tr ',' ' '); do add_module "$d"; done
  cp "$(modinfo -k "$KVER" -F filename "$m")" "$R/lib/modules/$KVER/extra/$m.ko"
  ORDER+=("$m")
}
add_module v4l2loopback
for f in modules.builtin modules.builtin.modinfo modules.order; do
  [ -e "/lib/modules/$KVER/$f" ] && cp "/lib/modules/$KVER/$f" "$R/lib/modules/$KVER/"
done
depmod -b "$R" "$KVER" || fail "depmod for the guest tree"
say "kernel $KVER; modules ${ORDER[*]}; v4l2loopback-dkms $(dpkg-query -W -f='${Version}' v4l2loopback-dkms)"

KMOD=$(readlink -f "$(command -v kmod || echo /bin/kmod)")
copy_in "$KMOD" /usr/bin/modprobe
copy_in "$KMOD" /usr/bin/modinfo
copy_in "$(readlink -f /bin/bash)" /bin/bash
copy_in /usr/bin/v4l2loopback-ctl /usr/bin/v4l2loopback-ctl
copy_in "$(readlink -f /usr/bin/ffmpeg)" /usr/bin/ffmpeg
cp -L /lib64/ld-linux-x86-64.so.2 "$R/lib64/" 2>/dev/null || true
copy_in "$TEST" /test

cat >"$R/usr/bin/pkexec" <<'EOF'
#!/bin/sh
# stand-in for the privilege prompt: the guest runs everything as root
exec "$@"
EOF
KO=/lib/modules/$KVER/extra/v4l2loopback.ko
cat >"$R/bin/vcam-reload" <<EOF
#!/bin/sh
# a fresh device for tests that need one; the module stays busy for a moment
# after its last user closes it
for i in 1 2 3 4 5 6 7 8 9 10; do
  [ -d /sys/module/v4l2loopback ] || break
  rmmod v4l2loopback 2>/dev/null || sleep 0.2
done
[ ! -d /sys/module/v4l2loopback ] && insmod $KO $MODPARAMS
EOF
q() { local s=${1//\'/\'\\\'\'}; printf "'%s' " "$s"; }
ARGS=""
for a in "$@"; do ARGS+=$(q "$a"); done
cat >"$R/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin TERM=dumb  # a log on a serial line: no colours
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
echo "VCAM-GUEST kernel=\$(uname -r)"
for m in ${ORDER[*]}; do
  if [ "\$m" = v4l2loopback ]; then insmod $KO $MODPARAMS; else insmod /lib/modules/$KVER/extra/\$m.ko; fi ||
    echo "VCAM-INSMOD-FAILED \$m"
done
for d in /sys/devices/virtual/video4linux/*; do echo "device \${d##*/}: '\$(cat \$d/name)'"; done
cd /tmp
export VCAM_RELOAD=/bin/vcam-reload
timeout $((TIMEOUT_S - 30)) /test $ARGS
rc=\$?
dmesg | grep -i -E 'BUG|WARNING|Oops|list_(add|del) corruption' | tail -20
echo "VCAM-RESULT rc=\$rc"
sync
poweroff -f
EOF
chmod +x "$R/init" "$R/usr/bin/pkexec" "$R/bin/vcam-reload"
# Left uncompressed: with FFmpeg's libraries inside, gzip -1 made the whole
# run 47 s instead of 27 s (packing here, unpacking in the emulated guest).
(cd "$R" && find . | cpio -o -H newc --quiet) >"$WORK/initrd.cpio"

# Booting the uncompressed kernel (PVH entry) skips the slow decompressor.
KERNEL=/boot/vmlinuz-$KVER
if python3 - "$KERNEL" "$WORK/vmlinux" 2>/dev/null <<'PY'
import lzma, sys
d = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(lzma.LZMADecompressor().decompress(d[d.find(b'\xfd7zXZ\x00'):]))
PY
then KERNEL=$WORK/vmlinux; fi

boot() { # $1 kvm|tcg; console in $WORK/console-$1.log; true when the guest gave a result
  local opts
  if [ "$1" = kvm ]; then opts=(-accel kvm -cpu host); else opts=(-accel "tcg,thread=multi" -cpu max); fi
  say "booting with $1"
  timeout "$TIMEOUT_S" qemu-system-x86_64 "${opts[@]}" -m 1G -smp 2 -nodefaults -no-user-config \
    -display none -monitor none -serial "file:$WORK/console-$1.log" -no-reboot \
    -kernel "$KERNEL" -initrd "$WORK/initrd.cpio" -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    </dev/null >"$WORK/qemu-$1.log" 2>&1 || true
  grep -q 'VCAM-RESULT' "$WORK/console-$1.log"
}

# A nested PVM /dev/kvm (no VMX/SVM) never gets a stock kernel to /init.
kvm_usable() {
  [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }
}
used=""
if [ "$ACCEL" = kvm ] || { [ "$ACCEL" = auto ] && kvm_usable; }; then
  if boot kvm; then used=kvm; elif [ "$ACCEL" = kvm ]; then cat "$WORK/qemu-kvm.log" >&2; exit 3; fi
fi
if [ -z "$used" ] && boot tcg; then used=tcg; fi
CONSOLE=$WORK/console-${used:-tcg}.log
tr -d '\r' <"$CONSOLE" | sed -n '/VCAM-GUEST/,$p'
if [ -z "$used" ]; then
  say "no result from the guest"
  tail -30 "$CONSOLE" >&2
  cat "$WORK/qemu-tcg.log" >&2
  exit 3
fi
rc=$(tr -d '\r' <"$CONSOLE" | sed -n 's/^VCAM-RESULT rc=\([0-9]*\).*/\1/p' | tail -1)
say "accel $used, $((SECONDS - T0)) s in all, test exit status $rc"
exit "${rc:-3}"
