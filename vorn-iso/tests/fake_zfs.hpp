/*
 * Lets tests run ZFS code without ZFS: a bash script answers the `zfs` commands from text files
 * and copied directories, and a small class installs it in a scratch directory. A test puts bin()
 * on PATH so that a call to `zfs` reaches the script. The class and the script meet only in the
 * state directory, where the class seeds datasets, sets switches and reads back the log of calls.
 */
#pragma once
// A stand-in `zfs` program for tests: datasets live as lines
// "name<TAB>mountpoint<TAB>origin" in a state directory, snapshots as copies
// of their dataset's files, clones as copies of a snapshot at their mountpoint.
// Switches in the state directory: "hang" makes every run sleep, "broken"
// makes every run fail, "list-error" holds a message that dataset listings fail with.
#include <sys/stat.h>

#include <string>

#include "helpers.hpp"

namespace vorn::iso::testing {

// The FAKE delimiter is needed because the script itself contains )", which would end a plain raw
// string. A run logs its arguments before it looks at the switches, so a hanging or failing run
// still leaves a line. "exec" turns the shell into the sleep, leaving one process to kill. Names
// are compared as whole fields, so pool/a does not match pool/ab. A snapshot pool/a@s keeps its
// files in snapdata/pool_a@s, and it cannot be destroyed while a dataset names it as origin. Known
// failures exit with 1, unknown commands with 2.
inline const char* kFakeZfs = R"FAKE(#!/bin/bash
state="@STATE@"
echo "$*" >> "$state/log"
[[ -e $state/hang ]] && exec sleep 30
if [[ -e $state/broken ]]; then echo "failed to initialize libzfs" >&2; exit 1; fi
touch "$state/datasets" "$state/snapshots"
field() { awk -F'\t' -v n="$1" -v c="$2" '$1 == n { print $c }' "$state/datasets"; }
exists() { awk -F'\t' -v n="$1" '$1 == n { f = 1 } END { exit !f }' "$state/datasets"; }
drop() { awk -F'\t' -v n="$1" '$1 != n' "$state/datasets" > "$state/d.tmp"; mv "$state/d.tmp" "$state/datasets"; }
snapdir() { printf '%s/snapdata/%s' "$state" "${1//\//_}"; }
case "$1" in
  version) echo "zfs-fake"; exit 0 ;;
  list)
    if [[ -s $state/list-error ]]; then cat "$state/list-error" >&2; exit 1; fi
    if [[ "$*" == "list -H" ]]; then cut -f1,2 "$state/datasets"; exit 0; fi
    cut -f1,2 "$state/datasets"; exit 0 ;;
  get)
    name="${@: -1}"
    if ! exists "$name"; then echo "cannot open '$name': dataset does not exist" >&2; exit 1; fi
    field "$name" 3; exit 0 ;;
  snapshot)
    snap="$2"; ds="${snap%@*}"
    if grep -qxF "$snap" "$state/snapshots"; then echo "cannot create snapshot '$snap': dataset already exists" >&2; exit 1; fi
    mp=$(field "$ds" 2); d=$(snapdir "$snap"); mkdir -p "$d"; cp -a "$mp/." "$d/"
    echo "$snap" >> "$state/snapshots"; exit 0 ;;
  clone)
    mp="${3#mountpoint=}"; snap="$4"; name="$5"
    if ! grep -qxF "$snap" "$state/snapshots"; then echo "cannot open '$snap': dataset does not exist" >&2; exit 1; fi
    if exists "$name"; then echo "cannot create '$name': dataset already exists" >&2; exit 1; fi
    mkdir -p "$mp"; cp -a "$(snapdir "$snap")/." "$mp/"
    printf '%s\t%s\t%s\n' "$name" "$mp" "$snap" >> "$state/datasets"; exit 0 ;;
  destroy)
    shift; [[ $1 == -r ]] && shift; name="$1"
    if [[ $name == *@* ]]; then
      if ! grep -qxF "$name" "$state/snapshots"; then echo "could not find any snapshots to destroy; check snapshot names." >&2; exit 1; fi
      if awk -F'\t' -v s="$name" '$3 == s { f = 1 } END { exit !f }' "$state/datasets"; then echo "cannot destroy '$name': snapshot has dependent clones" >&2; exit 1; fi
      grep -vxF "$name" "$state/snapshots" > "$state/s.tmp"; mv "$state/s.tmp" "$state/snapshots"; rm -rf "$(snapdir "$name")"; exit 0
    fi
    if ! exists "$name"; then echo "cannot open '$name': dataset does not exist" >&2; exit 1; fi
    mp=$(field "$name" 2); drop "$name"; [[ -d $mp ]] && rm -rf "$mp"
    grep -v "^$name@" "$state/snapshots" > "$state/s.tmp"; mv "$state/s.tmp" "$state/snapshots"; exit 0 ;;
esac
echo "unknown command $1" >&2; exit 2
)FAKE";

class FakeZfs {
 public:
  FakeZfs() {
    (void)create_dir_all(dir_ / "bin");
    (void)create_dir_all(dir_ / "state");
    std::string script = kFakeZfs;
    // 7 is the length of "@STATE@". The mark occurs once in the script, which uses its own
    // variable from there on.
    script.replace(script.find("@STATE@"), 7, state());
    write_file(dir_ / "bin/zfs", script);
    // Without the execute bit a PATH lookup would pass the script over.
    chmod((dir_ / "bin/zfs").c_str(), 0755);
  }
  std::string bin() const { return dir_ / "bin"; }
  std::string state() const { return dir_ / "state"; }
  // Registers a dataset without creating its mountpoint. The default "-" is what zfs reports as
  // origin for a dataset that is not a clone.
  void add_dataset(const std::string& name, const std::string& mountpoint, const std::string& origin = "-") {
    std::string line = name + "\t" + mountpoint + "\t" + origin + "\n";
    write_file(state() + "/datasets", read_file(state() + "/datasets") + line);
  }
  std::string datasets() const { return read_file(state() + "/datasets"); }
  // One line per run, with the arguments joined by spaces.
  std::string log() const { return read_file(state() + "/log"); }
  void clear_log() const { write_file(state() + "/log", ""); }
  // For "hang" and "broken" the file only has to exist. "list-error" must not be empty, and its
  // content is the message that a listing prints.
  void set(const std::string& switch_name, const std::string& content = "on") const {
    write_file(state() + "/" + switch_name, content);
  }

 private:
  TempDir dir_;
};

}  // namespace vorn::iso::testing
