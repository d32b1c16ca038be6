/*
 * Answers questions about an operation or a kind whichever alternative it holds: which file it
 * concerns, how it reads as text, and which kind of file it leads to. Each function visits the
 * variant with one lambda per alternative, so adding an alternative without a lambda here stops
 * the build. File ids are returned by reference into the argument, while a kind is built from
 * copies and stands by itself.
 */
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"

#include "oskel/bytes/store/kernel/model/record_text.h"
#include "oskel/std/overload.h"

namespace oskel::bytes {

// The reference points into this operation and ends with it, or when another alternative is
// assigned. The lambdas spell out their return type because a plain lambda would return a copy,
// and the reference would then refer to a temporary.
const FileId& ManifestOperation::file_id() const {
  return std::visit(
      Overload{
          [](const CreateIngestBuf& o) -> const FileId& { return o.buf.file_id; },
          [](const AppendIngestBuf& o) -> const FileId& { return o.buf.file_id; },
          [](const DeleteIngestBuf& o) -> const FileId& { return o.buf.file_id; },
          [](const CreateStableSpan& o) -> const FileId& { return o.span.file_id; },
          [](const ShrinkStableSpan& o) -> const FileId& { return o.span.file_id; },
          [](const DeleteStableSpan& o) -> const FileId& { return o.span.file_id; },
          [](const CreateStableSpanIndexSet& o) -> const FileId& { return o.index.file_id; },
          [](const DeleteStableSpanIndexSet& o) -> const FileId& { return o.index.file_id; },
          [](const CreateColumnSpan& o) -> const FileId& { return o.span.file_id; },
          [](const ShrinkColumnSpan& o) -> const FileId& { return o.span.file_id; },
          [](const DeleteColumnSpan& o) -> const FileId& { return o.span.file_id; },
      },
      value);
}

// Builds the text from the operation's name and then its fields, in the order they are added.
std::string ManifestOperation::text() const {
  RecordText t(name());
  std::visit(Overload{
                 [&](const CreateIngestBuf& o) {
                   t.field("buf", o.buf.text());
                   t.number("src_len", o.src_len);
                 },
                 [&](const AppendIngestBuf& o) {
                   t.field("buf", o.buf.text());
                   // Formats the byte range by hand, so 3 and 9 give 3..9.
                   t.field("range",
                           std::to_string(o.range.start) + ".." + std::to_string(o.range.end));
                 },
                 [&](const DeleteIngestBuf& o) { t.field("buf", o.buf.text()); },
                 [&](const CreateStableSpan& o) { t.field("span", o.span.text()); },
                 [&](const ShrinkStableSpan& o) {
                   t.field("span", o.span.text());
                   t.field("range", o.range.text());
                 },
                 [&](const DeleteStableSpan& o) { t.field("span", o.span.text()); },
                 [&](const CreateStableSpanIndexSet& o) { t.field("index", o.index.text()); },
                 [&](const DeleteStableSpanIndexSet& o) { t.field("index", o.index.text()); },
                 [&](const CreateColumnSpan& o) { t.field("span", o.span.text()); },
                 [&](const ShrinkColumnSpan& o) {
                   t.field("span", o.span.text());
                   t.field("range", o.range.text());
                 },
                 [&](const DeleteColumnSpan& o) { t.field("span", o.span.text()); },
             },
             value);
  return t.finish();
}

// Gives the kind that describes the file an operation is about. Creations and deletions of the
// same snapshot give the same kind, and a buffer's source length or append range is not carried
// over.
Kind kind_of(const ManifestOperation& op) {
  using MO = ManifestOperation;
  return std::visit(
      Overload{
          [](const MO::CreateIngestBuf& o) -> Kind { return Kind::IngestBuf{o.buf}; },
          [](const MO::AppendIngestBuf& o) -> Kind { return Kind::IngestBuf{o.buf}; },
          [](const MO::DeleteIngestBuf& o) -> Kind { return Kind::IngestBuf{o.buf}; },
          [](const MO::CreateStableSpan& o) -> Kind { return Kind::StableSpan{o.span}; },
          [](const MO::ShrinkStableSpan& o) -> Kind {
            // Works on a copy because the operation is const. The range of the shrink replaces the
            // snapshot's own: a span of 0 to 100 shrunk to 20 to 60 gives a kind with 20 to 60.
            StableSpanSnapshot s = o.span;
            s.logical_range = o.range;
            return Kind::StableSpan{std::move(s)};
          },
          [](const MO::DeleteStableSpan& o) -> Kind { return Kind::StableSpan{o.span}; },
          [](const MO::CreateStableSpanIndexSet& o) -> Kind {
            return Kind::StableSpanIndexSet{o.index};
          },
          [](const MO::DeleteStableSpanIndexSet& o) -> Kind {
            return Kind::StableSpanIndexSet{o.index};
          },
          [](const MO::CreateColumnSpan& o) -> Kind { return Kind::ColumnSpan{o.span}; },
          [](const MO::ShrinkColumnSpan& o) -> Kind {
            ColumnSpanSnapshot s = o.span;
            s.logical_range = o.range;
            return Kind::ColumnSpan{std::move(s)};
          },
          [](const MO::DeleteColumnSpan& o) -> Kind { return Kind::ColumnSpan{o.span}; },
      },
      op.value);
}

// The reference lives only as long as the kind passed in. With kind_file_id(kind_of(op)) it is
// gone at the end of the full expression, so the id has to be copied there.
const FileId& kind_file_id(const Kind& kind) {
  return std::visit(
      Overload{
          [](const Kind::IngestBuf& k) -> const FileId& { return k.buf.file_id; },
          [](const Kind::StableSpan& k) -> const FileId& { return k.span.file_id; },
          [](const Kind::StableSpanIndexSet& k) -> const FileId& { return k.index.file_id; },
          [](const Kind::ColumnSpan& k) -> const FileId& { return k.span.file_id; },
      },
      kind.value);
}

}  // namespace oskel::bytes
