#include "service/journal_commands.hpp"

#include <utility>

#include "connection/journal/journal_pages.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::service {

namespace {

namespace journal = connection::journal;

pipe::Snapshot to_snapshot(journal::JournalSnapshot excerpt) {
  return {excerpt.available, excerpt.truncated, std::move(excerpt.jsonl)};
}

pipe::Page to_page(journal::JournalPage page) {
  return {to_snapshot(std::move(page.snapshot)), page.token, page.nextOffset};
}

// The data folder the journal is read from: found, and protected.
common::Result<std::filesystem::path> journal_data_dir(const CommandContext& context) {
  if (!context.service_data_dir) return common::make_error("storageUnavailable", "no data folder");
  auto folder = context.service_data_dir();
  if (!folder) return folder;
  if (!context.verify_protected || !context.verify_protected(*folder)) {
    return common::make_error("permissionDenied", "service data folder not protected");
  }
  return folder;
}

// Runs `read` of the data folder on the blocking pool; the bare reply it makes, or "unavailable"
// when the read fails. The read runs to its end even when this handler is abandoned.
template <class Read>
asio::awaitable<DispatchResult> answer_from_journal(const Context& context, Read read) {
  auto folder = journal_data_dir(*context);
  if (!folder) co_return std::move(folder).error();
  // Named before the co_await (see run_blocking).
  auto job = [folder = std::move(*folder), read = std::move(read)] { return read(folder); };
  std::optional<pipe::Reply> reply;
  try {
    reply = co_await run_blocking(context->blocking, std::move(job));
  } catch (...) {
    reply.reset();
  }
  if (!reply) co_return common::make_error("unavailable", "journal read failed");
  co_return std::move(*reply);
}

}  // namespace

SnapshotRead journal_snapshot_read() {
  return
      [](const std::filesystem::path& folder) { return journal::serve_journal_snapshot(folder); };
}

PageRead journal_page_read() { return journal::serve_journal_page; }

asio::awaitable<DispatchResult> handle_diagnostics(Context context, SnapshotRead read) {
  auto answer = [read = std::move(read)](const std::filesystem::path& folder) {
    auto reply = pipe::zero_reply("");
    reply.diagnostics = to_snapshot(read(folder));
    return reply;
  };
  co_return co_await answer_from_journal(context, std::move(answer));
}

asio::awaitable<DispatchResult> handle_diagnostics_page(Context context,
                                                        pipe::DiagnosticsPage request,
                                                        PageRead read) {
  auto answer = [read = std::move(read), request](const std::filesystem::path& folder) {
    auto reply = pipe::zero_reply("");
    reply.diagnostic_page = to_page(read(folder, request.token, request.offset));
    return reply;
  };
  co_return co_await answer_from_journal(context, std::move(answer));
}

}  // namespace ovrim::service
