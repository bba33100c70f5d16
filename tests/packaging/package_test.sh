#!/usr/bin/env bash
# Checks a built Debian package: its control fields and maintainer scripts,
# the files it installs (unpacked into a scratch root with dpkg -x), the
# systemd unit, and that the unpacked service starts in the unit's working
# directory, reads its settings through config/ and answers on port 8201
# (in a network namespace of its own where one can be made).
#   tests/packaging/package_test.sh path/to/devuvivi_<version>_<arch>.deb
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "package_test: FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

# Control fields: the runtime libraries are declared, no build-only package is.
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is devuvivi" [ "$(field Package)" = devuvivi ]
version=$(sed -n 's/^project(DevUviviService VERSION \([0-9.]*\).*/\1/p' "$project/CMakeLists.txt")
check "Version is the project's ($version)" [ "$(field Version)" = "$version" ]
depends=$(field Depends)
for lib in libmosquitto1 libfmt9 libstdc++6 libc6; do
  check "Depends names $lib ($depends)" grep -q "\b$lib\b" <<<"$depends"
done
check "Depends names no -dev package ($depends)" bash -c '! grep -q -- "-dev\b" <<<"$1"' _ "$depends"
check "Recommends mosquitto" grep -q mosquitto <<<"$(field Recommends)"

# Debian's own checks: no error. The warnings left are on purpose: the
# settings directory is 0750 and its service.json 0640 (they will hold the
# broker's password and the access token).
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges') || true
check "lintian reports no error: $(grep '^E:' <<<"$lintian_out" | tr '\n' ' ')" \
  bash -c '! grep -q "^E:" <<<"$1"' _ "$lintian_out"
for tag in maintainer-script-calls-systemctl no-manual-page command-with-path-in-maintainer-script; do
  check "lintian has no $tag" bash -c '! grep -q "$1" <<<"$2"' _ "$tag" "$lintian_out"
done
check "the copyright file" [ -n "$(dpkg-deb -c "$deb" | grep ' ./usr/share/doc/devuvivi/copyright$')" ]

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is executable" [ -x "$work/control/$script" ]
  check "$script is valid sh" sh -n "$work/control/$script"
done
check "postinst makes the devuvivi user" grep -q "devuvivi.conf" "$work/control/postinst"
# The unit through debhelper's helpers, so that policy-rc.d is honoured.
check "postinst enables through deb-systemd-helper" grep -q "deb-systemd-helper enable devuvivi.service" \
  "$work/control/postinst"
check "postinst starts through deb-systemd-invoke" grep -q 'deb-systemd-invoke "$action" devuvivi.service' \
  "$work/control/postinst"
check "prerm stops through deb-systemd-invoke" grep -q "deb-systemd-invoke stop devuvivi.service" "$work/control/prerm"
check "no script starts, stops or enables with systemctl itself" \
  bash -c '! grep -Eq "systemctl +(enable|disable|start|stop|restart|is-enabled)" "$@"' _ "$work"/control/*rm "$work/control/postinst"
check "Depends names init-system-helpers" grep -q "init-system-helpers" <<<"$depends"
check "service.json is a conffile" grep -qx /etc/devuvivi/service.json "$work/control/conffiles"

# The files.
root="$work/root"
dpkg -x "$deb" "$root"
check "the executable" [ -x "$root/usr/bin/DevUviviService" ]
check "the control command" [ -x "$root/usr/bin/devuvivictl" ]
for f in "$project"/data/*.json; do
  check "data/$(basename "$f") as shipped" cmp -s "$f" "$root/usr/share/devuvivi/data/$(basename "$f")"
done
check "config/ leads to /etc/devuvivi" [ "$(readlink "$root/usr/share/devuvivi/config")" = /etc/devuvivi ]
check "the settings directory" [ -d "$root/etc/devuvivi" ]
# It will hold the broker's password and the access token.
confmode=$(dpkg-deb -c "$deb" | awk '$6 == "./etc/devuvivi/" { print $1 }')
check "the settings directory is drwxr-x--- in the package ($confmode)" [ "$confmode" = drwxr-x--- ]
check "postinst gives it the service's group" grep -q 'chown root:devuvivi "/etc/devuvivi"' "$work/control/postinst"
check "postinst keeps it 0750" grep -q 'chmod 0750 "/etc/devuvivi"' "$work/control/postinst"
check "the README" [ -f "$root/usr/share/doc/devuvivi/README.md" ]
check "the docs beside it" [ -f "$root/usr/share/doc/devuvivi/docs/http.md" ]
check "the shipped service.json leaves out the record lines" \
  grep -q '"log_records": *false' "$root/etc/devuvivi/service.json"
for page in DevUviviService devuvivictl; do
  check "the manual page of $page" bash -c 'zcat "$1" | grep -q "^\.SH OPTIONS"' _ "$root/usr/share/man/man1/$page.1.gz"
done
check "the example settings" [ -f "$root/usr/share/doc/devuvivi/examples/service.json" ]
check "the system user" grep -q '^u devuvivi ' "$root/usr/lib/sysusers.d/devuvivi.conf"
unit="$root/usr/lib/systemd/system/devuvivi.service"
for line in WorkingDirectory=/usr/share/devuvivi ExecStart=/usr/bin/DevUviviService User=devuvivi \
            Restart=on-failure KillSignal=SIGTERM StandardError=journal WantedBy=multi-user.target \
            StateDirectory=devuvivi Environment=UVIVI_RUNS_DIR=/var/lib/devuvivi/runs; do
  check "the unit has $line" grep -qx "$line" "$unit"
done
# systemd's own check, on a copy that starts the unpacked executable: it
# must pass without a single warning.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=|ExecStart=$root|" "$unit" > "$work/devuvivi.service"
  verify=$(systemd-analyze verify "$work/devuvivi.service" 2>&1) || fail "systemd-analyze verify: $verify"
  check "systemd-analyze has no warning: $verify" [ -z "$verify" ]
  # The sandboxing: systemd's own rating of the unit's exposure, 0 (none)
  # to 10 (none of it restricted), below 3.
  exposure=$(systemd-analyze security --offline=true "$work/devuvivi.service" 2>/dev/null |
             sed -n 's/.*Overall exposure level for devuvivi.service: \([0-9.]*\).*/\1/p')
  check "systemd-analyze security rates the unit below 3 (${exposure:-no rating})" \
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 < 3) }'
fi

# The unpacked service in the unit's working directory. config/ is led to a
# scratch settings directory, whose file must take effect.
workdir="$root/usr/share/devuvivi"
mkdir -p "$work/etc"
echo '{"log_records": false, "seed": 7}' > "$work/etc/service.json"
ln -sfn "$work/etc" "$workdir/config"
cat > "$work/run.sh" <<'RUN'
#!/bin/sh
# Starts the service, waits for its port, asks for the status, ends it.
cd "$1" || exit 1
"$2" >"$3/stdout" 2>"$3/stderr" &
pid=$!
for _ in $(seq 1 100); do
  if curl -fsS -o "$3/status" http://127.0.0.1:8201/allStatus 2>/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
alive=no
kill -0 "$pid" 2>/dev/null && alive=yes
"$4"; echo "$?" > "$3/healthy_up"
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
"$4"; echo "$?" > "$3/healthy_down"
echo "$alive" > "$3/alive"
RUN
chmod +x "$work/run.sh"
"$project/tests/support/in_private_network.sh" "$work/run.sh" "$workdir" "$root/usr/bin/DevUviviService" "$work" \
  "$project/docker/healthcheck.sh"
check "the service stayed up" [ "$(cat "$work/alive")" = yes ]
check "it answered /allStatus" grep -q '"is_running":false' "$work/status"
check "it printed its port" grep -q "服务正在监听端口 :8201" "$work/stdout"
check "it read config/service.json" grep -q "记录每条数据 否, 随机种子 7" "$work/stderr"
check "it found its data directory" grep -q "数据目录 $workdir/data" "$work/stderr"
# The container image's health check, against the same service.
check "the health check passes while it serves" [ "$(cat "$work/healthy_up")" = 0 ]
check "the health check fails once it has ended" [ "$(cat "$work/healthy_down")" = 1 ]

# The README's "With CMake" commands, into a scratch root.
(cd "$project" && cmake --preset package >/dev/null && cmake --build --preset package >/dev/null &&
  DESTDIR="$work/cmake-root" cmake --install build-package >/dev/null) || fail "the README's CMake install"
for f in usr/bin/DevUviviService usr/bin/devuvivictl usr/share/man/man1/devuvivictl.1.gz \
         usr/share/devuvivi/data/route_G7MainLine.json usr/lib/systemd/system/devuvivi.service; do
  check "cmake --install wrote $f" [ -e "$work/cmake-root/$f" ]
done
check "devuvivictl --version" bash -c '"$1" --version | grep -q "^devuvivictl "' _ "$root/usr/bin/devuvivictl"

# Started from a directory without data/, the installed service takes the
# installation's files: shown here with the unpacked ones in place of
# /usr/share/devuvivi, in a mount namespace of this test's own.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p "$work/elsewhere"
  cat > "$work/elsewhere.sh" <<'RUN'
#!/bin/sh
# $1 the unpacked working directory, $2 the executable, $3 the output directory.
mount -t tmpfs none /usr/share && mkdir /usr/share/devuvivi && mount --bind "$1" /usr/share/devuvivi || exit 1
cd "$3/elsewhere" || exit 1
"$2" >/dev/null 2>"$3/elsewhere.log" &
pid=$!
for _ in $(seq 1 100); do
  grep -q "生效设置" "$3/elsewhere.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
RUN
  chmod +x "$work/elsewhere.sh"
  unshare -m -n "$work/elsewhere.sh" "$workdir" "$root/usr/bin/DevUviviService" "$work"
  check "run from elsewhere it takes the installed data directory: $(head -c 400 "$work/elsewhere.log")" \
    grep -q "数据目录 /usr/share/devuvivi/data (已安装的目录, 工作目录下没有 data/)" "$work/elsewhere.log"
else
  echo "package_test: no mount namespace here: the run from another directory is not checked" >&2
fi

if [ "$failures" -gt 0 ]; then
  echo "package_test: $failures failed; the service's log:" >&2
  cat "$work/stderr" >&2 2>/dev/null || true
  exit 1
fi
echo "package_test: all checks passed ($deb)"
