#!/usr/bin/env bash
# The Debian package as a user gets it: cpack builds it from this build
# folder, dpkg-deb unpacks it into a scratch root, and the unpacked tree is
# checked file by file, field by field, then run: quibo --version and one
# request to the packaged robot. lintian must find no error.
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d)
robot_pid=""
cleanup() {
  [ -z "$robot_pid" ] || kill "$robot_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack could not build the package"; }
deb="$scratch/out/quibo_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$scratch/out")"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
expected="./usr/bin/quibo
./usr/libexec/quibo/quibo-robot
./usr/share/applications/org.quibo.quibo.desktop
./usr/share/doc/quibo/changelog.gz
./usr/share/doc/quibo/copyright
./usr/share/icons/hicolor/128x128/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/16x16/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/24x24/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/256x256/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/32x32/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/48x48/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/64x64/apps/org.quibo.quibo.png
./usr/share/icons/hicolor/scalable/apps/org.quibo.quibo.svg
./usr/share/man/man1/quibo-robot.1.gz
./usr/share/man/man1/quibo.1.gz
./usr/share/man/zh_CN/man1/quibo.1.gz
./usr/share/metainfo/org.quibo.quibo.metainfo.xml
./usr/share/quibo/topics.txt
./usr/share/quibo/translations/quibo_zh_CN.qm
./usr/share/quibo/translations/quibo_zh_TW.qm"
files=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
[ "$files" = "$(LC_ALL=C sort <<<"$expected")" ] ||
  fail "the package's files differ:"$'\n'"$(diff <(LC_ALL=C sort <<<"$expected") <(echo "$files"))"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quibo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for dependency in libc6 libqt6widgets6 libqt6core6 libcurl4 libicu libmicrohttpd libhiredis libsqlite3 qt6-qpa-plugins; do
  [[ "$(field Depends)" == *"$dependency"* ]] || fail "Depends lacks $dependency: $(field Depends)"
done
# libcurl is opened when the first request needs it, not linked at start.
needed=$(readelf -d "$root/usr/bin/quibo" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no needed library in quibo"
! grep -q libcurl <<<"$needed" || fail "quibo links libcurl at start: $needed"
[[ "$(field Recommends)" == *fonts-wqy-microhei* ]] || fail "Recommends: $(field Recommends)"
[[ "$(field Recommends)" == *qt6-translations-l10n* ]] || fail "Recommends: $(field Recommends)"

shown=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/quibo" --version)
[ "$shown" = "quibo $version" ] || fail "quibo --version printed '$shown'"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.quibo.quibo.metainfo.xml" ||
  fail "the metainfo names another release"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.quibo.quibo.metainfo.xml" ||
  fail "appstreamcli refused the metainfo"
desktop-file-validate "$root/usr/share/applications/org.quibo.quibo.desktop" || fail "bad desktop entry"
# One application id: the desktop entry's name, its icon, the metainfo's
# launchable and the id quibo gives the desktop (Wayland app id, portal).
grep -qx "Icon=org.quibo.quibo" "$root/usr/share/applications/org.quibo.quibo.desktop" ||
  fail "the desktop entry names another icon"
grep -q '<launchable type="desktop-id">org.quibo.quibo.desktop</launchable>' \
  "$root/usr/share/metainfo/org.quibo.quibo.metainfo.xml" || fail "the metainfo launches another entry"
grep -qa "org.quibo.quibo" "$root/usr/bin/quibo" || fail "quibo does not name itself org.quibo.quibo"
zcat "$root/usr/share/man/man1/quibo.1.gz" | grep -q "^\.TH QUIBO 1 .*quibo $version" ||
  fail "quibo.1 lacks its title line"
zcat "$root/usr/share/man/zh_CN/man1/quibo.1.gz" | grep -q "^\.TH QUIBO 1 .*quibo $version" ||
  fail "zh_CN/quibo.1 lacks its title line"
# The installed program finds its installed catalogues.
for case in "C.UTF-8:Usage: quibo [options]" "zh_CN.UTF-8:用法：quibo [选项]" \
            "zh_TW.UTF-8:用法：quibo [選項]"; do
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE -u LC_ALL -u LC_MESSAGES \
    LANG="${case%%:*}" "$root/usr/bin/quibo" --help | head -1)
  [ "$said" = "${case#*:}" ] || fail "quibo --help under ${case%%:*} begins '$said'"
done

# The packaged robot, with the packaged topics, answers one request.
"$root/usr/libexec/quibo/quibo-robot" --listen 127.0.0.1:0 2>"$scratch/robot.log" &
robot_pid=$!
for _ in $(seq 1 300); do
  grep -q '^quibo-robot: listening on ' "$scratch/robot.log" && break
  kill -0 "$robot_pid" 2>/dev/null || fail "the robot ended: $(cat "$scratch/robot.log")"
  sleep 0.1
done
port=$(sed -n 's/^quibo-robot: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$scratch/robot.log")
[ -n "$port" ] || fail "the robot did not say where it listens: $(cat "$scratch/robot.log")"
! grep -q "no topics file" "$scratch/robot.log" || fail "the packaged robot found no topics"
body="para=%E4%BD%A0%E5%A5%BD"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body" >&3
reply=$(timeout 30 cat <&3)
exec 3<&-
[[ "$reply" == "HTTP/1.1 200"* ]] || fail "the robot's reply: $reply"
answer=${reply#*$'\r\n\r\n'}
[ -n "$answer" ] || fail "the robot's answer is empty: $reply"

lintian --fail-on error "$deb" || fail "lintian found errors"
echo "package ok: $deb"
