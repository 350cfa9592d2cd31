#pragma once
// zarnc verify and zarnc disasm: reading back the exchange code of a folder written by -o, checking
// it with the launch verifier, and printing it as disassembly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zarn_verify/launch_verifier.h"

namespace zarnc {

/// The one-paragraph verdict: launches, transfers, words moved and the number of findings, then one
/// line per finding.
std::string verdict_text(const zarn_verify::Verification& verification);

/// `zarnc verify DIR`: 0 without findings, 1 with findings, 2 when DIR's files cannot be read.
int run_verify(const std::string& directory);

/// `zarnc disasm DIR`: the programs of every launch (or of one tile, one phase), as text or JSON.
int run_disasm(const std::string& directory, std::optional<std::uint16_t> tile, std::optional<std::size_t> phase,
               bool json);

}  // namespace zarnc
