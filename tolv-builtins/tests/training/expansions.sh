# Parameter expansion, string building, fields, arrays.
path=/usr/local/share/doc/item-42.tar.gz
out=
i=0
while [ $i -lt 400 ]; do
  base=${path##*/}
  dir=${path%/*}
  ext=${base#*.}
  stem=${base%%.*}
  out="${out}${stem:0:4}-"
  t=${out%-*}
  u=${t##*-}
  v=${base/item/it}
  w=${base//[0-9]/#}
  x=${#out}
  y=${path^^}
  z=${stem,,}
  : "${unset_one:-default}" "${u:+set}"
  i=$((i + 1))
done
s=
for part in $(printf '%s ' a b c d e); do s+="$part."; done
list=(one two three "four five")
list+=(six)
for e in "${list[@]}"; do s+="${e%e}"; done
declare -A map=([a]=1 [b]=2)
map[c]=$(( ${map[a]} + ${map[b]} ))
IFS=: read -r f1 f2 f3 <<< "x:y:z"
set -- "$path" "$dir" "$ext"
echo "${#list[@]} ${!map[*]} ${map[c]} $f2 $# ${s:0:10} $x $w $v $y $z ${3}"
