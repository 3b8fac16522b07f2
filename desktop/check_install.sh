#!/usr/bin/env bash
# cmake --install --strip, as the README says, puts the programs, their
# library and the desktop files where a desktop looks for them, and the
# installed tree holds together.
#   check_install.sh CMAKE BUILD_DIR STAGE_DIR PROJECT_VERSION
set -euo pipefail
cmake=$1 build=$2 stage=$3 version=$4
status=0
fail() { echo "$*"; status=1; }

source "$(dirname "${BASH_SOURCE[0]}")/keep_manifest.sh"
keep_manifest "$build" "$stage.manifest"
rm -rf "$stage"
"$cmake" --install "$build" --prefix "$stage" --strip >/dev/null

for f in bin/varnel bin/tosmik lib/varnel/librscom.so lib/varnel/plot.so \
         share/applications/cz.varnel.Varnel.desktop share/applications/cz.varnel.Tosmik.desktop \
         share/icons/hicolor/scalable/apps/cz.varnel.Varnel.svg share/metainfo/cz.varnel.Varnel.metainfo.xml \
         share/man/man1/varnel.1.gz share/man/man1/tosmik.1.gz \
         share/doc/varnel/navod.md share/doc/varnel/copyright share/doc/varnel/changelog.gz; do
    [ -f "$stage/$f" ] || fail "not installed: $f"
done
[ ! -e "$stage/lib/librscom.so" ] || fail "the library is in lib/, not in its own folder lib/varnel/"

# Each program is stripped and finds the library through its RUNPATH, in the
# folder of its own beside the program's.
for program in varnel tosmik; do
    exe=$stage/bin/$program
    [ -f "$exe" ] || continue
    file -b "$exe" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$exe")"
    runpath=$(readelf -d "$exe" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN/../lib/varnel' ] || fail "$program's RUNPATH is '$runpath'"
    [ -f "$stage/bin/${runpath#\$ORIGIN/}/librscom.so" ] || fail "$program's RUNPATH has no librscom.so"
done

# Each menu entry starts an installed program and shows an installed icon.
for entry in "$stage"/share/applications/*.desktop; do
    exec=$(sed -n 's/^Exec=//p' "$entry")
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -x "$stage/bin/${exec%% *}" ] || fail "$(basename "$entry"): Exec=$exec is not an installed program"
    [ -f "$stage/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "$(basename "$entry"): no icon $icon"
done

# The metainfo as a software centre reads it, with the entries it launches.
appstreamcli validate-tree --no-net --strict "$stage" || fail "appstreamcli validate-tree failed"
metainfo=$stage/share/metainfo/cz.varnel.Varnel.metainfo.xml
for id in $(xmllint --xpath '//launchable[@type="desktop-id"]/text()' "$metainfo"); do
    [ -f "$stage/share/applications/$id" ] || fail "metainfo launches $id, which is not installed"
done
release=$(xmllint --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")
[ "$release" = "$version" ] || fail "metainfo's newest release is $release, the project's version $version"
# The changelog's newest entry is this version too.
changelog=$(gzip -dc "$stage/share/doc/varnel/changelog.gz" | head -n 1)
[[ "$changelog" == "varnel ($version) "* ]] || fail "the changelog's newest entry is '$changelog', the project's version $version"
exit $status
