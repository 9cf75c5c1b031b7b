# Function calls: recursion, locals, positional parameters, return statuses.
count_down() {
  local n=$1
  [ "$n" -le 0 ] && return 0
  count_down $((n - 1))
}
pairs() {
  local left=$1 right=$2
  if [ "$left" -gt "$right" ]; then
    result=$((left - right))
    return 1
  fi
  result=$((right - left))
  return 0
}
sum_to() {
  if [ "$1" -lt 1 ]; then total=0; return; fi
  sum_to $(( $1 - 1 ))
  local before=$total
  total=$(( before + $1 ))
}
greet() { printf '%s, %s\n' "${1:-hello}" "${2-world}"; }
args() { echo "$#:$*"; shift; echo "${@:-none}"; }

i=0
while [ $i -lt 300 ]; do
  count_down 8
  pairs $i 150 || :
  sum_to 6
  i=$((i + 1))
done
for word in alpha beta gamma; do greet "$word" >/dev/null; args $word one two >/dev/null; done
echo "$total $result"
