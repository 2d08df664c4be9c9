#!/usr/bin/env bash
# The Debian package, end to end: scripts/package packs the agent given as $1,
# the archive is checked, and dpkg installs, upgrades, removes and purges it
# in a throwaway root (dpkg --root, maintainer scripts run without chroot and
# find the root in $DPKG_ROOT). The host's own dpkg database and /opt are
# never touched.
#
# Installed so, with $DPKG_ROOT set, the maintainer scripts must never run
# the agent: its service paths are absolute, and it would act on this host's
# init system. Right after each unpack the executable is replaced by a
# stand-in that records the command words it gets and keeps the service's
# state in a file, answering the way the agent does; dpkg's runs must leave
# no record. What the scripts do with the agent on a host of their own is
# checked by running them directly, with TARVELO_MAINTSCRIPT_ROOT standing
# for that host's root. A recording systemctl first on PATH guards the rest:
# the scripts reach the init system only through the agent, so it must never
# be called.
#
# Exit code 77 (a skip for CTest) only when dpkg is missing.
set -uo pipefail

agent_bin=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)

for tool in dpkg dpkg-deb dpkg-query; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=tests/package/checks.sh
. "$repo/tests/package/checks.sh"

# --- the archive -------------------------------------------------------------

"$repo/scripts/package" --exe "$agent_bin" --out "$tmp/out" --format deb >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log"; echo "FAIL: scripts/package"; exit 1; }

# The version is the agent's own; asking it also shows that the template is a
# config.yml the agent reads and completes.
dpkg-deb -x "$tmp"/out/*.deb "$tmp/extracted"
mkdir "$tmp/ask"
cp "$agent_bin" "$tmp/ask/tarvelo-agent"
cp "$tmp/extracted/opt/tarvelo/config.yml" "$tmp/ask/config.yml"
agent_version=$("$tmp/ask/tarvelo-agent" version) || fail "the agent refuses the template: $agent_version"
expect_has "template completed by the agent" "$(cat "$tmp/ask/config.yml")" 'token: ""'
grep -Eq '^uuid: [0-9a-f-]{36}$' "$tmp/ask/config.yml" || fail "the agent gave the template no uuid"
version=${agent_version#v}
deb=$tmp/out/tarvelo-agent_${version}_amd64.deb
[[ -f $deb ]] || { ls "$tmp/out"; echo "FAIL: no $deb"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
expect_eq Package "$(field Package)" tarvelo-agent
expect_eq Version "$(field Version)" "$version"
expect_eq Architecture "$(field Architecture)" amd64
expect_eq Section "$(field Section)" admin
expect_eq Priority "$(field Priority)" optional
expect_has Maintainer "$(field Maintainer)" "@"
# Everything else, the C library and net-snmp included, is linked into the
# executable: no package of theirs is needed or suggested.
expect_eq Depends "$(field Depends)" dmidecode
expect_eq Suggests "$(field Suggests)" ""

listing=$(dpkg-deb -c "$deb")
while read -r mode owner path; do
  line=$(grep -E " \\./${path#/}\$" <<<"$listing")
  [[ $line == "$mode $owner "* ]] || fail "archive entry $path: '$line', want $mode $owner"
done <<'EOF'
-rwxr-xr-x root/root /opt/tarvelo/tarvelo-agent
-rw------- root/root /opt/tarvelo/config.yml
-rw-r--r-- root/root /usr/share/doc/tarvelo-agent/copyright
-rw-r--r-- root/root /usr/share/doc/tarvelo-agent/changelog.gz
EOF
dpkg-deb -e "$deb" "$tmp/control"
expect_eq conffiles "$(cat "$tmp/control/conffiles")" /opt/tarvelo/config.yml
readelf -S "$tmp/extracted/opt/tarvelo/tarvelo-agent" | grep -q '\.symtab' &&
  fail "the packed executable is not stripped"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 ||
    fail "lintian: $(grep -E '^[EW]:' "$tmp/lintian.log")"
fi

# --- the throwaway root ------------------------------------------------------

mkdir "$tmp/bin"
cat >"$tmp/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_CALLS"
EOF
# Each call is recorded as its path, command word and the state it found.
# Like the agent it needs a readable config.yml beside it for every word, and
# "uninstall" of a service that was never registered fails.
cat >"$tmp/stub-agent" <<'EOF'
#!/bin/sh
state=$(cat "$FAKE_STATE" 2>/dev/null || echo absent)
echo "$0 $1 $state" >>"$FAKE_CALLS"
if [ ! -r "$(dirname "$0")/config.yml" ]; then
  echo "reading configuration file 'config.yml' error"
  exit 1
fi
case " $FAKE_FAIL " in *" $1 "*)
  echo "$1 failed"
  exit 1
  ;;
esac
case "$1:$state" in
  install:running) ;;
  install:*) echo running >"$FAKE_STATE" ;;
  stop:running) echo stopped >"$FAKE_STATE" ;;
  stop:*) ;;
  uninstall:absent)
    echo "already stopped, uninstalling... not installed"
    exit 1
    ;;
  uninstall:*) echo absent >"$FAKE_STATE" ;;
  *)
    echo "unexpected: $1"
    exit 1
    ;;
esac
EOF
chmod 755 "$tmp/stub-agent" "$tmp/bin/systemctl"
export PATH="$tmp/bin:$PATH:/usr/sbin:/sbin"
export FAKE_SYSTEMCTL_CALLS=$tmp/systemctl.calls FAKE_CALLS=$tmp/agent.calls FAKE_STATE=$tmp/state
export FAKE_FAIL=""
unset DPKG_ROOT TARVELO_MAINTSCRIPT_ROOT

root=
# A new, empty root with its own dpkg database.
new_root() {
  root=$tmp/root-$1
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  rm -f "$FAKE_STATE" "$FAKE_CALLS"
}
# dpkg on the throwaway root only. Dependencies are not installed there.
# Not being root, dpkg cannot give files to root; fakeroot pretends it can.
run_dpkg() {
  [[ $root == "$tmp"/root-* && -f $root/var/lib/dpkg/status ]] || { echo "bad root '$root'"; exit 1; }
  local wrap=()
  [[ $(id -u) -eq 0 ]] || wrap=(fakeroot)
  "${wrap[@]}" dpkg --root="$root" --log="$tmp/dpkg.log" --force-not-root \
    --force-script-chrootless --force-depends --force-unsafe-io "$@" >>"$tmp/dpkg.out" 2>&1
  local status=$?
  [[ $status -eq 0 ]] || cat "$tmp/dpkg.out"
  return $status
}
# Starts a new record of what dpkg and the maintainer scripts print.
new_output() { : >"$tmp/dpkg.out"; }
# Install or upgrade: unpack, put the stand-in in the agent's place, configure.
install_package() {
  new_output
  run_dpkg --unpack "$deb" || fail "dpkg --unpack ($1)"
  cp "$tmp/stub-agent" "$root/opt/tarvelo/tarvelo-agent"
  run_dpkg --configure tarvelo-agent || fail "dpkg --configure ($1)"
}
status_of() {
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tarvelo-agent 2>/dev/null
}
calls() { cat "$FAKE_CALLS" 2>/dev/null; }
set_token() { sed -i "s/^token:.*/token: $1/" "$root/opt/tarvelo/config.yml"; }
on_disk() { stat -c '%a %U:%G' "$1"; }
# A maintainer script of the package run as dpkg runs it on a host of its
# own, with the current root standing for that host's; what it prints is
# added to dpkg.out.
script() {
  local name=$1
  shift
  [[ $root == "$tmp"/root-* ]] || { echo "bad root '$root'"; exit 1; }
  TARVELO_MAINTSCRIPT_ROOT=$root sh "$tmp/control/$name" "$@" >>"$tmp/dpkg.out" 2>&1 ||
    fail "$name $*: failed"
}
# An upgrade's scripts in dpkg's order: the old prerm, then the new postinst.
upgrade() {
  script prerm upgrade 1.6.1
  script postinst configure 1.6.1
}

# --- install, upgrade, remove, purge into another root -----------------------

# dpkg runs the scripts without chroot and with DPKG_ROOT set: they never run
# the agent, whatever config.yml holds, and say what to run in that system.
new_root lifecycle
agent=$root/opt/tarvelo/tarvelo-agent
run_dpkg --unpack "$deb" || fail "dpkg --unpack"
owners=root:root
[[ $(id -u) -eq 0 ]] || owners=$(id -un):$(id -gn)
expect_eq "installed executable" "$(on_disk "$agent")" "755 $owners"
cp "$tmp/stub-agent" "$agent"
new_output
run_dpkg --configure tarvelo-agent || fail "dpkg --configure"
out=$(cat "$tmp/dpkg.out")
expect_eq "status after install" "$(status_of)" "install ok installed"
expect_eq "installed config.yml" "$(on_disk "$root/opt/tarvelo/config.yml")" "600 $owners"
expect_has "conffile known to dpkg" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' tarvelo-agent)" \
  "/opt/tarvelo/config.yml $(md5sum <"$tmp/extracted/opt/tarvelo/config.yml" | cut -d' ' -f1)"
expect_has "install into another root: what to run there" "$out" \
  "run as root: /opt/tarvelo/tarvelo-agent install"

# With a token and a service that claims to run, upgrades keep the token (a
# conffile the administrator changed) and still leave the agent alone.
set_token '"s3cret-token"'
echo running >"$FAKE_STATE"
install_package "upgrade in another root"
expect_has "upgrade in another root: no stop" "$(cat "$tmp/dpkg.out")" \
  "its service was not stopped from here"
install_package "second upgrade in another root"
grep -qx 'token: "s3cret-token"' "$root/opt/tarvelo/config.yml" || fail "an upgrade lost the token"

new_output
run_dpkg --remove tarvelo-agent || fail "dpkg --remove"
expect_has "remove from another root: what to run there" "$(cat "$tmp/dpkg.out")" \
  "/opt/tarvelo/tarvelo-agent uninstall"
expect_eq "status after remove" "$(status_of)" "deinstall ok config-files"
[[ -e $agent ]] && fail "remove left the executable"
grep -qx 'token: "s3cret-token"' "$root/opt/tarvelo/config.yml" || fail "remove took config.yml"

# Purge takes what the agent writes beside itself, and nothing else.
leftovers=(.config.yml.tmp snmp.yml old.temp tarvelo-agent.previous .tarvelo-agent.tmp
  inventory.json metrics.txt)
for f in "${leftovers[@]}" notes-of-the-admin.txt; do touch "$root/opt/tarvelo/$f"; done
run_dpkg --purge tarvelo-agent || fail "dpkg --purge"
expect_eq "status after purge" "$(status_of)" ""
expect_eq "left after purge" "$(ls -A "$root/opt/tarvelo")" notes-of-the-admin.txt
expect_eq "another root: agent calls" "$(calls)" ""
expect_eq "another root: service state" "$(cat "$FAKE_STATE")" running

new_root purge-empty
install_package "install to purge"
touch "$root/opt/tarvelo/old.temp" "$root/opt/tarvelo/.config.yml.tmp"
run_dpkg --purge tarvelo-agent || fail "dpkg --purge"
[[ -e $root/opt/tarvelo ]] && fail "purge left $(ls -A "$root/opt/tarvelo")"

# Each of the three scripts with every action word dpkg may give it,
# DPKG_ROOT set, a token in config.yml and a running service: the agent is
# never called.
new_root every-word
install_package "install for every word"
set_token abc
echo running >"$FAKE_STATE"
rm -f "$FAKE_CALLS"
while read -r name words; do
  for word in $words; do
    DPKG_ROOT=$root sh "$tmp/control/$name" "$word" 1.6.1 >"$tmp/word.out" 2>&1 ||
      fail "$name $word in another root failed: $(cat "$tmp/word.out")"
  done
done <<'EOF'
postinst configure abort-upgrade abort-remove abort-deconfigure triggered
prerm remove upgrade deconfigure failed-upgrade
postrm remove upgrade failed-upgrade abort-install abort-upgrade disappear
EOF
expect_eq "every word in another root: agent calls" "$(calls)" ""

# --- the scripts on a host of their own --------------------------------------

# No token: the service is not registered, and the message says what to do.
new_root host
install_package "install for the host's runs"
agent=$root/opt/tarvelo/tarvelo-agent
rm -f "$FAKE_CALLS" "$FAKE_STATE"
new_output
script postinst configure
out=$(cat "$tmp/dpkg.out")
expect_eq "no token: agent calls" "$(calls)" ""
expect_has "no token: what to do" "$out" "Edit $root/opt/tarvelo/config.yml"
expect_has "no token: what to run" "$out" "$agent install"

# The administrator sets the token; upgrades then bring the service up with
# the new executable.
set_token '"s3cret-token"'
upgrade
expect_eq "first upgrade with a token" "$(calls)" "$agent stop absent
$agent install absent"
rm -f "$FAKE_CALLS"
upgrade
expect_eq "upgrade of a running service" "$(calls)" "$agent stop running
$agent install stopped"
expect_eq "service after the upgrade" "$(cat "$FAKE_STATE")" running

rm -f "$FAKE_CALLS"
script prerm remove
expect_eq "remove" "$(calls)" "$agent uninstall running"
expect_eq "service after remove" "$(cat "$FAKE_STATE")" absent

for f in "${leftovers[@]}" notes-of-the-admin.txt; do touch "$root/opt/tarvelo/$f"; done
script postrm purge
for f in "${leftovers[@]}"; do
  [[ -e $root/opt/tarvelo/$f ]] && fail "postrm purge on a host left $f"
done

# --- nothing the service does fails the package ------------------------------

# Each case: a name, what is set up before the step, the step, and a text its
# output must hold (@ROOT@ standing for the case's root).
failure_case() {
  local name=$1 setup=$2 step=$3 want=$4
  new_root "$name"
  install_package "$name: install"
  set_token abc
  FAKE_FAIL=""
  eval "$setup"
  new_output
  case $step in
    upgrade) upgrade ;;
    remove) script prerm remove ;;
  esac
  FAKE_FAIL=""
  expect_has "$name: output" "$(cat "$tmp/dpkg.out")" "${want//@ROOT@/$root}"
}
# The set-up texts are evaluated inside failure_case, with its root.
# shellcheck disable=SC2016
{
  failure_case install-fails 'FAKE_FAIL=install' upgrade \
    "once that is fixed, run as root: @ROOT@/opt/tarvelo/tarvelo-agent install"
  failure_case stop-fails 'echo running >"$FAKE_STATE"; FAKE_FAIL=stop' upgrade \
    "could not be stopped"
  failure_case never-registered '' remove "no service was unregistered"
  failure_case config-gone 'echo running >"$FAKE_STATE"; rm "$root/opt/tarvelo/config.yml"' remove \
    "reading configuration file"
}
mkdir -p "$tmp/root-policy/usr/sbin"
printf '#!/bin/sh\nexit 101\n' >"$tmp/root-policy/usr/sbin/policy-rc.d"
chmod 755 "$tmp/root-policy/usr/sbin/policy-rc.d"
failure_case policy '' upgrade "policy-rc.d forbids starting services"
expect_eq "policy-rc.d: agent calls" "$(grep -c ' install ' "$FAKE_CALLS")" 0

# --- which config.yml counts as holding a token ------------------------------

# postinst run as on a host, on the last root, against each config.yml.
rm -f "$root/usr/sbin/policy-rc.d"
crlf=$'token: abc\r'
crlf_empty=$'token: ""\r'
while IFS='|' read -r name args text want; do
  printf '%b' "$text" >"$root/opt/tarvelo/config.yml"
  case $name in
    template) cp "$tmp/extracted/opt/tarvelo/config.yml" "$root/opt/tarvelo/config.yml" ;;
    missing) rm "$root/opt/tarvelo/config.yml" ;;
  esac
  rm -f "$FAKE_STATE" "$FAKE_CALLS"
  # shellcheck disable=SC2086
  TARVELO_MAINTSCRIPT_ROOT=$root sh "$tmp/control/postinst" $args >"$tmp/postinst.out" 2>&1 ||
    fail "$name: postinst failed"
  got=no
  grep -q ' install ' "$FAKE_CALLS" 2>/dev/null && got=yes
  expect_eq "token case $name: service registered" "$got" "$want"
done <<EOF
template|configure 1.6.1||no
plain|configure 1.6.1|token: abc\\nurl:\\n  api: ""\\n|yes
double-quoted|configure|token: "abc def"\\n|yes
single-quoted|configure|token: 'x'\\n|yes
empty-double|configure|token: ""\\n|no
empty-single|configure|token: ''\\n|no
bare-key|configure|token:\\n|no
tilde|configure|token: ~\\n|no
null|configure|token: null\\n|no
empty-with-comment|configure|token: "" # set me\\n|no
comment-only|configure|token: # set me\\n|no
token-with-comment|configure|token: abc # given by the server\\n|yes
nested-key-only|configure|url:\\n  token: abc\\n|no
last-line-counts|configure|token: abc\\ntoken: ""\\n|no
crlf|configure|${crlf}\\n|yes
crlf-empty|configure|${crlf_empty}\\n|no
missing|configure||no
abort-upgrade|abort-upgrade 1.6.1|token: abc\\n|yes
abort-remove|abort-remove|token: abc\\n|yes
EOF
expect_eq "systemctl calls" "$(cat "$FAKE_SYSTEMCTL_CALLS" 2>/dev/null)" ""

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test passed: $(basename "$deb")"
