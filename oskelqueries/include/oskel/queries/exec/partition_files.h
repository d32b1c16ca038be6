#pragma once

// A partition that names the data files it reads. The job pile hands the vertex that reads such
// a partition only to a caller whose file set holds those files (a peer node reports its files,
// the local pool holds every file), so a node whose copy has not caught up is never given it.

#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/queries/exec/file_set.h"
#include "oskel/queries/exec/partition_select.h"

namespace oskel::queries {

class PartitionFiles {
 public:
  virtual ~PartitionFiles() = default;
  // The part of each file the partition reads.
  virtual std::vector<FileRequirement> file_requirements() const = 0;
};

// The files `partition` names; none for a partition that names none.
inline std::vector<FileRequirement> partition_file_requirements(const PartitionHandle& partition) {
  const auto* files = dynamic_cast<const PartitionFiles*>(partition.get());
  if (files == nullptr) return {};
  return files->file_requirements();
}

// What a partition's vertex shows of it in its trace span: the id range it reads (start
// included, end excluded) and how many files it reads.
struct PartitionExtent {
  u128 range_start = 0;
  u128 range_end = 0;
  std::uint64_t file_count = 0;
  friend bool operator==(const PartitionExtent&, const PartitionExtent&) = default;
};

class DescribedPartition {
 public:
  virtual ~DescribedPartition() = default;
  virtual PartitionExtent extent() const = 0;
};

// The extent of `partition`; none for a partition that does not describe itself.
inline std::optional<PartitionExtent> partition_extent(const PartitionHandle& partition) {
  const auto* described = dynamic_cast<const DescribedPartition*>(partition.get());
  if (described == nullptr) return std::nullopt;
  return described->extent();
}

}  // namespace oskel::queries
