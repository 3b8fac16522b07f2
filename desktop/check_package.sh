#!/usr/bin/env bash
# cpack -G DEB makes one package, varnel_*.deb, that holds exactly the
# installed files under /usr and depends on what the programs load: the linked
# libraries (from dpkg-shlibdeps) and the pieces loaded at run time; its
# copyright file, changelog and manual pages are as Debian keeps them, and the
# serial library is in a private folder, found through the programs' RUNPATH.
#   check_package.sh CPACK BUILD_DIR OUT_DIR
set -euo pipefail
cpack=$1 build=$2 out=$3
status=0
fail() { echo "$*"; status=1; }

source "$(dirname "${BASH_SOURCE[0]}")/keep_manifest.sh"
keep_manifest "$build" "$out.manifest"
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
./usr/lib/varnel/librscom.so
./usr/lib/varnel/plot.so
./usr/share/applications/cz.varnel.Tosmik.desktop
./usr/share/applications/cz.varnel.Varnel.desktop
./usr/share/doc/varnel/changelog.gz
./usr/share/doc/varnel/copyright
./usr/share/doc/varnel/navod.md
./usr/share/icons/hicolor/scalable/apps/cz.varnel.Varnel.svg
./usr/share/man/man1/tosmik.1.gz
./usr/share/man/man1/varnel.1.gz
./usr/share/metainfo/cz.varnel.Varnel.metainfo.xml
LIST
)
[ "$files" = "$expected" ] || fail "package files differ from the expected list:
$(diff <(echo "$expected") <(echo "$files") || true)"

# What Debian asks of a package's files, looked at in the unpacked tree.
root=$out/root
dpkg-deb -x "$deb" "$root"
version=$(dpkg-deb -f "$deb" Version)
doc=$root/usr/share/doc/varnel
[ "$(head -n 1 "$doc/copyright" 2>/dev/null)" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright is not in Debian's machine-readable format"
for gz in "$doc/changelog.gz" "$root"/usr/share/man/man1/*.gz; do
    gzip -t "$gz" 2>/dev/null || fail "$(basename "$gz") is not gzip-compressed"
done
changelog=$(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n 1)
[[ "$changelog" == "varnel ($version) "* ]] || fail "the changelog's newest entry is '$changelog', the package $version"
# The library only our programs load is in a folder of its own, found through
# their RUNPATH, so ldconfig has nothing to do with it: no maintainer script.
for program in varnel tosmik; do
    exe=$root/usr/bin/$program
    file -b "$exe" | grep -q ', stripped' || fail "$program is not stripped"
    runpath=$(readelf -d "$exe" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN/../lib/varnel' ] || fail "$program's RUNPATH is '$runpath'"
done
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm|triggers' || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts: $scripts"
exit $status
