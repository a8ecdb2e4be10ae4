#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Every tracked source file names its licence near its top (the SPDX line),
# so that a file copied out of the tree still says under what terms.
# Lists the files that do not and exits 1; data files (CSV, JSON, pictures)
# and the documents are not source, nor is the packages' copyright file,
# which states the licences in Debian's format.
set -eu
cd "$(dirname "$0")/.."
missing=$(git ls-files | grep -E '(\.(cpp|h|py|sh|cmake|in|supp|desktop|svg)|CMakeLists\.txt|^\.ci/run)$' \
    | grep -v '^packaging/copyright\.in$' \
    | while read -r file; do
        head -n 3 "$file" | grep -q "SPDX-License-Identifier: BSD-3-Clause" || echo "$file"
    done)
if [ -n "$missing" ]; then
    echo "no SPDX-License-Identifier line in:" >&2
    echo "$missing" >&2
    exit 1
fi
