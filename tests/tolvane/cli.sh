#!/usr/bin/env bash
# How the real tolvane's main wires the command line to its streams and exit status: help on
# standard output, parser messages on standard error, the completion mode, and that none of
# these touches an upload. The parser's rules themselves have their own unit tests.
# Usage: cli.sh TOLVANE
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/../lib/private_home.sh"
enter_private_home "$@"
source "$(dirname "$0")/lib.sh"
tolvane=$1

help_for() {
  printf '%s\n' "Usage:" "  $1 [OPTIONS] [path...]" "" "Application Options:" \
    "  -s, --scan-virus  Scan file for virus" "" "Help Options:" \
    "  -h, --help        Show this help message" "" "Arguments:" \
    "  path:             Paths of uploaded files" ""
}

# Whole standard output and standard error, trailing newlines kept.
run_raw() {
  status=0
  "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  out=$(cat "$scratch/out" && echo .)
  out=${out%.}
  err=$(cat "$scratch/err" && echo .)
  err=${err%.}
}

upload="$incoming/keep me.txt"

# Each case: the arguments, the exit status, standard output and standard error. No case may
# touch the upload.
scenario_command_line_outcomes() {
  local help required
  help=$(help_for tolvane && echo .)
  help=${help%.}
  required=$'the required argument `path (at least 1 argument)` was not provided\n'
  make_file "$upload" 600 "k"
  local -a cases=(
    "" 1 "" "$required"
    "-h" 1 "$help" ""
    "-h|$upload" 1 "$help" ""
    "$upload|--help" 1 "$help" ""
    "-sh|$upload" 1 "$help" ""
    "-hx" 1 "$help" ""
    "-xh|$upload" 1 "" $'unknown flag `x\'\n'
    "--bogus" 1 "" $'unknown flag `bogus\'\n'
    "--scan|$upload" 1 "" $'unknown flag `scan\'\n'
    "-s=yes|$upload" 1 "" $'bool flag `-s, --scan-virus\' cannot have an argument\n'
    "--help=|$upload" 1 "" $'bool flag `-h, --help\' cannot have an argument\n'
    "-s" 1 "" "$required"
    # An encoded surrogate is malformed: each of its bytes is a letter of its own.
    $'-\xed\xa0\x80' 1 "" $'unknown flag `\xed\'\n'
  )
  local i args
  for ((i = 0; i < ${#cases[@]}; i += 4)); do
    IFS='|' read -r -a args <<<"${cases[i]}"
    [[ -n ${cases[i]} ]] || args=()
    run_raw "$tolvane" "${args[@]}"
    scenario="command line ${cases[i]:-(none)}"
    expect_same "exit status" "${cases[i + 1]}" "$status"
    expect_same "standard output" "${cases[i + 2]}" "$out"
    expect_same "standard error" "${cases[i + 3]}" "$err"
  done
  expect_same "upload untouched" "-rw------- keep me.txt: k" "$(tree_of "$incoming")"
}

# The usage line names the program by the last element of the path it was invoked by.
scenario_help_names_invoked_program() {
  local help
  help=$(help_for upload-done && echo .)
  run_raw bash -c 'exec -a /opt/hooks/upload-done "$0" -h' "$tolvane"
  expect_same "exit status" 1 "$status"
  expect_same "help" "${help%.}" "$out"
}

# The layout follows the width of the terminal on standard input.
scenario_help_on_narrow_terminal() {
  status=0
  script -qec "stty cols 40 rows 24; exec '$tolvane' -h" /dev/null >"$scratch/out" || status=$?
  expect_same "exit status" 1 "$status"
  expect_same "help at 40 columns" "$(printf '%s\n' "Usage:" "  tolvane [OPTIONS] [path...]" "" \
    "Application Options:" "  -s, --scan-virus  Scan file for virus" "" "Help Options:" \
    "  -h, --help        Show this help" "                    message" "" "Arguments:" \
    "  path:             Paths of uploaded" "                    files" "" | cat -A)" \
    "$(tr -d '\r' <"$scratch/out" | cat -A)"
}

# After "--" every argument is a path; these fail the containment check in order.
scenario_paths_that_look_like_options() {
  local arg
  for arg in -h - "" ---x; do
    run_tolvane -- "$arg" "$incoming/never.txt"
    expect_same "standard output of -- '$arg'" "" "$out"
    expect_run 1 "file not in base dir (/home/ftp/storage): $arg"
  done
}

# In completion mode nothing is parsed or processed; candidates go to standard output.
scenario_completion_mode() {
  make_file "$upload" 600 "k"
  run_raw env TOLVANE_COMPLETION=1 "$tolvane" -s -
  expect_same "exit status" 0 "$status"
  expect_same "candidates" $'--help\n--scan-virus\n' "$out"
  expect_same "standard error" "" "$err"
  run_raw env TOLVANE_COMPLETION=verbose "$tolvane" -
  expect_same "verbose candidates" \
    $'--help        # Show this help message\n--scan-virus  # Scan file for virus\n' "$out"
  # The third character, not byte: "-é=" carries a value and is not completed; "-é" is.
  run_raw env TOLVANE_COMPLETION=1 "$tolvane" -é=
  expect_same "candidates for -é=" "0:" "$status:$out$err"
  run_raw env TOLVANE_COMPLETION=1 "$tolvane" -é
  expect_same "candidates for -é" "0:-é"$'\n' "$status:$out$err"
  # A malformed byte is one character: the third here is the surrogate's second byte.
  run_raw env TOLVANE_COMPLETION=1 "$tolvane" $'-\xed\xa0\x80='
  expect_same "candidates for an encoded surrogate and =" "0:"$'-\xed\xa0\x80=\n' "$status:$out$err"
  run_raw env TOLVANE_COMPLETION=1 "$tolvane" "$upload"
  expect_same "exit status" 0 "$status"
  expect_same "no candidates for a path" "" "$out$err"
  expect_same "upload untouched" "-rw------- keep me.txt: k" "$(tree_of "$incoming")"
}

run_scenarios
finish_scenarios
