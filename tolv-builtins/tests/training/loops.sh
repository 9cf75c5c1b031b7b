# Loops, tests and arithmetic.
n=0 s=0
while [ $n -lt 2000 ]; do
  if [ $((n % 3)) -eq 0 ]; then s=$((s + n)); elif [ $((n % 5)) -eq 0 ]; then s=$((s - 1)); fi
  n=$((n + 1))
done
for ((k = 0; k < 1500; k++)); do
  (( k & 1 )) && (( s += k * 2 ))
  [[ $k -gt 1000 && $k != 1200 ]] && s=$(( s ^ k ))
done
until [ "$n" -le 0 ]; do n=$(( n - 7 )); done
for x in 1 2 3 4 5 6 7 8 9 10; do
  case $x in
    1|2) s=$((s + 1)) ;;
    [3-5]) s=$((s + 2)) ;;
    *) test "$x" -ge 9 && s=$((s * 2)) ;;
  esac
done
let 's = s % 100000' 'n = n + 1'
echo "$s $n"
