#!/usr/bin/env bash
# quorvel-update with fake update packages on the (sandboxed) USB stick, a
# test keyring, a reader on the update FIFO, and an install command that only
# records what it was given. Runs only inside tests/e2e/sandbox.sh; a dpkg
# stub that refuses to install anything stands first on PATH as well.
# Usage: updater_test.sh PATH_TO_quorvel-update PATH_TO_quorvel_slow_fs
set -euo pipefail
[[ "${QUORVEL_IN_SANDBOX:-}" == 1 ]] || { echo "runs only inside tests/e2e/sandbox.sh" >&2; exit 2; }
updater=$1
slow_fs=$2
media=/media/usb0
work=$(mktemp -d)
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Nothing may reach the real package database: dpkg passes everything but installs.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg" <<'STUB'
#!/bin/sh
for a in "$@"; do
    case "$a" in -i | --install | --unpack | --configure | -r | --remove | -P | --purge)
        echo "dpkg stub: refusing $a" >&2; exit 99 ;;
    esac
done
exec /usr/bin/dpkg "$@"
STUB
chmod 755 "$work/bin/dpkg"
export PATH="$work/bin:$PATH"

# The install command the updater is given: it records the file it got.
cat >"$work/fake-install" <<STUB
#!/bin/sh
cp "\$1" "$work/installed.deb"
echo "\$1" >>"$work/install-calls"
STUB
chmod 755 "$work/fake-install"

export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Quorvel updates <up@quorvel.invalid>' ed25519 sign never 2>/dev/null
gpg --batch --quiet --passphrase '' --quick-gen-key 'Somebody else <else@quorvel.invalid>' ed25519 sign never 2>/dev/null
gpg --batch --export 'Quorvel updates' >"$work/keyring.gpg"

arch=$(dpkg --print-architecture)
# makeDeb NAME VERSION ARCH FILE
makeDeb() {
    local tree=$work/tree-$RANDOM
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/quorvel"
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <t@quorvel.invalid>\nDescription: fake update\n' \
        "$1" "$2" "$3" >"$tree/DEBIAN/control"
    echo "$2" >"$tree/usr/share/quorvel/version"
    dpkg-deb --root-owner-group --build "$tree" "$4" >/dev/null
}
sign() { # FILE [KEY]
    gpg --batch --yes --quiet --local-user "${2:-Quorvel updates}" --detach-sign -o "$1.sig" "$1"
}

fifo=$work/fifo
mkfifo "$fifo"
# A reader that never sees end-of-file between writers, like the service's.
cat <>"$fifo" >>"$work/progress" &
reader=$!

# The service's status as the updater asks for it: idle, unless a test says otherwise.
statusStub() { # NAME JSON [EXIT]
    printf '#!/bin/sh\nprintf "%%s\\n" %q\nexit %s\n' "$2" "${3:-0}" >"$work/$1"
    chmod 755 "$work/$1"
}
statusStub status-idle '{"recmode":0,"recmode_name":"stopped","playmode":0,"updatestate":50}'

# updater [ENV...]: one run with the test's settings (and ENV over them).
updater() {
    env QUORVEL_UPDATE_MEDIA=$media QUORVEL_UPDATE_FIFO="$fifo" \
        QUORVEL_UPDATE_KEYRING="$work/keyring.gpg" QUORVEL_UPDATE_INSTALL="$work/fake-install" \
        QUORVEL_UPDATE_LOCK="$work/lock" QUORVEL_UPDATE_PAUSE=0.05 QUORVEL_UPDATE_DETACHED=1 \
        QUORVEL_UPDATE_STATUS="$work/status-idle" QUORVEL_UPDATE_READ_SECONDS=3 "$@" \
        timeout -k 5 30 "$updater"
}
progressSeen() { grep -ao 'update-state [0-9]*' "$work/progress" | cut -d' ' -f2 | paste -sd' ' - || true; }
installedVersion() { dpkg-deb --fsys-tarfile "$work/installed.deb" | tar -xO ./usr/share/quorvel/version; }

# runUpdater NAME EXPECTED_STATUS EXPECTED_PROGRESS [ENV...]
runUpdater() {
    local name=$1 want_status=$2 want_progress=$3
    shift 3
    : >"$work/progress"
    rm -f "$work/installed.deb" "$work/install-calls"
    local status=0
    updater "$@" >"$work/out" 2>"$work/err" || status=$?
    sleep 0.1
    local progress
    progress=$(progressSeen)
    [[ $status == "$want_status" ]] || fail "$name: status $status, expected $want_status ($(cat "$work/err"))"
    [[ "$progress" == "$want_progress" ]] || fail "$name: progress '$progress', expected '$want_progress'"
    if [[ $want_status == 0 ]]; then
        [[ -f "$work/installed.deb" ]] || fail "$name: nothing installed"
    else
        [[ ! -e "$work/install-calls" ]] || fail "$name: installed although refused"
    fi
}
errorSays() { grep -q -- "$2" "$work/err" || fail "$1: the error does not say '$2': $(cat "$work/err")"; }
fresh() { rm -rf "${media:?}"/*; }

full="0 10 20 40 50 60 90 100"

fresh
makeDeb quorvel 1.6 "$arch" "$media/quorvel_1.6_${arch}.deb"
sign "$media/quorvel_1.6_${arch}.deb"
runUpdater "signed package" 0 "$full"
cmp -s "$work/installed.deb" "$media/quorvel_1.6_${arch}.deb" || fail "installed a different file"
grep -q "quorvel 1.6 installed" "$work/err" || fail "no closing report: $(cat "$work/err")"

# The newest of several, by version order (1.10 is newer than 1.9).
makeDeb quorvel 1.10 "$arch" "$media/quorvel_1.10_${arch}.deb"
sign "$media/quorvel_1.10_${arch}.deb"
makeDeb quorvel 1.9 "$arch" "$media/quorvel_1.9_${arch}.deb"
sign "$media/quorvel_1.9_${arch}.deb"
runUpdater "newest of three" 0 "$full"
[[ $(installedVersion) == 1.10 ]] || fail "did not take the newest"

# A newer package that cannot be installed does not hide an older one that
# can: the newest validly signed package for this board is taken.
other_arch=armhf
[[ $arch == armhf ]] && other_arch=amd64
for layout in unsigned other-key oversize other-arch; do
    fresh
    makeDeb quorvel 1.7 "$arch" "$media/quorvel_1.7_${arch}.deb"
    sign "$media/quorvel_1.7_${arch}.deb"
    newer=$media/quorvel_1.8_${arch}.deb
    says=""
    case $layout in
        unsigned)
            makeDeb quorvel 1.8 "$arch" "$newer"
            says="has no signature"
            ;;
        other-key)
            makeDeb quorvel 1.8 "$arch" "$newer"
            sign "$newer" "Somebody else"
            says="does not verify"
            ;;
        oversize) # one byte over 64 MiB (sparse: nothing of it is read)
            makeDeb quorvel 1.8 "$arch" "$newer"
            sign "$newer"
            truncate -s $((64 * 1024 * 1024 + 1)) "$newer"
            says="larger than 67108864 bytes"
            ;;
        other-arch)
            newer=$media/quorvel_1.8_${other_arch}.deb
            makeDeb quorvel 1.8 "$other_arch" "$newer"
            sign "$newer"
            ;;
    esac
    runUpdater "$layout newer beside a signed older" 0 "$full"
    [[ -f "$work/installed.deb" && $(installedVersion) == 1.7 ]] ||
        fail "$layout newer beside a signed older: the older was not installed"
    [[ -z $says ]] || errorSays "$layout newer beside a signed older" "$says"
done

# Refusals: each installs nothing and ends with the value of its kind:
# 101 nothing on the stick to install, 102 a signed package that is no
# update for this board, 103 the board could not install it.
fresh
runUpdater "empty stick" 1 "0 101"
errorSays "empty stick" "no quorvel_\*.deb for $arch in /media/usb0"

deb=$media/quorvel_2.0_${arch}.deb
fresh
makeDeb quorvel 2.0 "$arch" "$deb"
runUpdater "unsigned" 1 "0 10 101"
errorSays "unsigned" "no signature"

sign "$deb" "Somebody else"
runUpdater "signed by another key" 1 "0 10 20 101"
errorSays "signed by another key" "does not verify"

sign "$deb"
printf 'x' >>"$deb"
runUpdater "changed after signing" 1 "0 10 20 101"
errorSays "changed after signing" "does not verify"

truncate -s $((64 * 1024 * 1024 + 1)) "$deb"
runUpdater "oversize" 1 "0 10 101"
errorSays "oversize" "larger than"
# The limit applies to the signature as well.
fresh
makeDeb quorvel 2.0 "$arch" "$deb"
sign "$deb"
truncate -s $((64 * 1024 * 1024 + 1)) "$deb.sig"
runUpdater "oversize signature" 1 "0 10 101"
errorSays "oversize signature" "larger than"

fresh
makeDeb quorvel 2.0 "$arch" "$deb"
sign "$deb"
runUpdater "no keyring" 1 "0 103" QUORVEL_UPDATE_KEYRING="$work/none.gpg"
errorSays "no keyring" "no update keyring"

fresh
makeDeb other-package 2.0 "$arch" "$deb"
sign "$deb"
runUpdater "another package" 1 "0 10 20 40 102"
errorSays "another package" "not quorvel"

fresh
makeDeb quorvel 2.0 "$other_arch" "$deb"
sign "$deb"
runUpdater "another architecture" 1 "0 10 20 40 102"
errorSays "another architecture" "built for $other_arch"

fresh
makeDeb quorvel 3.0 "$arch" "$deb"
sign "$deb"
runUpdater "name and contents differ" 1 "0 10 20 40 102"
errorSays "name and contents differ" "holds version 3.0"

# Not newer than what is installed: dpkg-query answers for the installed version.
fresh
makeDeb quorvel 2.0 "$arch" "$deb"
sign "$deb"
printf '#!/bin/sh\necho 2.0\n' >"$work/bin/dpkg-query"
chmod 755 "$work/bin/dpkg-query"
runUpdater "same version" 1 "0 10 20 40 102"
errorSays "same version" "not newer than the installed 2.0"
rm "$work/bin/dpkg-query"

# The installation itself fails.
printf '#!/bin/sh\necho "dpkg: dependency problems" >&2\nexit 1\n' >"$work/bad-install"
chmod 755 "$work/bad-install"
runUpdater "failed installation" 1 "0 10 20 40 50 60 103" QUORVEL_UPDATE_INSTALL="$work/bad-install"
errorSays "failed installation" "dependency problems"

# Right before it installs, the updater asks the service: while anything
# records or plays (a recording begun before the update, one by hand), the
# restart that the package makes would cut it off, so nothing is installed.
fresh
makeDeb quorvel 2.0 "$arch" "$deb"
sign "$deb"
statusStub status-recording '{"recmode":2,"recmode_name":"recording","playmode":0}'
statusStub status-playing '{"recmode":0,"playmode":3,"playmode_name":"cued"}'
statusStub status-silent '' 1
runUpdater "while recording" 1 "0 10 20 40 50 103" QUORVEL_UPDATE_STATUS="$work/status-recording"
errorSays "while recording" "a recording is running"
runUpdater "while a file plays" 1 "0 10 20 40 50 103" QUORVEL_UPDATE_STATUS="$work/status-playing"
errorSays "while a file plays" "a file of the stick is playing"
runUpdater "service unasked" 1 "0 10 20 40 50 103" QUORVEL_UPDATE_STATUS="$work/none"
errorSays "service unasked" "cannot ask the service whether it records"
# A service that does not answer records nothing.
runUpdater "service silent" 0 "$full" QUORVEL_UPDATE_STATUS="$work/status-silent"
errorSays "service silent" "the service does not answer"

# Links off the stick are not followed, whatever they lead to: a package and
# its signature beyond the stick (validly signed), a signature that is a
# secret file of the board. A link within the stick is followed.
outside=$work/outside
mkdir -p "$outside"
fresh
makeDeb quorvel 1.7 "$arch" "$media/quorvel_1.7_${arch}.deb"
sign "$media/quorvel_1.7_${arch}.deb"
makeDeb quorvel 3.0 "$arch" "$outside/quorvel_3.0_${arch}.deb"
sign "$outside/quorvel_3.0_${arch}.deb"
ln -s "$outside/quorvel_3.0_${arch}.deb" "$media/quorvel_3.0_${arch}.deb"
ln -s "$outside/quorvel_3.0_${arch}.deb.sig" "$media/quorvel_3.0_${arch}.deb.sig"
printf 'root:secret:19000:0:99999:7:::\n' >"$outside/shadow"
chmod 600 "$outside/shadow"
makeDeb quorvel 2.5 "$arch" "$media/quorvel_2.5_${arch}.deb"
ln -s ../..$outside/shadow "$media/quorvel_2.5_${arch}.deb.sig"
mkdir "$media/pool"
makeDeb quorvel 1.6 "$arch" "$media/pool/real.deb"
sign "$media/pool/real.deb"
ln -s pool/real.deb "$media/quorvel_1.6_${arch}.deb"
ln -s pool/real.deb.sig "$media/quorvel_1.6_${arch}.deb.sig"
runUpdater "links off the stick" 0 "$full"
[[ $(installedVersion) == 1.7 ]] || fail "links off the stick: installed $(installedVersion)"
errorSays "links off the stick" "quorvel_3.0_${arch}.deb or its signature leads off the stick"
errorSays "links off the stick" "quorvel_2.5_${arch}.deb or its signature leads off the stick"
rm "$media/quorvel_1.7_${arch}.deb" "$media/quorvel_1.7_${arch}.deb.sig"
runUpdater "a link within the stick" 0 "$full"
[[ $(installedVersion) == 1.6 ]] || fail "a link within the stick: installed $(installedVersion)"

# A stick whose read of a package never returns (a FUSE file system here, as
# a failing stick): the read is given up after its time, the next package is
# taken, and the lock goes with the run. Before, the run (and the lock) waited
# for ever.
backing=$work/slow-backing
slow=$work/slow-stick
mkdir -p "$backing" "$slow"
makeDeb quorvel 9.0 "$arch" "$backing/quorvel_9.0_${arch}.deb"
sign "$backing/quorvel_9.0_${arch}.deb"
makeDeb quorvel 1.7 "$arch" "$backing/quorvel_1.7_${arch}.deb"
sign "$backing/quorvel_1.7_${arch}.deb"
"$slow_fs" "$backing" "$slow" --hang "quorvel_9.0_${arch}.deb" &
slow_pid=$!
deadline=$((SECONDS + 10))
while ((SECONDS < deadline)); do
    [[ $(stat -f -c %T "$slow" 2>/dev/null) == fuseblk || $(stat -f -c %t "$slow") == 65735546 ]] && break
    sleep 0.1
done
start=$SECONDS
runUpdater "a read that never returns" 0 "$full" QUORVEL_UPDATE_MEDIA="$slow"
[[ -f $work/installed.deb && $(installedVersion) == 1.7 ]] || fail "a read that never returns: 1.7 not installed"
errorSays "a read that never returns" "could not be read within 3 s"
((SECONDS - start < 20)) || fail "a read that never returns: took $((SECONDS - start)) s"
runUpdater "after the read that never returned" 0 "$full" QUORVEL_UPDATE_MEDIA="$slow"
umount -l "$slow"
kill -KILL "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true

# Hundreds of names: the choice is one sort, linear in the names (it was a
# comparison of every pair, 114 s for 400), and only the newest 256 are looked
# at. 250 newer names without a signature before the one package that can be
# installed, then 400.
fresh
makeDeb quorvel 1.7 "$arch" "$media/quorvel_1.7_${arch}.deb"
sign "$media/quorvel_1.7_${arch}.deb"
for i in $(seq 250); do : >"$media/quorvel_2.0.${i}_${arch}.deb"; done
start=$SECONDS
runUpdater "250 names" 0 "$full"
echo "250 names: $((SECONDS - start)) s"
[[ -f $work/installed.deb && $(installedVersion) == 1.7 ]] || fail "250 names: 1.7 not installed"
for i in $(seq 251 400); do : >"$media/quorvel_2.0.${i}_${arch}.deb"; done
start=$SECONDS
runUpdater "400 names" 1 "0 10 101"
echo "400 names: $((SECONDS - start)) s"
errorSays "400 names" "401 packages in $media: only the newest 256 are looked at"
fresh
makeDeb quorvel 2.0 "$arch" "$deb"
sign "$deb"

# The app asks again and again while an update installs: the requests are
# dropped, said so, and leave the progress alone; one installation is made.
# The first run is held in its installation until the others have ended.
cat >"$work/held-install" <<STUB
#!/bin/sh
echo "\$1" >>"$work/install-calls"
while [ ! -e "$work/release" ]; do sleep 0.05; done
STUB
chmod 755 "$work/held-install"
: >"$work/progress"
rm -f "$work/install-calls" "$work/release"
updater QUORVEL_UPDATE_INSTALL="$work/held-install" >/dev/null 2>"$work/err-first" &
first=$!
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)); do
    [[ -e "$work/install-calls" ]] && break
    sleep 0.1
done
[[ -e "$work/install-calls" ]] || fail "spammed: the first run never installed: $(cat "$work/err-first")"
for i in $(seq 6); do
    status=0
    updater QUORVEL_UPDATE_INSTALL="$work/held-install" >/dev/null 2>"$work/err" || status=$?
    [[ $status == 0 ]] || fail "spammed: request $i ended with status $status"
    errorSays "spammed: request $i" "already running; this request is dropped"
done
touch "$work/release"
status=0
wait "$first" || status=$?
sleep 0.1
[[ $status == 0 ]] || fail "spammed: the first run ended with status $status: $(cat "$work/err-first")"
[[ $(wc -l <"$work/install-calls") == 1 ]] || fail "spammed: $(wc -l <"$work/install-calls") installations"
[[ $(progressSeen) == "$full" ]] || fail "spammed: progress '$(progressSeen)', expected '$full'"
# The lock went with the run: the next request runs.
makeDeb quorvel 2.1 "$arch" "$media/quorvel_2.1_${arch}.deb"
sign "$media/quorvel_2.1_${arch}.deb"
runUpdater "after the spammed run" 0 "$full"

# Nobody reads the FIFO (the service is restarting): the updater neither blocks nor fails.
kill "$reader"
wait "$reader" 2>/dev/null || true
start=$SECONDS
runUpdater "no reader" 0 ""
((SECONDS - start < 10)) || fail "no reader: the updater waited on the FIFO"
# Nor does it create the FIFO's path when it is missing.
rm -f "$fifo"
runUpdater "no FIFO" 0 ""
[[ ! -e "$fifo" ]] || fail "the updater created $fifo"

rm -rf "$work"
if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "updater checks passed"
