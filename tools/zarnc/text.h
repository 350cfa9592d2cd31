#pragma once
// The plain-text building blocks zarnc's listings share with the text report (zarn_report).

#include "zarn_report/text.h"

namespace zarnc {

using zarn_report::byte_size_text;
using zarn_report::count_text;
using zarn_report::hex_text;
using zarn_report::hex_words;
using zarn_report::percent_text;
using zarn_report::Style;
using zarn_report::Table;
using zarn_report::tile_ranges;

}  // namespace zarnc
