#!/bin/busybox sh
# The power-cut guest's /init: the host's root read-only over 9p under a RAM
# overlay, the host's share of this run at /out, the data disk at /data with
# the options of /out/boot.env, and unsynced data kept in memory for a minute.
# Runs /out/boot.sh in the new root, then powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod "/modules/$m" 2>/dev/null; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /lower
mount -t tmpfs -o size=512m tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot
for d in proc sys dev tmp run out data; do mkdir -p "/newroot/$d"; done
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t devtmpfs dev /newroot/dev
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /newroot/out
. /newroot/out/boot.env
ip link set lo up
sysctl -q -w vm.dirty_expire_centisecs=6000 vm.dirty_writeback_centisecs=6000
[ "$FS" = xfs ] && sysctl -q -w fs.xfs.xfssyncd_centisecs=6000
if mount -t "$FS" -o "$OPTS" /dev/vda /newroot/data; then
  chroot /newroot /bin/sh /out/boot.sh >"/newroot/out/guest.$BOOT" 2>&1
else
  echo "powercut: cannot mount the data disk" >"/newroot/out/guest.$BOOT"
fi
echo "$BOOT" >>/newroot/out/exited
poweroff -f
