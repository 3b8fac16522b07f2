# Sourced by the install checks: cmake --install and cpack rewrite the build's
# install_manifest.txt, which the README's uninstall reads, so the check keeps
# the user's (or its absence) and puts it back when it ends.
#   keep_manifest BUILD_DIR COPY   the copy goes to COPY, a path of the check's own
keep_manifest() {
    KEPT_MANIFEST_OF=$1/install_manifest.txt
    KEPT_MANIFEST=$2
    rm -f "$KEPT_MANIFEST"
    if [ -e "$KEPT_MANIFEST_OF" ]; then
        cp -p "$KEPT_MANIFEST_OF" "$KEPT_MANIFEST"
    fi
    trap put_manifest_back EXIT
    trap 'exit 1' INT TERM
}

put_manifest_back() {
    if [ -e "$KEPT_MANIFEST" ]; then
        mv -f "$KEPT_MANIFEST" "$KEPT_MANIFEST_OF"
    else
        rm -f "$KEPT_MANIFEST_OF"
    fi
}
