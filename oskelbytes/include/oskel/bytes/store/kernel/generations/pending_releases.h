#pragma once

// Actions that give up files which a model change removed, each filed under the generation of
// the first model that no longer holds them. An action becomes due once no registered reader is
// older than its generation: until then some reader may still reach the files through its view.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace oskel::bytes {

class LiveSet;

// An owned action run at most once with the kernel's live set, then dropped.
class ReleaseAction {
 public:
  virtual ~ReleaseAction() = default;
  virtual void run(LiveSet& live_set) = 0;
};

class PendingReleases {
 public:
  using Actions = std::vector<std::unique_ptr<ReleaseAction>>;

  // Appends the action to the list of `generation`, creating the list when there is none.
  void file(std::uint64_t generation, std::unique_ptr<ReleaseAction> action) {
    by_generation_[generation].push_back(std::move(action));
  }

  // Takes out every action filed at or below `oldest`, in ascending generation order and, within
  // a generation, in filing order; later generations stay.
  Actions take_due(std::uint64_t oldest) {
    Actions due;
    auto end = by_generation_.upper_bound(oldest);
    for (auto it = by_generation_.begin(); it != end; ++it) {
      for (auto& a : it->second) due.push_back(std::move(a));
    }
    by_generation_.erase(by_generation_.begin(), end);
    return due;
  }

  bool empty() const { return by_generation_.empty(); }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& [g, list] : by_generation_) n += list.size();
    return n;
  }
  // The generations that have actions waiting, ascending.
  std::vector<std::uint64_t> generations() const {
    std::vector<std::uint64_t> out;
    for (const auto& [g, list] : by_generation_) out.push_back(g);
    return out;
  }

 private:
  std::map<std::uint64_t, Actions> by_generation_;
};

}  // namespace oskel::bytes
