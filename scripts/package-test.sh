#!/usr/bin/env bash
# The Debian packages end to end (needs root; skipped otherwise): builds them with CPack (the
# `package` preset), checks them with lintian, installs qvmail with dpkg -i, starts the milter
# service's command as systemd would (its ExecStart line, as its user, with its runtime folder
# and umask; systemd itself does not run here), sends an infected and a clean message through
# it with a private Postfix instance, stops it; then runs the documents' Postfix recipe for
# Debian's chrooted smtpd as it stands (/var/spool/postfix standing for the private instance's
# queue folder) and sends the two messages again through a chrooted smtpd; and purges the
# package with Postfix's user still in the qvmail group. Afterwards the machine is as it was: no
# package, no files, no user or group, no service state; the script checks that. It also checks
# the manual pages' sections, README.Debian against the documents' recipe, and --version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "package-test: needs root (dpkg -i, a system user, Postfix); skipped"
  exit 0
fi
# The groups the documents' package recipe installs, and Postfix for the mail below.
read -r -a recipe_groups < <(python3 -c 'import pathlib, sys; sys.path.insert(0, "tests/delivery")
from readme_blocks import document_block
line = document_block(pathlib.Path("."), "recipe", "package").splitlines()[0]
assert line.startswith("scripts/deps.sh "), line
print(line.split(None, 1)[1])')
scripts/deps.sh "${recipe_groups[@]}"
scripts/deps.sh milter

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# What an install may touch, listed so that the state after the purge can be compared.
machine_state() {
  getent passwd | cut -d: -f1 | sort
  getent group | cut -d: -f1,4 | sort
  find /etc/qvmail /run/qvmail /usr/lib/*/qvsubject /usr/share/qvmail /usr/share/doc/qvmail \
       /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
       /var/lib/systemd/deb-systemd-helper-masked /lib/systemd/system/qvmail-milter.service \
       /usr/bin/qvmail /usr/bin/qvhost 2>/dev/null | sort || true
  dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | grep -E '^(qvmail|qvsubject-dev) ' || true
}
installed qvmail && fail "qvmail is installed already: this test installs and purges it"
getent passwd qvmail >/dev/null && fail "a user qvmail exists already"
[[ -e /run/qvmail ]] && fail "/run/qvmail exists already"

echo "== package: building"
cmake --preset package >/dev/null
cmake --build --preset package
build=$root/build/package
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/qvmail_*.deb)
dev=$(ls "$build"/qvsubject-dev_*.deb)

echo "== package: lintian"
lintian --fail-on error,warning --suppress-tags package-supports-alternative-init-but-no-init.d-script \
  "$deb" "$dev"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libclamav libgmime-3.0 libmilter adduser; do
  [[ $depends == *"$library"* ]] || fail "the package does not depend on $library: $depends"
done

before=$(mktemp)
after=$(mktemp)
work=$(mktemp -d)
chmod 755 "$work"
machine_state >"$before"
milter_pid=
cleanup() {
  if [[ -n "$milter_pid" ]] && kill -0 "$milter_pid" 2>/dev/null; then
    kill -TERM "$milter_pid" 2>/dev/null || true
    wait "$milter_pid" 2>/dev/null || true
  fi
  if getent group qvmail >/dev/null && id -nG postfix 2>/dev/null | grep -qw qvmail; then
    gpasswd -d postfix qvmail >/dev/null || true
  fi
  if installed qvmail || dpkg-query -W qvmail >/dev/null 2>&1; then
    dpkg --purge qvmail >/dev/null || true
  fi
  rm -f /etc/qvmail/local.rules
  rmdir /etc/qvmail 2>/dev/null || true
  rm -rf /run/qvmail "$work" "$before" "$after"
}
trap cleanup EXIT

echo "== package: dpkg -i"
dpkg -i "$deb" >/dev/null
installed qvmail || fail "dpkg -i did not install qvmail"
getent passwd qvmail >/dev/null || fail "the install made no qvmail user"
for file in /usr/bin/qvmail /usr/bin/qvhost /etc/qvmail/qvmail.conf \
            /lib/systemd/system/qvmail-milter.service /usr/share/man/man1/qvmail-milter.1.gz \
            /usr/share/man/man1/qvmail-daemon.1.gz /usr/share/man/man1/qvmail-status.1.gz \
            /usr/share/man/man1/qvmail-check.1.gz /usr/share/man/man5/qvmail.conf.5.gz \
            /usr/share/doc/qvmail/README.Debian /usr/share/doc/qvmail/administration.md.gz \
            /usr/share/doc/qvmail/settings.md.gz; do
  [[ -e $file ]] || fail "not installed: $file"
done
for page in qvmail qvmail-scan qvmail-milter qvmail-daemon; do
  text=$(zcat "/usr/share/man/man1/$page.1.gz")
  for section in "EXIT STATUS" FILES SIGNALS ENVIRONMENT EXAMPLES; do
    grep -q "^\.SH \"$section\"\|^\.SH $section\$" <<<"$text" || fail "$page(1) has no $section section"
  done
  grep -q "Testing (not for production use)" <<<"$text" || fail "$page(1) does not set the test options apart"
done
grep -qF -- '\-\-socket' <<<"$(zcat /usr/share/man/man1/qvmail-milter.1.gz)" || fail "the milter's manual page"
# README.Debian's Postfix steps are the documents' recipe (run below) and main.cf lines.
document_block() {
  python3 -c 'import pathlib, sys; sys.path.insert(0, sys.argv[1] + "/tests/delivery")
from readme_blocks import document_block
print(document_block(pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]), end="")' \
    "$root" "$1" "$2"
}
for block in "recipe postfix-chroot" "config postfix-chroot"; do
  # shellcheck disable=SC2086
  indented=$(document_block $block | sed 's/^\(.\)/    \1/')
  python3 -c 'import sys; sys.exit(sys.argv[1] not in open(sys.argv[2]).read())' \
    "$indented" /usr/share/doc/qvmail/README.Debian ||
    fail "README.Debian does not hold the documents' $block block as it stands"
done
versions=$(/usr/bin/qvmail --version) || fail "qvmail --version"
grep -q "^libclamav " <<<"$versions" || fail "qvmail --version names no libclamav: $versions"
grep -q "^database /usr/share/qvmail/test-signatures: [0-9]* signatures" <<<"$versions" ||
  fail "qvmail --version names no database: $versions"
/usr/bin/qvhost run "$root/examples/infected.json" --out "$work/tree.json" 2>/dev/null ||
  fail "the installed qvhost with the installed plug-in"

echo "== package: the service's command, as its user"
unit=/lib/systemd/system/qvmail-milter.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User)
group=$(unit_value Group)
exec_start=$(unit_value ExecStart)
runtime=/run/$(unit_value RuntimeDirectory)
[[ -n $user && -n $exec_start ]] || fail "the unit names no User or ExecStart"
install -d -o "$user" -g "$group" -m "$(unit_value RuntimeDirectoryMode)" "$runtime"
# Postfix's user reaches the socket as a member of the service's group, as the documents say.
adduser --quiet postfix "$group"
read -r -a command <<<"$exec_start"
# The installed configuration logs to syslog; here the log is read from standard error.
command+=(--log stderr)
# Starts the unit's command as the unit would, its standard error in $work/milter.log, and waits
# until it listens on the socket of the configuration file, which must be the service user's.
start_milter() {
  (umask "$(unit_value UMask)" &&
   exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- \
     "${command[@]}") 2>"$work/milter.log" &
  milter_pid=$!
  socket=$(sed -n 's/^socket *= *//p' /etc/qvmail/qvmail.conf)
  for _ in $(seq 300); do
    grep -q "listening on $socket" "$work/milter.log" && break
    kill -0 "$milter_pid" 2>/dev/null || { cat "$work/milter.log"; fail "the milter exited at start"; }
    sleep 0.1
  done
  grep -q "listening on $socket" "$work/milter.log" ||
    { cat "$work/milter.log"; fail "the milter did not listen"; }
  [[ $(stat -c %U "${socket#unix:}") == "$user" ]] || fail "the socket is not the service user's"
}
stop_milter() {
  kill -TERM "$milter_pid"
  wait "$milter_pid" || { cat "$work/milter.log"; fail "the milter did not stop cleanly on SIGTERM"; }
  milter_pid=
  grep -q "Infected\|infected" "$work/milter.log" || { cat "$work/milter.log"; fail "the milter's log"; }
}
echo "== package: no service on the test signatures alone"
[[ $(dpkg-deb -f "$deb" Recommends) == *clamav-freshclam* ]] || fail "the package does not recommend the signature updater"
if ! compgen -G "/var/lib/clamav/*.c[lv]d" >/dev/null; then
  status=0
  (umask "$(unit_value UMask)" &&
   exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- \
     "${command[@]}") 2>"$work/refused.log" || status=$?
  [[ $status == 2 ]] && grep -q "no signature database in '/var/lib/clamav'" "$work/refused.log" ||
    { cat "$work/refused.log"; fail "the service started on the test signatures alone (exit $status)"; }
  # From here on the test signatures, said explicitly.
  command+=(--allow-test-signatures)
fi
start_milter

echo "== package: mail through the installed milter"
python3 "$root/tests/install/package_mail.py" "$socket" || { cat "$work/milter.log"; fail "mail"; }
echo "== package: the filter form through the service's scan socket"
scan_socket=$(sed -n 's/^scan-socket *= *//p' /etc/qvmail/qvmail.conf)
grep -q "listening on $scan_socket" "$work/milter.log" ||
  { cat "$work/milter.log"; fail "the service does not serve the scan socket"; }
python3 "$root/scripts/mail-samples.py" render "$root/examples/mail/infected-attachment.eml" \
  --into "$work/samples" >/dev/null
/usr/bin/qvmail scan --add-header X-Qvmail-Verdict <"$work/samples/infected-attachment.eml" \
  >"$work/in-process.eml" 2>/dev/null || fail "the installed qvmail scan"
/usr/bin/qvmail scan --daemon "$scan_socket" --add-header X-Qvmail-Verdict \
  <"$work/samples/infected-attachment.eml" >"$work/daemon.eml" || fail "qvmail scan --daemon"
cmp -s "$work/in-process.eml" "$work/daemon.eml" ||
  fail "qvmail scan --daemon does not write what qvmail scan writes"
# The unit's ExecReload: SIGHUP reloads the engine and the milter serves on.
reload=$(unit_value ExecReload)
[[ $reload == "/bin/kill -HUP \$MAINPID" ]] || fail "the unit's ExecReload is not SIGHUP: $reload"
kill -HUP "$milter_pid"
for _ in $(seq 300); do
  grep -q "engine reloaded" "$work/milter.log" && break
  kill -0 "$milter_pid" 2>/dev/null || { cat "$work/milter.log"; fail "the milter exited on SIGHUP"; }
  sleep 0.1
done
grep -q "engine reloaded" "$work/milter.log" || { cat "$work/milter.log"; fail "no reload on SIGHUP"; }
python3 "$root/tests/install/package_mail.py" "$socket" || { cat "$work/milter.log"; fail "mail after the reload"; }
stop_milter

echo "== package: the documents' recipe for Debian's chrooted smtpd"
grep -qx 'ReadWritePaths=-/var/spool/postfix/qvmail' "$unit" ||
  fail "the unit does not let the service write its folder in Postfix's chroot"
postfix_root=$work/postfix
mkdir -p "$postfix_root/queue"
chmod 755 "$postfix_root"
# The recipe as it stands, but for where the chroot is; systemd does not run here, so the
# restart is this script's own.
while IFS= read -r line; do
  [[ -z $line || $line == systemctl* ]] && continue
  bash -ec "${line//\/var\/spool\/postfix/$postfix_root/queue}" ||
    fail "the documents' recipe failed at: $line"
done < <(document_block recipe postfix-chroot)
start_milter
[[ $socket == "unix:$postfix_root/queue/"* ]] || fail "the recipe did not move the socket: $socket"
document_block config postfix-chroot >"$work/main.cf"
python3 "$root/tests/install/package_mail.py" --chroot "$postfix_root" --main-cf "$work/main.cf" ||
  { cat "$work/milter.log"; fail "mail through the chrooted smtpd"; }
stop_milter

echo "== package: dpkg --purge"
# Postfix's user stays in the group: the purge removes the group all the same. A file an
# administrator put in /etc/qvmail stays, and the purge names it.
echo "# an administrator's file" >/etc/qvmail/local.rules
purge_log=$(dpkg --purge qvmail 2>&1 >/dev/null) || fail "dpkg --purge: $purge_log"
getent group qvmail >/dev/null && fail "the purge left the qvmail group"
[[ -f /etc/qvmail/local.rules ]] || fail "the purge removed a file the package did not make"
grep -qx 'qvmail: purge left /etc/qvmail: not empty: local.rules' <<<"$purge_log" ||
  fail "the purge did not name what it left: $purge_log"
rm -r /etc/qvmail
rm -rf "$runtime"
machine_state >"$after"
diff "$before" "$after" || fail "the machine is not as it was before the install"
echo "package: 1 passed, 0 failed"
