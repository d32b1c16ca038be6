#include "oskel/tl/command/check_command.h"

#include <utility>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/store/kernel/store_lock.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/tl/operation/collection_verify.h"
#include "oskel/tl/operation/column_span_verify.h"
#include "oskel/tl/operation/file_set.h"
#include "oskel/tl/operation/lock_file_header.h"
#include "oskel/tl/operation/stable_span_verify.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"

namespace oskel::tl {

namespace {

void write_text(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

std::string lock_header_problem(const std::filesystem::path& lock, const LockFileHeader& h) {
  const std::string actual = h.kind == LockFileHeader::Kind::TooShort
                                 ? std::string("None")
                                 : "Some(" + std::to_string(h.identifier) + ")";
  return "The lock file " + lossy_path_text(lock) +
         " is corrupted: InvalidFileHeader { actual: " + actual + " }";
}

template <class V>
void append(std::vector<std::string>& to, V&& more) {
  for (auto& line : more) to.push_back(std::move(line));
}

// What the check saw that no read meets (what an interrupted write or creation left), after the
// report: "The check noted what reads never meet:", then " - " and each note.
void print_notes(const std::vector<std::string>& notes, std::FILE* out) {
  if (notes.empty()) return;
  std::string text = "The check noted what reads never meet:\n";
  for (const std::string& n : notes) text += " - " + n + "\n";
  write_text(out, text);
  std::fflush(out);
}

void print_sound(std::FILE* out) {
  write_text(out, "No storage problems were found\n");
  std::fflush(out);
}

}  // namespace

void print_problem(const std::string& problem, std::FILE* out) { print_problems({problem}, out); }

void print_problems(const std::vector<std::string>& problems, std::FILE* out) {
  std::string text = "The check identified the following storage problems:\n";
  for (const std::string& p : problems) text += " - " + p + "\n";
  write_text(out, text);
  std::fflush(out);
}

Result<void, UtilityError> check_command(std::string path, std::FILE* out) {
  const std::filesystem::path lock = dot_relative(OSKEL_TRY(resolve_lockfile(path)));
  if (!platform::stat_path(lock)) {
    print_problem("The lock file " + lossy_path_text(lock) + " does not exist", out);
    return {};
  }
  auto header = read_lock_file_header(lock);
  if (!header) return fail(command_failed("inspecting lock file", header.error()));
  if (header->kind != LockFileHeader::Kind::LockIdentifier) {
    print_problem(lock_header_problem(lock, *header), out);
    return {};
  }

  auto set = open_file_set(lock);
  if (!set) return fail(command_failed("opening recovery store", set.error()));
  std::vector<std::string> notes;
  if (auto note = OSKEL_TRY(unfinished_creation(set->files))) {
    // Nothing was ever committed to the store: its next open creates it, as it would have.
    set->lock.release();
    print_sound(out);
    print_notes({*note}, out);
    return {};
  }
  // Up to the full open nothing is written: the metadata is replayed, the data files mapped.
  std::vector<std::string> problems = OSKEL_TRY(store_problem_analysis(set->files, false));
  if (!problems.empty()) {
    set->lock.release();
    print_problems(problems, out);
    return {};
  }
  problems = OSKEL_TRY(check_ingest_buffers(set->files, &notes));
  append(problems, OSKEL_TRY(verify_stable_spans(set->files)));
  for (DamagedColumnSpan& d : OSKEL_TRY(find_damaged_column_spans(set->files)))
    problems.push_back(std::move(d.line));
  append(problems, OSKEL_TRY(check_collections(set->files, &notes)));
  if (!problems.empty()) {
    set->lock.release();
    print_problems(problems, out);
    print_notes(notes, out);
    return {};
  }

  auto store = open_released(std::move(*set));
  if (!store) {
    print_problem("The store could not be opened: " + error_chain_text(store.error().to_error()),
                  out);
    print_notes(notes, out);
    return {};
  }
  (void)(*store)->kernel().close();
  store->reset();
  print_sound(out);
  print_notes(notes, out);
  return {};
}

Result<void, UtilityError> create_lock_file(const std::filesystem::path& path) {
  auto lock = bytes::StoreLock::acquire(path);
  if (!lock) return fail(command_failed("acquiring lock file", lock.error()));
  lock->release();
  return {};
}

Result<void, UtilityError> rewrite_lock_file(const std::filesystem::path& path) {
  if (!platform::stat_path(path)) return create_lock_file(path);
  // The lock comes first: a store that another process holds keeps its lock file untouched.
  auto file = platform::File::open(path, platform::OpenMode::kReadWrite);
  if (!file) return fail(command_failed("acquiring lock file", file.error()));
  if (auto locked = file->try_lock_exclusive(); !locked) {
    return fail(command_failed("acquiring lock file", locked.error()));
  }
  auto size = file->size();
  if (!size) return fail(command_failed("truncating invalid lock file", size.error()));
  if (*size > 8) {
    // More than an identifier: whatever this is, it was not written as our lock file, so it is
    // kept aside rather than emptied.
    auto moved = bytes::StoreFiles::move_to_junk(path);
    if (!moved) return fail(command_failed("truncating invalid lock file", moved.error()));
    (void)file->close();
    return create_lock_file(path);
  }
  if (auto cut = file->set_length(0); !cut) {
    return fail(command_failed("truncating invalid lock file", cut.error()));
  }
  const auto ident = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::StoreRoot);
  Result<void> written = file->write_all_at(std::span<const std::uint8_t>(ident), 0);
  if (written) written = file->sync();
  if (!written) return fail(command_failed("acquiring lock file", written.error()));
  (void)file->close();
  return {};
}

Result<void, UtilityError> repair_command(std::string path, std::optional<std::string> basename,
                                          bool metadata_only, bool remove_2026_1_metadata,
                                          std::FILE* out) {
  std::vector<std::string> log;
  std::filesystem::path lock = dot_relative(OSKEL_TRY(resolve_lockfile(path, basename)));
  if (!platform::stat_path(lock)) {
    OSKEL_TRY(create_lock_file(lock));
    log.push_back("Created new lock file " + lossy_path_text(lock));
  }
  auto header = read_lock_file_header(lock);
  if (!header) return fail(command_failed("inspecting lock file", header.error()));
  if (header->kind != LockFileHeader::Kind::LockIdentifier) {
    OSKEL_TRY(rewrite_lock_file(lock));
    log.push_back("Repaired the header of lock file " + lossy_path_text(lock));
  }
  lock = dot_relative(OSKEL_TRY(resolve_lockfile(path, basename)));

  auto set = open_file_set(lock);
  if (!set) return fail(command_failed("opening recovery store", set.error()));
  if (auto note = OSKEL_TRY(unfinished_creation(set->files))) {
    // Nothing to mend: the store's next open creates its metadata, as the creation would have.
    set->lock.release();
    std::string text;
    if (!log.empty()) {
      text = "The following storage problems were repaired:\n";
      for (const std::string& line : log) text += " - " + line + "\n";
    } else {
      text = "No storage problems were found\n";
    }
    write_text(out, text);
    print_notes({*note}, out);
    return {};
  }
  append(log, OSKEL_TRY(store_problem_analysis(set->files, true)));
  if (!metadata_only) {
    append(log, OSKEL_TRY(trim_ingest_buffers(set->files)));
    append(log, OSKEL_TRY(set_aside_damaged_column_spans(set->files)));
    append(log, OSKEL_TRY(salvage_collections(set->files)));
  }
  if (remove_2026_1_metadata) append(log, OSKEL_TRY(remove_2026_1_records(set->files)));

  // Nothing above mends a damaged stable span; a repair that ended here would call the store
  // sound while a span of it cannot be read.
  const std::vector<DamagedStableSpan> damaged = OSKEL_TRY(find_damaged_stable_spans(set->files));
  set->lock.release();

  std::string text;
  if (!log.empty()) {
    text = "The following storage problems were repaired:\n";
    for (const std::string& line : log) text += " - " + line + "\n";
  } else if (damaged.empty()) {
    text = "No storage problems were found\n";
  }
  write_text(out, text);
  std::fflush(out);
  if (!damaged.empty()) {
    std::string names;
    for (const DamagedStableSpan& d : damaged) {
      if (!names.empty()) names += ", ";
      names += lossy_path_text(d.path);
    }
    return fail(UtilityError::fix_cannot_continue(
        (damaged.size() == 1 ? "the `.span` file " : "the `.span` files ") + names +
        (damaged.size() == 1 ? " is corrupted" : " are corrupted")));
  }
  return {};
}

}  // namespace oskel::tl
