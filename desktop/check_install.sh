#!/usr/bin/env bash
# cmake --install puts the programs, their library and the desktop files
# where a desktop looks for them, and the installed tree holds together.
#   check_install.sh CMAKE BUILD_DIR STAGE_DIR PROJECT_VERSION
set -euo pipefail
cmake=$1 build=$2 stage=$3 version=$4
status=0
fail() { echo "$*"; status=1; }

rm -rf "$stage"
"$cmake" --install "$build" --prefix "$stage" >/dev/null

# The programs find the library in ../lib beside them, and the plot's in ../lib/varnel.
for f in bin/varnel bin/tosmik lib/librscom.so lib/varnel/plot.so \
         share/applications/cz.varnel.Varnel.desktop share/applications/cz.varnel.Tosmik.desktop \
         share/icons/hicolor/scalable/apps/cz.varnel.Varnel.svg share/metainfo/cz.varnel.Varnel.metainfo.xml \
         share/man/man1/varnel.1 share/man/man1/tosmik.1 share/doc/varnel/navod.md; do
    [ -f "$stage/$f" ] || fail "not installed: $f"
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
exit $status
