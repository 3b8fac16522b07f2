#!/usr/bin/env bash
# cpack -G DEB makes one package, varnel_*.deb, that holds exactly the
# installed files under /usr and depends on what the programs load: the linked
# libraries (from dpkg-shlibdeps) and the pieces loaded at run time.
#   check_package.sh CPACK BUILD_DIR OUT_DIR
set -euo pipefail
cpack=$1 build=$2 out=$3
status=0
fail() { echo "$*"; status=1; }

rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
shopt -s nullglob
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [[ $(basename "${debs[0]}") != varnel_*.deb ]]; then
    echo "expected one varnel_*.deb, got: ${debs[*]:-none}"
    exit 1
fi
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = varnel ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for need in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqcustomplot2.1-qt6 \
            qt6-qpa-plugins qt6-wayland qt6-translations-l10n fonts-liberation; do
    grep -qxF "$need" <<<"$names" || fail "Depends lacks $need: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(sort <<'LIST'
./usr/bin/tosmik
./usr/bin/varnel
./usr/lib/librscom.so
./usr/lib/varnel/plot.so
./usr/share/applications/cz.varnel.Tosmik.desktop
./usr/share/applications/cz.varnel.Varnel.desktop
./usr/share/doc/varnel/navod.md
./usr/share/icons/hicolor/scalable/apps/cz.varnel.Varnel.svg
./usr/share/man/man1/tosmik.1
./usr/share/man/man1/varnel.1
./usr/share/metainfo/cz.varnel.Varnel.metainfo.xml
LIST
)
[ "$files" = "$expected" ] || fail "package files differ from the expected list:
$(diff <(echo "$expected") <(echo "$files") || true)"
exit $status
