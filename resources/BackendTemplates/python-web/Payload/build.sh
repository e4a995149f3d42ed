#!/bin/sh
# Checks that the app compiles; nothing else to build.
set -e
python3 -m py_compile app.py
echo "Build finished"
