#!/usr/bin/env bash
# The layering check passes on a copy of the tree and fails on each upward include planted into it, naming the file.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../scripts/check-layering"
work="$(mktemp -d "${TMPDIR:-/tmp}/zenfold-layering.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fresh_copy() {
    rm -rf "$work/src"
    cp -r "$here/../../src" "$work/src"
}

fresh_copy
"$check" "$work/src" >/dev/null || { echo "the unchanged tree must pass"; exit 1; }

# file to plant into | header it must not include
plants=(
    "lib/log.cpp|commands/commands.hpp"
    "lib/dispatcher.hpp|config/config.hpp"
    "config/config.cpp|fs_utils/fs_utils.hpp"
    "ai/model/model.cpp|ai/server/server.hpp"
    "categorizer/categorizer.cpp|file_watcher/file_watcher.hpp"
    "commands/commands.cpp|shell/shell.hpp"
)
for plant in "${plants[@]}"; do
    file="${plant%%|*}"
    header="${plant#*|}"
    fresh_copy
    printf '#include "%s"\n' "$header" >>"$work/src/$file"
    if output="$("$check" "$work/src" 2>&1)"; then
        echo "an include of $header in $file was not refused"
        exit 1
    fi
    grep -qF "$file:" <<<"$output" || { echo "the refusal does not name $file: $output"; exit 1; }
done

# A file outside every module would escape the check.
fresh_copy
mkdir -p "$work/src/stray"
echo '#include "lib/log.hpp"' >"$work/src/stray/stray.cpp"
if "$check" "$work/src" >/dev/null 2>&1; then
    echo "a file of no module was not refused"
    exit 1
fi
echo "planted upward includes are refused"
