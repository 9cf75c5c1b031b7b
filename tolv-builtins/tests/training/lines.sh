# Reading lines, here-documents, redirections, command substitution, builtins.
n=0 shells=0
while IFS= read -r line; do
  name=${line%%:*}
  case ${line##*/} in
    bash) shells=$((shells + 1)) ;;
    sh) ;;
  esac
  n=$((n + 1))
done <<END
root:x:0:0:root:/root:/bin/bash
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
user1:x:1000:100:User 1:/home/user1:/bin/sh
user2:x:1001:100:User 2:/home/user2:/bin/bash
$(printf 'gen%s:x:%s:100::/home/gen:/bin/bash\n' 1 2 3 4 5 6)
END
tmp=${TMPDIR:-/tmp}/tolv-training.$$
{ echo first; printf '%s=%d\n' a 1 b 2; } >"$tmp"
while read -r entry; do words+=" $entry"; done <"$tmp"
echo appended >>"$tmp"
count=$(wc -l <"$tmp")
rm -f "$tmp"
r=$(echo inner; echo second)
sub=$( (echo nested) )
printf -v padded '%05d|%-6s|%x' 42 ab 255
export TRAINING_VALUE=$padded
unset TRAINING_VALUE
eval 'evaluated=$((6 * 7))'
type echo >/dev/null; command -v printf >/dev/null
cd / && cd - >/dev/null
true | false | true
echo "$n $shells $count ${words# } $r $sub $padded $evaluated"
