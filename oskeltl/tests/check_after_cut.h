#pragma once

// What the utility's check may report of a store that a kill or a power cut left, beside the
// power-cut model the tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "oskel/testing/power_cut_model.h"
#include "utility_process.h"

namespace oskel::tl::testing {

using oskel::testing::PowerCutModel;

// After a kill or a power cut the check may find what was cut short: an ingest buffer whose file ends
// inside its last block (after a record, or inside one; after a power cut also in zeros), which
// readers ignore, and the metadata generation that a finished checkpoint had not yet removed (the
// next open sets it aside). It finds nothing else. True when it found a cut block.
inline bool expect_check_passes_after_cut(const std::filesystem::path& dir, std::string_view when,
                                          bool power_cut = false) {
  const UtilityRun check = run_utility({"check", "s.oskel"}, {}, dir);
  EXPECT_EQ(check.status, 0) << when << ": " << check.out << check.err;
  if (check.out == "No storage problems were found\n") return false;
  std::istringstream lines(check.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "The check identified the following storage problems:") << when;
  static constexpr std::string_view kCutKinds[] = {"UncommittedBlock", "TruncatedTimestamp",
                                                   "TruncatedPayloadLength", "TruncatedPayload"};
  bool cut_block = false;
  while (std::getline(lines, line)) {
    if (line == " - 1 invalid metadata checkpoint(s) are present") continue;
    bool cut = false;
    for (std::string_view kind : kCutKinds) {
      cut = cut || line.find(" is corrupted: IngestBufCorruptionInfo { kind: " + std::string(kind) +
                             " {") != std::string::npos;
    }
    // A power cut may also leave the unsynced tail as zeros (pages of a grown file that were never
    // written back): a block header there reads as ident 0.
    cut = cut || (power_cut && line.find(" is corrupted: IngestBufCorruptionInfo { kind: "
                                         "InvalidBlockIdent { ident: 0,") != std::string::npos);
    EXPECT_TRUE(line.starts_with(" - The `.tick` file ") && cut) << when << ": " << line;
    cut_block = true;
  }
  return cut_block;
}

}  // namespace oskel::tl::testing
