#pragma once

// A writer's transaction and the objects enlisted in it. An object that stores records (the byte
// store's tick writer, a document collection's writer) enlists itself at the transaction's first
// write to it, under the identity of its type; the transaction commits or aborts every enlistment
// when it ends, dropping each right after, and drops any left when it is itself dropped.
//
// One enlistment at a time: a write that needs an enlistment of another type than the one held
// is refused with an error before anything is begun, and the held enlistment stays usable (it
// can still be committed or aborted).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/runtime/namespace/type_identity.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

inline constexpr ErrorDomain kWriteTransactionDomain{"write transaction",
                                                     ErrorCategory::kInvalidInput};

class WriteTransactionError : public TableError<WriteTransactionError> {
 public:
  enum class Kind : int { MultipleEnlistments };
  static constexpr const ErrorDomain& kDomain = kWriteTransactionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MultipleEnlistments", "transactions with multiple enlistments are not currently supported"},
  };
  static WriteTransactionError multiple_enlistments() { return {Kind::MultipleEnlistments, {}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

class Enlistment {
 public:
  virtual ~Enlistment() = default;
  virtual Result<void> commit() = 0;
  virtual Result<void> abort() = 0;
};

class WriteTransaction {
 public:
  WriteTransaction() = default;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // The enlistment of type T (which names itself in `T::kTypeName`), made by `make` (returning
  // Result<std::unique_ptr<T>>) at the first call; make's error is returned and nothing is
  // enlisted. Another type already enlisted is refused (MultipleEnlistments) before `make` runs.
  template <class T, class Make>
  Result<T*> enlistment(Make&& make) {
    constexpr TypeIdentity id = type_identity(T::kTypeName);
    if (!enlisted_.empty()) {
      if (enlisted_.front().first != id) {
        return fail(WriteTransactionError::multiple_enlistments().to_error());
      }
      return static_cast<T*>(enlisted_.front().second.get());
    }
    auto made = make();
    if (!made) return fail(std::move(made).error());
    T* raw = made->get();
    enlisted_.emplace_back(id, std::move(*made));
    return raw;
  }
  bool has_enlistment() const { return !enlisted_.empty(); }

  // Calls each enlistment's commit (or abort) and drops it; the first error wins.
  Result<void> commit_enlistments() { return end(true); }
  Result<void> abort_enlistments() { return end(false); }

 private:
  Result<void> end(bool commit) {
    Result<void> first;
    auto list = std::exchange(enlisted_, {});
    for (auto& [id, e] : list) {
      auto r = commit ? e->commit() : e->abort();
      if (!r && first) first = std::move(r);
      e.reset();
    }
    return first;
  }
  std::vector<std::pair<TypeIdentity, std::unique_ptr<Enlistment>>> enlisted_;
};

}  // namespace oskel::runtime
