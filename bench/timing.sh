# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the benchmark scripts.
# seconds COMMAND...: runs it and prints its wall time in seconds; its output
# goes to $bench_log (default: nowhere), which is shown when it fails.
seconds() {
    log=${bench_log:-/dev/null}
    start=$(date +%s.%N)
    "$@" >"$log" 2>&1 || { [ "$log" != /dev/null ] && cat "$log" >&2; echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    /usr/bin/python3 -c "print(f'{$end - $start:.3f}')"
}
# best TIME...: the smallest.
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
# median TIME...: the middle one (the lower of the two middle ones).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
