#pragma once

// The `exec` and `open` commands over a store that the dispatcher has already opened.
//
// The dispatcher resolves the path argument, opens the store through store assembly with every
// option at its default ("opening store" when that fails), calls one of the two functions below
// with the open store, and closes the store (`StoreNamespace::close`, then releases its handle)
// on every path once it was opened. A failure comes back as the failed step's action and its
// cause, which the dispatcher turns into its `CommandFailed` utility error
// (`command_failed(action, source)`) and reports; standard output has been flushed by then, so
// rows already printed appear before the error line.

#include <iosfwd>
#include <optional>
#include <string>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::tl {

// The arguments of `exec`: the store path, the statement text or the path of a file holding it
// (the two conflict), and whether to print the plain form instead of coloured tables.
// `colour` is no argument: the utility sets it from its standard output
// (colours_for_standard_output), and a caller can set it to write either form anywhere.
struct ExecOptions {
  std::string path = "./";
  std::optional<std::string> query;
  std::optional<std::string> query_path;
  bool plain = false;
  bool colour = true;
};

// The arguments of `open`, with `colour` as for `exec`.
struct OpenOptions {
  std::string path = "./";
  bool colour = true;
};

// A failed step of a console command: `action` is the lower-case gerund phrase that completes
// "the command failed while " ("reading case file", "querying store"); `source` is what the step
// failed with, unchanged.
struct ConsoleCommandFailure {
  std::string action;
  Error source;
};

// The whole file at `path` as text; an open or read error, or the error of its first byte that is
// not valid UTF-8.
Result<std::string> read_text_file(const std::string& path);

// Runs the statement of `options` once against `store` and prints its result on `out`: a
// box-drawn table, a plan or a trace (coloured with `colour`), or with `plain` the uncoloured
// row form. Returns the exit
// status (0), or the failed step: "reading case file" (no statement given, or its file cannot be
// read as UTF-8 text) or "querying store" (the statement failed). `out` is flushed before
// returning either way.
Result<int, ConsoleCommandFailure> run_exec_command(const runtime::NamespaceHandle& store,
                                                    const ExecOptions& options, std::ostream& out);

// Runs the interactive prompt over `store`: statements are read from `in` one line at a time
// and their results and errors printed on `out` until "exit", the end of `in` or a read or flush
// failure. Always returns the exit status 0.
Result<int, ConsoleCommandFailure> run_open_command(const runtime::NamespaceHandle& store,
                                                    const OpenOptions& options, std::istream& in,
                                                    std::ostream& out);

}  // namespace oskel::tl
