#!/usr/bin/env bash
# The RPM, end to end: scripts/package packs the agent given as $1 into both
# packages, the .rpm is checked against the .deb and on its own, and rpm
# installs, upgrades and erases it in throwaway roots (rpm --root, its own
# database there). The host's own rpm database and /opt are never touched.
#
# rpm runs the scriptlets chrooted into the root, with the root's /bin/sh:
# each root holds dash, the few tools the scriptlets use and their
# libraries. Its /bin/sh is a wrapper that first puts a stand-in in the
# agent's place whenever the file there is not the stand-in already, so
# every scriptlet that runs the agent finds the stand-in: it records the
# command words it gets, in order, and keeps the service's state in a file,
# answering the way the agent does. A recording systemctl guards the rest:
# the scriptlets reach the init system only through the agent.
#
# A root with /run/systemd/system is a running system to the scriptlets
# (the chroot has no /proc that would say otherwise); one without is an
# image build, where the agent must never run.
#
# Exit code 77 (a skip for CTest) when rpm's tools are missing, or when the
# test can neither chroot (root) nor make a user namespace to do so.
set -uo pipefail

agent_bin=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)

for tool in rpm rpmbuild rpm2cpio cpio rpmlint dpkg-deb dash; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# rpm chroots to run the scriptlets.
as_root=()
owners=root:root
if [[ $(id -u) -ne 0 ]]; then
  unshare --map-root-user true 2>/dev/null || { echo "SKIP: neither root nor a user namespace"; exit 77; }
  as_root=(unshare --map-root-user)
  owners=$(id -un):$(id -gn)
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=tests/package/checks.sh
. "$repo/tests/package/checks.sh"

# --- the packages ------------------------------------------------------------

package() {  # out-log, scripts/package arguments...
  local log=$1
  shift
  "$@" --exe "$agent_bin" --out "$tmp/out" >"$tmp/$log" 2>"$tmp/$log.err" ||
    { cat "$tmp/$log" "$tmp/$log.err"; echo "FAIL: $*"; exit 1; }
}
package package.log "$repo/scripts/package"
agent_version=$(cd "$tmp" && mkdir ask && cp "$agent_bin" ask/tarvelo-agent &&
  cp "$repo/packaging/deb/config.yml" ask/ && ask/tarvelo-agent version)
version=${agent_version#v}
version=${version//-/\~}
rpm1=$tmp/out/tarvelo-agent-$version-1.x86_64.rpm
deb=$tmp/out/tarvelo-agent_${version}_amd64.deb
for f in "$rpm1" "$deb"; do
  [[ -f $f ]] || { ls "$tmp/out"; echo "FAIL: no $f"; exit 1; }
done
expect_eq "packages made by default" "$(cat "$tmp/package.log")" "$deb
$rpm1"

# The upgrade's package: the same executable re-packed with a higher release.
package package2.log "$repo/scripts/package" --format rpm --release 2
rpm2=$tmp/out/tarvelo-agent-$version-2.x86_64.rpm
# And one whose template changed, packed from a copy of the packaging.
mkdir "$tmp/later"
cp -r "$repo/scripts" "$repo/packaging" "$tmp/later/"
echo "# A line a later template gained." >>"$tmp/later/packaging/deb/config.yml"
package package3.log "$tmp/later/scripts/package" --format rpm --release 3
rpm3=$tmp/out/tarvelo-agent-$version-3.x86_64.rpm
template1=$repo/packaging/deb/config.yml
template3=$tmp/later/packaging/deb/config.yml

# Both packages hold the same bytes: one stripped executable, one template,
# one licence text.
mkdir "$tmp/from-rpm" "$tmp/from-deb"
(cd "$tmp/from-rpm" && rpm2cpio "$rpm1" | cpio -idm --quiet) || fail "rpm2cpio"
dpkg-deb -x "$deb" "$tmp/from-deb"
for pair in opt/tarvelo/tarvelo-agent:opt/tarvelo/tarvelo-agent \
  opt/tarvelo/config.yml:opt/tarvelo/config.yml \
  usr/share/licenses/tarvelo-agent/copyright:usr/share/doc/tarvelo-agent/copyright; do
  cmp -s "$tmp/from-rpm/${pair%%:*}" "$tmp/from-deb/${pair#*:}" ||
    fail "the .rpm's ${pair%%:*} differs from the .deb's ${pair#*:}"
done
expect_eq "the .deb's version" "$(dpkg-deb -f "$deb" Version)" "$version"

query() { rpm -qp --qf "$1" "$rpm1"; }
expect_eq "header" "$(query '%{NAME} %{VERSION} %{RELEASE} %{ARCH}')" "tarvelo-agent $version 1 x86_64"
expect_eq License "$(query '%{LICENSE}')" "LicenseRef-Proprietary AND BSL-1.0 AND MIT"
expect_has Description "$(query '%{DESCRIPTION}')" "run \"/opt/tarvelo/tarvelo-agent install\" as root"
expect_has changelog "$(query '%{CHANGELOGTEXT}')" "$agent_version"

# Requirements: the scriptlets' shell, dmidecode (the inventory stops
# without it) and rpm's own. The executable is static: no library entry,
# no loader.
readelf -d "$tmp/from-rpm/opt/tarvelo/tarvelo-agent" | grep -q '(NEEDED)' &&
  fail "the packaged executable needs shared libraries"
while read -r req; do
  case $req in
    /bin/sh | dmidecode | "config(tarvelo-agent) = $version-1" | "rpmlib("*) continue ;;
  esac
  fail "Requires $req: not rpm's or the scriptlets'"
done < <(rpm -qp --requires "$rpm1")
expect_has Requires "$(rpm -qp --requires "$rpm1")" dmidecode
expect_eq Provides "$(rpm -qp --provides "$rpm1")" "config(tarvelo-agent) = $version-1
tarvelo-agent = $version-1
tarvelo-agent(x86-64) = $version-1"
expect_eq Suggests "$(rpm -qp --suggests "$rpm1")" ""

# Every file: its flags (c config, n noreplace, g ghost, l licence), mode,
# owner; and what rpm -V leaves out of its comparison (the ghosts' all,
# config.yml's content, which the agent rewrites).
expect_eq "files" "$(query '[%{FILEFLAGS:fflags} %{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]')" \
  " drwxr-xr-x root:root /opt/tarvelo
g -rw------- root:root /opt/tarvelo/.config.yml.tmp
g -rw-r--r-- root:root /opt/tarvelo/.service-left-stopped
g -rwxr-xr-x root:root /opt/tarvelo/.tarvelo-agent.tmp
cn -rw------- root:root /opt/tarvelo/config.yml
g -rw------- root:root /opt/tarvelo/inventory.json
g -rw------- root:root /opt/tarvelo/metrics.txt
g -rwxr-xr-x root:root /opt/tarvelo/old.temp
cng -rw------- root:root /opt/tarvelo/snmp.yml
 -rwxr-xr-x root:root /opt/tarvelo/tarvelo-agent
g -rwxr-xr-x root:root /opt/tarvelo/tarvelo-agent.previous
 drwxr-xr-x root:root /usr/share/licenses/tarvelo-agent
l -rw-r--r-- root:root /usr/share/licenses/tarvelo-agent/copyright"
expect_eq "file list" "$(rpm -qpl "$rpm1" | tr '\n' ' ')" "/opt/tarvelo /opt/tarvelo/.config.yml.tmp \
/opt/tarvelo/.service-left-stopped /opt/tarvelo/.tarvelo-agent.tmp /opt/tarvelo/config.yml \
/opt/tarvelo/inventory.json /opt/tarvelo/metrics.txt /opt/tarvelo/old.temp /opt/tarvelo/snmp.yml \
/opt/tarvelo/tarvelo-agent /opt/tarvelo/tarvelo-agent.previous /usr/share/licenses/tarvelo-agent \
/usr/share/licenses/tarvelo-agent/copyright "

# The scriptlets: pre, post and preun, each whole (the shared test put in);
# an erase leaves nothing for a postun to do.
scripts=$(rpm -qp --scripts "$rpm1")
for kind in preinstall postinstall preuninstall; do
  expect_has "scriptlets" "$scripts" "$kind scriptlet (using /bin/sh):"
done
expect_lacks "scriptlets" "$scripts" postuninstall
grep -qx '#@live_system@' <<<"$scripts" && fail "a scriptlet lacks the live-system test"
for tag in PREIN POSTIN PREUN; do
  query "%{$tag}" >"$tmp/$tag.sh"
  grep -q '^live_system() {' "$tmp/$tag.sh" || fail "$tag has no live_system"
  dash -n "$tmp/$tag.sh" || fail "$tag: not valid sh"
done
# post decides "has a token" exactly as the .deb's postinst, whose test runs
# every kind of config.yml through it.
token_check() { sed -n '/^has_token() {/,/^}/p' "$1"; }
expect_eq "post's token check is the .deb's" "$(token_check "$tmp/POSTIN.sh")" \
  "$(token_check "$repo/packaging/deb/postinst")"
[[ -n $(token_check "$tmp/POSTIN.sh") ]] || fail "post has no has_token"
# pre tells a stopped service from a running one by the agent's own words.
grep -qaF "already stop, nothing to do" "$tmp/from-rpm/opt/tarvelo/tarvelo-agent" ||
  fail "the agent no longer says 'already stop, nothing to do', which pre looks for"

rpmlint --strict --ignore-unused-rpmlintrc -r "$repo/packaging/rpm/tarvelo-agent.rpmlintrc" "$rpm1" \
  >"$tmp/rpmlint.log" 2>&1 || fail "rpmlint: $(grep -E ' [EW]: ' "$tmp/rpmlint.log")"

# --- the throwaway roots -----------------------------------------------------

# The programs the scriptlets and the stand-ins run, with their libraries.
base=$tmp/base
mkdir -p "$base/usr/bin" "$base/stub" "$base/var/tmp" "$base/proc"
ln -s usr/bin "$base/bin"
for name in dash sed tail rm cat cmp; do
  path=$(command -v "$name")
  cp "$path" "$base/usr/bin/"
  for lib in $(ldd "$path" | grep -oE '/[^ ]+'); do
    mkdir -p "$base$(dirname "$lib")"
    cp -L "$lib" "$base$lib"
  done
done
cat >"$base/usr/bin/sh" <<'EOF'
#!/bin/dash
# Before each scriptlet: the stand-in takes the agent's place.
agent=/opt/tarvelo/tarvelo-agent
if [ -f "$agent" ] && ! cmp -s /stub/agent "$agent"; then
  cat /stub/agent >"$agent"
fi
exec /bin/dash "$@"
EOF
cat >"$base/usr/bin/systemctl" <<'EOF'
#!/bin/dash
echo "$*" >>/stub/systemctl.calls
EOF
# Each call is recorded as its path, command word and the state it found.
# Like the agent it needs a readable config.yml beside it for every word,
# tells how it found the service on "stop" (pre reads that), and
# "uninstall" of a service that was never registered fails. The words listed
# in /stub/fail fail.
cat >"$base/stub/agent" <<'EOF'
#!/bin/dash
state=absent
[ -f /stub/state ] && state=$(cat /stub/state)
echo "$0 $1 $state" >>/stub/calls
if [ ! -r /opt/tarvelo/config.yml ]; then
  echo "reading configuration file 'config.yml' error"
  exit 1
fi
if [ -f /stub/fail ]; then
  case " $(cat /stub/fail) " in *" $1 "*)
    echo "$1 failed"
    exit 1
    ;;
  esac
fi
case "$1:$state" in
  install:running) echo "tarvelo-agent already installed and running, nothing to do" ;;
  install:*) echo running >/stub/state ;;
  stop:running)
    echo stopped >/stub/state
    echo "tarvelo-agent stopped successfully"
    ;;
  stop:stopped) echo "Service tarvelo-agent already stop, nothing to do." ;;
  stop:absent) echo "Service tarvelo-agent isn't present, nothing to do." ;;
  uninstall:absent)
    echo "tarvelo-agent already stopped, uninstalling... not installed"
    exit 1
    ;;
  uninstall:*) echo absent >/stub/state ;;
  *)
    echo "unexpected: $1"
    exit 1
    ;;
esac
EOF
chmod 755 "$base/usr/bin/sh" "$base/usr/bin/systemctl" "$base/stub/agent"

root=
# A new root: a running system, or (image) an image being built.
new_root() {  # name, live|image
  root=$tmp/root-$1
  cp -a "$base" "$root"
  [[ $2 == live ]] && mkdir -p "$root/run/systemd/system"
  "${as_root[@]}" rpm --root "$root" --dbpath /var/lib/rpm --initdb || fail "rpm --initdb ($1)"
}
# rpm on the current throwaway root only; the tools' packages are not in its
# database, so dependencies are not checked. Debian's rpm wants
# --force-debian to install at all.
run_rpm() {
  [[ $root == "$tmp"/root-* ]] || { echo "bad root '$root'"; exit 1; }
  : >"$tmp/rpm.out"
  "${as_root[@]}" rpm --root "$root" --dbpath /var/lib/rpm --nodeps --force-debian "$@" >"$tmp/rpm.out" 2>&1
  local status=$?
  [[ $status -eq 0 ]] || cat "$tmp/rpm.out"
  return $status
}
out() { cat "$tmp/rpm.out"; }
installed() { "${as_root[@]}" rpm --root "$root" --dbpath /var/lib/rpm -q tarvelo-agent 2>&1; }
calls() { cat "$root/stub/calls" 2>/dev/null; }
new_calls() { rm -f "$root/stub/calls"; }
state() { cat "$root/stub/state" 2>/dev/null || echo absent; }
dir() { echo "$root/opt/tarvelo"; }
on_disk() { stat -c '%a %U:%G' "$1"; }
set_token() { sed -i "s/^token:.*/token: $1/" "$(dir)/config.yml"; }
# config.yml written before the package is installed, as provisioning does.
seed_config() {
  mkdir -p "$(dir)"
  printf 'token: "s3cret-token"\nurl:\n  api: ""\n' >"$(dir)/config.yml"
  chmod 600 "$(dir)/config.yml"
}
agent=/opt/tarvelo/tarvelo-agent
ghosts=(.config.yml.tmp old.temp tarvelo-agent.previous .tarvelo-agent.tmp inventory.json metrics.txt)

# --- with a token: install, upgrade, erase -----------------------------------

new_root token live
seed_config
run_rpm -i "$rpm1" || fail "rpm -i with a token"
expect_eq "token, install: agent calls" "$(calls)" "$agent install absent"
expect_eq "token, install: service" "$(state)" running
expect_eq "token, install: package" "$(installed)" "tarvelo-agent-$version-1.x86_64"
expect_eq "installed executable" "$(on_disk "$(dir)/tarvelo-agent")" "755 $owners"
expect_eq "installed config.yml" "$(on_disk "$(dir)/config.yml")" "600 $owners"
grep -qx 'token: "s3cret-token"' "$(dir)/config.yml" || fail "install replaced the provisioned config.yml"
cmp -s "$(dir)/config.yml.rpmnew" "$template1" || fail "install: the template is not beside it as config.yml.rpmnew"

# The upgrade stops the running service with the old executable before rpm
# replaces it and starts it again with the new one; the old package's preun
# stops nothing.
new_calls
run_rpm -U "$rpm2" || fail "rpm -U with a token"
expect_eq "token, upgrade: agent calls" "$(calls)" "$agent stop running
$agent install stopped"
expect_eq "token, upgrade: service" "$(state)" running
expect_eq "token, upgrade: package" "$(installed)" "tarvelo-agent-$version-2.x86_64"
grep -qx 'token: "s3cret-token"' "$(dir)/config.yml" || fail "the upgrade lost the token"
[[ -e $(dir)/.service-left-stopped ]] && fail "the upgrade left pre's note"

# What the agent and the administrator write beside the executable belongs
# to the package, and rpm -V reports none of it, nor the rewritten config.yml.
for f in "${ghosts[@]}"; do
  echo debris >"$(dir)/$f"
  chmod 640 "$(dir)/$f"
done
echo "target: x" >"$(dir)/snmp.yml"
echo "# the agent's own layout" >>"$(dir)/config.yml"
touch "$(dir)/notes-of-the-admin.txt"
for f in "${ghosts[@]}" snmp.yml; do
  expect_eq "owner of $f" "$("${as_root[@]}" rpm --root "$root" --dbpath /var/lib/rpm -qf "/opt/tarvelo/$f")" \
    "tarvelo-agent-$version-2.x86_64"
done
verify=$("${as_root[@]}" rpm --root "$root" --dbpath /var/lib/rpm -V --nodeps tarvelo-agent 2>&1)
for f in "${ghosts[@]}" snmp.yml config.yml; do
  expect_lacks "rpm -V" "$verify" "/opt/tarvelo/$f"
done

# Erase: the service is stopped and unregistered, the changed config.yml
# kept as config.yml.rpmsave, the agent's leftovers removed; the
# administrator's snmp.yml and files stay.
new_calls
run_rpm -e tarvelo-agent || fail "rpm -e with a token"
expect_eq "token, erase: agent calls" "$(calls)" "$agent uninstall running"
expect_eq "token, erase: service" "$(state)" absent
expect_eq "token, erase: package" "$(installed)" "package tarvelo-agent is not installed"
expect_eq "token, erase: left" "$(find "$(dir)" -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')" \
  "config.yml.rpmnew config.yml.rpmsave notes-of-the-admin.txt snmp.yml "
expect_eq "config.yml.rpmsave" "$(on_disk "$(dir)/config.yml.rpmsave")" "600 $owners"
grep -qx 'token: "s3cret-token"' "$(dir)/config.yml.rpmsave" || fail "erase lost the token"
expect_has "token, erase: where config.yml went" "$(out)" "config.yml saved as /opt/tarvelo/config.yml.rpmsave"

# --- without a token: install, upgrade to a new template, erase -------------

new_root no-token live
run_rpm -i "$rpm1" || fail "rpm -i without a token"
expect_eq "no token, install: agent calls" "$(calls)" ""
expect_has "no token, install: first step" "$(out)" "1. Edit /opt/tarvelo/config.yml and set \"token\""
expect_has "no token, install: second step" "$(out)" "2. As root, register and start the service: $agent install"
cmp -s "$(dir)/config.yml" "$template1" || fail "no token: config.yml is not the template"

# An unchanged config.yml simply becomes the new template.
run_rpm -U "$rpm3" || fail "rpm -U without a token"
expect_eq "no token, upgrade: agent calls" "$(calls)" "$agent stop absent"
expect_has "no token, upgrade: what to do" "$(out)" "no token in /opt/tarvelo/config.yml"
cmp -s "$(dir)/config.yml" "$template3" || fail "no token, upgrade: config.yml is not the new template"
[[ -e $(dir)/config.yml.rpmnew ]] && fail "no token, upgrade: an unchanged config.yml got a .rpmnew"

# Nothing was registered, which the erase says; nothing changed, so nothing
# is kept.
new_calls
run_rpm -e tarvelo-agent || fail "rpm -e without a token"
expect_eq "no token, erase: agent calls" "$(calls)" "$agent uninstall absent"
expect_has "no token, erase" "$(out)" "no service was unregistered"
[[ -e $(dir) ]] && fail "no token, erase left $(ls -A "$(dir)")"

# --- config.yml edited between install and upgrade ---------------------------

new_root edited live
run_rpm -i "$rpm1" || fail "rpm -i, to edit"
set_token '"s3cret-token"'
run_rpm -U "$rpm2" || fail "rpm -U after the edit"
expect_eq "edited, upgrade: agent calls" "$(calls)" "$agent stop absent
$agent install absent"
expect_eq "edited, upgrade: service" "$(state)" running

# The administrator stops the service; the next upgrade leaves it stopped,
# and puts the changed template beside the edited file.
echo stopped >"$root/stub/state"
new_calls
run_rpm -U "$rpm3" || fail "rpm -U of a stopped service"
expect_eq "stopped, upgrade: agent calls" "$(calls)" "$agent stop stopped"
expect_eq "stopped, upgrade: service" "$(state)" stopped
expect_has "stopped, upgrade: how to start it" "$(out)" "left stopped; to start it, run as root: $agent start"
grep -qx 'token: "s3cret-token"' "$(dir)/config.yml" || fail "the upgrade replaced the edited config.yml"
cmp -s "$(dir)/config.yml.rpmnew" "$template3" || fail "the new template is not config.yml.rpmnew"
[[ -e $(dir)/.service-left-stopped ]] && fail "the upgrade left pre's note"

new_calls
run_rpm -e tarvelo-agent || fail "rpm -e, edited"
expect_eq "edited, erase: agent calls" "$(calls)" "$agent uninstall stopped"
grep -qx 'token: "s3cret-token"' "$(dir)/config.yml.rpmsave" || fail "edited, erase: no config.yml.rpmsave"

# --- an image being built: the agent never runs ------------------------------

new_root image image
seed_config
echo running >"$root/stub/state"
run_rpm -i "$rpm1" || fail "rpm -i into an image"
expect_has "image, install: what to run there" "$(out)" "run as root: $agent install"
run_rpm -U "$rpm2" || fail "rpm -U in an image"
expect_has "image, upgrade: what to run there" "$(out)" "restart it after the upgrade: $agent restart"
run_rpm -e tarvelo-agent || fail "rpm -e from an image"
expect_has "image, erase: what to run there" "$(out)" "unregister it first: $agent uninstall"
expect_eq "image: agent calls" "$(calls)" ""
expect_eq "image: service" "$(state)" running

# A chroot with /proc mounted is not the running system either, even with
# /run/systemd/system in it (bind-mounted from the host, say): PID 1's root
# is not its /. Needs a private mount and PID namespace to mount /proc.
new_root chroot live
seed_config
if "${as_root[@]}" unshare --mount --pid --fork true 2>/dev/null; then
  # shellcheck disable=SC2016
  "${as_root[@]}" unshare --mount --pid --fork sh -c 'mount -t proc proc "$1/proc" &&
    rpm --root "$1" --dbpath /var/lib/rpm --nodeps --force-debian -i "$2"' sh "$root" "$rpm1" \
    >"$tmp/rpm.out" 2>&1 || fail "rpm -i into a chroot with /proc: $(out)"
  expect_eq "chroot with /proc: agent calls" "$(calls)" ""
  expect_has "chroot with /proc: what to run there" "$(out)" "run as root: $agent install"
else
  echo "note: no private PID namespace here; the chroot-with-/proc case was not run"
fi

# --- nothing the service does fails the package ------------------------------

new_root install-fails live
seed_config
echo install >"$root/stub/fail"
run_rpm -i "$rpm1" || fail "rpm -i when the agent's install fails"
expect_has "install fails" "$(out)" "once that is fixed, run as root: $agent install"
expect_eq "install fails: package" "$(installed)" "tarvelo-agent-$version-1.x86_64"

new_root stop-fails live
seed_config
run_rpm -i "$rpm1" || fail "rpm -i, to fail a stop"
echo stop >"$root/stub/fail"
new_calls
run_rpm -U "$rpm2" || fail "rpm -U when the agent's stop fails"
expect_has "stop fails" "$(out)" "the service could not be stopped"
expect_eq "stop fails: agent calls" "$(calls)" "$agent stop running
$agent install running"
expect_eq "stop fails: package" "$(installed)" "tarvelo-agent-$version-2.x86_64"

rm -f "$root/stub/fail" "$(dir)/config.yml"
run_rpm -e tarvelo-agent || fail "rpm -e without config.yml"
expect_has "config.yml gone" "$(out)" "reading configuration file"
expect_eq "config.yml gone: package" "$(installed)" "package tarvelo-agent is not installed"

# --- which config.yml counts as holding a token ------------------------------

# post run in the last root as rpm runs it after an install; the .deb's test
# covers every kind of line, and post's check is that one's (above).
cp "$tmp/POSTIN.sh" "$root/post.sh"
mkdir -p "$(dir)"
cp "$root/stub/agent" "$(dir)/tarvelo-agent"
while IFS='|' read -r name text want; do
  printf '%b' "$text" >"$(dir)/config.yml"
  [[ $name == template ]] && cp "$template1" "$(dir)/config.yml"
  [[ $name == missing ]] && rm "$(dir)/config.yml"
  rm -f "$root/stub/state" "$root/stub/calls"
  "${as_root[@]}" chroot "$root" /bin/dash /post.sh 1 >"$tmp/post.out" 2>&1 || fail "$name: post failed"
  got=no
  grep -q ' install ' "$root/stub/calls" 2>/dev/null && got=yes
  expect_eq "token case $name: service registered" "$got" "$want"
done <<'EOF'
template||no
plain|token: abc\nurl:\n  api: ""\n|yes
empty|token: ""\n|no
null|token: null\n|no
last-line-counts|token: abc\ntoken: ""\n|no
crlf|token: abc\r\n|yes
missing||no
EOF

for r in "$tmp"/root-*; do
  [[ -e $r/stub/systemctl.calls ]] && fail "systemctl called in $r: $(cat "$r/stub/systemctl.calls")"
done

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "rpm package test passed: $(basename "$rpm1")"
