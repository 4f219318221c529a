#!/usr/bin/env bash
# The Debian package and the install rules, checked as an installer meets
# them: cpack builds the package from the build tree, dpkg-deb inspects it,
# dpkg -x unpacks it into a scratch root (nothing is installed on this
# machine), and systemd-analyze verifies the unit where it is available.
# Runs inside tests/e2e/sandbox.sh, since it starts the unpacked binaries.
# Usage: package_test.sh BUILD_DIR VERSION [EMULATOR...]
# (a cross build's binaries run under EMULATOR, e.g. qemu-aarch64-static)
set -euo pipefail
build=$1
version=$2
shift 2
emulator=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The package holds what it builds: in a tree that built only some targets (as
# scripts/run.sh builds the demo's), the compressed changelog and manual pages
# are not there yet, and the install and cpack make them.
rm -f "$build/packaging/changelog.gz" "$build"/packaging/man/*
# cmake --install puts every file under the prefix.
cmake --install "$build" --prefix "$tmp/inst" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
for f in sbin/quorvel bin/quorvel-ctl sbin/quorvel-update lib/systemd/system/quorvel.service; do
    [[ -f "$tmp/inst/$f" ]] || fail "cmake --install left out $f"
done

(cd "$build" && cpack -G DEB -B "$tmp/out" --config CPackConfig.cmake >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log"; exit 1; }
debs=("$tmp"/out/quorvel_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: no single package in $tmp/out"; exit 1; }
deb=${debs[0]}
arch=$(dpkg-deb -f "$deb" Architecture)
[[ $(basename "$deb") == "quorvel_${version}_${arch}.deb" ]] || fail "package file name $(basename "$deb")"

echo "== dpkg-deb -I"
dpkg-deb -I "$deb"
[[ $(dpkg-deb -f "$deb" Package) == quorvel ]] || fail "Package field"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version field"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for dep in libasound2 libmpg123-0 gpgv libc6 libstdc++6; do
    grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
# bash-completion runs quorvel-ctl's completion (without it, TAB fails).
grep -Eq '(^|, )bash-completion(,|$| )' <<<"$(dpkg-deb -f "$deb" Recommends)" ||
    fail "Recommends lacks bash-completion: $(dpkg-deb -f "$deb" Recommends)"
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
    [[ -x "$tmp/control/$script" ]] || fail "no executable $script"
    sh -n "$tmp/control/$script" || fail "$script does not parse"
done

echo "== dpkg-deb -c"
dpkg-deb -c "$deb" | tee "$tmp/contents"
for entry in "-rwxr-xr-x root/root .* ./usr/sbin/quorvel$" "-rwxr-xr-x root/root .* ./usr/bin/quorvel-ctl$" \
    "-rwxr-xr-x root/root .* ./usr/sbin/quorvel-update$" \
    "-rw-r--r-- root/root .* ./usr/lib/systemd/system/quorvel.service$" \
    "-rw-r--r-- root/root .* ./usr/share/doc/quorvel/copyright$" \
    "-rw-r--r-- root/root .* ./usr/share/doc/quorvel/changelog.gz$" \
    "-rw-r--r-- root/root .* ./usr/share/man/man8/quorvel-web.8.gz$" \
    "-rw-r--r-- root/root .* ./usr/share/man/man1/quorvel-ctl.1.gz$"; do
    grep -Eq -- "^$entry" "$tmp/contents" || fail "no entry like: $entry"
done

echo "== dpkg -x into a scratch root"
root=$tmp/root
dpkg -x "$deb" "$root"
if [[ $arch == $(dpkg --print-architecture) || ${#emulator[@]} -gt 0 ]]; then
    out=$("${emulator[@]}" "$root/usr/bin/quorvel-ctl" --version) || fail "quorvel-ctl --version"
    [[ $out == "quorvel-ctl $version" ]] || fail "quorvel-ctl --version printed '$out'"
    # The unpacked service runs here because this test runs in the sandbox.
    out=$("${emulator[@]}" "$root/usr/sbin/quorvel" --version) || fail "quorvel --version"
    [[ $out == "Quorvel v$version" ]] || fail "quorvel --version printed '$out'"
else
    echo "SKIP: $arch binaries without an emulator: not started"
fi
sh -n "$root/usr/sbin/quorvel-update" || fail "quorvel-update does not parse"
changelog_version=$(zcat "$root/usr/share/doc/quorvel/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[[ $changelog_version == "$version" ]] ||
    fail "the changelog's newest entry is $changelog_version, the package $version"

# The completion completes in a bash without the bash-completion package too.
# shellcheck disable=SC2016 # the inner script's variables are its own
bash --norc -c 'source "$1" && COMP_WORDS=(quorvel-ctl st) COMP_CWORD=1 && _quorvel_ctl &&
    [[ ${COMPREPLY[*]} == status ]]' completion "$root/usr/share/bash-completion/completions/quorvel-ctl" ||
    fail "quorvel-ctl's completion fails without bash-completion"

# quorvel-ctl's manual page explains every command word, from the one table.
words=$(dirname "$0")/../../src/protocol/command_words.def
page=$(zcat "$root/usr/share/man/man1/quorvel-ctl.1.gz")
while IFS= read -r usage; do
    grep -qxF ".B ${usage//-/\\-}" <<<"$page" || fail "quorvel-ctl(1) does not explain $usage"
done < <(sed -n 's/^QUORVEL_COMMAND([^,]*, *[^,]*, *"\([^"]*\)".*/\1/p' "$words")

echo "== hardening of the binaries"
# What -D_FORTIFY_SOURCE=2, -fstack-protector-strong and -z relro -z now
# leave in an ELF file: checked functions and the canary's failure handler
# among the imports, a read-only-after-relocation segment, and binding at start.
for bin in usr/sbin/quorvel usr/bin/quorvel-ctl; do
    imports=$(readelf --dyn-syms -W "$root/$bin" | awk '$7 == "UND" {print $8}')
    grep -q '^__stack_chk_fail@' <<<"$imports" || fail "$bin: no stack protector"
    grep -Eq '^__[a-z]+_chk@' <<<"$imports" || fail "$bin: no fortified functions"
    readelf -lW "$root/$bin" | grep -q GNU_RELRO || fail "$bin: no RELRO segment"
    readelf -dW "$root/$bin" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$bin: not bound at start"
done

if command -v lintian >/dev/null; then
    echo "== lintian"
    # Errors and warnings fail the test.
    lintian --fail-on error,warning "$deb" 2>&1 |
        tee "$tmp/lintian.log" || fail "lintian reports errors or warnings"
else
    echo "SKIP: lintian is not installed; the package was not checked by it"
fi

unit=$root/usr/lib/systemd/system/quorvel.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == /usr/sbin/quorvel ]] || fail "ExecStart is '$exec_start'"
[[ -x "$root$exec_start" ]] || fail "ExecStart names no binary of the package"
# The service also ends with status 0 (no update FIFO): only always restarts it.
grep -q '^Restart=always$' "$unit" || fail "no Restart=always"
grep -q '^RequiresMountsFor=/mnt/hdd$' "$unit" || fail "not ordered after the recording disk"
grep -q '^After=.*network.target' "$unit" || fail "not ordered after the network stack"
# A board without a network must still record.
grep -Eq '^(Wants|Requires|After)=.*network-online' "$unit" && fail "the unit waits for a network"
grep -Eq '^ExecStart=.*-D' "$unit" && fail "the unit runs the service as a daemon"

if command -v systemd-analyze >/dev/null; then
    echo "== systemd-analyze verify"
    # The unit as installed, with ExecStart pointing into the scratch root.
    mkdir -p "$tmp/verify"
    sed "s#^ExecStart=/usr/sbin/quorvel#ExecStart=$root/usr/sbin/quorvel#" "$unit" >"$tmp/verify/quorvel.service"
    if ! systemd-analyze verify "$tmp/verify/quorvel.service" >"$tmp/verify.log" 2>&1; then
        fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
    elif grep -q quorvel.service "$tmp/verify.log"; then
        fail "systemd-analyze verify warns: $(cat "$tmp/verify.log")"
    fi
    echo "== systemd-analyze security"
    # The confinement must stay at 7.0 or below (the scale is 0 to 10;
    # --threshold counts in tenths).
    systemd-analyze security --offline=yes --threshold=70 "$tmp/verify/quorvel.service" \
        >"$tmp/security.log" 2>&1 || fail "exposure above 7.0: $(tail -n 1 "$tmp/security.log")"
    tail -n 1 "$tmp/security.log"
else
    echo "SKIP: systemd-analyze is not installed; the unit was not verified"
fi

echo "== quorvel-web: the control page"
for f in sbin/quorvel-web lib/systemd/system/quorvel-web.service share/quorvel/web/index.html \
    share/quorvel/web/app.js share/quorvel/web/schema.js share/quorvel/web/style.css \
    etc/avahi/services/quorvel.service; do
    [[ -f "$tmp/inst/$f" ]] || fail "cmake --install left out $f (under its prefix)"
done
for entry in "-rwxr-xr-x root/root .* ./usr/sbin/quorvel-web$" \
    "-rw-r--r-- root/root .* ./usr/lib/systemd/system/quorvel-web.service$" \
    "-rw-r--r-- root/root .* ./usr/share/quorvel/web/index.html$" \
    "-rw-r--r-- root/root .* ./usr/share/quorvel/web/schema.js$" \
    "-rw-r--r-- root/root .* ./etc/avahi/services/quorvel.service$"; do
    grep -Eq -- "^$entry" "$tmp/contents" || fail "no entry like: $entry"
done
grep -qx /etc/avahi/services/quorvel.service "$tmp/control/conffiles" ||
    fail "the Avahi file is no conffile"
avahi=$root/etc/avahi/services/quorvel.service
/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; t = E.parse(sys.argv[1])
kinds = {s.findtext("type"): s.findtext("port") for s in t.iter("service")}
sys.exit(kinds != {"_http._tcp": "80", "_quorvel._udp": "20333"})' "$avahi" ||
    fail "the Avahi file does not announce _http._tcp on 80 and _quorvel._udp on 20333"
if [[ $arch == $(dpkg --print-architecture) || ${#emulator[@]} -gt 0 ]]; then
    out=$("${emulator[@]}" "$root/usr/sbin/quorvel-web" --version) || fail "quorvel-web --version"
    [[ $out == "quorvel-web $version" ]] || fail "quorvel-web --version printed '$out'"
fi
web_unit=$root/usr/lib/systemd/system/quorvel-web.service
[[ $(sed -n 's/^ExecStart=//p' "$web_unit") == /usr/sbin/quorvel-web ]] ||
    fail "quorvel-web's ExecStart"
for line in DynamicUser=yes AmbientCapabilities=CAP_NET_BIND_SERVICE \
    CapabilityBoundingSet=CAP_NET_BIND_SERVICE NoNewPrivileges=yes; do
    grep -qx "$line" "$web_unit" || fail "quorvel-web's unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=/usr/sbin/quorvel-web#ExecStart=$root/usr/sbin/quorvel-web#" "$web_unit" \
        >"$tmp/verify/quorvel-web.service"
    if ! systemd-analyze verify "$tmp/verify/quorvel-web.service" >"$tmp/verify-web.log" 2>&1; then
        fail "systemd-analyze verify quorvel-web: $(cat "$tmp/verify-web.log")"
    elif grep -q quorvel-web.service "$tmp/verify-web.log"; then
        fail "systemd-analyze verify warns: $(cat "$tmp/verify-web.log")"
    fi
    # It needs no rights: its confinement stays at 2.5 or below.
    systemd-analyze security --offline=yes --threshold=25 "$tmp/verify/quorvel-web.service" \
        >"$tmp/security-web.log" 2>&1 ||
        fail "quorvel-web's exposure above 2.5: $(tail -n 1 "$tmp/security-web.log")"
    tail -n 1 "$tmp/security-web.log"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
