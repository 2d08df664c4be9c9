# shellcheck shell=sh
# True when this runs on a live system whose init system the agent would
# speak to: not in a chroot (rpm --root, image builders, build roots), whose
# / is not PID 1's, and under a running init system (none runs in a
# container built from an image, whose PID 1 is the build's shell).
# scripts/package puts this (less its first line) in place of the
# "#@live_system@" line of each scriptlet: rpm stores every scriptlet whole,
# with nothing to source. -ef is not POSIX, but bash (the /bin/sh of the RHEL
# family, Fedora and SUSE), dash and busybox all have it.
live_system() {
  # shellcheck disable=SC3013
  if [ -e /proc/1/root/ ] && ! [ /proc/1/root/ -ef / ]; then
    return 1
  fi
  [ -d /run/systemd/system ] && return 0
  [ -r /proc/1/comm ] || return 1
  read -r comm </proc/1/comm
  case "$comm" in
    init | upstart | openrc-init) return 0 ;;
  esac
  return 1
}
