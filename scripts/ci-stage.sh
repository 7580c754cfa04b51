# Sourced by .ci/run: runs its stages by name and times them.
#
#   stage NAME COMMAND...   runs COMMAND as the stage NAME, printing its time;
#                           a failure ends the run with the command's status
#   stages_done             prints each stage's time and the whole run's
#
# The names given to .ci/run pick the stages to run (the packages and
# sources stages, which the others stand on, always run); none runs them
# all. An unknown name is refused before any stage runs.
ci_start=$SECONDS
ci_wanted=" $* "
ci_times=()
ci_known=$(sed -n 's/^stage \([a-z0-9-]*\) .*/\1/p' .ci/run)
for ci_name in "$@"; do
    grep -qx -- "$ci_name" <<<"$ci_known" || {
        echo "ci: no stage named $ci_name; the stages:" $ci_known >&2
        exit 2
    }
done

stage() {
    local name=$1 start=$SECONDS status=0
    shift
    if [ "$ci_wanted" != "  " ] && [[ " packages sources $ci_wanted" != *" $name "* ]]; then
        return 0
    fi
    echo "::: stage $name: $*"
    "$@" || status=$?
    local took=$((SECONDS - start))
    ci_times+=("$(printf '%-16s %4d s' "$name" "$took")")
    if [ $status -ne 0 ]; then
        echo "::: stage $name failed (status $status) after $took s" >&2
        exit $status
    fi
    echo "::: stage $name: $took s"
}

stages_done() {
    echo "::: stage times"
    printf '    %s\n' "${ci_times[@]}"
    echo "::: all stages: $((SECONDS - ci_start)) s"
}
