#!/bin/sh
# Builds the server with the server's C++ compiler.
set -e
if command -v g++ >/dev/null 2>&1; then compiler=g++; else compiler=clang++; fi
"$compiler" -std=c++17 -O2 -o app main.cpp
echo "Build finished"
