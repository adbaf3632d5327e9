#!/usr/bin/env bash
# The power-cut harness: the agent, master-sim and torvel-stub run inside a
# qemu guest (software emulation, no network) whose installation tree lives
# on a virtual data disk; the host cuts the power by killing qemu at random
# moments. After every reboot the guest checks what the cut left (the store
# passes its integrity check, no generated file is partly written, no commit
# a reader had seen is undone), then the master resumes from the login's
# numbers; at the end of each run of cuts the store and the files must equal
# an uninterrupted run's. Prints one summary line per file system; exits 1
# on any mismatch, unreadable store or partly written file.
# With --disk-cache, nbdkit's write-back cache stands between qemu and the
# image and is killed with it: writes the guest never flushed are lost at the
# disk too.
#   usage: scripts/powercut.sh [--smoke] [--fs "ext4 xfs btrfs"] [--cuts N]
#                              [--jobs N] [--seed N] [--sites N] [--commands N]
#                              [--disk-cache]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-powercut
file_systems="ext4 xfs btrfs"
cuts=100
jobs=4
seed=1
sites=150
commands=600
disk_cache=0
while (($#)); do
  case $1 in
    --smoke) file_systems=ext4 cuts=6 jobs=2 ;;
    --fs) file_systems=$2 && shift ;;
    --cuts) cuts=$2 && shift ;;
    --jobs) jobs=$2 && shift ;;
    --seed) seed=$2 && shift ;;
    --sites) sites=$2 && shift ;;
    --commands) commands=$2 && shift ;;
    --disk-cache) disk_cache=1 ;;
    *) sed -n '2,17p' "$0" >&2 && exit 2 ;;
  esac
  shift
done

# The guest's kernel, its modules, qemu and the file systems' tools.
packages=(qemu-system-x86 busybox-static e2fsprogs xfsprogs btrfs-progs nbdkit)

install_packages() {
  bash "$root/scripts/deps.sh"
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# The kernel package of the distribution's current kernel, unpacked into the
# build tree (never installed).
kernel=$build/kernel
fetch_kernel() {
  if ! compgen -G "$kernel/root/boot/vmlinuz-*" >/dev/null; then
    local package
    package=$(apt-cache depends linux-image-amd64 | sed -n 's/.*Depends: \(linux-image-[^ ]*\)/\1/p' | head -1)
    mkdir -p "$kernel" && rm -rf "$kernel/root"
    (cd "$kernel" && apt-get download "$package")
    dpkg-deb -x "$kernel"/"$package"_*.deb "$kernel/root"
  fi
  vmlinuz=$(compgen -G "$kernel/root/boot/vmlinuz-*" | head -1)
  modules=$(compgen -G "$kernel/root/lib/modules/*" | head -1)
}

# Modules in an order that loads each after those it depends on; crc32c
# first, as libcrc32c asks for it when loaded and the guest has no modprobe.
guest_modules=(crc32c_generic virtio_pci virtio_blk 9pnet_virtio 9p overlay ext4 xfs btrfs)
declare -A module_seen=()
module_order() {
  local name=${1//-/_} file deps dep
  [[ -n ${module_seen[$name]:-} ]] && return
  module_seen[$name]=1
  file=$(find "$modules/kernel" -name "$name.ko" -o -name "${name//_/-}.ko" | head -1)
  [[ -z $file ]] && return  # built into the kernel
  deps=$(grep -a -o -m1 'depends=[a-z0-9_,-]*' "$file" | head -1 | cut -d= -f2)
  for dep in ${deps//,/ }; do module_order "$dep"; done
  echo "$file"
}

# A busybox initramfs that mounts the host's root read-only over 9p under a
# RAM overlay, mounts the data disk and runs the boot's command from the
# host's share.
initramfs=$build/initramfs.cpio.gz
make_initramfs() {
  local dir=$build/initramfs m
  rm -rf "$dir" && mkdir -p "$dir"/{bin,modules,proc,sys,dev,lower,rw,newroot}
  cp /bin/busybox "$dir/bin/busybox"
  for m in "${guest_modules[@]}"; do module_order "$m"; done | while read -r m; do
    cp "$m" "$dir/modules/"
    basename "$m" >>"$dir/modules/order"
  done
  cp "$root/scripts/powercut_init.sh" "$dir/init"
  chmod +x "$dir/init"
  (cd "$dir" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initramfs"
}

# --- one guest slot --------------------------------------------------------------

mount_options() {
  case $1 in
    ext4) echo "noauto_da_alloc,commit=60" ;;  # the strict profile
    xfs) echo "defaults" ;;
    btrfs) echo "commit=60" ;;
  esac
}

make_disk() {  # fs image
  rm -f "$2" && truncate -s 1G "$2"
  case $1 in
    ext4) mkfs.ext4 -q -F "$2" ;;
    xfs) mkfs.xfs -q -f "$2" ;;
    btrfs) mkfs.btrfs -q -f "$2" >/dev/null ;;
  esac
}

# qemu itself is the background job, so that SIGKILL reaches it; every wait
# on it is bounded (stop_guest). With the disk cache, the guest's disk is
# nbdkit's, whose cache keeps what the guest wrote until it flushes.
start_guest() {  # image out console
  local drive="file=$1,format=raw,if=virtio,cache=none"
  if ((disk_cache)); then
    local socket=$1.sock i
    rm -f "$socket"
    TMPDIR=$(dirname "$1") nbdkit -f -U "$socket" --filter=cache file "file=$1" \
      cache=writeback </dev/null >"$1.nbdkit.log" 2>&1 &
    disk=$!
    for ((i = 0; i < 100; i++)); do
      [[ -S $socket ]] && break
      sleep 0.1
    done
    drive="file=nbd:unix:$socket,format=raw,if=virtio,cache=none"
  fi
  qemu-system-x86_64 -machine pc -accel tcg -cpu max -smp 2 -m 1536 \
    -nographic -no-reboot -nic none -monitor none -serial "file:$3" \
    -kernel "$vmlinuz" -initrd "$initramfs" -append "console=ttyS0 quiet panic=-1" \
    -drive "$drive" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$2,mount_tag=out,security_model=none" </dev/null >/dev/null 2>&1 &
  guest=$!
}

# Waits at most `seconds` for the guest to power off, then cuts it (and its
# disk's cache).
stop_guest() {  # seconds
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$guest" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$guest" ${disk:+"$disk"} 2>/dev/null || true
  wait "$guest" ${disk:+"$disk"} 2>/dev/null || true
  disk=
}

# Bounded: true once `file` holds the line `text`, false when the guest ended
# or two minutes passed.
wait_for_line() {  # file text
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -qx "$2" "$1" 2>/dev/null && return 0
    kill -0 "$guest" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Episodes until `quota` cuts: each a fresh disk, a few boots cut at random
# moments after the agent started, then a boot left to end the stream.
run_slot() {  # fs slot quota
  local fs=$1 slot=$2 quota=$3 done_cuts=0 episode=0
  local dir=$build/runs/$fs/$slot
  trap 'kill -KILL "${guest:-0}" ${disk:+"$disk"} 2>/dev/null; exit 1' TERM INT
  rm -rf "$dir" && mkdir -p "$dir"
  RANDOM=$((seed * 1000 + slot))
  while ((done_cuts < quota)); do
    local ep=$dir/ep$episode boot=0 planned=$((RANDOM % 5 + 3))
    mkdir -p "$ep/out"
    make_disk "$fs" "$ep/disk.img"
    while :; do
      local cut=$((boot < planned && done_cuts < quota))
      local refuse=$(((RANDOM % 2) * (RANDOM % 4000)))
      printf 'FS=%s\nOPTS=%s\nBOOT=%s\n' "$fs" "$(mount_options "$fs")" "$boot" >"$ep/out/boot.env"
      printf 'exec %q boot --root /data/node --out /out --reference %q --boot %s --refuse-ms %s --seed %s --sites %s --commands %s\n' \
        "$build/build/tests/soak/powercut" "$build/reference.json" "$boot" "$refuse" \
        "$seed" "$sites" "$commands" >"$ep/out/boot.sh"
      start_guest "$ep/disk.img" "$ep/out" "$ep/console.$boot"
      if ((cut)) && wait_for_line "$ep/out/running" "$boot"; then
        # Half the runs cut their first boot early, in the full synchronisation.
        local delay_ms=$((RANDOM % max_delay_ms))
        ((boot == 0 && episode % 2)) && delay_ms=$((RANDOM % 3000))
        sleep "$((delay_ms / 1000)).$(printf %03d $((delay_ms % 1000)))"
        if kill -0 "$guest" 2>/dev/null; then
          stop_guest 0
          echo "$boot $delay_ms" >>"$ep/cuts"
          ((++done_cuts))
          ((++boot))
          continue
        fi
      fi
      stop_guest 600
      break
    done
    # A guest that never reaches the agent (no cut, no end) stops the slot.
    if [[ ! -s $ep/cuts && ! -s $ep/out/end ]]; then
      echo "powercut: $fs slot $slot: the guest never ran the agent; see $ep" >&2
      return 1
    fi
    ((++episode))
  done
}

# --- the figures -----------------------------------------------------------------

summarise() {  # fs
  python3 "$root/scripts/powercut_summary.py" "$1" "$build/runs/$1"
}

install_packages
fetch_kernel
make_initramfs
# -O2: GCC 12 at -O3 warns falsely (stringop-overflow) and -Werror stops it.
cmake -S "$root" -B "$build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQV_SOAK=ON >/dev/null
if ! ninja -C "$build/build" -j6 powercut >"$build/build.log" 2>&1; then
  tail -30 "$build/build.log"
  echo "powercut: the build failed; see $build/build.log"
  exit 1
fi
if ! timeout 300 "$build/build/tests/soak/powercut" reference --state "$build/reference.json" \
  --seed "$seed" --sites "$sites" --commands "$commands" >"$build/reference.log" 2>&1; then
  echo "powercut: the reference run failed; see $build/reference.log"
  exit 1
fi

# Cuts land up to this long after the agent started: a few cuts carry an
# episode through the whole stream.
max_delay_ms=${POWERCUT_MAX_DELAY_MS:-8000}
status=0
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for fs in $file_systems; do
  per_slot=$(((cuts + jobs - 1) / jobs))
  for ((slot = 0; slot < jobs; slot++)); do
    run_slot "$fs" "$slot" "$per_slot" >"$build/slot-$fs-$slot.log" 2>&1 &
  done
  wait
  summarise "$fs" || status=1
done
exit $status
