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

// After a kill or a power cut the check may note what was cut short: an ingest buffer whose file
// ends inside its last block (after a record, or inside one where the write stopped at a page
// boundary; after a power cut also in zeros), a document collection that ends in an unfinished
// transaction, or a store whose creation never finished; reads ignore all of them, so the store is
// sound. As a problem it may report only the metadata generation that a finished checkpoint had
// not yet removed (the next open sets it aside). True when it noted a cut block.
inline bool expect_check_passes_after_cut(const std::filesystem::path& dir, std::string_view when,
                                          bool power_cut = false) {
  (void)power_cut;
  const UtilityRun check = run_utility({"check", "s.oskel"}, {}, dir);
  EXPECT_EQ(check.status, 0) << when << ": " << check.out << check.err;
  std::istringstream lines(check.out);
  std::string line;
  std::getline(lines, line);
  if (line == "The check identified the following storage problems:") {
    while (std::getline(lines, line) && line.starts_with(" - ")) {
      EXPECT_EQ(line, " - 1 invalid metadata checkpoint(s) are present") << when;
    }
  } else {
    EXPECT_EQ(line, "No storage problems were found") << when << ": " << check.out;
    std::getline(lines, line);
  }
  if (lines.eof() && line.empty()) return false;
  EXPECT_EQ(line, "The check noted what reads never meet:") << when << ": " << check.out;
  bool cut_block = false;
  while (std::getline(lines, line)) {
    const bool tick = line.starts_with(" - The `.tick` file ") &&
                      line.find(" ends in a block that an interrupted write left uncommitted, "
                                "which every read ignores: IngestBufCorruptionInfo { kind: ") !=
                          std::string::npos;
    const bool docc = line.starts_with(" - The `.docc` file ") &&
                      line.find(" ends in a transaction that an interrupted commit left "
                                "unfinished") != std::string::npos;
    const bool creation = line.starts_with(" - The store holds no metadata yet");
    EXPECT_TRUE(tick || docc || creation) << when << ": " << line;
    cut_block = cut_block || tick;
  }
  return cut_block;
}

}  // namespace oskel::tl::testing
