# Sourced by the commands: their --help prints the comment at the head of the
# script (every line after the first up to the first line that is not a
# comment), so that what a command takes is written once, where it is read.
#   source "$root/scripts/help.sh"; kx_help "$0"
kx_help() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"
}
