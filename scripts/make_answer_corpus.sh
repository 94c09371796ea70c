#!/bin/sh
# Rewrites the answer fuzzer's seed corpus from the answers of the unit tests.
# Usage: scripts/make_answer_corpus.sh [build-dir]   (default: build/default)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/default"}
corpus="$root/fuzz/corpus/answer"
mkdir -p "$corpus"
rm -f "$corpus"/*
KALMO_ANSWER_CORPUS_DIR="$corpus" "$build/tests/kalmo_unit_tests" --gtest_filter='AnswerCorpus.*'
ls "$corpus" | wc -l
