// Where a run's reports go as the run makes them: the logs are appended line by line while the
// run goes on, the summaries and the page once at its end. A run of any length holds only
// what it has not written yet. FolderSink writes the files of an output folder; StringSink
// keeps the texts in memory, for tests and other short runs. A sink also says how much of the
// routine traffic the logs keep (its log level).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sim::record {

enum class ReportFile : uint8_t {
  kConsole,       // console.log
  kEvents,        // events.jsonl
  kDashTraffic,   // dash_traffic.log
  kTelemetryCsv,  // telemetry.csv
  kSummaryJson,   // summary.json
  kSummaryText,   // summary.txt
  kReportHtml,    // report.html
};
constexpr size_t kReportFileCount = 7;

// How much events.jsonl and dash_traffic.log keep. Full: every event and frame. Lean: all but
// the routine traffic that makes up nearly all of a long run (routine_traffic.h). The other
// files, and all a run counts, are the same at both levels.
enum class LogLevel : uint8_t { kFull, kLean };

// "full" or "lean", as the command line and the reports write it.
const char* log_level_name(LogLevel level);

// The file's name in an output folder.
const char* report_file_name(ReportFile f);

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Appends `text` to `file`.
  virtual void append(ReportFile file, std::string_view text) = 0;
  // Replaces the `length` bytes at `offset` of `file`, appended earlier, by `text`: a line
  // whose whole content was known only after it had been written.
  virtual void replace(ReportFile file, uint64_t offset, uint64_t length,
                       std::string_view text) = 0;
  // The run is over: what was appended is complete.
  virtual void finish() {}

  // Full unless set; the run reads it as it starts.
  LogLevel log_level() const { return log_level_; }
  void set_log_level(LogLevel level) { log_level_ = level; }

 private:
  LogLevel log_level_ = LogLevel::kFull;
};

// Nothing kept: for a run whose reports nobody reads.
class DiscardSink final : public OutputSink {
 public:
  void append(ReportFile, std::string_view) override {}
  void replace(ReportFile, uint64_t, uint64_t, std::string_view) override {}
};

// The texts in memory.
class StringSink final : public OutputSink {
 public:
  void append(ReportFile file, std::string_view text) override;
  void replace(ReportFile file, uint64_t offset, uint64_t length, std::string_view text) override;

  const std::string& text(ReportFile f) const { return texts_[static_cast<size_t>(f)]; }
  std::string take(ReportFile f) { return std::move(texts_[static_cast<size_t>(f)]); }

 private:
  std::array<std::string, kReportFileCount> texts_;
};

// The files in a folder, appended to through a small buffer (the console line by line): the four
// logs are made (emptied) with the sink, the summaries and the page when first written, so that a
// run cut off hard leaves its logs so far and no summary that is not one. A failed write is kept
// and reported by finish(), which flushes every file to the disk and throws OutputError
// (output_dir.h) when anything could not be written.
class FolderSink final : public OutputSink {
 public:
  explicit FolderSink(std::filesystem::path folder);
  ~FolderSink() override;
  FolderSink(const FolderSink&) = delete;
  FolderSink& operator=(const FolderSink&) = delete;

  void append(ReportFile file, std::string_view text) override;
  void replace(ReportFile file, uint64_t offset, uint64_t length, std::string_view text) override;
  void finish() override;

 private:
  struct File {
    int fd = -1;
    std::string buffer;
  };
  std::filesystem::path path(ReportFile f) const;
  void flush(ReportFile f);
  void fail(ReportFile f, int error);

  std::filesystem::path folder_;
  std::array<File, kReportFileCount> files_;
  std::string error_;  // the first failure, "" while none
};

}  // namespace sim::record
