#!/usr/bin/env bash
# Installs the Debian packages a build needs.
# Usage: scripts/deps.sh [base] [windows] [fuzz] [bench] [mail] [milter] [delivery] [mta]
#        [daemon] [package] [benchmail]
# As root, missing packages are installed with apt-get (and a group's downloads fetched);
# otherwise the missing ones are listed and the script fails.
set -euo pipefail

declare -A groups=(
  [base]="cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev nlohmann-json3-dev libcli11-dev libutfcpp-dev valgrind binutils"
  # The 32-bit Windows build, tested under wine: the cross compiler (its posix-thread variant),
  # wine for i386, GoogleTest's sources, and the header-only libraries the cross build shares
  # with the build machine. Self-contained: needs no other group.
  [windows]="cmake ninja-build g++-mingw-w64-i686 g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32 googletest libutfcpp-dev nlohmann-json3-dev libcli11-dev util-linux"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="libboost-dev libbenchmark-dev"
  # The mail host: GMime for MIME analysis, libclamav (both found with pkg-config), libmilter for
  # the milter, libsodium for the scan daemon's shared key (its HMAC), the clam.exe test files
  # the scan tests use, zip, which builds the tests' archives,
  # python3 for the end-to-end tests and their samples, clamscan (clamav), the engine's own
  # mail reading that the detection tests compare with (never its daemon or freshclam), munpack
  # (mpack) and ripmime, the permissive unpackers they compare with too, formail (procmail), a
  # header reader the Subject edit is checked with, and strace, with which the batch tests kill
  # qvmail at its first rename.
  [mail]="pkg-config libgmime-3.0-dev libclamav-dev libmilter-dev libsodium-dev clamav-testfiles zip python3 clamav mpack ripmime procmail strace"
  # The milter's tests with real clients: a Postfix that the tests start as a private instance
  # of their own, swaks and miltertest as SMTP and milter clients, python3-dkim (and openssl for
  # its key) as the DKIM signer and verifier.
  [milter]="postfix swaks miltertest python3 python3-dkim openssl"
  # The delivery agents that tests/delivery runs qvmail under (Dovecot's sieve-test comes with
  # dovecot-sieve; its IMAP server, which reads the maildirs qvmail rewrote, with dovecot-imapd),
  # and the Python that runs those tests. Installed together with the milter group, Postfix is
  # the mail transport procmail recommends, so no second one comes along.
  [delivery]="procmail maildrop dovecot-core dovecot-sieve dovecot-imapd python3"
  # Sendmail and Exim for tests/mta: they conflict with the Postfix the other tests need, so
  # their packages are only downloaded (below) and the tests unpack them privately; installed
  # here are what their binaries link against, m4 to build a sendmail.cf, and util-linux for the
  # namespaces they run in.
  [mta]="m4 libdb5.3 libldap-2.5-0 liblockfile1 libnsl2 libsasl2-2 libssl3 libwrap0 libcrypt1 libgnutls-dane0 libgnutls30 libidn12 libidn2-0 libpcre2-8-0 util-linux python3"
  # The scan daemon's test of a central pool: two daemons behind a private HAProxy, which the
  # test starts with a configuration of its own (the package's service is never enabled), and
  # a private Prometheus that scrapes the services' metrics (its service is never enabled either),
  # and unshare (util-linux) and ip (iproute2), with which a wildcard bind is tried in a network
  # namespace of its own.
  [daemon]="haproxy prometheus python3 util-linux iproute2"
  # The Debian package: manual pages from --help, the package's own checks, the shared-library
  # dependencies CPack asks dpkg for, and setpriv, which runs the service's command as its user.
  [package]="help2man lintian dpkg-dev fakeroot util-linux adduser"
  # The mail throughput benchmark (scripts/bench-mail.sh, never CI): the tools qvmail is
  # measured against (clamassassin with formail from procmail, clamscan, clamd, clamdscan,
  # clamav-milter; freshclam comes with them and is never run) and matplotlib for its picture.
  # Their daemons are left stopped and disabled; the benchmark runs its own.
  [benchmail]="clamassassin procmail clamav clamav-freshclam clamav-daemon clamdscan clamav-milter python3-matplotlib python3"
)

# Packages a group needs as .deb files only, never installed (apt-get download), kept in
# $QV_MTA_DEBS (default /var/cache/qvmail-tests/debs), where the tests look for them.
declare -A downloads=(
  [mta]="sendmail-bin sendmail-cf exim4-daemon-light"
)
debs=${QV_MTA_DEBS:-/var/cache/qvmail-tests/debs}

wanted=()
to_download=()
for group in "${@:-base}"; do
  [[ -n "${groups[$group]:-}" ]] || { echo "deps.sh: unknown group '$group'" >&2; exit 2; }
  read -r -a list <<<"${groups[$group]}"
  wanted+=("${list[@]}")
  read -r -a list <<<"${downloads[$group]:-}"
  for pkg in "${list[@]}"; do
    compgen -G "$debs/${pkg}_*.deb" >/dev/null || to_download+=("$pkg")
  done
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

needs_i386=no
for group in "${@:-base}"; do [[ "$group" == windows ]] && needs_i386=yes; done

missing=()
for pkg in "${wanted[@]}"; do
  if [[ "$pkg" == wine32 ]]; then installed wine32:i386 || missing+=("wine32:i386"); continue; fi
  installed "$pkg" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 && ${#to_download[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  [[ ${#missing[@]} -eq 0 ]] || echo "deps.sh: missing Debian packages: ${missing[*]}" >&2
  [[ ${#to_download[@]} -eq 0 ]] || echo "deps.sh: not downloaded to $debs: ${to_download[*]}" >&2
  echo "deps.sh: run it again as root" >&2
  exit 1
fi

if [[ ${#to_download[@]} -gt 0 ]]; then
  mkdir -p "$debs"
  apt-get update -qq
  # apt's download sandbox user must be able to write the folder.
  chown _apt "$debs" 2>/dev/null || true
  (cd "$debs" && apt-get download -qq "${to_download[@]}")
  [[ ${#missing[@]} -eq 0 ]] && exit 0
fi

if [[ $needs_i386 == yes ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
# Postfix installed without a system configuration: no main.cf, no system mail server started.
# The tests run private instances with configuration folders of their own.
if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
# No service a package brings (Postfix, Dovecot, the anti-virus daemons, HAProxy) is started by
# the install: the tests and benchmarks run private instances of their own. The anti-virus
# daemons (clamd, freshclam, clamav-milter) and HAProxy are not enabled either, and freshclam
# is set to manual: no database is downloaded.
daemons=(clamav-daemon clamav-freshclam clamav-milter haproxy)
wants_daemon=no
for pkg in "${missing[@]}"; do
  for daemon in "${daemons[@]}"; do [[ "$pkg" == "$daemon" ]] && wants_daemon=yes; done
done
if [[ $wants_daemon == yes ]]; then
  echo "clamav-freshclam clamav-freshclam/autoupdate_freshclam select manual" | debconf-set-selections
fi
policy=/usr/sbin/policy-rc.d
own_policy=no
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\n# Written by scripts/deps.sh for one install: no service starts.\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=yes
fi
cleanup_policy() { [[ $own_policy == yes ]] && rm -f "$policy"; return 0; }
trap cleanup_policy EXIT
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
if [[ $wants_daemon == yes ]]; then
  for daemon in "${daemons[@]}"; do
    installed "$daemon" || continue
    if command -v systemctl >/dev/null; then systemctl disable "$daemon" >/dev/null 2>&1 || true; fi
    if command -v update-rc.d >/dev/null; then update-rc.d "$daemon" disable >/dev/null 2>&1 || true; fi
  done
fi
