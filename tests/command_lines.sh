# Sourced by the scripts that start flipper for each row of the table of
# command lines (proof/command_lines.txt, expanded by proof/command_lines.py).

## each_command_line [--first] FILE FUNCTION: calls FUNCTION NAME TICKS ARG...
## for each command line of the expanded table FILE; --first: only the first
## line of each row.
each_command_line() {
    local first=false
    if [[ $1 == --first ]]; then
        first=true
        shift
    fi
    local file=$1 callback=$2 name group ticks argc arg previous="" i
    local -a args
    [[ -s $file ]] || { echo "no command lines in $file" >&2; return 1; }
    while IFS= read -r -d '' -u 3 name && IFS= read -r -d '' -u 3 group &&
        IFS= read -r -d '' -u 3 ticks && IFS= read -r -d '' -u 3 argc; do
        args=()
        for ((i = 0; i < argc; i++)); do
            IFS= read -r -d '' -u 3 arg
            args+=("$arg")
        done
        if [[ $first == false || $name != "$previous" ]]; then
            "$callback" "$name" "$ticks" "${args[@]}"
        fi
        previous=$name
    done 3<"$file"
}
