#!/usr/bin/env bash
# Makes a large, real dependency tree for bench/fs_search.cpp: an
# npm-installed node_modules of a few thousand packages (no install scripts run).
#   bench/make_npm_tree.sh DIR      then   build/bench/bench_fs_search DIR/node_modules
set -euo pipefail
dir=${1:?usage: make_npm_tree.sh DIR}
mkdir -p "$dir"
cd "$dir"
[[ -f package.json ]] || echo '{"name":"vorn-bench-tree","private":true}' > package.json
npm install --ignore-scripts --no-audit --no-fund --loglevel=error --legacy-peer-deps \
  react-scripts@5.0.1 gatsby@5.13.3 @angular/cli@17.3.8 jest@29.7.0 webpack@5.91.0 eslint@8.57.0
echo "packages: $(find node_modules -name package.json -not -path '*/node_modules/*/node_modules/*/*/*' | wc -l)"
