// The report texts as strings or as the files of an output folder.
#include "sim/record/output_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sim/record/output_dir.h"

namespace sim::record {

namespace {

// 65536 bytes. It is both the fill level at which append() writes a buffer out and the largest
// piece copy_range() holds at once.
constexpr size_t kBufferBytes = size_t{64} << 10;

// The constructor opens the files named here. The other three keep fd -1 until append() first gets
// text for them.
bool is_log(ReportFile f) {
  return f == ReportFile::kConsole || f == ReportFile::kEvents || f == ReportFile::kDashTraffic ||
         f == ReportFile::kTelemetryCsv;
}

// With O_NOFOLLOW the open fails if the file's own name is a symbolic link, so a report is not
// written through a link to somewhere else.
int open_file(const std::filesystem::path& p, int flags) {
  return open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Writes all of `data` at the file's position; 0 or the error.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A write interrupted by a signal is tried again. A short write is no error either: the loop
    // goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Copies `size` bytes from `from` at `offset` to the end of `to`; 0 or the error.
int copy_range(int from, uint64_t offset, uint64_t size, int to) {
  std::string buf(kBufferBytes, '\0');
  while (size > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
    // pread leaves the descriptor's position alone, so the range depends on `offset` only. A range
    // of 150000 bytes takes at least three reads: 65536, 65536 and 18928.
    const ssize_t n = pread(from, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than written: the file changed under the run
    if (const int e = write_all(to, buf.data(), static_cast<size_t>(n)); e != 0) return e;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

const char* log_level_name(LogLevel level) {
  return level == LogLevel::kLean ? "lean" : "full";
}

// is_report_file() in output_dir.cpp must know each of these names, or OutputDir refuses to
// replace a folder that holds such a file.
const char* report_file_name(ReportFile f) {
  switch (f) {
    case ReportFile::kConsole:
      return "console.log";
    case ReportFile::kEvents:
      return "events.jsonl";
    case ReportFile::kDashTraffic:
      return "dash_traffic.log";
    case ReportFile::kTelemetryCsv:
      return "telemetry.csv";
    case ReportFile::kSummaryJson:
      return "summary.json";
    case ReportFile::kSummaryText:
      return "summary.txt";
    case ReportFile::kReportHtml:
      return "report.html";
  }
  return "";
}

void StringSink::append(ReportFile file, std::string_view text) {
  texts_[static_cast<size_t>(file)].append(text);
}

// std::string::replace moves the tail when the lengths differ, and throws std::out_of_range when
// `offset` is past the end.
void StringSink::replace(ReportFile file, uint64_t offset, uint64_t length, std::string_view text) {
  texts_[static_cast<size_t>(file)].replace(offset, length, text);
}

FolderSink::FolderSink(std::filesystem::path folder) : folder_(std::move(folder)) {
  for (size_t i = 0; i < kReportFileCount; ++i) {
    const auto f = static_cast<ReportFile>(i);
    if (!is_log(f)) continue;
    files_[i].fd = open_file(path(f), O_WRONLY | O_CREAT | O_TRUNC);
    // A log that cannot be opened does not throw here: the run goes on and finish() reports it.
    if (files_[i].fd < 0) fail(f, errno);
  }
}

// Only closes. Text still buffered is not written here, so finish() has to come first.
FolderSink::~FolderSink() {
  for (File& f : files_) {
    if (f.fd >= 0) close(f.fd);
  }
}

std::filesystem::path FolderSink::path(ReportFile f) const {
  return folder_ / report_file_name(f);
}

void FolderSink::fail(ReportFile f, int error) {
  if (error_.empty()) {
    error_ = path(f).string() + ": cannot write: " + std::generic_category().message(error);
  }
  File& file = files_[static_cast<size_t>(f)];
  if (file.fd >= 0) close(file.fd);
  // This must differ from -1, which means not yet opened: append() would open the file again with
  // O_TRUNC and empty what had already reached it.
  file.fd = -2;  // failed: written no more
  file.buffer.clear();
}

void FolderSink::append(ReportFile f, std::string_view text) {
  File& file = files_[static_cast<size_t>(f)];
  if (file.fd == -1) {
    file.fd = open_file(path(f), O_WRONLY | O_CREAT | O_TRUNC);
    if (file.fd < 0) return fail(f, errno);
  }
  if (file.fd < 0) return;
  file.buffer.append(text);
  // The console, a few lines an hour, goes out line by line, as one would watch it.
  if (file.buffer.size() >= kBufferBytes || f == ReportFile::kConsole) flush(f);
}

void FolderSink::flush(ReportFile f) {
  File& file = files_[static_cast<size_t>(f)];
  if (file.fd < 0 || file.buffer.empty()) return;
  const int e = write_all(file.fd, file.buffer.data(), file.buffer.size());
  file.buffer.clear();
  if (e != 0) fail(f, e);
}

void FolderSink::replace(ReportFile f, uint64_t offset, uint64_t length, std::string_view text) {
  // Offsets count all the text appended, buffered text included, so the buffer has to be in the
  // file before the range can be found there.
  flush(f);
  File& file = files_[static_cast<size_t>(f)];
  if (file.fd < 0) return;
  if (text.size() == length) {
    for (size_t done = 0; done < text.size();) {
      // pwrite does not move the descriptor's position, so the next flush still writes at the end
      // of the file.
      const ssize_t n = pwrite(file.fd, text.data() + done, text.size() - done,
                               static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(f, errno);
      done += static_cast<size_t>(n);
    }
    return;
  }
  // Another length: the file is written anew beside itself, then takes its place.
  const off_t end = lseek(file.fd, 0, SEEK_END);
  if (end < 0) return fail(f, errno);
  std::filesystem::path fresh = path(f);
  fresh += ".new";
  const int out = open_file(fresh, O_RDWR | O_CREAT | O_TRUNC);
  if (out < 0) return fail(f, errno);
  const int reader = open_file(path(f), O_RDONLY);
  int e = reader < 0 ? errno : 0;
  if (e == 0) e = copy_range(reader, 0, offset, out);
  if (e == 0) e = write_all(out, text.data(), text.size());
  if (e == 0) {
    // For a file of 1000 bytes with 50 replaced at 300 by 60, this copies the 650 bytes from 350
    // on, after the first 300 and the new 60. The file then has 1010 bytes, and
    // EventStream::revise() moves its later offsets by the same 10.
    e = copy_range(reader, offset + length, static_cast<uint64_t>(end) - offset - length, out);
  }
  if (reader >= 0) close(reader);
  // The rename comes only once the copy is complete, so until then the file's name leads to the
  // old content, and a failure leaves that in place.
  if (e == 0 && rename(fresh.c_str(), path(f).c_str()) != 0) e = errno;
  if (e != 0) {
    close(out);
    unlink(fresh.c_str());
    return fail(f, e);
  }
  // The old descriptor still refers to the file that was renamed over. Text written to it would no
  // longer show up under the report's name.
  close(file.fd);
  file.fd = out;  // at its end, where the next line goes
}

void FolderSink::finish() {
  for (size_t i = 0; i < kReportFileCount; ++i) {
    const auto f = static_cast<ReportFile>(i);
    flush(f);
    File& file = files_[i];
    // A file that failed or was never opened has a negative fd and is skipped.
    if (file.fd >= 0 && fsync(file.fd) != 0) fail(f, errno);
  }
  // Syncing the folder puts its entries on the disk, such as new files and the rename in
  // replace(). A failure here is not reported.
  const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  // Thrown last, so that one file's failure does not keep the others from being flushed and
  // synced.
  if (!error_.empty()) throw OutputError(error_);
}

}  // namespace sim::record
