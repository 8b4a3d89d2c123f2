#!/bin/sh
# The front door for a bare Debian 12 machine: installs make and the build tools when they are
# missing (as root, or through sudo), then runs make with the given targets and variables.
# Usage: ./make.sh [TARGET...]    for example: ./make.sh demo, ./make.sh test
set -eu
cd "$(dirname "$0")"
scripts/bootstrap
exec make "$@"
