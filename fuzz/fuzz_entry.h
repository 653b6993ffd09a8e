#pragma once

// libFuzzer's entry point, which every harness defines: declared here so the
// harnesses also build as plain programs with corpus_main.cpp (g++ warns of
// a definition without a declaration; clang's runtime declares it itself).

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
